// Encodes a generated 720p clip to H.264 + AAC in MPEG-TS through TaroAvOutput, then the same
// clip with the ffmpeg tool using the same encoder options and thread count, and prints both
// times and their ratio. Usage: bench_avoutput [seconds of media, default 10]

#include "av/taroavengine.h"
#include "av/taroavinput.h"
#include "av/taroavoutput.h"
#include "av/taroqiodevice.h"
#include "bench/benchsupport.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <cmath>
#include <cstdio>

namespace {

const int kWidth = 1280;
const int kHeight = 720;
const int kVideoBitRate = 2000000;
const int kAudioBitRate = 128000;
// The ffmpeg run further down spells these same options out by hand, so a change here must be made
// there too or the ratio compares unequal work.
const char kVideoOptions[] = "-preset veryfast -profile main -g 50";

// Blocks with no time limit (-1) and lets the tool's error text through to this process's own. A
// program that can't be started, crashes or exits with a non-zero code gives false.
bool runTool(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, arguments);
    return process.waitForFinished(-1) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
}

} // namespace

int main(int argc, char **argv)
{
    // Declared first so that it is destroyed last: the folder with the clip goes only after the
    // inputs and the output in this function are gone.
    QTemporaryDir root;
    TaroBench::useDataRoot(root.path());
    QCoreApplication app(argc, argv);
    const double seconds = argc > 1 ? QString::fromLocal8Bit(argv[1]).toDouble() : 10.0;

    initMediaEngine();
    const QString source = root.path() + QStringLiteral("/source.mkv");
    std::printf("generating %g s of %dx%d...\n", seconds, kWidth, kHeight);
    // At 25 pictures a second the default 10 s make 250 pictures. The rate, size and 48000 Hz
    // sound match what the output is set up with below.
    if (!runTool(QStringLiteral("ffmpeg"),
            { "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                QStringLiteral("testsrc2=size=%1x%2:rate=25:duration=%3")
                    .arg(kWidth)
                    .arg(kHeight)
                    .arg(seconds),
                "-f", "lavfi", "-i",
                QStringLiteral("sine=frequency=440:sample_rate=48000:duration=%1").arg(seconds),
                "-c:v", "libx264", "-preset", "ultrafast", "-qp", "12", "-pix_fmt", "yuv420p",
                "-c:a", "pcm_s16le", source })) {
        std::fprintf(stderr, "can't generate the clip\n");
        return 1;
    }

    // Decoding alone, for the share of the time the encoders do not account for.
    QElapsedTimer decodeTimer;
    decodeTimer.start();
    {
        // The inner scope closes this input before the clock is read, so the decoding time covers
        // opening, reading to the end and closing.
        TaroAvInput input(QUrl::fromLocalFile(source));
        if (!input.openDecoders())
            return 1;
        while (input.decodeNext() != 0) { }
    }
    const double decoding = decodeTimer.nsecsElapsed() / 1e9;

    QBuffer *buffer = new QBuffer;
    TaroAvOutput output(TaroQIODevice::forDevice(buffer, true, nullptr), "mpegts", true);
    output.setThreadCount(0);
    // Worked out once and handed to the tool as -threads:v, which keeps the two encoders on the
    // same thread count.
    const int threads
        = TaroAvOutput::videoThreadsFor(kVideoBitRate, output.threadCount(), cpuMegahertz());
    output.setVideoStream(
        "h264", kWidth, kHeight, 25, TaroRational(1, 25), TaroRational(1, 1), kVideoBitRate);
    output.setVideoOptions(QString::fromLatin1(kVideoOptions));
    output.setAudioStream("aac", 2, 48000, TaroRational(1, 48000), kAudioBitRate, 0);

    QElapsedTimer timer;
    // Started before the input and output are opened, because the tool's time includes its own
    // start-up as well.
    timer.start();
    TaroAvInput input(QUrl::fromLocalFile(source));
    if (!input.openDecoders() || !output.open()) {
        std::fprintf(stderr, "can't open input or output\n");
        return 1;
    }
    int pictures = 0;
    // 0 ends the loop, 1 stands for a picture, and any other value is encoded as sound.
    for (int kind; (kind = input.decodeNext()) != 0;) {
        const bool ok = kind == 1 ? output.encodeVideo(input.currentPicture(), NAN, 0)
                                  : output.encodeAudio(input.currentSamples());
        if (!ok) {
            std::fprintf(stderr, "encoding failed\n");
            return 1;
        }
        pictures += kind == 1;
    }
    output.finish();
    // The size is taken after finish() and before close(); the buffer isn't touched again after
    // that.
    const qint64 bytes = buffer->data().size();
    output.close();
    const double ours = timer.nsecsElapsed() / 1e9;

    const QString target = root.path() + QStringLiteral("/tool.ts");
    timer.restart();
    // The first -threads 1 stands before -i and so limits the decoder, while -threads:v and
    // -threads:a set the encoders. The tool writes to a file in the temporary folder, the run
    // above to memory.
    if (!runTool(QStringLiteral("ffmpeg"),
            { "-y", "-loglevel", "error", "-threads", "1", "-i", source, "-c:v", "libx264",
                "-preset", "veryfast", "-profile:v", "main", "-g", "50", "-b:v",
                QString::number(kVideoBitRate), "-bt", QString::number(kVideoBitRate), "-threads:v",
                QString::number(threads), "-c:a", "aac", "-b:a", QString::number(kAudioBitRate),
                "-threads:a", "1", "-f", "mpegts", target })) {
        std::fprintf(stderr, "the ffmpeg tool failed\n");
        return 1;
    }
    const double tool = timer.nsecsElapsed() / 1e9;

    std::printf(
        "encoder threads: %d, pictures: %d, output bytes: %lld\n", threads, pictures, bytes);
    std::printf("decoding alone: %.3f s\n", decoding);
    // Below 1 means TaroAvOutput was faster: 1.5 s against the tool's 2.0 s prints 0.750.
    std::printf("TaroAvOutput: %.3f s\nffmpeg tool:  %.3f s\nratio:        %.3f\n", ours, tool,
        ours / tool);
    return 0;
}
