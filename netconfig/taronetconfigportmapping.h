#ifndef TARONETCONFIGPORTMAPPING_H
#define TARONETCONFIGPORTMAPPING_H

#include "upnp/taroupnpcontrolpoint.h"

#include <QHostAddress>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QSharedPointer>
#include <QString>

#include <atomic>

class QTimer;
class TaroNetConfig;

// One wanted, planned or recorded mapping. In a plan the name "!" marks a removal.
struct TaroPortMappingEntry
{
    QString name;
    bool is_udp = false;
    int port = 0; // on this computer
    int ext_port = 0; // on the router

    // The name takes no part: a renamed mapping is the same hole in the router.
    bool operator==(const TaroPortMappingEntry &other) const
    {
        return is_udp == other.is_udp && port == other.port && ext_port == other.ext_port;
    }
    bool operator!=(const TaroPortMappingEntry &other) const { return !(*this == other); }
};

// One router connection service under work; shared by the queue, the current slot and the
// subscribed list.
struct TaroPortMappingRouter
{
    TaroUpnp::ClientService *service = nullptr; // owned by the control point
    QString externalAddress;
    QList<TaroPortMappingEntry> mappings; // as made on this router, with the external port used
    // The next pass adds every request again (lease renewal), not only the unrecorded ones.
    bool renew = false;
};
using TaroPortMappingRouterPtr = QSharedPointer<TaroPortMappingRouter>;

// Finds only Internet gateway devices (version 1 or later).
class TaroNetControlPoint : public TaroUpnp::ControlPoint
{
    Q_OBJECT
public:
    using TaroUpnp::ControlPoint::ControlPoint;

protected:
    TaroUpnp::DeviceDiscoveryAction acceptRootDevice(TaroUpnp::ClientDevice *device) override;
    bool acceptResource(
        const TaroUpnp::DiscoveryType &usn, const TaroUpnp::Endpoint &source) override;
};

// The daemon's UPnP IGD client: maps the wanted ports on the LAN's routers, records what it
// mapped and follows the routers' public address. Lives on the network-configuration thread;
// clearMappings, addMapping, update, internalAddress and externalAddress are called from the
// server's thread.
class TaroNetConfigPortMapping : public QObject
{
    Q_OBJECT
public:
    // Steps of the pass machine; no other values are used.
    enum Step : int {
        StepIdle = 0,
        StepNextRouter = 1,
        StepConnectionType = 2,
        StepWaitConnectionType = 3,
        StepStatus = 4,
        StepWaitStatus = 5,
        StepConnect = 6,
        StepWaitAddress = 7,
        StepAddress = 8,
        StepNextEntry = 10,
        StepQuery = 11,
        StepWaitQuery = 12,
        StepDeleteBeforeAdd = 13,
        StepWaitDeleteBeforeAdd = 14,
        StepAdd = 15,
        StepWaitAdd = 16,
        StepRemove = 17,
        StepWaitRemove = 18,
        StepRecord = 19,
        StepEntryDone = 20,
        StepRouterDone = 21,
        StepDropRouter = 22,
        StepStop = 24,
        StepRestart = 25,
    };

    explicit TaroNetConfigPortMapping(TaroNetConfig *owner = nullptr);
    ~TaroNetConfigPortMapping() override;

    void clearMappings();
    bool addMapping(const QString &name, int port, bool is_udp);
    QHostAddress internalAddress() const;
    QHostAddress externalAddress() const;
    // A copy of the wanted mappings.
    QList<TaroPortMappingEntry> copyRequests() const;

    TaroNetConfig *owner() const { return m_owner; }
    int step() const { return m_step; }
    bool isStarted() const { return m_started; }

    // Facts a test may shorten; set before the first update.
    void setDiscoveryWindow(int ms) { m_discoveryWindowMs = ms; }
    void setRenewInterval(int ms) { m_renewIntervalMs = ms; }

