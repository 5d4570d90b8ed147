/*
 * Keeps the requested ports forwarded on the UPnP gateways of the local network. Requests gather
 * under m_objectLock and take effect when update() hands over to the configuration thread. There
 * start() scans for gateways, queueRouterService() queues those found, and process() takes one
 * router at a time through a chain of steps: check the connection, read the external address, then
 * work through a plan of entries. A step that calls the router parks in a waiting step until the
 * result handler picks the next one through scheduleStep(). Code that needs both locks takes
 * m_passLock before m_objectLock.
 */
#include "netconfig/taronetconfigportmapping.h"

#include "core/tarologger.h"
#include "net/taronetaddress.h"
#include "netconfig/taronetconfig.h"

#include <QMetaObject>
#include <QMutexLocker>
#include <QTimer>
#include <QUrl>

using namespace TaroUpnp;

namespace {

const QByteArray kTag = QByteArrayLiteral("net-config");
// Reserved entry name that marks a deletion: planRequests() sets it on plan entries, and process()
// sends such an entry to StepRemove instead of StepQuery.
const QString kRemoval = QStringLiteral("!");
const ResourceType kRouterDeviceType(
    QStringLiteral("urn:schemas-upnp-org:device:InternetGatewayDevice:1"));
const ResourceType kConnectionServiceType(
    QStringLiteral("urn:schemas-upnp-org:service:WANIPConnection:1"));

// A lease the router drops by itself: a hole left by a crash or an old port closes within the
// hour, and a renewal pass runs every half hour while mapping is on.
constexpr int kLeaseSeconds = 3600;
// IGD error codes the machine acts on.
constexpr int kConflictInMappingEntry = 718;
constexpr int kOnlyPermanentLeasesSupported = 725;
// External ports port .. port + 6 are tried, on either search path.
constexpr int kMaxExternalPortDistance = 6;
constexpr int kMaxPort = 65535;

void logVerbose(const QString &line)
{
    taroLog(kTag, TaroLogVerbose, line);
}

bool succeeded(const ClientActionOp &op)
{
    return op.returnValue() == 0 || op.returnValue() == ActionSuccess;
}

// Compares the UDN of the device that directly holds each service, so two connection services in
// one device count as one router and only the first gets a pass. Null on either side never
// matches.
bool sameRouter(ClientService *a, ClientService *b)
{
    return a && b && a->parentDevice()->info().udn == b->parentDevice()->info().udn;
}

QString protocolText(bool isUdp)
{
    return isUdp ? QStringLiteral("UDP") : QStringLiteral("TCP");
}

// Whether `entry` may move on to the next external port.
bool mayTryNextPort(const TaroPortMappingEntry &entry)
{
    // For port 8000 the last step allowed is from 8005 to 8006. For port 65533 the search ends
    // earlier, at 65535.
    return entry.ext_port - entry.port < kMaxExternalPortDistance && entry.ext_port < kMaxPort;
}

} // namespace

// Newer versions of the gateway type are accepted too. start() switches event subscription off in
// the configuration, so the device is only added here; subscribeExternalAddress() subscribes once
// the router has completed a pass.
DeviceDiscoveryAction TaroNetControlPoint::acceptRootDevice(ClientDevice *device)
{
    return device->info().deviceType.compare(kRouterDeviceType, VersionMatch::EqualOrGreater)
        ? AddDevice_SubscribeEventsIfConfigured
        : IgnoreDevice;
}

// Decides on the resource type alone; the endpoint the announcement came from plays no part.
bool TaroNetControlPoint::acceptResource(const DiscoveryType &usn, const Endpoint &)
{
    return usn.resourceType().compare(kRouterDeviceType, VersionMatch::EqualOrGreater);
}

TaroNetConfigPortMapping::TaroNetConfigPortMapping(TaroNetConfig *owner)
    : m_owner(owner)
    , m_discoveryTimer(new QTimer(this))
    , m_renewTimer(new QTimer(this))
{
    // Qt can carry these argument types through a queued connection only when they are registered.
    qRegisterMetaType<const ClientStateVariable *>();
    qRegisterMetaType<StateVariableEvent>();
    m_discoveryTimer->setSingleShot(true);
    connect(
        m_discoveryTimer, &QTimer::timeout, this, &TaroNetConfigPortMapping::discoveryWindowEnded);
    // Single shot on purpose: process() arms it again when a pass ends, so the interval counts
    // from the end of one pass and a slow pass is not overtaken by its own renewal.
    m_renewTimer->setSingleShot(true);
    connect(m_renewTimer, &QTimer::timeout, this, &TaroNetConfigPortMapping::renew);
}

// The router records go first because they point at services that belong to the control point.
// Both locks are released before the delete, which happens here in the body while the locks and
// lists still exist for anything that calls back.
TaroNetConfigPortMapping::~TaroNetConfigPortMapping()
{
    {
        QMutexLocker lock(&m_passLock);
        m_queue.clear();
        resetPass();
    }
    {
        QMutexLocker lock(&m_objectLock);
        m_subscribed.clear();
    }
    delete m_controlPoint;
}

