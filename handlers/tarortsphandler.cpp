/*
 * Controls one client session's stream over RTSP. DESCRIBE finds and prepares the media and
 * answers with its SDP, SETUP gives a stream the client's ports, PLAY settles the range and queues
 * the sending, and TEARDOWN ends it. Media, path, start position and state are kept as properties
 * of the client session, while the handler keeps the RTSP session id and the time of the last
 * request. The state goes from Init to Ready to Playing, and closeSession, also run by abort and
 * the destructor, takes it back to Init. The next server port is shared by all handlers.
 */
#include "handlers/tarortsphandler.h"

#include "core/taroconfig.h"
#include "core/tarologger.h"
#include "handlers/tarohandlerkind.h"
#include "handlers/tarouripath.h"
#include "media/tarortpmedia.h"
#include "net/tarohandler.h"
#include "net/taronetrequest.h"
#include "net/taronetresponse.h"
#include "net/taronetserver.h"
#include "net/taronetsession.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QThread>

#include <cmath>

const char kRtspStateProperty[] = "state-rtsp";
const char kMediaRtpProperty[] = "media-rtp";
// A start in seconds chosen on the server side; a negative value leaves the start to the client's
// Range header.
const char kMediaSeekRtspProperty[] = "media-seek-rtsp";

// Zero means that no port was handed out yet, and the next preparation begins at its start port.
std::atomic<int> TaroRtspHandler::s_nextPort { 0 };

namespace {

const QByteArray kTag("media-rtsp");
const char kPortStartOption[] = "rtp.port.start";
const char kPortRangeOption[] = "rtp.port.range";
const char kProductOption[] = "pref.product";
const char kSdpType[] = "application/sdp";
const char kPublicMethods[] = "OPTIONS,DESCRIBE,SETUP,PLAY,TEARDOWN";
// The Allow list of a 455 answer: PLAY is missing because it needs a SETUP first.
const char kAllowedBeforeSetup[] = "OPTIONS,DESCRIBE,SETUP,TEARDOWN";
const char kAnyAddress[] = "0.0.0.0";
// The RTSP session id: as many digits as a client session's id, from the system's generator.
const int kRtspIdGroups = 4;
// Each media takes two ports per stream, RTP and RTCP.
const int kPortsPerMedia = 4;
const int kMaxPort = 65535;

const QRegularExpression &streamTail()
{
    // Matches a bare slash at the end as well, so "/a.sdp/", "/a.sdp/stream=video" and "/a.sdp"
    // all name the same media. \z, unlike $, does not match before a final line break.
    static const QRegularExpression tail(QStringLiteral("/(stream=(video|audio))?\\z"));
    return tail;
}

QString withoutStreamTail(const QString &path)
{
    const QRegularExpressionMatch match = streamTail().match(path);
    return match.hasMatch() ? path.left(match.capturedStart(0)) : path;
}

// IPv4-mapped IPv6 forms compare as the IPv4 address they carry.
QHostAddress plainAddress(const QHostAddress &address)
{
    // `ok` stays false for an IPv6 address that carries no IPv4 one, and that address is returned
    // unchanged.
    bool ok = false;
    const quint32 v4 = address.toIPv4Address(&ok);
    return ok ? QHostAddress(v4) : address;
}

QByteArray threeDecimals(double value)
{
    return QByteArray::number(value, 'f', 3);
}

// "npt=0.000-" and the duration when known: the range a refused Range header is answered with.
QByteArray wholeRange(double duration)
{
    // A negative duration means unknown and leaves the end open: 90.5 gives "npt=0.000-90.500", -1
    // gives "npt=0.000-".
    return "npt=" + threeDecimals(0) + '-'
        + (duration >= 0 ? threeDecimals(duration) : QByteArray());
}

// A client port of a Transport field, 0 when it is not one.
int portValue(const QString &text)
{
    // Port 0 is no usable port, so it can stand for failure: "5000" gives 5000, while "70000" and
    // "abc" give 0.
    bool ok = false;
    const int port = text.toInt(&ok);
    return ok && port > 0 && port <= kMaxPort ? port : 0;
}

// Control characters would break the SDP line the text goes into.
QString singleLine(QString text)
{
    // A line break in a title would otherwise start a new SDP line. Each such character becomes
    // one space, so the length stays the same.
    for (QChar &c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char(' ');
    }
    return text;
}

} // namespace

