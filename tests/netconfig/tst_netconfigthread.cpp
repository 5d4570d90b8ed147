/*
 * Checks which threads TaroNetConfig works on, in a test LAN whose links and addresses can be
 * changed: how running configurations share one address watch, where signals and the deletion of
 * workers happen, and how stop() waits for a call inside a worker. startConfig() returns when a
 * configuration has joined the watch, changeAddress() then causes a change, and AddressCounter
 * records what arrives and on which thread. The watch and the namespace are shared by all tests,
 * so an address added through changeAddress() is deleted again, and the watch is closed when its
 * last user ends.
 */
#include "net/taronetaddress.h"
#include "net/taronetserver.h"
#include "netconfig/taronetconfig.h"
#include "netconfig/taronetconfigautodiscovery.h"
#include "netconfig/taronetconfigportmapping.h"
#include "support/taronettestclient.h"
#include "support/tarotestenv.h"
#include "support/tarotestlan.h"

#include <QPointer>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <memory>

namespace {

// Long enough for a stray second notification to arrive after the first.
constexpr int kSettleMs = 300;
// An address change reaches every running configuration through the system's notification and
// an event loop each: on a loaded machine that can take several seconds.
constexpr int kHearWaitMs = 30000;

// Counts one configuration's localAddressUpdated and checks each came on its object's thread.
class AddressCounter : public QObject
{
public:
    explicit AddressCounter(TaroNetConfig *config)
        : m_config(config)
    {
        // Direct, so the lambda runs on whichever thread emits. A queued connection would move the
        // call to the object's thread and hide an emission from a wrong one.
        connect(
            config, &TaroNetConfigLink::localAddressUpdated, config,
            [this] {
                ++count;
                if (QThread::currentThread() != m_config->thread())
                    ++offThread;
            },
            Qt::DirectConnection);
    }
    // Written on the configuration's thread and read by the test's, hence atomic.
    std::atomic<int> count { 0 };
    std::atomic<int> offThread { 0 };

private:
    TaroNetConfig *m_config;
};

bool changeAddress(const char *verb, const QString &address)
{
    QString output;
    const bool done = TaroTestLan::run(
        { QStringLiteral("ip"), QStringLiteral("addr"), QString::fromLatin1(verb), address,
            QStringLiteral("dev"), TaroTestLan::current().ownLink },
        &output);
    if (!done)
        qWarning("ip addr %s %s: %s", verb, qPrintable(address), qPrintable(output));
    return done;
}

// Starts a configuration and waits until its thread has joined the watch.
bool startConfig(TaroNetConfig *config)
{
    config->start();
    // An address change made before the thread has joined would go unheard, and the counts of the
    // tests would come out one short.
    return QTest::qWaitFor([config] { return config->hearsAddressWatch(); }, 5000)
        && TaroNetConfig::isAddressWatchOpen();
}

} // namespace

class TestNetConfigThread : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void everyRunningThreadHearsEachChange();
    void laterThreadOpensFreshWatch();
    void interfaceAddressesOfUpLinksOnly_data();
    void interfaceAddressesOfUpLinksOnly();
    void equalLocalAddressEmitsNothing();
    void destroyingRunningConfigDeletesWorkersOnItsThread();
    void stoppingWaitsForCallsIntoWorkers();
    void supportRefusesToServeBesideForeignLink();
};

void TestNetConfigThread::initTestCase()
{
    QVERIFY2(TaroTestLan::isInside(), "the test runs in a LAN of its own");
    // Nothing has started yet. The later checks that the watch closes again build on this state.
    QVERIFY(!TaroNetConfig::isAddressWatchOpen());
}