// Only edits the wish list; routers are not contacted until update(). Clearing and adding the same
// ports again still leaves m_changed set, so the next update() does a full restart.
void TaroNetConfigPortMapping::clearMappings()
{
    QMutexLocker lock(&m_objectLock);
    if (m_requests.isEmpty())
        return;
    m_requests.clear();
    m_changed = true;
}

// The name is the key: a known name with a new port or protocol is changed in place. Returns false
// only when the identical request is already there, in which case m_changed is left as it was.
bool TaroNetConfigPortMapping::addMapping(const QString &name, int port, bool is_udp)
{
    QMutexLocker lock(&m_objectLock);
    for (TaroPortMappingEntry &request : m_requests) {
        if (request.name != name)
            continue;
        if (request.is_udp == is_udp && request.port == port)
            return false;
        request.is_udp = is_udp;
        request.port = port;
        // The external port starts equal to the internal one, and the search in the result
        // handlers counts its distance from there.
        request.ext_port = port;
        m_changed = true;
        return true;
    }
    m_requests.append({ name, is_udp, port, port });
    m_changed = true;
    return true;
}

QHostAddress TaroNetConfigPortMapping::internalAddress() const
{
    QMutexLocker lock(&m_objectLock);
    return m_internal;
}

QHostAddress TaroNetConfigPortMapping::externalAddress() const
{
    QMutexLocker lock(&m_objectLock);
    return m_external;
}

QList<TaroPortMappingEntry> TaroNetConfigPortMapping::copyRequests() const
{
    QMutexLocker lock(&m_objectLock);
    return m_requests;
}

// Compares what a router has recorded with what is wanted now. With web 80 and ssh 22 recorded and
// web 80 and ftp 21 requested, the plan is: remove ssh 22, add ftp 21. With renew set, web 80
// stays in the plan as well, so that its lease is extended.
QList<TaroPortMappingEntry> TaroNetConfigPortMapping::planRequests(
    const QList<TaroPortMappingEntry> &recorded, const QList<TaroPortMappingEntry> &requests,
    bool renew)
{
    QList<TaroPortMappingEntry> leftovers = recorded;
    QList<TaroPortMappingEntry> plan;
    for (const TaroPortMappingEntry &request : requests) {
        if (recorded.contains(request)) {
            leftovers.removeOne(request);
            if (!renew)
                continue;
        }
        plan.append(request);
    }
    // Removals are put in front, so an external port is freed before a later entry of the same
    // plan looks for one.
    for (const TaroPortMappingEntry &leftover : leftovers)
        plan.prepend({ kRemoval, leftover.is_udp, leftover.port, leftover.ext_port });
    return plan;
}

// Only the cheap answers are given here; everything that touches the pass is handed to the
// configuration thread, so the pass lock is only ever taken there (before the object lock).
bool TaroNetConfigPortMapping::update(bool force)
{
    QMutexLocker lock(&m_objectLock);
    if (!m_changed && !force) {
        // Released before the signal, which runs its directly connected slots right here; such a
        // slot can then call back into this class.
        lock.unlock();
        Q_EMIT updateCompleted();
        return true;
    }
    // Cleared before the pass runs, so a request changed while the pass is under way sets it again
    // and is picked up by the next update().
    m_changed = false;
    if (!m_requests.isEmpty()) {
        // Restarted on the configuration thread in one go: a step written from here could be
        // overwritten by an action's answer queued before it.
        QMetaObject::invokeMethod(this, "restartControlPoint", Qt::QueuedConnection);
        return true;
    }
    lock.unlock();
    QMetaObject::invokeMethod(this, "updateWithoutRequests", Qt::QueuedConnection);
    return true;
}

// Calls process() directly, since this already runs on the configuration thread. The restart
// discards the router records, so the following pass finds nothing recorded and plans additions
// only; a leased port that is no longer wanted runs out by itself.
void TaroNetConfigPortMapping::restartControlPoint()
{
    m_step = StepRestart;
    process();
}

// Cleans up after the last request is gone: with an empty wish list, each recorded mapping of a
// subscribed router becomes a removal, and the end of that pass stops the control point.
void TaroNetConfigPortMapping::updateWithoutRequests()
{
    if (!m_controlPoint) {
        Q_EMIT updateCompleted();
        return;
    }
    {
        QMutexLocker passLock(&m_passLock);
        QMutexLocker objectLock(&m_objectLock);
        if (!m_requests.isEmpty())
            return; // a later update with requests restarts the control point
        if (m_subscribed.isEmpty() && !m_current && m_queue.isEmpty()) {
            // stop() takes both locks itself, so they have to be let go first.
            objectLock.unlock();
            passLock.unlock();
            // No router to clean up: nothing would ever end the pass.
            stop();
            QMetaObject::invokeMethod(this, "updateCompleted", Qt::QueuedConnection);
            return;
        }
    }
    queueSubscribedRouters();
}

