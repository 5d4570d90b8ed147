#ifndef TAROSSFHANDLER_H
#define TAROSSFHANDLER_H

#include "handlers/taropiecehandler.h"

#include <QSharedPointer>

class TaroFileRegistry;
class TaroNetSession;
class TaroSsfMedia;

// Client-session property holding the session's Smooth Streaming media (TaroNetMediaPtr).
extern const char kMediaSsfProperty[];

// Per-session handler through which a client plays a video as Smooth Streaming: the client
// manifest (every request starts or keeps the stream) and the fragments below it.
class TaroSsfHandler : public TaroPieceHandler<TaroSsfMedia>
{
    Q_OBJECT
public:
    TaroSsfHandler(
        const QRegularExpression &match, TaroFileRegistry *files, const QByteArray &sessionId);
    ~TaroSsfHandler() override;

    // The session's handler, registered under a fresh prefix when it has none yet.
    static QSharedPointer<TaroSsfHandler> create(
        const QSharedPointer<TaroNetSession> &session, TaroFileRegistry *files);

    QString mediaPath(const QString &uriPath) override;

    bool sendManifest(const QSharedPointer<TaroNetSession> &session, TaroNetRequest *request,
        TaroNetResponse *response);
    bool sendFragment(const QSharedPointer<TaroNetSession> &session, TaroNetRequest *request,
        TaroNetResponse *response, const QString &kind, int bitRate, qint64 time);

protected:
    void handleSessionRequest(const QSharedPointer<TaroNetSession> &session,
        TaroNetRequest *request, TaroNetResponse *response) override;
};

#endif // TAROSSFHANDLER_H
