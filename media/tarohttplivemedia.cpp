#include "media/tarohttplivemedia.h"

#include "av/taroaudiocodec.h"
#include "av/taroavengine.h"
#include "av/taroavinput.h"
#include "av/taroavstreamkeys.h"
#include "av/tarovideocodec.h"
#include "media/taromediaflags.h"
#include "media/taromediaframequeue.h"
#include "platform/taroheap.h"

#include <QDeadlineTimer>
#include <QMutexLocker>

#include <cmath>
#include <numeric>

namespace {

const QByteArray kTag("media-hls");
const char kOutputFormat[] = "mpegts";
const char kLineEnd[] = "\r\n";
const int kTargetDuration = 8;
const int kFrameWaitMs = 900000;
const int kSegmentWaitMs = 1800000;
// More than this many queued segments make the encoder wait for fetches.
const int kQueuedSegmentLimit = 4;
// Video decoding threads of every stream once its first segment is out. A second thread made
// the decoding of a ladder (which also scales) faster than its side-by-side encoders need, but
// kept a second decoding context and more 1080p pictures in flight, and its hand-offs cost
// processor time: one thread keeps far ahead of playback all the same.
const int kDecoderThreads = 1;
// Until then the viewer waits for the picture, and one thread decoding 8 s of 1080p takes
// twice the second it should: two, on a machine of four threads or more. Each more holds its
// own decoding context and pictures, some 8 MB at 1080p, for a few tens of milliseconds less.
const int kStartDecoderThreads = 2;

QByteArray urlWithPath(const QUrl &url, const QString &path)
{
    QUrl result(url);
    result.setPath(path);
    return result.toEncoded();
}

} // namespace

TaroHttpLiveMedia::TaroHttpLiveMedia(const QString &mediaPath, const QFileInfo &file)
    : TaroPieceMedia(mediaPath, file, kTag, "segment", kFrameWaitMs, kSegmentWaitMs)
    , outputGroup(new TaroAvOutputGroup(QString::fromLatin1(kOutputFormat)))
    , m_threadCount(mediaThreadCount)
    , m_megahertz(cpuMegahertz)
{
}

TaroHttpLiveMedia::~TaroHttpLiveMedia()
{
    // What goes with the media, its input's decoders too, goes back to the system after it.
    const TaroHeapLease lease;
    shutdown();
    outputGroup->clear();
    outputGroup.reset();
}

void TaroHttpLiveMedia::setProcessorFacts(
    std::function<int()> threadCount, std::function<int()> megahertz)
{
    m_threadCount = std::move(threadCount);
    m_megahertz = std::move(megahertz);
}

int TaroHttpLiveMedia::segmentDuration(int n, bool fastStart)
{
    if (fastStart) {
        const int seconds = n / 3 + 3;
        if (seconds <= 7)
            return seconds;
    }
    return 8;
}

bool TaroHttpLiveMedia::start(double time)
{
    QMutexLocker locker(&mediaMutex);
    // The clock is asked only on small machines: measuring it takes a while.
    fastStart = settings.bandwidth > 1023999 && (m_threadCount() > 3 || m_megahertz() > 2900);

    if (decoder && encoder) {
        const TaroHttpLiveSegment *first = waitSegment(-1, false, false);
        // The running stream covers the media from its first queued segment on.
        const double covered = first ? startTime + first->start : startTime;
        if (std::fabs(covered - time) < kKeepTolerance)
            return true;
        wait();
    }

    chooseDecoderThreads(time);
    // Before the encoders open: they take much of what the stream holds.
    if (!admitStream())
        return false;
    if (!configureEncoder(settings)) {
        returnHeapLease();
        return false;
    }
    // Measured now: the measurement reads the input, which the decoder thread owns later.
    m_exactDuration = duration(true);
    if (!seek(time)) {
        returnHeapLease();
        return false;
    }

    startTime = input->position();
    m_planStart = startTime;
    m_askedStart = time;
    m_firstSegment = 0;
    // The playlists announce this plan before the segments exist, and players that read a
    // complete list never read it again: the encoder keeps to it. Any stream with a frame
    // makes at least one segment, however short the media says it is.
    m_plan = predictedList(m_exactDuration - startTime);
    m_planKnown = !m_plan.isEmpty();
    if (!m_planKnown)
        m_plan << 1;
    m_plannedCount = m_plan.size();
    // Without a length, the first boundary ends the one segment when the media runs on.
    m_plannedEnd = m_planKnown ? std::accumulate(m_plan.cbegin(), m_plan.cend(), 0) : 0;
    {
        QMutexLocker segmentLocker(&storeMutex);
        droppedCount = 0;
        stopped = false;
        finished = false;
        variantPosition = QVector<qint32>(outputGroup->count(), -1);
        variantFollowing = QVector<bool>(outputGroup->count(), true);
        startReading();
    }
    nextSequence = 0;
    sequenceBase = -1;
    m_segmentCut = false;

    startThreads(this);
    return true;
}

