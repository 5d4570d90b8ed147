/*
 * Lets a request through only with a session, then offers the action to TaroProcItemLists, passing
 * itself as the listing that supplies the registries. What is declined there goes to browseAction.
 */
#include "proc/taroproclist.h"

#include "net/taronetsession.h"
#include "proc/tarolistnetsession.h"
#include "proc/taroprocitemlists.h"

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
    if (TaroProcItemLists::handleAction(*this, action, map, userName))
        return true;
    // Created only now because the item lists need just the user's name.
    TaroListNetSession listSession(session, fileRegistry());
    return browseAction(listSession, url, action, map, userName);
}
