/*
 * Tests how a TaroStreamServer registers with the PIN service, played here by a small HTTP server
 * on the loopback address. For each test a new recording logger, fake service, started stream
 * server and spy on serverPinUpdated are made. A test sets what the fake answers, triggers a
 * registration, then compares the recorded requests, the server's PIN and addresses, and the log
 * lines. The fake signs its answers with a private key whose modulus must match the public key the
 * server uses. The fake and the tests share one thread, so the fake answers only while a test
 * waits in the event loop.
 */
#include "core/tarojson.h"
#include "core/tarorsakey.h"
#include "core/tarosettings.h"
#include "net/tarostreamserver.h"
#include "netconfig/taronetconfig.h"
#include "support/taronettestclient.h"
#include "support/tarorecordinglogger.h"
#include "support/tarotestenv.h"

#include <QElapsedTimer>
#include <QFile>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

namespace {

// The PIN service's own key pair, made for the tests; its public half is "key.pin.public".
TaroRsaKey &serviceKey()
{
    // One key object serves the fake and the tests, read from disk on the first call. The plain
    // flag relies on calls coming from the test thread; the threads of loadsServiceKeyOnce() use
    // only pinServiceKey().
    static TaroRsaKey key;
    static bool loaded = false;
    if (!loaded) {
        QFile file(
            QStringLiteral(PLUME_TEST_SOURCE_DIR "/tests/support/keys/pin-test-private.txt"));
        file.open(QIODevice::ReadOnly);
        key.loadPrivateKey(file.readAll());
        loaded = true;
    }
    return key;
}

// A loopback stand-in of the PIN service: records each registration and answers it with
// the reply set for it, a status code, or nothing at all.
class FakePinService : public QTcpServer
{
public:
    struct Registration
    {
        // Ends before the blank line, so the last header has no "\r\n" after it; a check that
        // includes the line end matches only earlier headers.
        QByteArray head;
        QVariantMap body;
        // Whether the token in the body passed the private key's check for the action "register".
        bool magicOpens = false;
    };

    FakePinService()
    {
        // Port 0 lets the system pick a free port, which url() then reads back through
        // serverPort().
        listen(QHostAddress::LocalHost, 0);
        connect(this, &QTcpServer::newConnection, this, [this] {
            // One newConnection may stand for several waiting connections, so the queue is emptied
            // each time. The socket is the context object, which ends the connection along with
            // it.
            while (QTcpSocket *socket = nextPendingConnection())
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { read(socket); });
        });
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/proc").arg(serverPort())); }

    // What the next registrations get: a reply object (its "magic" made here unless given),
    // or an HTTP status, or silence.
    QVariantMap reply;
    // With a status other than 200 the body is sent empty and the reply map goes unused.
    int status = 200;
    // The request is still recorded, but the connection stays open without an answer, so the
    // client's request remains under way.
    bool silent = false;
    QList<Registration> registrations;

private:
    // Runs on each readyRead and returns early until the whole request has arrived, keeping the
    // partial bytes for the next call.
    void read(QTcpSocket *socket)
    {
        QByteArray &buffer = m_buffers[socket];
        buffer += socket->readAll();
        const int headEnd = buffer.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return;
        const QByteArray head = buffer.left(headEnd);
        // The lower-case copy is only for the search and has the same offsets as the head. 15 is
        // the length of "content-length:"; from "Content-Length: 42\r\n" the text up to the
        // carriage return is " 42", which gives 42. Without the header the length is 0.
        const int at = head.toLower().indexOf("content-length:");
        const int length = at < 0 ? 0 : head.mid(at + 15).split('\r').first().trimmed().toInt();
        // The 4 is the blank line after the head: with headEnd 200 and length 50, parsing waits
        // for 254 bytes.
        if (buffer.size() < headEnd + 4 + length)
            return;
        Registration registration;
        registration.head = head;
        registration.body = TaroJson::fromJson(buffer.mid(headEnd + 4, length)).toMap();
        registration.magicOpens = serviceKey().checkMagicToken(
            registration.body.value(QStringLiteral("magic")).toString(),
            QStringLiteral("register"));
        // Recorded before the check for silence, so a test can wait for a request to arrive even
        // when it gets no answer.
        registrations << registration;
        buffer.clear();
        if (silent)
            return;
        // A copy, so the token made below does not stay in the reply set by the test. An empty
        // "magic" counts as given, because only the presence of the key is tested.
        QVariantMap answer = reply;
        if (!answer.contains(QStringLiteral("magic")))
            answer.insert(
                QStringLiteral("magic"), serviceKey().makeMagicToken(QStringLiteral("register")));
        const QByteArray body = status == 200 ? TaroJson::toJson(answer) : QByteArray();
        socket->write("HTTP/1.1 " + QByteArray::number(status)
            + " X\r\nContent-Type: "
              "application/json\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        // Closes only after the bytes just written have been sent.
        socket->disconnectFromHost();
    }

    // Bytes received so far on each connection, as a request may come in several pieces.
    QHash<QTcpSocket *, QByteArray> m_buffers;
};

} // namespace

// Qt Test calls init() and cleanup() around every test and every data row, so no PIN, address or
// recorded request carries over from one row to the next.
class TestPin : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void sendsRegistration();
    void sendsPinOnceKnownAndPortsOfMapping();
    void takesPinFromValidReply_data();
    void takesPinFromValidReply();
    void takesRemoteOnlyWithoutUsablePublicAddress_data();
    void takesRemoteOnlyWithoutUsablePublicAddress();
    void refusesFailedReplies_data();
    void refusesFailedReplies();
    void countsOnlyTheLastOfTwoRegistrations();
    void delayedRegistrationRestartsAndIsCancelled();
    void reportsTransferTimeOut();
    void sendsNothingWhenSwitchedOffOrNotListening();
    void unregisterEndsRegistration();
    void networkChangeRegistersAgainOnlyWhileActive();
    void stopUnregisters();
    void loadsServiceKeyOnce();

private:
    // Registers and waits for the one serverPinUpdated of the attempt.
    bool registerAndWait();

