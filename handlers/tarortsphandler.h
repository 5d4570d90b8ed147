#ifndef TARORTSPHANDLER_H
#define TARORTSPHANDLER_H

#include "handlers/taronetmediahandler.h"

#include <QByteArray>
#include <QHostAddress>
#include <QSharedPointer>
#include <QString>

#include <atomic>

class TaroFileRegistry;
class TaroHandler;
class TaroNetSession;
class TaroRtpMedia;

// Client-session properties of the RTSP handler.
extern const char kRtspStateProperty[]; // int: RtspState
extern const char kMediaRtpProperty[]; // TaroNetMediaPtr holding a TaroRtpMedia
extern const char kMediaSeekRtspProperty[]; // double: the start chosen for the current media

// One npt time of a Range header: seconds (10, 10., 10.5) or h:m:s with a fraction. An empty
// text is accepted and leaves `seconds` unchanged.
bool parseNptTime(const QString &text, double *seconds);

// Per-session RTSP/1.0 handler: DESCRIBE with SDP, SETUP and PLAY of the session's RTP media,
// TEARDOWN. Its RTSP state lives in the client session's properties, so every connection of
// the client sees the same; the handler itself only keeps what never changes after
// construction.
class TaroRtspHandler : public TaroNetMediaHandler
{
    Q_OBJECT
public:
    enum RtspState { Init = 0, Ready = 1, Playing = 2 };

    // Seconds a client may stay silent, as announced in "Session": its control connection is
    // kept that long after its last request or receiver report.
    static constexpr int kSessionTimeout = 90;
    // Delay between a PLAY answer and the first datagram, so the client reads the answer and
    // opens its ports first.
    static constexpr int kTransmitDelayMs = 250;

    TaroRtspHandler(
        const QRegularExpression &match, TaroFileRegistry *files, const QByteArray &sessionId);
    ~TaroRtspHandler() override;

    // The session's handler, registered under a fresh prefix when it has none yet.
    static QSharedPointer<TaroRtspHandler> create(
        const QSharedPointer<TaroNetSession> &session, TaroFileRegistry *files);

    // The id clients name in "Session": drawn for this handler, unrelated to the client
    // session's id, which is the client's login.
    QByteArray rtspSessionId() const { return m_rtspId; }

    void handleRequest(TaroNetRequest *request, TaroNetResponse *response) override;
    int idleGrace() override;
    QString uriPath(const QString &mediaPath) override;
    QString mediaPath(const QString &uriPath) override;
    bool configureMedia(const TaroNetMediaPtr &media, const QSize &screen,
        const QString &audioLanguage, const QString &subtitleLanguage, int bandwidth,
        TaroMediaSettings *out) override;

    bool checkSession(const QSharedPointer<TaroNetSession> &session, TaroNetRequest *request,
        TaroNetResponse *response, bool checkMediaPath);
    // A request from another address than the one the session streams to may neither change
    // nor end the stream: answers 454 and returns true.
    bool refusesStranger(const QSharedPointer<TaroRtpMedia> &current, TaroNetRequest *request,
        TaroNetResponse *response);
    void setup(const QSharedPointer<TaroNetSession> &session, TaroNetRequest *request,
        TaroNetResponse *response);
    void teardown(const QSharedPointer<TaroNetSession> &session, TaroNetRequest *request,
        TaroNetResponse *response);
    void play(const QSharedPointer<TaroNetSession> &session, TaroNetRequest *request,
        TaroNetResponse *response);
    void describe(const QSharedPointer<TaroNetSession> &session, TaroNetRequest *request,
        TaroNetResponse *response);

    QByteArray controlUrl(TaroNetRequest *request, const QString &streamName);
    QSharedPointer<TaroRtpMedia> prepareSessionMedia(const QSharedPointer<TaroNetSession> &session,
        TaroNetRequest *request, TaroNetResponse *response);

    static int state(const QSharedPointer<TaroNetSession> &session);
    static void setState(const QSharedPointer<TaroNetSession> &session, int state);
    static QString sessionMediaPath(const QSharedPointer<TaroNetSession> &session);
    static double sessionSeek(const QSharedPointer<TaroNetSession> &session);
    static QSharedPointer<TaroRtpMedia> media(const QSharedPointer<TaroNetSession> &session);
    static void setSessionMedia(const QSharedPointer<TaroNetSession> &session,
        const QSharedPointer<TaroRtpMedia> &media, double seek);

    // The options "rtp.port.start" and "rtp.port.range" as this handler reads them; set
    // before the handler serves (tests give other values).
    void setPortOptions(const QString &start, const QString &range);
    // The session timeout announced and kept, in seconds; set before the handler serves
    // (tests give shorter ones).
    void setSessionTimeout(int seconds);
    int sessionTimeout() const;
    // The process-wide next local RTP port, 0 before the first media was configured.
    static int nextRtpPort();
    static void setNextRtpPort(int port);

public Q_SLOTS:
    void abort() override;

private Q_SLOTS:
    void transmitMedia();
    void closeSession();

private:
    TaroHandler *const m_queue; // child: lives and dies with the handler, on its thread
    TaroFileRegistry *const m_files; // not owned
    const QByteArray m_rtspId;
    QString m_portStart; // written before serving, read only afterwards
    QString m_portRange;
    std::atomic<int> m_sessionTimeout { kSessionTimeout };
    // Monotonic nanoseconds of the last request of the session's client.
    std::atomic<qint64> m_lastRequest { 0 };
    static std::atomic<int> s_nextPort; // shared by every handler of the process
};

#endif // TARORTSPHANDLER_H
