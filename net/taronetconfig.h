#ifndef TARONETCONFIG_H
#define TARONETCONFIG_H

#include <QHostAddress>
#include <QList>
#include <QMutex>
#include <QString>
#include <QThread>
#include <QVariantMap>

class TaroNetConfigAutoDiscovery;
class TaroNetConfigPortMapping;

// The network-configuration thread: runs discovery and port mapping on its own thread and
// relays their reports. The owner starts it and ends it with quit() and wait().
class TaroNetConfig : public QThread
{
    Q_OBJECT
public:
    TaroNetConfig(const QVariantMap &settings, QObject *parent);
    ~TaroNetConfig() override;

    QVariantMap settings() const;
    void setLocalAddress(const QHostAddress &address);
    QHostAddress localAddress() const;
    TaroNetConfigPortMapping *portMapping() const;
    TaroNetConfigAutoDiscovery *autoDiscovery() const;

Q_SIGNALS:
    void localAddressUpdated();
    void externalAddressUpdated();
    void portMappingUpdated(bool is_udp, int port, int ext_port);
    void portMappingCompleted();
    void autoDiscoveryUpdated();

private:
    const QVariantMap m_settings;
    mutable QMutex m_mutex; // guards m_localAddress
    QHostAddress m_localAddress;
    TaroNetConfigAutoDiscovery *m_autoDiscovery;
    TaroNetConfigPortMapping *m_portMapping;
};

// A new unique device name text ("uuid:" and a fresh UUID).
QString createUdnString();
// A non-null IPv4 address other than 255.255.255.255, 127.0.0.1 and 0.0.0.0.
bool isUsableAddress(const QHostAddress &address);
// The usable addresses of the interfaces that are up and not loopback, in the system's order.
QList<QHostAddress> localInterfaceAddresses();

#endif // TARONETCONFIG_H
