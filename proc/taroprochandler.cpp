#include "proc/taroprochandler.h"

#include "core/tarogzip.h"
#include "core/tarojson.h"
#include "core/taroownerscope.h"
#include "core/tarorsakey.h"
#include "net/taronetrequest.h"
#include "net/taronetresponse.h"
#include "net/taronetserver.h"
#include "net/taronetsession.h"
#include "platform/taroheap.h"
#include "proc/taroprockeys.h"

#include <QDeadlineTimer>
#include <QMutex>
#include <QMutexLocker>
#include <QtEndian>

#include <atomic>
#include <memory>

namespace {

const QByteArray kPostMethod("POST");
const QByteArray kGzipEncoding("gzip");
const QString kJsonContentType = QStringLiteral("application/json");
const QByteArray kJsonParseError("JSON Parse Error");
// Bytes taken from the connection at once while gathering a body.
const int kReadChunk = 64 * 1024;
// What a refused body may still send while its answer goes out.
const int kDiscardWait = 2000;
const qint64 kDiscardBytes = 4 * 1024 * 1024;
// A gzip member ends with the size of its content, modulo 2^32.
const int kGzipSizeField = 4;

void refuseNotAcceptable(TaroNetResponse *response)
{
    response->setStatus(406, "Not Acceptable");
}

// Answers at once, then drops a little of what the client still sends so that it can read
// the answer before the connection ends; a body beyond that is cut off.
void refuseTooLarge(TaroNetRequest *request, TaroNetResponse *response)
{
    response->setStatus(413, "Request Entity Too Large");
    response->setHeader("Connection", "close");
    response->setHeader("Content-Length", 0);
    response->outputStream();
    QIODevice *in = request->inputStream();
    if (!in)
        return;
    QDeadlineTimer deadline(kDiscardWait);
    qint64 dropped = 0;
    while (!in->atEnd() && dropped < kDiscardBytes && !deadline.hasExpired()) {
        const qint64 n = in->read(kReadChunk).size();
        dropped += n;
        if (n == 0 && !in->atEnd() && !in->waitForReadyRead(int(deadline.remainingTime())))
            break;
    }
    if (!in->atEnd())
        request->inputStream()->abort();
}

// A body that did not arrive whole in time is not run as a command; its stream has ended, so
// the connection closes after this answer.
void refuseTimedOut(TaroNetResponse *response)
{
    response->setStatus(408, "Request Timeout");
    response->setHeader("Connection", "close");
    response->setHeader("Content-Length", 0);
    response->outputStream();
}

bool declaredTooLarge(TaroNetRequest *request)
{
    const QByteArray declared = request->header("Content-Length");
    if (declared.isEmpty())
        return false;
    bool ok = false;
    const qint64 length = declared.trimmed().toLongLong(&ok);
    return ok && length > TaroProcHandler::kMaxBodySize;
}

// The whole body as it arrives, waiting for each part still missing; stops early when the wait
// fails or the body's deadline passes, and keeps what came. False when more than the cap
// arrived.
bool readBody(TaroNetRequest *request, QByteArray *body)
{
    QIODevice *in = request->inputStream();
    if (!in)
        return true;
    while (!in->atEnd()) {
        const qint64 room = qint64(TaroProcHandler::kMaxBodySize) + 1 - body->size();
        const QByteArray part = in->read(qMin<qint64>(room, kReadChunk));
        if (!part.isEmpty()) {
            body->append(part);
            if (body->size() > TaroProcHandler::kMaxBodySize)
                return false;
        } else if (!in->atEnd() && !in->waitForReadyRead(TaroProcHandler::kBodyWait)) {
            break;
        }
    }
    return true;
}

bool isGzip(const QByteArray &body)
{
    return body.size() > 2 && uchar(body.at(0)) == 0x1F && uchar(body.at(1)) == 0x8B;
}

// What a gzip member says it expands to; the expansion never makes more than that.
bool expandsTooLarge(const QByteArray &body)
{
    if (body.size() < kGzipSizeField)
        return false;
    const quint32 announced
        = qFromLittleEndian<quint32>(body.constData() + body.size() - kGzipSizeField);
    return announced > quint32(TaroProcHandler::kMaxBodySize);
}

} // namespace

TaroProcHandler::TaroProcHandler(const QRegularExpression &path)
    : TaroNetHandler(QStringLiteral("HTTP"), path)
{
}

TaroProcHandler::~TaroProcHandler() = default;

void TaroProcHandler::handleRequest(TaroNetRequest *request, TaroNetResponse *response)
{
    runCommand(request, response, nullptr);
}

bool TaroProcHandler::handleAction(const QUrl &, const QString &, QVariantMap &)
{
    return false;
}

