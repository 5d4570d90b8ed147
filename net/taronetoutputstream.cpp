/*
 * Frames what is written as one response body and passes it on at the pace the client reads.
 * writeData() gathers chunks, cuts a declared length off at its count, or collects the body behind
 * its held-back head; close() writes whatever the framing still needs and ends a connection that
 * is not kept. Bytes for the socket go through writeToSocket(), which calls drain() when too much
 * is queued, and drain() aborts the stream once the client has taken nothing for the stall time.
 * m_aborted and m_waitingSince are atomic because other threads use them during such a wait.
 */
#include "net/taronetoutputstream.h"

#include "core/tarologger.h"
#include "platform/taroplatform.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QScopeGuard>
#include <QThread>

#include <algorithm>

#include <sys/socket.h>

namespace {

const QByteArray kTag("net-output");
const char kUserAborted[] = "User aborted!";
const char kPeerStalled[] = "Peer stopped reading";
const char kCrLf[] = "\r\n";
const qint64 kSocketPiece = 524288;
const qint64 kFlushAbove = 65535;
const qint64 kWaitAbove = 524287;
const int kWriteWait = 2000;
const int kCloseWait = TaroNetOutputStream::kStallTimeout;
const int kAbortedCloseWait = 5000;

} // namespace

TaroNetOutputStream::TaroNetOutputStream(QIODevice *socket, qint64 length, bool chunked,
    bool keepAlive, bool nullDevice, const QByteArray &pendingHead)
    : m_socket(socket)
    , m_tcp(qobject_cast<QAbstractSocket *>(socket))
    , m_chunked(chunked)
    , m_length(length)
    , m_keepAlive(keepAlive)
    , m_nullDevice(nullDevice)
    , m_collected(!chunked && length < 0)
{
    // Without collecting, the head is already in the socket and lacks its closing empty line. A
    // collected body's head stays open, since close() has yet to add the Content-Length.
    if (m_collected)
        m_pendingHead = pendingHead;
    else
        writeToSocket(kCrLf, 2);
    QIODevice::open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    if (m_tcp) {
        connect(m_tcp, &QAbstractSocket::disconnected, this, &TaroNetOutputStream::disconnected);
        connect(m_tcp, &QAbstractSocket::errorOccurred, this, &TaroNetOutputStream::onSocketError);
    }
}

TaroNetOutputStream::~TaroNetOutputStream()
{
    if (isOpen())
        close();
}

void TaroNetOutputStream::setStallTimeout(int msecs)
{
    m_stallTimeout = msecs;
}

bool TaroNetOutputStream::isSequential() const
{
    return true;
}

bool TaroNetOutputStream::isAborted() const
{
    return m_aborted.load() != 0;
}

bool TaroNetOutputStream::keepAlive() const
{
    return m_keepAlive;
}

bool TaroNetOutputStream::holdsHead() const
{
    return m_collected;
}

void TaroNetOutputStream::sendAllOnClose()
{
    m_sendAll = true;
}

bool TaroNetOutputStream::isNullDevice() const
{
    return m_nullDevice;
}

bool TaroNetOutputStream::hasOverflowed() const
{
    return m_overflowed;
}

qint64 TaroNetOutputStream::stalledFor() const
{
    // Loaded once: drain() may set it to 0 meanwhile, and a second load would then yield the
    // clock's whole value.
    const qint64 since = m_waitingSince.load();
    return since > 0 ? qMax<qint64>(0, QDeadlineTimer::current().deadline() - since) : 0;
}

