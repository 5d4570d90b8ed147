/*
 * Makes a clip whose picture size changes twice, by encoding a small, a large and another small
 * part and joining them without encoding again. make() picks one of two ways: raw H.264 streams
 * are joined byte by byte, while the other codecs go through Matroska parts and a list file in
 * joined(). An empty path from a part ends the work with an empty result. The 50, 10 and 25
 * pictures last 3.4 s, with the large ones from 2.0 to 2.4 s.
 */
#include "support/tarogrowingclip.h"

#include "support/taromediafixtures.h"

#include <QFile>
#include <QStringList>
#include <QTextStream>

namespace {

// One part as an H.264 elementary stream; the large one compresses hard, so it is quick to
// make and small on disk.
QString part(const QString &name, const QSize &size, int pictures, int quality)
{
    // The test source never ends, so -frames:v sets the length. With repeat-headers the parameter
    // sets come again at each keyframe, which lets a decoder take up the new size after the join.
    return TaroMediaFixtures::makeClip(name,
        { "-f", "lavfi", "-i",
            QStringLiteral("testsrc2=size=%1x%2:rate=%3")
                .arg(size.width())
                .arg(size.height())
                .arg(TaroGrowingClip::kFrameRate),
            "-frames:v", QString::number(pictures), "-c:v", "libx264", "-preset", "ultrafast",
            "-crf", QString::number(quality), "-pix_fmt", "yuv420p", "-x264-params",
            "repeat-headers=1:bframes=0", "-f", "h264" });
}

// The encoder's arguments for one of the other codecs.
QStringList encoding(const QString &codec)
{
    if (codec == QLatin1String("vp9"))
        return { "-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "200k",
            "-pix_fmt", "yuv420p" };
    if (codec == QLatin1String("mjpeg"))
        return { "-c:v", "mjpeg", "-q:v", "10", "-pix_fmt", "yuvj420p" };
    if (codec == QLatin1String("png"))
        return { "-c:v", "png", "-pix_fmt", "rgb24" };
    if (codec == QLatin1String("vp8"))
        return { "-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "200k" };
    if (codec == QLatin1String("av1"))
        return { "-c:v", "libaom-av1", "-cpu-used", "8", "-usage", "realtime", "-b:v", "200k" };
    if (codec == QLatin1String("flv1"))
        return { "-c:v", "flv", "-q:v", "10" };
    // prores_ks takes 10-bit pictures, hence the pixel format; profile 0 is the one with the
    // lowest data rate.
    if (codec == QLatin1String("prores"))
        return { "-c:v", "prores_ks", "-profile:v", "0", "-pix_fmt", "yuv422p10le" };
    // An empty list marks an unknown codec, and make() then gives up before any part is made.
    return {};
}

// One part in Matroska; the large one is of one colour, so that every codec makes it quickly.
QString otherPart(const QString &codec, const QString &name, const QSize &size, int pictures)
{
    const QString source = size == TaroGrowingClip::kSmall
        ? QStringLiteral("testsrc2=size=%1x%2:rate=%3")
        : QStringLiteral("color=c=0x3060a0:size=%1x%2:rate=%3");
    return TaroMediaFixtures::makeClip(name,
        QStringList { "-f", "lavfi", "-i",
            source.arg(size.width()).arg(size.height()).arg(TaroGrowingClip::kFrameRate),
            "-frames:v", QString::number(pictures) }
            + encoding(codec));
}

// The parts joined by ffmpeg's concat demuxer, which copies each part's packets as they are.
QString joined(const QString &codec, const QSize &large, const QString &suffix)
{
    // For VP9 at 1920x1080 the tag is "vp9-1920x1080". Only the middle part and what is built from
    // it carry the size, as the small parts are the same for every large size.
    const QString tag
        = QStringLiteral("%1-%2x%3").arg(codec).arg(large.width()).arg(large.height());
    const QString first = otherPart(codec, QStringLiteral("growing-%1-first.mkv").arg(codec),
        TaroGrowingClip::kSmall, TaroGrowingClip::kFirstPictures);
    const QString middle = otherPart(codec, QStringLiteral("growing-%1-middle.mkv").arg(tag), large,
        TaroGrowingClip::kLargePictures);
    const QString last = otherPart(codec, QStringLiteral("growing-%1-last.mkv").arg(codec),
        TaroGrowingClip::kSmall, TaroGrowingClip::kLastPictures);
    if (first.isEmpty() || middle.isEmpty() || last.isEmpty())
        return QString();
    // The list goes into the folder of the first part.
    const QString list = first.left(first.lastIndexOf(QLatin1Char('/')))
        + QStringLiteral("/growing-%1.txt").arg(tag);
    QFile file(list);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QString();
    QTextStream out(&file);
    for (const QString &path : { first, middle, last })
        out << "file '" << path << "'\n";
    // The text stream has its own buffer, so it is flushed before the file is closed and ffmpeg
    // reads the list.
    out.flush();
    file.close();
    // The demuxer refuses absolute paths in a list unless -safe is 0.
    return TaroMediaFixtures::makeClip(QStringLiteral("growing-%1.%2").arg(tag, suffix),
        { "-f", "concat", "-safe", "0", "-i", list, "-c", "copy" });
}

} // namespace

QString TaroGrowingClip::make(const QString &suffix, const QSize &large, const QString &codec)
{
    // Matroska parts each have their own header, so they can't be joined as bytes like the raw
    // streams below.
    if (codec != QLatin1String("h264"))
        return encoding(codec).isEmpty() ? QString() : joined(codec, large, suffix);
    const QString tag = QStringLiteral("%1x%2").arg(large.width()).arg(large.height());
    // A higher number means stronger compression: the small parts use 23, the large one 40.
    const QString first = part(QStringLiteral("growing-first.h264"), kSmall, kFirstPictures, 23);
    const QString middle
        = part(QStringLiteral("growing-%1.h264").arg(tag), large, kLargePictures, 40);
    const QString last = part(QStringLiteral("growing-last.h264"), kSmall, kLastPictures, 23);
    if (first.isEmpty() || middle.isEmpty() || last.isEmpty())
        return QString();
    // Without B-frames each picture's time is its decoding time, which the muxers need.
    return TaroMediaFixtures::makeClip(QStringLiteral("growing-%1.%2").arg(tag, suffix),
        { "-fflags", "+genpts", "-framerate", QString::number(kFrameRate), "-f", "h264", "-i",
            QStringLiteral("concat:%1|%2|%3").arg(first, middle, last), "-c", "copy" });
}