    // These four are made in init() and deleted in cleanup(); they are null between tests.
    TaroRecordingLogger *m_log = nullptr;
    FakePinService *m_service = nullptr;
    TaroStreamServer *m_server = nullptr;
    QSignalSpy *m_updated = nullptr;
};

void TestPin::initTestCase()
{
    // Requests to the loopback stand-in never go through a proxy of the environment.
    QNetworkProxyFactory::setUseSystemConfiguration(false);
    TaroNetTest::isolateNetwork();
}

void TestPin::init()
{
    // Set again each time because sendsNothingWhenSwitchedOffOrNotListening() switches it off.
    TaroSettings().setValue(QStringLiteral("server/use.pin"), true);
    m_log = new TaroRecordingLogger;
    m_service = new FakePinService;
    m_server = new TaroStreamServer(8888, 10);
    m_server->setNetConfigFactory(TaroNetConfig::factory());
    m_server->setServerUuid(QStringLiteral("uuid:0f0e0d0c-1111-2222-3333-444455556666"));
    // Must come before any registration, so that the request reaches the fake.
    m_server->setPinServiceUrl(m_service->url());
    QVERIFY(TaroNetTest::startServer(m_server) > 0);
    // Made after the start, so the counts in the tests leave out anything signalled while
    // starting.
    m_updated = new QSignalSpy(m_server, &TaroStreamServer::serverPinUpdated);
}

void TestPin::cleanup()
{
    // Reverse order of init(): the spy goes before the server it watches, and the server before
    // the fake it talks to.
    delete m_updated;
    m_updated = nullptr;
    delete m_server;
    m_server = nullptr;
    delete m_service;
    m_service = nullptr;
    delete m_log;
    m_log = nullptr;
}

// True means that the attempt ended with exactly one signal, not that it succeeded: refused
// replies and timeouts signal too.
bool TestPin::registerAndWait()
{
    const int before = m_updated->count();
    m_server->registerPin();
    // The spy's wait() sees only signals emitted after it is called, so this relies on
    // registerPin() reporting later, from the event loop.
    if (!m_updated->wait(10000))
        return false;
    QTest::qWait(50); // a second signal would show here
    return m_updated->count() == before + 1;
}

void TestPin::sendsRegistration()
{
    QVERIFY(registerAndWait());
    QCOMPARE(m_service->registrations.size(), 1);
    const FakePinService::Registration &sent = m_service->registrations.first();
    QVERIFY(sent.head.startsWith("POST /proc HTTP/1.1\r\n"));
    QVERIFY(sent.head.contains("Accept: application/json\r\n"));
    QVERIFY(sent.head.contains("Content-Type: application/json\r\n"));
    const QVariantMap &body = sent.body;
    QCOMPARE(body.value("action").toString(), QStringLiteral("register"));
    QVERIFY(!body.contains("pin")); // no PIN yet
    QCOMPARE(body.value("name").toString(), m_server->serverName());
    QCOMPARE(body.value("host").toString(), QStringLiteral("0.0.0.0"));
    QCOMPARE(body.value("port").toInt(), m_server->serverPort());
    QCOMPARE(body.value("local-port").toInt(), m_server->serverPort());
    QCOMPARE(body.value("local-host").toString(), m_server->internalAddress().toString());
    QCOMPARE(body.value("udn").toString(), m_server->serverUuid());
    QCOMPARE(body.value("uuid").toString(), m_server->serverUuid());
    QVERIFY(sent.magicOpens);
    // The eight fields compared above and "magic"; a field added to the request fails here until
    // the test covers it.
    QCOMPARE(body.size(), 9);
    QVERIFY(m_log->contains(QStringLiteral("register with PIN service started")));
}