void TaroHttpLiveMedia::chooseDecoderThreads(double time)
{
    const int startThreads = qBound(kDecoderThreads, m_threadCount() / 2, kStartDecoderThreads);
    // A seek decodes with one thread: frame threads lose the pictures they hold on the way to
    // the time. The stream takes more from its first picture that needs no earlier one.
    const int seekThreads = time > 0 ? kDecoderThreads : startThreads;
    const int current = input->videoDecoderThreads();
    if (input->state() != TaroAvInput::Decoding) {
        input->setVideoDecoderThreads(seekThreads);
    } else if (current != seekThreads && !input->standsAt(time)) {
        // The seek that follows starts the decoders anew in any case.
        input->changeVideoDecoderThreads(seekThreads);
    }
    changeDecoderThreadsAtRefresh(input->videoDecoderThreads() != startThreads ? startThreads : 0);
}

void TaroHttpLiveMedia::leaveStartDecoding()
{
    changeDecoderThreadsAtRefresh(
        input->videoDecoderThreads() != kDecoderThreads ? kDecoderThreads : 0);
}

bool TaroHttpLiveMedia::isStreaming()
{
    QMutexLocker locker(&mediaMutex);
    return encoder != nullptr;
}

QString TaroHttpLiveMedia::videoOptions(
    const TaroMediaSettings &main, const TaroMediaSettings &variant, int index, int flags)
{
    QString options;
    int bufferSize;
    if (main.videoBitRate > 4999999) {
        options = QStringLiteral("-profile high -level 41 -preset faster -tune fastdecode ");
        bufferSize = 20000000;
    } else {
        options = QStringLiteral(
            "-profile baseline -level 30 -preset faster -tune fastdecode -refs 1 ");
        bufferSize = (flags & StrictCopy) ? 1000000 : 10000000;
    }
    if (variant.videoCrf) {
        const int crf
            = qMax(19, qMin(24 + 2 * index, qRound((1556000 - variant.videoBitRate) / 56000.0)));
        options += QStringLiteral("-crf %1 -crf_max %2 ").arg(crf).arg(crf + 7);
    }
    const int gop = qMin(250, int(std::trunc((variant.frameRate + 1) * 8)));
    options += QStringLiteral("-g %1 -keyint_min %2 -bufsize %3 -maxrate %4 ")
                   .arg(gop)
                   .arg(int(std::trunc(variant.frameRate)))
                   .arg(bufferSize)
                   .arg(qint64(variant.videoBitRate) * 3 / 2);
    return options + lookAheadOption(variant);
}

QList<TaroMediaSettings> TaroHttpLiveMedia::plannedVariants(const TaroMediaSettings &main)
{
    QList<TaroMediaSettings> variants { main };
    if (main.bandwidth >= 256001 && main.bandwidth <= 512000) {
        int request = main.bandwidth - 128000;
        while (request > 255999) {
            TaroMediaSettings choice;
            choice.sampleAspectRatio = TaroRational { 0, 1 };
            if (!selectSettings(main.screenWidth, main.screenHeight, request, options, choice))
                break;
            if (choice.bandwidth == variants.last().bandwidth) {
                request -= 128000;
                continue;
            }
            TaroMediaSettings variant = main;
            variant.bandwidth = choice.bandwidth;
            variant.frameRate = choice.frameRate;
            variant.videoBitRate = choice.videoBitRate;
            variants << variant;
            if (variants.size() == 3)
                break;
            // Never ask for more than before, so the walk always ends.
            request = qMin(request, choice.bandwidth) - 128000;
        }
    }
    return variants;
}

