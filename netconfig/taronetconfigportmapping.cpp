#include "netconfig/taronetconfigportmapping.h"

TaroNetConfigPortMapping::TaroNetConfigPortMapping(TaroNetConfig *owner)
    : m_owner(owner)
{
}

TaroNetConfigPortMapping::~TaroNetConfigPortMapping() = default;

void TaroNetConfigPortMapping::clearMappings()
{
    QMutexLocker lock(&m_mutex);
    if (!m_mappings.isEmpty())
        m_changed = true;
    m_mappings.clear();
}

bool TaroNetConfigPortMapping::addMapping(const QString &name, int port, bool isUdp)
{
    QMutexLocker lock(&m_mutex);
    for (Mapping &mapping : m_mappings) {
        if (mapping.name != name)
            continue;
        if (mapping.isUdp == isUdp && mapping.port == port && mapping.externalPort == port)
            return false;
        mapping.isUdp = isUdp;
        mapping.port = port;
        mapping.externalPort = port;
        m_changed = true;
        return true;
    }
    m_mappings.append({ name, isUdp, port, port });
    m_changed = true;
    return true;
}

bool TaroNetConfigPortMapping::update(bool force)
{
    {
        QMutexLocker lock(&m_mutex);
        if (m_changed || force) {
            m_changed = false;
            ++m_passes;
        }
    }
    Q_EMIT updateCompleted();
    return true;
}

QHostAddress TaroNetConfigPortMapping::internalAddress() const
{
    QMutexLocker lock(&m_mutex);
    return m_internalAddress;
}

QHostAddress TaroNetConfigPortMapping::externalAddress() const
{
    QMutexLocker lock(&m_mutex);
    return m_externalAddress;
}

void TaroNetConfigPortMapping::setInternalAddress(const QHostAddress &address)
{
    QMutexLocker lock(&m_mutex);
    m_internalAddress = address;
}

void TaroNetConfigPortMapping::setExternalAddress(const QHostAddress &address)
{
    QMutexLocker lock(&m_mutex);
    m_externalAddress = address;
}

QList<TaroNetConfigPortMapping::Mapping> TaroNetConfigPortMapping::mappings() const
{
    QMutexLocker lock(&m_mutex);
    return m_mappings;
}

int TaroNetConfigPortMapping::passes() const
{
    QMutexLocker lock(&m_mutex);
    return m_passes;
}