// Every subscribed router gets a pass again; the current one starts over.
void TaroNetConfigPortMapping::queueSubscribedRouters()
{
    QMutexLocker passLock(&m_passLock);
    QMutexLocker objectLock(&m_objectLock);
    for (const TaroPortMappingRouterPtr &router : qAsConst(m_subscribed)) {
        if (!m_queue.contains(router))
            m_queue.append(router);
        // The router was put back in the queue just above, so dropping it as current restarts it
        // with a fresh plan. Raising m_invocation makes invoke() ignore the answer still on its
        // way for the abandoned step.
        if (m_current == router) {
            m_current.reset();
            ++m_invocation;
        }
    }
    scheduleStep(-1);
}

// Without the renew flag planRequests() would skip the entries already recorded and their leases
// would run out. With no requests left it returns without a pass, and the timer stays off.
void TaroNetConfigPortMapping::renew()
{
    {
        QMutexLocker lock(&m_objectLock);
        if (m_requests.isEmpty())
            return;
        for (const TaroPortMappingRouterPtr &router : qAsConst(m_subscribed))
            router->renew = true;
    }
    queueSubscribedRouters();
}

// Expects no control point to exist, which is why process() calls stop() first on a restart. The
// signals are connected before init() so that no device reported early is missed.
void TaroNetConfigPortMapping::start()
{
    ControlPointConfiguration configuration;
    configuration.setAutoDiscovery(false);
    configuration.setSubscribeToEvents(false);
    configuration.setNetworkAddressesToUse(localInterfaceAddresses());
    m_step = StepIdle;
    m_routerSeen = false;
    m_controlPoint = new TaroNetControlPoint(configuration, this);
    m_started = true;
    connect(m_controlPoint, &ControlPoint::rootDeviceOnline, this,
        &TaroNetConfigPortMapping::onDeviceAdded);
    connect(m_controlPoint, &ControlPoint::rootDeviceOffline, this,
        &TaroNetConfigPortMapping::onDeviceRemoved);
    if (m_controlPoint->init()) {
        m_controlPoint->scan(DiscoveryType(kRouterDeviceType), 1);
    } else {
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("upnp start control point failed = %1")
                .arg(m_controlPoint->errorDescription()));
    }
    // Also started when init() failed: the window then ends with no router seen, and the caller
    // still gets updateCompleted().
    m_discoveryTimer->start(m_discoveryWindowMs);
}

// Must be called with neither lock held. The two locks are taken one after the other, not nested,
// so the pass-before-object order cannot be violated here.
void TaroNetConfigPortMapping::stop()
{
    m_step = StepIdle;
    m_discoveryTimer->stop();
    m_renewTimer->stop();
    {
        QMutexLocker lock(&m_objectLock);
        m_subscribed.clear();
    }
    {
        QMutexLocker lock(&m_passLock);
        resetPass();
        // Their services go with the control point.
        m_queue.clear();
    }
    delete m_controlPoint;
    m_controlPoint = nullptr;
    m_started = false;
}

// Needs m_passLock held by the caller. The queue and m_step are left alone, so the machine can go
// straight on to the next router.
void TaroNetConfigPortMapping::resetPass()
{
    m_current.reset();
    m_entry = TaroPortMappingEntry();
    m_plan.clear();
}

// When a router was seen, its own pass ends the update. One that turns up after the window still
// gets a pass, because queueRouterService() wakes the idle machine.
void TaroNetConfigPortMapping::discoveryWindowEnded()
{
    // No router answered the scan: the pass ends as it does over an empty queue.
    if (!m_routerSeen && m_step == StepIdle)
        scheduleStep(StepNextRouter);
}

// An empty string means "leave this address as it is". The comparison has to come before the
// assignment, or a change could not be detected.
void TaroNetConfigPortMapping::updateAddress(
    const QString &internal, const QString &external, bool notify)
{
    bool changedAddress = false;
    {
        QMutexLocker lock(&m_objectLock);
        if (!external.isEmpty())
            changedAddress = QHostAddress(external) != m_external;
        if (!internal.isEmpty())
            m_internal = QHostAddress(internal);
        if (!external.isEmpty())
            m_external = QHostAddress(external);
    }
    // Emitted after the lock is released, so a slot may call externalAddress() at once.
    if (changedAddress && notify)
        Q_EMIT externalAddressUpdated();
}

// The signal reports the root device, while the connection service usually sits in a device
// embedded further down, hence the recursion.
void TaroNetConfigPortMapping::onDeviceAdded(ClientDevice *dev)
{
    const QList<ClientService *> services
        = dev->servicesByType(kConnectionServiceType, VersionMatch::EqualOrGreater);
    for (ClientService *service : services)
        queueRouterService(service);
    for (ClientDevice *embedded : dev->embeddedDevices())
        onDeviceAdded(embedded);
}

