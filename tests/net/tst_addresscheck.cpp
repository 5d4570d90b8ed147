/*
 * Exercises how TaroNetServer settles on its local and external address and when it checks them
 * again. A subclass feeds the server a chosen interface list and probe result through two
 * overridden virtuals, while a loopback TCP server plays the IP-echo service. The tests call the
 * check slots by name instead of waiting for timers, then read the outcome from the addresses, the
 * named timers, the log and the count of stateChanged. The echo service setting is static on
 * TaroNetServer and so outlives a single server, which is why the network is isolated again around
 * each test.
 */
#include "net/taronetserver.h"
#include "netconfig/taronetconfig.h"
#include "netconfig/taronetconfigportmapping.h"
#include "support/taronettestclient.h"
#include "support/tarorecordinglogger.h"
#include "support/tarotestenv.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>

namespace {

QHostAddress ip(const char *text)
{
    return QHostAddress(QString::fromLatin1(text));
}

// A server whose interface list and probe answer are set by the test.
class FakeNetServer : public TaroNetServer
{
public:
    FakeNetServer()
        : TaroNetServer(8888, 10)
    {
        // routerReportCancelsRetry() casts netConfig() down to TaroNetConfig with static_cast, so
        // the factory has to be the one of that class.
        setNetConfigFactory(TaroNetConfig::factory());
    }
    // Read afresh at each call of interfaceAddresses(), so a test may change the list between two
    // checks.
    QList<QHostAddress> interfaces;
    QHostAddress probeAnswer; // null: the probe fails
    // Counts failed probes too, since it is raised before the answer is looked at.
    int probes = 0;

