#ifndef TAROSSFHANDLER_H
#define TAROSSFHANDLER_H

#include "handlers/taronetmediahandler.h"

#include <QSharedPointer>

class TaroFileRegistry;
class TaroNetSession;

// Client-session property holding the session's Smooth Streaming media (TaroNetMediaPtr).
extern const char kMediaSsfProperty[];

// Per-session handler through which a client plays a video as Smooth Streaming: the client
// manifest (every request starts or keeps the stream) and the fragments below it.
class TaroSsfHandler : public TaroNetMediaHandler
{
    Q_OBJECT
public:
    TaroSsfHandler(
        const QRegularExpression &match, TaroFileRegistry *files, const QByteArray &sessionId);
    ~TaroSsfHandler() override;

    // The session's handler, registered under a fresh prefix when it has none yet.
    static QSharedPointer<TaroSsfHandler> create(
        const QSharedPointer<TaroNetSession> &session, TaroFileRegistry *files);

    void handleRequest(TaroNetRequest *request, TaroNetResponse *response) override;
    QString uriPath(const QString &mediaPath) override;
    QString mediaPath(const QString &uriPath) override;

    TaroNetMediaPtr media(const QSharedPointer<TaroNetSession> &session, TaroNetRequest *request,
        TaroNetResponse *response, bool create);
    bool sendManifest(const QSharedPointer<TaroNetSession> &session, TaroNetRequest *request,
        TaroNetResponse *response);
    bool sendFragment(const QSharedPointer<TaroNetSession> &session, TaroNetRequest *request,
        TaroNetResponse *response, const QString &kind, int bitRate, qint64 time);

private:
    TaroFileRegistry *m_files; // not owned
};

#endif // TAROSSFHANDLER_H