void TestNetConfigThread::everyRunningThreadHearsEachChange()
{
    // One configuration lives on the test's thread, the other on a thread of its own.
    QThread other;
    other.start();
    auto first = std::make_unique<TaroNetConfig>(QVariantMap(), nullptr);
    auto second = std::make_unique<TaroNetConfig>(QVariantMap(), nullptr);
    // Moved before the start and from the thread it still lives on, as moveToThread() requires.
    second->moveToThread(&other);
    AddressCounter firstCount(first.get());
    AddressCounter secondCount(second.get());
    // Started one after the other, so the first opens the watch and the second joins it. The stop
    // further down relies on this order.
    QVERIFY(startConfig(first.get()));
    QVERIFY(startConfig(second.get()));

    QVERIFY(changeAddress("add", QStringLiteral("10.66.9.1/24")));
    QTRY_COMPARE_WITH_TIMEOUT(firstCount.count.load(), 1, kHearWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(secondCount.count.load(), 1, kHearWaitMs);
    // Deleted only after both have counted the addition, so the two changes can't merge into one
    // notification.
    QVERIFY(changeAddress("del", QStringLiteral("10.66.9.1/24")));
    QTRY_COMPARE_WITH_TIMEOUT(firstCount.count.load(), 2, kHearWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(secondCount.count.load(), 2, kHearWaitMs);
    QTest::qWait(kSettleMs);
    // One addition and one deletion make 2; a doubled notification would have raised a count to 3
    // during the pause.
    QCOMPARE(firstCount.count.load(), 2);
    QCOMPARE(secondCount.count.load(), 2);
    QCOMPARE(firstCount.offThread.load() + secondCount.offThread.load(), 0);

    // The thread that opened the watch ends; the other one still hears, the ended one not.
    first->stop();
    // Another running thread still uses the watch, so the end of the one that opened it must not
    // close it.
    QVERIFY(TaroNetConfig::isAddressWatchOpen());
    QVERIFY(changeAddress("add", QStringLiteral("10.66.9.2/24")));
    QTRY_COMPARE_WITH_TIMEOUT(secondCount.count.load(), 3, kHearWaitMs);
    QVERIFY(changeAddress("del", QStringLiteral("10.66.9.2/24")));
    QTRY_COMPARE_WITH_TIMEOUT(secondCount.count.load(), 4, kHearWaitMs);
    QTest::qWait(kSettleMs);
    // The first keeps the 2 from before its stop, while the second has gone on to 4.
    QCOMPARE(firstCount.count.load(), 2);
    QCOMPARE(secondCount.count.load(), 4);
    QCOMPARE(secondCount.offThread.load(), 0);

    second->stop();
    // The last user has ended, so now the watch is closed.
    QVERIFY(!TaroNetConfig::isAddressWatchOpen());
    // The second configuration lives on this thread but has already stopped. The thread has to end
    // before its QThread is destroyed, since destroying a running one aborts the program.
    other.quit();
    QVERIFY(other.wait(5000));
}

void TestNetConfigThread::laterThreadOpensFreshWatch()
{
    {
        // The scope ends without a call of stop(), so the destructor alone has to close the watch.
        TaroNetConfig earlier(QVariantMap(), nullptr);
        QVERIFY(startConfig(&earlier));
    }
    QVERIFY(!TaroNetConfig::isAddressWatchOpen());
    TaroNetConfig later(QVariantMap(), nullptr);
    AddressCounter counter(&later);
    QVERIFY(startConfig(&later));
    QVERIFY(changeAddress("add", QStringLiteral("10.66.9.3/24")));
    QTRY_COMPARE_WITH_TIMEOUT(counter.count.load(), 1, kHearWaitMs);
    QVERIFY(changeAddress("del", QStringLiteral("10.66.9.3/24")));
    QTRY_COMPARE_WITH_TIMEOUT(counter.count.load(), 2, kHearWaitMs);
    QTest::qWait(kSettleMs);
    // Exactly 2: anything left of the earlier watch could count a change twice.
    QCOMPARE(counter.count.load(), 2);
}

void TestNetConfigThread::interfaceAddressesOfUpLinksOnly_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("listed");
    QTest::newRow("the LAN's veth") << TaroTestLan::current().ownAddress.toString() << true;
    QTest::newRow("an up veth") << "10.77.1.1" << true;
    // This address is assigned like the one above; only the state of its link keeps it out of the
    // list.
    QTest::newRow("a down veth") << "10.77.2.1" << false;
    QTest::newRow("loopback") << "127.0.0.1" << false;
}

void TestNetConfigThread::interfaceAddressesOfUpLinksOnly()
{
    QFETCH(QString, address);
    QFETCH(bool, listed);
    // Two more pairs inside the test's own namespace: one up at both ends, one down.
    static bool made = false;
    // The function runs once for each row, but a second "ip link add" of the same name would fail.
    if (!made) {
        const QString ip = QStringLiteral("ip");
        const QString link = TaroTestLan::current().ownLink;
        // With the p of the peer a name grows by two characters over the LAN's link. Linux allows
        // 15 in all, so that name has to be short.
        const QString up = link + QStringLiteral("u");
        const QString down = link + QStringLiteral("d");
        // These links stay for the rest of the run. Unless allowed, they would count as foreign in
        // supportRefusesToServeBesideForeignLink() and keep its server from starting. The down
        // pair needs no permission.
        TaroTestLan::allowLink(up);
        TaroTestLan::allowLink(up + QStringLiteral("p"));
        QVERIFY(
            TaroTestLan::run({ ip, "link", "add", up, "type", "veth", "peer", "name", up + "p" }));
        QVERIFY(TaroTestLan::run(
            { ip, "link", "add", down, "type", "veth", "peer", "name", down + "p" }));
        QVERIFY(TaroTestLan::run({ ip, "addr", "add", "10.77.1.1/24", "dev", up }));
        QVERIFY(TaroTestLan::run({ ip, "addr", "add", "10.77.2.1/24", "dev", down }));
        QVERIFY(TaroTestLan::run({ ip, "link", "set", up, "up" }));
        // A veth end has a carrier only while its peer is up too, so both ends are set up.
        QVERIFY(TaroTestLan::run({ ip, "link", "set", up + "p", "up" }));
        made = true;
    }
    // A link set up is listed once the system has brought it up: wait for both up links.
    const QList<QHostAddress> up { TaroTestLan::current().ownAddress,
        QHostAddress(QStringLiteral("10.77.1.1")) };
    QList<QHostAddress> addresses;
    // The comma expression takes a new listing on each try and then asks whether it holds both
    // addresses.
    QTRY_VERIFY_WITH_TIMEOUT(
        (addresses = localInterfaceAddresses(),
            std::all_of(up.cbegin(), up.cend(),
                [&addresses](const QHostAddress &a) { return addresses.contains(a); })),
        kHearWaitMs);
    QCOMPARE(addresses.contains(QHostAddress(address)), listed);
    QCOMPARE(addresses.size(), 2);
}

void TestNetConfigThread::equalLocalAddressEmitsNothing()
{
    TaroNetConfig config(QVariantMap(), nullptr);
    QVERIFY(startConfig(&config));
    QSignalSpy local(&config, &TaroNetConfigLink::localAddressUpdated);
    QSignalSpy external(&config, &TaroNetConfigLink::externalAddressUpdated);
    QSignalSpy discovery(&config, &TaroNetConfigLink::autoDiscoveryUpdated);
    QSignalSpy mapped(&config, &TaroNetConfigLink::portMappingUpdated);
    QSignalSpy completed(&config, &TaroNetConfigLink::portMappingCompleted);
    const QHostAddress address(QStringLiteral("10.66.0.1"));
    config.setLocalAddress(address);
    // Built anew from the same text, so the two can only be found equal by value.
    config.setLocalAddress(QHostAddress(QStringLiteral("10.66.0.1")));
    QCOMPARE(config.localAddress(), address);
    QTest::qWait(kSettleMs);
    // The spies exist before the first call, so the sum also shows that setting a new address by
    // hand emits none of the five signals.
    QCOMPARE(
        local.size() + external.size() + discovery.size() + mapped.size() + completed.size(), 0);
}

void TestNetConfigThread::destroyingRunningConfigDeletesWorkersOnItsThread()
{
    auto config
        = std::make_unique<TaroNetConfig>(QVariantMap { { "upnp-uuid", "uuid:1" } }, nullptr);
    // The configuration deletes its workers; a QPointer turns null when that happens, so it can be
    // checked afterwards.
    QPointer<TaroNetConfigAutoDiscovery> discovery = config->autoDiscovery();
    QPointer<TaroNetConfigPortMapping> mapping = config->portMapping();
    QCOMPARE(discovery->configuration(), config.get());
    QCOMPARE(mapping->owner(), config.get());
    QCOMPARE(discovery->properties().value("upnp-uuid"), QStringLiteral("uuid:1"));
    std::atomic<int> deletedOnCallerThread { 0 };
    std::atomic<int> deleted { 0 };
    const auto watch = [&](QObject *worker) {
        // The destroyed signal is emitted on the thread that runs the destructor, and a direct
        // connection counts it there.
        connect(
            worker, &QObject::destroyed, worker,
            [&] {
                ++deleted;
                if (QThread::currentThread() == QCoreApplication::instance()->thread())
                    ++deletedOnCallerThread;
            },
            Qt::DirectConnection);
    };
    watch(discovery);
    watch(mapping);
    QVERIFY(startConfig(config.get()));
    // Once started, both workers share one thread, and it is not the test's.
    QCOMPARE(discovery->thread(), mapping->thread());
    QVERIFY(discovery->thread() != QCoreApplication::instance()->thread());
    // Destroyed while running, without stop(). Both workers must be gone when reset() returns, as
    // the counts are read at once and the lambdas use local variables.
    config.reset();
    QCOMPARE(deleted.load(), 2);
    QCOMPARE(deletedOnCallerThread.load(), 0);
    QVERIFY(discovery.isNull());
    QVERIFY(mapping.isNull());
    QVERIFY(!TaroNetConfig::isAddressWatchOpen());
}

void TestNetConfigThread::stoppingWaitsForCallsIntoWorkers()
{
    auto config = std::make_unique<TaroNetConfig>(QVariantMap(), nullptr);
    QVERIFY(startConfig(config.get()));
    // Taken before the stop, since portMapping() gives null afterwards.
    QPointer<TaroNetConfigPortMapping> mapping = config->portMapping();
    QVERIFY(mapping);
    std::atomic<int> deleted { 0 };
    connect(
        mapping, &QObject::destroyed, mapping, [&] { ++deleted; }, Qt::DirectConnection);

    // A call from another thread held inside the worker: an unchanged update reports at once,
    // on the caller's thread.
    QSemaphore inside;
    // "inside" tells the test that the call has reached the worker; "leave" holds it there until
    // the test lets it go.
    QSemaphore leave;
    QThread *caller = QThread::create([&config] { config->updatePortMappings(false); });
    connect(
        mapping, &TaroNetConfigPortMapping::updateCompleted, mapping,
        [&inside, &leave, caller] {
            // Reports on other threads pass through, so the configuration's own thread is never
            // held here and can end.
            if (QThread::currentThread() != caller)
                return;
            inside.release();
            leave.acquire();
        },
        Qt::DirectConnection);
    caller->start();
    // The stop must not begin before the call is inside, or there would be nothing for it to wait
    // for.
    QVERIFY(inside.tryAcquire(1, 30000));

    // stop() blocks, so it gets a thread of its own while the test looks on and later releases the
    // call.
    QThread *stopper = QThread::create([&config] { config->stop(); });
    stopper->start();
    // The configuration thread ends, but its workers wait for the call inside to return.
    QVERIFY(!stopper->wait(300));
    // Only the port mapping worker is counted: 0 while the call is held, 1 when both threads have
    // ended.
    QCOMPARE(deleted.load(), 0);
    leave.release();
    QVERIFY(caller->wait(30000));
    QVERIFY(stopper->wait(30000));
    QCOMPARE(deleted.load(), 1);
    QVERIFY(!config->portMapping());
    // After the stop a call finds no worker: it is refused, and the external address is null.
    QVERIFY(!config->updatePortMappings(false));
    QCOMPARE(config->mappedExternalAddress(), QHostAddress());
    // QThread::create() leaves the threads to the caller, and both have ended by now.
    delete caller;
    delete stopper;
}

void TestNetConfigThread::supportRefusesToServeBesideForeignLink()
{
    TaroNetTest::isolateNetwork();
    const QString ip = QStringLiteral("ip");
    // Not passed to allowLink(), unlike the up links of the address test, so it counts as foreign
    // once it is up.
    const QString foreign = TaroTestLan::current().ownLink + QStringLiteral("x");
    QVERIFY(TaroTestLan::run(
        { ip, "link", "add", foreign, "type", "veth", "peer", "name", foreign + "p" }));
    QVERIFY(TaroTestLan::run({ ip, "link", "set", foreign + "p", "up" }));
    QVERIFY(TaroTestLan::run({ ip, "link", "set", foreign, "up" }));
    // Asked again until it shows: a listing of the links taken while other tests add or remove
    // theirs may come back short.
    QTRY_VERIFY2_WITH_TIMEOUT(TaroTestLan::foreignLinks().contains(foreign),
        qPrintable(TaroTestLan::foreignLinks().join(QLatin1Char(' '))), kHearWaitMs);
    {
        TaroNetServer server(8888, 10);
        // 0 in place of a port number means that the server was not started.
        QCOMPARE(TaroNetTest::startServer(&server), 0);
        QVERIFY(!server.isListening());
    }
    // Setting the pair down is enough, since foreignLinks() then no longer lists it.
    QVERIFY(TaroTestLan::run({ ip, "link", "set", foreign, "down" }));
    QVERIFY(TaroTestLan::run({ ip, "link", "set", foreign + "p", "down" }));
    QTRY_VERIFY2_WITH_TIMEOUT(TaroTestLan::foreignLinks().isEmpty(),
        qPrintable(TaroTestLan::foreignLinks().join(QLatin1Char(' '))), kHearWaitMs);
    // Made with the same arguments as the refused server, so only the state of the link explains
    // the different result.
    TaroNetServer server(8888, 10);
    QVERIFY(TaroNetTest::startServer(&server) > 0);
    QVERIFY(TaroNetTest::stopServer(&server));
}

TARO_LAN_TEST_MAIN(TestNetConfigThread)
#include "tst_netconfigthread.moc"
