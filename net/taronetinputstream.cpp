/*
 * Reads one request body off the connection and stops where its framing ends, so the bytes of a
 * following request stay in the socket. QIODevice's read calls arrive in readData(), which checks
 * for an abort and the deadline, then counts against the declared length or hands over to
 * readChunked(). That decoder keeps its place in m_state, m_line and the chunk counters, so a body
 * may arrive cut at any byte. From the body readers, 0 means nothing more has arrived yet and -1
 * means the end or a failure, which isAborted() helps to tell apart.
 */
#include "net/taronetinputstream.h"

#include <QThread>

#include <algorithm>

namespace {

const char kUserAborted[] = "User aborted!";
const char kInvalidChunkFormat[] = "invalid chunk format";
const char kInvalidChunkSize[] = "invalid chunk size";
const char kTimedOut[] = "request body timed out";
const int kWaitSlice = 5000;
const int kDrainWait = 30000;
const int kDrainPiece = 8192;

// A chunk size: hexadecimal digits of either case only; no sign, prefix or extension.
bool parseChunkSize(const QByteArray &text, qint64 *size)
{
    // Fifteen digits reach at most 16^15 - 1, which fits a qint64, so the sum below cannot
    // overflow.
    if (text.isEmpty() || text.size() > 15)
        return false;
    qint64 value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        // The text 1aF runs through 1, 26 and 431.
        value = value * 16 + digit;
    }
    *size = value;
    return true;
}

} // namespace

TaroNetInputStream::TrailerParser::~TrailerParser() = default;

TaroNetInputStream::TaroNetInputStream(
    QIODevice *socket, qint64 length, bool chunked, bool keepAlive, TrailerParser *parser)
    : m_socket(socket)
    , m_parser(parser)
    , m_length(chunked ? -1 : length)
    , m_chunked(chunked)
    , m_keepAlive(keepAlive)
{
    QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    connect(socket, &QIODevice::readyRead, this, &QIODevice::readyRead);
    connect(socket, &QIODevice::readChannelFinished, this, &QIODevice::readChannelFinished);
    if (auto *s = qobject_cast<QAbstractSocket *>(socket)) {
        connect(s, &QAbstractSocket::disconnected, this, &TaroNetInputStream::disconnected);
        connect(s, &QAbstractSocket::errorOccurred, this, &TaroNetInputStream::onSocketError);
    }
}

TaroNetInputStream::~TaroNetInputStream()
{
    if (isOpen())
        close();
}

bool TaroNetInputStream::isSequential() const
{
    return true;
}

bool TaroNetInputStream::isAborted() const
{
    return m_aborted.load() != 0;
}

void TaroNetInputStream::setTimeout(int msecs)
{
    m_deadline.setRemainingTime(msecs);
}

bool TaroNetInputStream::hasTimedOut() const
{
    return m_timedOut;
}

bool TaroNetInputStream::isComplete() const
{
    // The zero-size chunk is not enough: the trailers and their closing empty line must be in as
    // well. Without chunks or a declared length a body never counts as whole.
    if (m_chunked)
        return m_state == Complete;
    return m_length >= 0 && m_bytesRead >= m_length;
}

bool TaroNetInputStream::deadlinePassed()
{
    if (m_timedOut)
        return true;
    if (m_deadline.isForever() || !m_deadline.hasExpired() || isComplete())
        return false;
    m_timedOut = true;
    fail(QString::fromLatin1(kTimedOut));
    return true;
}

bool TaroNetInputStream::keepAlive() const
{
    return m_keepAlive;
}

void TaroNetInputStream::abort()
{
    if (m_aborted.exchange(1) != 0)
        return;
    // The error text is written on the stream's own thread only.
    if (QThread::currentThread() == thread())
        setErrorString(QString::fromLatin1(kUserAborted));
}

void TaroNetInputStream::noticeAbort()
{
    if (isAborted() && errorString().isEmpty())
        setErrorString(QString::fromLatin1(kUserAborted));
}

void TaroNetInputStream::onSocketError(QAbstractSocket::SocketError err)
{
    // A waitForReadyRead() slice that runs out raises this error too; it is no reason to give up
    // the body.
    if (err == QAbstractSocket::SocketTimeoutError)
        return;
    if (m_aborted.exchange(1) != 0)
        return;
    setErrorString(m_socket->errorString());
}

// Returns -1 so a parser can abort and leave in one statement; the text of an earlier abort stays.
int TaroNetInputStream::fail(const QString &message)
{
    if (m_aborted.exchange(1) == 0)
        setErrorString(message);
    return -1;
}

