#include "media/tarossfmedia.h"

#include "av/taroaudiocodec.h"
#include "av/taroavinput.h"
#include "av/taroavoutput.h"
#include "av/taroavstreamkeys.h"
#include "av/taroqiodevice.h"
#include "av/tarovideocodec.h"
#include "media/taromediaframequeue.h"
#include "media/tarossffragment.h"
#include "platform/taroheap.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <QMutexLocker>
#include <QXmlStreamWriter>

#include <cmath>
#include <limits>

const qint64 TaroSsfMedia::kNoTime = std::numeric_limits<qint64>::min();

namespace {

const QByteArray kTag("media-ssf");
const char kOutputFormat[] = "mp4";
const int kFrameWaitMs = 660000;
const int kFragmentWaitMs = 660000;
// Nominal fragment length: 8 s in units of 100 ns.
const qint64 kChunkDuration = 80000000;
// A fragment matches a requested time within half a fragment either way.
const qint64 kMatchWindow = 40000000;
// More unsent fragments of a stream than this make the encoder wait, and requests give up.
const int kUnsentLimit = 4;
// Video bit rate from which the encoder gets the high profile.
const int kHighProfileRate = 4000000;
const int kNalSps = 7;
const int kNalPps = 8;
const char kStartCode[] = { 0, 0, 0, 1 };
// A stream taken up again is decoded from this long (s) before its chunk: the seek stops at a
// picture, and the sound decoded with it may start after the chunk's first sound sample.
const double kTakeUpLead = 1.0;

QByteArray withStartCodes(const QByteArray &sps, const QByteArray &pps)
{
    if (sps.isEmpty() || pps.isEmpty())
        return QByteArray();
    QByteArray out;
    out.append(kStartCode, 4);
    out.append(sps);
    out.append(kStartCode, 4);
    out.append(pps);
    return out;
}

// Reads `count` entries of a 16-bit length and that many bytes from `pos`; the last one read
// goes to `entry`. False when an entry runs past the end.
bool readAvcEntries(const QByteArray &data, int count, int *pos, QByteArray *entry)
{
    const auto *bytes = reinterpret_cast<const quint8 *>(data.constData());
    for (int i = 0; i < count && data.size() - *pos > 2; ++i) {
        const int length = (bytes[*pos] << 8) | bytes[*pos + 1];
        if (*pos + 2 + length > data.size())
            return false;
        *entry = data.mid(*pos + 2, length);
        *pos += 2 + length;
    }
    return true;
}

} // namespace

TaroSsfMedia::TaroSsfMedia(const QString &mediaPath, const QFileInfo &file)
    : TaroPieceMedia(mediaPath, file, kTag, "fragment", kFrameWaitMs, kFragmentWaitMs)
{
    output.reset(new TaroAvOutput(TaroQIODevice::forDevice(&muxBuffer, false, nullptr),
        QString::fromLatin1(kOutputFormat), true));
}

TaroSsfMedia::~TaroSsfMedia()
{
    // What goes with the media, its input's decoders too, goes back to the system after it.
    const TaroHeapLease lease;
    shutdown();
    output.reset();
}

qint64 TaroSsfMedia::presentationDuration(double seconds)
{
    if (!std::isfinite(seconds))
        return 0;
    return qint64(std::floor(seconds * kSsfTimescale + 0.5));
}

qint64 TaroSsfMedia::chunkCount(qint64 duration)
{
    const qint64 count = (duration + kChunkDuration / 2) / kChunkDuration;
    // Any media with a length makes at least one chunk.
    return duration > 0 ? qMax<qint64>(1, count) : count;
}