// The idle clock restarts whenever the queue shrinks, so the limit is on silence, not on the
// total: at 30000 ms, a client taking some bytes every 20 seconds is not cut off.
bool TaroNetOutputStream::drain(qint64 target)
{
    if (!m_tcp)
        return true;
    QElapsedTimer idle;
    idle.start();
    qint64 pending = m_tcp->bytesToWrite();
    // Runs on each way out, so stalledFor() does not go on reporting a wait that has ended.
    const auto waitEnds = qScopeGuard([this] { m_waitingSince = 0; });
    if (pending > target)
        m_waitingSince = QDeadlineTimer::current().deadline();
    while (pending > target) {
        if (isAborted() || m_tcp->state() != QAbstractSocket::ConnectedState)
            return false;
        const qint64 left = m_stallTimeout - idle.elapsed();
        if (left <= 0) {
            m_aborted = 1;
            setErrorString(QString::fromLatin1(kPeerStalled));
            taroLog(kTag, TaroLogWarning,
                QStringLiteral("close connection from %1: it took nothing for %2 ms")
                    .arg(m_tcp->peerAddress().toString())
                    .arg(m_stallTimeout));
            // The descriptor stays open until its runner lets it go; only the connection ends.
            ::shutdown(int(m_tcp->socketDescriptor()), SHUT_RDWR);
            return false;
        }
        // Short waits let an abort() from another thread be noticed: with 29000 ms left it waits
        // 2000, with 500 left it waits 500.
        const int wait = int(std::min<qint64>(left, kWriteWait));
        const qintptr descriptor = m_tcp->socketDescriptor();
        if (socketPeerState(descriptor) == TaroSocketPeer::SendingEnded) {
            // Waits for room only: reading that end would close the socket with this answer
            // unsent, and nothing else can come.
            waitForSocketWritable(descriptor, wait);
            m_tcp->flush();
        } else {
            m_tcp->waitForBytesWritten(wait);
        }
        const qint64 now = m_tcp->bytesToWrite();
        if (now < pending) {
            idle.restart();
            m_waitingSince = QDeadlineTimer::current().deadline();
        }
        pending = now;
    }
    return true;
}

void TaroNetOutputStream::abort()
{
    if (m_aborted.exchange(1) != 0)
        return;
    // The error text is written on the stream's own thread only.
    if (QThread::currentThread() == thread())
        setErrorString(QString::fromLatin1(kUserAborted));
}

void TaroNetOutputStream::noticeAbort()
{
    if (isAborted() && errorString().isEmpty())
        setErrorString(QString::fromLatin1(kUserAborted));
}

void TaroNetOutputStream::onSocketError(QAbstractSocket::SocketError err)
{
    // drain() waits in slices, and one that runs out raises this error without the connection
    // being lost.
    if (err == QAbstractSocket::SocketTimeoutError)
        return;
    if (m_aborted.exchange(1) != 0)
        return;
    setErrorString(m_socket->errorString());
}

qint64 TaroNetOutputStream::bytesToWrite() const
{
    if (isAborted())
        return 0;
    qint64 pending = QIODevice::bytesToWrite() + m_socket->bytesToWrite();
    // Bytes held for the next chunk count as unsent too; a collected body does not.
    if (m_chunked)
        pending += m_chunkBuffer.size();
    return pending;
}

bool TaroNetOutputStream::waitForBytesWritten(int msecs)
{
    if (isAborted())
        return false;
    if (m_tcp && m_tcp->state() == QAbstractSocket::UnconnectedState)
        return true;
    return m_socket->waitForBytesWritten(msecs);
}

qint64 TaroNetOutputStream::readData(char *, qint64)
{
    return -1;
}

// Returns how many bytes the socket accepted, which is less than size when it refuses some or
// drain() fails on the way. 600000 bytes go as 524288 and then 75712.
qint64 TaroNetOutputStream::writeToSocket(const char *data, qint64 size)
{
    qint64 total = 0;
    while (total < size) {
        const qint64 n = m_socket->write(data + total, std::min(size - total, kSocketPiece));
        if (n <= 0)
            break;
        total += n;
        if (m_tcp && m_tcp->bytesToWrite() > kFlushAbove) {
            m_tcp->flush();
            // Slow the writer down to the network instead of growing the socket's buffer.
            if (m_tcp->bytesToWrite() > kWaitAbove && !drain(kWaitAbove))
                break;
        }
    }
    return total;
}

// The size line is hexadecimal: 2048 gives 800, a rest of 300 gives 12C. A size of 0 would end the
// body, so both callers pass at least one byte.
void TaroNetOutputStream::writeChunk(const char *data, qint64 size)
{
    const QByteArray sizeLine = QByteArray::number(size, 16).toUpper() + kCrLf;
    writeToSocket(sizeLine.constData(), sizeLine.size());
    writeToSocket(data, size);
    writeToSocket(kCrLf, 2);
}

