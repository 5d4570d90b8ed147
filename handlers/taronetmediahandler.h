#ifndef TARONETMEDIAHANDLER_H
#define TARONETMEDIAHANDLER_H

#include "handlers/tarocoremediahandler.h"
#include "media/taronetmedia.h"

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
};

#endif // TARONETMEDIAHANDLER_H