// Reads seconds ("12.5") or hours, minutes and seconds: "1:02:03.5" gives 3600 + 120 + 3 + 0.5 =
// 3723.5. Minutes and seconds are not limited to 59. On false `*seconds` is unchanged.
bool parseNptTime(const QString &text, double *seconds)
{
    static const QRegularExpression plain(QStringLiteral("\\A[0-9]+\\.?[0-9]*\\z"));
    static const QRegularExpression clock(
        QStringLiteral("\\A([0-9]+):([0-9]+):([0-9]+)(\\.?[0-9]*)\\z"));
    // An empty text is a time not given, not an error: `*seconds` keeps the caller's value, which
    // play sets to -1 beforehand.
    if (text.isEmpty())
        return true;
    if (plain.match(text).hasMatch()) {
        *seconds = text.toDouble();
        return true;
    }
    const QRegularExpressionMatch match = clock.match(text);
    if (!match.hasMatch())
        return false;
    const QString fraction = match.captured(4);
    *seconds = match.captured(1).toDouble() * 3600 + match.captured(2).toDouble() * 60
        + match.captured(3).toDouble()
        + (fraction.isEmpty() || fraction == QLatin1String(".") ? 0.0 : fraction.toDouble());
    return true;
}

// The RTSP id is drawn once per handler, so it stays the same over repeated SETUPs. The port
// options are kept as text because an empty one has a meaning of its own in configureMedia.
TaroRtspHandler::TaroRtspHandler(
    const QRegularExpression &match, TaroFileRegistry *files, const QByteArray &sessionId)
    : TaroNetMediaHandler(QStringLiteral("RTSP"), match, sessionId)
    , m_queue(new TaroHandler(this))
    , m_files(files)
    , m_rtspId(TaroNetSession::drawGroups(kRtspIdGroups))
    , m_portStart(TaroConfig::option(kPortStartOption))
    , m_portRange(TaroConfig::option(kPortRangeOption))
{
}

TaroRtspHandler::~TaroRtspHandler()
{
    // Runs while the members are still whole, and does nothing when the client session has gone or
    // holds no media.
    closeSession();
    // The queue's timer belongs to the thread the handler lived on: it goes there.
    if (m_queue->thread() != QThread::currentThread()) {
        // Without this the QObject destructor would delete the queue as a child right here, on the
        // wrong thread.
        m_queue->setParent(nullptr);
        m_queue->deleteLater();
    }
}

QSharedPointer<TaroRtspHandler> TaroRtspHandler::create(
    const QSharedPointer<TaroNetSession> &session, TaroFileRegistry *files)
{
    return TaroHandlerKind::Rtsp.handlerFor<TaroRtspHandler>(session, files);
}

void TaroRtspHandler::abort()
{
    // Ends the stream, not the handler: a later DESCRIBE can prepare media again under the same
    // RTSP id.
    closeSession();
}

void TaroRtspHandler::setSessionTimeout(int seconds)
{
    // Takes effect in idleGrace at once, but a client learns the new value only from the answer to
    // its next SETUP.
    m_sessionTimeout = seconds;
}

int TaroRtspHandler::sessionTimeout() const
{
    return m_sessionTimeout.load();
}

// Returns the milliseconds left. With a timeout of 60 s, a last request 50 s ago and a receiver
// report 10 s ago, the shorter silence of 10000 counts and 50000 are left.
int TaroRtspHandler::idleGrace()
{
    // A set-up session lives for its timeout after the client was last heard of, by a request
    // or by a receiver report on the session's ports, as the client was told.
    const QSharedPointer<TaroNetSession> owner = session();
    if (!owner || state(owner) == Init)
        return 0;
    const QSharedPointer<TaroRtpMedia> current = media(owner);
    if (!current)
        return 0;
    // Whole milliseconds of silence, rounded down: the session never ends before its time.
    qint64 silent = (QDeadlineTimer::current().deadlineNSecs() - m_lastRequest.load()) / 1000000;
    // Negative while no report has come; then the last request alone counts. The age is in
    // microseconds, hence the division.
    const qint64 report = current->clientReportAge();
    if (report >= 0)
        silent = qMin(silent, report / 1000);
    // Widened before multiplying, so a long timeout cannot overflow an int.
    const qint64 left = qint64(m_sessionTimeout.load()) * 1000 - silent;
    return left > 0 ? int(left) : 0;
}

