#include "fakedaemon.h"
#include "manager/tarofolderform.h"
#include "manager/tarofolderspage.h"
#include "managertestkit.h"
#include "tarofileregistryinterface.h"
#include "tarouserregistryinterface.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>

namespace {

const char kConnection[] = "tst-folders";
const char kFakeConnection[] = "tst-folders-fake";
// A withheld call fails after this; the fake answers every other call at once.
const int kNoReplyMs = 4000;

using FilesProxy = QSharedPointer<TaroFileRegistryInterface>;
using UsersProxy = QSharedPointer<TaroUserRegistryInterface>;

struct Access
{
    bool found = false;
    QString type;
    QString path;
    bool access = false;
    QStringList users;
};

template <typename T> T *child(QWidget *parent, const char *name)
{
    T *found = parent->findChild<T *>(QLatin1String(name));
    if (!found)
        qWarning() << "no child" << name;
    return found;
}

bool isRed(const QLabel *label)
{
    return label->palette().color(QPalette::WindowText) == QColor(Qt::red);
}

} // namespace

class TestFolders : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void showsFoldersInNameOrder();
    void staysDisabledWithoutDaemon();
    void addsRenamesAndRemovesFromPage();
    void removesFromDialog();
    void proposesNames_data();
    void proposesNames();
    void keepsNameWhenAskingFails();
    void sendsAccess_data();
    void sendsAccess();
    void marksFieldsAndButtons();
    void showsMessages_data();
    void showsMessages();
    void keepsRowOfFolderRemovedBehindPage();
    void refusesTakenNameOnAdd();
    void reportsMissingAccountsList();
    void retriesOnlyUpdateAfterRename_data();
    void retriesOnlyUpdateAfterRename();
    void showsMessagesWithoutReply_data();
    void showsMessagesWithoutReply();
    void keepsRowWhenRemoveGetsNoReply();
    void refreshLeavesNoEmptyRow();
    void addsNoEmptyRow_data();
    void addsNoEmptyRow();
    void showsNewNameAfterRename_data();
    void showsNewNameAfterRename();

private:
    QString media(const QString &name) const { return m_media.filePath(name); }
    Access access(const QString &name);
    bool create(const QString &name, const QString &type, const QString &path, bool allowed = true,
        const QStringList &users = QStringList());
    QTableWidget *pageTable() { return child<QTableWidget>(m_page.get(), "table"); }
    QStringList column(int index);
    void doubleClickRow(int row);
    void scriptFakeFolder();
    void showFakePage();

    OwnDaemon m_daemon { kConnection };
    FakeDaemon m_fake;
    FilesProxy m_fakeFiles;
    UsersProxy m_fakeUsers;
    QTemporaryDir m_media;
    FilesProxy m_files;
    UsersProxy m_users;
    FilesProxy m_deadFiles;
    UsersProxy m_deadUsers;
    std::unique_ptr<QWidget> m_window;
    std::unique_ptr<TaroFoldersPage> m_page;
    std::unique_ptr<ModalWatcher> m_watcher;
    QString m_chosen;
};

Access TestFolders::access(const QString &name)
{
    Access out;
    const QDBusReply<bool> reply
        = m_files->loadBindingAccess(name, out.type, out.path, out.access, out.users);
    out.found = reply.isValid() && reply.value();
    return out;
}

bool TestFolders::create(const QString &name, const QString &type, const QString &path,
    bool allowed, const QStringList &users)
{
    QDir().mkpath(path);
    const QDBusReply<bool> reply = m_files->createBinding(name, type, path, allowed, users);
    return reply.isValid() && reply.value();
}

QStringList TestFolders::column(int index)
{
    QStringList texts;
    QTableWidget *table = pageTable();
    for (int row = 0; row < table->rowCount(); ++row)
        texts << (table->item(row, index) ? table->item(row, index)->text() : QString());
    return texts;
}

void TestFolders::doubleClickRow(int row)
{
    QTableWidget *table = pageTable();
    const QRect rect = table->visualItemRect(table->item(row, 1));
    // A double-click opens only the item the press went to.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, rect.center());
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, rect.center());
}

void TestFolders::initTestCase()
{
    QVERIFY(m_media.isValid());
    QVERIFY(m_daemon.start());
    const QDBusConnection conn = m_daemon.connection();
    m_files.reset(new TaroFileRegistryInterface(QString(), QStringLiteral("/files"), conn));
    m_users.reset(new TaroUserRegistryInterface(QString(), QStringLiteral("/users"), conn));
    const QDBusConnection dead = QDBusConnection::connectToPeer(
        QStringLiteral("unix:path=") + m_media.filePath(QStringLiteral("no-daemon")),
        QStringLiteral("dead"));
    QVERIFY(!dead.isConnected());
    m_deadFiles.reset(new TaroFileRegistryInterface(QString(), QStringLiteral("/files"), dead));
    m_deadUsers.reset(new TaroUserRegistryInterface(QString(), QStringLiteral("/users"), dead));
    QVERIFY(m_fake.start(m_media.path()));
    const QDBusConnection fake = m_fake.connect(QLatin1String(kFakeConnection));
    QVERIFY(fake.isConnected());
    m_fakeFiles.reset(new TaroFileRegistryInterface(QString(), QStringLiteral("/files"), fake));
    m_fakeUsers.reset(new TaroUserRegistryInterface(QString(), QStringLiteral("/users"), fake));
    m_fakeFiles->setTimeout(kNoReplyMs);
    m_fakeUsers->setTimeout(kNoReplyMs);
    setDirectoryDialog([this](QWidget *, const QString &caption, const QString &) {
        if (caption != QLatin1String("Please Select Directory"))
            return QString();
        return m_chosen;
    });
}