void TestPin::sendsPinOnceKnownAndPortsOfMapping()
{
    m_server->setServerPin(QStringLiteral("4711"));
    m_server->setExternalAddress(QHostAddress(QStringLiteral("198.51.100.4")));
    // Emitted by hand in place of a real mapping: the server's own port is now reached from
    // outside through 40001, so "port" changes while "local-port" stays.
    Q_EMIT m_server->netConfig()->portMappingUpdated(false, m_server->serverPort(), 40001);
    QVERIFY(registerAndWait());
    const QVariantMap &body = m_service->registrations.last().body;
    QCOMPARE(body.value("pin").toString(), QStringLiteral("4711"));
    QCOMPARE(body.value("host").toString(), QStringLiteral("198.51.100.4"));
    QCOMPARE(body.value("port").toInt(), 40001);
    QCOMPARE(body.value("local-port").toInt(), m_server->serverPort());
}

void TestPin::takesPinFromValidReply_data()
{
    QTest::addColumn<QVariantMap>("reply");
    QTest::addColumn<QString>("pin");
    QTest::newRow("with pin") << QVariantMap { { "pin", "1234" } } << "1234";
    // A valid reply without a PIN clears the one the server had.
    QTest::newRow("without pin") << QVariantMap() << QString();
}

void TestPin::takesPinFromValidReply()
{
    QFETCH(QVariantMap, reply);
    QFETCH(QString, pin);
    // A PIN that neither row returns, so one left unchanged would show.
    m_server->setServerPin(QStringLiteral("9999"));
    m_service->reply = reply;
    QVERIFY(registerAndWait());
    QCOMPARE(m_server->serverPin(), pin);
    QVERIFY(
        m_log->contains(QStringLiteral("register with PIN service succeed (PIN = %1)").arg(pin)));
}

void TestPin::takesRemoteOnlyWithoutUsablePublicAddress_data()
{
    QTest::addColumn<QString>("known");
    QTest::addColumn<QString>("after");
    QTest::newRow("none known") << QString() << "203.0.113.50";
    QTest::newRow("0.0.0.0 known") << "0.0.0.0"
                                   << "203.0.113.50";
    QTest::newRow("usable address known") << "198.51.100.4"
                                          << "198.51.100.4";
}

void TestPin::takesRemoteOnlyWithoutUsablePublicAddress()
{
    QFETCH(QString, known);
    QFETCH(QString, after);
    if (!known.isEmpty())
        m_server->setExternalAddress(QHostAddress(known));
    m_service->reply = QVariantMap { { "pin", "1" }, { "remote", "203.0.113.50" } };
    QVERIFY(registerAndWait());
    QCOMPARE(m_server->externalAddress(), QHostAddress(after));
}

// Rows with a reply also carry the PIN "1", so a server that took it despite the failure would no
// longer have 8888.
void TestPin::refusesFailedReplies_data()
{
    QTest::addColumn<QVariantMap>("reply");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("line");
    const TaroRsaKey &publicOnly = TaroStreamServer::pinServiceKey();
    // No "magic" is given, so the fake adds a valid one and the error text alone causes the
    // refusal.
    QTest::newRow("error") << QVariantMap { { "error", "name taken" }, { "pin", "1" } } << 200
                           << "register with PIN service failed (name taken)";
    QTest::newRow("no magic") << QVariantMap { { "magic", "" }, { "pin", "1" } } << 200
                              << "register with PIN service failed (invalid magic token)";
    // Made with the right key but for "login": the token must also match the action.
    QTest::newRow("magic of another action") << QVariantMap {
        { "magic", serviceKey().makeMagicToken(QStringLiteral("login")) }, { "pin", "1" }
    } << 200 << "register with PIN service failed (invalid magic token)";
    // A token made from the public half alone, which anyone holding that key could produce, must
    // not pass as the service's.
    QTest::newRow("magic not made by the service") << QVariantMap {
        { "magic", publicOnly.makeMagicToken(QStringLiteral("register")) }, { "pin", "1" }
    } << 200 << "register with PIN service failed (invalid magic token)";
    // The log carries Qt's error number, 401 for InternalServerError, not the HTTP status 500.
    QTest::newRow("HTTP error") << QVariantMap() << 500
                                << QStringLiteral("register with PIN service failed (err = %1)")
                                       .arg(int(QNetworkReply::InternalServerError));
}

