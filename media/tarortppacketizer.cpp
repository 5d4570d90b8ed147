#include "media/tarortppacketizer.h"

#include "av/tarortptransport.h"
#include "core/tarologger.h"
#include "media/tarortpmedia.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/time.h>
}

#include <QDeadlineTimer>
#include <QMutexLocker>

#include <exception>

namespace {

const QByteArray kTag("media-rtp");
const AVRational kMicro { 1, 1000000 };
// Microseconds from the NTP epoch (1900) to the Unix epoch (1970).
const qint64 kNtpOffset = 2208988800LL * 1000000LL;

void putU16(QByteArray &bytes, quint16 value)
{
    bytes.append(char(value >> 8));
    bytes.append(char(value));
}

void putU32(QByteArray &bytes, quint32 value)
{
    bytes.append(char(value >> 24));
    bytes.append(char(value >> 16));
    bytes.append(char(value >> 8));
    bytes.append(char(value));
}

// The RTP clock of the output's only stream.
AVRational rtpClock(const AVFormatContext *context)
{
    if (!context || context->nb_streams < 1)
        return kMicro;
    const AVCodecParameters *parameters = context->streams[0]->codecpar;
    if (parameters->codec_type == AVMEDIA_TYPE_AUDIO && parameters->sample_rate > 0)
        return AVRational { 1, parameters->sample_rate };
    return AVRational { 1, 90000 };
}

} // namespace

TaroRtpPacketItem::~TaroRtpPacketItem()
{
    av_packet_free(&packet);
}

TaroRtpPacketItem *TaroRtpPacketItem::make(int kind, qint64 time, qint64 order)
{
    auto *item = new TaroRtpPacketItem;
    item->kind = kind;
    item->time = time;
    item->order = order;
    return item;
}

TaroRtpPacketizer::TaroRtpPacketizer(TaroRtpMedia *media)
    : media(media)
{
    for (int lane = 0; lane < LaneCount; ++lane) {
        madeUntil[lane] = TaroRtpPacketItem::kNoTime;
        fedUntil[lane] = TaroRtpPacketItem::kNoTime;
        sentUntil[lane] = TaroRtpPacketItem::kNoTime;
        pacers[lane].free = TaroRtpPacketItem::kNoTime;
        pacers[lane].lastOrder = TaroRtpPacketItem::kNoTime;
        pacers[lane].frameTime = TaroRtpPacketItem::kNoTime;
        pacers[lane].earliest = TaroRtpPacketItem::kNoTime;
    }
    if (media->videoOut())
        media->videoOut()->setDriver(this);
    if (media->audioOut())
        media->audioOut()->setDriver(this);
}

TaroRtpPacketizer::~TaroRtpPacketizer()
{
    stop();
    QThread::wait();
    if (media->videoOut() && media->videoOut()->driver() == this)
        media->videoOut()->setDriver(nullptr);
    if (media->audioOut() && media->audioOut()->driver() == this)
        media->audioOut()->setDriver(nullptr);
    qDeleteAll(items);
    items.clear();
}

QByteArray TaroRtpPacketizer::senderReport(
    quint32 ssrc, qint64 ntpMicroseconds, quint32 rtpTime, quint32 packets, quint32 octets)
{
    QByteArray bytes;
    bytes.append(char(0x80));
    bytes.append(char(200));
    putU16(bytes, 6);
    putU32(bytes, ssrc);
    putU32(bytes, quint32(ntpMicroseconds / 1000000));
    putU32(bytes, quint32((quint64(ntpMicroseconds % 1000000) << 32) / 1000000));
    putU32(bytes, rtpTime);
    putU32(bytes, packets);
    putU32(bytes, octets);
    return bytes;
}

QByteArray TaroRtpPacketizer::bye(quint32 ssrc)
{
    QByteArray bytes;
    bytes.append(char(0x81));
    bytes.append(char(203));
    putU16(bytes, 1);
    putU32(bytes, ssrc);
    return bytes;
}

bool TaroRtpPacketizer::reportDue(qint64 elapsed, quint32 octets)
{
    if (elapsed < 0 || elapsed <= 5000000)
        return false;
    if (elapsed > 15000000)
        return true;
    // At least 5600 payload bytes since the last report.
    return quint32(octets * 5u) / 1000u >= 28u;
}