QString TaroSsfMedia::videoOptions(const TaroMediaSettings &s)
{
    const qint64 rate = s.videoBitRate;
    QString text;
    qint64 bufferSize;
    if (rate >= kHighProfileRate) {
        text = QStringLiteral("-profile high -level 31 -preset faster -tune fastdecode ");
        bufferSize = 14000000;
    } else {
        text = QStringLiteral(
            "-profile baseline -level 20 -preset faster -tune fastdecode -refs 1 ");
        bufferSize = 2000000;
    }
    qint64 maxRate;
    if (s.videoCrf) {
        const int crf = qBound(19, int(std::floor((1556000 - rate) / 56000.0 + 0.5)), 24);
        text += QStringLiteral("-crf %1 -crf_max %2 ").arg(crf).arg(crf + 7);
        maxRate = rate;
    } else {
        maxRate = rate * 3 / 2;
    }
    text += QStringLiteral("-g %1 -keyint_min %2 -bufsize %3 -maxrate %4 ")
                .arg(qMin(250, int(std::trunc(9.0 * s.frameRate))))
                .arg(int(std::trunc(s.frameRate)))
                .arg(bufferSize)
                .arg(maxRate);
    return text + lookAheadOption(s);
}

QByteArray TaroSsfMedia::videoPrivateData(const QByteArray &extradata)
{
    QByteArray sps;
    QByteArray pps;
    if (extradata.size() > 5 && quint8(extradata.at(0)) == 1) {
        // avcC: counts and 16-bit lengths; an entry running past the end spoils the record.
        int pos = 6;
        if (!readAvcEntries(extradata, quint8(extradata.at(5)) & 0x1F, &pos, &sps))
            return QByteArray();
        if (pos >= extradata.size())
            return QByteArray();
        const int ppsCount = quint8(extradata.at(pos));
        ++pos;
        if (!readAvcEntries(extradata, ppsCount, &pos, &pps))
            return QByteArray();
    } else {
        const QList<QByteArray> units = annexBUnits(
            reinterpret_cast<const quint8 *>(extradata.constData()), extradata.size());
        for (const QByteArray &unit : units) {
            const int type = quint8(unit.at(0)) & 0x1F;
            if (type == kNalSps)
                sps = unit;
            else if (type == kNalPps)
                pps = unit;
        }
    }
    return withStartCodes(sps, pps);
}

double TaroSsfMedia::play(double time)
{
    return startPipeline(time) ? 3.0 : 0.0;
}

bool TaroSsfMedia::start(double time)
{
    QMutexLocker locker(&mediaMutex);
    return startPipeline(time);
}

bool TaroSsfMedia::startPipeline(double time)
{
    if (decoder && encoder) {
        const TaroSsfFragmentEntry *oldest = waitFragment(m_mainStream, -1, false, false);
        // Fragment times count from the output's start: while the first fragment is still
        // stored, the stream covers the media from startTime on.
        bool keep;
        if (oldest) {
            const double s = double(oldest->start) / kSsfTimescale;
            keep = s < kKeepTolerance && std::fabs(startTime + s - time) < kKeepTolerance;
        } else {
            keep = std::fabs(startTime - time) < kKeepTolerance;
        }
        if (keep)
            return true;
    }
    if (decoder || encoder)
        wait();

    // Before the encoder opens: it takes much of what the stream holds.
    if (!admitStream())
        return false;
    if (!configureEncoder(settings) || !seek(time)) {
        returnHeapLease();
        return false;
    }
    startTime = input->position();
    m_inputDuration = input->duration();
    m_askedStart = time;
    {
        QMutexLocker fragmentLocker(&storeMutex);
        m_timeline = Timeline();
    }
    startRun(0);
    return true;
}

void TaroSsfMedia::startRun(int chunk)
{
    {
        QMutexLocker fragmentLocker(&storeMutex);
        stopped = false;
        finished = false;
        startReading();
    }
    m_firstChunk = chunk;
    m_fetched[VideoStream] = false;
    m_fetched[AudioStream] = false;
    const bool withVideo = output->videoCodec() != nullptr;
    const bool withAudio = output->audioCodec() != nullptr;
    m_mainStream = withVideo ? VideoStream : AudioStream;
    // Numbered and timed as the run from the first chunk numbers and times them.
    if (withAudio) {
        auto *fragment = new TaroSsfFragment;
        fragment->trackId = 1;
        fragment->sequenceNumber = quint32(chunk + 1);
        fragment->start = chunk * kChunkDuration;
        openAudioFragments.append(fragment);
    }
    if (withVideo) {
        auto *fragment = new TaroSsfFragment;
        fragment->trackId = withAudio ? 2 : 1;
        fragment->sequenceNumber = quint32(chunk + 1);
        fragment->start = chunk * kChunkDuration;
        openVideoFragments.append(fragment);
    }
    startThreads(this);
}

