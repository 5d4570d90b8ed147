#ifndef TAROUPNPCONTROLPOINT_H
#define TAROUPNPCONTROLPOINT_H

#include "upnp/taroupnpclient.h"

#include <QHostAddress>
#include <QList>
#include <QObject>

#include <memory>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

namespace TaroUpnp {

class ControlPointConfiguration
{
public:
    void setAutoDiscovery(bool on) { m_autoDiscovery = on; }
    bool autoDiscovery() const { return m_autoDiscovery; }
    void setSubscribeToEvents(bool on) { m_subscribeToEvents = on; }
    bool subscribeToEvents() const { return m_subscribeToEvents; }
    // The IPv4 addresses whose interfaces the control point searches and listens on; empty:
    // every address of the interfaces that are up and not loopback.
    void setNetworkAddressesToUse(const QList<QHostAddress> &addresses) { m_addresses = addresses; }
    QList<QHostAddress> networkAddressesToUse() const { return m_addresses; }
    // Bound of every HTTP exchange with a device (descriptions, actions, subscriptions).
    void setExchangeTimeout(int ms) { m_exchangeTimeout = ms; }
    int exchangeTimeout() const { return m_exchangeTimeout; }

private:
    bool m_autoDiscovery = true;
    bool m_subscribeToEvents = true;
    QList<QHostAddress> m_addresses;
    // A router on the LAN answers in well under a second; a stalled one must not hold a pass.
    int m_exchangeTimeout = 10000;
};

enum DeviceDiscoveryAction : int {
    IgnoreDevice = 0,
    AddDevice = 1,
    AddDevice_SubscribeEventsIfConfigured = 2,
    AddDevice_SubscribeAllEvents = 3,
};

// A UPnP control point: finds root devices over SSDP on the configured interfaces, reads their
// descriptions, invokes actions and subscribes to events. It tracks a bounded number of devices
// (a newcomer takes the place of the one that failed longest ago, else of the oldest), each
// until its announcement's max-age runs out, and only devices whose every URL lies on the host
// and port of their description. Lives on the thread that made it; every
// signal and action callback comes on that thread.
class ControlPoint : public QObject
{
    Q_OBJECT
public:
    explicit ControlPoint(
        const ControlPointConfiguration &configuration, QObject *parent = nullptr);
    ~ControlPoint() override;

    // Opens the SSDP sockets and event listeners; false with errorDescription on failure.
    bool init();
    bool isStarted() const;
    QString errorDescription() const { return m_errorDescription; }
    void quit();

    // Sends `count` M-SEARCH requests for `type` on every interface.
    bool scan(const DiscoveryType &type, int count = 1);
    // Subscribes to the service's events; the subscription is renewed until the device goes.
    // False when the service has no events or no interface reaches it.
    bool subscribeEvents(ClientService *service);
    QList<ClientDevice *> rootDevices() const;

Q_SIGNALS:
    void rootDeviceOnline(TaroUpnp::ClientDevice *device);
    // The device is deleted once control returns to the event loop.
    void rootDeviceOffline(TaroUpnp::ClientDevice *device);

protected:
    // Whether a device should be added once its description was read.
    virtual DeviceDiscoveryAction acceptRootDevice(ClientDevice *device);
    // Whether an announced resource is worth reading the description for.
    virtual bool acceptResource(const DiscoveryType &usn, const Endpoint &source);

private:
    friend class ClientAction;
    struct Interface;
    struct Fetch;
    struct Subscription;

    void readDatagrams(Interface *interface, bool multicast);
    void handleSsdp(const QByteArray &datagram, const Endpoint &source);
    void announced(
        const DiscoveryType &usn, const QUrl &location, int maxAge, const Endpoint &source);
    void fetchDone(Fetch *fetch);
    void fetchNext(Fetch *fetch);
    void dropFetch(Fetch *fetch, const QString &why);
    void goOffline(ClientDevice *root);
    // Drops a tracked device for `newcomer`: the one that failed longest ago, else the oldest.
    void makeRoom(ClientDevice *newcomer);
    // Records how an exchange with a device of a tracked tree went.
    void noteExchange(ClientDevice *device, bool failed);
    ClientDevice *knownRoot(const Udn &udn) const;

    void acceptEventConnection(Interface *interface);
    void handleNotify(const QByteArray &head, const QByteArray &body, int *status);
    void sendSubscribe(Subscription *subscription);
    Interface *interfaceFor(const QUrl &location) const;

    QNetworkReply *send(const QNetworkRequest &request, const QByteArray &verb,
        const QByteArray &body, qint64 maxBytes);
    bool invoke(ClientAction *action, const ActionArguments &inputs,
        const ClientAction::Callback &callback);

    const ControlPointConfiguration m_configuration;
    QString m_errorDescription;
    QNetworkAccessManager *m_network = nullptr;
    std::vector<std::unique_ptr<Interface>> m_interfaces;
    std::vector<std::unique_ptr<Fetch>> m_fetches;
    std::vector<std::unique_ptr<Subscription>> m_subscriptions;
    QList<ClientDevice *> m_roots;
    // Tracked roots whose last exchange failed, by the order of those failures.
    QHash<ClientDevice *, quint64> m_failures;
    quint64 m_failureCount = 0;
    quint64 m_nextEventPath = 1;
};

} // namespace TaroUpnp

#endif // TAROUPNPCONTROLPOINT_H