void TestPin::refusesFailedReplies()
{
    QFETCH(QVariantMap, reply);
    QFETCH(int, status);
    QFETCH(QString, line);
    m_server->setServerPin(QStringLiteral("8888"));
    m_service->reply = reply;
    m_service->status = status;
    QVERIFY(registerAndWait());
    QCOMPARE(m_server->serverPin(), QStringLiteral("8888")); // a failure keeps the PIN
    QCOMPARE(m_log->messages("net-server").last(), line);
}

void TestPin::countsOnlyTheLastOfTwoRegistrations()
{
    m_service->silent = true;
    m_server->registerPin();
    // The first request must have arrived before silence ends, or it would be answered as well.
    QTRY_COMPARE(m_service->registrations.size(), 1);
    m_service->silent = false;
    m_service->reply = QVariantMap { { "pin", "2222" } };
    QVERIFY(registerAndWait());
    QCOMPARE(m_service->registrations.size(), 2);
    QCOMPARE(m_server->serverPin(), QStringLiteral("2222"));
    // The replaced attempt gives no signal of its own, so two requests lead to one.
    QCOMPARE(m_updated->count(), 1);
}

void TestPin::delayedRegistrationRestartsAndIsCancelled()
{
    constexpr int kDelayMs = 1000;
    m_server->setPinRegistrationDelay(kDelayMs);
    auto *timer = m_server->findChild<QTimer *>(QStringLiteral("pinRegistrationTimer"));
    QVERIFY(timer && timer->isSingleShot());
    // A precise timer never fires early, so the delay can be checked to the millisecond.
    QCOMPARE(timer->timerType(), Qt::PreciseTimer);
    m_server->registerPinLater();
    // Halfway through the first countdown, a second call starts it again.
    QTRY_VERIFY(!timer->isActive() || timer->remainingTime() <= kDelayMs / 2);
    // The wait above also ends when the timer has stopped, which would leave no countdown to
    // restart.
    QVERIFY2(timer->isActive(), "the first countdown ended before the second call");
    QElapsedTimer sinceSecond;
    // Started before the second call, so the measured time cannot come out shorter than the delay.
    // Had the first countdown run on, the signal would come after about 500 ms and fail the check
    // for 1000.
    sinceSecond.start();
    m_server->registerPinLater();
    QVERIFY(m_updated->wait(10000));
    QVERIFY2(sinceSecond.elapsed() >= kDelayMs, qPrintable(QString::number(sinceSecond.elapsed())));
    QTest::qWait(400);
    QCOMPARE(m_service->registrations.size(), 1);
    QCOMPARE(m_updated->count(), 1);

    // A registration in between cancels the delayed one.
    m_server->registerPinLater();
    // An immediate registration stops the pending timer, so the total becomes 2: one delayed, one
    // direct.
    QVERIFY(registerAndWait());
    QVERIFY(!timer->isActive());
    QTest::qWait(400);
    QCOMPARE(m_service->registrations.size(), 2);

    // The real delay is 30 s.
    m_server->setPinRegistrationDelay(TaroStreamServer::kPinRegistrationDelay);
    m_server->registerPinLater();
    QCOMPARE(timer->interval(), 30000);
    // Unregistering also stops a countdown, so the test need not wait out the 30 s.
    m_server->unregisterPin();
    QVERIFY(!timer->isActive());
}

void TestPin::reportsTransferTimeOut()
{
    m_service->silent = true;
    // Short enough for a test; with the 5 % allowance below, anything from 285 ms on is accepted.
    m_server->setPinTransferTimeout(300);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(registerAndWait());
    // Qt's transfer timeout runs on a coarse timer, which may fire up to 5 % early.
    QVERIFY2(clock.elapsed() >= 300 * 95 / 100, qPrintable(QString::number(clock.elapsed())));
    // Qt ends a request that exceeds its transfer timeout with OperationCanceledError, so the log
    // shows that number.
    QCOMPARE(m_log->messages("net-server").last(),
        QStringLiteral("register with PIN service failed (err = %1)")
            .arg(int(QNetworkReply::OperationCanceledError)));
}

