#include "net/taronetrequest.h"

#include <QAbstractSocket>
#include <QRegularExpression>
#include <QUrlQuery>

namespace {

const int kWaitSlice = 5000;
const int kLineBudget = 300000;
const QByteArray kTransferEncoding("transfer-encoding");
const QByteArray kContentLength("content-length");

// Bytes that must never appear inside a head line: they would let a value split into lines.
bool hasControlBreak(const QByteArray &line)
{
    for (char c : line) {
        if (c == '\r' || c == '\n' || c == '\0')
            return true;
    }
    return false;
}

// A body length: decimal digits only, no sign, within 64 bits.
bool parseLength(const QByteArray &text, qint64 *length)
{
    if (text.isEmpty() || text.size() > 18)
        return false;
    qint64 value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    *length = value;
    return true;
}

} // namespace

TaroNetRequest::TaroNetRequest() = default;

TaroNetRequest::~TaroNetRequest()
{
    delete m_body.exchange(nullptr);
}

bool TaroNetRequest::markBad()
{
    m_bad = true;
    m_valid = false;
    return false;
}

bool TaroNetRequest::open(QIODevice *socket)
{
    if (m_socket) {
        abort();
        return false;
    }
    m_socket = socket;
    m_headDeadline.setRemainingTime(m_headTimeout);
    const bool ok = readHeader(socket);
    m_headDeadline = QDeadlineTimer(QDeadlineTimer::Forever);
    if (!ok)
        m_valid = false;
    return ok;
}

void TaroNetRequest::setHeadTimeout(int msecs)
{
    m_headTimeout = msecs;
}

void TaroNetRequest::setBodyTimeout(int msecs)
{
    m_bodyTimeout = msecs;
}

QByteArray TaroNetRequest::method() const
{
    return m_method;
}

QByteArray TaroNetRequest::version() const
{
    return m_version;
}

QUrl TaroNetRequest::url() const
{
    return m_url;
}

QHostAddress TaroNetRequest::peerAddress() const
{
    if (auto *socket = qobject_cast<QAbstractSocket *>(m_socket))
        return socket->peerAddress();
    return QHostAddress();
}

QHostAddress TaroNetRequest::localAddress() const
{
    if (auto *socket = qobject_cast<QAbstractSocket *>(m_socket))
        return socket->localAddress();
    return QHostAddress();
}

QByteArray TaroNetRequest::header(const QByteArray &name) const
{
    return m_headers.value(name.toLower());
}

QString TaroNetRequest::headerString(const QByteArray &name) const
{
    return QString::fromUtf8(header(name));
}

int TaroNetRequest::headerInt(const QByteArray &name, int defaultValue) const
{
    const QByteArray value = header(name);
    bool ok = false;
    const int number = value.toInt(&ok);
    return ok ? number : defaultValue;
}

QString TaroNetRequest::queryItem(const QString &name) const
{
    return m_queryItems.value(name.toLower());
}

int TaroNetRequest::queryInt(const QString &name, int defaultValue) const
{
    bool ok = false;
    const int number = queryItem(name).toInt(&ok);
    return ok ? number : defaultValue;
}

double TaroNetRequest::queryDouble(const QString &name, double defaultValue) const
{
    bool ok = false;
    const double number = queryItem(name).toDouble(&ok);
    return ok ? number : defaultValue;
}

TaroNetInputStream *TaroNetRequest::inputStream() const
{
    return m_body.load();
}

bool TaroNetRequest::keepAlive() const
{
    TaroNetInputStream *body = m_body.load();
    return body && body->keepAlive();
}

bool TaroNetRequest::isAborted() const
{
    TaroNetInputStream *body = m_body.load();
    return !m_valid || !body || body->isAborted();
}

bool TaroNetRequest::isBadRequest() const
{
    return m_bad;
}

bool TaroNetRequest::isUnknownCoding() const
{
    return m_unknownCoding;
}

void TaroNetRequest::setContinueSent()
{
    m_continueSent = true;
}

bool TaroNetRequest::isContinueSent() const
{
    return m_continueSent;
}

bool TaroNetRequest::isBodyTimedOut() const
{
    TaroNetInputStream *body = m_body.load();
    return body && body->hasTimedOut();
}

void TaroNetRequest::abort()
{
    m_valid = false;
    if (TaroNetInputStream *body = m_body.load())
        body->abort();
}

void TaroNetRequest::closeBody()
{
    if (TaroNetInputStream *body = m_body.load())
        body->close();
}

void TaroNetRequest::parseTrailer(const QByteArray &line)
{
    if (hasControlBreak(line) || ++m_trailerLines > kMaxHeaderLines || !parseHeaderLine(line)) {
        m_valid = false;
        if (TaroNetInputStream *body = m_body.load())
            body->abort();
    }
}