int TaroHttpLiveMedia::plannedDecoderThreads()
{
    return qMax(TaroNetMedia::plannedDecoderThreads(),
        qBound(kDecoderThreads, m_threadCount() / 2, kStartDecoderThreads));
}

qint64 TaroHttpLiveMedia::segmentStoreBytes(const QList<TaroMediaSettings> &variants)
{
    qint64 rate = 0;
    for (const TaroMediaSettings &variant : variants)
        rate += videoLeavingRate(variant.videoBitRate) + variant.audioBitRate;
    // The queued segments, the one a lagging client holds back and the one being cut.
    return streamBytes(rate, double(kTargetDuration) * (kQueuedSegmentLimit + 2));
}

qint64 TaroHttpLiveMedia::streamCost()
{
    const QList<TaroMediaSettings> variants = plannedVariants(settings);
    qint64 bytes = TaroNetMedia::streamCost() + segmentStoreBytes(variants);
    if (settings.copyVideo || !input->videoCodec())
        return bytes;
    const qint64 picture = outputPictureBytes();
    bytes += qMin(
        qint64(TaroMediaFrameQueue::kByteLimit), TaroMediaFrameQueue::kPictureLimit * picture);
    for (const TaroMediaSettings &variant : variants) {
        bytes += encoderBytes(variant.width, variant.height, variant.videoBitRate,
                     variants.size() == 1 ? variant.maxThreads : 1, variant.shortLookAhead)
            + TaroHttpLiveMediaEncoder::kLaneByteLimit;
    }
    return bytes;
}

qint64 TaroHttpLiveMedia::storedCost()
{
    return segmentStoreBytes(plannedVariants(settings));
}

bool TaroHttpLiveMedia::configureEncoder(const TaroMediaSettings &main)
{
    if (!input->openDecoders())
        return false;
    {
        QMutexLocker segmentLocker(&storeMutex);
        stopped = false;
        finished = false;
    }
    frameQueueLimit = frameQueueLimitFor(main.videoBitRate);
    outputGroup->clear();
    const TaroVideoCodec *video = input->videoCodec();
    const TaroAudioCodec *audio = input->audioCodec();

    const QList<TaroMediaSettings> variants = plannedVariants(main);

    for (int i = 0; i < variants.size(); ++i) {
        const TaroMediaSettings &variant = variants.at(i);
        outputGroup->addOutput(variant.bandwidth);
        if (!video) {
            outputGroup->setVideoStreamFrom(nullptr, false);
        } else if (variant.copyVideo) {
            outputGroup->setVideoStreamFrom(video, true);
        } else {
            outputGroup->setVideoStream(QStringLiteral("h264"), variant.width, variant.height,
                variant.frameRate, video->copyTimeBase(), variant.sampleAspectRatio,
                variant.videoBitRate);
            outputGroup->setVideoOptions(videoOptions(main, variant, i, flags));
            outputGroup->setThreadCount(variants.size() == 1 ? variant.maxThreads : 1);
        }
        if (!audio) {
            outputGroup->setAudioStreamFrom(nullptr, false);
        } else if (main.copyAudio) {
            outputGroup->setAudioStreamFrom(audio, true);
        } else {
            outputGroup->setAudioStream(QStringLiteral("aac"), variant.channels, variant.sampleRate,
                audio->timeBase(), variant.audioBitRate, qint64(variant.channelLayout));
            outputGroup->setAudioValue(QLatin1String(kStreamVbr), QVariant(bool(main.audioVbr)));
        }
    }
    return outputGroup->open();
}

bool TaroHttpLiveMedia::queueSegment(double start, double duration, bool last)
{
    // Put aside: what is cut on the way out is made again when the stream is taken up.
    if (isParked())
        return false;
    if (last) {
        QMutexLocker segmentLocker(&storeMutex);
        finished = true;
    }
    if (stopped)
        return false;
    return queueSegment(start, duration, outputGroup->takeBuffers(), last);
}