void TestFolders::cleanupTestCase()
{
    setDirectoryDialog(nullptr);
    m_files.reset();
    m_users.reset();
    m_deadFiles.reset();
    m_deadUsers.reset();
    m_fakeFiles.reset();
    m_fakeUsers.reset();
    QDBusConnection::disconnectFromPeer(QStringLiteral("dead"));
    QDBusConnection::disconnectFromPeer(QLatin1String(kFakeConnection));
    m_fake.stop();
    m_daemon.stop();
}

void TestFolders::init()
{
    const QDBusReply<QStringList> names = m_files->listBindings();
    QVERIFY(names.isValid());
    for (const QString &name : names.value())
        QVERIFY(m_files->removeBinding(name).value());
    QStringList users;
    QStringList comments;
    QVERIFY(m_users->listUsersInfo(users, comments).isValid());
    for (const QString &name : users)
        QVERIFY(m_users->removeUser(name).value());
    m_chosen.clear();
    m_fake.reset();
    m_page.reset();
    m_watcher.reset(new ModalWatcher);
    m_window.reset(new QWidget);
    m_window->resize(700, 500);
    m_page.reset(new TaroFoldersPage(m_window.get()));
    m_page->resize(700, 500);
}

void TestFolders::cleanup()
{
    m_page.reset();
    m_window.reset();
    m_watcher.reset();
}

void TestFolders::showsFoldersInNameOrder()
{
    QVERIFY(create(QStringLiteral("Zeta"), QStringLiteral("audio"), media("zeta")));
    QVERIFY(create(QStringLiteral("Alpha"), QStringLiteral("video"), media("alpha")));
    QVERIFY(create(QStringLiteral("Mid"), QStringLiteral("image"), media("mid")));
    QVERIFY(!m_page->isEnabled());
    m_page->init(m_daemon.connection());
    m_window->show();
    QTRY_VERIFY(m_page->isEnabled());
    QCOMPARE(column(0), (QStringList { "Alpha", "Mid", "Zeta" }));
    QCOMPARE(column(1),
        (QStringList { QDir::toNativeSeparators(media("alpha")),
            QDir::toNativeSeparators(media("mid")), QDir::toNativeSeparators(media("zeta")) }));
    QTableWidget *table = pageTable();
    for (int row = 0; row < 3; ++row) {
        QVERIFY(!table->item(row, 0)->icon().isNull());
        QVERIFY(table->item(row, 1)->icon().isNull());
    }
    QCOMPARE(table->horizontalHeaderItem(0)->text(), QStringLiteral("Name"));
    QCOMPARE(table->horizontalHeaderItem(1)->text(), QStringLiteral("Path"));
    QCOMPARE(child<QPushButton>(m_page.get(), "btn_del")->text(), QStringLiteral("Remove"));
    QCOMPARE(child<QPushButton>(m_page.get(), "btn_add")->text(), QStringLiteral("Add"));
    QVERIFY(!child<QPushButton>(m_page.get(), "btn_del")->isEnabled());
    table->selectRow(1);
    QVERIFY(child<QPushButton>(m_page.get(), "btn_del")->isEnabled());

    // A daemon without folders: an empty, enabled table.
    init();
    m_page->init(m_daemon.connection());
    m_window->show();
    QTRY_VERIFY(m_page->isEnabled());
    QCOMPARE(pageTable()->rowCount(), 0);
    QVERIFY(!child<QPushButton>(m_page.get(), "btn_del")->isEnabled());
}

void TestFolders::staysDisabledWithoutDaemon()
{
    m_window->show();
    QVERIFY(!m_page->isEnabled());
    m_page->init(QDBusConnection(QStringLiteral("dead")));
    QVERIFY(!m_page->isEnabled());
}

void TestFolders::addsRenamesAndRemovesFromPage()
{
    QVERIFY(create(QStringLiteral("Zoo"), QStringLiteral("image"), media("zoo")));
    QVERIFY(m_users
                ->createUserAccess(
                    QStringLiteral("ann"), QStringLiteral("pw"), QString(), QStringList())
                .value());
    QVERIFY(m_users
                ->createUserAccess(
                    QStringLiteral("bob"), QStringLiteral("pw"), QString(), QStringList())
                .value());
    m_page->init(m_daemon.connection());
    m_window->show();
    QTRY_VERIFY(m_page->isEnabled());

    // Add: type, path from the directory dialog, the proposed name, every account.
    QDir().mkpath(media("Movies"));
    m_chosen = media("Movies");
    m_watcher->scripts << [](QDialog *form) {
        child<QComboBox>(form, "combo_type")->setCurrentIndex(1);
        child<QPushButton>(form, "btn_path")->click();
        QCOMPARE(child<QLineEdit>(form, "edit_name")->text(), QStringLiteral("Movies"));
        QVERIFY(!child<QPushButton>(form, "btn_remove")->isVisible());
        child<QPushButton>(form, "btn_ok")->click();
    };
    child<QPushButton>(m_page.get(), "btn_add")->click();
    QCOMPARE(m_watcher->dialogsSeen, 1);
    Access movies = access(QStringLiteral("Movies"));
    QVERIFY(movies.found);
    QCOMPARE(movies.type, QStringLiteral("video"));
    QCOMPARE(movies.path, media("Movies"));
    QVERIFY(movies.access);
    QCOMPARE(movies.users, QStringList());
    // The new row comes last and selected until the next refresh sorts it.
    QCOMPARE(column(0), (QStringList { "Zoo", "Movies" }));
    QCOMPARE(pageTable()->currentRow(), 1);

    // Rename from a double-click on the path, and open it to "bob" only.
    m_watcher->scripts << [](QDialog *form) {
        QCOMPARE(child<QLineEdit>(form, "edit_name")->text(), QStringLiteral("Movies"));
        QVERIFY(child<QPushButton>(form, "btn_remove")->isVisible());
        child<QLineEdit>(form, "edit_name")->setText(QStringLiteral("Films"));
        QVERIFY(!child<QPushButton>(form, "btn_remove")->isVisible());
        QTableWidget *users = child<QTableWidget>(form, "users");
        QCOMPARE(users->rowCount(), 2);
        for (int row = 0; row < 2; ++row) {
            if (users->item(row, 0)->text() == QLatin1String("ann"))
                users->item(row, 0)->setCheckState(Qt::Unchecked);
        }
        child<QPushButton>(form, "btn_ok")->click();
    };
    doubleClickRow(1);
    QCOMPARE(m_watcher->dialogsSeen, 2);
    QVERIFY(!access(QStringLiteral("Movies")).found);
    const Access films = access(QStringLiteral("Films"));
    QVERIFY(films.found);
    QCOMPARE(films.users, QStringList { "bob" });
    QCOMPARE(column(0), (QStringList { "Zoo", "Films" }));

    // Remove from the page: the daemon's folder and the row go.
    pageTable()->setCurrentCell(1, 0);
    child<QPushButton>(m_page.get(), "btn_del")->click();
    QVERIFY(!access(QStringLiteral("Films")).found);
    QCOMPARE(column(0), QStringList { "Zoo" });
    QVERIFY(m_watcher->boxes.isEmpty());

    // Shown again: sorted.
    QVERIFY(create(QStringLiteral("Alpha"), QStringLiteral("audio"), media("alpha")));
    m_page->refresh();
    QCOMPARE(column(0), (QStringList { "Alpha", "Zoo" }));
}

