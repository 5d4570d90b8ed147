#ifndef TAROHTTPLIVEHANDLER_H
#define TAROHTTPLIVEHANDLER_H

#include "handlers/taropiecehandler.h"

#include <QSharedPointer>

class TaroFileRegistry;
class TaroHttpLiveMedia;
class TaroNetSession;

// Client-session property holding the session's HTTP live media (TaroNetMediaPtr).
extern const char kMediaHttpLiveProperty[];

// Per-session handler through which a client plays a video as HTTP Live Streaming: the master
// playlist (which starts the stream), the media playlists and the segments.
class TaroHttpLiveHandler : public TaroPieceHandler<TaroHttpLiveMedia>
{
    Q_OBJECT
public:
    TaroHttpLiveHandler(
        const QRegularExpression &match, TaroFileRegistry *files, const QByteArray &sessionId);
    ~TaroHttpLiveHandler() override;

    // The session's handler, registered under a fresh prefix when it has none yet.
    static QSharedPointer<TaroHttpLiveHandler> create(
        const QSharedPointer<TaroNetSession> &session, TaroFileRegistry *files);

    QString mediaPath(const QString &uriPath) override;

    bool sendMasterPlaylist(const QSharedPointer<TaroNetSession> &session, TaroNetRequest *request,
        TaroNetResponse *response);
    bool sendMediaPlaylist(const QSharedPointer<TaroNetSession> &session, TaroNetRequest *request,
        TaroNetResponse *response, const QString &masterPath, int bandwidth);
    bool sendSegment(const QSharedPointer<TaroNetSession> &session, TaroNetRequest *request,
        TaroNetResponse *response, int bandwidth, int number);

protected:
    void handleSessionRequest(const QSharedPointer<TaroNetSession> &session,
        TaroNetRequest *request, TaroNetResponse *response) override;
};

#endif // TAROHTTPLIVEHANDLER_H