void TaroNetConfigPortMapping::onDeviceRemoved(ClientDevice *dev)
{
    const QList<ClientService *> services
        = dev->servicesByType(kConnectionServiceType, VersionMatch::EqualOrGreater);
    for (ClientService *service : services)
        forgetRouterService(service);
    for (ClientDevice *embedded : dev->embeddedDevices())
        onDeviceRemoved(embedded);
}

// Ignores a router that is already subscribed, being worked on or queued. The object lock is
// dropped before the pass lock is taken, since holding it would reverse the lock order.
void TaroNetConfigPortMapping::queueRouterService(ClientService *service)
{
    {
        QMutexLocker lock(&m_objectLock);
        for (const TaroPortMappingRouterPtr &router : qAsConst(m_subscribed)) {
            if (sameRouter(router->service, service))
                return;
        }
    }
    QMutexLocker lock(&m_passLock);
    if (m_current && sameRouter(m_current->service, service))
        return;
    for (const TaroPortMappingRouterPtr &router : qAsConst(m_queue)) {
        if (sameRouter(router->service, service))
            return;
    }
    auto router = TaroPortMappingRouterPtr::create();
    router->service = service;
    m_queue.append(router);
    m_routerSeen = true;
    // Keeps the current step: an idle machine starts on the queue, while a busy one reaches this
    // router after those ahead of it.
    scheduleStep(-1);
}

// Matching reads the UDN through the stored service pointers, so this must run while the device
// still exists.
void TaroNetConfigPortMapping::forgetRouterService(ClientService *service)
{
    {
        QMutexLocker lock(&m_objectLock);
        // Runs backwards so that removing an item does not shift the ones still to be checked.
        for (int i = m_subscribed.size() - 1; i >= 0; --i) {
            if (sameRouter(m_subscribed.at(i)->service, service))
                m_subscribed.removeAt(i);
        }
    }
    QMutexLocker lock(&m_passLock);
    for (int i = m_queue.size() - 1; i >= 0; --i) {
        if (sameRouter(m_queue.at(i)->service, service))
            m_queue.removeAt(i);
    }
    if (m_current && sameRouter(m_current->service, service)) {
        m_current.reset();
        // Its outstanding answer goes with the device: move on to the next router now.
        ++m_invocation;
        scheduleStep(-1);
    }
}

// Prefers the local address that shares the first 24 bits with the router's own, which picks the
// right interface on a machine with several. Next come the last known internal address and the
// owner's. The result is both sent as the mapping's client and compared with the client a router
// reports, so both uses must go through here. Takes m_objectLock; the caller may hold only the
// pass lock.
QString TaroNetConfigPortMapping::localAddressFor(ClientService *service) const
{
    const QList<QHostAddress> locals = localInterfaceAddresses();
    for (const QUrl &location : service->parentDevice()->locations()) {
        const QHostAddress host(location.host());
        if (!isUsableAddress(host))
            continue;
        for (const QHostAddress &local : locals) {
            if (local.isInSubnet(host, 24))
                return local.toString();
        }
    }
    QMutexLocker lock(&m_objectLock);
    if (isUsableAddress(m_internal))
        return m_internal.toString();
    return m_owner ? m_owner->localAddress().toString() : QString();
}

// Called once per router record, after its first completed pass. If the subscription fails the
// router stays in m_subscribed, so renewals go on, but address changes are then not reported
// through events.
bool TaroNetConfigPortMapping::subscribeExternalAddress(ClientService *service)
{
    if (!m_controlPoint || !m_controlPoint->subscribeEvents(service)) {
        logVerbose(QStringLiteral("upnp <- subscribe events failed"));
        return false;
    }
    if (ClientStateVariable *variable
        = service->stateVariables().value(QStringLiteral("ExternalIPAddress"))) {
        connect(variable, &ClientStateVariable::valueChanged, this,
            &TaroNetConfigPortMapping::onExternalIPAddressChanged, Qt::UniqueConnection);
    }
    return true;
}

void TaroNetConfigPortMapping::onExternalIPAddressChanged(const ClientStateVariable *var)
{
    const QString value = var->value().toString();
    if (value.isEmpty())
        return;
    logVerbose(QStringLiteral("upnp <= ExternalIPAddress = %1").arg(value));
    // While a pass runs the event is only logged, and the address comes from GetExternalIPAddress
    // instead. The idle case asks for a notification because no updateCompleted() will follow it.
    if (m_step == StepIdle) {
        QMetaObject::invokeMethod(this, "updateAddress", Qt::QueuedConnection,
            Q_ARG(QString, QString()), Q_ARG(QString, value), Q_ARG(bool, true));
    }
}

