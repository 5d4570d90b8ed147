// Transcodes a generated 1080p30 clip through an HTTP live media at 512000 bit/s (three
// variants) with a client that fetches every segment as soon as it is made, then makes the same
// three variants with the ffmpeg tool (same x264 options, one thread per encoder, 8 s segments).
// Prints wall time, CPU time and peak memory of both, their ratios and the time to the first
// segment. Usage: bench_hls [seconds of media, default 60]

#include "av/taroavengine.h"
#include "av/taroavoutput.h"
#include "bench/benchsupport.h"
#include "media/tarohttplivemedia.h"

#include <QCoreApplication>
#include <QElapsedTimer>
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

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir root;
    TaroBench::useDataRoot(root.path());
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
