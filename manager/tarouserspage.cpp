/*
 * Fills the generic registry page with the daemon's accounts by giving it three callbacks. A
 * request goes out through send, its reply comes back through rows as table rows, and form makes
 * the dialog that adds or edits an account.
 */
#include "manager/tarouserspage.h"

#include "manager/tarouserform.h"
#include "tarouserregistryinterface.h"

#include <QDBusPendingReply>

namespace {

const char kUserIcon[] = ":/res/ic_user";

} // namespace

TaroUsersPage::TaroUsersPage(QWidget *parent, Qt::WindowFlags f)
    : TaroRegistryPage(
        { "TaroUsersPage", QSize(600, 400), "table_users", { tr("Name"), tr("Comment") },
            "btn_del_user", tr("Remove"), "btn_add_user", tr("Add"), tr("Frame") },
        accountCalls(), parent, f)
{
    setLineWidth(0);
}

TaroRegistryPage::Calls TaroUsersPage::accountCalls()
{
    Calls calls;
    calls.send = [this](Request request, const QString &name) {
        if (request == ListRecords)
            return QDBusPendingCall(userRegistry->listUsersInfo());
        if (request == ReadRecord)
            return QDBusPendingCall(userRegistry->loadUserComment(name));
        // Whatever is neither a listing nor a read removes the account, so a new request needs its
        // own test above.
        return QDBusPendingCall(userRegistry->removeUser(name));
    };
    // The list comes with every account's comment.
    calls.readsListed = false;
    calls.rows = [](Request request, const QString &name, const QDBusPendingCall &reply) {
        QList<TaroRecordRow> rows;
        if (request == ReadRecord) {
            // The reply is the bare comment, so the row takes its name from the request.
            rows << TaroRecordRow { QLatin1String(kUserIcon), name,
                QDBusPendingReply<QString>(reply).value() };
            return rows;
        }
        const QDBusPendingReply<bool, QStringList, QStringList> accounts = reply;
        const QStringList comments = accounts.argumentAt<2>();
        const QStringList names = accounts.argumentAt<1>();
        // The names decide how many rows there are; an account without a matching comment gets an
        // empty one.
        for (int i = 0; i < names.size(); ++i)
            rows << TaroRecordRow { QLatin1String(kUserIcon), names.at(i), comments.value(i) };
        return rows;
    };
    // An empty name asks for a new account. The dialog shares this page's registries.
    calls.form = [this](const QString &name) {
        auto *form = new TaroUserForm(userRegistry, fileRegistry, name, window());
        // A new account's dialog opens over the window; an account's where the system puts it.
        if (name.isEmpty())
            centreOn(form, window());
        return form;
    };
    return calls;
}
