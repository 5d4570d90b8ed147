// What a seek to the middle of a file costs the media input: the bytes it reads from the file
// and its CPU time, as the vetting child and a session starting in the middle pay them.
// - a packet seek (the vetting child's, and a session that copies packets);
// - an aligned seek (a session that re-encodes), with the time it starts at.
// Target: a transport stream reads a bounded part of itself, whatever its length, and no
// file of the ordinary table comes within a fifth of the vetting child's CPU bound.
// Usage: bench_tsseek --make FOLDER   makes a 45-minute 1 Mbit/s H.264 M2TS with eight
//                                     AC-3 tracks (about 1.3 GB) in FOLDER
//        bench_tsseek FILE...         measures each file

#include "av/taroavinput.h"
#include "bench/benchsupport.h"
#include "platform/taroplatform.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <cmath>
#include <cstdio>

namespace {

// The bytes this process read through read(2) and its kin so far: our I/O context reads the
// file that way, and nothing else reads while a seek runs.
qint64 bytesReadByProcess()
{
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : io.readAll().split('\n')) {
        if (line.startsWith("rchar:"))
            return line.mid(6).trimmed().toLongLong();
    }
    return -1;
}

bool makeShape(const QString &folder)
{
    QDir().mkpath(folder);
    const QString path = folder + QStringLiteral("/film45-8ac3.m2ts");
    QStringList arguments { "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
        "testsrc2=size=640x360:rate=25:duration=2700", "-f", "lavfi", "-i",
        "sine=frequency=440:sample_rate=48000:duration=2700", "-map", "0:v" };
    for (int i = 0; i < 8; ++i)
        arguments << "-map"
                  << "1:a";
    arguments << "-c:v"
              << "libx264"
              << "-preset"
              << "ultrafast"
              << "-b:v"
              << "1M"
              << "-maxrate"
              << "1M"
              << "-bufsize"
              << "2M"
              << "-pix_fmt"
              << "yuv420p"
              << "-c:a"
              << "ac3"
              << "-b:a"
              << "384k"
              << "-ac"
              << "2"
              << "-f"
              << "mpegts"
              << "-mpegts_m2ts_mode"
              << "1" << path;
    if (!TaroBench::runFfmpeg(arguments))
        return false;
    std::printf("%s: %.2f GB\n", qPrintable(path), QFileInfo(path).size() / 1e9);
    return true;
}

struct Measure
{
    double seconds = NAN; // where the input stands after the seek
    double mib = 0; // read from the file by the seek
    double cpu = 0; // CPU seconds of the seek
    bool ok = false;
};

Measure seekToMiddle(const QString &path, int mode)
{
    Measure measure;
    TaroAvInput input(QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()));
    if (!input.openDecoders())
        return measure;
    const double duration = input.duration();
    const double target = duration > 2 ? duration / 2 : 1.0;
    const qint64 readBefore = bytesReadByProcess();
    const qint64 cpuBefore = threadCpuMicroseconds();
    measure.ok = input.seek(target, mode);
    if (measure.ok && mode == TaroAvInput::SeekPacket) {
        const TaroAvPacket packet = input.readPacket();
        measure.seconds = packet.isNull() ? NAN : packet.time();
    } else {
        measure.seconds = input.position();
    }
    measure.cpu = (threadCpuMicroseconds() - cpuBefore) / 1e6;
    measure.mib = (bytesReadByProcess() - readBefore) / (1024.0 * 1024.0);
    std::printf("  %-7s to %8.2f s: at %8.2f s, read %9.2f MiB, %6.3f s of CPU%s\n",
        mode == TaroAvInput::SeekPacket ? "packet" : "aligned", target, measure.seconds,
        measure.mib, measure.cpu, measure.ok ? "" : " (failed)");
    return measure;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments().mid(1);
    if (arguments.value(0) == QLatin1String("--make"))
        return arguments.size() == 2 && makeShape(arguments.at(1)) ? 0 : 1;
    if (arguments.isEmpty()) {
        std::fprintf(stderr, "usage: bench_tsseek --make FOLDER | FILE...\n");
        return 2;
    }
    int failed = 0;
    for (const QString &path : arguments) {
        std::printf("%s (%.1f MB)\n", qPrintable(path), QFileInfo(path).size() / 1e6);
        failed += !seekToMiddle(path, TaroAvInput::SeekPacket).ok;
        failed += !seekToMiddle(path, TaroAvInput::SeekAligned).ok;
    }
    return failed == 0 ? 0 : 1;
}
