#ifndef TAROHTTPAUDIOHANDLER_H
#define TAROHTTPAUDIOHANDLER_H

#include "handlers/tarocoremediahandler.h"

#include <QSharedPointer>
#include <QStringList>

class QIODevice;
class TaroAvInput;
class TaroFileRegistry;
class TaroNetSession;

// Client-session property: the music bit rate the client asks for (int, bit/s).
extern const char kAudioBandwidthProperty[];

// Per-session handler that serves music as MP3: an MP3 at an acceptable bit rate is copied with
// byte ranges, anything else of at most 30 s is transcoded into memory and served the same way,
// and longer music is transcoded while it is sent, behind a length announced up front. Serves
// many requests at once on pool threads; keeps no state between them.
class TaroHttpAudioHandler : public TaroCoreMediaHandler
{
    Q_OBJECT
public:
    TaroHttpAudioHandler(
        const QRegularExpression &match, TaroFileRegistry *files, const QByteArray &sessionId);
    ~TaroHttpAudioHandler() override;

    // The session's handler, registered under a fresh prefix when it has none yet.
    static QSharedPointer<TaroHttpAudioHandler> create(
        const QSharedPointer<TaroNetSession> &session, TaroFileRegistry *files);

    void handleRequest(TaroNetRequest *request, TaroNetResponse *response) override;
    QString uriPath(const QString &mediaPath) override;
    // MP3 names as they are, others with their extension inside the name and ".mp3" after it.
    // The format names and the flag of the audio command are not needed here.
    virtual QString audioUriPath(const QString &mediaPath, const QStringList &formats, int flags);

    // Sends a seekable source with byte ranges; false only when it cannot be read.
    bool sendRange(const QSharedPointer<TaroNetSession> &session, TaroNetRequest *request,
        TaroNetResponse *response, QIODevice *source);
    // Encodes the opened input to MP3 into the response; false after answering 403.
    bool transcode(const QSharedPointer<TaroNetSession> &session, TaroNetRequest *request,
        TaroNetResponse *response, TaroAvInput *input, int bitRate);

    // The length announced for a streamed transcode of that duration at that bit rate.
    static qint64 estimatedLength(int bitRate, double seconds);

protected:
    // The MP3 encoder the transcodes open.
    virtual QString encoderName() const;

private:
    TaroFileRegistry *const m_files; // not owned
};

#endif // TAROHTTPAUDIOHANDLER_H