qint64 TaroNetInputStream::bytesAvailable() const
{
    if (isAborted())
        return 0;
    const qint64 available = QIODevice::bytesAvailable() + m_socket->bytesAvailable();
    if (m_chunked) {
        // Limited to the current chunk: with 100 bytes waiting and 60 of 64 read, 4 are reported.
        if (m_state == ChunkData && m_chunkBytesRead < m_chunkSize)
            return std::min(available, m_chunkSize - m_chunkBytesRead);
        if (m_state == Complete)
            return 0;
        // Between chunks the waiting bytes are framing and their payload is unknown. Reporting 1
        // gets the caller to read, which moves the decoder on, though that read may give 0 bytes.
        return available > 0 ? 1 : 0;
    }
    if (m_length >= 0)
        return std::min(available, m_length - m_bytesRead);
    return available;
}

bool TaroNetInputStream::canReadLine() const
{
    if (isAborted())
        return false;
    return QIODevice::canReadLine() || m_socket->canReadLine();
}

bool TaroNetInputStream::atEnd() const
{
    if (isAborted())
        return true;
    // Depends on the enum's order: the states from TrailerStart on follow the zero-size chunk, so
    // no data is left, though trailers may still be unread.
    if (m_chunked)
        return m_state >= TrailerStart;
    if (m_length >= 0)
        return m_bytesRead >= m_length;
    return QIODevice::bytesAvailable() == 0 && m_socket->atEnd();
}

bool TaroNetInputStream::waitForReadyRead(int msecs)
{
    if (isAborted() || msecs <= 0)
        return false;
    if (bytesAvailable() > 0)
        return true;
    if (deadlinePassed())
        return false;
    auto *socket = qobject_cast<QAbstractSocket *>(m_socket);
    int left = msecs;
    while (left > 0) {
        int slice = std::min(left, kWaitSlice);
        // The slice ends with the deadline: with 1200 ms left of it, 5000 becomes 1200. The floor
        // of 1 keeps the slice positive once the deadline has expired.
        if (!m_deadline.isForever())
            slice = int(qBound<qint64>(1, m_deadline.remainingTime(), slice));
        if (m_socket->waitForReadyRead(slice))
            return true;
        if (isAborted() || !socket || socket->state() != QAbstractSocket::ConnectedState
            || deadlinePassed())
            return false;
        left -= slice;
    }
    return false;
}

void TaroNetInputStream::close()
{
    if (!isOpen())
        return;
    // On a kept connection, unread body bytes would be parsed as the next request, so they are
    // read and thrown away here.
    if ((m_chunked || m_length > 0) && !isAborted()) {
        char buffer[kDrainPiece];
        for (;;) {
            const qint64 n = readData(buffer, sizeof buffer);
            if (n < 0)
                break;
            if (n == 0 && !waitForReadyRead(kDrainWait))
                break;
        }
    }
    noticeAbort();
    QIODevice::close();
}

qint64 TaroNetInputStream::writeData(const char *, qint64)
{
    return -1;
}

qint64 TaroNetInputStream::readData(char *data, qint64 maxSize)
{
    // Checked before the deadline, so a stream aborted for another reason is not also marked as
    // timed out.
    if (isAborted()) {
        noticeAbort();
        return -1;
    }
    // A body not whole at its deadline is refused, whatever of it is already buffered.
    if (deadlinePassed())
        return -1;
    if (m_chunked)
        return readChunked(data, maxSize);
    if (m_length < 0)
        return m_socket->read(data, maxSize);
    // The end is -1 rather than 0, since close() takes 0 as a reason to wait for more.
    if (m_bytesRead >= m_length)
        return -1;
    // With 8 of 10 bytes read, a request for 4096 asks the socket for 2.
    const qint64 n = m_socket->read(data, std::min(maxSize, m_length - m_bytesRead));
    if (n > 0)
        m_bytesRead += n;
    return n;
}

// Runs the decoder until the buffer is full, the socket is dry or the body ends. With 5 CR LF
// hello CR LF 0 CR LF CR LF waiting, a large read copies 5 bytes, goes on to Complete and returns
// 5; the next call returns -1.
qint64 TaroNetInputStream::readChunked(char *data, qint64 maxSize)
{
    qint64 delivered = 0;
    while (delivered < maxSize) {
        if (m_state == SizeLine || m_state == SizeLineCr) {
            if (readSizeLine() <= 0) {
                // An abort outweighs data already copied in this call: the caller gets -1, not a
                // partial count.
                if (isAborted())
                    return -1;
                break;
            }
        } else if (m_state == ChunkData) {
            if (m_chunkBytesRead >= m_chunkSize) {
                if (readChunkEnd() <= 0) {
                    if (isAborted())
                        return -1;
                    break;
                }
                continue;
            }
            const qint64 want = std::min(maxSize - delivered, m_chunkSize - m_chunkBytesRead);
            const qint64 n = m_socket->read(data + delivered, want);
            if (n <= 0)
                return delivered > 0 ? delivered : n;
            delivered += n;
            m_chunkBytesRead += n;
            // Drop the chunk's closing CR LF now when it is there already.
            if (m_chunkBytesRead >= m_chunkSize && readChunkEnd() < 0 && isAborted())
                return -1;
        } else {
            if (readTrailers() <= 0) {
                if (isAborted())
                    return -1;
                break;
            }
        }
        if (isAborted())
            return -1;
    }
    if (delivered > 0)
        return delivered;
    return m_state == Complete ? -1 : 0;
}

