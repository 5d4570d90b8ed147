#ifndef TAROMEMORYLISTSESSION_H
#define TAROMEMORYLISTSESSION_H

#include "proc/tarolistsession.h"

#include <QHash>
#include <QMutex>

#include <map>
#include <memory>

// A client session's browsing state held in memory, counting how often the folder cache
// was refilled (each refill reads the folder from disk).
class TaroMemoryListSession : public TaroListSession
{
public:
    QMutex *mutex(const QByteArray &name) override;
    QVariant property(const QByteArray &key, const QVariant &defaultValue) const override;
    void setProperty(const QByteArray &key, const QVariant &value) override;

    int folderReads() const;

private:
    mutable QMutex m_lock;
    std::map<QByteArray, std::unique_ptr<QMutex>> m_mutexes; // guarded by m_lock
    QHash<QByteArray, QVariant> m_properties; // guarded by m_lock
    int m_folderReads = 0; // guarded by m_lock
};

#endif // TAROMEMORYLISTSESSION_H
