#include "av/taroavtransportseek.h"

#include <algorithm>

extern "C" {
#include <libavutil/mathematics.h>
}

namespace {

// What one probe reads at most to find a packet with a time: the bytes up to the next one and
// the frame after it (a parser gives a frame out when the next one begins). A key frame of a
// 40 Mbit/s film takes about a megabyte; a stretch without any gives nothing there.
constexpr qint64 kProbeBytes = 4 * 1024 * 1024;
// The refining ends once it stands this close before the target: the frames between are read
// anyway, on the way from the key frame to the target.
constexpr double kNearSeconds = 1.0;
// A guess aims this much before the target, so that it tends to fall short of it, and close.
constexpr double kAimSeconds = 0.5;
// A span of the file this narrow holds a frame or two: nothing to refine in it.
constexpr qint64 kSmallestSpan = 64 * 1024;
// Probes at most: halving a terabyte to kSmallestSpan takes 24, and every other probe halves.
constexpr int kMaxProbes = 48;
// How far back the first look for a key frame goes, in the stream's seconds; each next look
// goes twice as far, up to kMaxKeyDistance.
constexpr double kFirstLookBack = 1.0;
constexpr qint64 kLeastLookBack = 256 * 1024;
// Encoders put key frames a few seconds apart (x264 at most 250 frames); a key frame further
// back than this is not looked for, and the input starts at the frame found instead.
constexpr double kMaxKeyDistance = 60.0;
// How far apart in time a muxer puts packets of different streams that lie together (FFmpeg's
// 0.7 s, a broadcaster's about a second): past this the stream sought has no packet at the
// target left to come (its pictures ended while the sound goes on).
constexpr double kInterleaveSlack = 5.0;
// Bytes a second assumed where nothing tells: a DVB channel's.
constexpr qint64 kAssumedBytesPerSecond = 1000000;

} // namespace

TaroAvTransportSeek::TaroAvTransportSeek(Reader *reader, const Layout &layout)
    : m_reader(reader)
    , m_layout(layout)
{
}

qint64 TaroAvTransportSeek::ticks(double seconds) const
{
    return av_rescale_q(qint64(seconds * 1000000), AVRational { 1, 1000000 }, m_layout.timeBase);
}

TaroAvTransportSeek::End TaroAvTransportSeek::scan(
    qint64 position, qint64 bytes, const std::function<bool(const Packet &)> &visit)
{
    bytes = std::min(bytes, kReadBudget - m_used);
    if (bytes <= 0)
        return PastLimit;
    qint64 used = 0;
    ++m_reads;
    const End end = m_reader->scan(position, bytes, visit, &used);
    m_used += std::max<qint64>(used, 0);
    return end;
}

bool TaroAvTransportSeek::probe(qint64 position, Packet *found, End *end)
{
    bool got = false;
    *end = scan(position, kProbeBytes, [&](const Packet &packet) {
        if (packet.decodeTime == kUnknown)
            return true;
        *found = packet;
        got = true;
        return false;
    });
    return got;
}