// Sets the step at once but runs process() later from the event loop, so it can be called with the
// pass lock held. A negative value keeps the step and merely wakes the machine.
void TaroNetConfigPortMapping::scheduleStep(int next)
{
    if (next >= 0)
        m_step = next;
    QMetaObject::invokeMethod(this, "process", Qt::QueuedConnection);
}

void TaroNetConfigPortMapping::process()
{
    // Stop and restart are handled before the pass lock is taken, because stop() takes that lock
    // itself.
    if (m_step == StepStop) {
        stop();
        return;
    }
    if (m_step == StepRestart) {
        stop();
        start();
        return;
    }
    QMutexLocker passLock(&m_passLock);
    // With no current router whatever step was left over is meaningless. It becomes
    // StepNextRouter, so losing the router in a waiting step still moves on to the queue or ends
    // the pass; only an idle machine with an empty queue stays put.
    if (!m_current) {
        if (m_queue.isEmpty() && m_step == StepIdle)
            return;
        m_step = StepNextRouter;
    }
    switch (m_step) {
    case StepNextRouter: {
        if (m_queue.isEmpty()) {
            resetPass();
            taroLog(kTag, TaroLogInfo, QStringLiteral("upnp config completed"));
            QMetaObject::invokeMethod(this, "updateCompleted", Qt::QueuedConnection);
            bool noRequests;
            {
                QMutexLocker objectLock(&m_objectLock);
                noRequests = m_requests.isEmpty();
            }
            // The last removals are done, so the control point is no longer needed. With requests
            // left it keeps running, to hear about new routers and to renew.
            if (noRequests) {
                scheduleStep(StepStop);
            } else {
                m_step = StepIdle;
                m_renewTimer->start(m_renewIntervalMs);
            }
            break;
        }
        m_current = m_queue.takeFirst();
        m_entry = TaroPortMappingEntry();
        // The plan is a snapshot: requests changed from here on do not affect this router until
        // its next pass. The renew flag is used up by it.
        m_plan = planRequests(m_current->mappings, copyRequests(), m_current->renew);
        m_current->renew = false;
        const ClientDevice *root = m_current->service->parentDevice()->rootDevice();
        QStringList hosts;
        for (const QUrl &location : root->locations())
            hosts.append(location.host());
        taroLog(kTag, TaroLogInfo,
            QStringLiteral("upnp config device = %1 (%2) [%3]")
                .arg(root->info().friendlyName, root->info().manufacturer,
                    hosts.join(QStringLiteral("; "))));
        scheduleStep(StepConnectionType);
        break;
    }
    case StepConnectionType:
        invokeGetConnectionTypeInfo(m_current->service);
        break;
    case StepStatus:
        invokeGetStatusInfo(m_current->service);
        break;
    case StepConnect:
        invokeRequestConnection(m_current->service);
        break;
    case StepAddress:
        invokeGetExternalIPAddress(m_current->service);
        break;
    case StepNextEntry:
        if (m_plan.isEmpty()) {
            scheduleStep(StepRouterDone);
            break;
        }
        m_entry = m_plan.takeFirst();
        // Reset for each entry, since onAddPortMappingResult() may have set it to 0 for the
        // previous one.
        m_lease = kLeaseSeconds;
        scheduleStep(m_entry.name == kRemoval ? StepRemove : StepQuery);
        break;
    case StepQuery:
        invokeGetSpecificPortMappingEntry(
            m_current->service, protocolText(m_entry.is_udp), m_entry.ext_port);
        break;
    case StepDeleteBeforeAdd:
        invokeDeletePortMapping(
            m_current->service, protocolText(m_entry.is_udp), m_entry.ext_port, true);
        break;
    case StepAdd:
        invokeAddPortMapping(m_current->service, protocolText(m_entry.is_udp), m_entry.ext_port,
            m_entry.port, m_entry.name, m_lease);
        break;
    case StepRemove:
        invokeDeletePortMapping(
            m_current->service, protocolText(m_entry.is_udp), m_entry.ext_port, false);
        break;
    case StepRecord:
        if (m_entry.name != kRemoval) {
            // An entry the list already contains, as after a renewal, is not announced again. The
            // signal is queued because the pass lock is held here.
            if (!m_current->mappings.contains(m_entry)) {
                m_current->mappings.append(m_entry);
                QMetaObject::invokeMethod(this, "portUpdated", Qt::QueuedConnection,
                    Q_ARG(bool, m_entry.is_udp), Q_ARG(int, m_entry.port),
                    Q_ARG(int, m_entry.ext_port));
            }
        } else {
            m_current->mappings.removeOne(m_entry);
        }
        scheduleStep(StepNextEntry);
        break;
    case StepEntryDone:
        scheduleStep(StepNextEntry);
        break;
    case StepRouterDone: {
        bool subscribe = false;
        {
            QMutexLocker objectLock(&m_objectLock);
            // Only a router that got through all its steps is subscribed, and only the first time;
            // renewals find it in the list.
            if (!m_subscribed.contains(m_current)) {
                m_subscribed.append(m_current);
                subscribe = true;
            }
        }
        if (subscribe)
            subscribeExternalAddress(m_current->service);
        // Queued ahead of the updateCompleted() that ends the pass, so its listeners find the
        // addresses in place. That is why no separate notification is requested.
        if (!m_current->externalAddress.isEmpty()) {
            QMetaObject::invokeMethod(this, "updateAddress", Qt::QueuedConnection,
                Q_ARG(QString, localAddressFor(m_current->service)),
                Q_ARG(QString, m_current->externalAddress), Q_ARG(bool, false));
        }
        resetPass();
        scheduleStep(StepNextRouter);
        break;
    }
    // A router seen for the first time is forgotten here. One that was subscribed earlier stays in
    // m_subscribed and is tried again at the next renewal.
    case StepDropRouter:
        resetPass();
        scheduleStep(StepNextRouter);
        break;
    default:
        break; // a waiting step
    }
}