TaroSsfMedia::Timeline TaroSsfMedia::timeline()
{
    QMutexLocker fragmentLocker(&storeMutex);
    return m_timeline;
}

void TaroSsfMedia::setTimeline(const Timeline &timeline)
{
    QMutexLocker fragmentLocker(&storeMutex);
    m_timeline = timeline;
}

bool TaroSsfMedia::takeUpFor(int stream, qint64 time)
{
    // A reader of the other stream may be a fragment behind the one that took the stream up.
    const bool behind = m_firstChunk > 0 && !m_fetched[stream];
    if (!isParked() && !behind)
        return true;
    const qint64 chunk = (time + kChunkDuration / 2) / kChunkDuration;
    const qint64 chunks = chunkCount(presentationDuration(m_inputDuration - startTime));
    // Past the manifest: nothing to take up, the read is refused as before.
    if (chunk < 0 || chunk >= chunks || (!isParked() && chunk >= m_firstChunk))
        return true;
    if (waitFragment(stream, time, false, false))
        return true;
    return resume(int(chunk));
}

bool TaroSsfMedia::resume(int chunk)
{
    if (!admitTakeUp())
        return false;
    Timeline kept;
    {
        QMutexLocker fragmentLocker(&storeMutex);
        kept = m_timeline;
    }
    // The first chunk is made as the stream's start made it; a later one on the timeline the
    // start fixed, which a run that ended before its first fragment may not have told.
    // Opened anew, as a stream that reached its end is: a seek from where the last one stopped
    // can't reach every place of the file.
    input->close();
    if (!configureEncoder(settings)) {
        returnHeapLease();
        return false;
    }
    const bool later = chunk > 0 && std::isfinite(kept.base)
        && (kept.videoLead >= 0 || !output->videoCodec())
        && ((std::isfinite(kept.soundOrigin) && kept.audioLead >= 0) || !output->audioCodec());
    if (!later)
        chunk = 0;
    double time = m_askedStart;
    if (later) {
        time = kept.base + double(chunk) * kChunkDuration / kSsfTimescale;
        if (const TaroAudioCodec *sound = output->audioCodec()) {
            const AVCodecContext *context = sound->context();
            const qint64 first = TaroSsfMediaEncoder::firstSoundSample(
                chunk, context->sample_rate, context->frame_size);
            time = qMin(time, kept.soundOrigin + double(first) / context->sample_rate);
        }
        time = qMax(startTime, time - kTakeUpLead);
    }
    const TaroAudioCodec *source = input->audioCodec();
    m_soundFrameSeconds = source && source->frameSize() > 0 && source->sampleRate() > 0
        ? double(source->frameSize()) / source->sampleRate()
        : 0.0;
    if (!seek(time)) {
        returnHeapLease();
        return false;
    }
    {
        QMutexLocker fragmentLocker(&storeMutex);
        m_timeline = later ? kept : Timeline();
        if (later)
            pictureDelay = qMax<qint64>(0, kept.videoLead);
    }
    startRun(chunk);
    logTakenUp(chunk, time);
    return true;
}

qint64 TaroSsfMedia::streamCost()
{
    qint64 bytes = TaroNetMedia::streamCost() + storedCost();
    if (settings.copyVideo || !input->videoCodec())
        return bytes;
    bytes += qMin(qint64(TaroMediaFrameQueue::kByteLimit),
        TaroMediaFrameQueue::kPictureLimit * outputPictureBytes());
    return bytes
        + encoderBytes(settings.width, settings.height, settings.videoBitRate, settings.maxThreads,
            settings.shortLookAhead);
}