int TaroRtpPacketizer::writeHeader(AVFormatContext *context)
{
    const int result = TaroAvOutput::Driver::writeHeader(context);
    if (result != 0)
        return result;
    queueItem(TaroRtpPacketItem::make(TaroRtpPacketItem::HeaderMarker));
    return 0;
}

int TaroRtpPacketizer::writePacket(AVFormatContext *context, AVPacket *packet)
{
    if (runState == 0 || !packet)
        return 0;
    auto *item = new TaroRtpPacketItem;
    item->kind = TaroRtpPacketItem::Packet;
    item->context = context;
    item->lane = laneOf(context);
    item->packet = av_packet_alloc();
    if (!item->packet || av_packet_ref(item->packet, packet) < 0) {
        delete item;
        return AVERROR(ENOMEM);
    }
    const AVRational base = context->streams[packet->stream_index]->time_base;
    item->time = packet->pts == AV_NOPTS_VALUE ? qint64(AV_NOPTS_VALUE)
                                               : av_rescale_q(packet->pts, base, kMicro);
    // H.264 over RTP goes in decode order; B-frames would be scrambled in presentation order.
    const qint64 decode = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
    item->order
        = decode == AV_NOPTS_VALUE ? qint64(AV_NOPTS_VALUE) : av_rescale_q(decode, base, kMicro);
    queueItem(item);
    return 0;
}

int TaroRtpPacketizer::writeTrailer(AVFormatContext *context)
{
    TaroRtpPacketItem *item = TaroRtpPacketItem::make(TaroRtpPacketItem::Trailer);
    item->context = context;
    item->lane = laneOf(context);
    queueItem(item);
    QMutexLocker locker(&itemMutex);
    const quint64 mine = trailersQueued;
    while (runState == 1 && trailersWritten < mine)
        trailerWritten.wait(&itemMutex, QDeadlineTimer(media->waitMs()));
    if (runState == 0 && QThread::currentThread() != this) {
        // The caller frees the muxer next: let a stopped thread finish its write first. The
        // queued trailer is never sent (no BYE after a stop), but the muxer still has to let
        // go of its buffers, which its own trailer does without sending anything.
        // Counted once it has ended: until then it may still take the queued trailer, and a
        // second trailer on the same muxer reads what the first one freed.
        locker.unlock();
        QThread::wait();
        locker.relock();
        const bool written = trailersWritten >= mine;
        locker.unlock();
        if (!written && context)
            TaroAvOutput::Driver::writeTrailer(context);
    }
    return 0;
}

qint64 TaroRtpPacketizer::bufferedSpan() const
{
    qint64 first = AV_NOPTS_VALUE;
    qint64 last = AV_NOPTS_VALUE;
    for (const TaroRtpPacketItem *item : items) {
        if (item->kind != TaroRtpPacketItem::Packet || item->order == AV_NOPTS_VALUE)
            continue;
        if (first == AV_NOPTS_VALUE)
            first = item->order;
        last = item->order;
    }
    return first == AV_NOPTS_VALUE ? 0 : last - first;
}