// ---------------------------------------------------------------------------------------------
// Paths

QString TaroRtspHandler::uriPath(const QString &mediaPath)
{
    const QSharedPointer<TaroNetSession> owner = session();
    if (!owner)
        return mediaPath;
    QString path = mediaPath;
    // play joins the entries of RTP-Info with ',' and their parameters with ';', and '#' would
    // start a URL fragment, so a path must not carry them plainly. "a,b;c" becomes
    // "a(=2C)b(=3B)c"; mediaPath turns it back.
    path.replace(QLatin1Char(','), QLatin1String("(=2C)"));
    path.replace(QLatin1Char(';'), QLatin1String("(=3B)"));
    path.replace(QLatin1Char('#'), QLatin1String("(=23)"));
    return owner->property(TaroHandlerKind::Rtsp.uriProperty).toString()
        + encodeUriPath(path, QStringLiteral("sdp"));
}

QString TaroRtspHandler::mediaPath(const QString &uriPath)
{
    // Undoes the replacements of uriPath and drops the stream name, so the requests for a file and
    // for each of its streams lead to the same media path.
    QString path = uriPath;
    path.replace(QLatin1String("(=2C)"), QLatin1String(","));
    path.replace(QLatin1String("(=3B)"), QLatin1String(";"));
    path.replace(QLatin1String("(=23)"), QLatin1String("#"));
    return TaroCoreMediaHandler::mediaPath(withoutStreamTail(path));
}

QByteArray TaroRtspHandler::controlUrl(TaroNetRequest *request, const QString &streamName)
{
    QUrl url = request->url();
    // An earlier stream name is cut first, so names do not pile up: "/a.sdp/stream=video" with
    // "audio" gives "/a.sdp/stream=audio". An empty name gives "/a.sdp/", the address of the whole
    // presentation.
    QString path = withoutStreamTail(url.path(QUrl::FullyDecoded)) + QLatin1Char('/');
    if (!streamName.isEmpty())
        path += QStringLiteral("stream=") + streamName;
    // The path was fully decoded above, so it has to be set as decoded text; a percent sign in a
    // file name is then encoded again.
    url.setPath(path, QUrl::DecodedMode);
    return url.toEncoded(QUrl::FullyEncoded);
}

// ---------------------------------------------------------------------------------------------
// Session properties

int TaroRtspHandler::state(const QSharedPointer<TaroNetSession> &session)
{
    // A session on which no state was ever set counts as Init.
    return session->property(kRtspStateProperty, int(Init)).toInt();
}

void TaroRtspHandler::setState(const QSharedPointer<TaroNetSession> &session, int state)
{
    session->setProperty(kRtspStateProperty, state);
}

QString TaroRtspHandler::sessionMediaPath(const QSharedPointer<TaroNetSession> &session)
{
    return session->property(kMediaPathProperty).toString();
}

double TaroRtspHandler::sessionSeek(const QSharedPointer<TaroNetSession> &session)
{
    return session->property(kMediaSeekRtspProperty, -1.0).toDouble();
}

QSharedPointer<TaroRtpMedia> TaroRtspHandler::media(const QSharedPointer<TaroNetSession> &session)
{
    // Null when the property is unset or holds a media of another class; callers have to check.
    return session->property(kMediaRtpProperty)
        .value<TaroNetMediaPtr>()
        .dynamicCast<TaroRtpMedia>();
}

void TaroRtspHandler::setSessionMedia(const QSharedPointer<TaroNetSession> &session,
    const QSharedPointer<TaroRtpMedia> &media, double seek)
{
    // The three properties are set and removed together, so no path or start position outlives the
    // media it belongs to.
    if (!media) {
        session->removeProperty(kMediaPathProperty);
        session->removeProperty(kMediaRtpProperty);
        session->removeProperty(kMediaSeekRtspProperty);
        return;
    }
    session->setProperty(kMediaPathProperty, media->mediaPath());
    session->setProperty(kMediaRtpProperty, QVariant::fromValue(TaroNetMediaPtr(media)));
    session->setProperty(kMediaSeekRtspProperty, seek);
}

// ---------------------------------------------------------------------------------------------
// Ports

void TaroRtspHandler::setPortOptions(const QString &start, const QString &range)
{
    m_portStart = start;
    m_portRange = range;
}

int TaroRtspHandler::nextRtpPort()
{
    return s_nextPort.load();
}

