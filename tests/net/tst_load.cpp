#include "core/tarojson.h"
#include "net/taronethandler.h"
#include "net/taronetrequest.h"
#include "net/taronetresponse.h"
#include "net/taronetserver.h"
#include "net/taronetserverloop.h"
#include "proc/taroprochandler.h"
#include "support/taronetloadclient.h"
#include "support/taronettestclient.h"
#include "support/tarorecordinglogger.h"
#include "support/tarotestenv.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

using TaroNetTest::pipelined;
using TaroNetTest::probeThroughout;
using TaroNetTest::RawClient;
using TaroNetTest::ReluctantClient;
using TaroNetTest::Reply;
using TaroNetTest::timeFreshRequest;

namespace {

// Answers every path with a body naming it.
class TrivialHandler : public TaroNetHandler
{
public:
    TrivialHandler()
        : TaroNetHandler(QRegularExpression(QStringLiteral("/load/.*")))
    {
    }
    void handleRequest(TaroNetRequest *request, TaroNetResponse *response) override
    {
        ++served;
        sendContent(request, response, "ok " + request->url().path().toUtf8(),
            QStringLiteral("text/plain"), true);
    }
    std::atomic<int> served { 0 };
};

// Holds its request until released; counts how many are held.
class HoldHandler : public TaroNetHandler
{
public:
    HoldHandler()
        : TaroNetHandler(QRegularExpression(QStringLiteral("/hold")))
    {
    }
    void handleRequest(TaroNetRequest *, TaroNetResponse *response) override
    {
        ++entered;
        while (!released.load())
            QThread::msleep(2);
        response->write(QByteArray("held"));
    }
    std::atomic<int> entered { 0 };
    std::atomic<bool> released { false };
};

// Answers /pad/<n> with a 16 KiB body that starts with its path.
class PaddedHandler : public TaroNetHandler
{
public:
    static const int kBodySize = 16384;
    PaddedHandler()
        : TaroNetHandler(QRegularExpression(QStringLiteral("/pad/.*")))
    {
    }
    static QByteArray bodyFor(const QByteArray &path)
    {
        QByteArray body = "pad " + path + ' ';
        body.append(QByteArray(kBodySize - body.size(), '.'));
        return body;
    }
    void handleRequest(TaroNetRequest *request, TaroNetResponse *response) override
    {
        ++served;
        sendContent(request, response, bodyFor(request->url().path().toUtf8()),
            QStringLiteral("text/plain"), false);
    }
    std::atomic<int> served { 0 };
};

// Answers /big with a body of the asked length ("/big/<bytes>"), written until a write fails.
class BigHandler : public TaroNetHandler
{
public:
    BigHandler()
        : TaroNetHandler(QRegularExpression(QStringLiteral("/big/[0-9]+")))
    {
    }
    void handleRequest(TaroNetRequest *request, TaroNetResponse *response) override
    {
        const qint64 length = request->url().path().mid(5).toLongLong();
        response->setHeader("Content-Length", length);
        const QByteArray piece(65536, 'b');
        qint64 written = 0;
        while (written < length) {
            const int size = int(qMin<qint64>(piece.size(), length - written));
            if (!response->write(piece.constData(), size)) {
                writesFailed = true;
                break;
            }
            written += size;
        }
        ++finished;
    }
    std::atomic<bool> writesFailed { false };
    std::atomic<int> finished { 0 };
};

// A JSON command that answers its action at once: its body is read by the command base.
class EchoCommand : public TaroProcHandler
{
public:
    EchoCommand()
        : TaroProcHandler(QRegularExpression(QStringLiteral("/proc/echo")))
    {
    }
    bool handleAction(const QUrl &, const QString &action, QVariantMap &map) override
    {
        map.insert(QStringLiteral("echoed"), action);
        return true;
    }
    static QByteArray request()
    {
        const QByteArray body("{\"action\":\"probe\"}");
        return "POST /proc/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    }
    static QByteArray reply()
    {
        return TaroJson::toJson(QVariantMap { { QStringLiteral("action"), QStringLiteral("probe") },
            { QStringLiteral("echoed"), QStringLiteral("probe") } });
    }
};

// `request` `count` times, back to back.
QByteArray repeated(const QByteArray &request, int count)
{
    QByteArray requests;
    for (int i = 0; i < count; ++i)
        requests += request;
    return requests;
}

// The loopback addresses <network><first> onwards, `count` of them.
QList<QByteArray> loopbackAddresses(int first, int count, const QByteArray &network = "127.0.0.")
{
    QList<QByteArray> addresses;
    for (int i = 0; i < count; ++i)
        addresses << network + QByteArray::number(first + i);
    return addresses;
}

// How the crowd of connections around a fresh client behaves.
enum class Crowd { Silent, Trickling, IdleKeptAlive };

// Many connections that each hold a server connection without asking for work: silent ones,
// ones that send one byte of a head every second, or kept-alive ones idle after an answer.
class CrowdClients : public QObject
{
public:
    CrowdClients(Crowd kind, int count, int port)
        : m_kind(kind)
    {
        for (int i = 0; i < count; ++i) {
            auto *socket = new QTcpSocket(this);
            socket->connectToHost(QHostAddress::LocalHost, quint16(port));
            if (socket->waitForConnected(5000))
                ++m_connected;
            m_sockets << socket;
            if (kind == Crowd::IdleKeptAlive) {
                // One answered request each, then silence on the open connection.
                socket->write("GET /load/idle HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
                socket->flush();
            }
        }
        if (kind == Crowd::IdleKeptAlive) {
            for (QTcpSocket *socket : qAsConst(m_sockets)) {
                const QByteArray reply = TaroNetTest::readUntilEnd(socket, "ok /load/idle");
                if (reply.startsWith("HTTP/1.1 200 OK\r\n"))
                    ++m_answered;
            }
        }
        if (kind == Crowd::Trickling) {
            connect(&m_ticks, &QTimer::timeout, this, [this] { trickle(); });
            m_ticks.start(1000);
            trickle();
        }
    }
    int connected() const { return m_connected; }
    int answered() const { return m_answered; }
    int sent() const { return m_sent; }

private:
    void trickle()
    {
        static const QByteArray head("GET /load/slow HTTP/1.1\r\nX-Padding: ");
        for (QTcpSocket *socket : qAsConst(m_sockets)) {
            if (socket->state() != QAbstractSocket::ConnectedState)
                continue;
            socket->write(m_sent < head.size() ? head.mid(m_sent, 1) : QByteArray("x"));
            socket->flush();
        }
        ++m_sent;
    }

    const Crowd m_kind;
    QList<QTcpSocket *> m_sockets;
    QTimer m_ticks;
    int m_connected = 0;
    int m_answered = 0;
    int m_sent = 0;
};

const QByteArray kFreshRequest("GET /load/fresh HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
const QByteArray kFreshBody("ok /load/fresh");

// Starts `server` on a free port with `handlers`; the port, or 0. `oneHost`: one test host plays
// every client, so it may hold as many connections as the server.
int startWith(TaroNetServer *server, const QList<QSharedPointer<TaroNetHandler>> &handlers,
    bool oneHost = false)
{
    if (oneHost)
        server->loop()->setAddressLimit(server->loop()->maxConnections());
    for (const QSharedPointer<TaroNetHandler> &handler : handlers)
        server->registerHandler(handler);
    return TaroNetTest::startServer(server);
}

class LoadClient;
bool allFinishedOf(const QList<LoadClient *> &clients);

// One kept-alive client driven by the event loop: sends a request, checks the reply, repeats.
// A closing client asks for every request on a fresh connection that the server closes.
class LoadClient : public QObject
{
public:
    LoadClient(int id, int requests, int port, bool closing = false)
        : m_id(id)
        , m_requests(requests)
        , m_port(port)
        , m_closing(closing)
    {
        connect(&m_socket, &QTcpSocket::connected, this, [this] { sendNext(); });
        connect(&m_socket, &QTcpSocket::readyRead, this, [this] { onData(); });
        connect(&m_socket, &QTcpSocket::disconnected, this, [this] {
            if (m_closing && m_answered && m_done < m_requests) {
                m_answered = false;
                QMetaObject::invokeMethod(
                    this,
                    [this] { m_socket.connectToHost(QHostAddress::LocalHost, quint16(m_port)); },
                    Qt::QueuedConnection);
            } else if (m_done < m_requests) {
                fail(QStringLiteral("closed after %1 replies").arg(m_done));
            }
        });
        m_socket.connectToHost(QHostAddress::LocalHost, quint16(port));
    }
    bool finished() const { return m_done == m_requests || !m_error.isEmpty(); }
    QString error() const { return m_error; }
    int done() const { return m_done; }
    bool sameConnection() const { return m_connects == 1; }

private:
    QByteArray path() const
    {
        return "/load/" + QByteArray::number(m_id) + '/' + QByteArray::number(m_done);
    }
    void sendNext()
    {
        if (m_socket.state() == QAbstractSocket::ConnectedState && m_done == 0)
            ++m_connects;
        m_socket.write("GET " + path() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            + (m_closing ? "Connection: close\r\n\r\n" : "\r\n"));
    }
    void fail(const QString &message)
    {
        if (m_error.isEmpty())
            m_error = QStringLiteral("client %1: %2").arg(m_id).arg(message);
        m_socket.abort();
    }
    void onData()
    {
        m_buffer += m_socket.readAll();
        for (;;) {
            const int headEnd = m_buffer.indexOf("\r\n\r\n");
            if (headEnd < 0)
                return;
            const QByteArray whole = m_buffer.left(headEnd);
            if (!whole.startsWith("HTTP/1.1 200 OK\r\n"))
                return fail(QString::fromLatin1(whole));
            if (!whole.contains("Content-Length: "))
                return fail(QStringLiteral("no length"));
            QByteArray head;
            QByteArray body;
            if (!TaroNetTest::takeReply(&m_buffer, &head, &body))
                return;
            if (body != "ok " + path())
                return fail(QStringLiteral("wrong body ") + QString::fromLatin1(body));
            if (++m_done == m_requests) {
                m_socket.disconnectFromHost();
                return;
            }
            if (m_closing) {
                m_answered = true; // the next request goes once the server has closed
                return;
            }
            sendNext();
        }
    }

    QTcpSocket m_socket;
    QByteArray m_buffer;
    const int m_id;
    const int m_requests;
    const int m_port;
    const bool m_closing;
    bool m_answered = false;
    int m_done = 0;
    int m_connects = 0;
    QString m_error;
};

bool allFinishedOf(const QList<LoadClient *> &clients)
{
    return std::all_of(
        clients.cbegin(), clients.cend(), [](const LoadClient *c) { return c->finished(); });
}

} // namespace

class TestLoad : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        TaroNetTest::isolateNetwork();
        TaroNetTest::raiseDescriptorLimit();
    }
    void servesManyKeptAliveClients();
    void servesManyClosingClients();
    void answersFreshClientBesideIdleCrowd_data();
    void answersFreshClientBesideIdleCrowd();
    void servesEveryKeptAliveClientAtOnce();
    void closesTricklingHeadAtItsDeadline();
    void answersBusyWhenEveryConnectionIsServed();
    void answersBusyInFullBeforeClosing();
    void makesRoomFromSilentConnectionsFirst();
    void answersFreshClientBesideSlowReaders();
    void answersPipelinedRequestsAsFastAsTheyAreRead();
    void closesConnectionWhosePeerTakesNothing_data();
    void closesConnectionWhosePeerTakesNothing();
    void keepsSlowButSteadyReader();
    void capsConnectionsPerClientAddress();
    void makesRoomFromWaitingRequestsFirst();
    void holdsNoThreadWhileKeptAliveBodyComes();
    void answersProbesBesideSlowBodies_data();
    void answersProbesBesideSlowBodies();
    void answersProbesBesideBusyStreams_data();
    void answersProbesBesideBusyStreams();
};

void TestLoad::servesManyKeptAliveClients()
{
    const int clientCount = 100;
    const int requestsEach = 50;
    TaroNetServer server(8888, 100);
    auto handler = QSharedPointer<TrivialHandler>::create();
    const int port = startWith(&server, { handler }, true);
    QVERIFY(port > 0);

    QElapsedTimer clock;
    clock.start();
    QList<LoadClient *> clients;
    for (int i = 0; i < clientCount; ++i)
        clients << new LoadClient(i, requestsEach, port);
    const auto allFinished = [&] { return allFinishedOf(clients); };
    // By the clock: QTRY counts its steps and, failing, waits twice as long again, past the
    // test function's watchdog; the checks below name a client that never finished.
    (void)QTest::qWaitFor(allFinished, 120000);
    const qint64 elapsed = clock.elapsed();

    for (const LoadClient *client : qAsConst(clients)) {
        QVERIFY2(client->error().isEmpty(), qPrintable(client->error()));
        QCOMPARE(client->done(), requestsEach);
        QVERIFY(client->sameConnection());
    }
    QCOMPARE(handler->served.load(), clientCount * requestsEach);
    qDeleteAll(clients);
    qInfo("%d requests on %d connections in %lld ms", clientCount * requestsEach, clientCount,
        elapsed);

    // Every connection ends once its client has gone.
    QTRY_VERIFY_WITH_TIMEOUT(!server.loop()->hasActiveRunners(), 20000);
    QVERIFY(TaroNetTest::stopServer(&server));
}

void TestLoad::servesManyClosingClients()
{
    // Each request on a connection of its own, whose whole head comes at once: the server hands
    // it on from within the socket's signal and its runner closes and deletes it right away.
    const int clientCount = 50;
    const int requestsEach = 40;
    TaroNetServer server(8888, 100);
    auto handler = QSharedPointer<TrivialHandler>::create();
    const int port = startWith(&server, { handler }, true);
    QVERIFY(port > 0);

    QList<LoadClient *> clients;
    for (int i = 0; i < clientCount; ++i)
        clients << new LoadClient(i, requestsEach, port, true);
    const auto allFinished = [&] { return allFinishedOf(clients); };
    (void)QTest::qWaitFor(allFinished, 120000);
    for (const LoadClient *client : qAsConst(clients)) {
        QVERIFY2(client->error().isEmpty(), qPrintable(client->error()));
        QCOMPARE(client->done(), requestsEach);
    }
    QCOMPARE(handler->served.load(), clientCount * requestsEach);
    qDeleteAll(clients);
    QTRY_VERIFY_WITH_TIMEOUT(!server.loop()->hasActiveRunners(), 20000);
    QVERIFY(TaroNetTest::stopServer(&server));
}

void TestLoad::answersFreshClientBesideIdleCrowd_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("count");
    QTest::newRow("500 silent connections") << int(Crowd::Silent) << 500;
    QTest::newRow("100 connections sending a byte a second") << int(Crowd::Trickling) << 100;
    QTest::newRow("100 idle kept-alive connections") << int(Crowd::IdleKeptAlive) << 100;
}