bool TaroNetInputStream::appendToLine(char c)
{
    // As for head lines, the CR that ends the line counts: 1023 bytes of text at most.
    if (m_line.size() >= kMaxLineLength - 1)
        return false;
    m_line.append(c);
    return true;
}

// A line cut off by an empty socket stays in m_line, with SizeLineCr remembering a CR, and the
// next call carries on from there.
int TaroNetInputStream::readSizeLine()
{
    for (;;) {
        if (m_socket->bytesAvailable() <= 0)
            return 0;
        char c;
        if (!m_socket->getChar(&c))
            return -1;
        if (m_state == SizeLine) {
            if (c == '\n')
                return fail(QString::fromLatin1(kInvalidChunkFormat));
            if (c == '\r')
                m_state = SizeLineCr;
            else if (!appendToLine(c))
                return fail(QString::fromLatin1(kInvalidChunkFormat));
            continue;
        }
        if (c != '\n')
            return fail(QString::fromLatin1(kInvalidChunkFormat));
        qint64 size = 0;
        // Blanks around the digits are dropped; an extension such as 1f;x is refused.
        if (!parseChunkSize(m_line.trimmed(), &size))
            return fail(QString::fromLatin1(kInvalidChunkSize));
        // The trailers reuse m_line and take an empty one before CR LF as the end of the body, so
        // no digits may remain.
        m_line.clear();
        m_chunkBytesRead = 0;
        m_chunkEndRead = 0;
        m_chunkSize = size;
        m_state = size > 0 ? ChunkData : TrailerStart;
        return 1;
    }
}

int TaroNetInputStream::readChunkEnd()
{
    while (m_chunkEndRead < 2) {
        if (m_socket->bytesAvailable() <= 0)
            return 0;
        char c;
        if (!m_socket->getChar(&c))
            return -1;
        if (c != (m_chunkEndRead == 0 ? '\r' : '\n'))
            return fail(QString::fromLatin1(kInvalidChunkFormat));
        ++m_chunkEndRead;
    }
    m_state = SizeLine;
    m_chunkEndRead = 0;
    return 1;
}

// A trailer is handed on once the first byte after its CR LF shows that it is not continued. A: 1
// CR LF, blank, 2 CR LF, CR LF therefore gives the single line A: 12, because blanks at the start
// of a continuation are dropped and the parts join without one.
int TaroNetInputStream::readTrailers()
{
    for (;;) {
        if (m_state == Complete)
            return -1;
        if (m_socket->bytesAvailable() <= 0)
            return 0;
        char c;
        if (!m_socket->getChar(&c))
            return -1;
        switch (m_state) {
        case TrailerStart:
        case TrailerLine:
            if (c == '\r') {
                m_state = TrailerCr;
            } else {
                if (!appendToLine(c))
                    return fail(QString::fromLatin1(kInvalidChunkFormat));
                m_state = TrailerLine;
            }
            break;
        case TrailerCr:
            if (c == '\n') {
                if (m_line.isEmpty()) {
                    m_state = Complete;
                    return -1;
                }
                m_state = TrailerEnded;
            } else {
                // A CR without its LF becomes part of the text; TaroNetRequest::parseTrailer()
                // refuses a line that holds one.
                if (!appendToLine('\r') || !appendToLine(c))
                    return fail(QString::fromLatin1(kInvalidChunkFormat));
                m_state = TrailerLine;
            }
            break;
        case TrailerEnded:
            if (c == ' ' || c == '\t') {
                m_state = TrailerContinuation;
            } else {
                const QByteArray line = m_line;
                m_line.clear();
                if (c == '\r') {
                    m_state = TrailerCr;
                } else {
                    m_line.append(c);
                    m_state = TrailerLine;
                }
                if (m_parser)
                    m_parser->parseTrailer(line);
                else
                    Q_EMIT trailerRead(line);
                // The receiver may have aborted this very stream, as TaroNetRequest does on a bad
                // trailer.
                if (isAborted())
                    return -1;
            }
            break;
        case TrailerContinuation:
            if (c == ' ' || c == '\t')
                break;
            if (c == '\r') {
                m_state = TrailerCr;
            } else {
                if (!appendToLine(c))
                    return fail(QString::fromLatin1(kInvalidChunkFormat));
                m_state = TrailerLine;
            }
            break;
        default:
            return -1;
        }
    }
}