void TaroRtspHandler::setNextRtpPort(int port)
{
    // Setting 0 makes the next preparation begin at its start port again.
    s_nextPort = port;
}

bool TaroRtspHandler::configureMedia(const TaroNetMediaPtr &media, const QSize &screen,
    const QString &audioLanguage, const QString &subtitleLanguage, int bandwidth,
    TaroMediaSettings *out)
{
    // The base sets up languages, bandwidth and options first; if that fails, no ports are used
    // up.
    if (!TaroNetMediaHandler::configureMedia(
            media, screen, audioLanguage, subtitleLanguage, bandwidth, out))
        return false;
    const QSharedPointer<TaroRtpMedia> rtp = media.dynamicCast<TaroRtpMedia>();
    if (!rtp)
        return true;

    // An empty option means two above the server's own port, such as 8556 for a server on 8554, or
    // 0 when there is no server.
    int start = m_portStart.toInt();
    if (m_portStart.isEmpty()) {
        TaroNetServer *owner = server();
        start = owner ? owner->serverPort() + 2 : 0;
    }
    const int range = m_portRange.isEmpty() ? 0 : m_portRange.toInt();

    // Read and advanced as one step, so two preparations never get the same ports.
    int next = s_nextPort.load();
    int current = 0;
    int advanced = 0;
    // With start 7000 and range 100 the media get 7000, 7004 and so on up to 7096, after which (96
    // + 4) % 100 = 0 leads back to 7000. With range 0 the port does not advance. When another
    // thread was faster, the exchange reloads `next` and the step is worked out again.
    do {
        current = next == 0 ? start : next;
        advanced = range != 0 ? (current - start + kPortsPerMedia) % range + start : current;
    } while (!s_nextPort.compare_exchange_weak(next, advanced));
    return rtp->setPortRange(start, range, current);
}

// ---------------------------------------------------------------------------------------------
// Requests

void TaroRtspHandler::handleRequest(TaroNetRequest *request, TaroNetResponse *response)
{
    const QSharedPointer<TaroNetSession> owner = requestSession(response);
    if (!owner)
        return;
    response->setHeader("Cache-Control", "no-cache");

    // Only the client the streams were set up for ends them by closing its connection.
    if (const QSharedPointer<TaroRtpMedia> current = media(owner)) {
        // The address is null while no client is known, and then nobody counts as a stranger.
        const QHostAddress client = plainAddress(current->clientAddress());
        if (!client.isNull() && client != plainAddress(request->peerAddress()))
            response->setHeader(kUnboundResponseHeader, 1);
    }

    const QByteArray method = request->method();
    if (method == "DESCRIBE") {
        describe(owner, request, response);
    } else if (method == "SETUP") {
        setup(owner, request, response);
    } else if (method == "PLAY") {
        play(owner, request, response);
    } else if (method == "TEARDOWN") {
        teardown(owner, request, response);
    } else if (method == "OPTIONS") {
        response->setStatus(200, "OK");
        response->setHeader("Public", kPublicMethods);
    } else {
        response->setStatus(405, "Method Not Allowed");
        response->setHeader("Allow", kPublicMethods);
    }
    // An answer marked unbound does not renew the time that idleGrace counts from, so requests
    // with a wrong session id or from another address cannot keep the stream alive.
    if (response->header(kUnboundResponseHeader).isEmpty())
        m_lastRequest = QDeadlineTimer::current().deadlineNSecs();
}

bool TaroRtspHandler::refusesStranger(
    const QSharedPointer<TaroRtpMedia> &current, TaroNetRequest *request, TaroNetResponse *response)
{
    // On true the request is already answered and the caller just returns. Addresses are compared
    // without ports, so the client may come back on a new connection. Without a media or a known
    // client there is nothing to refuse.
    if (!current)
        return false;
    const QHostAddress client = plainAddress(current->clientAddress());
    const QHostAddress peer = plainAddress(request->peerAddress());
    if (client.isNull() || client == peer)
        return false;
    taroLog(kTag, TaroLogWarning,
        QStringLiteral("%1 of '%2' from %3 refused: streaming to %4")
            .arg(QString::fromLatin1(request->method()), current->mediaPath(), peer.toString(),
                client.toString()));
    response->setStatus(454, "Session Not Found");
    response->setHeader(kUnboundResponseHeader, 1);
    return true;
}