void TestLoad::answersFreshClientBesideIdleCrowd()
{
    QFETCH(int, kind);
    QFETCH(int, count);
    TaroNetServer server(8888, 100);
    auto handler = QSharedPointer<TrivialHandler>::create();
    const int port = startWith(&server, { handler }, true);
    QVERIFY(port > 0);

    CrowdClients crowd(Crowd(kind), count, port);
    QCOMPARE(crowd.connected(), count);
    if (Crowd(kind) == Crowd::IdleKeptAlive)
        QCOMPARE(crowd.answered(), count);
    if (Crowd(kind) == Crowd::Trickling)
        QTRY_VERIFY_WITH_TIMEOUT(crowd.sent() >= 3, 10000);
    else
        QTest::qWait(200);
    QTRY_VERIFY(!server.loop()->hasActiveRunners());
    QVERIFY(server.loop()->openConnections() <= 100);

    // Several fresh clients in turn, while the crowd goes on: each within a bound a loaded
    // machine keeps, far below the head time-out a server stuck behind the crowd would wait.
    const int answerLimit = 3000;
    const QString failure = probeThroughout(
        port, kFreshRequest, kFreshBody, QHostAddress(), 5, 100, answerLimit, nullptr);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QVERIFY(TaroNetTest::stopServer(&server));
}