qint64 TaroSsfMedia::storedCost()
{
    // Per stream the unsent fragments, those a client may still ask again, and the one being
    // written; a client that fetches one stream only lets the other's pile up past the limit
    // by the one it waits for.
    const double seconds = double(kChunkDuration) / kSsfTimescale * (kUnsentLimit + 3);
    return streamBytes(videoLeavingRate(settings.videoBitRate) + settings.audioBitRate, seconds);
}

bool TaroSsfMedia::configureEncoder(const TaroMediaSettings &s)
{
    if (!input->openDecoders())
        return false;
    frameQueueLimit = frameQueueLimitFor(s.videoBitRate);
    {
        QMutexLocker fragmentLocker(&storeMutex);
        stopped = false;
        finished = false;
        audioCodecPrivateData.clear();
        pictureDelay = 0;
        fragmentWanted = false;
    }
    output->close();
    muxBuffer.close();
    muxBuffer.setData(QByteArray());

    const TaroVideoCodec *video = input->videoCodec();
    const TaroAudioCodec *audio = input->audioCodec();
    if (!video) {
        output->setVideoStreamFrom(nullptr, false);
    } else if (s.copyVideo) {
        output->setVideoStreamFrom(video, true);
        output->setVideoValue(QLatin1String(kStreamCodecTag), 0);
    } else {
        output->setVideoStream(QStringLiteral("h264"), s.width, s.height, s.frameRate,
            video->copyTimeBase(), s.sampleAspectRatio, s.videoBitRate);
        output->setVideoOptions(videoOptions(s));
        output->setThreadCount(s.maxThreads);
    }
    if (!audio) {
        output->setAudioStreamFrom(nullptr, false);
    } else if (s.copyAudio) {
        output->setAudioStreamFrom(audio, true);
        // An MPEG-TS stream type is no MP4 tag: the muxer refuses its header otherwise.
        output->setAudioValue(QLatin1String(kStreamCodecTag), 0);
    } else {
        output->setAudioStream(QStringLiteral("aac"), s.channels, s.sampleRate, audio->timeBase(),
            s.audioBitRate, qint64(s.channelLayout));
        output->setAudioValue(QLatin1String(kStreamVbr), QVariant(bool(s.audioVbr)));
        output->setAudioOptions(QStringLiteral("-profile aac_low "));
    }
    if (!output->open())
        return false;
    output->writeHeader();

    videoCodecPrivateData
        = output->videoCodec() ? videoPrivateData(output->videoCodec()->extradata()) : QByteArray();
    QMutexLocker fragmentLocker(&storeMutex);
    // A deep copy: the codec's bytes go with the output when the encoder thread closes it.
    const QByteArray config
        = output->audioCodec() ? output->audioCodec()->extradata() : QByteArray();
    audioCodecPrivateData = QByteArray(config.constData(), config.size());
    return true;
}

void TaroSsfMedia::setAudioPrivateData(const QByteArray &data)
{
    QMutexLocker fragmentLocker(&storeMutex);
    if (audioCodecPrivateData.isEmpty())
        audioCodecPrivateData = data;
}

void TaroSsfMedia::setPictureDelay(qint64 delay)
{
    QMutexLocker fragmentLocker(&storeMutex);
    pictureDelay = delay;
}

QList<TaroSsfFragment *> &TaroSsfMedia::openFragments(int stream)
{
    return stream == VideoStream ? openVideoFragments : openAudioFragments;
}

QList<TaroSsfFragmentEntry *> &TaroSsfMedia::storedFragments(int stream)
{
    return stream == VideoStream ? storedVideoFragments : storedAudioFragments;
}

int TaroSsfMedia::unsentCount(int stream) const
{
    const QList<TaroSsfFragmentEntry *> &stored
        = stream == VideoStream ? storedVideoFragments : storedAudioFragments;
    int count = 0;
    for (const TaroSsfFragmentEntry *entry : stored)
        count += entry->sent ? 0 : 1;
    return count;
}

