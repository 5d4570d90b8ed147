/*
 * Works out what a media session sends: for each stream, whether it is copied or encoded anew, and
 * with which size, rates and layout. choose() takes the source's stream properties and the
 * client's screen, bandwidth and options, and picks a row of the bandwidth ladder as the upper
 * bound. Video is decided first, because audio may be copied only beside copied video or with no
 * video at all. The picture size then follows from a box made of the row and the screen, and the
 * pixel aspect makes up for distortion from scaling. No state is kept between calls.
 */
#include "media/taromediasettings.h"

#include "av/taroavsamples.h"
#include "media/tarobandwidthprofile.h"
#include "media/taromediaflags.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/rational.h>
}

#include <algorithm>
#include <climits>
#include <cmath>
#include <numeric>

// Keys into the options map of choose(); a missing one reads as false or 0.
const char kOptionFastPlayable[] = "fast-playable";
const char kOptionSquareAspect[] = "square-aspect";
const char kOptionVideoCrf[] = "video-crf";
const char kOptionAudioBoostAc3[] = "audio-boost-ac3";
const char kOptionAudioVbr[] = "audio-vbr";
const char kOptionVideoFilter[] = "video-filter";
const char kOptionMaxThreads[] = "max-threads";

namespace {

const int kDefaultScreenWidth = 800;
const int kDefaultScreenHeight = 480;
// Stands in for a bandwidth of 0, and is also the threshold above which choose() allows videoCrf.
const int kDefaultBandwidth = 512000;
// Transcoded audio of a file without video is capped here, whatever the bandwidth.
const int kAudioOnlyRateCeiling = 300000;
const int kAudioOnlySampleRateCeiling = 48000;
const double kBoostAc3 = 2.49;
const double kBoostSurround = 1.83;

// 64 bits wide, as fit() multiplies dimensions with each other.
struct Size
{
    qint64 width;
    qint64 height;
};

// Fits width x against source height vh into the box, never enlarging.
Size fit(qint64 x, qint64 vh, qint64 boxWidth, qint64 boxHeight)
{
    // Compares the two aspect ratios by cross-multiplying, without rounding. 1920x1080 into
    // 800x480 gives 921600 > 864000, so the width binds: 800x450. 1024x768 gives 491520 < 614400,
    // so the height binds: 640x480.
    if (x * boxHeight > vh * boxWidth) {
        const qint64 width = std::min(boxWidth, x);
        return { width, width * vh / x };
    }
    const qint64 height = std::min(boxHeight, vh);
    return { x * height / vh, height };
}

qint64 evenAligned(qint64 value, bool align16)
{
    value -= value % 2;
    // A degenerate source (a line of pixels) would otherwise give an empty picture.
    value = std::max<qint64>(value, 2);
    // Rounds up, after the rounding down to even: 451 becomes 450, then 464. The result can
    // therefore be a little larger than the box.
    if (align16)
        value = (value + 15) / 16 * 16;
    return value;
}

TaroRational reduced(qint64 num, qint64 den)
{
    // The divisor is 0 only when both numbers are, and then nothing is divided.
    const qint64 divisor = std::gcd(num, den);
    if (divisor) {
        num /= divisor;
        den /= divisor;
    }
    if (den < 0) {
        num = -num;
        den = -den;
    }
    // Terms still too large for an int are replaced by the closest fraction that fits.
    if (num > INT_MAX || num < -INT_MAX || den > INT_MAX) {
        int n = 0;
        int d = 1;
        av_reduce(&n, &d, num, den, INT_MAX);
        return TaroRational(n, d);
    }
    return TaroRational(int(num), int(den));
}

TaroRational sourceAspect(const QVariantMap &video)
{
    const TaroRational sar = video.value(kStreamSampleAspectRatio).value<TaroRational>();
    // A zero or broken ratio means square pixels.
    if (sar.num > 0 && sar.den > 0)
        return sar;
    return TaroRational(1, 1);
}

// A frame rate of 0, NaN or infinity is unknown: the ladder's rate applies instead, so the
// picture pacing never divides by zero and encoders never see a zero rate.
double knownFrameRate(double rate, double fallback)
{
    return std::isfinite(rate) && rate > 0 ? rate : fallback;
}

} // namespace

// Properties missing from the map read as 0. That fails the codec and profile tests but passes
// those for level and B-frames.
bool TaroMediaSettings::canCopyVideo(const QVariantMap &video, int inputBitRate, int flags)
{
    if (video.isEmpty())
        return false;
    if (flags & StrictCopy) {
        // A known buffer size decides alone; the two bit rates are looked at only when it is
        // missing.
        const int buffer = video.value(kStreamRcBufferSize).toInt();
        if (buffer > 0) {
            if (buffer > 999999)
                return false;
        } else if (inputBitRate > 2255999 || video.value(kStreamBitRate).toInt() > 1999999) {
            return false;
        }
    }
    if (video.value(kStreamCodecId).toInt() != AV_CODEC_ID_H264)
        return false;
    // Constrained Baseline is the Baseline profile with an extra flag bit, so clearing the bit
    // lets both pass.
    const int profile = video.value(kStreamProfile).toInt() & ~FF_PROFILE_H264_CONSTRAINED;
    if (profile != FF_PROFILE_H264_BASELINE)
        return false;
    // FFmpeg gives H.264 levels times ten: 30 is level 3.0.
    if (video.value(kStreamLevel).toInt() > 30)
        return false;
    return video.value(kStreamHasBFrames).toInt() == 0;
}