// Sends one action and routes its answer to the handler. If the service does not offer the action,
// the machine goes to noActionStep and false is returned; a failed send still returns true and
// reaches the handler as an error.
bool TaroNetConfigPortMapping::invoke(ClientService *service, const QString &name,
    const QList<QPair<QString, QVariant>> &values, int waitingStep, int noActionStep,
    bool (TaroNetConfigPortMapping::*handler)(ClientAction *, const ClientActionOp &))
{
    ClientAction *action = service->actions().value(name);
    if (!action) {
        logVerbose(QStringLiteral("upnp <- %1 (err) = no action").arg(name));
        scheduleStep(noActionStep);
        return false;
    }
    ActionArguments arguments = action->inputArguments();
    for (const auto &value : values)
        arguments.setValue(value.first, value.second);
    // Set before sending, so an answer finds the waiting step in place;
    // onDeletePortMappingResult() reads it. The process() call queued here falls through to the
    // default case.
    scheduleStep(waitingStep);
    // Only the latest action may move the machine: the answer to an action of a router that
    // was dropped meanwhile must not steer the next router's pass.
    const quint64 invocation = ++m_invocation;
    const auto deliver = [this, handler, invocation](ClientAction *done, const ClientActionOp &op) {
        if (invocation == m_invocation)
            (this->*handler)(done, op);
    };
    if (!action->beginInvoke(arguments, deliver)) {
        // Reported as a failed action, after this step has let go of the pass.
        QTimer::singleShot(0, this, [deliver, action] {
            deliver(action,
                ClientActionOp(ActionCommunicationsError,
                    QStringLiteral("the action could not be sent"), ActionArguments()));
        });
    }
    return true;
}

void TaroNetConfigPortMapping::invokeGetConnectionTypeInfo(ClientService *service)
{
    logVerbose(QStringLiteral("upnp -> GetConnectionTypeInfo"));
    invoke(service, QStringLiteral("GetConnectionTypeInfo"), {}, StepWaitConnectionType,
        StepDropRouter, &TaroNetConfigPortMapping::onGetConnectionTypeInfoResult);
}

void TaroNetConfigPortMapping::invokeGetStatusInfo(ClientService *service)
{
    logVerbose(QStringLiteral("upnp -> GetStatusInfo"));
    invoke(service, QStringLiteral("GetStatusInfo"), {}, StepWaitStatus, StepDropRouter,
        &TaroNetConfigPortMapping::onGetStatusInfoResult);
}

void TaroNetConfigPortMapping::invokeRequestConnection(ClientService *service)
{
    logVerbose(QStringLiteral("upnp -> RequestConnection"));
    invoke(service, QStringLiteral("RequestConnection"), {}, StepWaitAddress, StepDropRouter,
        &TaroNetConfigPortMapping::onRequestConnectionResult);
}

// The address is optional: a router without this action still gets its port mappings.
void TaroNetConfigPortMapping::invokeGetExternalIPAddress(ClientService *service)
{
    logVerbose(QStringLiteral("upnp -> GetExternalIPAddress"));
    invoke(service, QStringLiteral("GetExternalIPAddress"), {}, StepWaitAddress, StepNextEntry,
        &TaroNetConfigPortMapping::onGetExternalIPAddressResult);
}

void TaroNetConfigPortMapping::invokeGetSpecificPortMappingEntry(
    ClientService *service, const QString &protocol, int externalPort)
{
    logVerbose(QStringLiteral("upnp -> GetSpecificPortMappingEntry (%1 %2)")
                   .arg(protocol)
                   .arg(externalPort));
    invoke(service, QStringLiteral("GetSpecificPortMappingEntry"),
        { { QStringLiteral("NewRemoteHost"), QString() },
            { QStringLiteral("NewExternalPort"), externalPort },
            { QStringLiteral("NewProtocol"), protocol } },
        StepWaitQuery, StepDropRouter,
        &TaroNetConfigPortMapping::onGetSpecificPortMappingEntryResult);
}