bool TaroSsfMedia::finishFragment(int stream, qint64 time, bool last)
{
    // Put aside: what is cut on the way out is made again when the stream is taken up.
    if (stopped || isParked())
        return false;
    QList<TaroSsfFragment *> &open = openFragments(stream);
    if (open.isEmpty())
        return true;
    TaroSsfFragment *fragment = open.takeLast();
    fragment->closeAt(time == kNoTime ? fragment->start + fragment->duration : time);
    const bool result = storeFragment(stream, fragment, last);
    if (!last) {
        auto *next = new TaroSsfFragment;
        next->continueFrom(*fragment);
        // Fragments of a stream are alike in size: one allocation instead of repeated growth.
        next->payload.reserve(fragment->payload.size() + fragment->payload.size() / 4);
        open.append(next);
    }
    delete fragment;
    return result;
}

bool TaroSsfMedia::storeFragment(int stream, TaroSsfFragment *fragment, bool last)
{
    QByteArray bytes;
    // The boxes take under 128 bytes and 13 per sample: the bytes are made in one allocation.
    bytes.reserve(fragment->payload.size() + 128 + 13 * fragment->samples.size());
    {
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        fragment->write(&buffer);
    }
    if (bytes.isEmpty())
        return true;
    auto *entry = new TaroSsfFragmentEntry;
    entry->data = bytes;
    entry->start = fragment->start;
    entry->duration = fragment->duration;

    QMutexLocker fragmentLocker(&storeMutex);
    storedFragments(stream).append(entry);
    // The encoder is not ahead of a client that waits for what it has not made yet: one that
    // fetches only the pictures leaves the sound unsent, yet needs the next picture.
    const bool wanted = fragmentWanted;
    fragmentWanted = false;
    pieceStored.wakeAll();
    if (last || wanted || unsentCount(stream) <= kUnsentLimit)
        return true;
    // A copied stream's fragments begin where its packets do, not where a run that takes it
    // up again could begin them: it keeps its place.
    if (output->isVideoCopied() || output->isAudioCopied())
        return waitForRoom();
    return waitForReader();
}

TaroSsfFragmentEntry *TaroSsfMedia::waitFragment(
    int stream, qint64 time, bool markSent, bool waitForIt)
{
    const QList<TaroSsfFragmentEntry *> &stored = storedFragments(stream);
    const auto find = [&]() -> TaroSsfFragmentEntry * {
        if (stored.isEmpty())
            return nullptr;
        if (time < 0) {
            if (markSent)
                stored.first()->sent = true;
            return stored.first();
        }
        for (int i = 0; i < stored.size(); ++i) {
            TaroSsfFragmentEntry *entry = stored.at(i);
            const double at = double(time);
            if (double(entry->start - kMatchWindow) < at
                && at < double(entry->start + kMatchWindow)) {
                if (markSent) {
                    for (int j = 0; j <= i; ++j)
                        stored.at(j)->sent = true;
                }
                return entry;
            }
        }
        return nullptr;
    };
    const auto worthWaiting = [&] {
        if (!waitForIt || finished || stored.size() > kUnsentLimit)
            return false;
        // Before the chunk the run began with: it never comes.
        if (time >= 0 && time <= m_firstChunk * kChunkDuration - kMatchWindow)
            return false;
        fragmentWanted = true;
        pieceReleased.wakeAll();
        return true;
    };
    return waitForPiece(find, worthWaiting);
}

void TaroSsfMedia::dropFragmentsBefore(int stream, qint64 time)
{
    QMutexLocker fragmentLocker(&storeMutex);
    const qint64 threshold = qMax<qint64>(0, time - kChunkDuration);
    QList<TaroSsfFragmentEntry *> &stored = storedFragments(stream);
    for (int i = 0; i < stored.size();) {
        TaroSsfFragmentEntry *entry = stored.at(i);
        if (entry->sent && entry->start + entry->duration < threshold) {
            delete stored.takeAt(i);
            continue;
        }
        ++i;
    }
    if (unsentCount(stream) <= kUnsentLimit)
        pieceReleased.wakeAll();
}

