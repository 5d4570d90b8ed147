#ifndef TAROCOREMEDIAHANDLER_H
#define TAROCOREMEDIAHANDLER_H

#include "handlers/tarouripath.h"
#include "net/taronethandler.h"

#include <QByteArray>
#include <QFileInfo>
#include <QSharedPointer>
#include <QSize>
#include <QUrl>

class TaroFileRegistry;
class TaroNetRequest;
class TaroNetResponse;
class TaroNetSession;

// Client-session properties the media handlers read and write.
extern const char kScreenSizeProperty[]; // QSize
extern const char kPlatformAndroidProperty[]; // int, above 0 for Android clients
extern const char kMediaPathProperty[]; // QString
extern const char kMediaAudioProperty[]; // QString, "*" when absent
extern const char kMediaSubtitleProperty[]; // QString, "*" when absent
extern const char kMediaBandwidthProperty[]; // int, bit/s
extern const char kMediaSeekProperty[]; // double, seconds: where the next stream starts
extern const char kMediaOptionsProperty[]; // QVariantMap

// Base of the per-session media handlers: tied to one client session by its id, it maps media
// paths to the URI paths it serves and back, and tells the client's screen and platform.
// Runs on many pool threads at once; its only state, the session id, never changes.
class TaroCoreMediaHandler : public TaroNetHandler
{
    Q_OBJECT
public:
    TaroCoreMediaHandler(const QRegularExpression &pattern, const QByteArray &sessionId);
    TaroCoreMediaHandler(
        const QString &protocol, const QRegularExpression &pattern, const QByteArray &sessionId);
    ~TaroCoreMediaHandler() override;

    QByteArray sessionId() const { return m_sessionId; }

    void requestAnswered() override;

    // The owning session, looked up (and so touched) in the server; null once it has gone.
    virtual QSharedPointer<TaroNetSession> session();
    virtual void touchSession();
    // An absolute URL of the media path under this handler, on the host the client reached.
    virtual QUrl mediaUrl(const QUrl &requestUrl, const QString &mediaPath);
    virtual QString uriPath(const QString &mediaPath);
    virtual QString mediaPath(const QString &uriPath);
    virtual QSize clientScreenSize(TaroNetRequest *request);
    virtual QString mediaPathForUrl(TaroNetRequest *request);
    // The request's media path, else the session's current one; empty with 404 on the response.
    virtual QString resolveMediaPath(TaroNetRequest *request, TaroNetResponse *response);
    virtual bool isAndroidClient(TaroNetRequest *request);

protected:
    // False, with 406 on the response, for any method but GET and HEAD.
    bool acceptsReadMethod(TaroNetRequest *request, TaroNetResponse *response);
    // The owning session, held until the request is answered; null, with 454 on the response,
    // once it has gone.
    QSharedPointer<TaroNetSession> requestSession(TaroNetResponse *response);
    // The file a media path names for the session's user, through the shared folders with the
    // user's rights; empty when refused or when the session has gone.
    QFileInfo resolveFile(TaroFileRegistry *files, const QString &mediaPath);

private:
    const QByteArray m_sessionId;
};

#endif // TAROCOREMEDIAHANDLER_H