bool TaroHttpLiveMedia::queueSegment(
    double start, double duration, const QList<QByteArray> &bytes, bool last)
{
    if (isParked())
        return false;
    if (last) {
        QMutexLocker segmentLocker(&storeMutex);
        finished = true;
    }
    if (stopped)
        return false;
    if (bytes.isEmpty() || bytes.first().isEmpty()) {
        if (last) {
            // Nothing came after the last cut: the segment before is the end of the stream.
            QMutexLocker segmentLocker(&storeMutex);
            if (!segments.isEmpty())
                segments.last()->last = true;
            pieceStored.wakeAll();
        }
        return true;
    }
    m_segmentCut = true;
    auto *segment = new TaroHttpLiveSegment;
    segment->sequence = nextSequence++;
    segment->buffers = bytes;
    segment->start = start;
    segment->duration = duration;
    segment->last = last;

    QMutexLocker segmentLocker(&storeMutex);
    segments.append(segment);
    pieceStored.wakeAll();
    if (last)
        return true;
    // An encoder slower than the idle time (a busy machine) may never fill the queue: the
    // stream nobody reads is put aside all the same once its idle time is up.
    if (segments.size() <= kQueuedSegmentLimit && !idleTimeUp())
        return true;
    return waitForReader();
}

void TaroHttpLiveMedia::dropParkedPieces()
{
    droppedCount += segments.size();
    qDeleteAll(segments);
    segments.clear();
}

bool TaroHttpLiveMedia::resume(int sequence)
{
    const QList<int> plan = m_plan;
    const bool known = m_planKnown;
    const double planStart = m_planStart;
    if (sequence < 0 || sequence >= plan.size())
        return false;
    // The threads ended as the stream was put aside; the plan the playlists told stays.
    const bool admitted = admitTakeUp();
    m_plan = plan;
    m_planKnown = known;
    m_planStart = planStart;
    if (!admitted)
        return false;
    // Opened anew, as a stream that reached its end is: a seek from where the last one stopped
    // can't reach every place of the file.
    input->close();
    // The first segment starts where the stream was asked to, as it did.
    const double time = sequence == 0
        ? m_askedStart
        : planStart + std::accumulate(plan.cbegin(), plan.cbegin() + sequence, 0);
    chooseDecoderThreads(time);
    if (!configureEncoder(settings) || !seek(time)) {
        returnHeapLease();
        return false;
    }
    startTime = input->position();
    m_firstSegment = sequence;
    m_plannedCount = plan.size() - sequence;
    m_plannedEnd = std::accumulate(plan.cbegin() + sequence, plan.cend(), 0);
    {
        QMutexLocker segmentLocker(&storeMutex);
        droppedCount = sequence;
        stopped = false;
        finished = false;
        variantPosition = QVector<qint32>(outputGroup->count(), -1);
        variantFollowing = QVector<bool>(outputGroup->count(), true);
        startReading();
    }
    nextSequence = sequence;
    m_segmentCut = false;
    startThreads(this);
    logTakenUp(sequence, time);
    return true;
}

TaroHttpLiveSegment *TaroHttpLiveMedia::waitSegment(
    int sequence, bool mark, bool waitForIt, int variant)
{
    const auto find = [&]() -> TaroHttpLiveSegment * {
        int found = -1;
        if (sequence < 0) {
            found = segments.isEmpty() ? -1 : 0;
        } else {
            for (int i = 0; i < segments.size() && found < 0; ++i) {
                if (segments.at(i)->sequence == sequence)
                    found = i;
            }
        }
        if (found < 0)
            return nullptr;
        if (mark) {
            for (int i = 0; i <= found; ++i)
                segments.at(i)->sent = true;
        }
        return segments.at(found);
    };
    const auto worthWaiting = [&] {
        // A dropped segment never comes back: answer at once instead of holding the media.
        if (!waitForIt || finished || sequence < droppedCount)
            return false;
        if (segments.size() <= kQueuedSegmentLimit)
            return true;
        // A full queue that a variant has run past: the variants behind it were only probed,
        // or the player switched away from them.
        if (variant < 0 || sequence <= segments.last()->sequence)
            return false;
        leaveLaggards(variant, sequence - 1);
        trimLocked();
        return segments.size() <= kQueuedSegmentLimit;
    };
    return waitForPiece(find, worthWaiting);
}

