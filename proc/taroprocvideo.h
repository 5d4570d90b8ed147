#ifndef TAROPROCVIDEO_H
#define TAROPROCVIDEO_H

#include "media/taronetmedia.h"
#include "proc/taroprochandler.h"

#include <QFileInfo>
#include <QSharedPointer>

class TaroFileRegistry;
class TaroMetaRegistry;
class TaroNetMediaHandler;
class TaroNetSession;

// "/proc/video": chooses how a video is delivered, makes the client session's media and its
// streaming handler, answers the stream URL, previews, stops playback and keeps each user's
// progress. One object serves every connection thread; per-client state lives in the session,
// and every action on a session's media holds the session's mutex "video".
class TaroProcVideo : public TaroProcHandler
{
    Q_OBJECT
public:
    enum Delivery { HttpLive, Ssf, Rtp };

    TaroProcVideo(
        const QRegularExpression &path, TaroFileRegistry *files, TaroMetaRegistry *metadata);
    ~TaroProcVideo() override;

    bool handleAction(const QUrl &url, const QString &action, QVariantMap &map) override;

    bool play(const QUrl &url, QVariantMap &map);
    bool seek(const QUrl &url, QVariantMap &map);
    bool stop(const QUrl &url, QVariantMap &map, bool close);
    bool clearProgress(const QUrl &url, QVariantMap &map);

    // Each replaces the session's media with a new one of its delivery and answers the stream's
    // URI path on the session's handler of that kind; empty when either cannot be made.
    QString createHttpLiveMedia(
        const QSharedPointer<TaroNetSession> &session, const QString &path, const QFileInfo &file);
    QString createSsfMedia(
        const QSharedPointer<TaroNetSession> &session, const QString &path, const QFileInfo &file);
    QString createRtpMedia(
        const QSharedPointer<TaroNetSession> &session, const QString &path, const QFileInfo &file);

    // The first streaming handler the session keys name, HTTP Live first; null when none.
    QSharedPointer<TaroNetMediaHandler> findMediaHandler(
        const QSharedPointer<TaroNetSession> &session);
    // The session's current video media; null with "error" set when there is none or, with
    // checkPath, when the request's "path" is not the one it was made for.
    TaroNetMediaPtr sessionMedia(
        const QSharedPointer<TaroNetSession> &session, QVariantMap &map, bool checkPath);

protected:
    // The media and the session handler of one delivery; null when this build lacks them.
    virtual TaroNetMediaPtr newMedia(Delivery delivery, const QString &path, const QFileInfo &file);
    virtual QSharedPointer<TaroNetMediaHandler> newHandler(
        Delivery delivery, const QSharedPointer<TaroNetSession> &session);

    TaroFileRegistry *files() const { return m_files; }

private:
    // True for a stream the memory budget lets in (TaroMediaBudget::Answer); otherwise the
    // session's media goes and the reply carries the media error, and when the server is only
    // busy, the time to ask again.
    bool admitted(int answer, const QSharedPointer<TaroNetSession> &session, const QString &path,
        QVariantMap &map);
    QString createMedia(Delivery delivery, const QSharedPointer<TaroNetSession> &session,
        const QString &path, const QFileInfo &file, QSharedPointer<TaroNetMediaHandler> *handler);

    TaroFileRegistry *const m_files;
    TaroMetaRegistry *const m_metadata;
};

// Removes the session's video media and the path it was made for.
void clearSessionMedia(const QSharedPointer<TaroNetSession> &session);
// The part of a language choice before its first "=", unless the "=" comes first.
QString languageKey(const QString &text);

#endif // TAROPROCVIDEO_H
