#include "netconfig/taronetconfigautodiscovery.h"

TaroNetConfigAutoDiscovery::TaroNetConfigAutoDiscovery(
    TaroNetConfig *owner, const QVariantMap &properties)
    : m_owner(owner)
    , m_properties(properties)
{
}

TaroNetConfigAutoDiscovery::~TaroNetConfigAutoDiscovery() = default;

void TaroNetConfigAutoDiscovery::clearServices()
{
    QMutexLocker lock(&m_mutex);
    if (!m_services.isEmpty())
        m_changed = true;
    m_services.clear();
}

bool TaroNetConfigAutoDiscovery::addService(const QString &type, const QString &name, int port)
{
    QMutexLocker lock(&m_mutex);
    for (Service &service : m_services) {
        if (service.type != type)
            continue;
        if (service.name == name && service.port == port)
            return false;
        service.name = name;
        service.port = port;
        m_changed = true;
        return true;
    }
    m_services.append({ type, name, port });
    m_changed = true;
    return true;
}

bool TaroNetConfigAutoDiscovery::update(bool force)
{
    {
        QMutexLocker lock(&m_mutex);
        if (m_changed || force) {
            m_changed = false;
            ++m_renewals;
        }
    }
    Q_EMIT updateCompleted();
    return true;
}

QList<TaroNetConfigAutoDiscovery::Service> TaroNetConfigAutoDiscovery::services() const
{
    QMutexLocker lock(&m_mutex);
    return m_services;
}

int TaroNetConfigAutoDiscovery::renewals() const
{
    QMutexLocker lock(&m_mutex);
    return m_renewals;
}
