// Transcodes a generated 1080p30 clip through an HTTP live media at 512000 bit/s (three
// variants) with a client that fetches every segment as soon as it is made, then makes the same
// three variants with the ffmpeg tool (same x264 options, one thread per encoder, 8 s segments).
// Prints wall time, CPU time and peak memory of both, their ratios and the time to the first
// segment. Usage: bench_hls [seconds of media, default 60]
//
// bench_hls --sidecar [seconds, default 30]: the same session over the clip with and without a
// SubRip file beside it (a new two-line text every 2 s, shown half the time), runs interleaved;
// prints the wall and CPU time of both and the cost of the burn-in.

#include "av/taroavengine.h"
#include "av/taroavoutput.h"
#include "bench/benchsupport.h"
#include "core/daemon/tarodaemon.h"
#include "media/tarohttplivemedia.h"
#include "subtitle/tarosubtitleoverlay.h"
#include "subtitle/tarosubtitletrack.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <cstdio>

using TaroBench::cpuSeconds;
using TaroBench::peakKilobytes;
using TaroBench::runFfmpeg;

namespace {

const int kBandwidth = 512000;
const int kScreenWidth = 1280;
const int kScreenHeight = 720;

// The session's x264 option string as ffmpeg tool arguments for the video stream.
QStringList toolOptions(const QString &options)
{
    QStringList result;
    const QStringList words = options.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (int i = 0; i + 1 < words.size(); i += 2)
        result << words.at(i) + QStringLiteral(":v") << words.at(i + 1);
    return result;
}

// Rounds of the sidecar comparison; interleaved, so a busy machine weighs on both alike.
const int kSidecarRounds = 3;
const double kSidecarDefaultSeconds = 30.0;
// One subtitle every 2 s, shown for 1 s.
const int kSubtitlePeriod = 2;

struct SessionRun
{
    bool ok = false;
    double wall = 0.0;
    double cpu = 0.0;
    int segments = 0;
    int subtitles = 0; // items the track read
    bool burned = false; // the overlay drew some
};

// The session, with a look at its subtitles so a run that burned nothing in is not counted.
class BenchMedia : public TaroHttpLiveMedia
{
public:
    using TaroHttpLiveMedia::TaroHttpLiveMedia;
    int subtitleItems() const { return subtitleTrack->items().size(); }
    bool subtitlesDrawn() const { return subtitleOverlay->cachedFontSize() > 0.0; }
};

// One HTTP live session over the file, every segment fetched as soon as it is made.
SessionRun runSession(const QString &file)
{
    SessionRun run;
    BenchMedia media(QStringLiteral("/Shared/clip.mkv"), QFileInfo(file));
    TaroMediaSettings main;
    if (!media.lockedSetup(kScreenWidth, kScreenHeight, QStringLiteral("*"), { "*" }, kBandwidth,
            QVariantMap(), &main))
        return run;
    const double cpuBefore = cpuSeconds(RUSAGE_SELF);
    QElapsedTimer wall;
    wall.start();
    if (!media.start(0))
        return run;
    const QList<int> ids = media.outputs()->ids();
    for (int k = 0;; ++k) {
        QByteArray data;
        bool more = true;
        for (int i = ids.size() - 1; i >= 0 && more; --i)
            more = media.segment(ids.at(i), k, data, i == 0);
        if (!more)
            break;
        ++run.segments;
    }
    media.shutdown();
    run.wall = wall.elapsed() / 1000.0;
    run.cpu = cpuSeconds(RUSAGE_SELF) - cpuBefore;
    run.ok = run.segments > 0;
    run.subtitles = media.subtitleItems();
    run.burned = media.subtitlesDrawn();
    return run;
}

QByteArray subRipText(double seconds)
{
    QByteArray text;
    int number = 1;
    for (int start = 1; start + 1 <= seconds; start += kSubtitlePeriod, ++number) {
        const auto stamp = [](int second) {
            return QStringLiteral("%1:%2:%3,000")
                .arg(second / 3600, 2, 10, QLatin1Char('0'))
                .arg(second / 60 % 60, 2, 10, QLatin1Char('0'))
                .arg(second % 60, 2, 10, QLatin1Char('0'));
        };
        text += QStringLiteral("%1\n%2 --> %3\nSubtitle number %1, shown for a second\n"
                               "<i>with a second line</i> under it\n\n")
                    .arg(number)
                    .arg(stamp(start), stamp(start + 1))
                    .toUtf8();
    }
    return text;
}

int benchSidecar(const QString &root, double seconds)
{
    const QString plain = root + QStringLiteral("/plain/clip.mkv");
    const QString subtitled = root + QStringLiteral("/subtitled/clip.mkv");
    QDir().mkpath(root + QStringLiteral("/plain"));
    QDir().mkpath(root + QStringLiteral("/subtitled"));
    std::printf("generating %g s of 1920x1080 at 30 frames/s...\n", seconds);
    if (!runFfmpeg({ "-y", "-loglevel", "error", "-f", "lavfi", "-i",
            QStringLiteral("testsrc2=size=1920x1080:rate=30:duration=%1").arg(seconds), "-f",
            "lavfi", "-i",
            QStringLiteral("sine=frequency=440:sample_rate=48000:duration=%1").arg(seconds), "-c:v",
            "mpeg4", "-q:v", "3", "-c:a", "ac3", "-shortest", plain })
        || !QFile::copy(plain, subtitled)) {
        std::fprintf(stderr, "could not generate the clip\n");
        return 1;
    }
    QFile sidecar(root + QStringLiteral("/subtitled/clip.srt"));
    if (!sidecar.open(QIODevice::WriteOnly) || sidecar.write(subRipText(seconds)) < 0) {
        std::fprintf(stderr, "could not write the subtitle file\n");
        return 1;
    }
    sidecar.close();

    SessionRun without;
    SessionRun with;
    for (int round = 0; round < kSidecarRounds; ++round) {
        const SessionRun a = runSession(plain);
        const SessionRun b = runSession(subtitled);
        if (!a.ok || !b.ok) {
            std::fprintf(stderr, "a session did not stream\n");
            return 1;
        }
        if (a.burned || !b.burned || b.subtitles == 0) {
            std::fprintf(
                stderr, "subtitles were not burned in as planned (%d items read)\n", b.subtitles);
            return 1;
        }
        std::printf("round %d: without wall %.2f s CPU %.2f s, with wall %.2f s CPU %.2f s\n",
            round + 1, a.wall, a.cpu, b.wall, b.cpu);
        without.wall += a.wall;
        without.cpu += a.cpu;
        with.wall += b.wall;
        with.cpu += b.cpu;
    }
    std::printf("subtitle items burned in: %d\n", subRipText(seconds).count("-->"));
    std::printf("without subtitles: wall %.2f s, CPU %.2f s\n", without.wall, without.cpu);
    std::printf("with burned-in subtitles: wall %.2f s, CPU %.2f s\n", with.wall, with.cpu);
    std::printf("ratio (with / without): wall %.3f, CPU %.3f\n", with.wall / without.wall,
        with.cpu / without.cpu);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir root;
    TaroBench::useDataRoot(root.path());
    const bool sidecar = argc > 1 && qstrcmp(argv[1], "--sidecar") == 0;
    if (sidecar) {
        // Text is drawn with the Gui application's fonts, on the daemon's headless platform.
        TaroDaemon::useHeadlessPlatform();
        QGuiApplication app(argc, argv);
        initMediaEngine();
        return benchSidecar(root.path(),
            argc > 2 ? QString::fromLocal8Bit(argv[2]).toDouble() : kSidecarDefaultSeconds);
    }
    QCoreApplication app(argc, argv);
    const double seconds = argc > 1 ? QString::fromLocal8Bit(argv[1]).toDouble() : 60.0;

    initMediaEngine();
    const QString source = root.path() + QStringLiteral("/source.mkv");
    std::printf("generating %g s of 1920x1080 at 30 frames/s...\n", seconds);
    if (!runFfmpeg({ "-y", "-loglevel", "error", "-f", "lavfi", "-i",
            QStringLiteral("testsrc2=size=1920x1080:rate=30:duration=%1").arg(seconds), "-f",
            "lavfi", "-i",
            QStringLiteral("sine=frequency=440:sample_rate=48000:duration=%1").arg(seconds), "-c:v",
            "mpeg4", "-q:v", "3", "-c:a", "ac3", "-shortest", source })) {
        std::fprintf(stderr, "could not generate the clip\n");
        return 1;
    }

    // The session, with a client fetching as fast as segments come.
    TaroHttpLiveMedia media(QStringLiteral("/Shared/source.mkv"), QFileInfo(source));
    TaroMediaSettings main;
    if (!media.lockedSetup(kScreenWidth, kScreenHeight, QStringLiteral("*"), { "!" }, kBandwidth,
            QVariantMap(), &main)) {
        std::fprintf(stderr, "no settings for the clip\n");
        return 1;
    }
    const double cpuBefore = cpuSeconds(RUSAGE_SELF);
    QElapsedTimer wall;
    wall.start();
    if (!media.start(0)) {
        std::fprintf(stderr, "the stream did not start\n");
        return 1;
    }
    const QList<TaroAvOutput *> outputs = media.outputs()->outputs();
    const QList<int> ids = media.outputs()->ids();
    QStringList variantOptions;
    QList<QVariantMap> descriptions;
    QList<double> frameRates;
    for (TaroAvOutput *output : outputs) {
        variantOptions << output->appliedVideoOptions();
        descriptions << output->videoDescription();
        frameRates << output->videoFrameRate();
    }
    qint64 firstSegmentMs = -1;
    int segments = 0;
    qint64 bytes = 0;
    for (int k = 0;; ++k) {
        QByteArray data;
        bool more = true;
        for (int i = ids.size() - 1; i >= 0 && more; --i) {
            more = media.segment(ids.at(i), k, data, i == 0);
            bytes += data.size();
        }
        if (!more)
            break;
        if (firstSegmentMs < 0)
            firstSegmentMs = wall.elapsed();
        ++segments;
    }
    media.shutdown();
    const double ownWall = wall.elapsed() / 1000.0;
    const double ownCpu = cpuSeconds(RUSAGE_SELF) - cpuBefore;
    const long ownPeak = peakKilobytes();

    // The ffmpeg tool, the same three variants at once.
    QStringList arguments { "-y", "-hide_banner", "-benchmark", "-i", source };
    for (int i = 0; i < ids.size(); ++i) {
        const QVariantMap &video = descriptions.at(i);
        arguments << "-map"
                  << "0:v:0"
                  << "-map"
                  << "0:a:0"
                  << "-c:v"
                  << "libx264";
        arguments << toolOptions(variantOptions.at(i));
        arguments << "-threads:v"
                  << "1"
                  << "-s"
                  << QStringLiteral("%1x%2")
                         .arg(video.value("width").toInt())
                         .arg(video.value("height").toInt())
                  << "-r" << QString::number(frameRates.at(i)) << "-b:v"
                  << QString::number(video.value("bit_rate").toInt()) << "-force_key_frames"
                  << "expr:gte(t,n_forced*8)"
                  << "-c:a"
                  << "aac"
                  << "-b:a" << QString::number(main.audioBitRate) << "-ac"
                  << QString::number(main.channels) << "-ar" << QString::number(main.sampleRate)
                  << "-f"
                  << "hls"
                  << "-hls_time"
                  << "8"
                  << "-hls_list_size"
                  << "0" << root.path() + QStringLiteral("/tool%1.m3u8").arg(i);
    }
    const double childBefore = cpuSeconds(RUSAGE_CHILDREN);
    QElapsedTimer toolWall;
    toolWall.start();
    QByteArray report;
    if (!runFfmpeg(arguments, &report)) {
        std::fprintf(stderr, "the ffmpeg tool failed:\n%s\n", report.right(2000).constData());
        return 1;
    }
    const double toolTime = toolWall.elapsed() / 1000.0;
    const double toolCpu = cpuSeconds(RUSAGE_CHILDREN) - childBefore;
    const QRegularExpressionMatch rss
        = QRegularExpression(QStringLiteral("maxrss=(\\d+)")).match(QString::fromLatin1(report));
    const long toolPeak = rss.hasMatch() ? rss.captured(1).toLong() : 0;

    std::printf("variants: %d, segments: %d, bytes: %lld\n", int(ids.size()), segments,
        static_cast<long long>(bytes));
    for (int i = 0; i < ids.size(); ++i)
        std::printf("  %d: %s\n", ids.at(i), qPrintable(variantOptions.at(i)));
    std::printf("time to the first segment: %.3f s\n", firstSegmentMs / 1000.0);
    std::printf(
        "HLS session: wall %.2f s, CPU %.2f s, peak memory %ld KiB\n", ownWall, ownCpu, ownPeak);
    std::printf(
        "ffmpeg tool: wall %.2f s, CPU %.2f s, peak memory %ld KiB\n", toolTime, toolCpu, toolPeak);
    std::printf("ratio (session / tool): wall %.2f, CPU %.2f, memory %.2f\n", ownWall / toolTime,
        ownCpu / toolCpu, toolPeak ? double(ownPeak) / toolPeak : 0.0);
    return 0;
}
