#ifndef TARONETTESTCLIENT_H
#define TARONETTESTCLIENT_H

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QTcpSocket>

class TaroNetServer;

namespace TaroNetTest {

// Points the outside services a server talks to by itself (the IP-echo probe) at a closed
// loopback port, so no test ever reaches beyond this machine.
void isolateNetwork();

// Starts `server` on 127.0.0.1 at a free port and waits for it to listen; the port, or 0.
int startServer(TaroNetServer *server);
// Stops `server` and waits until it reports that listening ended.
bool stopServer(TaroNetServer *server);

// Sends `request` on a fresh connection and reads everything until the server closes it;
// empty when no connection was made or the request could not be sent.
QByteArray exchangeUntilClosed(int port, const QByteArray &request);

// One parsed reply, with the exact bytes it came in.
struct Reply
{
    QByteArray raw;
    QByteArray statusLine;
    int status = 0;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body; // decoded when chunked
    QByteArray header(const QByteArray &name) const;
};

// A blocking client on a raw socket, for exact bytes on the wire.
class RawClient
{
public:
    bool connectTo(int port, int timeout = 5000);
    bool send(const QByteArray &bytes);
    // Reads one reply: the head, then a body framed by chunks, a length, or the end of the
    // connection. `headOnly` reads no body (answers to HEAD).
    bool readReply(Reply *reply, int timeout = 10000, bool headOnly = false);
    // Reads everything until the server closes the connection.
    QByteArray readUntilClosed(int timeout = 10000);
    // True when the server closes the connection within the time-out without sending more.
    bool waitClosed(int timeout = 10000);
    QTcpSocket &socket() { return m_socket; }

private:
    bool fill(int timeout);
    bool readLine(QByteArray *line, int timeout);
    bool readBytes(qint64 count, QByteArray *out, int timeout);

    QTcpSocket m_socket;
    QByteArray m_buffer;
    QByteArray m_consumed;
};

} // namespace TaroNetTest

#endif // TARONETTESTCLIENT_H
