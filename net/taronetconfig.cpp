/*
 * Owns a discovery object and a port mapping object and moves both to the thread it runs, whose
 * inherited run() is a plain event loop. Their reports are relayed as signals of this object,
 * which itself stays in the thread that created it. The free functions below need no instance and
 * keep no state.
 */
#include "net/taronetconfig.h"

#include "net/taronetconfigautodiscovery.h"
#include "net/taronetconfigportmapping.h"

#include <QNetworkInterface>
#include <QUuid>

TaroNetConfig::TaroNetConfig(const QVariantMap &settings, QObject *parent)
    : QThread(parent)
    , m_settings(settings)
    , m_autoDiscovery(new TaroNetConfigAutoDiscovery)
    , m_portMapping(new TaroNetConfigPortMapping)
{
    // Moving needs an object without a parent, hence the parentless creation and the explicit
    // deletes in the destructor.
    m_autoDiscovery->moveToThread(this);
    m_portMapping->moveToThread(this);
    // The receiver lives in the creating thread, so a report emitted on the network thread is
    // queued and relayed by the creator's event loop.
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
    // Both objects may be deleted from here only once their thread has ended; wait() returns at
    // once if it never started.
    quit();
    wait();
    delete m_autoDiscovery;
    delete m_portMapping;
}

QVariantMap TaroNetConfig::settings() const
{
    // Needs no lock, as the map is const from construction on.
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

TaroNetConfigPortMapping *TaroNetConfig::portMapping() const
{
    return m_portMapping;
}

TaroNetConfigAutoDiscovery *TaroNetConfig::autoDiscovery() const
{
    return m_autoDiscovery;
}

QString createUdnString()
{
    // Without braces the UUID has 36 characters, so the text has 41.
    return QStringLiteral("uuid:") + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

bool isUsableAddress(const QHostAddress &address)
{
    // IPv6 addresses stop here, before the 32-bit comparison.
    if (address.isNull() || address.protocol() != QAbstractSocket::IPv4Protocol)
        return false;
    const quint32 ip = address.toIPv4Address();
    return ip != 0xFFFFFFFFu && ip != 0x7F000001u && ip != 0u;
}

QList<QHostAddress> localInterfaceAddresses()
{
    QList<QHostAddress> result;
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &iface : interfaces) {
        const auto flags = iface.flags();
        if (!(flags & QNetworkInterface::IsUp) || (flags & QNetworkInterface::IsLoopBack))
            continue;
        const auto entries = iface.addressEntries();
        for (const QNetworkAddressEntry &entry : entries) {
            if (isUsableAddress(entry.ip()))
                result.append(entry.ip());
        }
    }
    return result;
}