QSharedPointer<TaroNetSession> TaroProcHandler::checkSession(QVariantMap &map)
{
    const QByteArray id = map.value(TaroProc::kKeySession).toByteArray();
    if (id.isEmpty()) {
        map.insert(TaroProc::kKeyError, TaroProc::kErrSessionNone);
        return QSharedPointer<TaroNetSession>();
    }
    TaroNetServer *server = this->server();
    QSharedPointer<TaroNetSession> session;
    if (server)
        session = server->session(id);
    if (!session)
        map.insert(TaroProc::kKeyError, TaroProc::kErrSessionInvalid);
    return session;
}

QString TaroProcHandler::accountOwner(const QVariantMap &map) const
{
    const QByteArray id = map.value(TaroProc::kKeySession).toByteArray();
    TaroNetServer *server = this->server();
    if (id.isEmpty() || !server)
        return QString();
    const QSharedPointer<TaroNetSession> session = server->session(id);
    if (!session || session->user().isNull())
        return QString();
    return TaroOwnerScope::accountOwner(session->user().name());
}

bool TaroProcHandler::runCommand(
    TaroNetRequest *request, TaroNetResponse *response, TaroRsaKey *requestKey)
{
    // What a command took (a probe's buffers, pictures, a long reply) goes back to the system
    // once the server is idle: the allocator would keep it for the whole run.
    const TaroHeapLease lease;
    if (request->method() != kPostMethod) {
        refuseNotAcceptable(response);
        return false;
    }
    QVariantMap map;
    if (!readRequest(request, response, map, requestKey))
        return false;

    const QString errorKey = TaroProc::kKeyError;
    // Shared work (the vetting of new files) takes turns by account, from any address.
    const TaroOwnerScope owner(accountOwner(map));
    if (!map.contains(errorKey)) {
        const QString action = map.value(TaroProc::kKeyAction).toString();
        bool handled = false;
        if (!action.isEmpty())
            handled = handleAction(request->url(), action, map);
        if (!handled && !map.contains(errorKey))
            map.insert(errorKey, TaroProc::kErrAction);
    }
    writeReply(request, response, map);
    return true;
}

bool TaroProcHandler::readRequest(
    TaroNetRequest *request, TaroNetResponse *response, QVariantMap &map, TaroRsaKey *requestKey)
{
    if (declaredTooLarge(request)) {
        refuseTooLarge(request, response);
        return false;
    }
    QByteArray body;
    if (!readBody(request, &body)) {
        refuseTooLarge(request, response);
        return false;
    }
    if (request->isBodyTimedOut()) {
        refuseTimedOut(response);
        return false;
    }

    if (request->header("Content-Encoding") == kGzipEncoding) {
        if (isGzip(body) && expandsTooLarge(body)) {
            refuseTooLarge(request, response);
            return false;
        }
        body = gzipUncompress(body.constData(), body.size());
    }

    // The reader takes a body without any value as an empty one; for a command it is no JSON.
    bool ok = false;
    const QVariant value = TaroJson::fromJson(body, &ok);
    if (!ok || body.trimmed().isEmpty()) {
        refuseNotAcceptable(response);
        response->write(kJsonParseError);
        return false;
    }
    map = value.toMap();

    if (requestKey) {
        const QString action = map.value(TaroProc::kKeyAction).toString();
        const QString magic = map.value(TaroProc::kKeyMagic).toString();
        if (!requestKey->checkMagicToken(magic, action))
            map.insert(TaroProc::kKeyError, TaroProc::kErrMagic);
    }
    return true;
}

void TaroProcHandler::writeReply(
    TaroNetRequest *request, TaroNetResponse *response, QVariantMap &map)
{
    map.remove(TaroProc::kKeyMagic);
    sendContent(request, response, TaroJson::toJson(map), kJsonContentType, true);
}

TaroRsaKey *TaroProcHandler::rsaKey()
{
    static QMutex mutex;
    static std::unique_ptr<TaroRsaKey> made; // guarded by mutex until published
    // Published only once the key is complete, so a reader never sees a half-made key.
    static std::atomic<TaroRsaKey *> published { nullptr };
    // What callers get while no key could be made: it seals and opens nothing.
    static TaroRsaKey unusable;

    if (TaroRsaKey *key = published.load(std::memory_order_acquire))
        return key;
    QMutexLocker lock(&mutex);
    if (TaroRsaKey *key = published.load(std::memory_order_relaxed))
        return key;
    auto key = std::make_unique<TaroRsaKey>();
    key->generate();
    // A failed generation is tried again by the next caller instead of being kept.
    if (key->modulusHex().isEmpty())
        return &unusable;
    made = std::move(key);
    published.store(made.get(), std::memory_order_release);
    return made.get();
}
