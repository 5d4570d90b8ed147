#ifndef TAROMEDIASETTINGS_H
#define TAROMEDIASETTINGS_H

#include "av/taroavstreamkeys.h"
#include "av/tarorational.h"

#include <QVariantMap>

// The output of one media session: picture size and rate, bit rates, audio format and volume,
// and whether each stream is copied instead of transcoded. All zero until a choice is made.
struct TaroMediaSettings
{
    qint32 bandwidth = 0;
    qint32 screenWidth = 0;
    qint32 screenHeight = 0;
    qint32 width = 0;
    qint32 height = 0;
    double frameRate = 0.0;
    qint32 videoBitRate = 0;
    TaroRational sampleAspectRatio { 0, 0 };
    bool copyVideo = false;
    bool videoCrf = false;
    qint32 videoFilter = 0;
    qint32 maxThreads = 0;
    // The video encoder looks fewer pictures ahead (TaroNetMedia::kShortLookAhead): set as a
    // stream starts near the end of the memory budget.
    bool shortLookAhead = false;
    quint64 channelLayout = 0;
    qint32 channels = 0;
    qint32 sampleRate = 0;
    qint32 audioBitRate = 0;
    bool audioVbr = false;
    bool copyAudio = false;
    double volume = 0.0;

    // The choice of a session's output for one source. `video` and `audio` describe the chosen
    // streams (empty when the source has none) under the engine's kStream* keys; `inputBitRate`
    // is the source's overall bit rate. False when the video stream has no size.
    static bool choose(const QVariantMap &video, const QVariantMap &audio, int inputBitRate,
        int flags, int screenWidth, int screenHeight, int bandwidth, const QVariantMap &options,
        TaroMediaSettings &out);
    // Whether a video stream plays on the clients unchanged (H.264 Constrained/Baseline up to
    // level 3.0 without B-frames, within rate limits under StrictCopy).
    static bool canCopyVideo(const QVariantMap &video, int inputBitRate, int flags);
    // Whether an audio stream plays unchanged (AAC LC, at most 48 kHz stereo and 320 kbit/s).
    static bool canCopyAudio(const QVariantMap &audio, int flags);
};

// Keys of the option map the choice reads.
extern const char kOptionFastPlayable[];
extern const char kOptionSquareAspect[];
extern const char kOptionVideoCrf[];
extern const char kOptionAudioBoostAc3[];
extern const char kOptionAudioVbr[];
extern const char kOptionVideoFilter[];
extern const char kOptionMaxThreads[];

#endif // TAROMEDIASETTINGS_H
