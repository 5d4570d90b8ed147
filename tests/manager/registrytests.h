#ifndef REGISTRYTESTS_H
#define REGISTRYTESTS_H

// The cases the tests of the Folders and the Accounts pages share: each runs them on its own
// page and dialog, over the real daemon and a fake one, and adds the cases of its own. The
// test derives from RegistryTests and describes its registry in a RegistryKind.

#include "fakedaemon.h"
#include "manager/taroregistryform.h"
#include "manager/taroregistrypage.h"
#include "managertestkit.h"
#include "support/tarosmalldisk.h"
#include "tarofileregistryinterface.h"
#include "tarouserregistryinterface.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <type_traits>

using FilesProxy = QSharedPointer<TaroFileRegistryInterface>;
using UsersProxy = QSharedPointer<TaroUserRegistryInterface>;

template <typename T> T *child(QWidget *parent, const char *name)
{
    T *found = parent->findChild<T *>(QLatin1String(name));
    if (!found)
        qWarning() << "no child" << name;
    return found;
}

inline bool isRed(const QLabel *label)
{
    return label->palette().color(QPalette::WindowText) == QColor(Qt::red);
}

// A call as the fake records it.
inline QString fakeCall(const QString &method, const QString &arguments = QString())
{
    return method + QLatin1Char('(') + arguments + QLatin1Char(')');
}

// What a registry's test names and does its own way.
struct RegistryKind
{
    // The calls: a dialog's two loads and the one it asks why a write was refused (empty:
    // none); its writes; a page's list and its read of one record.
    QString load;
    QString list;
    QString find;
    QString create;
    QString rename;
    QString update;
    QString remove;
    QString listRecords;
    QString read;
    // The dialog's messages, their %1 the record's name.
    QString duplicated;
    QString renameFailed;
    QString updateFailed;
    QString removeFailed;

    // The one record the fake holds: what the dialog loads of it, the other registry's records
    // it lists, what the page lists and reads, and what the row shows beside its name.
    QString record;
    QVariantList loaded;
    QVariantList listed;
    QVariantList records;
    QVariantList readBack;
    QString detail;
    // Its update as the dialog sends it unchanged, %1 its name.
    QString unchangedUpdate;
    // The name a rename gives it, and its detail when read back afterwards.
    QString newName;
    QVariantList rereadBack;
    QString rereadDetail;

    // A new record filled in its dialog, and the call that creates it; the record changed in
    // its dialog, and the call that updates it; the name a rename without reply gives.
    std::function<void(QDialog *form)> fillNew;
    QString createdName;
    QString created;
    std::function<void(QDialog *form)> change;
    QString changed;
    QString renamedName;
    // A new record filled in its dialog as the real daemon takes it (`folder` is a folder of
    // the test's own), and its name.
    std::function<void(QDialog *form, const QString &folder)> fillAdded;
    QString addedName;

    // The test's connections are named after it.
    const char *connection;
    // The registry's object path; the page's table and its Remove and Add buttons.
    const char *path;
    const char *table;
    const char *removeButton;
    const char *addButton;
    TaroRegistryPage *(*newPage)(QWidget *window);
    TaroRegistryForm *(*newForm)(FilesProxy files, UsersProxy users, const QString &name);
};

// The page of the test, in `window`.
template <typename Page> TaroRegistryPage *newPage(QWidget *window)
{
    return new Page(window);
}

// The dialog of the test on the record `name`, with the two proxies in the order it takes them.
template <typename Form>
TaroRegistryForm *newForm(FilesProxy files, UsersProxy users, const QString &name)
{
    if constexpr (std::is_constructible_v<Form, FilesProxy, UsersProxy, QString>)
        return new Form(files, users, name);
    else
        return new Form(users, files, name);
}

// What a dialog says of a call the daemon gave no answer to.
const char kUnreachableTitle[] = "Server Not Reachable";
const char kUnreachableText[]
    = "Can not reach the server! Check that it is running, then try again.";

// A dialog's row of showsMessages: the dialog on `record` (on no daemon when `dead`), what is
// done in it, the box that comes and the result (-1: the dialog stays open).
struct MessageCase
{
    QString record;
    bool dead;
    QString action;
    QString title;
    QString text;
    int result;
};

class RegistryTests : public QObject
{
    Q_OBJECT
protected:
    explicit RegistryTests(const RegistryKind &kind);
    ~RegistryTests() override;

    // Run by the test's own initTestCase and cleanupTestCase, when it has them.
    virtual void setUpCase() { }
    virtual void tearDownCase() { }
    virtual void setUpRow() { }

