#ifndef TAROHTTPLIVEHANDLER_H
#define TAROHTTPLIVEHANDLER_H

#include "handlers/taronetmediahandler.h"

#include <QSharedPointer>

class TaroFileRegistry;
class TaroNetSession;

// Client-session property holding the session's HTTP live media (TaroNetMediaPtr).
extern const char kMediaHttpLiveProperty[];

// Per-session handler through which a client plays a video as HTTP Live Streaming: the master
// playlist (which starts the stream), the media playlists and the segments.
class TaroHttpLiveHandler : public TaroNetMediaHandler
{
    Q_OBJECT
public:
    TaroHttpLiveHandler(
        const QRegularExpression &match, TaroFileRegistry *files, const QByteArray &sessionId);
    ~TaroHttpLiveHandler() override;

    // The session's handler, registered under a fresh prefix when it has none yet.
    static QSharedPointer<TaroHttpLiveHandler> create(
        const QSharedPointer<TaroNetSession> &session, TaroFileRegistry *files);

    void handleRequest(TaroNetRequest *request, TaroNetResponse *response) override;
    QString uriPath(const QString &mediaPath) override;
    QString mediaPath(const QString &uriPath) override;

    TaroNetMediaPtr media(const QSharedPointer<TaroNetSession> &session, TaroNetRequest *request,
        TaroNetResponse *response, bool create);
    bool sendMasterPlaylist(const QSharedPointer<TaroNetSession> &session, TaroNetRequest *request,
        TaroNetResponse *response);
    bool sendMediaPlaylist(const QSharedPointer<TaroNetSession> &session, TaroNetRequest *request,
        TaroNetResponse *response, const QString &masterPath, int bandwidth);
    bool sendSegment(const QSharedPointer<TaroNetSession> &session, TaroNetRequest *request,
        TaroNetResponse *response, int bandwidth, int number);

private:
    TaroFileRegistry *m_files; // not owned
};

#endif // TAROHTTPLIVEHANDLER_H
