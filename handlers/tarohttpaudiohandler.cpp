/*
 * Serves a music file to a session's client as MP3, either the file itself or a fresh encoding.
 * handleRequest() checks method, session, path and rights in turn, then compares format and bit
 * rate: a fitting MP3 goes straight to sendRange(), anything else to transcode(). Short music is
 * encoded into memory and then handed to sendRange() as well, while longer music is streamed as it
 * is encoded, under a length estimated beforehand. Asking the response for its output stream sends
 * the head, so headers and refusals have to come before that.
 */
#include "handlers/tarohttpaudiohandler.h"

#include "av/taroavinput.h"
#include "av/taroavoutput.h"
#include "av/taroqiodevice.h"
#include "handlers/tarohandlerkind.h"
#include "handlers/tarohttpaudiostream.h"
#include "handlers/tarouripath.h"
#include "net/taronetrequest.h"
#include "net/taronetresponse.h"
#include "net/taronetsession.h"
#include "platform/taroheap.h"

#include <QBuffer>
#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QThread>

#include <cmath>

const char kAudioBandwidthProperty[] = "audio-bandwidth";

namespace {

const int kDefaultBitRate = 192000;
const int kLowestBitRate = 96000;
// An MP3 may be passed on at up to this rate, although the encoder itself is held to the lower
// limit below.
const int kLargestCopiedBitRate = 320000;
const int kLargestEncoderBitRate = 192000;
const int kLargestSampleRate = 48000;
const int kLargestChannels = 2;
// Only music this short is held whole in memory, which is what lets it be served with ranges.
const double kLongestBuffered = 30.0;
// Encoders overshoot a little: the estimate leaves room, the stream pads the rest.
const double kLengthFactor = 1.02;
const qint64 kLengthAddend = 64;
const int kPieceSize = 8192;
const char kMpegType[] = "audio/mpeg";
const char kMp3Format[] = "mp3";
const char kMp3Encoder[] = "libmp3lame";

// A range as the request asks for it: start, and an end that may be absent (-1).
struct ByteRange
{
    bool valid = false;
    qint64 start = 0;
    qint64 end = -1;
};

// "bytes=500-999" gives 500 and 999, and "bytes=500-" gives 500 and -1. "bytes=-500" does not
// match, since a start is required. Whatever fails here, a number beyond 64 bits included, leaves
// `valid` false, and the caller then sends the whole content.
ByteRange parseRange(const QString &header)
{
    static const QRegularExpression form(QStringLiteral("bytes=(\\d+)\\-(\\d*)"));
    ByteRange range;
    if (header.isEmpty())
        return range;
    const QRegularExpressionMatch match = form.match(header);
    if (!match.hasMatch())
        return range;
    bool ok = false;
    range.start = match.capturedRef(1).toLongLong(&ok);
    if (!ok)
        return range;
    if (!match.capturedRef(2).isEmpty()) {
        range.end = match.capturedRef(2).toLongLong(&ok);
        if (!ok)
            return range;
        // An end before the start is no range at all: the header is ignored.
        if (range.end < range.start)
            return range;
    }
    range.valid = true;
    return range;
}

} // namespace

TaroHttpAudioHandler::TaroHttpAudioHandler(
    const QRegularExpression &match, TaroFileRegistry *files, const QByteArray &sessionId)
    : TaroCoreMediaHandler(match, sessionId)
    , m_files(files)
{
}

TaroHttpAudioHandler::~TaroHttpAudioHandler() = default;

QSharedPointer<TaroHttpAudioHandler> TaroHttpAudioHandler::create(
    const QSharedPointer<TaroNetSession> &session, TaroFileRegistry *files)
{
    return TaroHandlerKind::HttpAudio.handlerFor<TaroHttpAudioHandler>(session, files);
}

QString TaroHttpAudioHandler::uriPath(const QString &mediaPath)
{
    return audioUriPath(mediaPath, QStringList(), 0);
}

QString TaroHttpAudioHandler::audioUriPath(const QString &mediaPath, const QStringList &, int)
{
    // Without a session there is no prefix to add, so the path comes back bare.
    const QSharedPointer<TaroNetSession> owner = session();
    if (!owner)
        return mediaPath;
    const QString prefix = owner->property(TaroHandlerKind::HttpAudio.uriProperty).toString();
    // A name that already ends in ".mp3", in any case, stays readable: "/music/a.MP3" under
    // "/1234/5678/9012" becomes "/1234/5678/9012/music/a.MP3". Other names are encoded with the
    // "mp3" extension, so the client sees the type it will receive.
    if (mediaPath.endsWith(QLatin1String(".mp3"), Qt::CaseInsensitive))
        return prefix + mediaPath;
    return prefix + encodeUriPath(mediaPath, QStringLiteral("mp3"));
}

