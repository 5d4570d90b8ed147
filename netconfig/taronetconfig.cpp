#include "netconfig/taronetconfig.h"

#include "netconfig/taronetconfigautodiscovery.h"
#include "netconfig/taronetconfigportmapping.h"
#include "platform/taroaddresswatch.h"
#include "upnp/taroupnptypes.h"

#include <QSocketNotifier>

namespace {

// The UPnP layer logs only what is critical; peers bending the rules are common and harmless.
constexpr int kUpnpLoggingLevel = 2;

} // namespace

// The one address watch of the process, shared by every running configuration thread. The
// thread that polls it is the first listener; when it ends, the next one takes over.
struct TaroAddressWatchState
{
    QMutex mutex;
    QList<TaroNetConfig *> listeners; // guarded by mutex; in the order they started
    TaroAddressWatch watch; // guarded by mutex
    TaroNetConfig *poller = nullptr; // guarded by mutex

    static TaroAddressWatchState &instance()
    {
        static TaroAddressWatchState state;
        return state;
    }

    // With the mutex held: has `listener`'s thread start polling once its event loop runs.
    void handOver(TaroNetConfig *listener)
    {
        poller = listener;
        QMetaObject::invokeMethod(
            listener->m_loopContext, [listener] { listener->pollAddressWatch(); },
            Qt::QueuedConnection);
    }

    // On the polling thread: one localAddressUpdated per change for every running thread.
    void notify()
    {
        QMutexLocker lock(&mutex);
        const int changes = watch.readChanges();
        const QList<TaroNetConfig *> current = listeners;
        for (int i = 0; i < changes; ++i) {
            for (TaroNetConfig *listener : current)
                QMetaObject::invokeMethod(listener, "localAddressUpdated", Qt::QueuedConnection);
        }
    }
};

class TaroNetConfig::Thread : public QThread
{
public:
    explicit Thread(TaroNetConfig *owner)
        : m_owner(owner)
    {
        setObjectName(QStringLiteral("netconfig"));
    }
    int runLoop() { return exec(); }

protected:
    void run() override { m_owner->run(); }

private:
    TaroNetConfig *const m_owner;
};

namespace {

// The worker keeps the upnp properties as text.
TaroUpnpProperties upnpProperties(const QVariantMap &settings)
{
    TaroUpnpProperties properties;
    for (auto it = settings.cbegin(); it != settings.cend(); ++it)
        properties.insert(it.key(), it.value().toString());
    return properties;
}

} // namespace

TaroNetConfig::TaroNetConfig(const QVariantMap &settings, QObject *parent)
    : TaroNetConfigLink(parent)
    , m_settings(settings)
    , m_thread(new Thread(this))
{
    TaroUpnp::EnableNonStdBehaviourWarnings(false);
    TaroUpnp::SetLoggingLevel(kUpnpLoggingLevel);

    auto *autoDiscovery = new TaroNetConfigAutoDiscovery(this, upnpProperties(settings));
    autoDiscovery->moveToThread(m_thread);
    connect(autoDiscovery, &TaroNetConfigAutoDiscovery::updateCompleted, this,
        &TaroNetConfig::autoDiscoveryUpdated);
    m_autoDiscovery = autoDiscovery;

    auto *portMapping = new TaroNetConfigPortMapping(this);
    portMapping->moveToThread(m_thread);
    connect(portMapping, &TaroNetConfigPortMapping::externalAddressUpdated, this,
        &TaroNetConfig::externalAddressUpdated);
    connect(portMapping, &TaroNetConfigPortMapping::portUpdated, this,
        &TaroNetConfig::portMappingUpdated);
    connect(portMapping, &TaroNetConfigPortMapping::updateCompleted, this,
        &TaroNetConfig::portMappingCompleted);
    m_portMapping = portMapping;
    connect(this, &TaroNetConfig::portMappingCompleted, this, [this] {
        if (!m_settling)
            return;
        m_settling = false;
        Q_EMIT settled();
    });
}

TaroNetConfig::~TaroNetConfig()
{
    m_thread->quit();
    if (QThread::currentThread() != m_thread)
        m_thread->wait();
    // A thread that never ran leaves its workers behind.
    deleteWorkers();
    if (QThread::currentThread() != m_thread)
        delete m_thread;
}

void TaroNetConfig::run()
{
    TaroAddressWatchState &state = TaroAddressWatchState::instance();
    QObject loopContext;
    {
        QMutexLocker lock(&state.mutex);
        m_loopContext = &loopContext;
        state.listeners.append(this);
        if (state.listeners.size() == 1 && state.watch.open())
            state.handOver(this);
    }

    m_thread->runLoop();

    {
        QMutexLocker lock(&state.mutex);
        state.listeners.removeOne(this);
        delete m_watchNotifier;
        m_watchNotifier = nullptr;
        if (state.listeners.isEmpty()) {
            state.watch.close();
            state.poller = nullptr;
        } else if (state.poller == this) {
            state.handOver(state.listeners.first());
        }
        m_loopContext = nullptr;
    }
    deleteWorkers();
}