void TestLoad::servesEveryKeptAliveClientAtOnce()
{
    // More clients than pool threads, each keeping its connection open between requests.
    const int clientCount = 100;
    const int requestsEach = 3;
    TaroNetServer server(8888, 100);
    auto handler = QSharedPointer<TrivialHandler>::create();
    const int port = startWith(&server, { handler }, true);
    QVERIFY(port > 0);

    QList<QTcpSocket *> clients;
    for (int i = 0; i < clientCount; ++i) {
        auto *socket = new QTcpSocket;
        clients << socket;
        socket->connectToHost(QHostAddress::LocalHost, quint16(port));
        QVERIFY(socket->waitForConnected(5000));
    }
    QElapsedTimer clock;
    clock.start();
    for (int round = 0; round < requestsEach; ++round) {
        for (QTcpSocket *socket : qAsConst(clients))
            socket->write("GET /load/k HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        for (int i = 0; i < clientCount; ++i) {
            QTcpSocket *socket = clients.at(i);
            const QByteArray reply = TaroNetTest::readUntilEnd(socket, "ok /load/k");
            QVERIFY2(reply.startsWith("HTTP/1.1 200 OK\r\n") && reply.endsWith("ok /load/k"),
                qPrintable(QStringLiteral("client %1, round %2: %3")
                               .arg(i)
                               .arg(round)
                               .arg(QString::fromLatin1(reply))));
            QCOMPARE(socket->state(), QAbstractSocket::ConnectedState);
        }
    }
    // Far below the idle wait of 55 s that a held pool thread would cost the second half.
    QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(handler->served.load(), clientCount * requestsEach);
    QCOMPARE(server.loop()->openConnections(), clientCount);
    qDeleteAll(clients);
    QTRY_COMPARE_WITH_TIMEOUT(server.loop()->openConnections(), 0, 10000);
    QVERIFY(TaroNetTest::stopServer(&server));
}