bool TaroRtspHandler::checkSession(const QSharedPointer<TaroNetSession> &session,
    TaroNetRequest *request, TaroNetResponse *response, bool checkMediaPath)
{
    // On false the caller returns without touching the response again. A missing header reads as
    // empty and is refused like a wrong id.
    const QByteArray given = request->header("Session");
    if (given != m_rtspId) {
        // Not this client's request: the stream goes on when its connection ends.
        response->setStatus(454, "Session Not Found");
        response->setHeader(kUnboundResponseHeader, 1);
        return false;
    }
    response->setHeader("Session", given);
    if (!checkMediaPath)
        return true;
    const QString path = resolveMediaPath(request, response);
    if (path.isEmpty())
        return false;
    // A valid id does not suffice for PLAY: the request must name the file last described, or the
    // client would get the stream of another one.
    if (path != sessionMediaPath(session)) {
        response->setStatus(455, "Method Not Valid in This State");
        response->setHeader("Allow", kAllowedBeforeSetup);
        return false;
    }
    return true;
}

void TaroRtspHandler::setup(const QSharedPointer<TaroNetSession> &session, TaroNetRequest *request,
    TaroNetResponse *response)
{
    static const QRegularExpression offerSeparator(QStringLiteral("\\s*,\\s*"));
    static const QRegularExpression fieldSeparator(QStringLiteral("\\s*;\\s*"));

    const QString transport = QString::fromUtf8(request->header("Transport"));
    if (transport.isEmpty()) {
        response->setStatus(461, "Unsupported Transport");
        return;
    }
    // Anything that does not end in this name, the bare presentation address included, sets up the
    // audio stream.
    const bool video = request->url().path().endsWith(QLatin1String("/stream=video"));

    // The last UDP unicast transport offered for playing decides the client's ports.
    int clientRtp = 0;
    int clientRtcp = 0;
    // For "RTP/AVP/TCP;interleaved=0-1, RTP/AVP;unicast;client_port=5000-5001" the first offer is
    // TCP and changes nothing, and the second gives 5000 and 5001.
    for (const QString &offer : transport.trimmed().split(offerSeparator)) {
        const QStringList fields = offer.split(fieldSeparator);
        // The prefix test lets "RTP/AVP/UDP" through too; TCP is told apart by the ending.
        if (!fields.first().startsWith(QLatin1String("RTP/AVP"), Qt::CaseInsensitive))
            continue;
        const bool tcp = fields.first().endsWith(QLatin1String("/TCP"), Qt::CaseInsensitive);
        int rtp = 0;
        int rtcp = 0;
        bool passedOver = false;
        for (int i = 1; i < fields.size() && !passedOver; ++i) {
            const QString &field = fields.at(i);
            if (field.compare(QLatin1String("multicast"), Qt::CaseInsensitive) == 0) {
                passedOver = true;
            } else if (field.startsWith(QLatin1String("client_port="), Qt::CaseInsensitive)) {
                // 12 is the length of "client_port=". A single port serves for both RTP and RTCP,
                // and "5001-5000" is dropped because RTCP lies below RTP.
                const QStringList ports = field.mid(12).split(QLatin1Char('-'));
                rtp = portValue(ports.first());
                rtcp = ports.size() == 2 ? portValue(ports.at(1)) : rtp;
                // A pair is RTP, then RTCP at or above it; any port outside the range spoils it.
                if (rtcp == 0 || rtcp < rtp)
                    rtp = rtcp = 0;
            } else if (field.startsWith(QLatin1String("mode="), Qt::CaseInsensitive)
                && !field.contains(QLatin1String("play"), Qt::CaseInsensitive)) {
                // An offer for another mode, such as recording, is no use here. A field like
                // mode="PLAY" passes, quotes and capitals included.
                passedOver = true;
            }
        }
        if (!passedOver && !tcp) {
            clientRtp = rtp;
            clientRtcp = rtcp;
        }
    }
    // Still 0 when no offer fitted or the deciding one had no usable ports.
    if (clientRtp == 0) {
        response->setStatus(461, "Unsupported Transport");
        return;
    }

    // SETUP makes no media of its own: a DESCRIBE has to have stored one in the session.
    const QSharedPointer<TaroRtpMedia> current = media(session);
    if (!current) {
        response->setStatus(500, "Internal Server Error");
        return;
    }
    if (refusesStranger(current, request, response))
        return;
    const QHostAddress peer = plainAddress(request->peerAddress());

    int serverRtp = 0;
    int serverRtcp = 0;
    // The ports are read only after the transport was set up. The client ports are passed by
    // address too, so the answer names the pair that the media reports, which need not be the pair
    // requested.
    const bool ready = video ? current->setupVideoTransport(peer, clientRtp, clientRtcp)
            && current->videoPorts(&serverRtp, &serverRtcp, &clientRtp, &clientRtcp)
                             : current->setupAudioTransport(peer, clientRtp, clientRtcp)
            && current->audioPorts(&serverRtp, &serverRtcp, &clientRtp, &clientRtcp);
    if (!ready) {
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("setup of the %1 stream of '%2' failed")
                .arg(QLatin1String(video ? "video" : "audio"), current->mediaPath()));
        response->setStatus(453, "Not Enough Bandwidth");
        return;
    }
    response->setHeader("Transport",
        "RTP/AVP;unicast;client_port=" + QByteArray::number(clientRtp) + '-'
            + QByteArray::number(clientRtcp) + ";server_port=" + QByteArray::number(serverRtp) + '-'
            + QByteArray::number(serverRtcp));
    // Tells the client the timeout that idleGrace counts with, so it knows how often it must be
    // heard from.
    response->setHeader(
        "Session", m_rtspId + ";timeout=" + QByteArray::number(m_sessionTimeout.load()));
    // One stream set up is enough for PLAY; a second SETUP for the other stream leaves the state
    // at Ready.
    setState(session, Ready);
}

