// Transcodes a generated 1080p30 clip through an HTTP live media at 512000 bit/s (three
// variants) with a client that fetches every segment as soon as it is made, then makes the same
// three variants with the ffmpeg tool (same x264 options, one thread per encoder, 8 s segments).
// Prints wall time, CPU time and peak memory of both, their ratios and the time to the first
// segment. Usage: bench_hls [seconds of media, default 60]
//
// bench_hls --sidecar [seconds, default 30]: the same session over the clip without and with a
// SubRip file, an ".ass" script and a VobSub pair beside it (a new subtitle every 2 s, shown
// half the time), runs interleaved; prints the wall and CPU time of each and the cost of the
// burn-in (target for the script and the pair: at most 20 % over none).

#include "av/taroavengine.h"
#include "av/taroavoutput.h"
#include "bench/benchsupport.h"
#include "core/daemon/tarodaemon.h"
#include "media/tarohttplivemedia.h"
#include "subtitle/tarosubtitleformat.h"
#include "subtitle/tarosubtitleoverlay.h"
#include "subtitle/tarosubtitletrack.h"
#include "support/tarovobsubfixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QMap>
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
    // An ASS script stays inside libass and gives the track no items of its own.
    bool rendersImages() const
    {
        return subtitleTrack->format() && subtitleTrack->format()->rendersImages();
    }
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
    run.subtitles = media.rendersImages() ? -1 : media.subtitleItems();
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

// The same subtitles as an ASS script, "Default"/"Arial" at size 16 as players write it.
QByteArray assText(double seconds)
{
    QByteArray text = "[Script Info]\nScriptType: v4.00+\nPlayResX: 384\nPlayResY: 288\n\n"
                      "[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, "
                      "SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, "
                      "StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, "
                      "Alignment, MarginL, MarginR, MarginV, Encoding\n"
                      "Style: Default,Arial,16,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,0,0,"
                      "0,0,100,100,0,0,1,2,1,2,10,10,10,1\n\n[Events]\nFormat: Layer, Start, "
                      "End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
    int number = 1;
    for (int start = 1; start + 1 <= seconds; start += kSubtitlePeriod, ++number) {
        text += QStringLiteral("Dialogue: 0,0:%1:%2.00,0:%3:%4.00,Default,,0,0,0,,Subtitle "
                               "number %5, shown for a second\\N{\\i1}with a second line{\\i0} "
                               "under it\n")
                    .arg(start / 60, 2, 10, QLatin1Char('0'))
                    .arg(start % 60, 2, 10, QLatin1Char('0'))
                    .arg((start + 1) / 60, 2, 10, QLatin1Char('0'))
                    .arg((start + 1) % 60, 2, 10, QLatin1Char('0'))
                    .arg(number)
                    .toUtf8();
    }
    return text;
}

// The same times as DVD pictures of two text lines on a 720 x 576 index.
TaroVobSubFixture::Pair vobSubPair(double seconds)
{
    QList<TaroVobSubFixture::Picture> pictures;
    for (int start = 1; start + 1 <= seconds; start += kSubtitlePeriod) {
        TaroVobSubFixture::Picture picture;
        picture.time = start;
        picture.area = QRect(120, 470, 480, 61);
        picture.stopDelay = 1.0;
        pictures << picture;
    }
    return TaroVobSubFixture::makePair(pictures, 7, 720, 576, { "en" }, true);
}

int benchSidecar(const QString &root, double seconds)
{
    // No subtitles, then one folder per kind of subtitle file beside the same clip.
    const QStringList kinds { "plain", "srt", "ass", "vobsub" };
    const auto clipOf = [&root](const QString &kind) {
        return root + QLatin1Char('/') + kind + QStringLiteral("/clip.mkv");
    };
    for (const QString &kind : kinds)
        QDir().mkpath(root + QLatin1Char('/') + kind);
    std::printf("generating %g s of 1920x1080 at 30 frames/s...\n", seconds);
    if (!runFfmpeg({ "-y", "-loglevel", "error", "-f", "lavfi", "-i",
            QStringLiteral("testsrc2=size=1920x1080:rate=30:duration=%1").arg(seconds), "-f",
            "lavfi", "-i",
            QStringLiteral("sine=frequency=440:sample_rate=48000:duration=%1").arg(seconds), "-c:v",
            "mpeg4", "-q:v", "3", "-c:a", "ac3", "-shortest", clipOf(kinds.first()) })) {
        std::fprintf(stderr, "could not generate the clip\n");
        return 1;
    }
    for (const QString &kind : kinds.mid(1)) {
        if (!QFile::copy(clipOf(kinds.first()), clipOf(kind))) {
            std::fprintf(stderr, "could not copy the clip\n");
            return 1;
        }
    }
    const auto write = [&root](const QString &name, const QByteArray &bytes) {
        QFile file(root + QLatin1Char('/') + name);
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    };
    if (!write(QStringLiteral("srt/clip.srt"), subRipText(seconds))
        || !write(QStringLiteral("ass/clip.ass"), assText(seconds))
        || !TaroVobSubFixture::writePair(
            root + QStringLiteral("/vobsub/clip"), vobSubPair(seconds))) {
        std::fprintf(stderr, "could not write the subtitle files\n");
        return 1;
    }

    QMap<QString, SessionRun> totals;
    for (int round = 0; round < kSidecarRounds; ++round) {
        std::printf("round %d:", round + 1);
        for (const QString &kind : kinds) {
            const SessionRun run = runSession(clipOf(kind));
            if (!run.ok) {
                std::fprintf(stderr, "\nthe session with %s did not stream\n", qPrintable(kind));
                return 1;
            }
            const bool plain = kind == kinds.first();
            if (run.burned == plain || (!plain && run.subtitles == 0)) {
                std::fprintf(stderr, "\n%s: subtitles were not burned in as planned (%d items)\n",
                    qPrintable(kind), run.subtitles);
                return 1;
            }
            std::printf(" %s wall %.2f s CPU %.2f s;", qPrintable(kind), run.wall, run.cpu);
            SessionRun &total = totals[kind];
            total.wall += run.wall;
            total.cpu += run.cpu;
        }
        std::printf("\n");
    }
    std::printf("subtitles burned in a session: %d\n", subRipText(seconds).count("-->"));
    const SessionRun without = totals.value(kinds.first());
    bool met = true;
    for (const QString &kind : kinds) {
        const SessionRun total = totals.value(kind);
        std::printf("%-7s wall %.2f s, CPU %.2f s; ratio to plain: wall %.3f, CPU %.3f\n",
            qPrintable(kind), total.wall, total.cpu, total.wall / without.wall,
            total.cpu / without.cpu);
        if (kind == QLatin1String("ass") || kind == QLatin1String("vobsub"))
            met = met && total.wall <= 1.2 * without.wall;
    }
    std::printf("the script and the pair at most 20 %% over plain: %s\n", met ? "met" : "MISSED");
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