bool TaroNetRequest::setMethod(const QByteArray &method)
{
    m_method = method;
    return true;
}

bool TaroNetRequest::setVersion(const QByteArray &version)
{
    m_version = version;
    const int slash = version.indexOf('/');
    if (slash < 0)
        return false;
    m_url.setScheme(QString::fromUtf8(version.left(slash)).toLower());
    return true;
}

void TaroNetRequest::setHeader(const QByteArray &name, const QByteArray &value)
{
    const QByteArray key = name.toLower();
    // Repeated with the same value the length is still plain; with another it could frame a
    // second, smuggled request for whichever side believes the other value.
    if (key == kTransferEncoding && m_headers.contains(key)) {
        // Codings given in several fields apply one after the other, as one list would.
        m_headers[key] += ", " + value;
        return;
    }
    if (key == kContentLength) {
        const auto previous = m_headers.constFind(key);
        if (previous != m_headers.cend() && previous.value() != value)
            m_lengthConflict = true;
    }
    m_headers.insert(key, value);
    if (key != "host")
        return;
    const int colon = value.indexOf(':');
    if (colon < 0) {
        m_url.setHost(QString::fromLatin1(value), QUrl::TolerantMode);
        auto *socket = qobject_cast<QAbstractSocket *>(m_socket);
        m_url.setPort(socket ? socket->localPort() : 0);
        return;
    }
    m_url.setHost(QString::fromLatin1(value.left(colon)), QUrl::TolerantMode);
    bool ok = false;
    const int port = value.mid(colon + 1).toInt(&ok);
    m_url.setPort(ok && port >= 0 && port <= 65535 ? port : 0);
}

void TaroNetRequest::setQueryItem(const QString &name, const QString &value)
{
    m_queryItems.insert(name.toLower(), value);
}

bool TaroNetRequest::parseRequestLine(const QByteArray &line)
{
    if (!m_valid)
        return false;
    const int size = line.size();
    const int methodEnd = line.indexOf(' ');
    if (methodEnd <= 0)
        return false;
    int targetStart = methodEnd;
    while (targetStart < size && line.at(targetStart) == ' ')
        ++targetStart;
    const int targetEnd = line.indexOf(' ', targetStart);
    if (targetEnd < 0 || targetEnd == targetStart)
        return false;
    int versionStart = targetEnd;
    while (versionStart < size && line.at(versionStart) == ' ')
        ++versionStart;
    return setUri(line.mid(targetStart, targetEnd - targetStart))
        && setVersion(line.mid(versionStart)) && setMethod(line.left(methodEnd));
}

bool TaroNetRequest::setUri(const QByteArray &target)
{
    if (!m_valid)
        return false;
    // A client that encoded an already encoded target is served the target it meant.
    static const QRegularExpression doubleEncoded(QStringLiteral("%25[0-9A-F][0-9A-F]"));
    QByteArray text = target;
    if (text.contains("%25") && doubleEncoded.match(QString::fromUtf8(text)).hasMatch())
        text = QByteArray::fromPercentEncoding(text);
    m_url = QUrl::fromEncoded(text, QUrl::TolerantMode);
    const QUrlQuery query(m_url);
    const auto items = query.queryItems();
    for (const auto &item : items)
        setQueryItem(item.first, item.second);
    return true;
}

bool TaroNetRequest::parseHeaderLine(const QByteArray &line)
{
    if (!m_valid)
        return false;
    const int colon = line.indexOf(':');
    if (colon <= 0)
        return false;
    const QByteArray name = line.left(colon);
    // Blanks before the colon make another name, which some other reader on the way may still
    // take for a framing field: those two are refused rather than read two ways.
    const QByteArray bare = name.trimmed().toLower();
    if (bare != name.toLower() && (bare == kTransferEncoding || bare == kContentLength))
        return false;
    int valueStart = colon + 1;
    while (valueStart < line.size() && line.at(valueStart) == ' ')
        ++valueStart;
    setHeader(name, line.mid(valueStart));
    return true;
}

