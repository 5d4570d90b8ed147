#ifndef TAROREGISTRYFORM_H
#define TAROREGISTRYFORM_H

#include "manager/taroawaitedcalls.h"

#include <QDBusPendingCall>
#include <QDialog>
#include <QSharedPointer>
#include <QString>

#include <functional>

class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;
class TaroFileRegistryInterface;
class TaroUserRegistryInterface;

// A message box's title and its text, whose %1 is the record's name.
using TaroFormMessage = QPair<QString, QString>;

// What a registry dialog is called and says, each text translated in its own dialog's context.
struct TaroRegistryFormLook
{
    const char *objectName;
    QString title;
    QSize size;
    // Object names of the inner layout (fields and table), the fields' grid and the buttons.
    const char *innerName;
    const char *gridName;
    const char *buttonsName;
    const char *tableName;
    QStringList headers;
    int minimumColumn;
    QString removeText;
    QString cancelText;
    QString okText;
    // A call the daemon gave no answer to, whatever it was; no %1.
    TaroFormMessage unreachable;
    TaroFormMessage duplicated;
    TaroFormMessage renameFailed;
    TaroFormMessage updateFailed;
    TaroFormMessage removeFailed;
};

// A row of the dialog's table: a record of the other registry, ticked when this one's record
// is open to it.
struct TaroTickRow
{
    QString iconPath;
    QString name;
    QString detail;
    bool ticked;
};

// The Folder and User dialogs: one record of a daemon registry made, edited or removed through
// the page's two proxies, with a table of the other registry's records to tick. Each dialog
// builds its own fields and gives the calls that read and write them. Result 1 after a save
// (the record's name then holds the saved name), 2 after the daemon removed the record, 0
// otherwise. GUI thread only.
class TaroRegistryForm : public QDialog
{
    Q_OBJECT
public:
    enum { Removed = 2 };

    // The calls to the daemon a dialog makes.
    enum Request {
        LoadRecord, // the record and its access, into the fields
        ListTicks, // the other registry's records, into the table
        CreateRecord,
        RenameRecord,
        UpdateRecord,
        RemoveRecord
    };

    // What a dialog does of its own.
    struct Calls
    {
        // Sends `request` about the record `name`; `newName` is a rename's.
        std::function<QDBusPendingCall(
            Request request, const QString &name, const QString &newName)>
            send;
        // Shows what the daemon answered to LoadRecord or ListTicks.
        std::function<void(Request request, const QDBusPendingCall &reply)> show;
        // False, with the message shown, when the fields can't be saved as they are.
        std::function<bool()> checkInput;
        // Marks the labels and buttons as the fields stand.
        std::function<void()> checkFields;
        // When set: says why the daemon refused to create (`creating`) or update `name`, or
        // runs `otherwise` when it can't tell, which shows the dialog's own message.
        std::function<void(
            bool creating, const QString &name, const std::function<void()> &otherwise)>
            explainRefusal;
    };

    ~TaroRegistryForm() override;

    // The record's name: the one the dialog was opened on, the saved one after a save.
    QString recordName() const { return *m_name; }
    // Whether the dialog waits for the daemon's answer; its controls are off meanwhile.
    bool isWaiting() const { return m_awaited.isWaiting(); }
    // The page's proxies on its new connection (the daemon restarted): what is sent from now
    // on goes there.
    void setRegistries(QSharedPointer<TaroFileRegistryInterface> files,
        QSharedPointer<TaroUserRegistryInterface> users);

public Q_SLOTS:
    // Not while an answer is awaited: the dialog ends once it has come.
    void reject() override;

protected:
    // `name` is the dialog's own member holding the record's name.
    TaroRegistryForm(QSharedPointer<TaroFileRegistryInterface> fileRegistry,
        QSharedPointer<TaroUserRegistryInterface> userRegistry, QString *name, QWidget *parent,
        Qt::WindowFlags f);

    // Builds the frame of the dialog and gives the grid the fields go in; `beforeTable` (when
    // given) stands between the fields and the table.
    QGridLayout *buildFrame(
        const TaroRegistryFormLook &look, const Calls &calls, QWidget *beforeTable = nullptr);

    void showEvent(QShowEvent *event) override;

    void warn(const QString &title, const QString &text);
    // The daemon gave no answer: said so; the dialog stays as it is.
    void warnUnreachable();
    // Fills the table, replacing what it held.
    void showTicks(const QList<TaroTickRow> &rows);
    // The names of the ticked rows, in table order.
    QStringList tickedNames() const;
    // OK enabled when the fields are `complete`; Remove shown while the name is the record's.
    void checkButtons(bool complete);
    // Sends `call`, the dialog's controls off until its answer comes to `done`.
    void ask(const QDBusPendingCall &call, TaroAwaitedCalls::Done done);

    QSharedPointer<TaroFileRegistryInterface> fileRegistry;
    QSharedPointer<TaroUserRegistryInterface> userRegistry;
    // Made by the dialog itself, in its grid.
    QLabel *label_name = nullptr;
    QLineEdit *edit_name = nullptr;
    QTableWidget *ticks = nullptr;
    QPushButton *btn_remove = nullptr;
    QPushButton *btn_cancel = nullptr;
    QPushButton *btn_ok = nullptr;

private Q_SLOTS:
    void load();
    void save();
    void remove();

private:
    void warn(const TaroFormMessage &message, const QString &name);
    void warnRefused(bool creating, const QDBusPendingCall &reply, const QString &name);
    // Nothing could be read: said so, and the dialog ends.
    void unreadable();
    void loadTicks();
    void update(const QString &name);
    void setWaiting(bool waiting);

    QString *m_name;
    TaroRegistryFormLook m_look;
    Calls m_calls;
    TaroAwaitedCalls m_awaited { this };
    // What had the keyboard while the controls were off.
    QPointer<QWidget> m_focus;
};

#endif // TAROREGISTRYFORM_H
