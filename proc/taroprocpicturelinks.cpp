/*
 * Draws a random address for a session's pictures once and builds picture URLs below it. The
 * session keeps the address and its matching pattern; a links object holds just a copy of the
 * address, so making URLs needs no further lock.
 */
#include "proc/taroprocpicturelinks.h"

#include "handlers/tarohandlerkind.h"
#include "handlers/tarohttpimagehandler.h"
#include "proc/tarolistsession.h"

#include <QMutexLocker>
#include <QRandomGenerator>
#include <QRegularExpression>

namespace {

const QByteArray kHandlersMutex(TaroHandlerKind::HttpImage.mutexName);
const QByteArray kUriProperty(TaroHandlerKind::HttpImage.uriProperty);
const QByteArray kMatchProperty(TaroHandlerKind::HttpImage.matchProperty);
const QString kMatchSuffix = QStringLiteral("(/.+)");

QString newHandlerUri()
{
    // Only the session's client should reach its pictures: the address must not be guessable.
    QRandomGenerator *random = QRandomGenerator::system();
    QString uri;
    // The upper bound is exclusive, so each group lies in 1000 to 9999 and has four digits, as in
    // "/4821/1093/7750".
    for (int i = 0; i < 3; ++i)
        uri += QLatin1Char('/') + QString::number(random->bounded(1000, 10000));
    return uri;
}

} // namespace

TaroProcPictureLinks TaroProcPictureLinks::create(TaroListSession &session)
{
    // Covers both test and store, so that two threads of one session cannot hand out different
    // addresses.
    QMutexLocker lock(session.mutex(kHandlersMutex));
    QString uri = session.property(kUriProperty).toString();
    if (uri.isEmpty()) {
        uri = newHandlerUri();
        session.setProperty(kUriProperty, uri);
        session.setProperty(kMatchProperty, QRegularExpression(uri + kMatchSuffix));
    }
    return TaroProcPictureLinks(uri);
}

QString TaroProcPictureLinks::uriPath(const QString &mediaPath) const
{
    return TaroHttpImageHandler::uriPathUnder(m_uri, mediaPath);
}

QUrl TaroProcPictureLinks::mediaUrl(const QUrl &requestUrl, const QString &mediaPath) const
{
    QUrl url;
    url.setScheme(requestUrl.scheme());
    url.setHost(requestUrl.host());
    url.setPort(requestUrl.port());
    url.setPath(uriPath(mediaPath));
    return url;
}
