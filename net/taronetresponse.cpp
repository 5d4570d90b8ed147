/*
 * Builds one answer and sends it over a bound device. Version, status and headers gather in memory
 * until the first call that needs the body stream; that call fixes the head, the body's framing
 * and the fate of the connection, and later bytes pass through the same stream. Callers therefore
 * bind with open(), set version, status and headers, write, and end with finish(). The stream
 * pointer and the abort flag are atomic because another thread may abort or ask for the stall time
 * while a write is under way. A helper at the end sends a complete body, gzipped where that is
 * allowed and accepted.
 */
#include "net/taronetresponse.h"

#include "core/tarogzip.h"
#include "net/taronetrequest.h"

#include <QLocale>

#include <cstring>

const char kUnboundResponseHeader[] = "x-taro-unbound";

namespace {

const char kInternalPrefix[] = "x-taro-";
const char kNullDevice[] = "x-taro-null-device";
// In bytes, and exclusive: a body of 1535 goes out as it is, one of 1536 is the smallest that may
// be compressed.
const int kGzipAbove = 1535;

// Case matters here, unlike in the header lookups: an internal name has to be set in lower case to
// stay out of the head.
bool isInternal(const QByteArray &name)
{
    return name.startsWith(kInternalPrefix);
}

// An RTSP session lives on its control connection: a refused request leaves it open, only a
// malformed request or a fault of the server ends it.
bool keepsRtspConnection(int status)
{
    // So 404 or 454 keeps the connection, while 400 and 500 end it.
    return status != 400 && status < 500;
}

bool hasControlBreak(const QByteArray &text)
{
    // Walks the stored length, so a NUL in the middle is found instead of ending the scan.
    for (char c : text) {
        if (c == '\r' || c == '\n' || c == '\0')
            return true;
    }
    return false;
}

} // namespace

TaroNetResponse::TaroNetResponse()
    : m_reason("OK")
{
}

TaroNetResponse::~TaroNetResponse()
{
    // The stream is deleted here, so the owner must see to it that no abort() or stalledFor()
    // still runs in another thread.
    delete m_stream.exchange(nullptr);
}