    // Reaches the slot by name, so renaming it still compiles and only fails at run time. The
    // direct connection finishes the check before this returns, and the tests can compare results
    // on the next line.
    void check() { QMetaObject::invokeMethod(this, "checkLocalAddress", Qt::DirectConnection); }
    // Depends on the timer's object name; without such a child it returns null, which the callers
    // do not expect.
    QTimer *localTimer() const { return findChild<QTimer *>(QStringLiteral("localCheckTimer")); }

protected:
    QList<QHostAddress> interfaceAddresses() const override { return interfaces; }
    // On failure localEnd is left as the caller set it.
    bool probeLocalAddress(QHostAddress *localEnd) override
    {
        ++probes;
        if (probeAnswer.isNull())
            return false;
        *localEnd = probeAnswer;
        return true;
    }
};

// A loopback stand-in of the IP-echo service: answers every connection with `reply`, or
// says nothing when it is empty.
class FakeEchoService : public QTcpServer
{
public:
    explicit FakeEchoService(const QByteArray &reply)
        : m_reply(reply)
    {
        // Port 0 lets the system pick a free port; use() passes the chosen one on through
        // serverPort().
        listen(QHostAddress::LocalHost, 0);
        connect(this, &QTcpServer::newConnection, this, [this] {
            // One signal may stand for several waiting connections, so the queue is drained.
            while (QTcpSocket *socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    received += socket->readAll();
                    // The socket stays open without an answer, so the client runs into its own
                    // timeout instead of seeing a close.
                    if (m_reply.isEmpty())
                        return;
                    socket->write(m_reply);
                    // Closes only after the pending reply has been written, so the client gets it
                    // whole.
                    socket->disconnectFromHost();
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    // Needs a listening server, as the port is read here. The setting stays in force until
    // isolateNetwork() or another use() replaces it.
    void use(int timeout = 2000)
    {
        TaroNetServer::setEchoService(QStringLiteral("127.0.0.1"), serverPort(), timeout);
    }
    QByteArray received;

private:
    QByteArray m_reply;
};

} // namespace

class TestAddressCheck : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init() { TaroNetTest::isolateNetwork(); }
    // Also runs after a failed test, so no later test is pointed at an echo service that is
    // already gone.
    void cleanup() { TaroNetTest::isolateNetwork(); }

    void choosesLocalAddress_data();
    void choosesLocalAddress();
    void retriesThenGivesUp();
    void routerReportCancelsRetry();
    void laterChangeReportsNetworkChange();
    void localChangeChecksAgainIn5Seconds();
    void sameExternalAddressRestartsCheckTimer();
    void probesEchoService_data();
    void probesEchoService();
    void publicCheckReportsDifferenceOnly_data();
    void publicCheckReportsDifferenceOnly();

private:
    TaroRecordingLogger m_log;
};

void TestAddressCheck::choosesLocalAddress_data()
{
    QTest::addColumn<QString>("probe");
    QTest::addColumn<QStringList>("interfaces");
    QTest::addColumn<QString>("expected");

    QTest::newRow("probe end is an interface address")
        << "192.168.1.5" << QStringList { "10.0.0.2", "192.168.1.5" } << "192.168.1.5";
    QTest::newRow("probe end replaced by the longest shared prefix")
        << "10.1.2.77" << QStringList { "192.168.1.5", "10.1.9.3", "10.1.2.4" } << "10.1.2.4";
    QTest::newRow("equal prefixes: list order decides")
        << "10.2.0.1" << QStringList { "10.3.0.1", "10.3.0.2" } << "10.3.0.1";
    QTest::newRow("nothing shares 8 bits: probe end stays")
        << "100.64.0.1" << QStringList { "192.168.1.5" } << "100.64.0.1";
    QTest::newRow("no reply: first interface outside link-local")
        << QString() << QStringList { "169.254.1.1", "192.168.3.3", "10.0.0.1" } << "192.168.3.3";
    // A loopback end is treated like a missing reply, although the probe itself succeeded.
    QTest::newRow("unusable probe end: interface list")
        << "127.0.0.1" << QStringList { "10.0.0.8" } << "10.0.0.8";
}

void TestAddressCheck::choosesLocalAddress()
{
    QFETCH(QString, probe);
    QFETCH(QStringList, interfaces);
    QFETCH(QString, expected);
    FakeNetServer server;
    for (const QString &address : interfaces)
        server.interfaces << QHostAddress(address);
    server.probeAnswer = QHostAddress(probe);
    // Created before the start so that the start's own signal is counted.
    QSignalSpy changed(&server, &TaroNetServer::stateChanged);
    QVERIFY(TaroNetTest::startServer(&server) > 0); // listens on 127.0.0.1: the probe is asked
    QCOMPARE(server.probes, 1);
    QCOMPARE(server.internalAddress(), QHostAddress(expected));
    QCOMPARE(changed.count(), 1); // the start's own; the first address is no change
    // Each row expects a different address, so a line logged by an earlier row cannot satisfy
    // this.
    QVERIFY(m_log.contains(QStringLiteral("update internal address = %1").arg(expected)));
    QCOMPARE(server.netConfig()->localAddress(), QHostAddress(expected));
}

// The start makes the first failed check, and each pass of the loop makes one more. Failure n up
// to 10 arms the timer with n * 10000 ms, from 10 to 100 seconds; the eleventh, made in the last
// pass, gives up.
void TestAddressCheck::retriesThenGivesUp()
{
    FakeNetServer server;
    server.interfaces << ip("169.254.7.7");
    m_log.clear();
    QVERIFY(TaroNetTest::startServer(&server) > 0);
    QVERIFY(server.internalAddress().isNull());
    for (int attempt = 1; attempt <= 10; ++attempt) {
        QVERIFY(server.localTimer()->isActive());
        QCOMPARE(server.localTimer()->interval(), attempt * 10000);
        QCOMPARE(m_log.messages("net-server").filter(QStringLiteral("no valid network")).last(),
            QStringLiteral("no valid network found, retry in %1 seconds").arg(attempt * 10));
        // Stopped by hand so that an active timer in the next pass proves the check has armed it
        // again.
        server.localTimer()->stop();
        server.check(); // what the timer does when it fires
    }
    QVERIFY(!server.localTimer()->isActive());
    QCOMPARE(m_log.messages("net-server").last(),
        QStringLiteral("no valid network found, give up after 10 attempts"));
    server.check(); // a later failed check gives up at once again
    QVERIFY(!server.localTimer()->isActive());
    QCOMPARE(m_log.messages("net-server").last(),
        QStringLiteral("no valid network found, give up after 10 attempts"));

    // Giving up is not final: the link-local entry is still first, but a check that finds a usable
    // address behind it resumes.
    server.interfaces << ip("192.168.2.2");
    server.check();
    QCOMPARE(server.internalAddress(), ip("192.168.2.2"));
    QCOMPARE(m_log.messages("net-server").last(), QStringLiteral("resume networking"));
}

void TestAddressCheck::routerReportCancelsRetry()
{
    FakeNetServer server;
    // With no interfaces and a failing probe, the start leaves a retry pending.
    QVERIFY(TaroNetTest::startServer(&server) > 0);
    QVERIFY(server.localTimer()->isActive());
    auto *config = static_cast<TaroNetConfig *>(server.netConfig());
    config->portMapping()->updateAddress(
        QStringLiteral("192.168.9.9"), QStringLiteral("198.51.100.4"), false);
    // Emitted by hand in place of a router's answer. The server then takes both addresses from the
    // port mapping, and a known local address makes the pending retry needless.
    Q_EMIT config->externalAddressUpdated();
    QVERIFY(!server.localTimer()->isActive());
    QCOMPARE(server.internalAddress(), ip("192.168.9.9"));
    QCOMPARE(server.externalAddress(), ip("198.51.100.4"));
}

void TestAddressCheck::laterChangeReportsNetworkChange()
{
    FakeNetServer server;
    // Both addresses are listed, so the probe end alone decides between them.
    server.interfaces << ip("192.168.1.5") << ip("192.168.1.6");
    server.probeAnswer = ip("192.168.1.5");
    QVERIFY(TaroNetTest::startServer(&server) > 0);
    // Created after the start, whose own signal must not count here.
    QSignalSpy changed(&server, &TaroNetServer::stateChanged);
    server.check();
    QCOMPARE(changed.count(), 0); // the same address: nothing
    server.probeAnswer = ip("192.168.1.6");
    server.check();
    QCOMPARE(server.internalAddress(), ip("192.168.1.6"));
    QCOMPARE(changed.count(), 1);
}

void TestAddressCheck::localChangeChecksAgainIn5Seconds()
{
    FakeNetServer server;
    server.interfaces << ip("192.168.1.5");
    QVERIFY(TaroNetTest::startServer(&server) > 0);
    QVERIFY(!server.localTimer()->isActive());
    // The signal does not check at once but arms the same timer the retries use, here with 5000
    // ms.
    Q_EMIT server.netConfig()->localAddressUpdated();
    QVERIFY(m_log.contains(QStringLiteral("local address changed, try to update in 5 seconds")));
    QVERIFY(server.localTimer()->isActive());
    QCOMPARE(server.localTimer()->interval(), 5000);
}

void TestAddressCheck::sameExternalAddressRestartsCheckTimer()
{
    FakeNetServer server;
    server.interfaces << ip("192.168.1.5");
    QVERIFY(TaroNetTest::startServer(&server) > 0);
    auto *timer = server.findChild<QTimer *>(QStringLiteral("externalCheckTimer"));
    // 1200000 ms are 20 minutes.
    QCOMPARE(timer->interval(), 1200000);
    server.setExternalAddress(ip("198.51.100.4"));
    QVERIFY(!timer->isActive()); // port mapping is off
    server.requestPortMapping();
    // Drops what requestPortMapping() may have logged, so the empty log below speaks for the
    // repeated address alone.
    m_log.clear();
    server.setExternalAddress(ip("198.51.100.4"));
    QVERIFY(timer->isActive());
    QVERIFY(m_log.messages("net-server").isEmpty());
    server.removePortMapping();
    QVERIFY(!timer->isActive());
}

void TestAddressCheck::probesEchoService_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("answered");
    QTest::addColumn<QString>("publicAddress");
    QTest::newRow("address in the reply")
        << QByteArray("HTTP/1.0 200 OK\r\n\r\n<body>Current IP Address: 203.0.113.7</body>") << true
        << "203.0.113.7";
    QTest::newRow("reply without the text")
        << QByteArray("HTTP/1.0 200 OK\r\n\r\nhello") << true << "192.0.2.1";
    QTest::newRow("silent service") << QByteArray() << false << "192.0.2.1";
}

void TestAddressCheck::probesEchoService()
{
    QFETCH(QByteArray, reply);
    QFETCH(bool, answered);
    QFETCH(QString, publicAddress);
    FakeEchoService echo(reply);
    // The short timeout lets the silent row end well within the 5000 ms allowed for the worker.
    echo.use(300);
    QHostAddress localEnd;
    QHostAddress found(QStringLiteral("192.0.2.1"));
    bool result = false;
    // The probe blocks; the stand-in answers from this thread's event loop meanwhile.
    QThread *worker
        = QThread::create([&] { result = TaroNetServer::probeAddresses(&localEnd, &found); });
    // Connected before the thread starts, so a quick finish cannot be missed. Waiting on it also
    // runs the event loop that the echo service needs.
    QSignalSpy done(worker, &QThread::finished);
    worker->start();
    QVERIFY(done.wait(5000));
    delete worker;
    QCOMPARE(result, answered);
    QCOMPARE(found, QHostAddress(publicAddress));
    QCOMPARE(localEnd, answered ? QHostAddress(QHostAddress::LocalHost) : QHostAddress());
    // Holds for the silent row too: the request went out, only the answer was missing.
    QCOMPARE(echo.received, QByteArray("GET / HTTP/1.0\r\n\r\n"));

    TaroNetTest::isolateNetwork(); // a closed port
    QVERIFY(!TaroNetServer::probeAddresses(&localEnd, &found));
}

void TestAddressCheck::publicCheckReportsDifferenceOnly_data()
{
    QTest::addColumn<QString>("probed");
    QTest::addColumn<int>("changes");
    QTest::newRow("same address") << "198.51.100.4" << 0;
    QTest::newRow("other address") << "198.51.100.99" << 1;
}

void TestAddressCheck::publicCheckReportsDifferenceOnly()
{
    QFETCH(QString, probed);
    QFETCH(int, changes);
    FakeNetServer server;
    server.interfaces << ip("192.168.1.5");
    QVERIFY(TaroNetTest::startServer(&server) > 0);
    server.setExternalAddress(ip("198.51.100.4"));
    // No HTTP head here: the text with the address is enough for the check.
    FakeEchoService echo("Current IP Address: " + probed.toLatin1() + "\r\n");
    echo.use();
    QSignalSpy changed(&server, &TaroNetServer::stateChanged);
    QMetaObject::invokeMethod(&server, "checkExternalAddress");
    // Proves the check reached the service, so a count of zero below does not merely mean that
    // nothing ran.
    QTRY_VERIFY(!echo.received.isEmpty());
    QTest::qWait(200); // the queued report, if any, has arrived by now
    QCOMPARE(changed.count(), changes);
    // The probed address is never stored.
    QCOMPARE(server.externalAddress(), ip("198.51.100.4"));
}

TARO_TEST_MAIN(TestAddressCheck)
#include "tst_addresscheck.moc"