void TestFolders::removesFromDialog()
{
    QVERIFY(create(QStringLiteral("One"), QStringLiteral("video"), media("one")));
    QVERIFY(create(QStringLiteral("Two"), QStringLiteral("audio"), media("two")));
    m_page->init(m_daemon.connection());
    m_window->show();
    QTRY_VERIFY(m_page->isEnabled());
    m_watcher->scripts << [](QDialog *form) { child<QPushButton>(form, "btn_remove")->click(); };
    doubleClickRow(0);
    QVERIFY(!access(QStringLiteral("One")).found);
    QCOMPARE(column(0), QStringList { "Two" });
    QVERIFY(pageTable()->selectedItems().isEmpty());
}

void TestFolders::proposesNames_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QStringList>("taken");
    QTest::addColumn<QString>("previousPath");
    QTest::addColumn<QString>("typedName");
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("expected");

    const QStringList none;
    QTest::newRow("free name") << QString() << none << QString() << QString() << "Movies"
                               << "Movies";
    QTest::newRow("Movies and Movies 2 taken")
        << QString() << QStringList { "Movies", "Movies 2" } << QString() << QString() << "Movies"
        << "Movies 3";
    QTest::newRow("all eight taken") << QString()
                                     << QStringList { "Movies", "Movies 2", "Movies 3", "Movies 4",
                                            "Movies 5", "Movies 6", "Movies 7", "Movies 8" }
                                     << QString() << QString() << "Movies"
                                     << "Movies 9";
    QTest::newRow("typed name kept") << QString() << none << "Other"
                                     << "Films"
                                     << "Movies"
                                     << "Films";
    QTest::newRow("numbered proposal replaced") << QString() << none << "Other"
                                                << "Other 3"
                                                << "Movies"
                                                << "Movies";
    QTest::newRow("not a proposal") << QString() << none << "Other"
                                    << "Other x"
                                    << "Movies"
                                    << "Other x";
    QTest::newRow("root empties the name") << QString() << none << "Movies"
                                           << "Movies"
                                           << "/" << QString();
    QTest::newRow("own path proposes a number")
        << "Movies" << QStringList { "Movies" } << QString() << QString() << "Movies"
        << "Movies 2";
}

void TestFolders::proposesNames()
{
    QFETCH(QString, folder);
    QFETCH(QStringList, taken);
    QFETCH(QString, previousPath);
    QFETCH(QString, typedName);
    QFETCH(QString, chosen);
    QFETCH(QString, expected);
    for (const QString &name : taken)
        QVERIFY(create(name, QStringLiteral("video"), media("Movies")));
    m_chosen = chosen == QLatin1String("/") ? chosen : media(chosen);
    QDir().mkpath(media(chosen));

    TaroFolderForm form(m_files, m_users, folder);
    form.show();
    auto *name = child<QLineEdit>(&form, "edit_name");
    auto *path = child<QLineEdit>(&form, "edit_path");
    if (!previousPath.isEmpty())
        path->setText(media(previousPath));
    if (!typedName.isEmpty())
        name->setText(typedName);
    child<QPushButton>(&form, "btn_path")->click();
    QCOMPARE(path->text(), QDir::toNativeSeparators(m_chosen));
    QCOMPARE(name->text(), expected);
    QCOMPARE(isRed(child<QLabel>(&form, "label_name")), expected.isEmpty());
    QVERIFY(!child<QPushButton>(&form, "btn_remove")->isVisible());
    QVERIFY(m_watcher->boxes.isEmpty());
}

void TestFolders::keepsNameWhenAskingFails()
{
    TaroFolderForm form(m_deadFiles, m_users, QString());
    form.show();
    m_chosen = media("Movies");
    child<QLineEdit>(&form, "edit_name")->setText(QString());
    child<QPushButton>(&form, "btn_path")->click();
    QCOMPARE(child<QLineEdit>(&form, "edit_path")->text(), QDir::toNativeSeparators(m_chosen));
    QCOMPARE(child<QLineEdit>(&form, "edit_name")->text(), QString());
    QVERIFY(m_watcher->boxes.isEmpty());
}

