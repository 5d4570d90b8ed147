// Transcodes a generated 60 s 1080p30 H.264 clip through an HTTP live media at 512000 bit/s
// (three variants) with a client that plays as a player does: the master playlist, the lowest
// variant's playlist, then segment after segment of that variant alone, each as soon as it is
// made. Against it, the anchor: the ffmpeg tool doing the same three-variant work with one
// thread per stage (x264: as many as the session's), as the session is configured:
//   ffmpeg -threads 1 -i SRC -filter_complex_threads 1
//     -filter_complex "[0:v]scale=400:224:flags=bilinear,split=3[v1][v2][v3]"
//     three video lanes -c:v libx264 -threads:v 1 and the session's x264 option string, each
//     lane's bit rate with -bt equal and -maxrate 1.5x, -force_key_frames:v
//     "expr:gte(t,n_forced*8)", -c:a aac -b:a 80000 -ar 44100 -ac 1 -threads:a 1,
//     -f hls -hls_time 8 -hls_playlist_type vod -var_stream_map "v:0,a:0 v:1,a:1 v:2,a:2"
// (sizes, rates and options are the session's own, read from its outputs).
// Before any ratio is taken, every run's played variant is read back with ffprobe: fewer
// pictures or a shorter picture or sound track than the source holds fails the bench, and the
// x264 settings the outputs carry are compared (thread counts aside). Each run is a process of
// its own, the two kinds interleaved round by round, the order turning, so a busy machine
// weighs on both alike. Measured per run: wall time, whole-process CPU (user plus system of
// every thread), peak resident memory and the time to the first segment. The session runs in
// a bare process; with --daemon-idle MIB (the resident size of an idle PlumeDaemon, which
// bench/run_perf_rounds.py measures) its peak is counted as that daemon's: its own peak less
// its resident size before the session, plus the daemon's idle size. Prints each round with
// the load, then the minimum, median and maximum of each measure and of the ratios paired by
// round. With --sessions N, N sessions run at once (in one process each) against N anchors.
// --bandwidth, --screen and --size ask for another rung, client screen and clip size: with
// "--bandwidth 10240000 --screen 1920x1080 --size 1280x720" one 720p variant, whose x264
// threads (more than one) the anchor is given too.
// Usage: bench_hls [seconds of media, default 60] [--rounds R, default 3] [--sessions N]
//                  [--source FILE: a clip made before, instead of a new one]
//                  [--daemon-idle MIB] [--session-program BENCH_HLS of another build]
//                  [--bandwidth BITS, default 512000] [--screen WxH, default 1280x720]
//                  [--size WxH of the clip made, default 1920x1080]
//        bench_hls --session FILE FOLDER [BITS WxH]: one session alone, its played variant
//                  written to FOLDER/played.ts
//
// bench_hls --sidecar [seconds, default 30]: the same session over the clip without and with a
// SubRip file, an ".ass" script and a VobSub pair beside it (a new subtitle every 2 s, shown
// half the time), runs interleaved; prints the wall and CPU time of each and the cost of the
// burn-in (target for the script and the pair: at most 20 % over none).

#include "av/taroavengine.h"
#include "av/taroavoutput.h"
#include "bench/benchsupport.h"
#include "daemon/tarodaemon.h"
#include "media/tarohttplivemedia.h"
#include "platform/taroheap.h"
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
#include <QThread>
#include <QUrl>

#include <sys/resource.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>

using TaroBench::cpuSeconds;
using TaroBench::runFfmpeg;