void TaroRtpPacketizer::queueItem(TaroRtpPacketItem *item)
{
    QMutexLocker locker(&itemMutex);
    switch (item->kind) {
    case TaroRtpPacketItem::HeaderMarker:
        // A trailer still queued ends this stream too: a restart near the end would otherwise
        // wait for packets that never come.
        streamEnded = false;
        for (const TaroRtpPacketItem *queued : qAsConst(items))
            streamEnded = streamEnded || queued->kind >= TaroRtpPacketItem::Trailer;
        if (items.isEmpty())
            items.append(item);
        else if (items.first()->kind != TaroRtpPacketItem::HeaderMarker)
            items.prepend(item);
        else
            delete item;
        break;
    case TaroRtpPacketItem::Trailer:
    case TaroRtpPacketItem::End:
        if (item->kind == TaroRtpPacketItem::Trailer)
            ++trailersQueued;
        if (item->lane >= 0)
            laneEnded[item->lane] = true;
        streamEnded = true;
        items.append(item);
        bufferFilled.wakeAll();
        break;
    default: {
        while (runState == 1 && !streamEnded && bufferedSpan() > kHighWater) {
            // A packet held for the other stream goes now: that stream's packets would only
            // come once this one has room.
            producerWaiting = true;
            itemAvailable.wakeAll();
            spaceAvailable.wait(&itemMutex, QDeadlineTimer(media->waitMs()));
        }
        producerWaiting = false;
        if (item->lane >= 0 && item->order != AV_NOPTS_VALUE)
            madeUntil[item->lane] = qMax(madeUntil[item->lane], item->order);
        int at = items.size();
        while (at > 0) {
            const TaroRtpPacketItem *queued = items.at(at - 1);
            if (queued->kind == TaroRtpPacketItem::HeaderMarker)
                break;
            if (queued->kind == TaroRtpPacketItem::Packet && queued->order != AV_NOPTS_VALUE
                && (item->order == AV_NOPTS_VALUE || queued->order <= item->order))
                break;
            --at;
        }
        items.insert(at, item);
        if (streamEnded || bufferedSpan() > kPlayBuffer)
            bufferFilled.wakeAll();
        break;
    }
    }
    itemAvailable.wakeAll();
}

int TaroRtpPacketizer::laneOf(const AVFormatContext *context) const
{
    if (!context)
        return -1;
    if (media->videoOut() && media->videoOut()->formatContext() == context)
        return VideoLane;
    if (media->audioOut() && media->audioOut()->formatContext() == context)
        return AudioLane;
    return -1;
}

void TaroRtpPacketizer::noteFed(int lane, qint64 microseconds)
{
    if (lane < 0 || lane >= LaneCount)
        return;
    fedUntil[lane] = microseconds;
}

void TaroRtpPacketizer::setSendObserver(std::function<void(int, qint64, qint64)> observer)
{
    sendObserver = std::move(observer);
}

void TaroRtpPacketizer::setDatagramObserver(
    std::function<void(int, qint64, int, qint64, qint64)> observer)
{
    datagramObserver = std::move(observer);
}

bool TaroRtpPacketizer::headWaitsForOtherLane() const
{
    if (runState != 1 || streamEnded || producerWaiting || items.isEmpty())
        return false;
    const TaroRtpPacketItem *head = items.first();
    if (head->kind != TaroRtpPacketItem::Packet || head->lane < 0 || head->order == AV_NOPTS_VALUE)
        return false;
    for (int lane = 0; lane < LaneCount; ++lane) {
        if (lane == head->lane || laneEnded[lane])
            continue;
        const qint64 fed = fedUntil[lane].load();
        if (fed == TaroRtpPacketItem::kNoTime || fed < head->order - kOwedWindow)
            continue;
        if (madeUntil[lane] == TaroRtpPacketItem::kNoTime || madeUntil[lane] < head->order)
            return true;
    }
    return false;
}

void TaroRtpPacketizer::noteUnderflow()
{
    ++underflows;
    const qint64 now = media->clockNow();
    if (underflowNoted == TaroRtpPacketItem::kNoTime) {
        underflowNoted = now;
        underflowsUnnoted = 0;
        taroLog(kTag, TaroLogWarning, QStringLiteral("output packet buffer underflow"));
        return;
    }
    ++underflowsUnnoted;
    if (now - underflowNoted < kUnderflowNoteInterval)
        return;
    taroLog(kTag, TaroLogWarning,
        QStringLiteral("output packet buffer underflow: %1 times in %2 s")
            .arg(underflowsUnnoted)
            .arg((now - underflowNoted) / 1000000));
    underflowNoted = now;
    underflowsUnnoted = 0;
}

void TaroRtpPacketizer::noteUnderflowEnd()
{
    QMutexLocker locker(&itemMutex);
    if (underflowsUnnoted == 0)
        return;
    taroLog(kTag, TaroLogWarning,
        QStringLiteral("output packet buffer underflow: %1 times in %2 s, until the end")
            .arg(underflowsUnnoted)
            .arg((media->clockNow() - underflowNoted) / 1000000));
    underflowsUnnoted = 0;
}