qint64 TaroNetOutputStream::writeData(const char *data, qint64 size)
{
    if (isAborted()) {
        noticeAbort();
        return -1;
    }
    if (m_chunked) {
        if (m_nullDevice || size <= 0)
            return size;
        m_chunkBuffer.append(data, int(size));
        int offset = 0;
        // 5000 buffered bytes leave as two chunks, and 904 stay for the next write or close().
        while (m_chunkBuffer.size() - offset >= kChunkSize) {
            writeChunk(m_chunkBuffer.constData() + offset, kChunkSize);
            offset += kChunkSize;
        }
        m_chunkBuffer.remove(0, offset);
        // The whole piece counts as taken; a stall while sending it shows at the next write,
        // through m_aborted.
        return size;
    }
    if (!m_collected) {
        if (m_bytesWritten >= m_length)
            return -1;
        // With 90 of 100 bytes written, a piece of 30 is cut to 10, and the next write gets -1.
        const qint64 cut = std::min<qint64>(size, m_length - m_bytesWritten);
        if (m_nullDevice) {
            m_bytesWritten += cut;
            return cut;
        }
        const qint64 taken = writeToSocket(data, cut);
        m_bytesWritten += taken;
        return taken;
    }
    if (m_nullDevice) {
        // The count still gives the head the length the body would have had. Nothing is stored, so
        // kMaxCollected does not apply.
        m_bytesCounted += size;
        return size;
    }
    // Once refused, always refused: a later smaller piece would leave a hole in the body.
    if (m_overflowed || m_collectedBody.size() + size > kMaxCollected) {
        m_overflowed = true;
        return -1;
    }
    m_collectedBody.append(data, int(size));
    m_bytesCounted += size;
    return size;
}

void TaroNetOutputStream::close()
{
    if (!isOpen())
        return;
    // Closed first, so a second close() returns at once. What follows goes straight to m_socket
    // and does not need this device open.
    QIODevice::close();
    noticeAbort();

    if (m_chunked) {
        if (!m_chunkBuffer.isEmpty() && !m_nullDevice)
            writeChunk(m_chunkBuffer.constData(), m_chunkBuffer.size());
        m_chunkBuffer.clear();
        // An answer to HEAD carries no body at all, not even the last chunk: the client would
        // read it as the start of the next answer on the connection.
        if (!m_nullDevice)
            writeToSocket("0\r\n\r\n", 5);
    } else if (m_collected) {
        m_collected = false;
        if (m_overflowed) {
            // The head is still unsent: answer with an error instead of a truncated body.
            const int space = m_pendingHead.indexOf(' ');
            // A held head starting with HTTP/1.1 200 has its first blank at index 8, so the error
            // answer keeps HTTP/1.1.
            const QByteArray version
                = space > 0 ? m_pendingHead.left(space) : QByteArray("HTTP/1.0");
            const QByteArray head = version
                + " 500 Internal Server Error\r\nContent-Length: 0\r\n"
                  "Connection: close\r\n\r\n";
            writeToSocket(head.constData(), head.size());
            m_keepAlive = false;
        } else {
            // The held head must end with the CR LF of its last header, as the length line is
            // appended directly to it.
            const QByteArray tail = m_pendingHead
                + "Content-Length: " + QByteArray::number(m_bytesCounted) + "\r\n\r\n";
            writeToSocket(tail.constData(), tail.size());
            if (!m_nullDevice)
                writeToSocket(m_collectedBody.constData(), m_collectedBody.size());
        }
        m_pendingHead.clear();
        m_collectedBody.clear();
    } else if (!m_nullDevice && m_bytesWritten < m_length) {
        // The client would read the next answer as the rest of this body.
        m_keepAlive = false;
    }

    // A kept connection leaves what the client has not taken yet to the connection's owner,
    // which reads no further request until it has; a closing one sends it all first.
    if (m_tcp) {
        m_tcp->flush();
        if (!m_keepAlive || m_sendAll)
            drain(0);
    }

    // A stall limit below kCloseWait shortens this wait too: 10000 gives 10000, while an aborted
    // stream gets 5000 whatever the limit.
    const int finalWait = isAborted() ? kAbortedCloseWait : std::min(kCloseWait, m_stallTimeout);
    if (!m_keepAlive) {
        if (m_tcp) {
            m_tcp->disconnectFromHost();
            // With nothing left to send, the socket can be unconnected right away, and then there
            // is nothing to wait for.
            if (m_tcp->state() != QAbstractSocket::UnconnectedState)
                m_tcp->waitForDisconnected(finalWait);
        }
        m_socket->close();
    }
}