void TaroNetConfig::deleteWorkers()
{
    QMutexLocker lock(&m_workersMutex);
    delete m_autoDiscovery.exchange(nullptr);
    delete m_portMapping.exchange(nullptr);
}

void TaroNetConfig::pollAddressWatch()
{
    TaroAddressWatchState &state = TaroAddressWatchState::instance();
    QMutexLocker lock(&state.mutex);
    if (state.poller != this || !state.watch.isOpen() || m_watchNotifier)
        return;
    m_watchNotifier = new QSocketNotifier(state.watch.descriptor(), QSocketNotifier::Read);
    connect(
        m_watchNotifier, &QSocketNotifier::activated, m_loopContext, [&state] { state.notify(); });
}

bool TaroNetConfig::isAddressWatchOpen()
{
    TaroAddressWatchState &state = TaroAddressWatchState::instance();
    QMutexLocker lock(&state.mutex);
    return state.watch.isOpen();
}

bool TaroNetConfig::hearsAddressWatch() const
{
    TaroAddressWatchState &state = TaroAddressWatchState::instance();
    QMutexLocker lock(&state.mutex);
    return state.listeners.contains(const_cast<TaroNetConfig *>(this));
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
    m_thread->start(QThread::InheritPriority);
}

void TaroNetConfig::stop()
{
    m_thread->quit();
    if (QThread::currentThread() != m_thread)
        m_thread->wait();
}

bool TaroNetConfig::isRunning() const
{
    return m_thread->isRunning();
}

void TaroNetConfig::clearPortMappings()
{
    QMutexLocker lock(&m_workersMutex);
    if (TaroNetConfigPortMapping *worker = m_portMapping)
        worker->clearMappings();
}

bool TaroNetConfig::addPortMapping(const QString &name, int port, bool isUdp)
{
    QMutexLocker lock(&m_workersMutex);
    TaroNetConfigPortMapping *worker = m_portMapping;
    return worker && worker->addMapping(name, port, isUdp);
}

bool TaroNetConfig::updatePortMappings(bool force)
{
    QMutexLocker lock(&m_workersMutex);
    TaroNetConfigPortMapping *worker = m_portMapping;
    return worker && worker->update(force);
}

QHostAddress TaroNetConfig::mappedInternalAddress() const
{
    QMutexLocker lock(&m_workersMutex);
    TaroNetConfigPortMapping *worker = m_portMapping;
    return worker ? worker->internalAddress() : QHostAddress();
}

QHostAddress TaroNetConfig::mappedExternalAddress() const
{
    QMutexLocker lock(&m_workersMutex);
    TaroNetConfigPortMapping *worker = m_portMapping;
    return worker ? worker->externalAddress() : QHostAddress();
}

void TaroNetConfig::clearDiscoveryServices()
{
    QMutexLocker lock(&m_workersMutex);
    if (TaroNetConfigAutoDiscovery *worker = m_autoDiscovery)
        worker->clearServices();
}

bool TaroNetConfig::addDiscoveryService(const QString &type, const QString &name, int port)
{
    QMutexLocker lock(&m_workersMutex);
    TaroNetConfigAutoDiscovery *worker = m_autoDiscovery;
    return worker && worker->addService(type, name, port);
}

bool TaroNetConfig::updateDiscovery(bool force)
{
    QMutexLocker lock(&m_workersMutex);
    TaroNetConfigAutoDiscovery *worker = m_autoDiscovery;
    return worker && worker->update(force);
}

void TaroNetConfig::settle()
{
    QMutexLocker lock(&m_workersMutex);
    TaroNetConfigPortMapping *worker = m_portMapping;
    if (!worker || !m_thread->isRunning()) {
        QMetaObject::invokeMethod(this, "settled", Qt::QueuedConnection);
        return;
    }
    // A mark through the configuration thread's queue comes back after what was asked before
    // it was done there and after every report of the passes before it, so a pass completed
    // after it is the one that withdraws. The thread ends (and drops the mark) only in stop()
    // and the destructor, which wait for it.
    QMetaObject::invokeMethod(
        worker,
        [this] {
            QMetaObject::invokeMethod(
                this, [this] { onSettleMark(); }, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

void TaroNetConfig::onSettleMark()
{
    TaroNetConfigPortMapping *worker = m_portMapping;
    // Without a running control point no pass is under way, nor will one come; with mappings
    // still wanted nothing is being withdrawn.
    if (!worker || !worker->isStarted() || !worker->copyRequests().isEmpty()) {
        Q_EMIT settled();
        return;
    }
    m_settling = true;
}

TaroNetConfigPortMapping *TaroNetConfig::portMapping() const
{
    return m_portMapping;
}

TaroNetConfigAutoDiscovery *TaroNetConfig::autoDiscovery() const
{
    return m_autoDiscovery;
}