bool TaroSsfMedia::fragment(int stream, int bitRate, qint64 time, QByteArray &out, bool markSent)
{
    QMutexLocker locker(&mediaMutex);
    const int rate = stream == VideoStream ? settings.videoBitRate : settings.audioBitRate;
    beginRead();
    if (bitRate != rate)
        return false;
    if (!takeUpFor(stream, time))
        return false;
    dropFragmentsBefore(stream, time);
    // A reader that waited for its fragment was reading all along.
    const TaroSsfFragmentEntry *entry
        = whileReading([&] { return waitFragment(stream, time, markSent, true); });
    if (!entry)
        return false;
    out = entry->data;
    if (markSent)
        m_fetched[stream == VideoStream ? VideoStream : AudioStream] = true;
    return true;
}

void TaroSsfMedia::endOfStream()
{
    QMutexLocker fragmentLocker(&storeMutex);
    finished = true;
    pieceStored.wakeAll();
}

void TaroSsfMedia::dropParkedPieces()
{
    qDeleteAll(storedVideoFragments);
    storedVideoFragments.clear();
    qDeleteAll(storedAudioFragments);
    storedAudioFragments.clear();
}

void TaroSsfMedia::dropStream()
{
    {
        QMutexLocker fragmentLocker(&storeMutex);
        qDeleteAll(storedVideoFragments);
        storedVideoFragments.clear();
        qDeleteAll(storedAudioFragments);
        storedAudioFragments.clear();
    }
    output->close();
    muxBuffer.close();
    muxBuffer.setData(QByteArray());
    qDeleteAll(openVideoFragments);
    openVideoFragments.clear();
    qDeleteAll(openAudioFragments);
    openAudioFragments.clear();
}

void TaroSsfMedia::chunkList(
    int stream, QXmlStreamWriter &writer, qint64 count, qint64 chunkDuration, qint64 total)
{
    waitFragment(stream, -1, false, true);
    if (count < 1)
        return;
    for (qint64 k = 0; k + 1 < count; ++k) {
        writer.writeEmptyElement(QStringLiteral("c"));
        writer.writeAttribute(QStringLiteral("d"), QString::number(chunkDuration));
    }
    writer.writeEmptyElement(QStringLiteral("c"));
    writer.writeAttribute(
        QStringLiteral("d"), QString::number(total - (count - 1) * chunkDuration));
}