namespace {

// What the client asks for; the comparison may ask for other rungs and screens.
int g_bandwidth = 512000;
int g_screenWidth = 1280;
int g_screenHeight = 720;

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

// The address a player would have asked for the master playlist; only its path matters.
const QUrl kPlayUrl(QStringLiteral("http://127.0.0.1:1/video/stream"));

// Plays the started media as a player does: the master playlist, the played variant's
// playlist, then its segments in order, each fetched as soon as it is made. Variants not played
// are never asked for. Returns the segments fetched; the played bytes go to played.
int playLikeAPlayer(
    TaroHttpLiveMedia &media, const QElapsedTimer &wall, qint64 *firstMs, QByteArray *played)
{
    if (media.masterPlaylist(kPlayUrl).isEmpty())
        return 0;
    const QList<int> ids = media.outputs()->ids();
    if (ids.isEmpty())
        return 0;
    // The player plays the lowest variant.
    const int variant = ids.last();
    if (!media.mediaPlaylist(variant, kPlayUrl).contains("#EXTINF"))
        return 0;
    int segments = 0;
    for (int k = 0;; ++k) {
        QByteArray data;
        if (!media.segment(variant, k, data, true))
            break;
        if (firstMs && *firstMs < 0)
            *firstMs = wall.elapsed();
        if (played)
            *played += data;
        ++segments;
    }
    return segments;
}

// One HTTP live session over the file, played as a player plays it.
SessionRun runSession(const QString &file)
{
    SessionRun run;
    BenchMedia media(QStringLiteral("/Shared/clip.mkv"), QFileInfo(file));
    TaroMediaSettings main;
    if (!media.lockedSetup(g_screenWidth, g_screenHeight, QStringLiteral("*"), { "*" }, g_bandwidth,
            QVariantMap(), &main))
        return run;
    const double cpuBefore = cpuSeconds(RUSAGE_SELF);
    QElapsedTimer wall;
    wall.start();
    if (!media.start(0))
        return run;
    run.segments = playLikeAPlayer(media, wall, nullptr, nullptr);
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

// The rounds of the comparison by default.
const int kDefaultRounds = 3;
// How often the parent looks for the tool's first segment.
const int kPollMs = 10;

// What a session or a tool run did, as the parent measured it.
struct Measure
{
    bool ok = false;
    double wall = 0.0;
    double cpu = 0.0;
    double peakMegabytes = 0.0;
    double firstSegment = -1.0;
};

// One variant as the session made it.
struct Variant
{
    int id = 0;
    int width = 0;
    int height = 0;
    double frameRate = 0.0;
    int bitRate = 0;
    int threads = 0; // of its x264 encoder; the tool is given the same
    QString options;
};

struct Ladder
{
    QList<Variant> variants;
    int audioBitRate = 0;
    int channels = 0;
    int sampleRate = 0;
};

// Made in process once: the parameters the tool is given.
bool describeLadder(const QString &source, Ladder *ladder)
{
    TaroHttpLiveMedia media(QStringLiteral("/Shared/source.mkv"), QFileInfo(source));
    TaroMediaSettings main;
    if (!media.lockedSetup(g_screenWidth, g_screenHeight, QStringLiteral("*"), { "!" }, g_bandwidth,
            QVariantMap(), &main)
        || !media.start(0))
        return false;
    const QList<TaroAvOutput *> outputs = media.outputs()->outputs();
    const QList<int> ids = media.outputs()->ids();
    for (int i = 0; i < outputs.size(); ++i) {
        const QVariantMap video = outputs.at(i)->videoDescription();
        Variant variant;
        variant.id = ids.at(i);
        variant.width = video.value("width").toInt();
        variant.height = video.value("height").toInt();
        variant.bitRate = video.value("bit_rate").toInt();
        variant.frameRate = outputs.at(i)->videoFrameRate();
        variant.options = outputs.at(i)->appliedVideoOptions();
        const TaroVideoCodec *codec = outputs.at(i)->videoCodec();
        variant.threads = codec && codec->context() ? codec->context()->thread_count : 0;
        ladder->variants << variant;
    }
    ladder->audioBitRate = main.audioBitRate;
    ladder->channels = main.channels;
    ladder->sampleRate = main.sampleRate;
    media.shutdown();
    return !ladder->variants.isEmpty();
}

// The anchor: one decode, one bilinear scale split to the variants, one x264 thread per
// variant with the session's option string, each variant's own rates, AAC, 8 s HLS segments in
// one run whose streams the variant map pairs. Empty when the variants differ in size.
QStringList anchorCommand(const QString &source, const Ladder &ladder, const QString &folder)
{
    const int count = ladder.variants.size();
    const Variant &first = ladder.variants.first();
    QString labels;
    QStringList map;
    for (int i = 0; i < count; ++i) {
        const Variant &variant = ladder.variants.at(i);
        if (variant.width != first.width || variant.height != first.height)
            return QStringList();
        labels += QStringLiteral("[v%1]").arg(i + 1);
        map << QStringLiteral("v:%1,a:%1").arg(i);
    }
    QStringList arguments { "ffmpeg", "-y", "-hide_banner", "-nostats", "-loglevel", "error",
        "-threads", "1", "-i", source, "-filter_complex_threads", "1", "-filter_complex",
        QStringLiteral("[0:v]scale=%1:%2:flags=bilinear,split=%3%4")
            .arg(first.width)
            .arg(first.height)
            .arg(count)
            .arg(labels) };
    for (int i = 0; i < count; ++i)
        arguments << "-map" << QStringLiteral("[v%1]").arg(i + 1);
    for (int i = 0; i < count; ++i)
        arguments << "-map"
                  << "0:a:0";
    // The session's x264 threads: one per variant of a ladder, more for a single variant.
    arguments << "-c:v"
              << "libx264"
              << "-threads:v" << QString::number(qMax(1, first.threads));
    // The option string but the maximum rate, which each variant has of its own.
    const QStringList words = first.options.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (int i = 0; i + 1 < words.size(); i += 2) {
        if (words.at(i) != QLatin1String("-maxrate"))
            arguments << words.at(i) + QStringLiteral(":v") << words.at(i + 1);
    }
    for (int i = 0; i < count; ++i) {
        const int rate = ladder.variants.at(i).bitRate;
        arguments << QStringLiteral("-b:v:%1").arg(i) << QString::number(rate)
                  << QStringLiteral("-bt:v:%1").arg(i) << QString::number(rate)
                  << QStringLiteral("-maxrate:v:%1").arg(i)
                  << QString::number(qint64(rate) * 3 / 2);
    }
    arguments << "-force_key_frames:v"
              << "expr:gte(t,n_forced*8)"
              << "-c:a"
              << "aac"
              << "-b:a" << QString::number(ladder.audioBitRate) << "-ar"
              << QString::number(ladder.sampleRate) << "-ac" << QString::number(ladder.channels)
              << "-threads:a"
              << "1"
              << "-f"
              << "hls"
              << "-hls_time"
              << "8"
              << "-hls_playlist_type"
              << "vod"
              << "-var_stream_map" << map.join(QLatin1Char(' ')) << "-master_pl_name"
              << "master.m3u8"
              << "-hls_segment_filename" << folder + QStringLiteral("/anchor_%v_%03d.ts")
              << folder + QStringLiteral("/anchor_%v.m3u8");
    return arguments;
}

// The anchor's playlist of its lowest variant, the one the session's player plays.
QString anchorPlaylist(const Ladder &ladder, const QString &folder)
{
    return folder + QStringLiteral("/anchor_%1.m3u8").arg(ladder.variants.size() - 1);
}

// N runs at once; the wall time from the first start to the last end, CPU and peak memory
// summed, the first segment the latest of them.
// Session children (no playlist) report their resident size before the session: with
// daemonIdle > 0, their peaks count as one daemon serving them all, that daemon's idle size plus
// what each session added.
Measure runAtOnce(const QList<QStringList> &commands, const QStringList &outputs,
    const QStringList &playlists, double daemonIdle)
{
    Measure measure;
    QList<TaroBench::Child> children;
    const qint64 started = TaroBench::nowMs();
    for (int i = 0; i < commands.size(); ++i) {
        TaroBench::Child child;
        if (!TaroBench::spawn(commands.at(i), outputs.at(i), outputs.at(i) + ".err", &child))
            return measure;
        children << child;
    }
    QList<double> firsts;
    for (int i = 0; i < children.size(); ++i)
        firsts << -1.0;
    for (;;) {
        bool all = true;
        for (int i = 0; i < children.size(); ++i) {
            if (!playlists.value(i).isEmpty() && firsts.at(i) < 0) {
                QFile list(playlists.at(i));
                if (list.open(QIODevice::ReadOnly) && list.readAll().contains("#EXTINF"))
                    firsts[i] = (TaroBench::nowMs() - started) / 1000.0;
            }
            all = TaroBench::reap(&children[i], false) && all;
        }
        if (all)
            break;
        QThread::msleep(kPollMs);
    }
    measure.wall = (TaroBench::nowMs() - started) / 1000.0;
    measure.ok = true;
    if (daemonIdle > 0 && playlists.contains(QString()))
        measure.peakMegabytes += daemonIdle;
    for (int i = 0; i < children.size(); ++i) {
        const TaroBench::Child &child = children.at(i);
        measure.ok = measure.ok && child.ok;
        measure.cpu += child.cpu;
        double peak = child.peakKilobytes / 1024.0;
        if (playlists.value(i).isEmpty()) {
            // The session child prints its own first segment and resident size before it.
            QFile report(outputs.at(i));
            const QString text = report.open(QIODevice::ReadOnly)
                ? QString::fromLatin1(report.readAll())
                : QString();
            const auto field = [&text](const char *name) {
                const QRegularExpressionMatch match
                    = QRegularExpression(QString::fromLatin1(name) + QStringLiteral("=([0-9.]+)"))
                          .match(text);
                return match.hasMatch() ? match.captured(1).toDouble() : -1.0;
            };
            firsts[i] = field("first");
            const double idle = field("idle");
            if (daemonIdle > 0 && idle > 0)
                peak -= idle;
        }
        measure.peakMegabytes += peak;
        measure.firstSegment = qMax(measure.firstSegment, firsts.at(i));
    }
    return measure;
}

struct Spread
{
    double min = 0.0;
    double median = 0.0;
    double max = 0.0;
};

Spread spreadOf(QList<double> values)
{
    Spread spread;
    if (values.isEmpty())
        return spread;
    std::sort(values.begin(), values.end());
    spread.min = values.first();
    spread.max = values.last();
    const int n = values.size();
    spread.median = n % 2 ? values.at(n / 2) : (values.at(n / 2 - 1) + values.at(n / 2)) / 2;
    return spread;
}

void printSpread(const char *name, const QList<double> &values, const char *unit)
{
    const Spread spread = spreadOf(values);
    std::printf("  %-22s min %8.3f  median %8.3f  max %8.3f %s\n", name, spread.min, spread.median,
        spread.max, unit);
}

QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    return QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2);
}

