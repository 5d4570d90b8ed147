#ifndef TARONETCONFIGLINK_H
#define TARONETCONFIGLINK_H

#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>

// What the server asks of the network configuration (router port mapping and LAN discovery).
// The configuration lives in a layer above the server: the daemon hands the server a factory
// for it, and a server without one maps and announces nothing.
class TaroNetConfigLink : public QObject
{
    Q_OBJECT
public:
    explicit TaroNetConfigLink(QObject *parent = nullptr);
    ~TaroNetConfigLink() override;

    virtual QVariantMap settings() const = 0;
    virtual void setLocalAddress(const QHostAddress &address) = 0;
    virtual QHostAddress localAddress() const = 0;
    // Starts the configuration's own thread; stop() ends it and waits for it.
    virtual void start() = 0;
    virtual void stop() = 0;

    virtual void clearPortMappings() = 0;
    virtual bool addPortMapping(const QString &name, int port, bool isUdp) = 0;
    virtual bool updatePortMappings(bool force) = 0;
    // This computer's addresses as the router sees them; null while unknown.
    virtual QHostAddress mappedInternalAddress() const = 0;
    virtual QHostAddress mappedExternalAddress() const = 0;

    virtual void clearDiscoveryServices() = 0;
    virtual bool addDiscoveryService(const QString &type, const QString &name, int port) = 0;
    virtual bool updateDiscovery(bool force) = 0;

Q_SIGNALS:
    void localAddressUpdated();
    void externalAddressUpdated();
    void portMappingUpdated(bool is_udp, int port, int ext_port);
    void portMappingCompleted();
    void autoDiscoveryUpdated();
};

// Makes the configuration for a server from its identity settings; the server is the parent.
using TaroNetConfigFactory
    = std::function<TaroNetConfigLink *(const QVariantMap &settings, QObject *parent)>;

#endif // TARONETCONFIGLINK_H