bool TaroRtpPacketizer::takeItem(TaroRtpPacketItem *&out, qint64 idleMicroseconds)
{
    QMutexLocker locker(&itemMutex);
    bool waited = false;
    for (;;) {
        if (!items.isEmpty() && !headWaitsForOtherLane()) {
            out = items.takeFirst();
            if (streamEnded || bufferedSpan() <= kLowWater)
                spaceAvailable.wakeAll();
            return true;
        }
        if (runState == 0)
            return false;
        if (idleMicroseconds >= 0) {
            // Datagrams of a spread are still to go: not starved yet.
            if (waited) {
                out = nullptr;
                return true;
            }
            waited = true;
            QDeadlineTimer deadline;
            deadline.setPreciseRemainingTime(0, idleMicroseconds * 1000);
            itemAvailable.wait(&itemMutex, deadline);
            continue;
        }
        // Nothing that may go out: the queue is empty, or its sound waits for the picture of
        // its moment. Either way the encoder is behind playback.
        if (!streamEnded)
            noteUnderflow();
        itemAvailable.wait(&itemMutex, QDeadlineTimer(media->waitMs()));
    }
}

bool TaroRtpPacketizer::waitForBuffer(qint64 span, bool leaveWhenStarting)
{
    while (runState == 1 && !streamEnded && bufferedSpan() <= span) {
        // The media's state is only looked at here: blocking on it with the item lock held
        // would stall a PLAY that stops this thread.
        const int state = media->transmitState();
        if (state == TaroRtpMedia::Stopped)
            return false;
        if (leaveWhenStarting && state == TaroRtpMedia::Starting)
            return true;
        bufferFilled.wait(&itemMutex, QDeadlineTimer(media->waitMs()));
    }
    return runState == 1;
}

void TaroRtpPacketizer::restartBuffering()
{
    queueItem(TaroRtpPacketItem::make(TaroRtpPacketItem::HeaderMarker));
    QMutexLocker locker(&itemMutex);
    prebuffer = true;
    waitForBuffer(kPlayBuffer, false);
}

qint64 TaroRtpPacketizer::nextPacketTime()
{
    QMutexLocker locker(&itemMutex);
    for (const TaroRtpPacketItem *item : qAsConst(items)) {
        if (item->kind == TaroRtpPacketItem::Packet && item->time != AV_NOPTS_VALUE)
            return item->time;
    }
    return 0;
}

QList<QPair<int, qint64>> TaroRtpPacketizer::queuedItems()
{
    QMutexLocker locker(&itemMutex);
    QList<QPair<int, qint64>> result;
    for (const TaroRtpPacketItem *item : qAsConst(items))
        result << qMakePair(item->kind, item->order);
    return result;
}

qint64 TaroRtpPacketizer::queuedSpan()
{
    QMutexLocker locker(&itemMutex);
    return bufferedSpan();
}

void TaroRtpPacketizer::requeueFront(TaroRtpPacketItem *item)
{
    QMutexLocker locker(&itemMutex);
    int at = 0;
    while (at < items.size() && items.at(at)->kind == TaroRtpPacketItem::HeaderMarker)
        ++at;
    items.insert(at, item);
    itemAvailable.wakeAll();
}

void TaroRtpPacketizer::stop()
{
    {
        QMutexLocker locker(&itemMutex);
        runState = 0;
        bufferFilled.wakeAll();
        spaceAvailable.wakeAll();
        itemAvailable.wakeAll();
        trailerWritten.wakeAll();
    }
}

bool TaroRtpPacketizer::writeRtcp(AVFormatContext *context, const QByteArray &bytes)
{
    if (!context || !context->pb)
        return false;
    avio_write(
        context->pb, reinterpret_cast<const unsigned char *>(bytes.constData()), bytes.size());
    avio_flush(context->pb);
    return context->pb->error >= 0;
}

QByteArray TaroRtpPacketizer::finalReport(
    AVFormatContext *context, TaroRtpTransport *transport, qint64 now)
{
    const qint64 ticks = av_rescale_q(now - clockOrigin, kMicro, rtpClock(context));
    const quint32 rtpTime = transport->baseTimestamp() + quint32(ticks);
    const qint64 ntp = av_gettime() + kNtpOffset;
    return senderReport(
        transport->ssrc(), ntp, rtpTime, transport->packetCount(), transport->octetCount());
}

