#ifndef TAROPROCLIST_H
#define TAROPROCLIST_H

#include "proc/taroprochandler.h"
#include "proc/taroproclisting.h"

class TaroFileRegistry;
class TaroMetaRegistry;

// "/proc/list": a logged-in client browses the shared folders ("home", "list", "browse").
// One object serves every connection thread; what a client needs across requests stays in
// its client session.
class TaroProcList : public TaroProcHandler, public TaroProcListing
{
public:
    TaroProcList(
        const QRegularExpression &path, TaroFileRegistry *files, TaroMetaRegistry *metadata);
    ~TaroProcList() override;

    bool handleAction(const QUrl &url, const QString &action, QVariantMap &map) override;
};

#endif // TAROPROCLIST_H