void TaroRtspHandler::teardown(const QSharedPointer<TaroNetSession> &session,
    TaroNetRequest *request, TaroNetResponse *response)
{
    // The id alone is checked, not the path. A repeated TEARDOWN passes too, finds no media and
    // closes nothing.
    if (!checkSession(session, request, response, false))
        return;
    if (refusesStranger(media(session), request, response))
        return;
    closeSession();
    // The stream is closed: the end of this connection, told later, must not close the next.
    response->setHeader(kUnboundResponseHeader, 1);
}

void TaroRtspHandler::play(const QSharedPointer<TaroNetSession> &session, TaroNetRequest *request,
    TaroNetResponse *response)
{
    // "npt=10-20" gives "10" and "20". "npt=10-" gives an empty second part, which parseNptTime
    // accepts and which leaves the end open. "npt=now-" does not match and is answered 451.
    static const QRegularExpression nptRange(
        QStringLiteral("npt\\s*=\\s*([0-9.:]+)\\s*-?\\s*([0-9.:]*)"));

    if (!checkSession(session, request, response, true))
        return;
    const QSharedPointer<TaroRtpMedia> current = media(session);
    if (!current) {
        response->setStatus(500, "Internal Server Error");
        return;
    }
    taroLog(kTag, TaroLogVerbose, QStringLiteral("ready streaming '%1'").arg(current->mediaPath()));
    // After a DESCRIBE alone the media exists but has no client ports, so there is nowhere to send
    // to.
    if (state(session) == Init) {
        response->setStatus(455, "Method Not Valid in This State");
        response->setHeader("Allow", kAllowedBeforeSetup);
        return;
    }
    if (refusesStranger(current, request, response))
        return;

    const double seek = sessionSeek(session);
    // -1 stands for a time not given, both for playRange and for the Range header of the answer.
    double start = -1;
    double end = -1;
    if (seek >= 0) {
        // A start chosen on the server side wins over the client's Range.
        start = seek;
    } else {
        const QString range = QString::fromUtf8(request->header("Range"));
        if (!range.isEmpty()) {
            const double duration = current->lockedDuration();
            const QRegularExpressionMatch match = nptRange.match(range);
            if (!match.hasMatch() || !parseNptTime(match.captured(1), &start)
                || !parseNptTime(match.captured(2), &end)) {
                response->setStatus(451, "Parameter Not Understood");
                response->setHeader("Range", wholeRange(duration));
                return;
            }
            // Compared only when both ends are given; an equal start and end pass.
            if (start >= 0 && end >= 0 && start > end) {
                response->setStatus(457, "Invalid Range");
                response->setHeader("Range", wholeRange(duration));
                return;
            }
        }
    }

    // Start and end go in by address, so the Range answered below is made from the values as
    // playRange leaves them.
    if (!current->playRange(&start, &end)) {
        if (current->startAnswer() == TaroMediaBudget::Busy) {
            answerBusy(response);
            return;
        }
        // Asking again later would not help here, so the answer is 415 and not the busy one with
        // its retry time.
        if (current->startAnswer() == TaroMediaBudget::TooLarge) {
            response->setStatus(415, "Unsupported Media Type");
            return;
        }
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("ready streaming '%1' failed").arg(current->mediaPath()));
        response->setStatus(500, "Internal Server Error");
        return;
    }
    // With a start chosen on the server side the client sees a stream that begins at 0, just as
    // the SDP of describe told it. Otherwise a start of 10 without an end gives "npt=10.000-".
    if (seek >= 0 || (start < 0 && end < 0)) {
        response->setHeader("Range", "npt=0-");
    } else {
        response->setHeader("Range",
            "npt=" + (start >= 0 ? threeDecimals(start) : QByteArray()) + '-'
                + (end >= 0 ? threeDecimals(end) : QByteArray()));
    }

    // Tells the client the sequence number and RTP time from which each stream begins. A stream
    // without this information gets no entry.
    QByteArray rtpInfo;
    int sequence = 0;
    uint rtpTime = 0;
    if (current->videoRtpInfo(&sequence, &rtpTime)) {
        rtpInfo = "url=" + controlUrl(request, QStringLiteral("video"))
            + ";seq=" + QByteArray::number(sequence) + ";rtptime=" + QByteArray::number(rtpTime);
    }
    // Reset so that the video's values cannot end up in the audio entry.
    sequence = 0;
    rtpTime = 0;
    if (current->audioRtpInfo(&sequence, &rtpTime)) {
        if (!rtpInfo.isEmpty())
            rtpInfo += ',';
        rtpInfo += "url=" + controlUrl(request, QStringLiteral("audio"))
            + ";seq=" + QByteArray::number(sequence) + ";rtptime=" + QByteArray::number(rtpTime);
    }
    if (!rtpInfo.isEmpty())
        response->setHeader("RTP-Info", rtpInfo);

    // Set before the sending is queued, because transmitMedia sends only in this state.
    setState(session, Playing);
    // Sending starts from the queue after a delay and not within this request, so the answer can
    // leave before the first packets. The leading 1 is what Qt's SLOT macro puts before a slot's
    // signature; without it the text names no slot.
    m_queue->invokeMethodDelayed(kTransmitDelayMs, this, "1transmitMedia()");
}

