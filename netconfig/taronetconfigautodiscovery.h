#ifndef TARONETCONFIGAUTODISCOVERY_H
#define TARONETCONFIGAUTODISCOVERY_H

#include "platform/tarodnssd.h"
#include "upnp/taroupnpdevicehost.h"

#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QString>

#include <optional>

class TaroNetConfig;

// One service the server wants announced; `type` is its key (case-sensitive).
struct TaroDiscoveryService
{
    QString type;
    QString name;
    int port = 0;
};

using TaroUpnpProperties = QMap<QString, QString>;

// Announces the server on the LAN: one DNS-SD registration per entry (on the caller's thread)
// and a small UPnP information device (on the configuration thread) while any entry exists.
class TaroNetConfigAutoDiscovery : public QObject
{
    Q_OBJECT
public:
    TaroNetConfigAutoDiscovery(TaroNetConfig *configuration, const TaroUpnpProperties &properties);
    ~TaroNetConfigAutoDiscovery() override;

    bool addService(const QString &type, const QString &name, int port);
    void clearServices();
    std::optional<TaroDiscoveryService> findService(const QString &type) const;

    TaroNetConfig *configuration() const { return m_configuration; }
    TaroUpnpProperties properties() const;
    // The running device host, null while the device is stopped; configuration thread only.
    TaroUpnp::DeviceHost *deviceHost() const { return m_deviceHost; }

    // "A=x|B=y": entry type to DNS-SD type word; malformed parts are ignored.
    static QMap<QString, QString> parseTypeMapping(const QString &text);
    // Completes `properties` in place and returns the device description, one element a line.
    static QByteArray writeDeviceDescription(
        TaroUpnpProperties *properties, const QString &serviceDescriptionPath);
    static QByteArray serviceDescription();

public Q_SLOTS:
    bool update(bool force);
    bool update();

Q_SIGNALS:
    void updateCompleted();

private Q_SLOTS:
    void start();
    void stop();

private:
    void registerDnsSd();
    void unregisterDnsSd();

    TaroNetConfig *const m_configuration;
    // Guards m_properties, m_registrations and m_entries; never held while calling out except
    // into the DNS-SD library.
    mutable QMutex m_mutex;
    TaroUpnp::DeviceHost *m_deviceHost = nullptr; // configuration thread only
    TaroUpnpProperties m_properties;
    QList<TaroDnsSd::ServiceRef> m_registrations;
    QList<TaroDiscoveryService> m_entries;
    bool m_changed = false; // server core's thread only
};

// The model creator the device host clones: every device and service it makes is ours.
class TaroUpnpModelCreator : public TaroUpnp::DeviceModelCreator
{
public:
    explicit TaroUpnpModelCreator(TaroNetConfigAutoDiscovery *discovery)
        : m_discovery(discovery)
    {
    }
    TaroUpnp::DeviceModelCreator *clone() const override;
    TaroUpnp::ServerDevice *createDevice(const TaroUpnp::DeviceInfo &info) override;
    TaroUpnp::ServerService *createService(
        const TaroUpnp::ServiceInfo &info, const TaroUpnp::ResourceType &deviceType) override;

private:
    TaroNetConfigAutoDiscovery *const m_discovery;
};

class TaroUpnpDevice : public TaroUpnp::ServerDevice
{
    Q_OBJECT
};

class TaroUpnpService : public TaroUpnp::ServerService
{
    Q_OBJECT
public:
    explicit TaroUpnpService(TaroNetConfigAutoDiscovery *discovery)
        : m_discovery(discovery)
    {
    }
    TaroUpnp::ActionInvokes createActionInvokes() override;
    int getInfo(const TaroUpnp::ActionArguments &inputs, TaroUpnp::ActionArguments *outputs);

private:
    TaroNetConfigAutoDiscovery *const m_discovery;
};

#endif // TARONETCONFIGAUTODISCOVERY_H
