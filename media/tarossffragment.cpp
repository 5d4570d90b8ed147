/*
 * Gathers the encoded H.264 or AAC packets of one stream into a fragment and writes it as a moof
 * box followed by an mdat box. Each accepted packet has its times rescaled and shifted by a lead,
 * its bytes added to the payload and a matching entry added to the sample list, so both stay in
 * the same order. A sample's length is settled only by the next packet or by closeAt, which
 * therefore belongs before write and before continueFrom. The boxes are written with placeholders
 * patched afterwards, so the output device must be able to seek.
 */
#include "media/tarossffragment.h"

#include "core/tarologger.h"

#include <QIODevice>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

namespace {

const QByteArray kTag("media-ssf");
const int kBoxAlignment = 8;
// Both carry a data offset (0x000001): without one an ISO reader takes the samples to start
// at the moof's first byte.
const quint32 kVideoTrunFlags = 0x000B05;
// The flags announce which fields writeTrun puts down, so the two must change together: video has
// the first sample's flags and composition offsets on top of the data offset, durations and sizes
// that audio has.
const quint32 kAudioTrunFlags = 0x000301;
// From the moof's first byte to the data offset field: moof, mfhd, traf and tfhd, then the
// trun's header, flags and sample count.
const qint64 kDataOffsetAt = 8 + 16 + 8 + 16 + 16;
// The mdat's header, between the moof and the first sample.
const qint64 kMdatHeader = 8;
// sdtp keeps bits 25 to 20 of the sample flags.
const int kSdtpShift = 20;
const quint32 kSdtpMask = 0x3F;

void putU32(QIODevice *device, quint32 value)
{
    const char bytes[4] = { char(value >> 24), char(value >> 16), char(value >> 8), char(value) };
    device->write(bytes, 4);
}

void putU8(QIODevice *device, quint8 value)
{
    const char byte = char(value);
    device->write(&byte, 1);
}

// Size placeholder and type; endBox writes the size, padded to the box alignment.
qint64 beginBox(QIODevice *device, const char *type)
{
    const qint64 begin = device->pos();
    putU32(device, 0);
    device->write(type, 4);
    return begin;
}

// The size written includes the padding, so the next box starts aligned: a 20-byte box with one
// 8-byte audio entry is 28 bytes long and becomes 32. The device is left behind the padding.
void endBox(QIODevice *device, qint64 begin)
{
    const qint64 end = device->pos();
    const qint64 length = end - begin;
    const qint64 padded = (length + kBoxAlignment - 1) / kBoxAlignment * kBoxAlignment;
    device->seek(begin);
    putU32(device, quint32(padded));
    device->seek(end);
    if (padded > length)
        device->write(QByteArray(int(padded - length), '\0'));
}

// Lengths are later taken as differences of rescaled absolute times, so rounding errors do not add
// up from packet to packet. A timestamp has to be tested for AV_NOPTS_VALUE first, since the
// scaling would treat it as a number.
qint64 rescaled(qint64 value, const AVStream *stream, qint32 timescale)
{
    return av_rescale_q(value, stream->time_base, AVRational { 1, timescale });
}

// The start of the next "00 00 01" at or after p (one byte earlier for a 4-byte start code),
// or end.
const quint8 *findStartCode(const quint8 *p, const quint8 *end)
{
    const quint8 *from = p;
    while (p + 2 < end) {
        if (p[0] == 0 && p[1] == 0 && p[2] == 1) {
            // Never looks before the given position, so a zero that the caller has already passed
            // is not claimed again.
            if (p > from && p[-1] == 0)
                return p - 1;
            return p;
        }
        ++p;
    }
    return end;
}

} // namespace

qint64 packetDecodeTime(
    const AVStream *stream, const AVPacket *packet, qint32 timescale, qint64 lead)
{
    if (packet->dts == AV_NOPTS_VALUE)
        return 0;
    return qMax<qint64>(0, rescaled(packet->dts, stream, timescale) + lead);
}

// The shift that keeps decode times from going below 0 and covers the packet's reorder delay. With
// dts -80 and pts 0 it is 80, which puts the decode time at 0; with dts 0 and pts 80 it is also
// 80.
qint64 decodeLead(const AVStream *stream, const AVPacket *packet, qint32 timescale)
{
    if (packet->dts == AV_NOPTS_VALUE)
        return 0;
    const qint64 decode = rescaled(packet->dts, stream, timescale);
    qint64 lead = -decode;
    if (packet->pts != AV_NOPTS_VALUE)
        lead = qMax(lead, rescaled(packet->pts, stream, timescale) - decode);
    return qMax<qint64>(0, lead);
}