qint64 TaroAvTransportSeek::find(qint64 target, bool anyFrame)
{
    m_used = 0;
    m_reads = 0;
    m_missedKey = false;
    const qint64 size = m_layout.size;
    Point low { 0, m_layout.startTime };
    if (low.time == kUnknown) {
        Packet first;
        End end;
        if (!probe(0, &first, &end))
            return -1;
        low.time = first.decodeTime;
    }
    if (target <= low.time)
        return 0;
    Point high { size, m_layout.endTime };
    if (high.time != kUnknown && high.time <= low.time)
        high.time = kUnknown;
    // Past the stream's end is its end; a target of "the end" stays far from overflowing.
    target = std::min(target, high.time != kUnknown ? high.time : INT64_MAX / 4);

    const qint64 near = ticks(kNearSeconds);
    const qint64 aim = ticks(kAimSeconds);
    // Once a time came out of order (a clock that restarts), guesses from times mislead: the
    // span is halved instead, which still ends near a packet at the target.
    bool disordered = false;
    bool halve = false;
    for (int i = 0; i < kMaxProbes && target - low.time > near; ++i) {
        const qint64 span = high.position - low.position;
        if (span <= kSmallestSpan)
            break;
        const bool guess = !halve && !disordered && high.time != kUnknown;
        qint64 at = low.position + span / 2;
        if (guess) {
            const qint64 goal = std::min(target, high.time) - aim;
            at = low.position
                + av_rescale(std::max<qint64>(goal - low.time, 0), span, high.time - low.time);
        }
        at = std::clamp(at, low.position + kSmallestSpan / 4, high.position - kSmallestSpan / 4);
        Packet found;
        End end;
        if (!probe(at, &found, &end)) {
            // Past the stream's last packet the end is nearer; elsewhere nothing within reach
            // tells the time, and the best place so far stands.
            if (end != EndOfFile)
                break;
            high = { at, kUnknown };
            halve = false;
            continue;
        }
        const qint64 time = found.decodeTime;
        if (time < low.time || (high.time != kUnknown && time > high.time))
            disordered = true;
        if (time <= target) {
            low = { found.position, time };
            // Reading from before `high` went past it with an earlier time: its time misled.
            if (low.position >= high.position)
                high = { size, kUnknown };
        } else {
            high = { at, time };
        }
        // A guess that did not halve the span is followed by a halving.
        halve = guess && (high.position - low.position) * 2 > span;
    }
    if (anyFrame)
        return low.position;

    qint64 bytesPerSecond = kAssumedBytesPerSecond;
    const qint64 second = ticks(1.0);
    if (m_layout.endTime != kUnknown && m_layout.startTime != kUnknown
        && m_layout.endTime > m_layout.startTime && second > 0)
        bytesPerSecond
            = std::max<qint64>(av_rescale(size, second, m_layout.endTime - m_layout.startTime), 1);
    return keyFrameBefore(low, target, bytesPerSecond);
}

qint64 TaroAvTransportSeek::keyFrameBefore(const Point &low, qint64 target, qint64 bytesPerSecond)
{
    Packet best;
    bool found = false;
    // From the place found to the stream's first packet past the target.
    const qint64 beyond = target + ticks(kInterleaveSlack);
    scan(low.position, kReadBudget, [&](const Packet &packet) {
        if (!packet.sought)
            return packet.decodeTime == kUnknown || packet.decodeTime <= beyond;
        if (packet.decodeTime != kUnknown && packet.decodeTime > target)
            return false;
        if (packet.key && packet.showTime != kUnknown && packet.showTime <= target) {
            best = packet;
            found = true;
        }
        return true;
    });
    // Then ever longer stretches before it, the nearest first.
    const qint64 oldest = target - ticks(kMaxKeyDistance);
    qint64 end = low.position;
    qint64 back = std::max<qint64>(kLeastLookBack, qint64(bytesPerSecond * kFirstLookBack));
    while (!found && end > 0 && m_used < kReadBudget) {
        const qint64 start = std::max<qint64>(0, end - back);
        qint64 earliest = kUnknown;
        bool present = false;
        scan(start, end - start + kProbeBytes, [&](const Packet &packet) {
            if (packet.position >= end)
                return false;
            if (earliest == kUnknown)
                earliest = packet.decodeTime;
            present = present || packet.sought;
            if (packet.sought && packet.key && packet.showTime != kUnknown
                && packet.showTime <= target) {
                best = packet;
                found = true;
            }
            return true;
        });
        // A stretch without the stream: it is absent around the target, which the other
        // streams start at.
        if (start == 0 || !present || (earliest != kUnknown && earliest < oldest))
            break;
        end = start;
        back *= 2;
    }
    if (!found) {
        m_missedKey = true;
        return low.position;
    }
    return best.position;
}