// The child: one session played as a player plays it; the played variant is written to
// FOLDER/played.ts for the parent to read back.
int runOneSession(const QString &source, const QString &folder)
{
    // What the process holds before the session, for the parent to count it as a daemon's.
    const double idle = TaroBench::residentMegabytes();
    QElapsedTimer wall;
    wall.start();
    TaroHttpLiveMedia media(QStringLiteral("/Shared/source.mkv"), QFileInfo(source));
    TaroMediaSettings main;
    // Timed from the set-up on: the master playlist request sets up and starts the stream.
    if (!media.lockedSetup(g_screenWidth, g_screenHeight, QStringLiteral("*"), { "!" }, g_bandwidth,
            QVariantMap(), &main)
        || !media.start(0)) {
        std::fprintf(stderr, "the stream did not start\n");
        return 1;
    }
    qint64 firstMs = -1;
    QByteArray played;
    const int segments = playLikeAPlayer(media, wall, &firstMs, &played);
    media.shutdown();
    QFile file(folder + QStringLiteral("/played.ts"));
    if (!file.open(QIODevice::WriteOnly) || file.write(played) != played.size()) {
        std::fprintf(stderr, "can't write %s\n", qPrintable(file.fileName()));
        return 1;
    }
    std::printf("first=%.3f segments=%d bytes=%lld idle=%.1f\n", firstMs / 1000.0, segments,
        static_cast<long long>(played.size()), idle);
    return segments > 0 ? 0 : 1;
}