void TaroRtpPacketizer::sendReport(
    AVFormatContext *context, TaroRtpTransport *transport, qint64 now)
{
    ReportState &state = reports[context];
    state.lastReport = now;
    state.octetsAtReport = transport->octetCount();
    writeRtcp(context, finalReport(context, transport, now));
}

void TaroRtpPacketizer::pollClientReports()
{
    const qint64 now = media->clockNow();
    if (lastReportPoll != TaroRtpPacketItem::kNoTime && now - lastReportPoll < kReportPoll)
        return;
    lastReportPoll = now;
    media->takeClientReports();
}

void TaroRtpPacketizer::sendPacket(TaroRtpPacketItem *item, qint64 now)
{
    TaroRtpTransport *transport = media->transportFor(item->context);
    if (item->context && transport) {
        if (!reports.contains(item->context)) {
            ReportState fresh;
            fresh.firstPacket = true;
            fresh.lastReport = AV_NOPTS_VALUE;
            reports.insert(item->context, fresh);
        }
        ReportState &state = reports[item->context];
        bool report = false;
        if (state.firstPacket) {
            state.firstPacket = false;
            report = true;
        } else if (state.lastReport == AV_NOPTS_VALUE) {
            report = true;
        } else {
            report
                = reportDue(now - state.lastReport, transport->octetCount() - state.octetsAtReport);
        }
        if (report)
            sendReport(item->context, transport, now);
        transport->notePacketStamp(item->packet->pts);
        if (sendObserver)
            sendObserver(item->lane, item->time, now);
        // The muxer cuts the packet into datagrams at once; they leave spread out, behind
        // what the stream still holds.
        const int held = transport->heldCount();
        transport->setHolding(true);
        TaroAvOutput::Driver::writePacket(item->context, item->packet);
        transport->setHolding(false);
        if (item->lane >= 0) {
            const qint64 muxed = media->clockNow();
            holdPacket(item->lane, transport, item, transport->heldCount() - held, muxed);
            sendDue(muxed);
        } else {
            media->whileSending([transport] { transport->sendHeld(transport->heldCount()); });
        }
    } else if (item->context && item->packet) {
        TaroAvOutput::Driver::writePacket(item->context, item->packet);
    }
    if (item->order != TaroRtpPacketItem::kNoTime) {
        sentOrder = item->order;
        if (item->lane >= 0) {
            const qint64 duration = item->packet && item->context && item->packet->duration > 0
                ? av_rescale_q(item->packet->duration,
                    item->context->streams[item->packet->stream_index]->time_base, kMicro)
                : 0;
            sentUntil[item->lane] = qMax(sentUntil[item->lane], item->order + duration);
        }
    }
}

qint64 TaroRtpPacketizer::spreadWindow(qint64 frameTime, qint64 room, qint64 bytes,
    qint64 averageBytes, qint64 nominalBytes)
{
    // At the stream's average rate, as far as its due time allows: a larger packet takes
    // longer than its frame time, a smaller one less, which keeps the room for the next large
    // one. A stream of a rate not known yet has its whole room.
    const qint64 average = averageBytes > 0 ? averageBytes : nominalBytes;
    const qint64 preferred = average > 0 ? frameTime * bytes / average : qMax(frameTime, room);
    // Never faster than kCatchUp times the rate the stream is made at, however late: its bit
    // rate where known (an average would count the key frames it is to smooth).
    const qint64 reference = nominalBytes > 0 ? nominalBytes : average;
    const qint64 shortest
        = reference > 0 ? frameTime * bytes / (kCatchUp * reference) : preferred / kCatchUp;
    return qMin(qMax(shortest, qMin(preferred, room)), kLongestSpread);
}