QByteArray TaroNetResponse::httpDate(const QDateTime &value)
{
    // The C locale keeps day and month names English whatever the system's language, and toUTC()
    // makes the literal GMT true.
    return QLocale::c()
        .toString(value.toUTC(), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"))
        .toLatin1();
}

bool TaroNetResponse::open(QIODevice *socket, bool keepAlive)
{
    // A response is bound once: a second open() fails and also aborts the answer already under
    // way.
    if (m_socket) {
        abort();
        return false;
    }
    m_socket = socket;
    m_keepAlive = keepAlive;
    return true;
}

void TaroNetResponse::setKeepAlive(bool keepAlive)
{
    // Once the stream exists the Connection header is settled, and a later change would contradict
    // what the head says.
    if (!m_stream.load())
        m_keepAlive = keepAlive;
}

bool TaroNetResponse::keepAlive() const
{
    return m_keepAlive;
}

void TaroNetResponse::setVersion(const QByteArray &version)
{
    m_version = version;
}

QByteArray TaroNetResponse::version() const
{
    return m_version;
}

void TaroNetResponse::setStatus(int code, const QByteArray &reason)
{
    m_status = code;
    m_reason = reason;
}

int TaroNetResponse::status(QByteArray *reason) const
{
    if (reason)
        *reason = m_reason;
    return m_status;
}

QByteArray TaroNetResponse::header(const QByteArray &name) const
{
    for (const auto &entry : m_headers) {
        // Since setHeader() stores no empty values, an empty result means that the header is
        // absent.
        if (entry.first.compare(name, Qt::CaseInsensitive) == 0)
            return entry.second;
    }
    return QByteArray();
}

void TaroNetResponse::setHeader(const QByteArray &name, const QByteArray &value)
{
    // A refusal is silent and leaves an earlier value of the same header in place.
    if (name.isEmpty() || hasControlBreak(name) || hasControlBreak(value))
        return;
    for (int i = 0; i < m_headers.size(); ++i) {
        if (m_headers.at(i).first.compare(name, Qt::CaseInsensitive) != 0)
            continue;
        // A replaced value keeps its position, so headers go out in the order in which they were
        // first set.
        if (value.isEmpty())
            m_headers.removeAt(i);
        else
            m_headers[i].second = value;
        return;
    }
    if (!value.isEmpty())
        m_headers.append(qMakePair(name, value));
}

void TaroNetResponse::setHeader(const QByteArray &name, const char *value, int length)
{
    // A negative length means a NUL-terminated text. A null pointer then gives an empty value,
    // which removes the header.
    if (length < 0)
        length = value ? int(std::strlen(value)) : 0;
    setHeader(name, QByteArray(value, length));
}

void TaroNetResponse::setHeader(const QByteArray &name, const QString &value)
{
    setHeader(name, value.toUtf8());
}

void TaroNetResponse::setHeader(const QByteArray &name, int value)
{
    setHeader(name, QByteArray::number(value));
}

void TaroNetResponse::setHeader(const QByteArray &name, qint64 value)
{
    setHeader(name, QByteArray::number(value));
}

void TaroNetResponse::setHeader(const QByteArray &name, const QDateTime &value)
{
    // A null date leaves the header as it was, whereas an empty text value would remove it.
    if (value.isNull())
        return;
    setHeader(name, httpDate(value));
}

void TaroNetResponse::setStallTimeout(int msecs)
{
    m_stallTimeout = msecs;
}

bool TaroNetResponse::sendContinue()
{
    // An HTTP/1.0 client knows no interim answers; past the head, the bytes are the answer's.
    const TaroNetOutputStream *stream = m_stream.load();
    // A stream for a collected body still holds its head back, so the interim answer can go ahead
    // of it even though the stream exists.
    if (!m_socket || m_version != "HTTP/1.1" || (stream && !stream->holdsHead()))
        return false;
    m_socket->write("HTTP/1.1 100 Continue\r\n\r\n");
    // Pushed out at once, because a client may hold its body back until it sees this line.
    if (auto *socket = qobject_cast<QAbstractSocket *>(m_socket))
        socket->flush();
    return true;
}

void TaroNetResponse::setClientSendingEnded()
{
    // Remembered for a stream that does not exist yet; outputStream() passes it on when it creates
    // one.
    m_clientSendingEnded = true;
    if (TaroNetOutputStream *stream = m_stream.load())
        stream->sendAllOnClose();
}

TaroNetOutputStream *TaroNetResponse::outputStream()
{
    if (TaroNetOutputStream *stream = m_stream.load())
        return stream;
    if (!m_socket)
        return nullptr;

    QByteArray head = m_version + ' ' + QByteArray::number(m_status) + ' ' + m_reason + "\r\n";
    bool ok = false;
    // Needs a non-zero number: "1" switches it on, while "0", a word or a missing header leaves it
    // off.
    const bool nullDevice = header(kNullDevice).toInt(&ok) != 0 && ok;
    // The starting point before headers and the request have their say: on HTTP/1.1 a 200 or 206
    // may keep the connection, a 304 or 404 does not.
    bool persistent = m_version == "RTSP/1.0" ? keepsRtspConnection(m_status)
                                              : m_status < 300 && m_version == "HTTP/1.1";
    // -1 stands for a length that no header gave; below, it decides between chunks and a collected
    // body.
    qint64 length = -1;
    bool chunked = false;
    bool saysClose = false;
    bool saysKeepAlive = false;
    const bool http10 = m_version == "HTTP/1.0";
    for (const auto &entry : qAsConst(m_headers)) {
        if (isInternal(entry.first))
            continue;
        // An HTTP/1.0 answer says it keeps the connection only once that is decided, below.
        if (http10 && entry.first.compare("Connection", Qt::CaseInsensitive) == 0
            && entry.second.compare("keep-alive", Qt::CaseInsensitive) == 0) {
            saysKeepAlive = true;
            continue;
        }
        head += entry.first + ": " + entry.second + "\r\n";
        if (entry.first.compare("Content-Length", Qt::CaseInsensitive) == 0) {
            bool valid = false;
            length = entry.second.toLongLong(&valid);
            if (!valid || length < 0)
                length = 0;
        } else if (entry.first.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0) {
            if (entry.second.compare("chunked", Qt::CaseInsensitive) == 0)
                chunked = true;
        } else if (entry.first.compare("Connection", Qt::CaseInsensitive) == 0) {
            if (entry.second.compare("close", Qt::CaseInsensitive) == 0) {
                persistent = false;
                saysClose = true;
            }
        }
    }
    // An HTTP/1.0 client knows no chunks: the body needs a length it can read.
    if (http10 && saysKeepAlive && !saysClose && !chunked && m_status < 300)
        persistent = true;
    // On a connection that stays open the client needs another way to find the body's end when no
    // length is known. A 200 without a length is therefore chunked, and a 404 without one is
    // collected.
    if (!chunked && persistent && length < 0 && m_version == "HTTP/1.1") {
        head += "Transfer-Encoding: chunked\r\n";
        chunked = true;
    }
    // The request's wish comes last and can only switch persistence off; a body already chosen to
    // be chunked stays chunked.
    if (!m_keepAlive)
        persistent = false;
    // A client of any version but HTTP/1.0 would take the connection for open and could lose
    // its next request: an answer after which the connection closes says so.
    if (!persistent && !saysClose && !http10)
        head += "Connection: close\r\n";
    if (persistent && http10)
        head += "Connection: keep-alive\r\n";
    // From here on keepAlive() reports the final decision instead of the request's wish.
    m_keepAlive = persistent;

    // A collected body sends its head together with the computed length when it ends.
    const bool collected = !chunked && length < 0;
    if (!collected)
        m_socket->write(head);
    auto *stream = new TaroNetOutputStream(
        m_socket, length, chunked, m_keepAlive, nullDevice, collected ? head : QByteArray());
    stream->setStallTimeout(m_stallTimeout);
    if (m_clientSendingEnded)
        stream->sendAllOnClose();
    // The stream is published before the flag is read, while abort() sets the flag before it reads
    // the stream. Whichever way the two threads interleave, at least one of them sees the other,
    // so an abort during creation is not lost.
    m_stream = stream;
    if (m_aborted)
        stream->abort();
    return stream;
}

bool TaroNetResponse::write(const char *data, int length)
{
    if (length < 0)
        length = data ? int(std::strlen(data)) : 0;
    TaroNetOutputStream *stream = outputStream();
    if (!stream)
        return false;
    // An empty write still creates the stream, and with it settles the head; the result tells
    // whether the answer is still alive.
    if (length == 0)
        return !stream->isAborted();
    // A short write counts as a failure, so the caller need not handle partial progress.
    return stream->write(data, length) == length;
}

bool TaroNetResponse::write(const QByteArray &data)
{
    return write(data.constData(), data.size());
}

bool TaroNetResponse::write(const QString &text)
{
    return write(text.toUtf8());
}

void TaroNetResponse::finish()
{
    // Nothing was written, so the body is empty: a length of 0 replaces one set earlier, and the
    // head goes out by the usual path.
    if (!m_stream.load()) {
        setHeader("Content-Length", 0);
        outputStream();
    }
    // Loaded again because outputStream() gives no stream while no device is bound.
    if (TaroNetOutputStream *stream = m_stream.load())
        stream->close();
}

bool TaroNetResponse::isFinished() const
{
    TaroNetOutputStream *stream = m_stream.load();
    // False before the head is settled, as there is no stream yet that could have been closed.
    return stream && !stream->isOpen();
}

bool TaroNetResponse::isAborted() const
{
    if (m_aborted)
        return true;
    TaroNetOutputStream *stream = m_stream.load();
    return stream && stream->isAborted();
}

qint64 TaroNetResponse::stalledFor() const
{
    TaroNetOutputStream *stream = m_stream.load();
    return stream ? stream->stalledFor() : 0;
}

void TaroNetResponse::abort()
{
    // Set before the stream is looked up; outputStream() relies on this order.
    m_aborted = true;
    if (TaroNetOutputStream *stream = m_stream.load())
        stream->abort();
}

bool sendContent(TaroNetRequest *request, TaroNetResponse *response, const QByteArray &body,
    const QString &contentType, bool allowGzip)
{
    QByteArray content = body;
    if (allowGzip && content.size() > kGzipAbove) {
        QByteArray accepted = request->header("Accept-Encoding");
        if (accepted.isEmpty())
            accepted = request->header("X-Accept-Encoding");
        if (!accepted.isEmpty()) {
            // Commas become spaces so that the padded search finds whole entries: "deflate,gzip"
            // matches, while "x-gzip" and "gzip;q=1" do not and get the plain body.
            accepted.replace(',', ' ');
            if ((' ' + accepted + ' ').contains(" gzip ")) {
                const QByteArray packed = gzipCompress(content.constData(), content.size(), -1);
                // A failed compression sends the body as it is rather than an empty one.
                if (!packed.isEmpty()) {
                    response->setHeader("Content-Encoding", "gzip");
                    content = packed;
                }
            }
        }
    }
    if (!contentType.isEmpty())
        response->setHeader("Content-Type", contentType);
    // Taken after compression, and set before the write because the write settles the head.
    response->setHeader("Content-Length", content.size());
    return response->write(content);
}
