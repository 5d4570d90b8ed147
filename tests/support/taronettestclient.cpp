/*
 * Starts and stops a server on the loopback interface and exchanges raw HTTP/1.1 bytes with it
 * over a blocking socket. In RawClient, bytes go from the socket through fill() into m_buffer;
 * readLine() and readBytes() cut them off its front and note them in m_consumed, from which
 * readReply() takes the raw reply. Bytes beyond one reply stay in m_buffer for the next read, so
 * several replies on one connection can be read in turn. connectTo() has to succeed before the
 * other calls are of use.
 */
#include "support/taronettestclient.h"

#include "net/taronetserver.h"
#include "support/tarotestlan.h"

#include <QDeadlineTimer>
#include <QSignalSpy>
#include <QTcpServer>

namespace TaroNetTest {

void isolateNetwork()
{
    TaroNetServer::setEchoService(QStringLiteral("127.0.0.1"), 1, 1000);
}

int startServer(TaroNetServer *server)
{
    const QString refusal = TaroTestLan::refusalToServe();
    if (!refusal.isEmpty()) {
        qWarning("%s", qPrintable(refusal));
        return 0;
    }
    // The probe's port is free again before the server binds it, so another process can take it in
    // between. The server then reports a non-empty text, and the loop tries again with a new port,
    // five times at the most.
    for (int attempt = 0; attempt < 5; ++attempt) {
        int port = 0;
        {
            // The inner scope closes the probe, which would otherwise still hold the port when the
            // server starts.
            QTcpServer probe;
            if (!probe.listen(QHostAddress::LocalHost, 0))
                return 0;
            port = probe.serverPort();
        }
        QSignalSpy started(server, &TaroNetServer::serverStarted);
        server->start(port, QHostAddress::LocalHost);
        // wait() counts only signals that arrive after it is called, so this relies on
        // serverStarted coming through the event loop once start() has returned. Silence for ten
        // seconds ends the attempts.
        if (!started.wait(10000))
            return 0;
        if (started.first().first().toString().isEmpty())
            return port;
    }
    return 0;
}

bool stopServer(TaroNetServer *server)
{
    // With nothing to stop, the wait below could run its full 30 seconds for a change that never
    // comes.
    if (!server->isListening())
        return true;
    QSignalSpy changed(server, &TaroNetServer::stateChanged);
    server->stop();
    return changed.wait(30000);
}

QByteArray exchangeUntilClosed(int port, const QByteArray &request)
{
    RawClient client;
    if (!client.connectTo(port) || !client.send(request))
        return QByteArray();
    return client.readUntilClosed();
}

QByteArray Reply::header(const QByteArray &name) const
{
    // The first of several equal names wins. A missing header gives a null array, which
    // readReply() tests for to tell that no length was sent.
    for (const auto &entry : headers) {
        if (entry.first.compare(name, Qt::CaseInsensitive) == 0)
            return entry.second;
    }
    return QByteArray();
}

bool RawClient::connectTo(int port, int timeout)
{
    m_socket.connectToHost(QHostAddress::LocalHost, quint16(port));
    return m_socket.waitForConnected(timeout);
}

bool RawClient::send(const QByteArray &bytes)
{
    if (m_socket.write(bytes) != bytes.size())
        return false;
    // write() only queues the bytes. The five seconds apply to each wait, so a large request may
    // take longer as long as some of it keeps going out.
    while (m_socket.bytesToWrite() > 0) {
        if (!m_socket.waitForBytesWritten(5000))
            return false;
    }
    return true;
}

bool RawClient::fill(int timeout)
{
    // waitForReadyRead() waits for new data, so bytes the socket already holds, perhaps received
    // while send() waited, must be looked for first.
    if (m_socket.bytesAvailable() == 0 && !m_socket.waitForReadyRead(timeout))
        return false;
    m_buffer += m_socket.readAll();
    return true;
}

bool RawClient::readLine(QByteArray *line, int timeout)
{
    // One deadline covers all the fills, so a server that trickles bytes can't stretch the
    // time-out.
    QDeadlineTimer deadline(timeout);
    for (;;) {
        const int end = m_buffer.indexOf("\r\n");
        if (end >= 0) {
            *line = m_buffer.left(end);
            // The line is handed out without its CRLF, but m_consumed keeps it so that the raw
            // reply stays exact. For "HTTP/1.1 200 OK" `end` is 15, and 17 bytes leave the buffer.
            m_consumed += m_buffer.left(end + 2);
            m_buffer.remove(0, end + 2);
            return true;
        }
        if (deadline.hasExpired() || !fill(int(qMax<qint64>(1, deadline.remainingTime()))))
            return false;
    }
}

bool RawClient::readBytes(qint64 count, QByteArray *out, int timeout)
{
    QDeadlineTimer deadline(timeout);
    // On a time-out the bytes that did arrive stay in m_buffer, and neither `out` nor m_consumed
    // changes.
    while (m_buffer.size() < count) {
        if (deadline.hasExpired() || !fill(int(qMax<qint64>(1, deadline.remainingTime()))))
            return false;
    }
    *out = m_buffer.left(int(count));
    m_consumed += *out;
    m_buffer.remove(0, int(count));
    return true;
}

bool RawClient::readReply(Reply *reply, int timeout, bool headOnly)
{
    *reply = Reply();
    // Only m_consumed starts over. m_buffer may already hold the start of this reply, received
    // along with the one before.
    m_consumed.clear();
    QByteArray line;
    if (!readLine(&line, timeout))
        return false;
    reply->statusLine = line;
    // "HTTP/1.1 404 Not Found" gives 404; a line without a second field gives 0.
    reply->status = line.split(' ').value(1).toInt();
    for (;;) {
        if (!readLine(&line, timeout))
            return false;
        if (line.isEmpty())
            break;
        const int colon = line.indexOf(':');
        reply->headers.append(qMakePair(line.left(colon), line.mid(colon + 1).trimmed()));
    }
    // An answer to HEAD may announce a length without sending a body, and waiting for one would
    // use up the time-out.
    if (!headOnly) {
        if (reply->header("Transfer-Encoding").compare("chunked", Qt::CaseInsensitive) == 0) {
            for (;;) {
                if (!readLine(&line, timeout))
                    return false;
                bool ok = false;
                // Chunk sizes are hexadecimal: "1a" announces 26 bytes. Anything after the digits,
                // such as a chunk extension, fails the conversion and with it the reply.
                const qint64 size = line.trimmed().toLongLong(&ok, 16);
                if (!ok)
                    return false;
                if (size == 0) {
                    if (!readLine(&line, timeout))
                        return false;
                    break;
                }
                QByteArray data;
                // The CRLF behind the chunk data must read as an empty line; other bytes there
                // mean that the announced size was wrong.
                if (!readBytes(size, &data, timeout) || !readLine(&line, timeout)
                    || !line.isEmpty())
                    return false;
                reply->body += data;
            }
        } else if (!reply->header("Content-Length").isNull()) {
            if (!readBytes(reply->header("Content-Length").toLongLong(), &reply->body, timeout))
                return false;
        } else {
            // readUntilClosed() empties m_buffer without noting the bytes in m_consumed, so they
            // are added here or the raw reply would lack its body.
            reply->body = readUntilClosed(timeout);
            m_consumed += reply->body;
        }
    }
    reply->raw = m_consumed;
    return true;
}

QByteArray RawClient::readUntilClosed(int timeout)
{
    QDeadlineTimer deadline(timeout);
    while (m_socket.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        if (!m_socket.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime()))))
            break;
        m_buffer += m_socket.readAll();
    }
    // Bytes that came in together with the close can still be read after the socket has left the
    // connected state.
    m_buffer += m_socket.readAll();
    QByteArray all = m_buffer;
    m_buffer.clear();
    return all;
}

bool RawClient::waitClosed(int timeout)
{
    // Bytes left in m_buffer by an earlier read count as more data too, so the reply before must
    // have been read in full.
    const QByteArray rest = readUntilClosed(timeout);
    return rest.isEmpty() && m_socket.state() != QAbstractSocket::ConnectedState;
}

} // namespace TaroNetTest