qint64 TaroRtpPacketizer::startLead(const TaroRtpPacketItem *first, qint64 anchor)
{
    // Each stream's datagrams leave in order: a packet is out at the bit rate once those before
    // it are, which has to be by its due time.
    qint64 lead = kEarly;
    qint64 needed[LaneCount] = { 0, 0 };
    const auto take = [&](const TaroRtpPacketItem *item) {
        if (item->kind != TaroRtpPacketItem::Packet || item->lane < 0 || !item->context
            || !item->packet || item->order == TaroRtpPacketItem::kNoTime)
            return;
        const qint64 bitRate
            = item->context->streams[item->packet->stream_index]->codecpar->bit_rate;
        if (bitRate <= 0)
            return;
        needed[item->lane] += qint64(item->packet->size) * 8000000 / bitRate;
        lead = qMax(lead, needed[item->lane] - (item->order - anchor));
    };
    take(first);
    QMutexLocker locker(&itemMutex);
    for (const TaroRtpPacketItem *queued : qAsConst(items)) {
        if (queued->kind == TaroRtpPacketItem::Packet && queued->order != TaroRtpPacketItem::kNoTime
            && queued->order - anchor > kLongestSpread)
            break;
        take(queued);
    }
    return qMin(lead, kLongestSpread);
}

qint64 TaroRtpPacketizer::nextQueuedOrder(int lane)
{
    QMutexLocker locker(&itemMutex);
    for (const TaroRtpPacketItem *queued : qAsConst(items)) {
        if (queued->kind == TaroRtpPacketItem::Packet && queued->lane == lane
            && queued->order != TaroRtpPacketItem::kNoTime)
            return queued->order;
    }
    return TaroRtpPacketItem::kNoTime;
}

void TaroRtpPacketizer::holdPacket(int lane, TaroRtpTransport *transport,
    const TaroRtpPacketItem *item, int count, qint64 now)
{
    Pacer &pacer = pacers[lane];
    pacer.transport = transport;
    Chunk chunk;
    chunk.time = item->time;
    chunk.muxed = now;
    chunk.bytes = item->packet->size;
    chunk.count = qMax(0, count);
    // A frame's time: the step to the stream's next packet, else the step from its last one;
    // only a step of a frame's size counts (not a gap, not a restart). Packet durations are no
    // help: a copied stream's are in its source's time base.
    chunk.frameTime = TaroRtpPacketItem::kNoTime;
    if (item->order != TaroRtpPacketItem::kNoTime) {
        if (pacer.lastOrder != TaroRtpPacketItem::kNoTime && item->order > pacer.lastOrder
            && item->order - pacer.lastOrder <= kEarly)
            pacer.frameTime = item->order - pacer.lastOrder;
        pacer.lastOrder = item->order;
        const qint64 next = nextQueuedOrder(lane);
        if (next != TaroRtpPacketItem::kNoTime && next > item->order
            && next - item->order <= kEarly)
            chunk.frameTime = next - item->order;
    }
    if (chunk.frameTime == TaroRtpPacketItem::kNoTime)
        chunk.frameTime = pacer.frameTime != TaroRtpPacketItem::kNoTime ? pacer.frameTime
                                                                        : kDefaultFrameTime;
    chunk.due = item->order != TaroRtpPacketItem::kNoTime ? clockOrigin + item->order
                                                          : now + chunk.frameTime;
    // What the stream's bit rate gives a frame, and its packets' average so far.
    const qint64 bitRate = item->context->streams[item->packet->stream_index]->codecpar->bit_rate;
    chunk.nominalBytes = bitRate > 0 ? qMax<qint64>(1, bitRate * chunk.frameTime / 8000000) : 0;
    chunk.averageBytes = pacer.averageBytes;
    pacer.averageBytes = pacer.averageBytes > 0
        ? pacer.averageBytes + (chunk.bytes - pacer.averageBytes) / kAverageOver
        : chunk.bytes;
    pacer.chunks.append(chunk);
}

