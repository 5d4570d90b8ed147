#ifndef TARONETMEDIAHANDLER_H
#define TARONETMEDIAHANDLER_H

#include "handlers/tarocoremediahandler.h"
#include "media/taronetmedia.h"

#include <functional>

class TaroFileRegistry;

// Base of the streaming handlers: sets a media session up from its client session's
// properties and the playback preferences of the settings file.
class TaroNetMediaHandler : public TaroCoreMediaHandler
{
    Q_OBJECT
public:
    TaroNetMediaHandler(const QRegularExpression &pattern, const QByteArray &sessionId);
    TaroNetMediaHandler(
        const QString &protocol, const QRegularExpression &pattern, const QByteArray &sessionId);
    ~TaroNetMediaHandler() override;

    // False, changing nothing, when the client session has gone. Empty languages and a zero
    // bandwidth take the session's own; a media that cannot be set up shows when it is used.
    virtual bool configureMedia(const TaroNetMediaPtr &media, const QSize &screen,
        const QString &audioLanguage, const QString &subtitleLanguage, int bandwidth,
        TaroMediaSettings *out);
    virtual bool prepareMedia(const TaroNetMediaPtr &media, TaroNetRequest *request, int bandwidth);

    // The answer to a request whose stream the running streams leave no room for: busy, with
    // the time after which to ask again (HTTP and RTSP alike).
    static void answerBusy(TaroNetResponse *response);

protected:
    using MediaKindTest = std::function<bool(const TaroNetMediaPtr &)>;
    using MediaMaker = std::function<TaroNetMedia *(const QString &path, const QFileInfo &file)>;
    // The session's media of this handler's kind, kept under `property`. Without `create`, the
    // current one (404 when none). With it, the one of the request's path (else the session's
    // current path): kept when it plays that file, else made by `make` and stored. 404 and
    // null when the file is refused or unreadable.
    TaroNetMediaPtr sessionMedia(const QSharedPointer<TaroNetSession> &session,
        TaroNetRequest *request, TaroNetResponse *response, bool create, const char *property,
        TaroFileRegistry *files, const MediaKindTest &isKind, const MediaMaker &make);
};

#endif // TARONETMEDIAHANDLER_H
