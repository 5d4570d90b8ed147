#include "handlers/tarohttpimagehandler.h"

#include "handlers/tarohandlerkind.h"
#include "handlers/taroimageloader.h"
#include "handlers/tarouripath.h"
#include "net/taronetrequest.h"
#include "net/taronetresponse.h"
#include "net/taronetsession.h"
#include "platform/taroheap.h"

#include <QBuffer>
#include <QFile>

#include <cmath>

const char kImageMaxScreenScaleProperty[] = "image-max-screen-scale";

namespace {

const double kDefaultScale = 2.0;
// Larger pictures only cost the phone memory and the network time.
const int kLargestTarget = 1920;
const int kJpegQuality = 95;
const int kWriteSize = 4096;
const char kJpegType[] = "image/jpeg";

} // namespace

TaroHttpImageHandler::TaroHttpImageHandler(
    const QRegularExpression &match, TaroFileRegistry *files, const QByteArray &sessionId)
    : TaroCoreMediaHandler(match, sessionId)
    , m_files(files)
{
}

TaroHttpImageHandler::~TaroHttpImageHandler() = default;

QSharedPointer<TaroHttpImageHandler> TaroHttpImageHandler::create(
    const QSharedPointer<TaroNetSession> &session, TaroFileRegistry *files)
{
    return TaroHandlerKind::HttpImage.handlerFor<TaroHttpImageHandler>(session, files);
}

QString TaroHttpImageHandler::uriPathUnder(const QString &prefix, const QString &mediaPath)
{
    if (mediaPath.endsWith(QLatin1String(".jpg"), Qt::CaseInsensitive)
        || mediaPath.endsWith(QLatin1String(".jpeg"), Qt::CaseInsensitive))
        return prefix + mediaPath;
    return prefix + encodeUriPath(mediaPath, QStringLiteral("jpg"));
}

QString TaroHttpImageHandler::uriPath(const QString &mediaPath)
{
    const QSharedPointer<TaroNetSession> owner = session();
    if (!owner)
        return mediaPath;
    return uriPathUnder(
        owner->property(TaroHandlerKind::HttpImage.uriProperty).toString(), mediaPath);
}

int TaroHttpImageHandler::targetSize(int screenWidth, double scale)
{
    if (!std::isfinite(scale) || scale <= 0)
        scale = kDefaultScale;
    const double target = std::round(double(screenWidth) * scale);
    if (!(target >= 1))
        return 1;
    return target > kLargestTarget ? kLargestTarget : int(target);
}

void TaroHttpImageHandler::handleRequest(TaroNetRequest *request, TaroNetResponse *response)
{
    // A picture's decoding takes tens of megabytes, given back once the server is idle.
    const TaroHeapLease lease;
    if (!acceptsReadMethod(request, response))
        return;
    const QString path = mediaPathForUrl(request);
    if (path.isEmpty()) {
        response->setStatus(404, "Not Found");
        return;
    }
    const QSharedPointer<TaroNetSession> owner = requestSession(response);
    if (!owner)
        return;
    const double scale = owner->property(kImageMaxScreenScaleProperty, kDefaultScale).toDouble();
    const QFileInfo file = resolveFile(m_files, path);
    const int target = targetSize(clientScreenSize(request).width(), scale);

    QImage picture;
    QSize whole;
    const bool reachable = !file.filePath().isEmpty() && file.isFile() && file.isReadable();
    if (reachable) {
        TaroImageLoader loader(file.absoluteFilePath());
        picture = loader.image(target, target);
        // A reduced decode may already be the target's size: whether the picture is sent
        // scaled or as its file depends on the picture's own size.
        whole = loader.isRaw() ? picture.size() : QSize(loader.width(), loader.height());
        loader.clear();
    }
    if (picture.isNull()) {
        // A file the user may read that gives no picture (truncated, not a picture at all) is
        // no matter of rights.
        if (reachable)
            response->setStatus(415, "Unsupported Media Type");
        else
            response->setStatus(403, "Forbidden");
        return;
    }

    bool scaled = false;
    if (whole.height() > whole.width()) {
        if (whole.height() > target) {
            picture = picture.scaledToHeight(target, Qt::SmoothTransformation);
            scaled = true;
        }
    } else if (whole.width() > target) {
        picture = picture.scaledToWidth(target, Qt::SmoothTransformation);
        scaled = true;
    }

    QByteArray body;
    const QString suffix = file.suffix().toLower();
    if (scaled || (suffix != QLatin1String("jpg") && suffix != QLatin1String("jpeg"))) {
        QBuffer buffer(&body);
        buffer.open(QIODevice::WriteOnly);
        if (!picture.save(&buffer, "JPEG", kJpegQuality))
            body.clear();
    } else {
        QFile source(file.absoluteFilePath());
        if (source.open(QIODevice::ReadOnly))
            body = source.readAll();
    }
    picture = QImage();
    // An empty body would read as an empty picture: say plainly that there is none.
    if (body.isEmpty()) {
        response->setStatus(403, "Forbidden");
        return;
    }

    response->setHeader("Content-Type", QByteArray(kJpegType));
    response->setHeader("Content-Length", qint64(body.size()));
    // The head goes out now, for HEAD too; only GET gets the body.
    TaroNetOutputStream *stream = response->outputStream();
    if (!stream || request->method() != "GET")
        return;
    for (int offset = 0; offset < body.size() && !stream->isAborted(); offset += kWriteSize) {
        const int piece = qMin(kWriteSize, body.size() - offset);
        if (stream->write(body.constData() + offset, piece) < piece)
            break;
    }
}