QString TaroHttpAudioHandler::encoderName() const
{
    return QLatin1String(kMp3Encoder);
}

qint64 TaroHttpAudioHandler::estimatedLength(int bitRate, double seconds)
{
    // One minute at 192000 bit/s is 24000 * 60 = 1440000 bytes; the factor makes that 1468800 and
    // the addend 1468864. Adding 0.5 before floor() rounds to the nearest byte.
    return qint64(std::floor(double(bitRate) / 8 * seconds * kLengthFactor + 0.5)) + kLengthAddend;
}

void TaroHttpAudioHandler::handleRequest(TaroNetRequest *request, TaroNetResponse *response)
{
    // A stream's decoder and a cover's picture, given back once the server is idle.
    const TaroHeapLease lease;
    if (!acceptsReadMethod(request, response))
        return;
    const QSharedPointer<TaroNetSession> owner = requestSession(response);
    if (!owner)
        return;
    const QString path = resolveMediaPath(request, response);
    if (path.isEmpty())
        return;
    const QFileInfo file = resolveFile(m_files, path);
    if (file.filePath().isEmpty() || !file.isFile()) {
        response->setStatus(404, "Not Found");
        return;
    }
    const int requested = owner->property(kAudioBandwidthProperty, kDefaultBitRate).toInt();

    TaroAvInput input(QUrl::fromLocalFile(file.absoluteFilePath()));
    if (!input.open()) {
        response->setStatus(403, "Forbidden");
        return;
    }
    response->setHeader("Content-Type", QByteArray(kMpegType));
    // With 192000 requested, a 128000 MP3 is sent as it is and a 256000 one is encoded again at
    // 192000. With 320000 requested, the 256000 MP3 is sent as it is, but a file of another format
    // is still encoded at 192000. A request for 64000 is raised to 96000.
    const int floor = qMax(requested, kLowestBitRate);
    const int sourceRate = input.bitRate();
    if (input.formatNames().contains(QLatin1String("mp3")) && sourceRate <= kLargestCopiedBitRate
        && sourceRate <= floor) {
        input.close();
        QFile source(file.absoluteFilePath());
        sendRange(owner, request, response, &source);
        return;
    }
    transcode(owner, request, response, &input, qMin(floor, kLargestEncoderBitRate));
}

// Opens `source` itself, so it must be handed over closed. True means the request was answered,
// with 416 as well; false means the source could not be opened and 403 was set.
bool TaroHttpAudioHandler::sendRange(const QSharedPointer<TaroNetSession> &session,
    TaroNetRequest *request, TaroNetResponse *response, QIODevice *source)
{
    if (!source->open(QIODevice::ReadOnly)) {
        response->setStatus(403, "Forbidden");
        return false;
    }
    response->setHeader("Accept-Ranges", QByteArray("bytes"));
    const qint64 size = source->size();
    const int timeout = session->timeout();
    qint64 start = 0;
    qint64 length = size;

    const ByteRange range = parseRange(request->headerString("Range"));
    if (range.valid) {
        // Positions count from 0, so a start equal to the size is already past the end; with an
        // empty source every valid range ends here.
        if (range.start >= size) {
            response->setStatus(416, "Range Not Satisfiable");
            response->setHeader("Content-Range", QStringLiteral("bytes */%1").arg(size));
            source->close();
            return true;
        }
        start = range.start;
        // For 1000 bytes, "bytes=900-2000" is cut to last = 999 and length = 100, announced as
        // "bytes 900-999/1000".
        const qint64 last = range.end < 0 ? size - 1 : qMin(range.end, size - 1);
        length = last - start + 1;
    }

    // A range that covers everything, such as "bytes=0-", is answered like a request without one.
    if (start > 0 || length != size) {
        const QDateTime now = QDateTime::currentDateTime();
        response->setStatus(206, "Partial content");
        response->setHeader("Content-Range",
            QStringLiteral("bytes %1-%2/%3").arg(start).arg(start + length - 1).arg(size));
        response->setHeader("Content-Length", length);
        response->setHeader("Content-Location", request->url().path(QUrl::FullyDecoded));
        response->setHeader("Date", now);
        response->setHeader("Expires", now.addSecs(timeout));
        source->seek(start);
    } else {
        response->setHeader("Content-Length", size);
    }
    response->setHeader("Cache-Control", QStringLiteral("max-age=%1,public").arg(timeout));

    // The head goes out now, for HEAD too; only GET gets the body.
    TaroNetOutputStream *stream = response->outputStream();
    if (stream && request->method() == "GET") {
        char buffer[kPieceSize];
        qint64 sent = 0;
        // The length is already announced, so the last piece is cut to what remains of it. A
        // client that has gone, a short write or a failed read ends the loop early.
        while (!stream->isAborted() && sent < length && !source->atEnd()) {
            const qint64 read = source->read(buffer, qMin(length - sent, qint64(kPieceSize)));
            if (read <= 0)
                break;
            if (stream->write(buffer, read) < read)
                break;
            sent += read;
        }
    }
    if (stream)
        stream->close();
    source->close();
    return true;
}

