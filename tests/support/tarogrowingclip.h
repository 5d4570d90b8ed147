#ifndef TAROGROWINGCLIP_H
#define TAROGROWINGCLIP_H

#include <QSize>
#include <QString>

// Clips whose pictures grow in the middle, made at test time with the ffmpeg tool: H.264 at
// 25 pictures a second without B-frames, each part starting with its own parameter sets in the
// stream, or another codec in Matroska, joined and muxed without decoding, so the container
// still names the first size.
namespace TaroGrowingClip {

constexpr int kFrameRate = 25;
constexpr int kFirstPictures = 50; // 2 s at the small size
constexpr int kLargePictures = 10; // 0.4 s at the large size
constexpr int kLastPictures = 25; // 1 s at the small size again
const QSize kSmall(160, 120);

// The clip in the container the suffix names ("mkv", "ts"; the other codecs than "h264" only
// "mkv"), with `large` pictures in the middle; empty when the tool failed. Codecs: "h264",
// "vp8", "vp9", "av1", "mjpeg", "png", "prores", "flv1" (Sorenson H.263).
QString make(
    const QString &suffix, const QSize &large, const QString &codec = QStringLiteral("h264"));

} // namespace TaroGrowingClip

#endif // TAROGROWINGCLIP_H
