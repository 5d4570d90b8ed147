#ifndef TAROAVTRANSPORTSEEK_H
#define TAROAVTRANSPORTSEEK_H

#include <QtGlobal>

#include <functional>

extern "C" {
#include <libavutil/rational.h>
}

// Finds where to read a transport stream from to reach a time of one of its streams: a first
// guess from its bytes per second, refined by a few short reads, then the last key frame at or
// before the time. FFmpeg's own search may walk such a file packet by packet where its stamps
// mislead it, reading it several times over; this one reads a bounded part of the file whatever
// its length, its bit rate or its clock. One thread.
class TaroAvTransportSeek
{
public:
    static constexpr qint64 kUnknown = INT64_MIN;
    // What one search may read of the file, its reads together: a few probes of a frame or two
    // each, and key frame intervals of a 40 Mbit/s film (5 MB a second) behind the time. A file
    // that asks for more starts at the best place found so far.
    static constexpr qint64 kReadBudget = 32 * 1024 * 1024;

    // A packet as reading from a position finds it. Packets of the other streams read tell the
    // time too, where the stream sought has none (its pictures stop while the sound goes on).
    struct Packet
    {
        qint64 position = -1; // where reading finds this packet first again
        qint64 decodeTime = kUnknown; // in the stream's time base: its dts, else its pts
        qint64 showTime = kUnknown; // its pts, else its dts
        bool key = false;
        bool sought = false; // of the stream sought
    };

    enum End { Stopped, PastLimit, EndOfFile, Failed };

    // Reads the file for the search: the demuxer, or a fake in tests.
    class Reader
    {
    public:
        virtual ~Reader() = default;
        // Reads from `position` on, at most about `bytes` of the file, handing each packet read
        // that has a time, in the time base of the stream sought, to `visit` until it answers
        // false; `*used` is what it read of the file.
        virtual End scan(qint64 position, qint64 bytes,
            const std::function<bool(const Packet &)> &visit, qint64 *used)
            = 0;
    };

    // What is known of the file before reading: its size, and the first and last times of the
    // stream in its time base (kUnknown when not known).
    struct Layout
    {
        qint64 size = 0;
        qint64 startTime = kUnknown;
        qint64 endTime = kUnknown;
        AVRational timeBase = { 1, 90000 };
    };

    TaroAvTransportSeek(Reader *reader, const Layout &layout);

    // The position to read from for the stream's first packet to be the last key frame at or
    // before `target` (with `anyFrame`, a packet within a second before it); the file's start
    // for a target before its first time; -1 when the file gives no time to go by.
    qint64 find(qint64 target, bool anyFrame);

    // What the last search read of the file, and in how many reads.
    qint64 bytesRead() const { return m_used; }
    int reads() const { return m_reads; }
    // The last search found no key frame it could reach and starts at another frame.
    bool missedKeyFrame() const { return m_missedKey; }

private:
    struct Point
    {
        qint64 position;
        qint64 time; // decode time; kUnknown
    };

    End scan(qint64 position, qint64 bytes, const std::function<bool(const Packet &)> &visit);
    // The first packet with a time from `position` on.
    bool probe(qint64 position, Packet *found, End *end);
    qint64 ticks(double seconds) const;
    qint64 keyFrameBefore(const Point &low, qint64 target, qint64 bytesPerSecond);

    Reader *m_reader;
    const Layout m_layout;
    qint64 m_used = 0;
    int m_reads = 0;
    bool m_missedKey = false;
};

#endif // TAROAVTRANSPORTSEEK_H
