/*
 * Shows the daemon's shared folders in the table that TaroRegistryPage runs, by giving it the
 * folder requests and the rows made from their replies. Listing yields rows with a name alone,
 * reading a folder yields its full row, and the form callback makes the dialog for one folder.
 */
#include "manager/tarofolderspage.h"

#include "manager/tarofolderform.h"
#include "tarofileregistryinterface.h"

#include <QDBusPendingReply>
#include <QDir>

namespace {

const char kFolderIconPrefix[] = ":/res/ic_folder_";

} // namespace

TaroFoldersPage::TaroFoldersPage(QWidget *parent, Qt::WindowFlags f)
    : TaroRegistryPage({ "TaroFoldersPage", QSize(495, 412), "table", { tr("Name"), tr("Path") },
                           "btn_del", tr("Remove"), "btn_add", tr("Add"), tr("Frame") },
        folderCalls(), parent, f)
{
}

TaroRegistryPage::Calls TaroFoldersPage::folderCalls()
{
    Calls calls;
    calls.send = [this](Request request, const QString &name) {
        if (request == ListRecords)
            return QDBusPendingCall(fileRegistry->listBindings());
        if (request == ReadRecord)
            return QDBusPendingCall(fileRegistry->loadBinding(name));
        // Whatever is neither listing nor reading ends here as a removal, so a new kind of request
        // needs its own branch above.
        return QDBusPendingCall(fileRegistry->removeBinding(name));
    };
    // The list names the folders; each is read for its type and path.
    calls.readsListed = true;
    calls.rows = [](Request request, const QString &name, const QDBusPendingCall &reply) {
        QList<TaroRecordRow> rows;
        if (request == ListRecords) {
            for (const QString &listed : QDBusPendingReply<QStringList>(reply).value())
                rows << TaroRecordRow { QString(), listed, QString() };
            return rows;
        }
        const QDBusPendingReply<bool, QString, QString> folder = reply;
        // The type completes the icon's path: "video" gives ":/res/ic_folder_video". The name
        // comes from the request, as it is not among the reply's arguments.
        rows << TaroRecordRow { QLatin1String(kFolderIconPrefix) + folder.argumentAt<1>(), name,
            QDir::toNativeSeparators(folder.argumentAt<2>()) };
        return rows;
    };
    calls.form = [this](const QString &name) {
        auto *form = new TaroFolderForm(fileRegistry, userRegistry, name, window());
        centreOn(form, window());
        return form;
    };
    return calls;
}