void TestLoad::closesTricklingHeadAtItsDeadline()
{
    TaroNetServer server(8888, 100);
    server.loop()->setHeadTimeout(800);
    const int port = startWith(&server, { QSharedPointer<TrivialHandler>::create() });
    QVERIFY(port > 0);

    RawClient trickling;
    QVERIFY(trickling.connectTo(port));
    const QByteArray head("GET /load/slow HTTP/1.1\r\nX-Padding: ");
    QElapsedTimer clock;
    clock.start();
    int sent = 0;
    // A byte every 100 ms would keep a per-read time-out alive for ever.
    while (
        trickling.socket().state() == QAbstractSocket::ConnectedState && clock.elapsed() < 10000) {
        trickling.socket().write(sent < head.size() ? head.mid(sent, 1) : QByteArray("x"));
        trickling.socket().flush();
        ++sent;
        QVERIFY(!server.loop()->hasActiveRunners());
        if (trickling.socket().waitForDisconnected(100))
            break;
    }
    const qint64 elapsed = clock.elapsed();
    QCOMPARE(trickling.socket().state(), QAbstractSocket::UnconnectedState);
    // At the head's deadline, with room for a loaded machine, well before the trickle ends.
    QVERIFY2(elapsed >= 700 && elapsed < 5000, qPrintable(QString::number(elapsed)));
    QTRY_COMPARE(server.loop()->openConnections(), 0);
    QVERIFY(TaroNetTest::stopServer(&server));
}

