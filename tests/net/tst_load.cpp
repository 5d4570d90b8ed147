#include "net/taronethandler.h"
#include "net/taronetrequest.h"
#include "net/taronetresponse.h"
#include "net/taronetserver.h"
#include "net/taronetserverloop.h"
#include "support/taronettestclient.h"
#include "support/tarotestenv.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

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

// A client on a raw socket with a small receive buffer, bound to a loopback address of its
// choice, that reads only when told to.
class ReluctantClient
{
public:
    ReluctantClient() = default;
    ReluctantClient(const ReluctantClient &) = delete;
    ReluctantClient &operator=(const ReluctantClient &) = delete;
    ~ReluctantClient()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool connectTo(const char *from, int port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (m_fd < 0)
            return false;
        const int receiveBuffer = 4096;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
        sockaddr_in local {};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        sockaddr_in remote {};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(quint16(port));
        ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0
            || ::connect(m_fd, reinterpret_cast<sockaddr *>(&remote), sizeof(remote)) != 0)
            return false;
        return ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK) == 0;
    }
    // Queues `bytes` and sends what the connection takes now.
    void send(const QByteArray &bytes)
    {
        m_unsent += bytes;
        pump();
    }
    // Sends more of what is queued, as far as the connection takes it.
    void pump()
    {
        while (!m_unsent.isEmpty()) {
            const ssize_t n = ::send(
                m_fd, m_unsent.constData(), size_t(m_unsent.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0)
                return;
            m_unsent.remove(0, int(n));
        }
    }
    // Reads what has come, waiting up to `timeout` for something; false once the connection
    // has ended (closed or reset) and everything was read.
    bool read(int timeout, int most = 1 << 20)
    {
        pollfd entry { m_fd, POLLIN, 0 };
        if (::poll(&entry, 1, timeout) <= 0)
            return true;
        QByteArray piece(most, Qt::Uninitialized);
        const ssize_t n = ::recv(m_fd, piece.data(), size_t(piece.size()), MSG_DONTWAIT);
        if (n <= 0)
            return n < 0 && errno == EAGAIN;
        m_received.append(piece.constData(), int(n));
        return true;
    }
    // Reads until the connection ends; false when it is still open after `timeout`.
    bool readToEnd(int timeout)
    {
        QDeadlineTimer deadline(timeout);
        while (!deadline.hasExpired()) {
            if (!read(int(qMax<qint64>(1, deadline.remainingTime()))))
                return true;
        }
        return false;
    }
    // Takes the whole replies received so far from the front: their bodies, in order.
    QList<QByteArray> takeReplies()
    {
        QList<QByteArray> bodies;
        for (;;) {
            const int headEnd = m_received.indexOf("\r\n\r\n");
            if (headEnd < 0)
                return bodies;
            const QByteArray head = m_received.left(headEnd);
            const int at = head.indexOf("Content-Length: ");
            const int length
                = at < 0 ? 0 : head.mid(at + 16, head.indexOf("\r\n", at) - at - 16).toInt();
            if (m_received.size() < headEnd + 4 + length)
                return bodies;
            bodies << (head.startsWith("HTTP/1.1 200 OK\r\n") ? m_received.mid(headEnd + 4, length)
                                                              : head);
            m_received.remove(0, headEnd + 4 + length);
        }
    }
    qint64 receivedBytes() const { return m_received.size(); }

private:
    int m_fd = -1;
    QByteArray m_unsent;
    QByteArray m_received;
};

