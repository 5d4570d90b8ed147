// Transcodes a generated 1080p30 clip through an HTTP live media at 512000 bit/s (three
// variants) with a client that fetches every segment as soon as it is made, then makes the same
// three variants with the ffmpeg tool (same x264 options, one thread per encoder, 8 s segments).
// Prints wall time, CPU time and peak memory of both, their ratios and the time to the first
// segment. Usage: bench_hls [seconds of media, default 60]
//
// bench_hls --sidecar [seconds, default 20]: the same session over a 720x576 clip without
// subtitles, with an ".ass" sidecar and with a VobSub sidecar (a subtitle every 2 s), runs
// interleaved three times each; prints the median wall and CPU time of each and their ratios to
// the run without subtitles (target: each at most 1.2).

#include "av/taroavengine.h"
#include "av/taroavoutput.h"
#include "bench/benchsupport.h"
#include "media/tarohttplivemedia.h"
#include "subtitle/tarosubtitleformat.h"
#include "subtitle/tarosubtitletrack.h"
#include "support/tarovobsubfixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <algorithm>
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

struct SessionRun
{
    bool ok = false;
    double wall = 0.0;
    double cpu = 0.0;
    QString subtitles; // the format the session's track read, "none" without one
};

// The session with a look at what its subtitle track holds.
class BenchMedia : public TaroHttpLiveMedia
{
public:
    using TaroHttpLiveMedia::TaroHttpLiveMedia;
    QString subtitleFormat() const
    {
        const TaroSubtitleFormat *format = subtitleTrack ? subtitleTrack->format() : nullptr;
        return format ? format->name() : QStringLiteral("none");
    }
};

// One session over the file, every segment of every variant fetched as soon as it is made.
SessionRun runSession(const QString &file, const QStringList &languages)
{
    SessionRun run;
    BenchMedia media(QStringLiteral("/Shared/") + QFileInfo(file).fileName(), QFileInfo(file));
    TaroMediaSettings settings;
    if (!media.lockedSetup(kScreenWidth, kScreenHeight, QStringLiteral("*"), languages, kBandwidth,
            QVariantMap(), &settings))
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
    }
    media.shutdown();
    run.subtitles = media.subtitleFormat();
    run.wall = wall.elapsed() / 1000.0;
    run.cpu = cpuSeconds(RUSAGE_SELF) - cpuBefore;
    run.ok = true;
    return run;
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0.0 : values.at(values.size() / 2);
}

QString assTime(int centiseconds)
{
    return QString::asprintf("%d:%02d:%02d.%02d", centiseconds / 360000, centiseconds / 6000 % 60,
        centiseconds / 100 % 60, centiseconds % 100);
}

// The clip three times over, in folders of its own: bare, with "clip.ass", with "clip.idx"
// and "clip.sub"; a subtitle every 2 s for 1.5 s.
bool writeSidecars(const QString &root, const QByteArray &clip, double seconds)
{
    const auto write = [](const QString &path, const QByteArray &bytes) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    };
    QByteArray script = "[Script Info]\nScriptType: v4.00+\nPlayResX: 384\nPlayResY: 288\n\n"
                        "[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, "
                        "SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, "
                        "StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, "
                        "Alignment, MarginL, MarginR, MarginV, Encoding\n"
                        "Style: Default,Arial,16,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,0,0,"
                        "0,0,100,100,0,0,1,2,1,2,10,10,10,1\n\n[Events]\nFormat: Layer, Start, "
                        "End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
    QList<TaroVobSubFixture::Picture> pictures;
    for (int i = 0; i * 2.0 < seconds; ++i) {
        script += QStringLiteral("Dialogue: 0,%1,%2,Default,,0,0,0,,Line number %3 of the film\n")
                      .arg(assTime(i * 200), assTime(i * 200 + 150))
                      .arg(i)
                      .toUtf8();
        TaroVobSubFixture::Picture picture;
        picture.time = i * 2.0;
        picture.area = QRect(120, 480, 480, 51);
        picture.stopDelay = 1.5;
        pictures << picture;
    }
    for (const char *name : { "none", "ass", "vobsub" }) {
        if (!QDir(root).mkpath(QLatin1String(name))
            || !write(
                root + QLatin1Char('/') + QLatin1String(name) + QStringLiteral("/clip.mkv"), clip))
            return false;
    }
    return write(root + QStringLiteral("/ass/clip.ass"), script)
        && TaroVobSubFixture::writePair(root + QStringLiteral("/vobsub/clip"),
            TaroVobSubFixture::makePair(pictures, 7, 720, 576, { "en" }, true));
}

int sidecarBench(const QString &root, double seconds)
{
    const QString source = root + QStringLiteral("/source.mkv");
    std::printf("generating %g s of 720x576 at 25 frames/s...\n", seconds);
    if (!runFfmpeg({ "-y", "-loglevel", "error", "-f", "lavfi", "-i",
            QStringLiteral("testsrc2=size=720x576:rate=25:duration=%1").arg(seconds), "-f", "lavfi",
            "-i", QStringLiteral("sine=frequency=440:sample_rate=48000:duration=%1").arg(seconds),
            "-c:v", "mpeg4", "-q:v", "3", "-c:a", "ac3", "-shortest", source })) {
        std::fprintf(stderr, "could not generate the clip\n");
        return 1;
    }
    QFile clip(source);
    if (!clip.open(QIODevice::ReadOnly) || !writeSidecars(root, clip.readAll(), seconds)) {
        std::fprintf(stderr, "could not write the sidecars\n");
        return 1;
    }
    const QStringList kinds { "none", "ass", "vobsub" };
    QMap<QString, QList<double>> walls;
    QMap<QString, QList<double>> cpus;
    for (int round = 0; round < 3; ++round) {
        for (const QString &kind : kinds) {
            const SessionRun run
                = runSession(root + QLatin1Char('/') + kind + QStringLiteral("/clip.mkv"), { "*" });
            if (!run.ok || run.subtitles != kind) {
                std::fprintf(stderr, "the session over %s did not run (subtitles: %s)\n",
                    qPrintable(kind), qPrintable(run.subtitles));
                return 1;
            }
            walls[kind] << run.wall;
            cpus[kind] << run.cpu;
            std::printf("  %-7s wall %.2f s, CPU %.2f s\n", qPrintable(kind), run.wall, run.cpu);
        }
    }
    const double wall = median(walls.value("none"));
    const double cpu = median(cpus.value("none"));
    bool ok = true;
    for (const QString &kind : kinds) {
        const double wallRatio = median(walls.value(kind)) / wall;
        const double cpuRatio = median(cpus.value(kind)) / cpu;
        std::printf("%-7s median wall %.2f s, CPU %.2f s; ratio to none: wall %.2f, CPU %.2f\n",
            qPrintable(kind), median(walls.value(kind)), median(cpus.value(kind)), wallRatio,
            cpuRatio);
        ok = ok && wallRatio <= 1.2;
    }
    std::printf("target: each sidecar at most 1.2 times the wall time without: %s\n",
        ok ? "met" : "MISSED");
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir root;
    TaroBench::useDataRoot(root.path());
    QCoreApplication app(argc, argv);
    const bool sidecars = argc > 1 && QByteArray(argv[1]) == "--sidecar";
    if (sidecars) {
        initMediaEngine();
        return sidecarBench(
            root.path(), argc > 2 ? QString::fromLocal8Bit(argv[2]).toDouble() : 20.0);
    }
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