void TaroHttpLiveMedia::leaveLaggards(int variant, int passed)
{
    if (variant >= variantFollowing.size())
        return;
    for (int i = 0; i < variantFollowing.size(); ++i)
        variantFollowing[i] = i == variant;
    variantPosition[variant] = qMax(variantPosition.at(variant), passed);
}

void TaroHttpLiveMedia::trimSegments()
{
    QMutexLocker segmentLocker(&storeMutex);
    trimLocked();
}

void TaroHttpLiveMedia::trimLocked()
{
    // Every variant that follows the stream keeps the newest segment it fetched and all after.
    int bound = -1;
    bool any = false;
    for (int i = 0; i < variantPosition.size(); ++i) {
        if (!variantFollowing.at(i))
            continue;
        bound = any ? qMin(bound, variantPosition.at(i)) : variantPosition.at(i);
        any = true;
    }
    int run = 0;
    while (run < segments.size() && segments.at(run)->sequence < bound)
        ++run;
    if (run == 0)
        return;
    // After the end the client may still ask again for the last few.
    const bool ended = segments.last()->last;
    for (int i = 0; i < run; ++i) {
        if (ended && segments.size() <= 3)
            break;
        delete segments.takeFirst();
        ++droppedCount;
    }
    pieceReleased.wakeAll();
}

bool TaroHttpLiveMedia::segment(int bandwidth, int number, QByteArray &out, bool fetch)
{
    QMutexLocker locker(&mediaMutex);
    if (sequenceBase == -1) {
        sequenceBase = number;
        number = 0;
    } else if (sequenceBase > number) {
        sequenceBase = 0;
    } else {
        number -= sequenceBase;
    }
    const int index = outputGroup->ids().indexOf(bandwidth);
    if (index < 0)
        return false;
    beginRead();
    if (isParked()) {
        bool stored = false;
        {
            QMutexLocker segmentLocker(&storeMutex);
            for (const TaroHttpLiveSegment *queued : qAsConst(segments))
                stored = stored || queued->sequence == number;
        }
        if (!stored && !resume(number))
            return false;
    }
    if (fetch) {
        QMutexLocker segmentLocker(&storeMutex);
        if (variantPosition.size() != outputGroup->count()) {
            variantPosition = QVector<qint32>(outputGroup->count(), -1);
            variantFollowing = QVector<bool>(outputGroup->count(), true);
        }
        trimLocked();
    }
    // A reader that waited for its segment was reading all along.
    const TaroHttpLiveSegment *found
        = whileReading([&] { return waitSegment(number, fetch, true, fetch ? index : -1); });
    if (!found)
        return false;
    out = found->buffers.value(index);
    if (fetch) {
        QMutexLocker segmentLocker(&storeMutex);
        variantPosition[index] = qMax(variantPosition.at(index), number);
        variantFollowing[index] = true;
    }
    return true;
}

void TaroHttpLiveMedia::wakeSegmentReaders()
{
    QMutexLocker segmentLocker(&storeMutex);
    pieceStored.wakeAll();
}

void TaroHttpLiveMedia::dropStream()
{
    {
        QMutexLocker segmentLocker(&storeMutex);
        qDeleteAll(segments);
        segments.clear();
    }
    m_plan.clear();
    m_planKnown = false;
    m_plannedCount = 0;
    m_plannedEnd = 0.0;
    outputGroup->finish();
}

QByteArray TaroHttpLiveMedia::masterPlaylist(const QUrl &url)
{
    QMutexLocker locker(&mediaMutex);
    const QString path = url.path(QUrl::FullyDecoded);
    QByteArray text;
    text += "#EXTM3U";
    text += kLineEnd;
    text += "#EXT-X-ALLOW-CACHE:NO";
    text += kLineEnd;
    for (int id : outputGroup->ids()) {
        text += "#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=" + QByteArray::number(id);
        text += kLineEnd;
        text += urlWithPath(url, path + QLatin1Char('/') + QString::number(id) + ".m3u8");
        text += kLineEnd;
    }
    return text;
}