// before_add selects the waiting step, and that is how the shared result handler tells a cleanup
// before adding from a real removal.
void TaroNetConfigPortMapping::invokeDeletePortMapping(
    ClientService *service, const QString &protocol, int externalPort, bool before_add)
{
    logVerbose(QStringLiteral("upnp -> DeletePortMapping (%1 %2)").arg(protocol).arg(externalPort));
    invoke(service, QStringLiteral("DeletePortMapping"),
        { { QStringLiteral("NewRemoteHost"), QString() },
            { QStringLiteral("NewExternalPort"), externalPort },
            { QStringLiteral("NewProtocol"), protocol } },
        before_add ? StepWaitDeleteBeforeAdd : StepWaitRemove, StepDropRouter,
        &TaroNetConfigPortMapping::onDeletePortMappingResult);
}

// Also serves renewals, by adding the same mapping again. The lease is 0 after the router has
// refused timed leases for this entry.
void TaroNetConfigPortMapping::invokeAddPortMapping(ClientService *service, const QString &protocol,
    int externalPort, int internalPort, const QString &description, int lease)
{
    const QString client = localAddressFor(service);
    logVerbose(QStringLiteral("upnp -> AddPortMapping (%1 %2 : %3 -> %4) [%5]")
                   .arg(protocol, client)
                   .arg(internalPort)
                   .arg(externalPort)
                   .arg(description));
    invoke(service, QStringLiteral("AddPortMapping"),
        { { QStringLiteral("NewRemoteHost"), QString() },
            { QStringLiteral("NewExternalPort"), externalPort },
            { QStringLiteral("NewProtocol"), protocol },
            { QStringLiteral("NewInternalPort"), internalPort },
            { QStringLiteral("NewInternalClient"), client }, { QStringLiteral("NewEnabled"), 1 },
            { QStringLiteral("NewPortMappingDescription"), description },
            { QStringLiteral("NewLeaseDuration"), lease } },
        StepWaitAdd, StepDropRouter, &TaroNetConfigPortMapping::onAddPortMappingResult);
}

namespace {

void logError(const QString &action, const ClientActionOp &op)
{
    logVerbose(QStringLiteral("upnp <- %1 (err: %2) = %3")
                   .arg(action)
                   .arg(op.returnValue())
                   .arg(op.errorDescription()));
}

QString outText(const ClientActionOp &op, const QString &name)
{
    return op.outputArguments().value(name).toString();
}

} // namespace

bool TaroNetConfigPortMapping::onGetConnectionTypeInfoResult(
    ClientAction *, const ClientActionOp &op)
{
    if (!succeeded(op)) {
        logError(QStringLiteral("GetConnectionTypeInfo"), op);
        scheduleStep(StepDropRouter);
        return false;
    }
    const QString type = outText(op, QStringLiteral("NewConnectionType"));
    logVerbose(QStringLiteral("upnp <- GetConnectionTypeInfo = %1").arg(type));
    // Only a routed connection translates addresses, so any other type, bridged ones included, has
    // no ports to map and the router is dropped.
    scheduleStep(type.compare(QLatin1String("IP_Routed"), Qt::CaseInsensitive) == 0
            ? StepStatus
            : StepDropRouter);
    return false;
}

bool TaroNetConfigPortMapping::onGetStatusInfoResult(ClientAction *, const ClientActionOp &op)
{
    if (!succeeded(op)) {
        logError(QStringLiteral("GetStatusInfo"), op);
        scheduleStep(StepDropRouter);
        return false;
    }
    const QString status = outText(op, QStringLiteral("NewConnectionStatus"));
    logVerbose(QStringLiteral("upnp <- GetStatusInfo = %1").arg(status));
    // An unconfigured connection cannot be brought up by request, so the router is dropped. Any
    // other state except Connected, such as Disconnected, leads to RequestConnection first.
    if (status.isEmpty() || status.compare(QLatin1String("Unconfigured"), Qt::CaseInsensitive) == 0)
        scheduleStep(StepDropRouter);
    else if (status.compare(QLatin1String("Connected"), Qt::CaseInsensitive) == 0)
        scheduleStep(StepAddress);
    else
        scheduleStep(StepConnect);
    return false;
}

bool TaroNetConfigPortMapping::onRequestConnectionResult(ClientAction *, const ClientActionOp &op)
{
    if (!succeeded(op)) {
        logError(QStringLiteral("RequestConnection"), op);
        scheduleStep(StepDropRouter);
        return false;
    }
    logVerbose(QStringLiteral("upnp <- RequestConnection = OK"));
    // The status is not queried again; the address step follows directly.
    scheduleStep(StepAddress);
    return false;
}

