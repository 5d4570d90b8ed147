// Transcodes a generated 1080p30 clip through an HTTP live media at 512000 bit/s (three
// variants) with a client that fetches every segment as soon as it is made, against the ffmpeg
// tool doing the same work: one decode, one scale per variant size with the same flags, split to
// the variants, the same x264 options on every variant (rate limits and thread count included),
// the same audio channels and rate in AAC, 8 s HLS segments. Each run is a process of its own,
// the two kinds interleaved round by round so a busy machine weighs on both alike; prints the
// minimum, median and maximum of wall time, CPU time, peak memory and the time to the first
// segment, and of the paired ratios. With --sessions N, N sessions run at once against N tools.
// Usage: bench_hls [seconds of media, default 60] [--rounds R, default 3] [--sessions N]
//        bench_hls --session FILE [FOLDER]: one session alone, its variants written to FOLDER
//                  [--source FILE: a clip made before, instead of a new one]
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
#include <QThread>

#include <sys/resource.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cstdio>

using TaroBench::cpuSeconds;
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
    if (!media.lockedSetup(kScreenWidth, kScreenHeight, QStringLiteral("*"), { "!" }, kBandwidth,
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

// The ffmpeg tool doing the session's work: one decode, one scale per distinct size, split.
QStringList toolCommand(const QString &source, const Ladder &ladder, const QString &folder)
{
    QStringList sizes;
    for (const Variant &variant : ladder.variants) {
        const QString size = QStringLiteral("%1:%2").arg(variant.width).arg(variant.height);
        if (!sizes.contains(size))
            sizes << size;
    }
    QString graph = QStringLiteral("[0:v]split=%1").arg(sizes.size());
    for (int s = 0; s < sizes.size(); ++s)
        graph += QStringLiteral("[in%1]").arg(s);
    if (sizes.size() == 1)
        graph = QStringLiteral("[0:v]null[in0]");
    for (int s = 0; s < sizes.size(); ++s) {
        QStringList labels;
        for (int i = 0; i < ladder.variants.size(); ++i) {
            const Variant &variant = ladder.variants.at(i);
            if (QStringLiteral("%1:%2").arg(variant.width).arg(variant.height) == sizes.at(s))
                labels << QStringLiteral("[v%1]").arg(i);
        }
        // The session scales 1080p to these sizes with the bilinear filter.
        graph += QStringLiteral(";[in%1]scale=%2:flags=bilinear,split=%3%4")
                     .arg(s)
                     .arg(sizes.at(s))
                     .arg(labels.size())
                     .arg(labels.join(QString()));
    }
    QStringList arguments { "ffmpeg", "-y", "-hide_banner", "-nostats", "-loglevel", "error",
        "-i", source, "-filter_complex", graph };
    for (int i = 0; i < ladder.variants.size(); ++i) {
        const Variant &variant = ladder.variants.at(i);
        arguments << "-map" << QStringLiteral("[v%1]").arg(i) << "-map"
                  << "0:a:0"
                  << "-c:v"
                  << "libx264";
        arguments << toolOptions(variant.options);
        arguments << "-threads:v" << QString::number(qMax(1, variant.threads)) << "-r"
                  << QString::number(variant.frameRate) << "-b:v"
                  << QString::number(variant.bitRate) << "-force_key_frames"
                  << "expr:gte(t,n_forced*8)"
                  << "-c:a"
                  << "aac"
                  << "-b:a" << QString::number(ladder.audioBitRate) << "-ac"
                  << QString::number(ladder.channels) << "-ar" << QString::number(ladder.sampleRate)
                  << "-f"
                  << "hls"
                  << "-hls_time"
                  << "8"
                  << "-hls_list_size"
                  << "0" << folder + QStringLiteral("/tool%1.m3u8").arg(i);
    }
    return arguments;
}

// N runs at once; the wall time from the first start to the last end, CPU and peak memory
// summed, the first segment the latest of them.
Measure runAtOnce(const QList<QStringList> &commands, const QStringList &outputs,
    const QStringList &playlists)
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
    for (int i = 0; i < children.size(); ++i) {
        const TaroBench::Child &child = children.at(i);
        measure.ok = measure.ok && child.ok;
        measure.cpu += child.cpu;
        measure.peakMegabytes += child.peakKilobytes / 1024.0;
        if (playlists.value(i).isEmpty()) {
            // The session child prints its own.
            QFile report(outputs.at(i));
            double first = -1.0;
            if (report.open(QIODevice::ReadOnly)) {
                const QRegularExpressionMatch match
                    = QRegularExpression(QStringLiteral("first=([0-9.]+)"))
                          .match(QString::fromLatin1(report.readAll()));
                if (match.hasMatch())
                    first = match.captured(1).toDouble();
            }
            firsts[i] = first;
        }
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
    std::printf("  %-22s min %8.3f  median %8.3f  max %8.3f %s\n", name, spread.min,
        spread.median, spread.max, unit);
}

QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    return QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2);
}

