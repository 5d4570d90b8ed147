/*
 * Translates between the vetter's Entry and the TaroMediaVerdict that the metadata registry stores
 * under the file's path.
 */
#include "daemon/tarometaverdictstore.h"

#include "library/tarometaregistry.h"

TaroMetaVerdictStore::TaroMetaVerdictStore(TaroMetaRegistry *metadata)
    : m_metadata(metadata)
{
}

bool TaroMetaVerdictStore::find(const QString &path, Entry *entry)
{
    TaroMediaVerdict verdict;
    // On a miss `entry` stays untouched, so a caller must check the result before reading it.
    if (!m_metadata->verdict(path, verdict))
        return false;
    entry->size = verdict.size;
    entry->modified = verdict.modified;
    entry->device = verdict.device;
    entry->inode = verdict.inode;
    entry->changed = verdict.changed;
    entry->passed = verdict.passed;
    // `why` here is `reason` in the registry. A field added to one copy list belongs in the other
    // too, or it is lost between keep and find.
    entry->why = verdict.reason;
    return true;
}

void TaroMetaVerdictStore::keep(const QString &path, const Entry &entry)
{
    // A failure was logged; the file is only vetted again after a restart.
    TaroMediaVerdict verdict;
    verdict.path = path;
    verdict.size = entry.size;
    verdict.modified = entry.modified;
    verdict.device = entry.device;
    verdict.inode = entry.inode;
    verdict.changed = entry.changed;
    verdict.passed = entry.passed;
    verdict.reason = entry.why;
    m_metadata->putVerdict(verdict);
}