// What a file holds, as ffprobe reads its packets: pictures, and the span of the picture and
// sound tracks from the first packet's start to the last one's end.
struct Holding
{
    bool ok = false;
    int pictures = 0;
    double videoSeconds = 0.0;
    double audioSeconds = 0.0;
};

bool probeTrack(const QString &file, const char *track, int *packets, double *seconds)
{
    QProcess probe;
    probe.start(QStringLiteral("ffprobe"),
        { "-v", "error", "-select_streams", track, "-show_entries", "packet=pts_time,duration_time",
            "-of", "csv=p=0", file });
    if (!probe.waitForFinished(-1) || probe.exitStatus() != QProcess::NormalExit
        || probe.exitCode() != 0) {
        std::fprintf(
            stderr, "ffprobe %s: %s\n", qPrintable(file), probe.readAllStandardError().constData());
        return false;
    }
    double first = qQNaN();
    double end = qQNaN();
    *packets = 0;
    for (const QByteArray &line : probe.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> fields = line.trimmed().split(',');
        bool ok = false;
        const double pts = fields.value(0).toDouble(&ok);
        if (!ok)
            continue;
        const double duration = fields.value(1).toDouble();
        ++*packets;
        first = std::isnan(first) ? pts : qMin(first, pts);
        end = std::isnan(end) ? pts + duration : qMax(end, pts + duration);
    }
    *seconds = *packets > 0 ? end - first : 0.0;
    return true;
}