void TestPin::sendsNothingWhenSwitchedOffOrNotListening()
{
    TaroSettings().setValue(QStringLiteral("server/use.pin"), false);
    m_server->registerPin();
    Q_EMIT m_server->netConfig()->portMappingCompleted(); // a mapping pass reports
    // The third trigger after the direct call and the mapping pass: a delay of 10 ms would run out
    // well within the 200 ms wait.
    m_server->setPinRegistrationDelay(10);
    m_server->registerPinLater();
    QTest::qWait(200);
    QCOMPARE(m_service->registrations.size(), 0);
    QCOMPARE(m_updated->count(), 0);
    QVERIFY(!m_log->contains(QStringLiteral("register with PIN service started")));

    // Switched on again, so that only the stopped server can hold the registration back.
    TaroSettings().setValue(QStringLiteral("server/use.pin"), true);
    QVERIFY(TaroNetTest::stopServer(m_server));
    // Stopping signals serverPinUpdated itself, as stopUnregisters() shows, so the count starts
    // again from 0.
    m_updated->clear();
    m_server->registerPin();
    QTest::qWait(100);
    QCOMPARE(m_service->registrations.size(), 0);
    QCOMPARE(m_updated->count(), 0);
}

void TestPin::unregisterEndsRegistration()
{
    m_service->reply = QVariantMap { { "pin", "3333" } };
    QVERIFY(registerAndWait());
    // Silence keeps the second request open, so unregisterPin() finds one to drop.
    m_service->silent = true;
    m_server->registerPin();
    QTRY_COMPARE(m_service->registrations.size(), 2);
    m_server->unregisterPin(); // drops the request under way
    // One signal from the first registration and one from unregisterPin(), which emits before it
    // returns. The wait below would show a third from the dropped request.
    QCOMPARE(m_updated->count(), 2);
    QVERIFY(m_log->contains(QStringLiteral("unregister with PIN service")));
    QTest::qWait(100);
    QCOMPARE(m_updated->count(), 2);
    QCOMPARE(m_server->serverPin(), QStringLiteral("3333")); // the PIN stays
}

void TestPin::networkChangeRegistersAgainOnlyWhileActive()
{
    // Called by name through the meta-object. A wrong name would only make the call fail, and this
    // part would still pass; the same call after a registration, which must send a second request,
    // shows that the name is right.
    QMetaObject::invokeMethod(m_server, "onNetworkChanged");
    QTest::qWait(100);
    QCOMPARE(m_service->registrations.size(), 0); // never registered: not active

    QVERIFY(registerAndWait());
    QMetaObject::invokeMethod(m_server, "onNetworkChanged");
    QTRY_COMPARE(m_service->registrations.size(), 2);
    QTRY_COMPARE(m_updated->count(), 2);

    // Ends the active state, so the next network change sends nothing and the total stays at 2.
    m_server->unregisterPin();
    QMetaObject::invokeMethod(m_server, "onNetworkChanged");
    QTest::qWait(100);
    QCOMPARE(m_service->registrations.size(), 2);

    // A port-mapping update still registers, the registration being switched on.
    Q_EMIT m_server->netConfig()->portMappingCompleted();
    QTRY_COMPARE(m_service->registrations.size(), 3);
}

void TestPin::stopUnregisters()
{
    QVERIFY(TaroNetTest::stopServer(m_server));
    // Stopping signals once even though nothing was ever registered, and has done so by the time
    // stopServer() returns.
    QCOMPARE(m_updated->count(), 1);
    QVERIFY(m_log->contains(QStringLiteral("unregister with PIN service")));
    QCOMPARE(m_service->registrations.size(), 0);
}

void TestPin::loadsServiceKeyOnce()
{
    // Each thread writes only its own element, so no lock is needed. The array is captured by
    // reference and must outlive the threads, which the waits below ensure.
    const TaroRsaKey *seen[4] = {};
    QList<QThread *> threads;
    for (int i = 0; i < 4; ++i)
        threads << QThread::create([&seen, i] { seen[i] = &TaroStreamServer::pinServiceKey(); });
    for (QThread *thread : threads)
        thread->start();
    for (QThread *thread : threads) {
        // A QThread must have finished before it is deleted, and waiting also makes its write to
        // the array visible here.
        thread->wait();
        delete thread;
    }
    for (const TaroRsaKey *key : seen)
        QCOMPARE(key, &TaroStreamServer::pinServiceKey());
    // The server's key must lack the private half, yet share its modulus with the fake's key;
    // otherwise the fake's tokens would not be accepted.
    QVERIFY(TaroStreamServer::pinServiceKey().isPublicOnly());
    QCOMPARE(TaroStreamServer::pinServiceKey().modulusHex(), serviceKey().modulusHex());
}

TARO_TEST_MAIN(TestPin)
#include "tst_pin.moc"
