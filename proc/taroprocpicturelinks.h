#ifndef TAROPROCPICTURELINKS_H
#define TAROPROCPICTURELINKS_H

#include <QString>
#include <QUrl>

class TaroListSession;

// The address of a client session's picture handler and the picture URLs below it, as the
// browsing commands hand them out; the paths are the picture handler's own.
class TaroProcPictureLinks
{
public:
    TaroProcPictureLinks() = default;

    // An address drawn on first use under the session lock "image-handlers" and only kept in
    // the session, for sessions that cannot register handlers; a server session registers
    // the picture handler instead (TaroListNetSession).
    static TaroProcPictureLinks create(TaroListSession &session);
    // The links of an address a picture handler already serves.
    static TaroProcPictureLinks fromUri(const QString &uri) { return TaroProcPictureLinks(uri); }

    bool isNull() const { return m_uri.isEmpty(); }
    // "/" and three groups of four digits joined by "/".
    QString uri() const { return m_uri; }

    // Scheme, host and port of the request URL, and as path the address followed by the media
    // path, given the extension "jpg" unless it already ends in ".jpg" or ".jpeg".
    QUrl mediaUrl(const QUrl &requestUrl, const QString &mediaPath) const;
    QString uriPath(const QString &mediaPath) const;

private:
    explicit TaroProcPictureLinks(const QString &uri)
        : m_uri(uri)
    {
    }

    QString m_uri;
};

#endif // TAROPROCPICTURELINKS_H
