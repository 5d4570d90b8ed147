#ifndef TARONETCONFIG_H
#define TARONETCONFIG_H

#include "net/taronetconfiglink.h"

#include <QHostAddress>
#include <QMutex>
#include <QRecursiveMutex>
#include <QThread>
#include <QVariantMap>

#include <atomic>

class QSocketNotifier;
class TaroNetConfigAutoDiscovery;
class TaroNetConfigPortMapping;

// The network configuration: runs discovery and port mapping on its own thread and relays
// their reports to the server. While its thread runs it hears of every change of this computer's
// IPv4 addresses (one watch shared by all running configurations) and emits
// localAddressUpdated on its own thread. The workers live on the configuration thread and are
// deleted there when the thread ends.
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
    // Whether the process's address watch is open (some configuration's thread runs).
    static bool isAddressWatchOpen();
    // Whether this configuration's thread hears the address watch: its thread runs before it
    // has joined.
    bool hearsAddressWatch() const;

    void clearPortMappings() override;
    bool addPortMapping(const QString &name, int port, bool isUdp) override;
    bool updatePortMappings(bool force) override;
    QHostAddress mappedInternalAddress() const override;
    QHostAddress mappedExternalAddress() const override;

    void clearDiscoveryServices() override;
    bool addDiscoveryService(const QString &type, const QString &name, int port) override;
    bool updateDiscovery(bool force) override;

    // Once the configuration thread has done what was asked of it so far, and a pass that
    // withdraws the last port mapping has told the routers, settled() follows on this object's
    // thread: a process that ends then leaves no mapping and no announcement behind.
    void settle();

    // Null once the configuration thread has ended.
    TaroNetConfigPortMapping *portMapping() const;
    TaroNetConfigAutoDiscovery *autoDiscovery() const;

Q_SIGNALS:
    void settled();

protected:
    // The configuration thread's body: joins the address watch, runs the event loop, leaves the
    // watch and deletes the workers.
    virtual void run();

private:
    class Thread;
    friend class Thread;
    friend struct TaroAddressWatchState;

    void pollAddressWatch();
    void deleteWorkers();
    // The mark of settle() came back through the configuration thread.
    void onSettleMark();

    const QVariantMap m_settings;
    mutable QMutex m_mutex; // guards m_localAddress
    QHostAddress m_localAddress;
    Thread *m_thread;
    // Made in the constructor, deleted on the configuration thread at the end of run; the server
    // calls them from its thread. Held through every such call and through their deletion, so
    // that a worker is not deleted under a call; recursive, as a call may come back in through a
    // signal it emits on the caller's thread.
    mutable QRecursiveMutex m_workersMutex;
    std::atomic<TaroNetConfigAutoDiscovery *> m_autoDiscovery;
    std::atomic<TaroNetConfigPortMapping *> m_portMapping;
    // Both guarded by the address watch's mutex; only touched on the configuration thread.
    QObject *m_loopContext = nullptr; // lives on the configuration thread while run is active
    QSocketNotifier *m_watchNotifier = nullptr; // set while this thread polls the watch
    // This object's thread only: a settle() waits for the pass that withdraws the mappings.
    bool m_settling = false;
};

#endif // TARONETCONFIG_H