Holding holdingOf(const QString &file)
{
    Holding holding;
    int audioPackets = 0;
    holding.ok = probeTrack(file, "v:0", &holding.pictures, &holding.videoSeconds)
        && probeTrack(file, "a:0", &audioPackets, &holding.audioSeconds);
    return holding;
}

// Less media than the source holds: one picture's time and an AAC frame of slack.
const double kSpanSlack = 0.05;

// False, loudly, when the output holds fewer pictures or a shorter track than the source.
bool holdsTheSource(const char *who, const QString &file, const Holding &source)
{
    const Holding out = holdingOf(file);
    if (!out.ok) {
        std::fprintf(stderr, "%s: %s can't be read back\n", who, qPrintable(file));
        return false;
    }
    if (out.pictures < source.pictures || out.videoSeconds < source.videoSeconds - kSpanSlack
        || out.audioSeconds < source.audioSeconds - kSpanSlack) {
        std::fprintf(stderr,
            "UNEQUAL WORK: %s made %d pictures, %.3f s of video, %.3f s of sound; the source "
            "holds %d pictures, %.3f s of video, %.3f s of sound (%s)\n",
            who, out.pictures, out.videoSeconds, out.audioSeconds, source.pictures,
            source.videoSeconds, source.audioSeconds, qPrintable(file));
        return false;
    }
    std::printf("  %s holds %d pictures, %.3f s of video, %.3f s of sound\n", who, out.pictures,
        out.videoSeconds, out.audioSeconds);
    return true;
}

// The x264 settings an encoded stream carries in its first picture, word by word.
QMap<QString, QString> x264Settings(const QString &file)
{
    QMap<QString, QString> settings;
    QProcess tool;
    tool.start(QStringLiteral("ffmpeg"),
        { "-hide_banner", "-v", "error", "-i", file, "-map", "0:v:0", "-c", "copy", "-frames:v",
            "1", "-f", "h264", "-" });
    if (!tool.waitForFinished(-1))
        return settings;
    const QByteArray out = tool.readAllStandardOutput();
    const int at = out.indexOf("options: ");
    if (at < 0)
        return settings;
    int end = at + 9;
    while (end < out.size() && out.at(end) >= ' ' && out.at(end) <= '~')
        ++end;
    for (const QByteArray &word : out.mid(at + 9, end - at - 9).split(' ')) {
        const int equals = word.indexOf('=');
        if (equals > 0)
            settings.insert(
                QString::fromLatin1(word.left(equals)), QString::fromLatin1(word.mid(equals + 1)));
    }
    return settings;
}

// The settings that depend on the thread count alone, which each side chooses for itself.
bool threadSetting(const QString &key)
{
    return key == QLatin1String("threads") || key == QLatin1String("lookahead_threads")
        || key == QLatin1String("sliced_threads");
}

