#ifndef TAROPIECEHANDLER_H
#define TAROPIECEHANDLER_H

#include "handlers/tarohandlerkind.h"
#include "handlers/taronetmediahandler.h"
#include "handlers/tarouripath.h"
#include "net/taronetrequest.h"
#include "net/taronetresponse.h"
#include "net/taronetsession.h"

#include <QByteArray>
#include <QRegularExpression>
#include <QSharedPointer>
#include <QString>

// Base of the per-session handlers through which a client plays a video as the pieces of one
// running stream fetched over HTTP (HLS, Smooth Streaming): GET and HEAD of a live session
// only, the session's one media of class `Media` kept under a session property, and the
// answers the kinds share. The kinds tell the paths below their prefix apart.
template <class Media> class TaroPieceHandler : public TaroNetMediaHandler
{
public:
    void handleRequest(TaroNetRequest *request, TaroNetResponse *response) override
    {
        if (!acceptsReadMethod(request, response))
            return;
        if (const QSharedPointer<TaroNetSession> owner = requestSession(response))
            handleSessionRequest(owner, request, response);
    }

    QString uriPath(const QString &mediaPath) override
    {
        const QSharedPointer<TaroNetSession> owner = session();
        if (!owner)
            return mediaPath;
        return owner->property(m_kind.uriProperty).toString()
            + encodeUriPath(mediaPath, m_uriTarget);
    }

    // The session's media of this kind, as sessionMedia finds or makes it.
    TaroNetMediaPtr media(const QSharedPointer<TaroNetSession> &session, TaroNetRequest *request,
        TaroNetResponse *response, bool create)
    {
        return sessionMedia(
            session, request, response, create, m_mediaProperty, m_files,
            [](const TaroNetMediaPtr &media) {
                return dynamic_cast<Media *>(media.data()) != nullptr;
            },
            [](const QString &path, const QFileInfo &file) { return new Media(path, file); });
    }

protected:
    // `kind` holds the session keys of the handler's prefix, `mediaProperty` the session's
    // media; `uriTarget` is the extension of the address of a media path.
    TaroPieceHandler(const TaroHandlerKind &kind, const char *mediaProperty,
        const QString &uriTarget, const QRegularExpression &match, TaroFileRegistry *files,
        const QByteArray &sessionId)
        : TaroNetMediaHandler(match, sessionId)
        , m_kind(kind)
        , m_mediaProperty(mediaProperty)
        , m_uriTarget(uriTarget)
        , m_files(files)
    {
    }

    // A GET or HEAD of a path below the prefix, while the session lives.
    virtual void handleSessionRequest(const QSharedPointer<TaroNetSession> &session,
        TaroNetRequest *request, TaroNetResponse *response)
        = 0;

    // The session's media of this kind as its own class (see media()); null when none.
    QSharedPointer<Media> kindMedia(const QSharedPointer<TaroNetSession> &session,
        TaroNetRequest *request, TaroNetResponse *response, bool create)
    {
        return media(session, request, response, create).template dynamicCast<Media>();
    }

    // The URI path without the piece tail that `tail` matches at its end, if any.
    static QString withoutTail(const QString &uriPath, const QRegularExpression &tail)
    {
        const QRegularExpressionMatch match = tail.match(uriPath);
        return match.hasMatch() ? uriPath.left(match.capturedStart(0)) : uriPath;
    }

    // Sets the media up for the request and starts its stream at the request's "seek", else
    // at the session's, never before the start, for the session's bandwidth. False, answered
    // 415, when the file cannot be streamed, and 503 with a time to ask again when the streams
    // running leave no room for it.
    bool startMedia(const QSharedPointer<Media> &media,
        const QSharedPointer<TaroNetSession> &session, TaroNetRequest *request,
        TaroNetResponse *response)
    {
        const int bandwidth = session->property(kMediaBandwidthProperty, kDefaultBandwidth).toInt();
        double seek = request->queryDouble(QStringLiteral("seek"), -1);
        if (!(seek >= 0))
            seek = session->property(kMediaSeekProperty, 0.0).toDouble();
        if (!(seek >= 0))
            seek = 0;
        if (!prepareMedia(media, request, bandwidth)) {
            response->setStatus(415, "Unsupported Media Type");
            return false;
        }
        if (!media->start(seek)) {
            if (media->startAnswer() == TaroMediaBudget::Busy)
                answerBusy(response);
            else
                response->setStatus(415, "Unsupported Media Type");
            return false;
        }
        return true;
    }

    // A piece's type and length, and its bytes when the request fetches it (GET, not HEAD).
    static void sendPiece(TaroNetRequest *request, TaroNetResponse *response,
        const char *contentType, const QByteArray &bytes)
    {
        response->setHeader("Content-Type", contentType);
        response->setHeader("Content-Length", bytes.size());
        if (fetches(request))
            response->write(bytes);
    }
    static bool fetches(TaroNetRequest *request) { return request->method() != "HEAD"; }

private:
    // The bit rate a stream is made for when the session names none.
    static constexpr int kDefaultBandwidth = 512000;

    const TaroHandlerKind &m_kind;
    const char *const m_mediaProperty;
    const QString m_uriTarget;
    TaroFileRegistry *const m_files; // not owned
};

#endif // TAROPIECEHANDLER_H