// Bytes before the first start code are dropped, and data without one gives an empty list. For 00
// 00 00 01 67 AA 00 00 01 68 the units are 67 AA and 68.
QList<QByteArray> annexBUnits(const quint8 *data, int size)
{
    QList<QByteArray> units;
    if (!data || size <= 0)
        return units;
    const quint8 *end = data + size;
    const quint8 *start = findStartCode(data, end);
    while (start < end) {
        // Past the zeros and the one of the start code.
        while (start < end && *start == 0)
            ++start;
        if (start == end)
            break;
        ++start;
        const quint8 *next = findStartCode(start, end);
        // Two start codes in a row leave nothing between them; no empty unit is made.
        if (next > start)
            units << QByteArray(reinterpret_cast<const char *>(start), int(next - start));
        start = next;
    }
    return units;
}

// Each start code gives way to a 4-byte big-endian length. A 3-byte code thus grows by one byte,
// which the spare 16 bytes of the reserve allow for.
QByteArray annexBToLengthPrefixed(const quint8 *data, int size)
{
    QByteArray out;
    out.reserve(size + 16);
    for (const QByteArray &unit : annexBUnits(data, size)) {
        const quint32 length = quint32(unit.size());
        const char prefix[4]
            = { char(length >> 24), char(length >> 16), char(length >> 8), char(length) };
        out.append(prefix, 4);
        out.append(unit);
    }
    return out;
}

TaroSsfFragment::TaroSsfFragment()
    : timescale(kSsfTimescale)
    , start(0)
    , last(0)
    , duration(0)
    , trackId(0)
    , sequenceNumber(1)
    , video(true)
{
}

// Takes the end of the previous fragment as the start, so its duration has to be final by now. The
// start holds only while no packet comes: takeTime replaces it with the first packet's own time.
void TaroSsfFragment::continueFrom(const TaroSsfFragment &previous)
{
    timescale = previous.timescale;
    trackId = previous.trackId;
    video = previous.video;
    start = previous.start + previous.duration;
    last = start;
    duration = 0;
    sequenceNumber = previous.sequenceNumber + 1;
    samples.clear();
    payload.clear();
    closed = false;
}

bool TaroSsfFragment::takeTime(
    const AVStream *stream, const AVPacket *packet, bool asVideo, qint64 lead, qint64 *time)
{
    *time = packetDecodeTime(stream, packet, timescale, lead);
    // Until a sample is stored, each packet sets the kind and the start anew, so one that is
    // turned down later leaves no lasting mark.
    if (samples.isEmpty()) {
        video = asVideo;
        start = *time;
        last = *time;
    } else if (video != asVideo) {
        return false;
    }
    return packet->size > 0;
}

// Corrects the previous sample's length to the real gap before adding the new one. With samples of
// 400 at times 0 and 500, the first becomes 500 long and the fragment lasts 900.
void TaroSsfFragment::appendSample(qint64 time, const TaroSsfSample &added)
{
    TaroSsfSample sample = added;
    if (!samples.isEmpty()) {
        // Encoders that stamp their first packets before 0 give two packets the time 0: the
        // earlier one keeps its own length, as no sample may last 0 s or less.
        const qint64 gap = time - last;
        if (gap > 0)
            samples.last().duration = qint32(gap);
        // A packet without a duration takes the length of the sample before it, after that one was
        // corrected.
        if (sample.duration <= 0)
            sample.duration = samples.last().duration;
    }
    if (sample.duration <= 0)
        sample.duration = 1;
    samples.append(sample);
    last = time;
    duration = time + sample.duration - start;
}

void TaroSsfFragment::convertAnnexB(const AVStream *stream, const AVPacket *packet, qint64 lead)
{
    if (!stream || !packet || stream->codecpar->codec_id != AV_CODEC_ID_H264)
        return;
    qint64 time = 0;
    if (!takeTime(stream, packet, true, lead, &time))
        return;
    const AVCodecParameters *parameters = stream->codecpar;
    QByteArray data;
    // Extradata starting with 1 is an avcC record, whose packets already carry lengths instead of
    // start codes; converting them would find no units.
    if (parameters->extradata_size > 0 && parameters->extradata[0] != 1)
        data = annexBToLengthPrefixed(packet->data, packet->size);
    else
        data = QByteArray(reinterpret_cast<const char *>(packet->data), packet->size);
    if (data.isEmpty())
        return;
    // The payload grows by exactly the size recorded in the sample, as readers find a sample by
    // adding up the sizes before it.
    payload += data;

    TaroSsfSample sample;
    sample.duration = qint32(rescaled(packet->duration, stream, timescale));
    sample.size = data.size();
    sample.flags = (packet->flags & AV_PKT_FLAG_KEY) ? kSsfKeyFrameFlags : kSsfOtherFrameFlags;
    const qint64 presentation
        = packet->pts == AV_NOPTS_VALUE ? time : rescaled(packet->pts, stream, timescale) + lead;
    // Measured from the decode time after clamping. With a lead of 80, dts 0 and pts 120 give the
    // times 80 and 200, so an offset of 120; without a pts it is 0.
    sample.compositionOffset = qint32(presentation - time);
    appendSample(time, sample);
}

