#ifndef TAROMEDIAFRAME_H
#define TAROMEDIAFRAME_H

#include "av/taroavpacket.h"
#include "av/taroavpicture.h"
#include "av/taroavsamples.h"

// What a session's decoder thread queues for its encoder thread: one converted picture, one
// converted sample buffer or one copied packet. All three null marks the end of the input.
// Copies share the handles.
struct TaroMediaFrame
{
    TaroAvPicture picture;
    TaroAvSamples samples;
    TaroAvPacket packet;

    bool isEnd() const { return picture.isNull() && samples.isNull() && packet.isNull(); }
};

#endif // TAROMEDIAFRAME_H
