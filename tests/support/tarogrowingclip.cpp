#include "support/tarogrowingclip.h"

#include "support/taromediafixtures.h"

#include <QStringList>

namespace {

// One part as an H.264 elementary stream; the large one compresses hard, so it is quick to
// make and small on disk.
QString part(const QString &name, const QSize &size, int pictures, int quality)
{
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

} // namespace

QString TaroGrowingClip::make(const QString &suffix, const QSize &large)
{
    const QString tag = QStringLiteral("%1x%2").arg(large.width()).arg(large.height());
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
