#include "netconfig/taronetconfig.h"

#include "netconfig/taronetconfigautodiscovery.h"
#include "netconfig/taronetconfigportmapping.h"

TaroNetConfig::TaroNetConfig(const QVariantMap &settings, QObject *parent)
    : TaroNetConfigLink(parent)
    , m_settings(settings)
    , m_autoDiscovery(new TaroNetConfigAutoDiscovery)
    , m_portMapping(new TaroNetConfigPortMapping)
{
    m_thread.setObjectName(QStringLiteral("netconfig"));
    m_autoDiscovery->moveToThread(&m_thread);
    m_portMapping->moveToThread(&m_thread);
    connect(m_portMapping, &TaroNetConfigPortMapping::externalAddressUpdated, this,
        &TaroNetConfig::externalAddressUpdated);
    connect(m_portMapping, &TaroNetConfigPortMapping::portUpdated, this,
        &TaroNetConfig::portMappingUpdated);
    connect(m_portMapping, &TaroNetConfigPortMapping::updateCompleted, this,
        &TaroNetConfig::portMappingCompleted);
    connect(m_autoDiscovery, &TaroNetConfigAutoDiscovery::updateCompleted, this,
        &TaroNetConfig::autoDiscoveryUpdated);
}

TaroNetConfig::~TaroNetConfig()
{
    stop();
    delete m_autoDiscovery;
    delete m_portMapping;
}

TaroNetConfigFactory TaroNetConfig::factory()
{
    return [](const QVariantMap &settings, QObject *parent) -> TaroNetConfigLink * {
        return new TaroNetConfig(settings, parent);
    };
}

QVariantMap TaroNetConfig::settings() const
{
    return m_settings;
}

void TaroNetConfig::setLocalAddress(const QHostAddress &address)
{
    QMutexLocker lock(&m_mutex);
    m_localAddress = address;
}

QHostAddress TaroNetConfig::localAddress() const
{
    QMutexLocker lock(&m_mutex);
    return m_localAddress;
}

void TaroNetConfig::start()
{
    m_thread.start(QThread::InheritPriority);
}

void TaroNetConfig::stop()
{
    m_thread.quit();
    m_thread.wait();
}

bool TaroNetConfig::isRunning() const
{
    return m_thread.isRunning();
}

void TaroNetConfig::clearPortMappings()
{
    m_portMapping->clearMappings();
}

bool TaroNetConfig::addPortMapping(const QString &name, int port, bool isUdp)
{
    return m_portMapping->addMapping(name, port, isUdp);
}

bool TaroNetConfig::updatePortMappings(bool force)
{
    return m_portMapping->update(force);
}

QHostAddress TaroNetConfig::mappedInternalAddress() const
{
    return m_portMapping->internalAddress();
}

QHostAddress TaroNetConfig::mappedExternalAddress() const
{
    return m_portMapping->externalAddress();
}

void TaroNetConfig::clearDiscoveryServices()
{
    m_autoDiscovery->clearServices();
}

bool TaroNetConfig::addDiscoveryService(const QString &type, const QString &name, int port)
{
    return m_autoDiscovery->addService(type, name, port);
}

bool TaroNetConfig::updateDiscovery(bool force)
{
    return m_autoDiscovery->update(force);
}

TaroNetConfigPortMapping *TaroNetConfig::portMapping() const
{
    return m_portMapping;
}

TaroNetConfigAutoDiscovery *TaroNetConfig::autoDiscovery() const
{
    return m_autoDiscovery;
}
