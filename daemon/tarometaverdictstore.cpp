#include "daemon/tarometaverdictstore.h"

#include "library/tarometaregistry.h"

TaroMetaVerdictStore::TaroMetaVerdictStore(TaroMetaRegistry *metadata)
    : m_metadata(metadata)
{
}

bool TaroMetaVerdictStore::find(const QString &path, Entry *entry)
{
    TaroMediaVerdict verdict;
    if (!m_metadata->verdict(path, verdict))
        return false;
    entry->size = verdict.size;
    entry->modified = verdict.modified;
    entry->passed = verdict.passed;
    entry->why = verdict.reason;
    return true;
}

void TaroMetaVerdictStore::keep(const QString &path, const Entry &entry)
{
    // A failure was logged; the file is only vetted again after a restart.
    m_metadata->putVerdict(
        TaroMediaVerdict { path, entry.size, entry.modified, entry.passed, entry.why });
}