QByteArray TaroSsfMedia::manifest()
{
    QMutexLocker locker(&mediaMutex);
    const bool withVideo = input->videoCodec() != nullptr;
    const bool withAudio = input->audioCodec() != nullptr;
    // Copied ADTS audio tells its set-up with its first packet: the document is written once
    // the first fragment of each stream is there, so it names what the fragments hold.
    if (withVideo)
        waitFragment(VideoStream, -1, false, true);
    QByteArray audioPrivate;
    if (withAudio)
        waitFragment(AudioStream, -1, false, true);
    qint64 delay = 0;
    {
        QMutexLocker fragmentLocker(&storeMutex);
        audioPrivate = audioCodecPrivateData;
        delay = pictureDelay;
    }

    QByteArray text;
    QXmlStreamWriter writer(&text);
    writer.setCodec("UTF-8");
    writer.setAutoFormatting(true);
    writer.setAutoFormattingIndent(1);
    writer.writeStartDocument();

    const qint64 total = presentationDuration(m_inputDuration - startTime);
    const qint64 count = chunkCount(total);
    const QString chunks = QString::number(count);
    const QString timescale = QString::number(kSsfTimescale);

    writer.writeStartElement(QStringLiteral("SmoothStreamingMedia"));
    writer.writeAttribute(QStringLiteral("MajorVersion"), QStringLiteral("2"));
    writer.writeAttribute(QStringLiteral("MinorVersion"), QStringLiteral("1"));
    writer.writeAttribute(QStringLiteral("TimeScale"), timescale);
    // Pictures shown late (B-frames) end after the media: a player that cuts the stream at the
    // presentation's end, or at the end of the last chunk, would lose the last ones.
    writer.writeAttribute(QStringLiteral("Duration"), QString::number(total + delay));

    if (withVideo) {
        const TaroRational sar = settings.sampleAspectRatio;
        const int displayWidth = sar.num != 0 && sar.den != 0
            ? int(std::floor(double(settings.width) * sar.num / sar.den + 0.5))
            : settings.width;
        writer.writeStartElement(QStringLiteral("StreamIndex"));
        writer.writeAttribute(QStringLiteral("Type"), QStringLiteral("video"));
        writer.writeAttribute(QStringLiteral("Name"), QStringLiteral("video"));
        writer.writeAttribute(QStringLiteral("QualityLevels"), QStringLiteral("1"));
        writer.writeAttribute(QStringLiteral("TimeScale"), timescale);
        writer.writeAttribute(QStringLiteral("Chunks"), chunks);
        writer.writeAttribute(QStringLiteral("MaxWidth"), QString::number(settings.width));
        writer.writeAttribute(QStringLiteral("MaxHeight"), QString::number(settings.height));
        writer.writeAttribute(QStringLiteral("DisplayWidth"), QString::number(displayWidth));
        writer.writeAttribute(QStringLiteral("DisplayHeight"), QString::number(settings.height));
        writer.writeAttribute(QStringLiteral("Url"),
            QStringLiteral("QualityLevels({bitrate})/Fragments(video={start time})"));
        writer.writeEmptyElement(QStringLiteral("QualityLevel"));
        writer.writeAttribute(QStringLiteral("Index"), QStringLiteral("0"));
        writer.writeAttribute(QStringLiteral("Bitrate"), QString::number(settings.videoBitRate));
        writer.writeAttribute(
            QStringLiteral("CodecPrivateData"), QString::fromLatin1(videoCodecPrivateData.toHex()));
        writer.writeAttribute(QStringLiteral("FourCC"), QStringLiteral("H264"));
        writer.writeAttribute(QStringLiteral("MaxWidth"), QString::number(settings.width));
        writer.writeAttribute(QStringLiteral("MaxHeight"), QString::number(settings.height));
        chunkList(VideoStream, writer, count, kChunkDuration, total + delay);
        writer.writeEndElement();
    }
    if (withAudio) {
        writer.writeStartElement(QStringLiteral("StreamIndex"));
        writer.writeAttribute(QStringLiteral("Type"), QStringLiteral("audio"));
        writer.writeAttribute(QStringLiteral("Name"), QStringLiteral("audio"));
        writer.writeAttribute(QStringLiteral("Index"), QStringLiteral("0"));
        writer.writeAttribute(QStringLiteral("TimeScale"), timescale);
        writer.writeAttribute(QStringLiteral("QualityLevels"), QStringLiteral("1"));
        writer.writeAttribute(QStringLiteral("Chunks"), chunks);
        writer.writeAttribute(QStringLiteral("Url"),
            QStringLiteral("QualityLevels({bitrate})/Fragments(audio={start time})"));
        writer.writeEmptyElement(QStringLiteral("QualityLevel"));
        writer.writeAttribute(QStringLiteral("Index"), QStringLiteral("0"));
        writer.writeAttribute(QStringLiteral("Bitrate"), QString::number(settings.audioBitRate));
        writer.writeAttribute(
            QStringLiteral("CodecPrivateData"), QString::fromLatin1(audioPrivate.toHex()));
        writer.writeAttribute(QStringLiteral("FourCC"), QStringLiteral("AACL"));
        writer.writeAttribute(QStringLiteral("AudioTag"), QStringLiteral("255"));
        writer.writeAttribute(QStringLiteral("Channels"), QString::number(settings.channels));
        writer.writeAttribute(QStringLiteral("SamplingRate"), QString::number(settings.sampleRate));
        writer.writeAttribute(QStringLiteral("BitsPerSample"), QStringLiteral("16"));
        writer.writeAttribute(QStringLiteral("PacketSize"), QStringLiteral("4"));
        chunkList(AudioStream, writer, count, kChunkDuration, total + delay);
        writer.writeEndElement();
    }
    writer.writeEndElement();
    writer.writeEndDocument();
    return text;
}
