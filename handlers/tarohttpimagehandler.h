#ifndef TAROHTTPIMAGEHANDLER_H
#define TAROHTTPIMAGEHANDLER_H

#include "handlers/tarocoremediahandler.h"

#include <QSharedPointer>

class TaroFileRegistry;
class TaroNetSession;

// Client-session property: the client's largest screen scale for pictures (double).
extern const char kImageMaxScreenScaleProperty[];

// Per-session handler through which a client fetches pictures as JPEG sized to its screen: a
// JPEG that needs no scaling byte for byte, anything else (camera RAW included) decoded,
// scaled down and encoded. Serves many requests at once on pool threads; keeps no state.
class TaroHttpImageHandler : public TaroCoreMediaHandler
{
    Q_OBJECT
public:
    TaroHttpImageHandler(
        const QRegularExpression &match, TaroFileRegistry *files, const QByteArray &sessionId);
    ~TaroHttpImageHandler() override;

    // The session's handler, registered under a fresh prefix when it has none yet.
    static QSharedPointer<TaroHttpImageHandler> create(
        const QSharedPointer<TaroNetSession> &session, TaroFileRegistry *files);

    void handleRequest(TaroNetRequest *request, TaroNetResponse *response) override;
    QString uriPath(const QString &mediaPath) override;

    // The URI path of a picture under a handler prefix: JPEG names as they are, others with
    // their extension inside the name and ".jpg" after it.
    static QString uriPathUnder(const QString &prefix, const QString &mediaPath);
    // The longer side a picture is sent at: screen width times the scale (2.0 when the scale
    // is no finite number above 0), rounded, at least 1 and at most 1920.
    static int targetSize(int screenWidth, double scale);

private:
    TaroFileRegistry *const m_files; // not owned
};

#endif // TAROHTTPIMAGEHANDLER_H