bool TaroNetRequest::readHeader(QIODevice *socket)
{
    // An abort is final: only a request that was not aborted starts out valid.
    const auto lineFailed = [this] {
        if (m_bad || m_lineTooLong)
            return markBad();
        m_valid = false;
        return false;
    };
    QByteArray line;
    if (!readLine(socket, line))
        return lineFailed();
    if (line.isEmpty() && !readLine(socket, line))
        return lineFailed();
    if (!parseRequestLine(line))
        return m_valid ? markBad() : false;

    int headerLines = 0;
    for (;;) {
        if (!readLine(socket, line)) {
            if (m_bad || m_lineTooLong)
                return lineFailed();
            break; // a lost connection ends the head like an empty line
        }
        if (line.isEmpty())
            break;
        if (++headerLines > kMaxHeaderLines || !parseHeaderLine(line))
            return m_valid ? markBad() : false;
    }
    if (!m_valid)
        return false;

    bool keepAlive = m_version == "HTTP/1.1" || m_version == "RTSP/1.0";
    const QByteArray connection = header("connection");
    if (connection.compare("keep-alive", Qt::CaseInsensitive) == 0)
        keepAlive = true;
    else if (connection.compare("close", Qt::CaseInsensitive) == 0)
        keepAlive = false;

    if (m_lengthConflict)
        return markBad();
    bool chunked = false;
    if (!frameByCodings(&chunked))
        return false;
    // A length beside the codings is ignored, and so that no one on the way reads the body
    // by it, the connection ends after the answer.
    if (chunked && !header(kContentLength).isNull())
        keepAlive = false;
    qint64 length = 0;
    if (!chunked) {
        const QByteArray declared = header(kContentLength);
        if (!declared.isNull() && !parseLength(declared, &length))
            return markBad();
    }

    auto *body = new TaroNetInputStream(socket, chunked ? -1 : length, chunked, keepAlive, this);
    body->setTimeout(m_bodyTimeout);
    m_body = body;
    return true;
}

bool TaroNetRequest::frameByCodings(bool *chunked)
{
    *chunked = false;
    if (!m_headers.contains(kTransferEncoding))
        return true;
    const QList<QByteArray> codings = m_headers.value(kTransferEncoding).split(',');
    bool unknown = false;
    bool seenChunked = false;
    for (int i = 0; i < codings.size(); ++i) {
        const QByteArray coding = codings.at(i).trimmed().toLower();
        // An empty field or list element, or parameters or blanks inside a coding, is no
        // coding at all.
        if (coding.isEmpty() || coding.contains(' ') || coding.contains('\t')
            || coding.contains(';'))
            return markBad();
        if (coding != "chunked")
            unknown = true;
        else if (seenChunked)
            return markBad();
        else
            seenChunked = true;
    }
    if (unknown) {
        m_unknownCoding = true;
        m_valid = false;
        return false;
    }
    // Only chunked is left, once: as the last coding it frames the body.
    *chunked = true;
    return true;
}

bool TaroNetRequest::waitReadable(QIODevice *socket, int *budget)
{
    auto *tcp = qobject_cast<QAbstractSocket *>(socket);
    if (!tcp)
        return false; // a plain device has nothing more to come
    for (;;) {
        if (!m_valid || tcp->state() != QAbstractSocket::ConnectedState)
            return false;
        // However slowly its bytes trickle in, the head as a whole has a deadline.
        if (m_headDeadline.hasExpired())
            return false;
        const qint64 remaining = m_headDeadline.remainingTime(); // -1: no deadline
        const int slice
            = remaining < 0 ? kWaitSlice : int(qBound<qint64>(1, remaining, kWaitSlice));
        if (tcp->waitForReadyRead(slice))
            return true;
        if (!m_valid || tcp->state() != QAbstractSocket::ConnectedState)
            return false;
        *budget -= slice;
        if (*budget <= 0)
            return false;
    }
}

bool TaroNetRequest::readLine(QIODevice *socket, QByteArray &line)
{
    line.clear();
    int budget = kLineBudget;
    QByteArray physical;
    bool skipBlanks = false;
    for (;;) {
        if (!m_valid)
            return false;
        if (socket->bytesAvailable() <= 0 && !waitReadable(socket, &budget))
            return false;
        char c;
        if (!socket->getChar(&c))
            return false;
        if (skipBlanks) {
            if (c == ' ' || c == '\t')
                continue;
            skipBlanks = false;
        }
        const bool afterCr = physical.endsWith('\r');
        // Only CR LF ends a line; a lone CR, a lone LF or a NUL could split a value into
        // lines further down the road, so the head is refused at once.
        if ((c == '\n' && !afterCr) || (afterCr && c != '\n') || c == '\0')
            return markBad();
        if (c == '\n') {
            physical.chop(1);
            line += physical;
            physical.clear();
            if (line.isEmpty())
                return true;
            line = line.trimmed();
            // One byte of look-ahead: a blank continues this line on the next one.
            if (socket->bytesAvailable() <= 0 && !waitReadable(socket, &budget))
                return m_valid.load();
            char next;
            if (!socket->getChar(&next))
                return m_valid.load();
            if (next == ' ' || next == '\t') {
                skipBlanks = true;
                continue;
            }
            socket->ungetChar(next);
            return true;
        }
        physical.append(c);
        if (line.size() + physical.size() > kMaxLineLength) {
            m_lineTooLong = true;
            return false;
        }
    }
}