void TestFolders::sendsAccess_data()
{
    QTest::addColumn<QStringList>("accounts");
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("flag");
    QTest::addColumn<QStringList>("allowed");

    const QStringList three { "ann", "bob", "cid" };
    QTest::newRow("no accounts") << QStringList() << "keep" << true << QStringList();
    QTest::newRow("none ticked") << three << "untick all" << false << QStringList();
    QTest::newRow("some ticked") << three << "tick ann cid" << true << QStringList { "ann", "cid" };
    QTest::newRow("all by hand") << three << "tick all" << true << QStringList();
    QTest::newRow("all by allow_all") << three << "allow all" << true << QStringList();
}

void TestFolders::sendsAccess()
{
    QFETCH(QStringList, accounts);
    QFETCH(QString, how);
    QFETCH(bool, flag);
    QFETCH(QStringList, allowed);
    for (const QString &name : accounts)
        QVERIFY(m_users->createUserAccess(name, QStringLiteral("pw"), QString(), QStringList())
                    .value());
    QDir().mkpath(media("Shared"));

    TaroFolderForm form(m_files, m_users, QString());
    form.show();
    auto *users = child<QTableWidget>(&form, "users");
    auto *allowAll = child<QCheckBox>(&form, "allow_all");
    QCOMPARE(users->rowCount(), accounts.size());
    // A new folder starts open to everybody.
    QVERIFY(allowAll->isChecked());
    for (int row = 0; row < users->rowCount(); ++row) {
        QCOMPARE(users->item(row, 0)->checkState(), Qt::Checked);
        QCOMPARE(users->item(row, 0)->flags(), Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
        QVERIFY(!users->item(row, 0)->icon().isNull());
    }
    auto clickCell = [users](int row) {
        const QRect rect = users->visualItemRect(users->item(row, 0));
        // The check box sits at the item's left.
        QTest::mouseClick(users->viewport(), Qt::LeftButton, Qt::NoModifier,
            QPoint(rect.left() + 10, rect.center().y()));
    };
    if (how != QLatin1String("keep")) {
        allowAll->click();
        QVERIFY(!allowAll->isChecked());
        for (int row = 0; row < users->rowCount(); ++row)
            QCOMPARE(users->item(row, 0)->checkState(), Qt::Unchecked);
    }
    if (how == QLatin1String("allow all")) {
        allowAll->click();
    } else if (how.startsWith(QLatin1String("tick"))) {
        for (int row = 0; row < users->rowCount(); ++row) {
            const QString name = users->item(row, 0)->text();
            const bool tick = how == QLatin1String("tick all") || how.contains(name);
            if (tick)
                clickCell(row);
            QCOMPARE(users->item(row, 0)->checkState(), tick ? Qt::Checked : Qt::Unchecked);
        }
    }
    // Ticking the last row by hand ticks allow_all.
    QCOMPARE(allowAll->isChecked(), flag && allowed.isEmpty());

    child<QComboBox>(&form, "combo_type")->setCurrentIndex(3);
    child<QLineEdit>(&form, "edit_name")->setText(QStringLiteral("Shared"));
    child<QLineEdit>(&form, "edit_path")->setText(media("Shared"));
    child<QPushButton>(&form, "btn_ok")->click();
    QCOMPARE(form.result(), int(QDialog::Accepted));
    QCOMPARE(form.folderName, QStringLiteral("Shared"));
    const Access shared = access(QStringLiteral("Shared"));
    QVERIFY(shared.found);
    QCOMPARE(shared.type, QStringLiteral("image"));
    QCOMPARE(shared.access, flag);
    QCOMPARE(shared.users, allowed);
}

void TestFolders::marksFieldsAndButtons()
{
    TaroFolderForm form(m_files, m_users, QString());
    form.show();
    QCOMPARE(form.windowTitle(), QStringLiteral("Folder"));
    auto *type = child<QLabel>(&form, "label_type");
    auto *name = child<QLabel>(&form, "label_name");
    auto *path = child<QLabel>(&form, "label_path");
    auto *ok = child<QPushButton>(&form, "btn_ok");
    auto *combo = child<QComboBox>(&form, "combo_type");
    QCOMPARE(combo->count(), 4);
    QCOMPARE(combo->itemText(0), QStringLiteral("Please select folder type..."));
    QCOMPARE(combo->itemData(0).toString(), QStringLiteral("*"));
    QCOMPARE(combo->itemData(1).toString(), QStringLiteral("video"));
    QCOMPARE(combo->itemData(2).toString(), QStringLiteral("audio"));
    QCOMPARE(combo->itemData(3).toString(), QStringLiteral("image"));
    QVERIFY(isRed(type) && isRed(name) && isRed(path));
    QVERIFY(!ok->isEnabled());
    QVERIFY(!child<QPushButton>(&form, "btn_remove")->isVisible());
    combo->setCurrentIndex(2);
    QVERIFY(!isRed(type) && isRed(name) && isRed(path));
    child<QLineEdit>(&form, "edit_name")->setText(QStringLiteral("N"));
    QVERIFY(!isRed(name) && isRed(path));
    QVERIFY(!ok->isEnabled());
    child<QLineEdit>(&form, "edit_path")->setText(QStringLiteral("/p"));
    QVERIFY(!isRed(path));
    QVERIFY(ok->isEnabled());
    combo->setCurrentIndex(0);
    QVERIFY(isRed(type));
    QVERIFY(!ok->isEnabled());
}

void TestFolders::showsMessages_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("dead");
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("result");

    // result -1: the dialog stays open.
    QTest::newRow("daemon gone, new folder") << QString() << true << ""
                                             << "Not Found"
                                             << "Folder '' is not found!" << 0;
    QTest::newRow("daemon gone, folder") << "Old" << true << ""
                                         << "Not Found"
                                         << "Folder 'Old' is not found!" << 0;
    QTest::newRow("empty fields") << "Old" << false << "empty path"
                                  << "Empty Fields"
                                  << "Please input folder name and path!" << -1;
    QTest::newRow("no folder type") << "Old" << false << "placeholder type"
                                    << "No Folder Type"
                                    << "Please select proper folder type!" << -1;
    QTest::newRow("duplicated name") << QString() << false << "add Other"
                                     << "Duplicated Name"
                                     << "'Other' is already used by another folder!" << -1;
    QTest::newRow("rename to a taken name")
        << "Old" << false << "rename to Other"
        << "Rename Failed"
        << "New name 'Other' may have been used by another folder!" << -1;
    const QString notShared = QStringLiteral(
        "The server can not read the folder '%1'. Check that it exists and that the account the "
        "server runs under may open it.");
    QTest::newRow("new folder, no such path")
        << QString() << false << "add Fresh at absent"
        << "Folder Not Shared" << notShared.arg(QDir(m_media.path()).filePath("absent")) << -1;
    QTest::newRow("new folder, a file")
        << QString() << false << "add Fresh at a file"
        << "Folder Not Shared" << notShared.arg(QDir(m_media.path()).filePath("a-file")) << -1;
    QTest::newRow("folder moved to no such path")
        << "Old" << false << "move to absent"
        << "Folder Not Shared" << notShared.arg(QDir(m_media.path()).filePath("absent")) << -1;
    QTest::newRow("removed behind the dialog") << "Old" << false << "remove twice"
                                               << "Remove Failed"
                                               << "Can not remove folder 'Old'!" << -1;
}