QByteArray pipelined(const QByteArray &prefix, int count)
{
    QByteArray requests;
    for (int i = 0; i < count; ++i)
        requests
            += "GET " + prefix + QByteArray::number(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    return requests;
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

// Asks once on a fresh connection, from `from` when given; the time until the whole answer was
// read, or -1 when a step took longer than `wait`.
qint64 timeFreshRequest(
    int port, QByteArray *body, const QHostAddress &from = QHostAddress(), int wait = 1000)
{
    QElapsedTimer clock;
    clock.start();
    RawClient client;
    if (!from.isNull() && !client.socket().bind(from))
        return -1;
    if (!client.connectTo(port, wait)
        || !client.send("GET /load/fresh HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"))
        return -1;
    Reply reply;
    if (!client.readReply(&reply, wait) || reply.status != 200)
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
    void answersFreshClientBesideSlowReaders();
    void answersPipelinedRequestsAsFastAsTheyAreRead();
    void closesConnectionWhosePeerTakesNothing_data();
    void closesConnectionWhosePeerTakesNothing();
    void keepsSlowButSteadyReader();
    void capsConnectionsPerClientAddress();
};

void TestLoad::servesManyKeptAliveClients()
{
    const int clientCount = 100;
    const int requestsEach = 50;
    TaroNetServer server(8888, 100);
    server.loop()->setAddressLimit(100); // one test host plays every client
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
    server.loop()->setAddressLimit(100); // one test host plays every client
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
    server.loop()->setAddressLimit(100); // one test host plays every client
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
    server.loop()->setAddressLimit(100); // one test host plays every client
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

void TestLoad::answersFreshClientBesideSlowReaders()
{
    // Sixty connections that each ask for thousands of answers and never read one.
    const int attackers = 60;
    TaroNetServer server(8888, 100);
    auto padded = QSharedPointer<PaddedHandler>::create();
    server.registerHandler(padded);
    server.registerHandler(QSharedPointer<TrivialHandler>::create());
    const int port = TaroNetTest::startServer(&server);
    QVERIFY(port > 0);

    std::vector<std::unique_ptr<ReluctantClient>> attack;
    for (int i = 0; i < attackers; ++i) {
        attack.push_back(std::make_unique<ReluctantClient>());
        QVERIFY(attack.back()->connectTo("127.0.0.1", port));
        attack.back()->send(pipelined("/pad/", 2000));
    }
    // Another host is answered at once throughout: within a bound a loaded machine keeps, far
    // below the stall of a server whose threads all wait on clients that do not read.
    const int answerLimit = 3000;
    for (int i = 0; i < 15; ++i) {
        for (const auto &client : attack)
            client->pump();
        QByteArray body;
        const qint64 elapsed
            = timeFreshRequest(port, &body, QHostAddress("127.0.0.2"), answerLimit);
        QVERIFY2(elapsed >= 0 && elapsed < answerLimit,
            qPrintable(QStringLiteral("probe %1: %2 ms").arg(i).arg(elapsed)));
        QCOMPARE(body, QByteArray("ok /load/fresh"));
        QTest::qWait(100);
    }
    // The attack holds no pool thread, nor more connections than one address may.
    QTRY_VERIFY_WITH_TIMEOUT(!server.loop()->hasActiveRunners(), 20000);
    QVERIFY(server.loop()->openConnections() <= server.loop()->addressLimit());
    QVERIFY(padded->served.load() < attackers * 2000);
    attack.clear();
    QVERIFY(TaroNetTest::stopServer(&server));
}

void TestLoad::answersPipelinedRequestsAsFastAsTheyAreRead()
{
    const int requests = 400; // 6.4 MiB of answers, more than every buffer on the way holds
    TaroNetServer server(8888, 100);
    auto padded = QSharedPointer<PaddedHandler>::create();
    server.registerHandler(padded);
    const int port = TaroNetTest::startServer(&server);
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
    server.registerHandler(big);
    server.registerHandler(padded);
    server.loop()->setStallTimeout(500);
    const int port = TaroNetTest::startServer(&server);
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
    server.registerHandler(big);
    server.loop()->setStallTimeout(1000);
    const int port = TaroNetTest::startServer(&server);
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
    server.registerHandler(hold);
    server.registerHandler(QSharedPointer<TrivialHandler>::create());
    const int port = TaroNetTest::startServer(&server);
    QVERIFY(port > 0);
    const int limit = server.loop()->addressLimit();
    QCOMPARE(limit, TaroNetServerLoop::kAddressLimit);

    QList<RawClient *> held;
    for (int i = 0; i < limit; ++i) {
        auto *client = new RawClient;
        held << client;
        QVERIFY(client->connectTo(port));
        QVERIFY(client->send("GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    }
    QTRY_COMPARE(hold->entered.load(), limit);
    // One more from the same host is told the server is busy; another host is served.
    QCOMPARE(TaroNetTest::exchangeUntilClosed(port, "GET /load/more HTTP/1.1\r\n\r\n"),
        QByteArray("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n"
                   "Connection: close\r\n\r\n"));
    QByteArray body;
    const qint64 elapsed = timeFreshRequest(port, &body, QHostAddress("127.0.0.2"));
    QVERIFY2(elapsed >= 0, qPrintable(QString::number(elapsed)));
    QCOMPARE(body, QByteArray("ok /load/fresh"));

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

TARO_TEST_MAIN(TestLoad)
#include "tst_load.moc"
