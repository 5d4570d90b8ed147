#include "net/taronethandler.h"
#include "net/taronetrequest.h"
#include "net/taronetresponse.h"
#include "net/taronetserver.h"
#include "net/taronetserverloop.h"
#include "support/taronettestclient.h"
#include "support/tarotestenv.h"

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <atomic>

#include <sys/resource.h>

using TaroNetTest::RawClient;
using TaroNetTest::Reply;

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
                QByteArray reply;
                while (!reply.contains("ok /load/idle") && socket->waitForReadyRead(5000))
                    reply += socket->readAll();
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

// Hundreds of sockets on both ends of loopback: lift the soft descriptor limit to the hard one.
void raiseDescriptorLimit()
{
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Asks once on a fresh connection; the time until the whole answer was read, or -1.
qint64 timeFreshRequest(int port, QByteArray *body)
{
    QElapsedTimer clock;
    clock.start();
    RawClient client;
    if (!client.connectTo(port, 1000)
        || !client.send("GET /load/fresh HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"))
        return -1;
    Reply reply;
    if (!client.readReply(&reply, 1000) || reply.status != 200)
        return -1;
    *body = reply.body;
    return clock.elapsed();
}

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
            const QByteArray head = m_buffer.left(headEnd);
            if (!head.startsWith("HTTP/1.1 200 OK\r\n"))
                return fail(QString::fromLatin1(head));
            const int at = head.indexOf("Content-Length: ");
            if (at < 0)
                return fail(QStringLiteral("no length"));
            const int length = head.mid(at + 16, head.indexOf("\r\n", at) - at - 16).toInt();
            if (m_buffer.size() < headEnd + 4 + length)
                return;
            const QByteArray body = m_buffer.mid(headEnd + 4, length);
            m_buffer.remove(0, headEnd + 4 + length);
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

} // namespace

class TestLoad : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        TaroNetTest::isolateNetwork();
        raiseDescriptorLimit();
    }
    void servesManyKeptAliveClients();
    void servesManyClosingClients();
    void answersFreshClientBesideIdleCrowd_data();
    void answersFreshClientBesideIdleCrowd();
    void servesEveryKeptAliveClientAtOnce();
    void closesTricklingHeadAtItsDeadline();
    void answersBusyWhenEveryConnectionIsServed();
    void makesRoomFromSilentConnectionsFirst();
};

void TestLoad::servesManyKeptAliveClients()
{
    const int clientCount = 100;
    const int requestsEach = 50;
    TaroNetServer server(8888, 100);
    auto handler = QSharedPointer<TrivialHandler>::create();
    server.registerHandler(handler);
    const int port = TaroNetTest::startServer(&server);
    QVERIFY(port > 0);

    QElapsedTimer clock;
    clock.start();
    QList<LoadClient *> clients;
    for (int i = 0; i < clientCount; ++i)
        clients << new LoadClient(i, requestsEach, port);
    const auto allFinished = [&] {
        return std::all_of(
            clients.cbegin(), clients.cend(), [](const LoadClient *c) { return c->finished(); });
    };
    QTRY_VERIFY_WITH_TIMEOUT(allFinished(), 120000);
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
    server.registerHandler(handler);
    const int port = TaroNetTest::startServer(&server);
    QVERIFY(port > 0);

    QList<LoadClient *> clients;
    for (int i = 0; i < clientCount; ++i)
        clients << new LoadClient(i, requestsEach, port, true);
    const auto allFinished = [&] {
        return std::all_of(
            clients.cbegin(), clients.cend(), [](const LoadClient *c) { return c->finished(); });
    };
    QTRY_VERIFY_WITH_TIMEOUT(allFinished(), 120000);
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
    server.registerHandler(handler);
    const int port = TaroNetTest::startServer(&server);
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

    // Several fresh clients in turn, while the crowd goes on.
    for (int i = 0; i < 5; ++i) {
        QByteArray body;
        const qint64 elapsed = timeFreshRequest(port, &body);
        QVERIFY2(elapsed >= 0 && elapsed < 1000, qPrintable(QString::number(elapsed)));
        QCOMPARE(body, QByteArray("ok /load/fresh"));
        QTest::qWait(100);
    }
    QVERIFY(TaroNetTest::stopServer(&server));
}

void TestLoad::servesEveryKeptAliveClientAtOnce()
{
    // More clients than pool threads, each keeping its connection open between requests.
    const int clientCount = 100;
    const int requestsEach = 3;
    TaroNetServer server(8888, 100);
    auto handler = QSharedPointer<TrivialHandler>::create();
    server.registerHandler(handler);
    const int port = TaroNetTest::startServer(&server);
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
            QByteArray reply;
            while (!reply.endsWith("ok /load/k") && socket->waitForReadyRead(5000))
                reply += socket->readAll();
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
    server.registerHandler(QSharedPointer<TrivialHandler>::create());
    server.loop()->setHeadTimeout(800);
    const int port = TaroNetTest::startServer(&server);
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
    server.registerHandler(hold);
    const int port = TaroNetTest::startServer(&server);
    QVERIFY(port > 0);

    QList<RawClient *> held;
    for (int i = 0; i < limit; ++i) {
        auto *client = new RawClient;
        held << client;
        QVERIFY(client->connectTo(port));
        QVERIFY(client->send("GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    }
    // Half run on the pool, half wait for a thread: all of them are open connections.
    QTRY_COMPARE(hold->entered.load(), limit / 2);
    QTRY_COMPARE(server.loop()->openConnections(), limit);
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

void TestLoad::makesRoomFromSilentConnectionsFirst()
{
    const int limit = 8;
    TaroNetServer server(8888, limit);
    server.registerHandler(QSharedPointer<TrivialHandler>::create());
    const int port = TaroNetTest::startServer(&server);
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
    QTRY_COMPARE(server.loop()->openConnections(), limit);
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

TARO_TEST_MAIN(TestLoad)
#include "tst_load.moc"
