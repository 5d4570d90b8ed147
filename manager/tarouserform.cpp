/*
 * Supplies the account-specific half of the registry dialog: the name, password and comment
 * fields, and the callbacks through which the base form talks to the daemon. The base picks a
 * request, send turns it into a D-Bus call on one of the two registries, and show unpacks the
 * reply into the fields or the folder ticks. An empty userName stands for a new account. The
 * account's reply has to be shown before the folder list, because the ticks are worked out from
 * the m_allowed it leaves behind.
 */
#include "manager/tarouserform.h"

#include "manager/taroformparts.h"
#include "tarofileregistryinterface.h"
#include "tarouserregistryinterface.h"

#include <QDBusPendingReply>
#include <QDir>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace {

// The folder's type, as the daemon lists it, completes this resource path.
const char kFolderIconPrefix[] = ":/res/ic_folder_";

QLabel *fieldLabel(const QString &text, const char *name, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(QLatin1String(name));
    label->setMinimumWidth(80);
    return label;
}

QLineEdit *fieldEdit(const char *name, QWidget *parent)
{
    auto *edit = new QLineEdit(parent);
    edit->setObjectName(QLatin1String(name));
    edit->setMinimumHeight(24);
    return edit;
}

} // namespace

// The base receives the address of userName before that member is constructed, so its constructor
// may keep the pointer but not read the string.
TaroUserForm::TaroUserForm(QSharedPointer<TaroUserRegistryInterface> userRegistry,
    QSharedPointer<TaroFileRegistryInterface> fileRegistry, const QString &userName,
    QWidget *parent, Qt::WindowFlags f)
    : TaroRegistryForm(fileRegistry, userRegistry, &this->userName, parent, f)
    , userName(userName)
{
    // The callbacks read the edits when they run, not here, so they can be handed over before the
    // fields below exist.
    QGridLayout *grid = buildFrame(
        { "TaroUserForm", tr("User"), QSize(498, 353), "_2", "_3", "_4", "folders",
            { tr("Name"), tr("Path") }, 100, tr("Remove"), tr("Cancel"), tr("OK"),
            { tr("Server Not Reachable"),
                tr("Can not reach the server! Check that it is running, then try again.") },
            { tr("Duplicated Name"), tr("'%1' is already used by another user!") },
            { tr("Rename Failed"), tr("New name '%1' may have been used by another user!") },
            { tr("Update Failed"), tr("Can not update data for user '%1'!") },
            { tr("Remove Failed"), tr("Can not remove user '%1'!") } },
        userCalls());
    label_name = fieldLabel(tr("Name"), "label_name", this);
    grid->addWidget(label_name, 0, 0);
    edit_name = fieldEdit("edit_name", this);
    grid->addWidget(edit_name, 0, 1);
    grid->addWidget(fieldLabel(tr("Password"), "label_pass", this), 1, 0);
    edit_pass = fieldEdit("edit_pass", this);
    edit_pass->setEchoMode(QLineEdit::Password);
    grid->addWidget(edit_pass, 1, 1);
    grid->addWidget(fieldLabel(tr("Comment"), "label_comment", this), 2, 0);
    edit_comment = fieldEdit("edit_comment", this);
    edit_comment->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    grid->addWidget(edit_comment, 2, 1);
    setTabOrder(edit_name, edit_pass);
    setTabOrder(edit_pass, edit_comment);

    // Also fires when a loaded record fills in the name, but not when setText leaves the text as
    // it was.
    connect(edit_name, &QLineEdit::textChanged, this, &TaroUserForm::checkName);
}

void TaroUserForm::checkName()
{
    markLabel(label_name, !edit_name->text().isEmpty());
    checkButtons(!edit_name->text().isEmpty());
}

TaroRegistryForm::Calls TaroUserForm::userCalls()
{
    Calls calls;
    // Password, comment and ticks are taken from the form at the moment of sending.
    calls.send = [this](Request request, const QString &name, const QString &newName) {
        const QString password = edit_pass->text();
        const QString comment = edit_comment->text();
        switch (request) {
        case LoadRecord:
            return QDBusPendingCall(userRegistry->loadUserAccess(name));
        case ListTicks:
            return QDBusPendingCall(fileRegistry->listBindingsInfo());
        case CreateRecord:
            return QDBusPendingCall(
                userRegistry->createUserAccess(name, password, comment, tickedNames()));
        // Carries the two names only; the other fields reach the daemon through UpdateRecord.
        case RenameRecord:
            return QDBusPendingCall(userRegistry->renameUser(name, newName));
        case UpdateRecord:
            return QDBusPendingCall(
                userRegistry->updateUserAccess(name, password, comment, tickedNames()));
        // Leaves the switch for the removal below. A new Request value needs its own case, or it
        // would end in removeUser as well.
        case RemoveRecord:
            break;
        }
        return QDBusPendingCall(userRegistry->removeUser(name));
    };
    calls.show = [this](Request request, const QDBusPendingCall &reply) {
        if (request == LoadRecord) {
            const QDBusPendingReply<bool, QString, QString, QStringList> account = reply;
            // The reply holds no name: its arguments 1 to 3 are password, comment and allowed
            // folders.
            edit_name->setText(userName);
            edit_pass->setText(account.argumentAt<1>());
            edit_comment->setText(account.argumentAt<2>());
            m_allowed = account.argumentAt<3>();
            return;
        }
        // Every request but LoadRecord is read as the folder list, three parallel lists after the
        // leading bool.
        const QDBusPendingReply<bool, QStringList, QStringList, QStringList> folders = reply;
        const QStringList names = folders.argumentAt<1>();
        const QStringList types = folders.argumentAt<2>();
        const QStringList paths = folders.argumentAt<3>();
        QList<TaroTickRow> rows;
        // The names set the row count. A shorter type or path list yields empty strings through
        // value(): with two names and one path, the second row has no path.
        for (int i = 0; i < names.size(); ++i) {
            // A new account may open every folder.
            const bool ticked = userName.isEmpty() || m_allowed.contains(names.at(i));
            rows << TaroTickRow { QLatin1String(kFolderIconPrefix) + types.value(i), names.at(i),
                QDir::toNativeSeparators(paths.value(i)), ticked };
        }
        showTicks(rows);
    };
    calls.checkInput = [this] {
        if (!edit_name->text().isEmpty())
            return true;
        warn(tr("Empty Name"), tr("User name is required!"));
        return false;
    };
    calls.checkFields = [this] { checkName(); };
    return calls;
}