qint64 TaroRtpPacketizer::sendDue(qint64 now)
{
    qint64 next = TaroRtpPacketItem::kNoTime;
    for (int lane = 0; lane < LaneCount; ++lane) {
        Pacer &pacer = pacers[lane];
        while (!pacer.chunks.isEmpty()) {
            Chunk &chunk = pacer.chunks.first();
            if (!chunk.started) {
                // Its spread begins where the stream's last one ended, or as it was cut.
                chunk.started = true;
                chunk.start = pacer.free == TaroRtpPacketItem::kNoTime
                    ? chunk.muxed
                    : qMax(chunk.muxed, pacer.free);
                chunk.window = spreadWindow(chunk.frameTime, chunk.due - chunk.start, chunk.bytes,
                    chunk.averageBytes, chunk.nominalBytes);
                // However late it is, its datagrams are no closer together than the shortest
                // spread allows: a thread kept off its core, or a late packet, catches up at
                // kCatchUp times the stream's rate instead of in a burst.
                chunk.gap = spreadWindow(chunk.frameTime, -1, chunk.bytes, chunk.averageBytes,
                                chunk.nominalBytes)
                    / qMax(1, chunk.count);
            }
            const auto dueAt = [&chunk](int index) {
                return chunk.start + chunk.window * index / qMax(1, chunk.count);
            };
            // Which datagrams may go by now, each at its time in the spread and no sooner than
            // the gap after the one before; time lost while the thread was away is not made up.
            int due = chunk.sent;
            qint64 earliest = pacer.earliest;
            while (due < chunk.count) {
                const qint64 at = earliest == TaroRtpPacketItem::kNoTime
                    ? dueAt(due)
                    : qMax(dueAt(due), earliest);
                if (at > now + kPaceSlack)
                    break;
                earliest = qMax(at, now - kPaceSlack) + chunk.gap;
                ++due;
            }
            if (due > chunk.sent) {
                int sent = 0;
                qint64 bytes = 0;
                if (!media->whileSending(
                        [&] { sent = pacer.transport->sendHeld(due - chunk.sent, &bytes); }))
                    return TaroRtpPacketItem::kNoTime;
                if (datagramObserver && sent > 0)
                    datagramObserver(lane, chunk.time, sent, bytes, now);
                chunk.sent = due;
                pacer.earliest = earliest;
            }
            if (chunk.sent < chunk.count) {
                const qint64 at = qMax(dueAt(chunk.sent), pacer.earliest) - kPaceSlack;
                next = next == TaroRtpPacketItem::kNoTime ? at : qMin(next, at);
                break;
            }
            pacer.free = qMax(chunk.start + chunk.window, pacer.earliest);
            pacer.chunks.removeFirst();
        }
    }
    return next;
}

bool TaroRtpPacketizer::flushLane(int lane)
{
    Pacer &pacer = pacers[lane];
    if (pacer.chunks.isEmpty())
        return true;
    int sent = 0;
    qint64 bytes = 0;
    if (!media->whileSending(
            [&] { sent = pacer.transport->sendHeld(pacer.transport->heldCount(), &bytes); }))
        return false;
    const qint64 now = media->clockNow();
    if (datagramObserver && sent > 0)
        datagramObserver(lane, pacer.chunks.last().time, sent, bytes, now);
    pacer.chunks.clear();
    pacer.free = now;
    pacer.earliest = now;
    return true;
}

void TaroRtpPacketizer::flushAll()
{
    for (int lane = 0; lane < LaneCount; ++lane)
        flushLane(lane);
}

void TaroRtpPacketizer::dropHeld()
{
    for (Pacer &pacer : pacers) {
        if (pacer.transport)
            pacer.transport->dropHeld();
        pacer.chunks.clear();
    }
}

void TaroRtpPacketizer::sleepPaced(qint64 microseconds)
{
    const qint64 now = media->clockNow();
    const qint64 next = sendDue(now);
    if (next != TaroRtpPacketItem::kNoTime)
        microseconds = qMin(microseconds, next - now);
    if (microseconds > 0)
        QThread::usleep(quint64(microseconds));
    sendDue(media->clockNow());
}