QByteArray TaroHttpLiveMedia::mediaPlaylist(int bandwidth, const QUrl &url)
{
    QMutexLocker locker(&mediaMutex);
    bool complete = false;
    const QList<int> entries = segmentList(&complete);
    const QString path = url.path(QUrl::FullyDecoded) + QLatin1Char('/')
        + QString::number(bandwidth) + QLatin1Char('/');
    QByteArray text;
    text += "#EXTM3U";
    text += kLineEnd;
    text += "#EXT-X-TARGETDURATION:" + QByteArray::number(kTargetDuration);
    text += kLineEnd;
    text += "#EXT-X-ALLOW-CACHE:NO";
    text += kLineEnd;
    for (int j = 0; j < entries.size(); ++j) {
        text += "#EXTINF:" + QByteArray::number(entries.at(j)) + ',';
        text += kLineEnd;
        text += urlWithPath(url, path + QString::number(j) + ".ts");
        text += kLineEnd;
    }
    if (complete) {
        text += "#EXT-X-ENDLIST";
        text += kLineEnd;
    }
    return text;
}

QList<int> TaroHttpLiveMedia::predictedList(double remaining) const
{
    if (!std::isfinite(remaining))
        remaining = 0;
    QList<int> list;
    for (int n = 0;; ++n) {
        const int predicted = segmentDuration(n, fastStart);
        if (remaining <= predicted) {
            const int rest = int(std::trunc(remaining + 0.5));
            if (rest > 0)
                list << rest;
            return list;
        }
        list << predicted;
        remaining -= predicted;
    }
}

QList<int> TaroHttpLiveMedia::segmentList(bool *complete)
{
    QList<int> plan = m_plan;
    if (plan.isEmpty()) {
        const double total = std::isnan(m_exactDuration) ? duration(true) : m_exactDuration;
        plan = predictedList(total - startTime);
    }
    QList<int> list;
    bool atEnd = false;
    bool beyondPlan = false;
    {
        QMutexLocker segmentLocker(&storeMutex);
        if (!m_plan.isEmpty() && !m_planKnown) {
            // A media too short to tell its length: the list waits for its end, or for a
            // second segment that shows it is longer. Both come without any fetch.
            const QDeadlineTimer deadline(pieceWaitMs());
            while (!stopped && !finished && droppedCount + segments.size() <= plan.size()
                && pieceStored.wait(&storeMutex, deadline)) { }
        }
        for (int n = 0;; ++n) {
            const int position = n - droppedCount;
            if (position >= 0 && position < segments.size()) {
                const TaroHttpLiveSegment *queued = segments.at(position);
                if (queued->last) {
                    list << qMax(1, int(std::trunc(queued->duration + 0.5)));
                    atEnd = true;
                    break;
                }
                // Announced entries keep their announced length; others have their own.
                const bool announced = n < plan.size() && (m_plan.isEmpty() || m_planKnown);
                list << (announced ? plan.at(n) : qMax(1, int(std::trunc(queued->duration + 0.5))));
                continue;
            }
            if (n >= plan.size()) {
                // A media longer than it said: its end is known once its last segment is made.
                beyondPlan = n > plan.size();
                break;
            }
            list << plan.at(n);
        }
    }
    if (complete)
        *complete = atEnd || !beyondPlan;
    return list;
}

int TaroHttpLiveMedia::queuedSegmentCount()
{
    QMutexLocker segmentLocker(&storeMutex);
    return segments.size();
}

int TaroHttpLiveMedia::droppedSegmentCount()
{
    QMutexLocker segmentLocker(&storeMutex);
    return droppedCount;
}

QList<qint32> TaroHttpLiveMedia::queuedSequences()
{
    QMutexLocker segmentLocker(&storeMutex);
    QList<qint32> result;
    for (const TaroHttpLiveSegment *queued : qAsConst(segments))
        result << queued->sequence;
    return result;
}

QList<bool> TaroHttpLiveMedia::queuedSentMarks()
{
    QMutexLocker segmentLocker(&storeMutex);
    QList<bool> result;
    for (const TaroHttpLiveSegment *queued : qAsConst(segments))
        result << queued->sent;
    return result;
}