// False, loudly, when the tool's x264 settings differ from the session's but for threads.
bool sameSettings(const char *who, const QString &session, const QString &tool)
{
    const QMap<QString, QString> a = x264Settings(session);
    const QMap<QString, QString> b = x264Settings(tool);
    if (a.isEmpty() || b.isEmpty()) {
        std::fprintf(stderr, "%s: no x264 settings in %s or %s\n", who, qPrintable(session),
            qPrintable(tool));
        return false;
    }
    QStringList differ;
    QStringList keys = a.keys() + b.keys();
    keys.removeDuplicates();
    for (const QString &key : qAsConst(keys)) {
        if (!threadSetting(key) && a.value(key) != b.value(key))
            differ << QStringLiteral("%1=%2/%3").arg(key, a.value(key), b.value(key));
    }
    if (!differ.isEmpty()) {
        std::fprintf(stderr, "%s: x264 settings differ (session/tool): %s\n", who,
            qPrintable(differ.join(QLatin1Char(' '))));
        return false;
    }
    std::printf("%s: x264 settings equal but for threads (session %s, tool %s)\n", who,
        qPrintable(a.value(QStringLiteral("threads"))),
        qPrintable(b.value(QStringLiteral("threads"))));
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 2 && qstrcmp(argv[1], "--session") == 0) {
        if (argc > 5) {
            g_bandwidth = QByteArray(argv[4]).toInt();
            const QList<QByteArray> screen = QByteArray(argv[5]).split('x');
            g_screenWidth = screen.value(0).toInt();
            g_screenHeight = screen.value(1).toInt();
        }
        // The heap as the daemon sets it up.
        limitHeapArenas(TaroDaemon::kHeapArenas);
        mapLargeBlocksApart(TaroDaemon::kHeapMappedBlockBytes);
        QTemporaryDir root;
        TaroBench::useDataRoot(root.path());
        QCoreApplication app(argc, argv);
        initMediaEngine();
        return runOneSession(QString::fromLocal8Bit(argv[2]),
            argc > 3 ? QString::fromLocal8Bit(argv[3]) : QDir::currentPath());
    }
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
    double seconds = 60.0;
    int rounds = kDefaultRounds;
    int sessions = 1;
    double daemonIdle = 0.0;
    QString size = QStringLiteral("1920x1080");
    // Another build's bench_hls for the sessions, to compare builds in the same rounds.
    QString sessionProgram = QCoreApplication::applicationFilePath();
    QString source = root.path() + QStringLiteral("/source.mkv");
    bool generate = true;
    const QStringList arguments = app.arguments();
    for (int i = 1; i < arguments.size(); ++i) {
        if (arguments.at(i) == QLatin1String("--rounds") && i + 1 < arguments.size())
            rounds = qMax(1, arguments.at(++i).toInt());
        else if (arguments.at(i) == QLatin1String("--sessions") && i + 1 < arguments.size())
            sessions = qMax(1, arguments.at(++i).toInt());
        else if (arguments.at(i) == QLatin1String("--source") && i + 1 < arguments.size())
            source = arguments.at(++i), generate = false;
        else if (arguments.at(i) == QLatin1String("--daemon-idle") && i + 1 < arguments.size())
            daemonIdle = arguments.at(++i).toDouble();
        else if (arguments.at(i) == QLatin1String("--session-program") && i + 1 < arguments.size())
            sessionProgram = arguments.at(++i);
        else if (arguments.at(i) == QLatin1String("--bandwidth") && i + 1 < arguments.size())
            g_bandwidth = arguments.at(++i).toInt();
        else if (arguments.at(i) == QLatin1String("--screen") && i + 1 < arguments.size()) {
            const QStringList screen = arguments.at(++i).split(QLatin1Char('x'));
            g_screenWidth = screen.value(0).toInt();
            g_screenHeight = screen.value(1).toInt();
        } else if (arguments.at(i) == QLatin1String("--size") && i + 1 < arguments.size())
            size = arguments.at(++i);
        else
            seconds = arguments.at(i).toDouble();
    }

    initMediaEngine();
    if (generate)
        std::printf("generating %g s of %s H.264 at 30 frames/s...\n", seconds, qPrintable(size));
    if (generate
        && !runFfmpeg({ "-y", "-loglevel", "error", "-f", "lavfi", "-i",
            QStringLiteral("testsrc2=size=%1:rate=30:duration=%2").arg(size).arg(seconds), "-f",
            "lavfi", "-i",
            QStringLiteral("sine=frequency=440:sample_rate=48000:duration=%1").arg(seconds), "-c:v",
            "libx264", "-preset", "veryfast", "-crf", "20", "-g", "60", "-pix_fmt", "yuv420p",
            "-c:a", "aac", "-b:a", "128k", "-shortest", source })) {
        std::fprintf(stderr, "could not generate the clip\n");
        return 1;
    }
    Ladder ladder;
    if (!describeLadder(source, &ladder)) {
        std::fprintf(stderr, "the stream did not start\n");
        return 1;
    }
    std::printf("variants: %d; audio AAC %d bit/s, %d channels at %d Hz\n",
        int(ladder.variants.size()), ladder.audioBitRate, ladder.channels, ladder.sampleRate);
    for (const Variant &variant : ladder.variants)
        std::printf("  %d: %dx%d at %g frames/s, %d bit/s, %d x264 thread(s): %s\n", variant.id,
            variant.width, variant.height, variant.frameRate, variant.bitRate, variant.threads,
            qPrintable(variant.options));
    const Holding held = holdingOf(source);
    if (!held.ok || held.pictures == 0) {
        std::fprintf(stderr, "the source can't be read back\n");
        return 1;
    }
    std::printf("source: %d pictures, %.3f s of video, %.3f s of sound\n", held.pictures,
        held.videoSeconds, held.audioSeconds);
    const QStringList anchor = anchorCommand(source, ladder, root.path() + "/anchor");
    if (anchor.isEmpty()) {
        std::fprintf(stderr, "the variants differ in size: no one-scale anchor\n");
        return 1;
    }
    std::printf("anchor: %s\n", qPrintable(anchor.join(QLatin1Char(' '))));
    if (daemonIdle > 0)
        std::printf("session peak counted on an idle daemon of %.1f MiB\n", daemonIdle);
    else
        std::printf("session peak of the bare process (no --daemon-idle)\n");
    std::printf("%d round(s) of %d session(s) against %d anchor(s); load before: %s\n", rounds,
        sessions, sessions, qPrintable(loadAverage()));

    const QString self = sessionProgram;
    std::printf("sessions run by %s\n", qPrintable(self));
    const int kinds = 2; // session, anchor
    const char *names[kinds] = { "HLS session", "anchor" };
    QList<double> walls[kinds], cpus[kinds], peaks[kinds], firsts[kinds];
    QList<double> wallRatios, cpuRatios, peakRatios;
    for (int round = 0; round < rounds; ++round) {
        Measure measures[kinds];
        QString played[kinds]; // the first run's played variant, per kind
        // Turn which goes first.
        for (int step = 0; step < kinds; ++step) {
            const int kind = (round + step) % kinds;
            QList<QStringList> commands;
            QStringList outputs;
            QStringList playlists;
            QStringList plays;
            for (int n = 0; n < sessions; ++n) {
                const QString folder
                    = root.path() + QStringLiteral("/r%1k%2n%3").arg(round).arg(kind).arg(n);
                QDir().mkpath(folder);
                outputs << folder + QStringLiteral("/report.txt");
                if (kind == 0) {
                    commands << QStringList { self, "--session", source, folder,
                        QString::number(g_bandwidth),
                        QStringLiteral("%1x%2").arg(g_screenWidth).arg(g_screenHeight) };
                    playlists << QString();
                    plays << folder + QStringLiteral("/played.ts");
                } else {
                    commands << anchorCommand(source, ladder, folder);
                    playlists << anchorPlaylist(ladder, folder);
                    plays << playlists.last();
                }
            }
            measures[kind] = runAtOnce(commands, outputs, playlists, daemonIdle);
            if (!measures[kind].ok) {
                std::fprintf(stderr, "the %s run failed; see %s\n", names[kind],
                    qPrintable(outputs.first() + ".err"));
                return 1;
            }
            // No ratio over unequal work: every run must hold the whole source.
            for (const QString &play : qAsConst(plays)) {
                if (!holdsTheSource(names[kind], play, held))
                    return 1;
            }
            played[kind] = plays.first();
        }
        if (round == 0 && !sameSettings(names[1], played[0], played[1]))
            return 1;
        for (int kind = 0; kind < kinds; ++kind) {
            walls[kind] << measures[kind].wall;
            cpus[kind] << measures[kind].cpu;
            peaks[kind] << measures[kind].peakMegabytes;
            firsts[kind] << measures[kind].firstSegment;
        }
        wallRatios << measures[0].wall / measures[1].wall;
        cpuRatios << measures[0].cpu / measures[1].cpu;
        peakRatios << measures[0].peakMegabytes / measures[1].peakMegabytes;
        std::printf("round %d:", round + 1);
        for (int kind = 0; kind < kinds; ++kind)
            std::printf(" %s wall %.2f s CPU %.2f s peak %.0f MiB first %.2f s;", names[kind],
                measures[kind].wall, measures[kind].cpu, measures[kind].peakMegabytes,
                measures[kind].firstSegment);
        std::printf(" CPU ratio %.3f, peak ratio %.3f; load %s\n", cpuRatios.last(),
            peakRatios.last(), qPrintable(loadAverage()));
        std::fflush(stdout);
    }
    for (int kind = 0; kind < kinds; ++kind) {
        std::printf("%s (%d at once):\n", names[kind], sessions);
        printSpread("wall", walls[kind], "s");
        printSpread("CPU", cpus[kind], "s");
        printSpread("peak memory", peaks[kind], "MiB");
        printSpread("first segment", firsts[kind], "s");
    }
    std::printf(
        "ratio session / anchor, paired by round (equal work checked), %d at once:\n", sessions);
    printSpread("wall", wallRatios, "");
    printSpread("CPU", cpuRatios, "");
    printSpread("peak memory", peakRatios, "");
    std::printf("load after: %s\n", qPrintable(loadAverage()));
    return 0;
}