void TaroRtpPacketizer::run()
{
    bool resync = false;
    bool ended = false; // the encoder's end came: everything went out
    qint64 wall = 0; // monotonic time of the anchor
    qint64 anchor = 0; // stream time of the anchor

    try {
        while (media->waitWhileState(TaroRtpMedia::Running | TaroRtpMedia::Starting, runState)
            && runState == 1) {
            {
                QMutexLocker locker(&itemMutex);
                if (prebuffer) {
                    prebuffer = false;
                    if (!waitForBuffer(kSendBuffer, true))
                        break;
                    // A new PLAY came in while buffering: wait for its switch to sending first.
                    if (media->transmitState() == TaroRtpMedia::Starting) {
                        prebuffer = true;
                        continue;
                    }
                }
            }
            TaroRtpPacketItem *item = nullptr;
            const qint64 now = media->clockNow();
            const qint64 nextDatagram = sendDue(now);
            const qint64 idle = nextDatagram == TaroRtpPacketItem::kNoTime
                ? -1
                : qMax<qint64>(0, nextDatagram - now);
            if (!takeItem(item, idle))
                break;
            if (!item)
                continue; // a held datagram came due
            std::unique_ptr<TaroRtpPacketItem> owned(item);
            if (item->kind == TaroRtpPacketItem::End) {
                flushAll();
                ended = true;
                break;
            }
            pollClientReports();
            switch (item->kind) {
            case TaroRtpPacketItem::HeaderMarker:
                resync = true;
                break;
            case TaroRtpPacketItem::Trailer: {
                // Paced like a packet, after the stream's last one has had its time.
                const qint64 last
                    = item->lane >= 0 ? sentUntil[item->lane] : TaroRtpPacketItem::kNoTime;
                while (runState == 1 && last != TaroRtpPacketItem::kNoTime) {
                    const qint64 due = (last + kByeDelay - anchor) - (media->clockNow() - wall);
                    if (due <= 0 && (item->lane < 0 || !holding(item->lane)))
                        break;
                    sleepPaced(due > 0 ? qMin(due, kMaxSleep) : kMaxSleep);
                }
                if (runState != 1)
                    break;
                if (item->lane >= 0)
                    flushLane(item->lane);
                TaroRtpTransport *transport = media->transportFor(item->context);
                if (item->context && transport) {
                    // RTCP goes in compound packets that begin with a report (RFC 3550, 6.1):
                    // receivers drop a BYE that comes alone, and never see the end.
                    if (!writeRtcp(item->context,
                            finalReport(item->context, transport, media->clockNow())
                                + bye(transport->ssrc()))) {
                        taroLog(kTag, TaroLogWarning, QStringLiteral("error in writing output"));
                        stop();
                    }
                }
                if (item->context)
                    TaroAvOutput::Driver::writeTrailer(item->context);
                QMutexLocker locker(&itemMutex);
                ++trailersWritten;
                trailerWritten.wakeAll();
                break;
            }
            default:
                if (resync) {
                    // The first packet goes at once, released ahead as every other is, and far
                    // enough ahead that the first pictures can leave at the stream's bit rate:
                    // a player takes them in while it works out the stream.
                    const qint64 now = media->clockNow();
                    anchor = item->order == AV_NOPTS_VALUE ? 0 : item->order;
                    wall = now + startLead(item, anchor);
                    clockOrigin = wall - anchor;
                    // Every stream reports with its next packet.
                    for (auto it = reports.begin(); it != reports.end(); ++it) {
                        it->firstPacket = true;
                        it->lastReport = AV_NOPTS_VALUE;
                    }
                    sendPacket(item, now);
                    resync = false;
                } else if (item->order == AV_NOPTS_VALUE) {
                    sendPacket(item, media->clockNow());
                } else {
                    while (runState == 1) {
                        if (media->transmitState() != TaroRtpMedia::Sending) {
                            // A PLAY came while this packet waited: it is the next one that PLAY
                            // announces, so it goes back to the front instead of out.
                            requeueFront(owned.release());
                            break;
                        }
                        const qint64 now = media->clockNow();
                        const qint64 due = (item->order - anchor) - (now - wall);
                        if (due <= kEarly) {
                            sendPacket(item, now);
                            break;
                        }
                        sleepPaced(qMin(due - kEarly, kMaxSleep));
                        pollClientReports();
                    }
                }
                break;
            }
        }
    } catch (const std::exception &) {
        // The thread ends, and with it the stream; the encoder is let go by the stop.
        taroLog(kTag, TaroLogWarning, QStringLiteral("error in writing output"));
    }
    // Stopped: what was held back for the client never goes.
    if (!ended)
        dropHeld();
    stop();
    noteUnderflowEnd();
    // Sent to the end: the stream's memory goes back now rather than at teardown.
    if (ended)
        media->endStream();
    else if (media->isParked())
        media->stop(); // the encoder gives the stream back as it ends
}
