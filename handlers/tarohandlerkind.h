#ifndef TAROHANDLERKIND_H
#define TAROHANDLERKIND_H

#include "net/taronethandler.h"

#include <QRegularExpression>
#include <QSharedPointer>

#include <functional>

class TaroFileRegistry;
class TaroNetSession;

// One kind of per-session media handler and the session keys under which a client session
// finds it again. Every handler class offers create(session, files) through handlerFor().
struct TaroHandlerKind
{
    const char *protocol;
    // Session mutex that makes finding and registering one step; the video kinds share one.
    const char *mutexName;
    const char *uriProperty; // the handler's prefix, "/dddd/dddd/dddd"
    const char *matchProperty; // the prefix followed by "(/.+)"

    static const TaroHandlerKind HttpImage;
    static const TaroHandlerKind HttpAudio;
    static const TaroHandlerKind HttpLive;
    static const TaroHandlerKind Rtsp;
    static const TaroHandlerKind Ssf;

    // The session's handler of this kind: the one the server still has registered, else a new
    // one under a fresh random prefix, registered with the server until the session ends.
    // `Handler` is a QObject class made from (match expression, file registry, session id).
    template <class Handler>
    QSharedPointer<Handler> handlerFor(
        const QSharedPointer<TaroNetSession> &session, TaroFileRegistry *files) const
    {
        const QSharedPointer<TaroNetHandler> handler = findOrCreate(
            session,
            [&](const QRegularExpression &match, const QByteArray &sessionId) {
                return new Handler(match, files, sessionId);
            },
            [](TaroNetHandler *found) { return qobject_cast<Handler *>(found) != nullptr; });
        return handler.template objectCast<Handler>();
    }

private:
    typedef std::function<TaroNetHandler *(const QRegularExpression &, const QByteArray &)> Maker;
    typedef std::function<bool(TaroNetHandler *)> KindTest;

    QSharedPointer<TaroNetHandler> findOrCreate(const QSharedPointer<TaroNetSession> &session,
        const Maker &make, const KindTest &isKind) const;
};

#endif // TAROHANDLERKIND_H
