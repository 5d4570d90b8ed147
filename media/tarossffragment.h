#ifndef TAROSSFFRAGMENT_H
#define TAROSSFFRAGMENT_H

#include <QByteArray>
#include <QList>
#include <QtGlobal>

class QIODevice;
struct AVPacket;
struct AVStream;

// One sample of a fragment: flags in the ISO base media layout.
struct TaroSsfSample
{
    qint32 duration = 0;
    qint32 size = 0;
    quint32 flags = 0;
    qint32 compositionOffset = 0;
};

// Sample flags of the samples this writer makes.
inline constexpr quint32 kSsfAacSampleFlags = 0x02800000;
inline constexpr quint32 kSsfKeyFrameFlags = 0x02400000;
inline constexpr quint32 kSsfOtherFrameFlags = 0x01410000;
// Units of every fragment time: 100 ns.
inline constexpr qint32 kSsfTimescale = 10000000;

// One fragmented-MP4 fragment of one stream (H.264 or AAC), filled packet by packet and
// serialised as one moof and one mdat box, every box padded to a multiple of 8 bytes.
// Filled, closed and written by one thread.
class TaroSsfFragment
{
public:
    TaroSsfFragment();

    // Makes this fresh record the fragment that follows `previous`.
    void continueFrom(const TaroSsfFragment &previous);
    // Add one packet as one sample; packets that do not fit are ignored. `lead` (in units of
    // 1/timescale) moves the times of the stream's packets forward (decodeLead).
    void convertAnnexB(const AVStream *stream, const AVPacket *packet, qint64 lead = 0);
    void addAacSample(const AVStream *stream, const AVPacket *packet, qint64 lead = 0);
    // The first call fixes the last sample's and the fragment's end; later calls change nothing.
    void closeAt(qint64 end);

    // Appends the serialised fragment at the device's position (needs pos() and seek()).
    void write(QIODevice *device) const;
    void writeMoof(QIODevice *device) const;
    void writeMfhd(QIODevice *device) const;
    void writeTraf(QIODevice *device) const;
    void writeTfhd(QIODevice *device) const;
    void writeTrun(QIODevice *device) const;
    void writeSdtp(QIODevice *device) const;
    void writeMdat(QIODevice *device) const;

    qint32 timescale;
    qint64 start;
    qint64 last;
    qint64 duration;
    quint32 trackId;
    quint32 sequenceNumber;
    bool video;
    QList<TaroSsfSample> samples;
    QByteArray payload;

private:
    // Common start of both add operations: false when the packet is refused before its data.
    bool takeTime(
        const AVStream *stream, const AVPacket *packet, bool asVideo, qint64 lead, qint64 *time);
    void appendSample(qint64 time, const TaroSsfSample &sample);

    bool closed = false;
};

// The packet's decode time in units of 1/timescale, moved forward by `lead` in the same units;
// a missing or negative one counts as 0.
qint64 packetDecodeTime(
    const AVStream *stream, const AVPacket *packet, qint32 timescale, qint64 lead = 0);
// How far the times of the stream whose first packet this is move forward (units of
// 1/timescale): an audio encoder's priming and a video encoder's reordering put the first
// decode times before 0, where they would be squeezed into one tick. Moved by the reordering
// delay, a key frame is decoded at its own time, where the manifest starts its fragment;
// every picture is shown that much later.
qint64 decodeLead(const AVStream *stream, const AVPacket *packet, qint32 timescale);

// H.264 NAL units behind 3- or 4-byte Annex B start codes, each put behind its length as a
// 4-byte big-endian number.
QByteArray annexBToLengthPrefixed(const quint8 *data, int size);
// The NAL units of Annex B data, in order, without their start codes.
QList<QByteArray> annexBUnits(const quint8 *data, int size);

#endif // TAROSSFFRAGMENT_H