void TaroSsfFragment::addAacSample(const AVStream *stream, const AVPacket *packet, qint64 lead)
{
    if (!stream || !packet || stream->codecpar->codec_id != AV_CODEC_ID_AAC)
        return;
    qint64 time = 0;
    if (!takeTime(stream, packet, false, lead, &time))
        return;
    // The 12-bit ADTS sync word: a framed packet would put its header into the samples.
    if (packet->size >= 3 && packet->data[0] == 0xFF && (packet->data[1] & 0xF0) == 0xF0) {
        taroLog(kTag, TaroLogWarning, QStringLiteral("malformated aac bitstream"));
        return;
    }
    payload.append(reinterpret_cast<const char *>(packet->data), packet->size);

    TaroSsfSample sample;
    sample.duration = qint32(rescaled(packet->duration, stream, timescale));
    sample.size = packet->size;
    sample.flags = kSsfAacSampleFlags;
    sample.compositionOffset = 0;
    appendSample(time, sample);
}

// Only the first call counts until continueFrom reopens the fragment. With a start of 0 and the
// last sample at 500, an end of 1000 makes that sample 500 long and the fragment 1000. An end at
// or before the last sample's time leaves its length alone.
void TaroSsfFragment::closeAt(qint64 end)
{
    if (closed)
        return;
    closed = true;
    if (!samples.isEmpty() && end - last > 0)
        samples.last().duration = qint32(end - last);
    duration = end - start;
}

void TaroSsfFragment::write(QIODevice *device) const
{
    writeMoof(device);
    writeMdat(device);
}

void TaroSsfFragment::writeMoof(QIODevice *device) const
{
    const qint64 begin = beginBox(device, "moof");
    writeMfhd(device);
    writeTraf(device);
    endBox(device, begin);
    // The samples start right behind the mdat's header.
    const qint64 end = device->pos();
    // Patched after endBox so that all padding is counted. A video fragment of one sample has a
    // moof of 104 bytes, so its data offset is 112.
    device->seek(begin + kDataOffsetAt);
    putU32(device, quint32(end - begin + kMdatHeader));
    device->seek(end);
}

// Has to stay 16 bytes long, as does tfhd: kDataOffsetAt counts on both, and an added field would
// send the patch to the wrong place.
void TaroSsfFragment::writeMfhd(QIODevice *device) const
{
    const qint64 begin = beginBox(device, "mfhd");
    putU32(device, 0);
    putU32(device, sequenceNumber);
    endBox(device, begin);
}

void TaroSsfFragment::writeTraf(QIODevice *device) const
{
    const qint64 begin = beginBox(device, "traf");
    writeTfhd(device);
    writeTrun(device);
    writeSdtp(device);
    endBox(device, begin);
}

void TaroSsfFragment::writeTfhd(QIODevice *device) const
{
    const qint64 begin = beginBox(device, "tfhd");
    putU32(device, 0);
    putU32(device, trackId);
    endBox(device, begin);
}

void TaroSsfFragment::writeTrun(QIODevice *device) const
{
    const qint64 begin = beginBox(device, "trun");
    putU32(device, video ? kVideoTrunFlags : kAudioTrunFlags);
    putU32(device, quint32(samples.size()));
    // The data offset, written by writeMoof once the moof's size is known.
    putU32(device, 0);
    // The extra word for video is the first sample's flags field, which kVideoTrunFlags announces;
    // leaving it out would shift the entries behind it.
    if (video) {
        // The dependency of each sample travels in the sdtp box.
        putU32(device, 0);
        for (const TaroSsfSample &sample : samples) {
            putU32(device, quint32(sample.duration));
            putU32(device, quint32(sample.size));
            putU32(device, quint32(sample.compositionOffset));
        }
    } else {
        for (const TaroSsfSample &sample : samples) {
            putU32(device, quint32(sample.duration));
            putU32(device, quint32(sample.size));
        }
    }
    endBox(device, begin);
}

void TaroSsfFragment::writeSdtp(QIODevice *device) const
{
    const qint64 begin = beginBox(device, "sdtp");
    putU32(device, 0);
    // One byte per sample in the order of the trun, whose count tells where the entries end and
    // the padding begins. Flags of 0x02000000 give 0x20.
    for (const TaroSsfSample &sample : samples)
        putU8(device, quint8((sample.flags >> kSdtpShift) & kSdtpMask));
    endBox(device, begin);
}

// Padding falls behind the last sample, inside the box but outside the sizes in the trun: 13
// payload bytes make a box of 24, with 3 zeros at its end.
void TaroSsfFragment::writeMdat(QIODevice *device) const
{
    const qint64 begin = beginBox(device, "mdat");
    device->write(payload);
    endBox(device, begin);
}
