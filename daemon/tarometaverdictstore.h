#ifndef TAROMETAVERDICTSTORE_H
#define TAROMETAVERDICTSTORE_H

#include "av/taroavverdictstore.h"

class TaroMetaRegistry;

// Keeps the media vetter's verdicts in the metadata database, beside the media information,
// so that a restart vets no file again. Any thread: the registry gives each thread its own
// connection. The registry must outlive every call; the daemon takes this store from the
// vetter before it deletes the registry.
class TaroMetaVerdictStore : public TaroAvVerdictStore
{
public:
    explicit TaroMetaVerdictStore(TaroMetaRegistry *metadata);

    bool find(const QString &path, Entry *entry) override;
    void keep(const QString &path, const Entry &entry) override;

private:
    TaroMetaRegistry *const m_metadata; // not owned
};

#endif // TAROMETAVERDICTSTORE_H
