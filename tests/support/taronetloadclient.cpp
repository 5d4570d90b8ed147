/*
 * Puts load on a server and times its answers meanwhile. ReluctantClient works on a plain POSIX
 * socket with two buffers: send() and pump() drain the unsent bytes, read() fills the received
 * ones, and takeReplies() cuts whole replies from their front. ReluctantCrowd passes bytes to many
 * such clients, while timeFreshRequest() and probeThroughout() measure over separate RawClient
 * connections.
 */
#include "support/taronetloadclient.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTest>

#include <cerrno>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace TaroNetTest {

namespace {

// Small enough that a few answers fill it: the server soon has more to send than it takes.
const int kReceiveBuffer = 4096;
const QByteArray kLengthHeader("Content-Length: ");

} // namespace

void raiseDescriptorLimit()
{
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

QByteArray pipelined(const QByteArray &prefix, int count)
{
    QByteArray requests;
    for (int i = 0; i < count; ++i)
        requests
            += "GET " + prefix + QByteArray::number(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    return requests;
}

bool takeReply(QByteArray *received, QByteArray *head, QByteArray *body)
{
    const int headEnd = received->indexOf("\r\n\r\n");
    if (headEnd < 0)
        return false;
    const QByteArray whole = received->left(headEnd);
    const int at = whole.indexOf(kLengthHeader);
    const int from = at + kLengthHeader.size();
    const int length = at < 0 ? 0 : whole.mid(from, whole.indexOf("\r\n", at) - from).toInt();
    // Nothing is taken until the body is complete. With the head ending at 34 and a length of 5,
    // the buffer must hold 34 + 4 + 5 = 43 bytes, the 4 being the blank line's separator. Without
    // the length header the body counts as empty.
    if (received->size() < headEnd + 4 + length)
        return false;
    *head = whole;
    *body = received->mid(headEnd + 4, length);
    received->remove(0, headEnd + 4 + length);
    return true;
}

QByteArray readUntilEnd(QTcpSocket *socket, const QByteArray &end, int timeout)
{
    QByteArray received;
    // The timeout applies to one wait, so a peer that keeps sending can hold this longer in all.
    while (!received.endsWith(end) && socket->waitForReadyRead(timeout))
        received += socket->readAll();
    return received;
}

ReluctantClient::~ReluctantClient()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// The receive buffer is set before connecting because TCP settles window scaling in the handshake.
// The local port stays 0, so the kernel picks a free one. Non-blocking mode comes last, which lets
// connect() itself wait.
bool ReluctantClient::connectTo(const char *from, int port)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (m_fd < 0)
        return false;
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof(kReceiveBuffer));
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

void ReluctantClient::send(const QByteArray &bytes)
{
    m_unsent += bytes;
    pump();
}

void ReluctantClient::pump()
{
    while (!m_unsent.isEmpty()) {
        const ssize_t n = ::send(
            m_fd, m_unsent.constData(), size_t(m_unsent.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        // A full send buffer and a broken connection both stop here and leave the rest queued.
        // MSG_NOSIGNAL makes a write to a closed connection an error instead of a SIGPIPE.
        if (n <= 0)
            return;
        m_unsent.remove(0, int(n));
    }
}

bool ReluctantClient::read(int timeout, int most)
{
    pollfd entry { m_fd, POLLIN, 0 };
    if (::poll(&entry, 1, timeout) <= 0)
        return true;
    QByteArray piece(most, Qt::Uninitialized);
    const ssize_t n = ::recv(m_fd, piece.data(), size_t(piece.size()), MSG_DONTWAIT);
    // Zero means the peer closed and other errors mean a broken connection; EAGAIN only says there
    // was nothing to read after all.
    if (n <= 0)
        return n < 0 && errno == EAGAIN;
    m_received.append(piece.constData(), int(n));
    return true;
}

bool ReluctantClient::readToEnd(int timeout)
{
    QDeadlineTimer deadline(timeout);
    while (!deadline.hasExpired()) {
        if (!read(int(qMax<qint64>(1, deadline.remainingTime()))))
            return true;
    }
    return false;
}

QList<QByteArray> ReluctantClient::takeReplies()
{
    QList<QByteArray> replies;
    QByteArray head;
    QByteArray body;
    while (takeReply(&m_received, &head, &body))
        replies << (head.startsWith("HTTP/1.1 200 OK\r\n") ? body : head);
    return replies;
}

bool ReluctantCrowd::connect(
    const QList<QByteArray> &from, int count, int port, const QByteArray &bytes)
{
    for (int i = 0; i < count; ++i) {
        m_clients.push_back(std::make_unique<ReluctantClient>());
        // Addresses repeat in turn: with 3 of them, client 4 uses from[1]. The list must not be
        // empty, as its size is the divisor.
        if (!m_clients.back()->connectTo(from.at(i % from.size()).constData(), port))
            return false;
        m_clients.back()->send(bytes);
    }
    return true;
}

void ReluctantCrowd::send(const QByteArray &bytes)
{
    for (const auto &client : m_clients)
        client->send(bytes);
}

void ReluctantCrowd::pump()
{
    for (const auto &client : m_clients)
        client->pump();
}

qint64 timeFreshRequest(
    int port, const QByteArray &request, Reply *reply, const QHostAddress &from, int wait)
{
    QElapsedTimer clock;
    clock.start();
    RawClient client;
    if (!from.isNull() && !client.socket().bind(from))
        return -1;
    if (!client.connectTo(port, wait) || !client.send(request) || !client.readReply(reply, wait))
        return -1;
    return clock.elapsed();
}

QString probeThroughout(int port, const QByteArray &request, const QByteArray &body,
    const QHostAddress &from, int rounds, int pause, int limit, const std::function<void()> &attack,
    qint64 *slowest)
{
    qint64 longest = 0;
    for (int i = 0; i < rounds; ++i) {
        if (attack)
            attack();
        Reply reply;
        const qint64 elapsed = timeFreshRequest(port, request, &reply, from, limit);
        // The limit was given to the steps one by one, so their sum is checked again: with a limit
        // of 1000, connecting in 600 ms and a reply after 600 more pass singly but fail here at
        // 1200.
        if (elapsed < 0 || elapsed >= limit || reply.status != 200 || reply.body != body) {
            return QStringLiteral("probe %1 of %2: %3 ms, %4")
                .arg(i)
                .arg(rounds)
                .arg(elapsed)
                .arg(QString::fromLatin1(reply.raw.left(200)));
        }
        longest = qMax(longest, elapsed);
        // Stored after every good round, so after a failure it holds the longest of the rounds
        // before.
        if (slowest)
            *slowest = longest;
        QTest::qWait(pause);
    }
    return QString();
}

} // namespace TaroNetTest