// The child: one session with a client fetching as fast as segments come; with a folder, each
// variant's segments are written there one after the other (v0.ts, v1.ts, ...) to compare.
int runOneSession(const QString &source, const QString &folder)
{
    QElapsedTimer wall;
    wall.start();
    TaroHttpLiveMedia media(QStringLiteral("/Shared/source.mkv"), QFileInfo(source));
    TaroMediaSettings main;
    // Timed from the set-up on: the master playlist request sets up and starts the stream.
    if (!media.lockedSetup(kScreenWidth, kScreenHeight, QStringLiteral("*"), { "!" }, kBandwidth,
            QVariantMap(), &main)
        || !media.start(0)) {
        std::fprintf(stderr, "the stream did not start\n");
        return 1;
    }
    const QList<int> ids = media.outputs()->ids();
    qint64 firstMs = -1;
    int segments = 0;
    qint64 bytes = 0;
    QList<QByteArray> streams;
    for (int i = 0; i < ids.size(); ++i)
        streams << QByteArray();
    for (int k = 0;; ++k) {
        QByteArray data;
        bool more = true;
        for (int i = ids.size() - 1; i >= 0 && more; --i) {
            more = media.segment(ids.at(i), k, data, i == 0);
            bytes += data.size();
            if (more && !folder.isEmpty())
                streams[i] += data;
        }
        if (!more)
            break;
        if (firstMs < 0)
            firstMs = wall.elapsed();
        ++segments;
    }
    media.shutdown();
    for (int i = 0; i < streams.size() && !folder.isEmpty(); ++i) {
        QFile file(folder + QStringLiteral("/v%1.ts").arg(i));
        if (!file.open(QIODevice::WriteOnly) || file.write(streams.at(i)) != streams.at(i).size())
            return 1;
    }
    std::printf("first=%.3f segments=%d bytes=%lld\n", firstMs / 1000.0, segments,
        static_cast<long long>(bytes));
    return segments > 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 2 && qstrcmp(argv[1], "--session") == 0) {
        QTemporaryDir root;
        TaroBench::useDataRoot(root.path());
        QCoreApplication app(argc, argv);
        initMediaEngine();
        return runOneSession(QString::fromLocal8Bit(argv[2]),
            argc > 3 ? QString::fromLocal8Bit(argv[3]) : QString());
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
        else
            seconds = arguments.at(i).toDouble();
    }

    initMediaEngine();
    if (generate)
        std::printf("generating %g s of 1920x1080 at 30 frames/s...\n", seconds);
    if (generate
        && !runFfmpeg({ "-y", "-loglevel", "error", "-f", "lavfi", "-i",
            QStringLiteral("testsrc2=size=1920x1080:rate=30:duration=%1").arg(seconds), "-f",
            "lavfi", "-i",
            QStringLiteral("sine=frequency=440:sample_rate=48000:duration=%1").arg(seconds), "-c:v",
            "mpeg4", "-q:v", "3", "-c:a", "ac3", "-shortest", source })) {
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
    const QStringList example = toolCommand(source, ladder, root.path() + "/tool");
    std::printf("tool: %s\n", qPrintable(example.join(QLatin1Char(' '))));
    std::printf("%d round(s) of %d session(s) against %d tool(s); load before: %s\n", rounds,
        sessions, sessions, qPrintable(loadAverage()));

    const QString self = QCoreApplication::applicationFilePath();
    QList<double> walls[2], cpus[2], peaks[2], firsts[2];
    QList<double> wallRatios, cpuRatios, peakRatios;
    for (int round = 0; round < rounds; ++round) {
        Measure measures[2]; // session, tool
        // Alternate which goes first.
        for (int step = 0; step < 2; ++step) {
            const int kind = (round + step) % 2;
            QList<QStringList> commands;
            QStringList outputs;
            QStringList playlists;
            for (int n = 0; n < sessions; ++n) {
                const QString folder
                    = root.path() + QStringLiteral("/r%1k%2n%3").arg(round).arg(kind).arg(n);
                QDir().mkpath(folder);
                outputs << folder + QStringLiteral("/report.txt");
                if (kind == 0) {
                    commands << QStringList { self, "--session", source };
                    playlists << QString();
                } else {
                    commands << toolCommand(source, ladder, folder);
                    playlists << folder + QStringLiteral("/tool0.m3u8");
                }
            }
            measures[kind] = runAtOnce(commands, outputs, playlists);
            if (!measures[kind].ok) {
                std::fprintf(stderr, "the %s run failed; see %s\n",
                    kind == 0 ? "session" : "tool", qPrintable(outputs.first() + ".err"));
                return 1;
            }
        }
        for (int kind = 0; kind < 2; ++kind) {
            walls[kind] << measures[kind].wall;
            cpus[kind] << measures[kind].cpu;
            peaks[kind] << measures[kind].peakMegabytes;
            firsts[kind] << measures[kind].firstSegment;
        }
        wallRatios << measures[0].wall / measures[1].wall;
        cpuRatios << measures[0].cpu / measures[1].cpu;
        peakRatios << measures[0].peakMegabytes / measures[1].peakMegabytes;
        std::printf("round %d: session wall %.2f s CPU %.2f s peak %.0f MiB first %.2f s; "
                    "tool wall %.2f s CPU %.2f s peak %.0f MiB first %.2f s; load %s\n",
            round + 1, measures[0].wall, measures[0].cpu, measures[0].peakMegabytes,
            measures[0].firstSegment, measures[1].wall, measures[1].cpu,
            measures[1].peakMegabytes, measures[1].firstSegment, qPrintable(loadAverage()));
    }
    const char *names[2] = { "HLS session", "ffmpeg tool" };
    for (int kind = 0; kind < 2; ++kind) {
        std::printf("%s (%d at once):\n", names[kind], sessions);
        printSpread("wall", walls[kind], "s");
        printSpread("CPU", cpus[kind], "s");
        printSpread("peak memory", peaks[kind], "MiB");
        printSpread("first segment", firsts[kind], "s");
    }
    std::printf("ratio session / tool, paired by round:\n");
    printSpread("wall", wallRatios, "");
    printSpread("CPU", cpuRatios, "");
    printSpread("peak memory", peakRatios, "");
    std::printf("load after: %s\n", qPrintable(loadAverage()));
    return 0;
}