void TestFolders::showsMessages()
{
    QFETCH(QString, folder);
    QFETCH(bool, dead);
    QFETCH(QString, action);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(int, result);
    QVERIFY(create(QStringLiteral("Old"), QStringLiteral("video"), media("old")));
    QVERIFY(create(QStringLiteral("Other"), QStringLiteral("audio"), media("other")));
    const Access old = access(QStringLiteral("Old"));

    TaroFolderForm form(dead ? m_deadFiles : m_files, dead ? m_deadUsers : m_users, folder);
    form.show();
    if (action == QLatin1String("empty path")) {
        child<QLineEdit>(&form, "edit_path")->clear();
        // OK is disabled then; the slot still guards.
        QMetaObject::invokeMethod(&form, "save");
    } else if (action == QLatin1String("placeholder type")) {
        child<QComboBox>(&form, "combo_type")->setCurrentIndex(0);
        QMetaObject::invokeMethod(&form, "save");
    } else if (action == QLatin1String("add Other")) {
        child<QComboBox>(&form, "combo_type")->setCurrentIndex(1);
        child<QLineEdit>(&form, "edit_name")->setText(QStringLiteral("Other"));
        child<QLineEdit>(&form, "edit_path")->setText(media("new"));
        child<QPushButton>(&form, "btn_ok")->click();
    } else if (action.startsWith(QLatin1String("add Fresh"))) {
        QFile file(media("a-file"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        child<QComboBox>(&form, "combo_type")->setCurrentIndex(1);
        child<QLineEdit>(&form, "edit_name")->setText(QStringLiteral("Fresh"));
        child<QLineEdit>(&form, "edit_path")
            ->setText(media(action.endsWith(QLatin1String("absent")) ? "absent" : "a-file"));
        child<QPushButton>(&form, "btn_ok")->click();
    } else if (action == QLatin1String("move to absent")) {
        child<QLineEdit>(&form, "edit_path")->setText(media("absent"));
        child<QPushButton>(&form, "btn_ok")->click();
    } else if (action == QLatin1String("rename to Other")) {
        child<QLineEdit>(&form, "edit_name")->setText(QStringLiteral("Other"));
        child<QPushButton>(&form, "btn_ok")->click();
    } else if (action == QLatin1String("remove twice")) {
        QVERIFY(m_files->removeBinding(QStringLiteral("Old")).value());
        child<QPushButton>(&form, "btn_remove")->click();
    }
    QTRY_COMPARE(m_watcher->boxes, QStringList { ModalWatcher::box(title, text) });
    if (result < 0) {
        QTest::qWait(50);
        QVERIFY(form.isVisible());
    } else {
        QTRY_VERIFY(!form.isVisible());
        QCOMPARE(form.result(), result);
    }
    // Neither folder was changed by a refused request.
    if (action != QLatin1String("remove twice")) {
        const Access now = access(QStringLiteral("Old"));
        QCOMPARE(now.path, old.path);
        QCOMPARE(now.type, old.type);
        QCOMPARE(access(QStringLiteral("Other")).path, media("other"));
        QCOMPARE(access(QStringLiteral("Other")).type, QStringLiteral("audio"));
        QVERIFY(!access(QStringLiteral("Fresh")).found);
    }
}

void TestFolders::keepsRowOfFolderRemovedBehindPage()
{
    QVERIFY(create(QStringLiteral("Gone"), QStringLiteral("video"), media("gone")));
    m_page->init(m_daemon.connection());
    m_window->show();
    QTRY_VERIFY(m_page->isEnabled());
    QVERIFY(m_files->removeBinding(QStringLiteral("Gone")).value());
    pageTable()->setCurrentCell(0, 0);
    child<QPushButton>(m_page.get(), "btn_del")->click();
    QCOMPARE(column(0), QStringList { "Gone" });

    // From the dialog: "Remove Failed", the dialog stays until cancelled, the row stays.
    bool stayed = false;
    m_watcher->scripts << [this, &stayed](QDialog *form) {
        child<QPushButton>(form, "btn_remove")->click();
        QTRY_COMPARE(m_watcher->boxes.size(), 1);
        stayed = form->isVisible();
        child<QPushButton>(form, "btn_cancel")->click();
    };
    doubleClickRow(0);
    QVERIFY(stayed);
    QCOMPARE(m_watcher->boxes,
        QStringList { ModalWatcher::box("Remove Failed", "Can not remove folder 'Gone'!") });
    QCOMPARE(column(0), QStringList { "Gone" });
}

void TestFolders::refusesTakenNameOnAdd()
{
    QVERIFY(create(QStringLiteral("Movies"), QStringLiteral("video"), media("movies"), false));
    m_page->init(m_daemon.connection());
    m_window->show();
    QTRY_VERIFY(m_page->isEnabled());
    m_watcher->scripts << [this](QDialog *form) {
        child<QComboBox>(form, "combo_type")->setCurrentIndex(2);
        child<QLineEdit>(form, "edit_name")->setText(QStringLiteral("Movies"));
        child<QLineEdit>(form, "edit_path")->setText(media("elsewhere"));
        child<QPushButton>(form, "btn_ok")->click();
        QTRY_COMPARE(m_watcher->boxes.size(), 1);
        form->reject();
    };
    child<QPushButton>(m_page.get(), "btn_add")->click();
    QCOMPARE(m_watcher->boxes,
        QStringList {
            ModalWatcher::box("Duplicated Name", "'Movies' is already used by another folder!") });
    const Access movies = access(QStringLiteral("Movies"));
    QCOMPARE(movies.type, QStringLiteral("video"));
    QCOMPARE(movies.path, media("movies"));
    QVERIFY(!movies.access);
    QCOMPARE(column(0), QStringList { "Movies" });
}

void TestFolders::reportsMissingAccountsList()
{
    QVERIFY(create(QStringLiteral("Old"), QStringLiteral("video"), media("old")));
    TaroFolderForm form(m_files, m_deadUsers, QStringLiteral("Old"));
    form.show();
    QCOMPARE(m_watcher->boxes,
        QStringList { ModalWatcher::box("Not Found", "Folder 'Old' is not found!") });
    QTRY_VERIFY(!form.isVisible());
    QCOMPARE(form.result(), int(QDialog::Rejected));
}

void TestFolders::scriptFakeFolder()
{
    m_fake.answer(QStringLiteral("loadBindingAccess"),
        { true, QStringLiteral("video"), QStringLiteral("/m/old"), true, QStringList() });
    m_fake.answer(
        QStringLiteral("listUsersInfo"), { true, QStringList { "ann" }, QStringList { "first" } });
}

void TestFolders::retriesOnlyUpdateAfterRename_data()
{
    QTest::addColumn<bool>("answered");
    QTest::newRow("update answers false") << true;
    QTest::newRow("update answers nothing") << false;
}

void TestFolders::retriesOnlyUpdateAfterRename()
{
    QFETCH(bool, answered);
    scriptFakeFolder();
    m_fake.answer(QStringLiteral("renameBinding"), { true });
    if (answered)
        m_fake.answer(QStringLiteral("updateBinding"), { false });
    else
        m_fake.withhold(QStringLiteral("updateBinding"));

    TaroFolderForm form(m_fakeFiles, m_fakeUsers, QStringLiteral("Old"));
    form.show();
    auto *remove = child<QPushButton>(&form, "btn_remove");
    child<QLineEdit>(&form, "edit_name")->setText(QStringLiteral("New"));
    QVERIFY(!remove->isVisible());
    child<QPushButton>(&form, "btn_ok")->click();
    QTRY_COMPARE(m_watcher->boxes,
        QStringList {
            ModalWatcher::box("Update Failed", "Can not update data for folder 'New'!") });
    QVERIFY(form.isVisible());
    // The daemon holds the folder as "New" now: so does the dialog.
    QCOMPARE(form.folderName, QStringLiteral("New"));
    QVERIFY(remove->isVisible());
    // A refusal asks whether the folder is there (the fake knows none: no path refusal then).
    QStringList calls { "loadBindingAccess(Old)", "listUsersInfo()", "renameBinding(Old, New)",
        "updateBinding(New, video, /m/old, true, [])" };
    if (answered)
        calls << "hasBinding(New)";
    QCOMPARE(m_fake.calls(), calls);

    m_fake.clearCalls();
    m_fake.answer(QStringLiteral("updateBinding"), { true });
    child<QPushButton>(&form, "btn_ok")->click();
    QCOMPARE(m_fake.calls(), QStringList { "updateBinding(New, video, /m/old, true, [])" });
    QTRY_VERIFY(!form.isVisible());
    QCOMPARE(form.result(), int(QDialog::Accepted));
    QCOMPARE(form.folderName, QStringLiteral("New"));
    QCOMPARE(m_watcher->boxes.size(), 1);
}

void TestFolders::showsMessagesWithoutReply_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("withheld");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("calls");

    const QStringList opened { "loadBindingAccess(Old)", "listUsersInfo()" };
    const char kUpdate[] = "updateBinding(Old, audio, /m/new, false, [])";
    QTest::newRow("load") << "Old"
                          << "loadBindingAccess"
                          << "Not Found"
                          << "Folder 'Old' is not found!"
                          << QStringList { "loadBindingAccess(Old)" };
    QTest::newRow("create") << QString() << "createBinding"
                            << "Duplicated Name"
                            << "'New' is already used by another folder!"
                            << QStringList { "listUsersInfo()",
                                   "createBinding(New, audio, /m/new, true, [])" };
    QTest::newRow("rename") << "Old"
                            << "renameBinding"
                            << "Rename Failed"
                            << "New name 'New' may have been used by another folder!"
                            << opened + QStringList { "renameBinding(Old, New)" };
    QTest::newRow("update") << "Old"
                            << "updateBinding"
                            << "Update Failed"
                            << "Can not update data for folder 'Old'!"
                            << opened + QStringList { kUpdate };
    QTest::newRow("remove") << "Old"
                            << "removeBinding"
                            << "Remove Failed"
                            << "Can not remove folder 'Old'!"
                            << opened + QStringList { "removeBinding(Old)" };
}

void TestFolders::showsMessagesWithoutReply()
{
    QFETCH(QString, folder);
    QFETCH(QString, withheld);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(QStringList, calls);
    scriptFakeFolder();
    m_fake.withhold(withheld);

    TaroFolderForm form(m_fakeFiles, m_fakeUsers, folder);
    form.show();
    auto *users = child<QTableWidget>(&form, "users");
    if (withheld == QLatin1String("createBinding")) {
        child<QComboBox>(&form, "combo_type")->setCurrentIndex(2);
        child<QLineEdit>(&form, "edit_name")->setText(QStringLiteral("New"));
        child<QLineEdit>(&form, "edit_path")->setText(QStringLiteral("/m/new"));
        child<QPushButton>(&form, "btn_ok")->click();
    } else if (withheld == QLatin1String("renameBinding")) {
        child<QLineEdit>(&form, "edit_name")->setText(QStringLiteral("New"));
        child<QPushButton>(&form, "btn_ok")->click();
    } else if (withheld == QLatin1String("updateBinding")) {
        child<QComboBox>(&form, "combo_type")->setCurrentIndex(2);
        child<QLineEdit>(&form, "edit_path")->setText(QStringLiteral("/m/new"));
        QCOMPARE(users->rowCount(), 1);
        users->item(0, 0)->setCheckState(Qt::Unchecked);
        child<QPushButton>(&form, "btn_ok")->click();
    } else if (withheld == QLatin1String("removeBinding")) {
        child<QPushButton>(&form, "btn_remove")->click();
    }
    QTRY_COMPARE(m_watcher->boxes, QStringList { ModalWatcher::box(title, text) });
    QCOMPARE(m_fake.calls(), calls);
    if (withheld == QLatin1String("loadBindingAccess")) {
        QTRY_VERIFY(!form.isVisible());
        QCOMPARE(form.result(), int(QDialog::Rejected));
        return;
    }
    // Nothing half done: the dialog stays on the same folder and a cancel sends nothing.
    QTest::qWait(50);
    QVERIFY(form.isVisible());
    QCOMPARE(form.folderName, folder);
    QCOMPARE(child<QPushButton>(&form, "btn_remove")->isVisible(),
        !folder.isEmpty() && withheld != QLatin1String("renameBinding"));
    child<QPushButton>(&form, "btn_cancel")->click();
    QCOMPARE(form.result(), int(QDialog::Rejected));
    QCOMPARE(m_fake.calls(), calls);
}

void TestFolders::keepsRowWhenRemoveGetsNoReply()
{
    m_fake.answer(QStringLiteral("listBindings"), { QStringList { "Old" } });
    m_fake.answer(
        QStringLiteral("loadBinding"), { true, QStringLiteral("video"), QStringLiteral("/m/old") });
    m_fake.withhold(QStringLiteral("removeBinding"));
    QVERIFY(showPageOnFake(m_page.get(), m_window.get(), kFakeConnection, kNoReplyMs));
    QTRY_VERIFY(m_page->isEnabled());
    QCOMPARE(column(0), QStringList { "Old" });
    QCOMPARE(column(1), QStringList { "/m/old" });
    pageTable()->setCurrentCell(0, 0);
    child<QPushButton>(m_page.get(), "btn_del")->click();
    QCOMPARE(m_fake.calls(),
        (QStringList { "listBindings()", "loadBinding(Old)", "removeBinding(Old)" }));
    QCOMPARE(column(0), QStringList { "Old" });
    QCOMPARE(column(1), QStringList { "/m/old" });
    QVERIFY(m_page->isEnabled());
    QVERIFY(m_watcher->boxes.isEmpty());
}

// The page on the fake daemon, showing the one folder "Old" at "/m/old".
void TestFolders::showFakePage()
{
    scriptFakeFolder();
    m_fake.answer(QStringLiteral("listBindings"), { QStringList { "Old" } });
    m_fake.answer(
        QStringLiteral("loadBinding"), { true, QStringLiteral("video"), QStringLiteral("/m/old") });
    QVERIFY(showPageOnFake(m_page.get(), m_window.get(), kFakeConnection, kNoReplyMs));
    QTRY_VERIFY(m_page->isEnabled());
    QCOMPARE(column(0), QStringList { "Old" });
    QCOMPARE(column(1), QStringList { "/m/old" });
    m_fake.clearCalls();
}

void TestFolders::refreshLeavesNoEmptyRow()
{
    m_fake.answer(QStringLiteral("listBindings"), { QStringList { "Old" } });
    m_fake.withhold(QStringLiteral("loadBinding"));
    QVERIFY(showPageOnFake(m_page.get(), m_window.get(), kFakeConnection, kNoReplyMs));
    QTRY_COMPARE(m_fake.calls(), (QStringList { "listBindings()", "loadBinding(Old)" }));
    QVERIFY(m_page->isEnabled());
    QCOMPARE(pageTable()->rowCount(), 0);
    QVERIFY(m_watcher->boxes.isEmpty());
}

void TestFolders::addsNoEmptyRow_data()
{
    QTest::addColumn<bool>("answered");
    QTest::addColumn<QVariantList>("loaded");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("paths");

    QTest::newRow("read back") << true
                               << QVariantList { true, QStringLiteral("audio"),
                                      QStringLiteral("/m/new") }
                               << QStringList { "Old", "New" }
                               << QStringList { "/m/old", "/m/new" };
    // The reply's boolean is not looked at: the row still names the folder.
    QTest::newRow("read back as unknown")
        << true << QVariantList { false, QString(), QString() } << QStringList { "Old", "New" }
        << QStringList { "/m/old", "" };
    QTest::newRow("no reply") << false << QVariantList() << QStringList { "Old" }
                              << QStringList { "/m/old" };
}

void TestFolders::addsNoEmptyRow()
{
    QFETCH(bool, answered);
    QFETCH(QVariantList, loaded);
    QFETCH(QStringList, names);
    QFETCH(QStringList, paths);
    showFakePage();
    m_fake.answer(QStringLiteral("createBinding"), { true });
    if (answered)
        m_fake.answer(QStringLiteral("loadBinding"), loaded);
    else
        m_fake.withhold(QStringLiteral("loadBinding"));

    m_watcher->scripts << [](QDialog *form) {
        child<QComboBox>(form, "combo_type")->setCurrentIndex(2);
        child<QLineEdit>(form, "edit_name")->setText(QStringLiteral("New"));
        child<QLineEdit>(form, "edit_path")->setText(QStringLiteral("/m/new"));
        child<QPushButton>(form, "btn_ok")->click();
    };
    child<QPushButton>(m_page.get(), "btn_add")->click();
    QCOMPARE(m_watcher->dialogsSeen, 1);
    QCOMPARE(m_fake.calls(),
        (QStringList { "listUsersInfo()", "createBinding(New, audio, /m/new, true, [])",
            "loadBinding(New)" }));
    QCOMPARE(column(0), names);
    QCOMPARE(column(1), paths);
    QCOMPARE(pageTable()->currentRow(), answered ? 1 : -1);
    QVERIFY(m_watcher->boxes.isEmpty());
}

void TestFolders::showsNewNameAfterRename_data()
{
    QTest::addColumn<bool>("rename");
    QTest::addColumn<bool>("updated");
    QTest::addColumn<bool>("refillAnswered");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("path");

    QTest::newRow("update failed, cancelled") << true << false << true << "New"
                                              << "/m/renamed";
    // The name is known even without a reply; the rest stays as it was.
    QTest::newRow("update failed, cancelled, refill unanswered") << true << false << false << "New"
                                                                 << "/m/old";
    QTest::newRow("updated, refill unanswered") << true << true << false << "New"
                                                << "/m/old";
    QTest::newRow("no rename, update failed, cancelled") << false << false << true << "Old"
                                                         << "/m/old";
}

void TestFolders::showsNewNameAfterRename()
{
    QFETCH(bool, rename);
    QFETCH(bool, updated);
    QFETCH(bool, refillAnswered);
    QFETCH(QString, name);
    QFETCH(QString, path);
    showFakePage();
    m_fake.answer(QStringLiteral("renameBinding"), { true });
    m_fake.answer(QStringLiteral("updateBinding"), { updated });
    if (refillAnswered)
        m_fake.answer(QStringLiteral("loadBinding"),
            { true, QStringLiteral("video"), QStringLiteral("/m/renamed") });
    else
        m_fake.withhold(QStringLiteral("loadBinding"));

    m_watcher->scripts << [this, rename, updated](QDialog *form) {
        if (rename)
            child<QLineEdit>(form, "edit_name")->setText(QStringLiteral("New"));
        child<QPushButton>(form, "btn_ok")->click();
        if (updated)
            return;
        QTRY_COMPARE(m_watcher->boxes.size(), 1);
        child<QPushButton>(form, "btn_cancel")->click();
    };
    doubleClickRow(0);
    QCOMPARE(m_watcher->dialogsSeen, 1);
    QStringList calls { "loadBindingAccess(Old)", "listUsersInfo()" };
    if (rename)
        calls << "renameBinding(Old, New)";
    calls << QStringLiteral("updateBinding(%1, video, /m/old, true, [])").arg(name);
    // A refused update: is the folder there (then its path was refused)?
    if (!updated)
        calls << QStringLiteral("hasBinding(%1)").arg(name);
    if (rename)
        calls << "loadBinding(New)";
    QCOMPARE(m_fake.calls(), calls);
    QCOMPARE(column(0), QStringList { name });
    QCOMPARE(column(1), QStringList { path });
    QCOMPARE(pageTable()->currentRow(), 0);

    // Opened again, the dialog asks for the folder by the name the daemon holds.
    m_fake.clearCalls();
    m_watcher->scripts << [](QDialog *form) { child<QPushButton>(form, "btn_cancel")->click(); };
    doubleClickRow(0);
    QCOMPARE(m_watcher->dialogsSeen, 2);
    QCOMPARE(m_fake.calls(),
        (QStringList { QStringLiteral("loadBindingAccess(%1)").arg(name), "listUsersInfo()" }));
    QCOMPARE(column(0), QStringList { name });
    QCOMPARE(m_watcher->boxes.size(), updated ? 0 : 1);
}

TARO_TEST_MAIN_IMPL(QApplication, TestFolders)
#include "tst_folders.moc"
