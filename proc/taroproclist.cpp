#include "proc/taroproclist.h"

#include "net/taronetsession.h"
#include "proc/tarolistnetsession.h"

TaroProcList::TaroProcList(
    const QRegularExpression &path, TaroFileRegistry *files, TaroMetaRegistry *metadata)
    : TaroProcHandler(path)
    , TaroProcListing(files, metadata)
{
}

TaroProcList::~TaroProcList() = default;

bool TaroProcList::handleAction(const QUrl &url, const QString &action, QVariantMap &map)
{
    const QSharedPointer<TaroNetSession> session = checkSession(map);
    if (!session)
        return false;
    const QString userName = session->user().name();
    TaroListNetSession listSession(session);
    return browseAction(listSession, url, action, map, userName);
}