bool TaroMediaSettings::canCopyAudio(const QVariantMap &audio, int flags)
{
    if (audio.isEmpty())
        return false;
    // An unknown bit rate reads as 0 and passes; choose() then fills in a substitute.
    return audio.value(kStreamCodecId).toInt() == AV_CODEC_ID_AAC
        && audio.value(kStreamProfile).toInt() == FF_PROFILE_AAC_LOW
        && audio.value(kStreamSampleRate).toInt() <= 48000
        && audio.value(kStreamChannels).toInt() <= 2
        && audio.value(kStreamBitRate).toInt() <= 320000 && !(flags & FillSilence);
}

// Returns false only for video without a positive width and height. By then `out` has been reset
// and partly filled, so it holds no usable settings.
bool TaroMediaSettings::choose(const QVariantMap &video, const QVariantMap &audio, int inputBitRate,
    int flags, int screenWidth, int screenHeight, int bandwidth, const QVariantMap &options,
    TaroMediaSettings &out)
{
    out = TaroMediaSettings();

    const bool fastPlayable = options.value(kOptionFastPlayable).toBool();
    const bool squareAspect = options.value(kOptionSquareAspect).toBool();
    const bool crf = options.value(kOptionVideoCrf).toBool();
    const bool boostAc3 = options.value(kOptionAudioBoostAc3).toBool();
    const bool vbr = options.value(kOptionAudioVbr).toBool();
    const int videoFilter = options.value(kOptionVideoFilter).toInt();
    const int maxThreads = options.value(kOptionMaxThreads).toInt();
    if (screenWidth == 0)
        screenWidth = kDefaultScreenWidth;
    if (screenHeight == 0)
        screenHeight = kDefaultScreenHeight;
    if (bandwidth == 0)
        bandwidth = kDefaultBandwidth;

    const bool hasVideo = !video.isEmpty();
    const bool hasAudio = !audio.isEmpty();
    TaroRational sar(1, 1);
    bool copyVideo = false;
    if (hasVideo) {
        out.videoFilter = videoFilter;
        out.maxThreads = maxThreads;
        copyVideo = fastPlayable && canCopyVideo(video, inputBitRate, flags);
        sar = sourceAspect(video);
    }
    bool copyAudio = false;
    // Once video is encoded anew, audio is too, even if it could be copied.
    if (hasAudio && (!hasVideo || copyVideo))
        copyAudio = fastPlayable && canCopyAudio(audio, flags);

    const TaroBandwidthProfile &row = TaroBandwidthProfile::profileFor(bandwidth);

    qint64 width = 0;
    qint64 height = 0;
    const qint64 vw = video.value(kStreamWidth).toLongLong();
    const qint64 vh = video.value(kStreamHeight).toLongLong();
    if (hasVideo) {
        if (vw <= 0 || vh <= 0)
            return false;
        // The width as shown, in square pixels: 720x576 with pixels of 64:45 is shown 1024 wide.
        const qint64 dw = std::llround(double(vw) * sar.toDouble());

        // A screen smaller than the row bounds one side, and the other may grow until the row's
        // area is used up or the screen ends. A 640x360 row on a 480x800 screen gives 230400 / 480
        // = 480, a box of 480x480; on 800x300 it gives 768x300.
        const qint64 area = qint64(row.width) * row.height;
        qint64 boxWidth = row.width;
        qint64 boxHeight = row.height;
        if (screenWidth < row.width) {
            boxWidth = screenWidth;
            boxHeight = std::min<qint64>(area / screenWidth, screenHeight);
        } else if (screenHeight < row.height) {
            boxHeight = screenHeight;
            boxWidth = std::min<qint64>(area / screenHeight, screenWidth);
        }
        if (dw < vh)
            std::swap(boxWidth, boxHeight);

        // Fits already: the size is kept, as nothing is enlarged.
        if (vw <= boxWidth && vh <= boxHeight) {
            width = vw;
            height = vh;
        } else if (squareAspect) {
            // Fitting the shown width gives square pixels. 720x576 at 64:45 goes into 640x360 as
            // 1024x576 and fills it, and the aspect computed below comes out as 1:1.
            const Size size = fit(dw, vh, boxWidth, boxHeight);
            width = size.width;
            height = size.height;
        } else if (vw > vh) {
            const Size size = fit(vw, vh, boxWidth, boxHeight);
            width = size.width;
            height = size.height;
        } else if (vw <= boxWidth) {
            // From here on the picture isn't wider than high, and the sides are bounded
            // separately. This squeezes the picture, which the pixel aspect undoes on display.
            width = vw;
            height = std::min(boxHeight * boxWidth / vw, boxHeight);
        } else if (vh > boxHeight) {
            // A 1080x1080 source in a 640x360 box becomes 640x360 with pixels of 9:16, and is
            // still shown square.
            width = boxWidth;
            height = boxHeight;
        } else {
            width = std::min(boxHeight * boxWidth / vh, boxWidth);
            height = vh;
        }
        // Rounded before the pixel aspect is computed, so the aspect accounts for the rounding
        // too.
        width = evenAligned(width, flags & Align16);
        height = evenAligned(height, flags & Align16);
    }

    // The row's figure, which may differ from what the client asked for.
    out.bandwidth = row.bandwidth;
    out.screenWidth = screenWidth;
    out.screenHeight = screenHeight;
    out.volume = 1.0;

    if (hasVideo) {
        const double sourceRate
            = knownFrameRate(video.value(kStreamFrameRate).toDouble(), row.frameRate);
        if (copyVideo) {
            out.copyVideo = true;
            // The stream's own rate comes first, then that of the whole input, then the ladder's.
            out.videoBitRate = video.value(kStreamBitRate).toInt();
            if (out.videoBitRate == 0)
                out.videoBitRate = inputBitRate;
            if (out.videoBitRate == 0)
                out.videoBitRate = row.videoBitRate;
            // Copied packets can't be scaled, so the source's size is reported and the box has no
            // say.
            out.width = int(vw);
            out.height = int(vh);
            out.frameRate = sourceRate;
            out.sampleAspectRatio = sar;
        } else {
            out.width = int(width);
            out.height = int(height);
            out.videoBitRate = row.videoBitRate;
            // The ladder only lowers the rate: with a row of 30, a source at 25 stays at 25.
            out.frameRate = std::min(row.frameRate, sourceRate);
            // Pixels stretched so the output shows the source's display aspect.
            out.sampleAspectRatio
                = reduced(qint64(sar.num) * vw * height, qint64(sar.den) * vh * width);
            // Tests the requested bandwidth, not the row's. A client that named none counts as
            // 512000 and so doesn't get it.
            out.videoCrf = crf && bandwidth > kDefaultBandwidth;
        }
    }

    if (!hasAudio)
        return true;

    const int streamBitRate = audio.value(kStreamBitRate).toInt();
    const int streamChannels = audio.value(kStreamChannels).toInt();
    const int streamSampleRate = audio.value(kStreamSampleRate).toInt();
    const quint64 streamLayout = audio.value(kStreamChannelLayout).toULongLong();
    if (copyAudio) {
        out.copyAudio = true;
        out.audioBitRate = streamBitRate;
        // Without video the input's rate is close to that of its audio; beside video it would
        // count the video as well.
        if (out.audioBitRate == 0)
            out.audioBitRate = hasVideo ? row.audioBitRate : inputBitRate;
        if (out.audioBitRate == 0)
            out.audioBitRate = row.audioBitRate;
        out.channels = streamChannels;
        out.channelLayout = streamLayout;
        out.sampleRate = streamSampleRate;
        return true;
    }

    // For a file without video, a bandwidth of 128000 gives 128000, and one of 512000 gives
    // 300000.
    const int rateCeiling
        = hasVideo ? row.audioBitRate : std::min(bandwidth, kAudioOnlyRateCeiling);
    const int sampleRateCeiling = hasVideo ? row.sampleRate : kAudioOnlySampleRateCeiling;
    // A known source rate isn't exceeded: 96000 stays 96000 under a higher ceiling. An unknown one
    // gets the ceiling itself.
    out.audioBitRate = streamBitRate ? std::min(streamBitRate, rateCeiling) : rateCeiling;
    // The source's mask describes its own channel count, so it is passed on below only if that
    // count is kept. Six channels mixed down to two pass 0 instead.
    out.channels = std::min(streamChannels, row.channels);
    // A stream without a usable mask gets the default layout of its count as well.
    out.channelLayout
        = normalChannelLayout(streamChannels == out.channels ? streamLayout : 0, out.channels);
    out.sampleRate = std::min(streamSampleRate, sampleRateCeiling);
    const QString codec = audio.value(kStreamCodec).toString();
    // These two codecs don't reach the surround branch: without the option their volume stays 1.0,
    // even with six channels.
    if (codec == QLatin1String("ac3") || codec == QLatin1String("eac3")) {
        if (boostAc3)
            out.volume = kBoostAc3;
    } else if (streamChannels > 3) {
        // Chosen by the source's channel count, not by the output's, which the row may have
        // lowered.
        out.volume = kBoostSurround;
    }
    // Set for encoded audio only, as copied audio has returned above.
    out.audioVbr = vbr;
    return true;
}
