#ifndef TARONETLOADCLIENT_H
#define TARONETLOADCLIENT_H

#include "support/taronettestclient.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class QTcpSocket;

// Clients for the load and attack tests of the server: raw sockets bound to a loopback address
// of their own that read only when told to, and probes timed from another address.
namespace TaroNetTest {

// Hundreds of sockets on both ends of loopback: lifts the soft descriptor limit to the hard one.
void raiseDescriptorLimit();

// `count` GET requests for `prefix` followed by their index, back to back.
QByteArray pipelined(const QByteArray &prefix, int count);

// Takes the first whole reply from the front of `received`: its head (status line and headers,
// without the empty line) and its body framed by "Content-Length". False while none is whole.
bool takeReply(QByteArray *received, QByteArray *head, QByteArray *body);

// Reads from `socket` until what came ends with `end`; what came, however it ended.
QByteArray readUntilEnd(QTcpSocket *socket, const QByteArray &end, int timeout = 5000);

// A client on a raw socket with a small receive buffer, bound to a loopback address of its
// choice, that sends as fast as the connection takes its bytes and reads only when told to.
class ReluctantClient
{
public:
    ReluctantClient() = default;
    ReluctantClient(const ReluctantClient &) = delete;
    ReluctantClient &operator=(const ReluctantClient &) = delete;
    ~ReluctantClient();

    bool connectTo(const char *from, int port);
    // Queues `bytes` and sends what the connection takes now.
    void send(const QByteArray &bytes);
    // Sends more of what is queued, as far as the connection takes it.
    void pump();
    // Reads what has come, waiting up to `timeout` for something; false once the connection
    // has ended (closed or reset) and everything was read.
    bool read(int timeout, int most = 1 << 20);
    // Reads until the connection ends; false when it is still open after `timeout`.
    bool readToEnd(int timeout);
    // Takes the whole replies received so far from the front: the bodies of the 200 answers
    // and the heads of the others, in order.
    QList<QByteArray> takeReplies();
    qint64 receivedBytes() const { return m_received.size(); }
    const QByteArray &received() const { return m_received; }

private:
    int m_fd = -1;
    QByteArray m_unsent;
    QByteArray m_received;
};

// Many reluctant clients at once, spread in turn over loopback addresses of their own.
class ReluctantCrowd
{
public:
    // Connects `count` clients, the i-th from from[i % from.size()], each queueing `bytes`;
    // false when one could not connect.
    bool connect(const QList<QByteArray> &from, int count, int port, const QByteArray &bytes);
    // Queues `bytes` on every client.
    void send(const QByteArray &bytes);
    // Every client sends more of what is queued.
    void pump();
    const std::vector<std::unique_ptr<ReluctantClient>> &clients() const { return m_clients; }
    void clear() { m_clients.clear(); }

private:
    std::vector<std::unique_ptr<ReluctantClient>> m_clients;
};

// Sends `request` once on a fresh connection, from `from` when given, and reads the reply; the
// time until the whole reply was read, or -1 when a step took longer than `wait`.
qint64 timeFreshRequest(int port, const QByteArray &request, Reply *reply,
    const QHostAddress &from = QHostAddress(), int wait = 1000);

// Probes a server from another address while an attack goes on: `rounds` times, runs `attack`
// (the attack's own step), sends `request` on a fresh connection from `from` and reads the
// reply, then lets `pause` ms pass. Empty when every probe was answered 200 with `body` within
// `limit` ms, else what the first one that was not saw; `slowest` takes the longest answer.
QString probeThroughout(int port, const QByteArray &request, const QByteArray &body,
    const QHostAddress &from, int rounds, int pause, int limit, const std::function<void()> &attack,
    qint64 *slowest = nullptr);

} // namespace TaroNetTest

#endif // TARONETLOADCLIENT_H
