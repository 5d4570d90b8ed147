/*
 * Keeps a session's named mutexes and properties in two maps behind a single lock, held for the
 * lookup or store but not while a caller uses a named mutex.
 */
#include "support/taromemorylistsession.h"

QMutex *TaroMemoryListSession::mutex(const QByteArray &name)
{
    QMutexLocker lock(&m_lock);
    std::unique_ptr<QMutex> &slot = m_mutexes[name];
    if (!slot)
        slot.reset(new QMutex);
    // The pointer stays good after unlocking: entries are never erased and the mutex lives on the
    // heap.
    return slot.get();
}

QVariant TaroMemoryListSession::property(const QByteArray &key, const QVariant &defaultValue) const
{
    QMutexLocker lock(&m_lock);
    return m_properties.value(key, defaultValue);
}

void TaroMemoryListSession::setProperty(const QByteArray &key, const QVariant &value)
{
    QMutexLocker lock(&m_lock);
    m_properties.insert(key, value);
    if (key == "proc-list-folder-files")
        ++m_folderReads;
}

int TaroMemoryListSession::folderReads() const
{
    QMutexLocker lock(&m_lock);
    return m_folderReads;
}