QSharedPointer<TaroRtpMedia> TaroRtspHandler::prepareSessionMedia(
    const QSharedPointer<TaroNetSession> &session, TaroNetRequest *request,
    TaroNetResponse *response)
{
    const QString path = resolveMediaPath(request, response);
    QSharedPointer<TaroRtpMedia> found;
    if (!path.isEmpty()) {
        // The same path again keeps the media and its client; another path or an empty property
        // leads to a new one.
        if (path == sessionMediaPath(session) && session->hasProperty(kMediaRtpProperty))
            found = media(session);
        if (!found) {
            const QFileInfo file = resolveFile(m_files, path);
            if (file.isFile() && file.isReadable())
                found = TaroNetMedia::share(new TaroRtpMedia(path, file));
        }
    }

    double seek = -1;
    if (!found) {
        response->setStatus(404, "Not Found");
    } else if (!prepareMedia(found, request, 0)) {
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("prepare streaming '%1' failed").arg(found->mediaPath()));
        response->setStatus(415, "Unsupported Media Type");
        found.reset();
    } else {
        seek = request->queryDouble(QStringLiteral("seek"), -1);
        // Written as a negation so that NaN fails too, and infinity is caught apart. The session's
        // own start then applies, 0 when it has none; a negative one leaves the start to the
        // client's Range.
        if (!(seek >= 0) || !std::isfinite(seek))
            seek = session->property(kMediaSeekProperty, 0.0).toDouble();
    }
    // Runs after a failure as well: `found` is then null and the old media, path and start are
    // removed, so a later PLAY cannot go on with a file that was not described.
    setSessionMedia(session, found, seek);
    return found;
}

