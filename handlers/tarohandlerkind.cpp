#include "handlers/tarohandlerkind.h"

#include "net/taronetresponse.h"
#include "net/taronetserver.h"
#include "net/taronetsession.h"
#include "net/taronetsessiondata.h"

#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QRandomGenerator>

const TaroHandlerKind TaroHandlerKind::HttpImage
    = { "HTTP", "image-handlers", "http-image-handler-uri", "http-image-handler-match" };
const TaroHandlerKind TaroHandlerKind::HttpAudio
    = { "HTTP", "audio-handlers", "http-audio-handler-uri", "http-audio-handler-match" };
const TaroHandlerKind TaroHandlerKind::HttpLive
    = { "HTTP", "video-handlers", "http-live-handler-uri", "http-live-handler-match" };
const TaroHandlerKind TaroHandlerKind::Rtsp
    = { "RTSP", "video-handlers", "rtsp-handler-uri", "rtsp-handler-match" };
const TaroHandlerKind TaroHandlerKind::Ssf
    = { "HTTP", "video-handlers", "ssf-handler-uri", "ssf-handler-match" };

namespace {

const char kMatchTail[] = "(/.+)";
const int kPrefixGroups = 3;
// Each group is four digits without a leading zero.
const int kGroupLow = 1000;
const int kGroupHigh = 10000;
const char kGroupForm[] = "/[1-9][0-9]{3}";
const char kRegistrationSuffix[] = "-registration";

// Kept by the client session: when the session ends, its handler leaves the server, so the
// registry does not grow with every session and an old prefix reaches nothing.
class Registration : public TaroNetSessionData
{
public:
    Registration(TaroNetServer *server, const QSharedPointer<TaroNetHandler> &handler)
        : m_server(server)
        , m_handler(handler)
    {
    }
    ~Registration() override
    {
        const QSharedPointer<TaroNetHandler> handler = m_handler.toStrongRef();
        if (!m_server || !handler)
            return;
        // Only our own registration: another one may have replaced it meanwhile.
        if (m_server->findHandler(handler->protocol(), handler->pathPattern()) == handler)
            m_server->removeHandler(handler->protocol(), handler->pathPattern());
    }

private:
    const QPointer<TaroNetServer> m_server;
    const QWeakPointer<TaroNetHandler> m_handler;
};

// Takes what comes under a prefix of the handlers' form once no handler is registered for it:
// the prefix belonged to a session that ended (or to none), and clients log in again when told
// the session is not found. Registered before the first handler of its protocol, so every
// handler of a live session, registered later, is matched first.
class EndedSessionHandler : public TaroNetHandler
{
public:
    EndedSessionHandler(const QString &protocol, const QRegularExpression &pattern)
        : TaroNetHandler(protocol, pattern)
    {
    }
    void handleRequest(TaroNetRequest *, TaroNetResponse *response) override
    {
        response->setStatus(454, "Session Not Found");
    }
};

// "/" and three groups of four digits apart: a prefix is what a client proves its session with,
// so it comes from the system's generator.
QString drawPrefix()
{
    QString prefix;
    for (int group = 0; group < kPrefixGroups; ++group) {
        prefix += QLatin1Char('/');
        prefix += QString::number(QRandomGenerator::system()->bounded(kGroupLow, kGroupHigh));
    }
    return prefix;
}

QRegularExpression prefixForm()
{
    return QRegularExpression(
        QStringLiteral("(?:%1){%2}").arg(QLatin1String(kGroupForm)).arg(kPrefixGroups)
        + QLatin1String(kMatchTail));
}

// The server answers an ended session's prefix for `protocol` from now on.
void registerEndedSessions(TaroNetServer *server, const QString &protocol)
{
    // One check and registration at a time: a second registration would replace the first
    // and come after handlers already registered.
    static QMutex mutex;
    QMutexLocker locker(&mutex);
    const QRegularExpression form = prefixForm();
    if (!server->findHandler(protocol, form))
        server->registerHandler(
            QSharedPointer<TaroNetHandler>(new EndedSessionHandler(protocol, form)));
}

bool isEndedSessions(const QSharedPointer<TaroNetHandler> &handler)
{
    return dynamic_cast<EndedSessionHandler *>(handler.data()) != nullptr;
}

} // namespace

QSharedPointer<TaroNetHandler> TaroHandlerKind::findOrCreate(
    const QSharedPointer<TaroNetSession> &session, const Maker &make, const KindTest &isKind) const
{
    const QString kindProtocol = QLatin1String(protocol);
    TaroNetServer *server = session->server();
    QMutexLocker locker(session->mutex(mutexName));

    const QRegularExpression stored = session->property(matchProperty).toRegularExpression();
    if (server && stored.isValid()) {
        const QSharedPointer<TaroNetHandler> found = server->findHandler(kindProtocol, stored);
        if (found && isKind(found.data()))
            return found;
    }

    if (server)
        registerEndedSessions(server, kindProtocol);
    // Drawn again while a path under it would reach a handler of a live session.
    QString prefix;
    QSharedPointer<TaroNetHandler> taken;
    do {
        prefix = drawPrefix();
        taken = server ? server->matchHandler(kindProtocol, prefix + QStringLiteral("/_"))
                       : QSharedPointer<TaroNetHandler>();
    } while (taken && !isEndedSessions(taken));
    const QRegularExpression match(prefix + QLatin1String(kMatchTail));

    const QSharedPointer<TaroNetHandler> handler(make(match, session->id()));
    session->addHandler(handler);
    session->setProperty(uriProperty, prefix);
    session->setProperty(matchProperty, match);
    session->setData(QByteArray(uriProperty) + kRegistrationSuffix,
        QSharedPointer<TaroNetSessionData>(new Registration(server, handler)));
    return handler;
}