    // A daemon without folders and accounts, an unscripted fake, a new window, page and
    // watcher: what every case starts from.
    void newPage();
    // The page on the real daemon, shown; false when it never comes up enabled.
    bool showPage();
    // The test's proxies on the real daemon's connection as it is now.
    void connectProxies();
    // Whether the real daemon holds the record `name`.
    bool daemonHas(const QString &name);
    // A record of the real daemon, made or removed as another client of its control link would.
    bool createRecord(const QString &name);
    bool removeBehind(const QString &name);
    // The page once every answer it waits for has come; false when one never does.
    bool settled();
    // The dialog shown, once it has read what it shows; false when it never has.
    static bool showLoaded(TaroRegistryForm &form);
    // The dialog once the answer it waits for has come; false when it never does.
    static bool settled(const TaroRegistryForm &form);
    // The page on the fake, shown; false unless it made its two proxies.
    bool putPageOnFake();
    // The same, and false when it never comes up enabled.
    bool showFakePage();
    // The fake answers for its one record: the dialog's loads, the page's list and read.
    void scriptFake();
    // The page on the fake, showing the fake's record.
    void showFakeRecord();

    QString media(const QString &name) const { return m_media.filePath(name); }
    QTableWidget *pageTable();
    // The texts of a column of the page's table, top down.
    QStringList column(int index);
    // Opens the row's record as a user does, by a double-click on its second column; what the
    // page asks the daemon then has been answered.
    void doubleClickRow(int row);
    // Selects the row and presses the page's Remove, and waits for the daemon's answer.
    void removeFromPage(int row);
    // Presses the page's Add, and waits for what the page then asks the daemon.
    void addFromPage();
    // Opens the row's dialog and presses its Remove.
    void removeFromDialog(int row);
    // The look both pages share: icons in the first column only, the headers, the buttons,
    // Remove enabled once `row` is selected.
    void checkPageLook(const QString &detailHeader, int row);

    static void addMessageColumns();
    // The rows of a dialog opened with no daemon, on a new record and on `record`.
    void addNoDaemonRows(const char *kind, const QString &record);
    // The rows of writes the daemon refuses: a new record and a rename to the `taken` name, the
    // record removed behind the dialog and then from it.
    void addRefusalRows(const QString &record, const QString &taken);
    static MessageCase fetchMessageCase();
    FilesProxy files(bool dead) const { return dead ? m_deadFiles : m_files; }
    UsersProxy users(bool dead) const { return dead ? m_deadUsers : m_users; }
    // Does in `form` what a refusal row's action says: a rename to the taken name, or a remove of
    // the record removed behind the dialog.
    void refuse(QDialog &form, const QString &action);
    // The one box the case's action brought, and the dialog open or ended as the case says.
    void checkMessage(QDialog &form, const MessageCase &message);

    // A record added through the dialog and read back for its row (`answered`: with `loaded`),
    // the page's columns then.
    static void addAddedRowColumns();
    // The dialog filled in by `fill` and accepted, the fake seeing `calls`: the page has the
    // row's columns, the new row selected when it was read.
    void checkAddedRow(const std::function<void(QDialog *)> &fill, const QStringList &calls);

    const RegistryKind m_kind;
    OwnDaemon m_daemon;
    FakeDaemon m_fake;
    QTemporaryDir m_media;
    // The data folder's own disk, which a test fills.
    TaroSmallDisk m_disk;
    FilesProxy m_files;
    UsersProxy m_users;
    FilesProxy m_deadFiles;
    UsersProxy m_deadUsers;
    FilesProxy m_fakeFiles;
    UsersProxy m_fakeUsers;
    std::unique_ptr<QWidget> m_window;
    std::unique_ptr<TaroRegistryPage> m_page;
    std::unique_ptr<ModalWatcher> m_watcher;

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void staysDisabledWithoutDaemon();
    void retriesOnlyUpdateAfterRename_data();
    void retriesOnlyUpdateAfterRename();
    void showsMessagesWithoutReply_data();
    void showsMessagesWithoutReply();
    void keepsRowWhenRemoveGetsNoReply();
    void showsNewNameAfterRename_data();
    void showsNewNameAfterRename();
    void dialogFollowsRestartedDaemon();
    void dropsRowOfRecordRemovedBehindPage();
    void keepsRecordWhoseChangeIsNotStored();

private:
    QString m_fakeConnection;
};

#endif // REGISTRYTESTS_H