    static QList<TaroPortMappingEntry> planRequests(const QList<TaroPortMappingEntry> &recorded,
        const QList<TaroPortMappingEntry> &requests, bool renew = false);

public Q_SLOTS:
    bool update(bool force);
    bool update() { return update(false); }
    void start();
    void stop();
    void process();
    void updateAddress(const QString &internal, const QString &external, bool notify);
    void onDeviceAdded(TaroUpnp::ClientDevice *dev);
    void onDeviceRemoved(TaroUpnp::ClientDevice *dev);
    void onExternalIPAddressChanged(const TaroUpnp::ClientStateVariable *var);

Q_SIGNALS:
    void portUpdated(bool is_udp, int port, int ext_port);
    void externalAddressUpdated();
    void updateCompleted();

private Q_SLOTS:
    // The parts of update that touch the pass, run on the configuration thread.
    void restartControlPoint();
    void updateWithoutRequests();
    void discoveryWindowEnded();
    void renew();

private:
    void scheduleStep(int next);
    QString localAddressFor(TaroUpnp::ClientService *service) const;
    void queueRouterService(TaroUpnp::ClientService *service);
    void forgetRouterService(TaroUpnp::ClientService *service);
    bool subscribeExternalAddress(TaroUpnp::ClientService *service);
    void queueSubscribedRouters();
    void resetPass(); // passLock held

    void invokeGetConnectionTypeInfo(TaroUpnp::ClientService *service);
    void invokeGetStatusInfo(TaroUpnp::ClientService *service);
    void invokeRequestConnection(TaroUpnp::ClientService *service);
    void invokeGetExternalIPAddress(TaroUpnp::ClientService *service);
    void invokeGetSpecificPortMappingEntry(
        TaroUpnp::ClientService *service, const QString &protocol, int externalPort);
    void invokeDeletePortMapping(TaroUpnp::ClientService *service, const QString &protocol,
        int externalPort, bool before_add);
    void invokeAddPortMapping(TaroUpnp::ClientService *service, const QString &protocol,
        int externalPort, int internalPort, const QString &description, int lease);
    bool invoke(TaroUpnp::ClientService *service, const QString &action,
        const QList<QPair<QString, QVariant>> &values, int waitingStep, int noActionStep,
        bool (TaroNetConfigPortMapping::*handler)(
            TaroUpnp::ClientAction *, const TaroUpnp::ClientActionOp &));

    bool onGetConnectionTypeInfoResult(
        TaroUpnp::ClientAction *action, const TaroUpnp::ClientActionOp &op);
    bool onGetStatusInfoResult(TaroUpnp::ClientAction *action, const TaroUpnp::ClientActionOp &op);
    bool onRequestConnectionResult(
        TaroUpnp::ClientAction *action, const TaroUpnp::ClientActionOp &op);
    bool onGetExternalIPAddressResult(
        TaroUpnp::ClientAction *action, const TaroUpnp::ClientActionOp &op);
    bool onGetSpecificPortMappingEntryResult(
        TaroUpnp::ClientAction *action, const TaroUpnp::ClientActionOp &op);
    bool onDeletePortMappingResult(
        TaroUpnp::ClientAction *action, const TaroUpnp::ClientActionOp &op);
    bool onAddPortMappingResult(TaroUpnp::ClientAction *action, const TaroUpnp::ClientActionOp &op);

    TaroNetConfig *const m_owner;
    TaroNetControlPoint *m_controlPoint = nullptr; // configuration thread only
    std::atomic<bool> m_started { false }; // whether a control point exists (read anywhere)

    mutable QMutex m_objectLock; // guards the members up to m_passLock
    QHostAddress m_internal;
    QHostAddress m_external;
    QList<TaroPortMappingEntry> m_requests;
    QList<TaroPortMappingRouterPtr> m_subscribed;
    bool m_changed = false;

    // Taken before m_objectLock when both are needed, and only on the configuration thread.
    QMutex m_passLock; // guards the members below, except m_step
    std::atomic<int> m_step { StepIdle }; // written without the lock by scheduleStep
    TaroPortMappingRouterPtr m_current;
    TaroPortMappingEntry m_entry;
    QList<TaroPortMappingEntry> m_plan;
    QList<TaroPortMappingRouterPtr> m_queue;
    int m_lease = 0; // lease of the next AddPortMapping of m_entry

    // Configuration thread only.
    QTimer *m_discoveryTimer = nullptr;
    QTimer *m_renewTimer = nullptr;
    quint64 m_invocation = 0; // the outstanding action; older answers are dropped
    bool m_routerSeen = false; // a router was queued since the control point started
    int m_discoveryWindowMs = 5000;
    int m_renewIntervalMs = 1800 * 1000;
};

Q_DECLARE_METATYPE(TaroPortMappingEntry)

#endif // TARONETCONFIGPORTMAPPING_H
