#ifndef TARONETCONFIG_H
#define TARONETCONFIG_H

#include "net/taronetconfiglink.h"

#include <QHostAddress>
#include <QMutex>
#include <QThread>
#include <QVariantMap>

class TaroNetConfigAutoDiscovery;
class TaroNetConfigPortMapping;

// The network configuration: runs discovery and port mapping on its own thread and relays
// their reports to the server.
class TaroNetConfig : public TaroNetConfigLink
{
    Q_OBJECT
public:
    TaroNetConfig(const QVariantMap &settings, QObject *parent);
    ~TaroNetConfig() override;

    // What the daemon hands its server.
    static TaroNetConfigFactory factory();

    QVariantMap settings() const override;
    void setLocalAddress(const QHostAddress &address) override;
    QHostAddress localAddress() const override;
    void start() override;
    void stop() override;
    bool isRunning() const;

    void clearPortMappings() override;
    bool addPortMapping(const QString &name, int port, bool isUdp) override;
    bool updatePortMappings(bool force) override;
    QHostAddress mappedInternalAddress() const override;
    QHostAddress mappedExternalAddress() const override;

    void clearDiscoveryServices() override;
    bool addDiscoveryService(const QString &type, const QString &name, int port) override;
    bool updateDiscovery(bool force) override;

    TaroNetConfigPortMapping *portMapping() const;
    TaroNetConfigAutoDiscovery *autoDiscovery() const;

private:
    const QVariantMap m_settings;
    mutable QMutex m_mutex; // guards m_localAddress
    QHostAddress m_localAddress;
    QThread m_thread;
    TaroNetConfigAutoDiscovery *m_autoDiscovery;
    TaroNetConfigPortMapping *m_portMapping;
};

#endif // TARONETCONFIG_H