bool TaroNetConfigPortMapping::onGetExternalIPAddressResult(
    ClientAction *, const ClientActionOp &op)
{
    if (!succeeded(op)) {
        logError(QStringLiteral("GetExternalIPAddress"), op);
        scheduleStep(StepNextEntry);
        return false;
    }
    const QString address = outText(op, QStringLiteral("NewExternalIPAddress"));
    logVerbose(QStringLiteral("upnp <- GetExternalIPAddress = %1").arg(address));
    if (!address.isEmpty()) {
        // The lock covers the write to the shared router record, and m_current can be empty if the
        // router was dropped. An empty answer keeps the address from an earlier pass.
        QMutexLocker lock(&m_passLock);
        if (m_current)
            m_current->externalAddress = address;
    }
    scheduleStep(StepNextEntry);
    return false;
}

// Decides what to do with the external port in m_entry by looking at who holds it now. Errors
// count as "no such entry" and lead to an add; if the port is taken after all, the add reports the
// conflict and the search continues from there.
bool TaroNetConfigPortMapping::onGetSpecificPortMappingEntryResult(
    ClientAction *action, const ClientActionOp &op)
{
    if (!succeeded(op)) {
        logError(QStringLiteral("GetSpecificPortMappingEntry"), op);
        scheduleStep(StepAdd);
        return false;
    }
    const ActionArguments out = op.outputArguments();
    const int internalPort = out.value(QStringLiteral("NewInternalPort")).toInt();
    const QString client = out.value(QStringLiteral("NewInternalClient")).toString();
    const QVariant enabledValue = out.value(QStringLiteral("NewEnabled"));
    const bool enabled = enabledValue.toString() == QLatin1String("1") || enabledValue.toBool();
    const QString description = out.value(QStringLiteral("NewPortMappingDescription")).toString();
    const int lease = out.value(QStringLiteral("NewLeaseDuration")).toInt();
    logVerbose(QStringLiteral("upnp <- GetSpecificPortMappingEntry = <%3> %2 : %1 [%4] (lease: %5)")
                   .arg(internalPort)
                   .arg(client)
                   .arg(enabled ? 1 : 0)
                   .arg(description)
                   .arg(lease));
    QMutexLocker lock(&m_passLock);
    const QString local = localAddressFor(action->parentService());
    if (client.compare(local, Qt::CaseInsensitive) != 0 || internalPort != m_entry.port) {
        // Another computer's or another port's: try the next external port, within bounds.
        if (mayTryNextPort(m_entry)) {
            // With port 8000 taken by another computer, 8001 is queried next while the internal
            // port stays 8000. If 8006 is taken too, the entry is given up without being recorded.
            ++m_entry.ext_port;
            scheduleStep(StepQuery);
        } else {
            scheduleStep(StepEntryDone);
        }
    } else if (!enabled) {
        // The entry is ours but switched off, so it is deleted and added afresh as enabled.
        scheduleStep(StepDeleteBeforeAdd);
    } else if (lease > 0) {
        scheduleStep(StepAdd); // ours, expiring: renew it
    } else {
        // Ours, enabled and without an expiry: nothing to send, only to note.
        scheduleStep(StepRecord);
    }
    return false;
}

bool TaroNetConfigPortMapping::onDeletePortMappingResult(ClientAction *, const ClientActionOp &op)
{
    // Read first, because scheduleStep() overwrites m_step.
    const bool beforeAdd = m_step == StepWaitDeleteBeforeAdd;
    if (!succeeded(op)) {
        logError(QStringLiteral("DeletePortMapping"), op);
        // A failed cleanup does not prevent the add. A failed removal skips StepRecord, so the
        // mapping stays recorded and is planned for removal again in a later pass.
        scheduleStep(beforeAdd ? StepAdd : StepEntryDone);
        return false;
    }
    logVerbose(QStringLiteral("upnp <- DeletePortMapping = OK"));
    scheduleStep(beforeAdd ? StepAdd : StepRecord);
    return false;
}

bool TaroNetConfigPortMapping::onAddPortMappingResult(ClientAction *, const ClientActionOp &op)
{
    if (succeeded(op)) {
        logVerbose(QStringLiteral("upnp <- AddPortMapping = OK"));
        scheduleStep(StepRecord);
        return false;
    }
    logError(QStringLiteral("AddPortMapping"), op);
    QMutexLocker lock(&m_passLock);
    // Retries once as a permanent mapping. The m_lease check ends the loop, since a router
    // repeating the same error then falls to the last branch. The 0 is kept if the search moves on
    // to another external port.
    if (op.returnValue() == kOnlyPermanentLeasesSupported && m_lease != 0) {
        m_lease = 0;
        scheduleStep(StepAdd);
    } else if (op.returnValue() == kConflictInMappingEntry && mayTryNextPort(m_entry)) {
        // The new port is queried before adding, because it may already carry our own mapping from
        // an earlier run.
        ++m_entry.ext_port;
        scheduleStep(StepQuery);
    } else {
        // Any other error costs only this entry; the rest of the plan goes on.
        scheduleStep(StepEntryDone);
    }
    return false;
}