bool TaroHttpAudioHandler::transcode(const QSharedPointer<TaroNetSession> &session,
    TaroNetRequest *request, TaroNetResponse *response, TaroAvInput *input, int bitRate)
{
    // Sets a status, so it is of use only while the head has not gone out.
    const auto refuse = [&]() {
        response->setStatus(403, "Forbidden");
        input->close();
        return false;
    };
    input->setAudioFormat(QStringLiteral("s16"), kLargestChannels);
    if (!input->open() || !input->audioCodec())
        return refuse();
    // Leaves only the audio to decode; a cover picture can appear as a video stream.
    input->selectVideoStream(nullptr);
    input->selectSubtitleStream(nullptr);
    if (!input->openDecoders() || !input->audioCodec())
        return refuse();

    double duration = input->duration();
    if (duration == 0)
        duration = input->measureDuration();
    const TaroAudioCodec *source = input->audioCodec();
    const int channels = qMin(source->channels(), kLargestChannels);
    const int sampleRate = qMin(source->sampleRate(), kLargestSampleRate);
    if (sampleRate <= 0 || channels <= 0)
        return refuse();
    // Encoding at more than twice the source's rate would add bytes but no sound: with 192000
    // allowed, a 64000 source gets 128000. A 32000 source would get 64000 and is raised to 96000.
    // The doubling is done in 64 bits so it can't overflow.
    const int encoderRate
        = qMax(qMin(qint64(bitRate), 2 * qint64(input->bitRate())), qint64(kLowestBitRate));
    const bool buffered = duration <= kLongestBuffered;

    // Declared before `output`, which writes into it, so it is destroyed after it.
    QBuffer memory;
    TaroHttpAudioStream *stream = nullptr; // owned by the output's device
    TaroAvIODevice *device = nullptr;
    qint64 announced = 0;
    if (buffered) {
        device = TaroQIODevice::forDevice(&memory, false, nullptr);
    } else {
        // Measured even when the file states a duration, because the client is promised this
        // length before the first sample is encoded.
        announced = estimatedLength(encoderRate, input->measureDuration());
        response->setHeader("Content-Length", announced);
        stream = new TaroHttpAudioStream(announced);
        device = TaroQIODevice::forDevice(stream, true, nullptr);
    }

    TaroAvOutput output(device, QLatin1String(kMp3Format), true);
    output.setVideoStreamFrom(nullptr, false);
    output.setAudioStream(encoderName(), channels, sampleRate, source->timeBase(), encoderRate, 0);
    // Opened before any head goes out, so a failure can still be answered plainly.
    if (!output.open()) {
        output.close();
        return refuse();
    }
    if (!buffered) {
        // A HEAD request needs just the headers set so far, so nothing is encoded for it.
        if (request->method() != "GET") {
            output.close();
            input->close();
            return true;
        }
        TaroNetOutputStream *body = response->outputStream();
        if (!body) {
            output.close();
            input->close();
            return true;
        }
        stream->setTarget(body);
    }

    while (!response->isAborted()) {
        const int kind = input->decodeNext();
        if (kind == TaroAvMediaOther)
            break;
        if (kind == TaroAvMediaAudio && !output.encodeAudio(input->currentSamples())) {
            // Once streaming has begun the status can no longer change, so breaking off is the way
            // left to tell the client of a failure.
            response->abort();
            break;
        }
        QThread::yieldCurrentThread();
    }
    // Closed before sendRange() reads the size of `memory`, which has to be that of the finished
    // MP3.
    output.close();
    input->close();
    if (!buffered)
        return true;
    // Short music is encoded for HEAD too, since its exact length is known only from the result.
    return sendRange(session, request, response, &memory);
}
