#ifndef TAROAVINTERLEAVER_H
#define TAROAVINTERLEAVER_H

#include "av/taroavhandles.h"

#include <QtGlobal>

#include <deque>
#include <functional>

struct AVFormatContext;
struct AVPacket;

// The muxer's interleaving for an output whose writes a driver takes: packets wait in stamp order
// until every stream has one queued or the queue spans too long, after the stamp checks the
// muxer's own interleaving would make. One thread.
class TaroAvInterleaver
{
public:
    // Writes one packet as the muxer would; FFmpeg's result.
    using Write = std::function<int(AVPacket *packet)>;

    TaroAvInterleaver();

    void clear();
    bool isEmpty() const { return m_queue.empty(); }
    // Checks and queues the packet (left blank), then writes what is due. Answers FFmpeg's
    // result: AVERROR(EINVAL) for stamps the muxer would refuse.
    int add(AVFormatContext *context, AVPacket *packet, const Write &write);
    // Writes what is due, or everything; the last failure, else 0.
    int release(AVFormatContext *context, bool all, const Write &write);

private:
    std::deque<TaroAv::PacketPtr> m_queue; // in stamp order
    qint64 m_lastDts[2]; // each stream's last decode stamp
};

#endif // TAROAVINTERLEAVER_H