void TaroRtspHandler::describe(const QSharedPointer<TaroNetSession> &session,
    TaroNetRequest *request, TaroNetResponse *response)
{
    // A request without an Accept header is refused too, since only SDP can be answered.
    if (!request->header("Accept").contains(kSdpType)) {
        response->setStatus(451, "Parameter Not Understood");
        return;
    }
    // Finding the media prepares it anew, or replaces it: only its client may.
    if (refusesStranger(media(session), request, response))
        return;
    const QSharedPointer<TaroRtpMedia> current = prepareSessionMedia(session, request, response);
    if (!current)
        return;
    taroLog(
        kTag, TaroLogVerbose, QStringLiteral("prepare streaming '%1'").arg(current->mediaPath()));

    const QString product = TaroConfig::option(kProductOption);
    // Seconds since 1970, used in the "o=" line both as the session's number and as its version.
    const QByteArray now = QByteArray::number(quint64(QDateTime::currentSecsSinceEpoch()));
    const QString host = request->url().host();
    // The connection address stands in for a name: no request thread waits on a host lookup.
    QHostAddress address(host);
    if (address.isNull())
        address = request->localAddress();
    bool ipv4 = false;
    // The "c=" line is written as IP4, so an address that is only IPv6 is given as 0.0.0.0.
    const quint32 v4 = address.toIPv4Address(&ipv4);
    const QString connection = ipv4 ? QHostAddress(v4).toString() : QLatin1String(kAnyAddress);
    QString title = singleLine(current->lockedTitle());
    if (title.isEmpty())
        title = product;
    const double seek = sessionSeek(session);
    // Has to agree with the Range that play answers: a start chosen on the server side appears as
    // 0, with no end.
    const QByteArray range
        = seek >= 0 ? QByteArray("npt=0-") : wholeRange(current->lockedDuration());

    // SDP prescribes the order of these lines, and the session's lines must precede those of the
    // streams.
    QByteArray sdp;
    sdp += "v=0\r\n";
    sdp += "o=- " + now + ' ' + now + " IN IP4 " + host.toUtf8() + "\r\n";
    sdp += "s=" + title.toUtf8() + "\r\n";
    sdp += "i=" + product.toUtf8() + " Session\r\n";
    sdp += "c=IN IP4 " + connection.toUtf8() + "\r\n";
    sdp += "t=0 0\r\n";
    sdp += "a=tool:" + product.toUtf8() + "\r\n";
    sdp += "a=type:broadcast\r\n";
    // The empty name gives the address of the whole presentation, ending in a slash, which PLAY
    // and TEARDOWN may use for both streams.
    sdp += "a=control:" + controlUrl(request, QString()) + "\r\n";
    sdp += "a=range:" + range + "\r\n";

    const QByteArray video = current->videoSdp();
    // An "a=" line belongs to the media section before it, so the control address must follow the
    // video's own lines and precede the audio's. A stream with empty SDP is left out.
    if (!video.isEmpty())
        sdp += video + "a=control:" + controlUrl(request, QStringLiteral("video")) + "\r\n";
    const QByteArray audio = current->audioSdp();
    if (!audio.isEmpty())
        sdp += audio + "a=control:" + controlUrl(request, QStringLiteral("audio")) + "\r\n";
    sendContent(request, response, sdp, QLatin1String(kSdpType), true);
}

// ---------------------------------------------------------------------------------------------
// Stream control

void TaroRtspHandler::transmitMedia()
{
    // Runs some time after PLAY was answered, so the session and its media may be gone by now and
    // are looked up afresh.
    const QSharedPointer<TaroNetSession> owner = session();
    if (!owner)
        return;
    const QSharedPointer<TaroRtpMedia> current = media(owner);
    if (!current)
        return;
    taroLog(kTag, TaroLogVerbose, QStringLiteral("start streaming '%1'").arg(current->mediaPath()));
    // A TEARDOWN or a new SETUP during the delay has changed the state, and the queued start then
    // does nothing.
    if (state(owner) == Playing)
        current->startSending();
}

void TaroRtspHandler::closeSession()
{
    const QSharedPointer<TaroNetSession> owner = session();
    if (!owner)
        return;
    const QSharedPointer<TaroRtpMedia> current = media(owner);
    // Makes closing repeatable: the first call removes the media, so a later one, such as the
    // destructor's after a TEARDOWN, ends here.
    if (!current)
        return;
    taroLog(kTag, TaroLogVerbose, QStringLiteral("close streaming '%1'").arg(current->mediaPath()));
    // Closed before the properties go. `current` keeps the media alive until the end of this
    // method even if the session held the last other reference.
    current->close();
    setState(owner, Init);
    setSessionMedia(owner, QSharedPointer<TaroRtpMedia>(), -1);
}