void TestLoad::answersBusyWhenEveryConnectionIsServed()
{
    const int limit = 8;
    TaroNetServer server(8888, limit);
    auto hold = QSharedPointer<HoldHandler>::create();
    // A check that fails while requests are held must not leave the server's stop waiting on
    // them for ever.
    const auto releaseHeld = qScopeGuard([&hold] { hold->released = true; });
    const int port = startWith(&server, { hold });
    QVERIFY(port > 0);

    QList<RawClient *> held;
    for (int i = 0; i < limit; ++i) {
        auto *client = new RawClient;
        held << client;
        QVERIFY(client->connectTo(port));
        QVERIFY(client->send("GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    }
    // Half run on the pool, half wait for a thread: all of them are open connections. Until
    // the loop has handed the last head on, that connection still looks silent, and the
    // newcomer would take its place.
    QTRY_COMPARE(server.loop()->threadsHeld(), limit);
    QTRY_COMPARE(hold->entered.load(), limit / 2);
    QCOMPARE(server.loop()->openConnections(), limit);
    QCOMPARE(TaroNetTest::exchangeUntilClosed(port, "GET /hold HTTP/1.1\r\n\r\n"),
        QByteArray("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n"
                   "Connection: close\r\n\r\n"));

    hold->released = true;
    for (RawClient *client : qAsConst(held)) {
        Reply reply;
        QVERIFY(client->readReply(&reply));
        QCOMPARE(reply.body, QByteArray("held"));
    }
    // Served and idle again, the connections make room for a newcomer.
    RawClient newcomer;
    QVERIFY(newcomer.connectTo(port));
    QVERIFY(newcomer.send("GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    Reply reply;
    QVERIFY(newcomer.readReply(&reply));
    QCOMPARE(reply.status, 200);
    qDeleteAll(held);
    QVERIFY(TaroNetTest::stopServer(&server));
}

void TestLoad::answersBusyInFullBeforeClosing()
{
    const int limit = 2;
    TaroNetServer server(8888, limit);
    auto hold = QSharedPointer<HoldHandler>::create();
    const auto releaseHeld = qScopeGuard([&hold] { hold->released = true; });
    const int port = startWith(&server, { hold });
    QVERIFY(port > 0);
    QList<RawClient *> held;
    for (int i = 0; i < limit; ++i) {
        auto *client = new RawClient;
        held << client;
        QVERIFY(client->connectTo(port));
        QVERIFY(client->send("GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    }
    QTRY_COMPARE(server.loop()->threadsHeld(), limit);
    // A newcomer with far more to say than the answer reads: closing on its unread requests
    // would reset the connection, and the reset could overtake the answer.
    ReluctantClient newcomer;
    QVERIFY(newcomer.connectTo("127.0.0.3", port));
    newcomer.send(repeated("GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 2000));
    QDeadlineTimer deadline(10000);
    bool open = true;
    while (open && !deadline.hasExpired()) {
        newcomer.pump();
        open = newcomer.read(50);
    }
    QVERIFY(!open);
    QCOMPARE(newcomer.received(),
        QByteArray("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n"
                   "Connection: close\r\n\r\n"));
    hold->released = true;
    qDeleteAll(held);
    QVERIFY(TaroNetTest::stopServer(&server));
}

void TestLoad::makesRoomFromSilentConnectionsFirst()
{
    const int limit = 8;
    TaroNetServer server(8888, limit);
    // Refused clients that say nothing are told so after this wait.
    server.loop()->setBusyAnswerWait(1000);
    const int port = startWith(&server, { QSharedPointer<TrivialHandler>::create() });
    QVERIFY(port > 0);

    // Clients that were served keep their idle connections through a flood of silent ones.
    QList<RawClient *> served;
    for (int i = 0; i < limit / 2; ++i) {
        auto *client = new RawClient;
        served << client;
        QVERIFY(client->connectTo(port));
        QVERIFY(client->send("GET /load/a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        Reply reply;
        QVERIFY(client->readReply(&reply));
        QCOMPARE(reply.status, 200);
    }
    QList<QTcpSocket *> silent;
    for (int i = 0; i < 5 * limit; ++i) {
        auto *socket = new QTcpSocket;
        silent << socket;
        socket->connectToHost(QHostAddress::LocalHost, quint16(port));
        QVERIFY(socket->waitForConnected(5000));
    }
    // The loop takes the flood in its own time, on a loaded machine well after the last one
    // connected: it tells each it refuses so (some only after the busy answer's wait), and
    // keeps as many as the limit leaves. Counting open connections before it took them all
    // would read a moment early; a kept one that just ends is a fault of the server.
    const int kept = limit - int(served.size());
    const auto count = [&silent](bool answered) {
        return int(std::count_if(silent.cbegin(), silent.cend(), [answered](QTcpSocket *socket) {
            return answered ? socket->bytesAvailable() > 0
                            : socket->bytesAvailable() == 0
                    && socket->state() != QAbstractSocket::ConnectedState;
        }));
    };
    const bool allTaken = QTest::qWaitFor(
        [&] {
            return count(true) == silent.size() - kept && server.loop()->openConnections() == limit;
        },
        60000);
    const int servedOpen = int(std::count_if(served.cbegin(), served.cend(), [](RawClient *client) {
        return client->socket().state() == QAbstractSocket::ConnectedState;
    }));
    QVERIFY2(allTaken && count(false) == 0 && servedOpen == served.size(),
        qPrintable(QStringLiteral("of %1 silent connections %2 were refused and %3 closed without "
                                  "an answer, %4 of %5 served ones are open; %6 open where %7 "
                                  "were expected")
                       .arg(silent.size())
                       .arg(count(true))
                       .arg(count(false))
                       .arg(servedOpen)
                       .arg(served.size())
                       .arg(server.loop()->openConnections())
                       .arg(limit)));
    for (RawClient *client : qAsConst(served)) {
        QCOMPARE(client->socket().state(), QAbstractSocket::ConnectedState);
        QVERIFY(client->send("GET /load/b HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        Reply reply;
        QVERIFY(client->readReply(&reply));
        QCOMPARE(reply.body, QByteArray("ok /load/b"));
    }
    qDeleteAll(served);
    qDeleteAll(silent);
    QVERIFY(TaroNetTest::stopServer(&server));
}

void TestLoad::answersFreshClientBesideSlowReaders()
{
    // Sixty connections that each ask for thousands of answers and never read one.
    const int attackers = 60;
    TaroNetServer server(8888, 100);
    auto padded = QSharedPointer<PaddedHandler>::create();
    const int port = startWith(&server, { padded, QSharedPointer<TrivialHandler>::create() });
    QVERIFY(port > 0);

    TaroNetTest::ReluctantCrowd attack;
    QVERIFY(attack.connect({ "127.0.0.1" }, attackers, port, pipelined("/pad/", 2000)));
    // Another host is answered at once throughout: within a bound a loaded machine keeps, far
    // below the stall of a server whose threads all wait on clients that do not read.
    const int answerLimit = 3000;
    const QString failure = probeThroughout(port, kFreshRequest, kFreshBody,
        QHostAddress("127.0.0.2"), 15, 100, answerLimit, [&attack] { attack.pump(); });
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    // The attack holds no pool thread, nor more connections than one address may; the loop
    // notices the last probe's close in its own time.
    QTRY_VERIFY_WITH_TIMEOUT(!server.loop()->hasActiveRunners(), 20000);
    QTRY_VERIFY2_WITH_TIMEOUT(server.loop()->openConnections() <= server.loop()->addressLimit(),
        qPrintable(QString::number(server.loop()->openConnections())), 20000);
    QVERIFY(padded->served.load() < attackers * 2000);
    attack.clear();
    QVERIFY(TaroNetTest::stopServer(&server));
}

void TestLoad::answersPipelinedRequestsAsFastAsTheyAreRead()
{
    const int requests = 400; // 6.4 MiB of answers, more than every buffer on the way holds
    TaroNetServer server(8888, 100);
    auto padded = QSharedPointer<PaddedHandler>::create();
    const int port = startWith(&server, { padded });
    QVERIFY(port > 0);

    ReluctantClient client;
    QVERIFY(client.connectTo("127.0.0.1", port));
    client.send(pipelined("/pad/", requests));
    // While the client reads nothing, its requests wait unread, and hold no thread.
    QTRY_VERIFY_WITH_TIMEOUT(
        padded->served.load() > 0 && !server.loop()->hasActiveRunners(), 20000);
    const int servedUnread = padded->served.load();
    QVERIFY2(servedUnread < requests, qPrintable(QString::number(servedUnread)));

    // Once it reads, every answer comes, in order, on the same connection.
    QList<QByteArray> bodies;
    QDeadlineTimer deadline(60000);
    while (bodies.size() < requests && !deadline.hasExpired()) {
        client.pump();
        QVERIFY(client.read(100));
        bodies += client.takeReplies();
    }
    QCOMPARE(bodies.size(), requests);
    for (int i = 0; i < requests; ++i)
        QCOMPARE(bodies.at(i), PaddedHandler::bodyFor("/pad/" + QByteArray::number(i)));
    client.send("GET /pad/last HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    while (bodies.size() == requests && !deadline.hasExpired()) {
        QVERIFY(client.read(100));
        bodies += client.takeReplies();
    }
    QCOMPARE(bodies.value(requests), PaddedHandler::bodyFor("/pad/last"));
    QCOMPARE(padded->served.load(), requests + 1);
    QVERIFY(TaroNetTest::stopServer(&server));
}

void TestLoad::closesConnectionWhosePeerTakesNothing_data()
{
    QTest::addColumn<QByteArray>("requests");
    QTest::addColumn<bool>("onThread"); // the stall comes while the answer is written
    QTest::newRow("one long answer") << QByteArray("GET /big/67108864 HTTP/1.1\r\n\r\n") << true;
    QTest::newRow("long answer closing the connection")
        << QByteArray("GET /big/67108864 HTTP/1.1\r\nConnection: close\r\n\r\n") << true;
    QTest::newRow("many pipelined answers") << pipelined("/pad/", 400) << false;
}

void TestLoad::closesConnectionWhosePeerTakesNothing()
{
    QFETCH(QByteArray, requests);
    QFETCH(bool, onThread);
    TaroNetServer server(8888, 100);
    auto big = QSharedPointer<BigHandler>::create();
    auto padded = QSharedPointer<PaddedHandler>::create();
    server.loop()->setStallTimeout(500);
    const int port = startWith(&server, { big, padded });
    QVERIFY(port > 0);

    ReluctantClient client;
    QVERIFY(client.connectTo("127.0.0.1", port));
    client.send(requests);
    QTRY_VERIFY_WITH_TIMEOUT(big->finished.load() + padded->served.load() > 0, 10000);
    // Cut once the client has taken nothing for the stall time, its thread free again.
    QTRY_COMPARE_WITH_TIMEOUT(server.loop()->openConnections(), 0, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!server.loop()->hasActiveRunners(), 10000);
    if (onThread) {
        QCOMPARE(big->finished.load(), 1);
        QVERIFY(big->writesFailed.load());
    }
    QVERIFY(client.readToEnd(20000));
    QVERIFY(client.receivedBytes() < 67108864);
    QVERIFY(TaroNetTest::stopServer(&server));
}

void TestLoad::keepsSlowButSteadyReader()
{
    // Far longer in all than the stall time, but never silent that long.
    const qint64 length = 2 << 20;
    TaroNetServer server(8888, 100);
    auto big = QSharedPointer<BigHandler>::create();
    server.loop()->setStallTimeout(1000);
    const int port = startWith(&server, { big });
    QVERIFY(port > 0);

    ReluctantClient client;
    QVERIFY(client.connectTo("127.0.0.1", port));
    client.send("GET /big/" + QByteArray::number(length) + " HTTP/1.1\r\n\r\n");
    QElapsedTimer clock;
    clock.start();
    QList<QByteArray> bodies;
    while (bodies.isEmpty() && clock.elapsed() < 60000) {
        QVERIFY(client.read(100, 16384));
        bodies += client.takeReplies();
        QThread::msleep(20); // the reader's own pace
    }
    QVERIFY2(clock.elapsed() > 1000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(bodies.size(), 1);
    QCOMPARE(bodies.first(), QByteArray(int(length), 'b'));
    QVERIFY(!big->writesFailed.load());
    QCOMPARE(server.loop()->openConnections(), 1);
    QVERIFY(TaroNetTest::stopServer(&server));
}

void TestLoad::capsConnectionsPerClientAddress()
{
    TaroNetServer server(8888, 100);
    auto hold = QSharedPointer<HoldHandler>::create();
    // A check that fails while requests are held must not leave the server's stop waiting on
    // them for ever.
    const auto releaseHeld = qScopeGuard([&hold] { hold->released = true; });
    const int port = startWith(&server, { hold, QSharedPointer<TrivialHandler>::create() });
    QVERIFY(port > 0);
    const int limit = server.loop()->addressLimit();
    QCOMPARE(limit, TaroNetServerLoop::kAddressLimit);
    const int share = server.loop()->addressThreadShare();
    QCOMPARE(share, TaroNetServerLoop::kAddressThreadShare);

    QList<RawClient *> held;
    for (int i = 0; i < limit; ++i) {
        auto *client = new RawClient;
        held << client;
        QVERIFY(client->connectTo(port));
        QVERIFY(client->send("GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    }
    // Its share is served; the rest of its requests wait in the loop, holding no thread.
    const QHostAddress host(QHostAddress::LocalHost);
    QTRY_COMPARE(server.loop()->waitingRequestsOf(host), limit - share);
    // The loop has placed every request: its share starts on pool threads in their own time,
    // and no more of them until one is released.
    QTRY_VERIFY2(hold->entered.load() >= share, qPrintable(QString::number(hold->entered.load())));
    QCOMPARE(hold->entered.load(), share);
    QCOMPARE(server.loop()->threadsHeldBy(host), share);
    QCOMPARE(server.loop()->openConnections(), limit);
    // One more from the same host is told the server is busy; another host is served.
    QCOMPARE(TaroNetTest::exchangeUntilClosed(port, "GET /load/more HTTP/1.1\r\n\r\n"),
        QByteArray("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n"
                   "Connection: close\r\n\r\n"));
    Reply fresh;
    const qint64 elapsed
        = timeFreshRequest(port, kFreshRequest, &fresh, QHostAddress("127.0.0.2"), 10000);
    QVERIFY2(elapsed >= 0, qPrintable(QString::number(elapsed)));
    QCOMPARE(fresh.status, 200);
    QCOMPARE(fresh.body, kFreshBody);

    hold->released = true;
    for (RawClient *client : qAsConst(held)) {
        Reply reply;
        QVERIFY(client->readReply(&reply));
        QCOMPARE(reply.body, QByteArray("held"));
    }
    // Served and idle, one of them makes room for a newcomer from its host. Each goes back to
    // the loop a moment after its answer: until then the newcomer is still told to wait.
    const auto newcomerServed = [port] {
        RawClient newcomer;
        Reply reply;
        return newcomer.connectTo(port)
            && newcomer.send("GET /load/new HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            && newcomer.readReply(&reply) && reply.body == "ok /load/new";
    };
    bool served = false;
    QTRY_VERIFY(served || (served = newcomerServed()));
    const auto closed = [&] {
        return std::count_if(held.cbegin(), held.cend(), [](RawClient *client) {
            return client->socket().state() == QAbstractSocket::UnconnectedState;
        });
    };
    QTRY_COMPARE(closed(), 1);
    QTRY_VERIFY(server.loop()->openConnections() <= limit);
    qDeleteAll(held);
    QVERIFY(TaroNetTest::stopServer(&server));
}

void TestLoad::makesRoomFromWaitingRequestsFirst()
{
    // Every connection is open: one host's requests past its share wait, and a newcomer from
    // another host takes the place of one of them, which is told the server is busy.
    const int limit = 20;
    TaroNetServer server(8888, limit);
    auto hold = QSharedPointer<HoldHandler>::create();
    // A check that fails while requests are held must not leave the server's stop waiting on
    // them for ever.
    const auto releaseHeld = qScopeGuard([&hold] { hold->released = true; });
    const int port = startWith(&server, { hold, QSharedPointer<TrivialHandler>::create() });
    QVERIFY(port > 0);
    const int share = server.loop()->addressThreadShare();
    const QHostAddress host("127.0.0.2");

    QList<RawClient *> held;
    for (int i = 0; i < limit; ++i) {
        auto *client = new RawClient;
        held << client;
        QVERIFY(client->socket().bind(host));
        QVERIFY(client->connectTo(port));
        QVERIFY(client->send("GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    }
    QTRY_COMPARE(server.loop()->waitingRequestsOf(host), limit - share);
    QTRY_VERIFY2(hold->entered.load() >= share, qPrintable(QString::number(hold->entered.load())));
    QCOMPARE(hold->entered.load(), share);
    QCOMPARE(server.loop()->openConnections(), limit);

    Reply fresh;
    const qint64 elapsed
        = timeFreshRequest(port, kFreshRequest, &fresh, QHostAddress("127.0.0.3"), 5000);
    QVERIFY2(elapsed >= 0, qPrintable(QString::number(elapsed)));
    QCOMPARE(fresh.status, 200);
    QCOMPARE(fresh.body, kFreshBody);
    QCOMPARE(server.loop()->waitingRequestsOf(host), limit - share - 1);

    hold->released = true;
    int busy = 0;
    for (RawClient *client : qAsConst(held)) {
        Reply reply;
        QVERIFY(client->readReply(&reply));
        if (reply.status == 503)
            ++busy;
        else
            QCOMPARE(reply.body, QByteArray("held"));
    }
    QCOMPARE(busy, 1);
    QCOMPARE(hold->entered.load(), limit - 1);
    qDeleteAll(held);
    QVERIFY(TaroNetTest::stopServer(&server));
}

void TestLoad::holdsNoThreadWhileKeptAliveBodyComes()
{
    TaroNetServer server(8888, 100);
    const int port = startWith(&server,
        { QSharedPointer<EchoCommand>::create(), QSharedPointer<TrivialHandler>::create() });
    QVERIFY(port > 0);
    // A kept-alive client's next request follows its answer at once, but its body trickles.
    ReluctantClient client;
    QVERIFY(client.connectTo("127.0.0.2", port));
    const QByteArray body("{\"action\":\"probe\"}");
    const QByteArray command = "POST /proc/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\n\r\n";
    client.send("GET /load/first HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + command + body.left(1));
    QList<QByteArray> replies;
    QDeadlineTimer deadline(10000);
    while (replies.isEmpty() && !deadline.hasExpired()) {
        QVERIFY(client.read(100));
        replies += client.takeReplies();
    }
    QCOMPARE(replies.value(0), QByteArray("ok /load/first"));
    // The body waits in the loop, on no thread.
    QTRY_COMPARE(server.loop()->bodiesComing(), 1);
    QCOMPARE(server.loop()->threadsHeld(), 0);
    client.send(body.mid(1));
    while (replies.size() < 2 && !deadline.hasExpired()) {
        QVERIFY(client.read(100));
        replies += client.takeReplies();
    }
    QCOMPARE(replies.value(1), EchoCommand::reply());
    QCOMPARE(server.loop()->bodiesComing(), 0);
    QVERIFY(TaroNetTest::stopServer(&server));
}

void TestLoad::answersProbesBesideSlowBodies_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QByteArray>("bodyStart");
    // Two groups of hosts: so many hosts with so many bodies each.
    QTest::addColumn<int>("hostsA");
    QTest::addColumn<int>("eachA");
    QTest::addColumn<int>("hostsB");
    QTest::addColumn<int>("eachB");
    const QByteArray declared(
        "POST /proc/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\n");
    const QByteArray chunked("POST /proc/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Transfer-Encoding: chunked\r\n\r\n");
    QTest::newRow("declared length, two hosts") << declared << QByteArray("{") << 2 << 30 << 0 << 0;
    QTest::newRow("chunked, two hosts") << chunked << QByteArray("F4240\r\n{") << 2 << 30 << 0 << 0;
    QTest::newRow("declared length, sixty hosts")
        << declared << QByteArray("{") << 60 << 1 << 0 << 0;
    QTest::newRow("chunked, sixty hosts")
        << chunked << QByteArray("F4240\r\n{") << 60 << 1 << 0 << 0;
    QTest::newRow("five hosts with eight, ten with one")
        << declared << QByteArray("{") << 5 << 8 << 10 << 1;
}

void TestLoad::answersProbesBesideSlowBodies()
{
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, bodyStart);
    QFETCH(int, hostsA);
    QFETCH(int, eachA);
    QFETCH(int, hostsB);
    QFETCH(int, eachB);
    // Each connection announces a command body of a megabyte and sends a byte of it now and
    // then; the bodies' deadline comes after the probes.
    const int bodyTimeout = 6000; // the server's own is half a minute
    TaroRecordingLogger log;
    TaroNetServer server(8888, 100);
    server.loop()->setBodyTimeout(bodyTimeout);
    const int port = startWith(&server, { QSharedPointer<EchoCommand>::create() });
    QVERIFY(port > 0);

    const QList<QByteArray> groupA = loopbackAddresses(1, hostsA, "127.1.0.");
    const QList<QByteArray> groupB = loopbackAddresses(1, hostsB, "127.1.1.");
    const int attackers = hostsA * eachA + hostsB * eachB;
    TaroNetTest::ReluctantCrowd attackA;
    TaroNetTest::ReluctantCrowd attackB;
    QVERIFY(attackA.connect(groupA, hostsA * eachA, port, head + bodyStart));
    if (hostsB > 0)
        QVERIFY(attackB.connect(groupB, hostsB * eachB, port, head + bodyStart));
    // Every body is on its way, and none holds a thread while it comes.
    QTRY_COMPARE(server.loop()->bodiesComing(), attackers);
    QCOMPARE(server.loop()->threadsHeld(), 0);
    int mostHeld = 0;
    const auto trickle = [&] {
        attackA.send("x");
        attackB.send("x");
        mostHeld = qMax(mostHeld, server.loop()->threadsHeld());
    };
    // Another host is answered at once throughout.
    const QString failure = probeThroughout(port, EchoCommand::request(), EchoCommand::reply(),
        QHostAddress("127.2.0.1"), 20, 100, 2000, trickle);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QCOMPARE(mostHeld, 0);

    // Each slow body is refused once its deadline has passed, and its connection ends.
    for (const auto *attack : { &attackA, &attackB }) {
        for (const auto &client : attack->clients()) {
            QVERIFY(client->readToEnd(30000));
            QVERIFY2(client->received().startsWith("HTTP/1.1 408 Request Timeout\r\n"),
                client->received().left(100).constData());
        }
    }
    QTRY_COMPARE(server.loop()->openConnections(), 0);
    // Once for each host, not for each body.
    QCOMPARE(log.messages("net-loop").filter(QStringLiteral("request body did not arrive")).size(),
        hostsA + hostsB);
    QVERIFY(log.messages("net-loop").filter(QStringLiteral("hold back requests")).isEmpty());
    QVERIFY(TaroNetTest::stopServer(&server));
}

void TestLoad::answersProbesBesideBusyStreams_data()
{
    QTest::addColumn<int>("hosts");
    QTest::addColumn<int>("attackers");
    // Few hosts are held to their shares of the pool, which leave threads to the others; each
    // of many hosts holds little, and their unread streams are cut to make room.
    QTest::addColumn<bool>("byShares");
    QTest::newRow("four hosts") << 4 << 120 << true;
    QTest::newRow("eight hosts") << 8 << 120 << true;
    QTest::newRow("120 hosts") << 120 << 120 << false;
}

void TestLoad::answersProbesBesideBusyStreams()
{
    QFETCH(int, hosts);
    QFETCH(int, attackers);
    QFETCH(bool, byShares);
    // The connections each ask, pipelined, for long streams and never read a byte of them.
    // The server's own stall is half a minute; this one is still well above the time a probe
    // may take, which a thread freed only by the stall would not keep.
    const int stall = 4000;
    TaroRecordingLogger log;
    TaroNetServer server(8888, 100);
    server.loop()->setStallTimeout(stall);
    // Below the server's own, so that a probe stays well within its bound on a loaded machine
    // while a wave of streams is young.
    server.loop()->setStalledStreamAge(500);
    auto big = QSharedPointer<BigHandler>::create();
    const int port = startWith(&server, { big, QSharedPointer<TrivialHandler>::create() });
    QVERIFY(port > 0);
    const int share = server.loop()->addressThreadShare();
    const int pool = server.loop()->maxConnections() / 2;

    const QList<QByteArray> from = loopbackAddresses(1, hosts, "127.1.0.");
    const QByteArray streams
        = repeated("GET /big/1073741824 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 4);
    // The attack, then the same again once the stall has cut its first streams.
    std::vector<std::unique_ptr<TaroNetTest::ReluctantCrowd>> waves;
    for (int wave = 0; wave < 2; ++wave) {
        waves.push_back(std::make_unique<TaroNetTest::ReluctantCrowd>());
        QVERIFY(waves.back()->connect(from, attackers, port, streams));
        int mostHeld = 0;
        int mostInAll = 0;
        const auto watch = [&] {
            for (const auto &attack : waves)
                attack->pump();
            if (byShares) {
                for (const QByteArray &host : from) {
                    mostHeld = qMax(mostHeld,
                        server.loop()->threadsHeldBy(QHostAddress(QString::fromLatin1(host))));
                }
            }
            mostInAll = qMax(mostInAll, server.loop()->threadsHeld());
        };
        const QString failure = probeThroughout(
            port, kFreshRequest, kFreshBody, QHostAddress("127.2.0.1"), 50, 100, 2000, watch);
        QVERIFY2(
            failure.isEmpty(), qPrintable(QStringLiteral("wave %1, %2").arg(wave).arg(failure)));
        if (byShares) {
            // No host past its share, and threads left for others however many hosts attack.
            QVERIFY2(mostHeld > 0 && mostHeld <= share, qPrintable(QString::number(mostHeld)));
            QVERIFY2(mostInAll < pool, qPrintable(QString::number(mostInAll)));
        }
    }
    QVERIFY(big->writesFailed.load());
    if (byShares) {
        // Once for each host while it keeps on, not for each request held back.
        QCOMPARE(
            log.messages("net-loop").filter(QStringLiteral("hold back requests")).size(), hosts);
    } else {
        // Streams nobody read made room, and every client the server could not hold was told.
        QVERIFY(!log.messages("net-loop")
                     .filter(QStringLiteral("took nothing of its answer"))
                     .isEmpty());
        for (const auto &attack : waves) {
            for (const auto &client : attack->clients()) {
                // Some may still wait for a thread: only those that ended are looked at.
                bool ended = false;
                for (qint64 before = -1; !ended && client->receivedBytes() != before;) {
                    before = client->receivedBytes();
                    ended = !client->read(0, 65536);
                }
                const QByteArray &got = client->received();
                QVERIFY2(!ended || got.startsWith("HTTP/1.1 200 OK\r\n")
                        || got.startsWith("HTTP/1.1 503 Service Unavailable\r\n"),
                    got.left(100).constData());
            }
        }
    }
    // Once the attackers are gone, nothing of them is left.
    waves.clear();
    QTRY_COMPARE_WITH_TIMEOUT(server.loop()->openConnections(), 0, 60000);
    QTRY_VERIFY_WITH_TIMEOUT(!server.loop()->hasActiveRunners(), 10000);
    QCOMPARE(server.loop()->threadsHeld(), 0);
    QVERIFY(TaroNetTest::stopServer(&server));
}

TARO_TEST_MAIN(TestLoad)
#include "tst_load.moc"
