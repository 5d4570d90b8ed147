// Serves pictures and music through the picture and audio handlers of a server on 127.0.0.1,
// fetched with curl, against the ffmpeg tool doing the same work:
// - a 24 MP JPEG sent at 1920 pixels, rounds interleaved with `ffmpeg -vf scale=1920:-1
//   -q:v 2` (target: at most 1.5 times the tool's wall time);
// - 8 such requests at once (target: peak memory of this process under 1 GiB);
// - a 200 s FLAC streamed as 192 kbit/s MP3 against `ffmpeg -c:a libmp3lame -b:a 192k`
//   (target: at most 1.1 times the tool's wall time, memory flat while streaming).
// Usage: bench_pictures [rounds, default 5]

#include "av/taroavengine.h"
#include "bench/benchsupport.h"
#include "handlers/tarohttpaudiohandler.h"
#include "handlers/tarohttpimagehandler.h"
#include "library/tarofileregistry.h"
#include "library/tarouserregistry.h"
#include "net/taronetserver.h"
#include "net/taronetsession.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <thread>

using TaroBench::peakKilobytes;

namespace {

const QSize kScreen(960, 540); // a target of 1920 at the default scale
const int kAtOnce = 8;
// Used for the length of the generated file and in the printed results, so the two cannot drift
// apart.
const double kMusicSeconds = 200;

// Resident memory of this process right now, from the Linux status file, or 0 when it cannot be
// read. A line such as "VmRSS:   20480 kB" is cut after the colon, trimmed and split at the space,
// leaving 20480.
long currentKilobytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return 0;
}

bool run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    // Waits without a time limit. A program that cannot be started, crashes or returns a code
    // other than 0 counts as failed, and its error output is passed on.
    const bool ok = process.waitForFinished(-1) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
    if (!ok)
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(program),
            process.readAllStandardError().constData());
    return ok;
}

// Wall time in seconds, or -1 when the program failed. It includes starting the process, for curl
// and ffmpeg alike.
double timed(const QString &program, const QStringList &arguments)
{
    QElapsedTimer clock;
    clock.start();
    if (!run(program, arguments))
        return -1;
    return double(clock.nsecsElapsed()) / 1e9;
}

// Returns the port the server listens on, or 0 when it reported an error or did not answer within
// ten seconds.
int startServer(TaroNetServer *server)
{
    int port = 0;
    {
        // The probe takes a free port from the system and is closed at the end of the block,
        // before the server binds the same port.
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port = probe.serverPort();
    }
    // Replaced by the signal's text, which is empty on success; if only the timer ends the loop,
    // this text remains and the result is 0.
    QString error = QStringLiteral("timed out");
    QEventLoop wait;
    QObject::connect(server, &TaroNetServer::serverStarted, &wait, [&](const QString &e) {
        error = e;
        wait.quit();
    });
    QTimer::singleShot(10000, &wait, &QEventLoop::quit);
    server->start(port, QHostAddress::LocalHost);
    wait.exec();
    return error.isEmpty() ? port : 0;
}

} // namespace

int main(int argc, char **argv)
{
    // Declared first and so destroyed last: the directory is removed only after the server and the
    // registries are gone.
    QTemporaryDir root;
    TaroBench::useDataRoot(root.path());
    QCoreApplication app(argc, argv);
    // At least one round, since the sums are divided by the count; an argument that is not a
    // number gives 1.
    const int rounds = argc > 1 ? qMax(1, QString::fromLocal8Bit(argv[1]).toInt()) : 5;
    initMediaEngine();

    const QString media = root.path() + QStringLiteral("/media");
    QDir().mkpath(media);
    const QString picture = media + QStringLiteral("/big.jpg");
    const QString music = media + QStringLiteral("/long.flac");
    std::printf("generating a 6000x4000 JPEG and %g s of FLAC...\n", kMusicSeconds);
    // One frame of 6000 by 4000 pixels makes the 24 million pixels of the picture. The sine source
    // has one channel, so "-ac 2" is what makes the music stereo.
    if (!run(QStringLiteral("ffmpeg"),
            { "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=6000x4000:rate=1",
                "-frames:v", "1", "-q:v", "2", picture })
        || !run(QStringLiteral("ffmpeg"),
            { "-v", "error", "-y", "-f", "lavfi", "-i",
                QStringLiteral("sine=frequency=440:sample_rate=44100:duration=%1")
                    .arg(kMusicSeconds),
                "-ac", "2", "-c:a", "flac", music }))
        return 1;

    TaroNetServer::setEchoService(QStringLiteral("127.0.0.1"), 1, 1000);
    TaroUserRegistry users;
    TaroFileRegistry files(&users);
    // The name given here is the first part of the paths asked for below, such as
    // "/Media/big.jpg".
    files.createBinding(QStringLiteral("Media"), media, QStringLiteral("image"));
    TaroNetServer server(0, 40);
    const int port = startServer(&server);
    if (!port) {
        std::fprintf(stderr, "the server did not start\n");
        return 1;
    }
    const QSharedPointer<TaroNetSession> session = server.createSession();
    // The size is set on the session before the handlers are created with it; the request curl
    // sends carries no size header of its own.
    session->setProperty(kScreenSizeProperty, kScreen);
    const auto images = TaroHttpImageHandler::create(session, &files);
    const auto audio = TaroHttpAudioHandler::create(session, &files);
    const QString origin = QStringLiteral("http://127.0.0.1:%1").arg(port);
    const QString pictureUrl
        = origin + QUrl(images->uriPath(QStringLiteral("/Media/big.jpg"))).toEncoded();
    const QString musicUrl
        = origin + QUrl(audio->uriPath(QStringLiteral("/Media/long.flac"))).toEncoded();
    const QString served = root.path() + QStringLiteral("/served.jpg");
    const QString made = root.path() + QStringLiteral("/made.jpg");

    double ours = 0;
    double tool = 0;
    for (int i = 0; i < rounds; ++i) {
        // With "-f" curl ends with an error code on an HTTP error, so an error page is not timed
        // as a served picture.
        ours += timed(QStringLiteral("curl"), { "-s", "-f", "-o", served, pictureUrl });
        tool += timed(QStringLiteral("ffmpeg"),
            { "-v", "error", "-y", "-i", picture, "-vf", "scale=1920:-1", "-q:v", "2", made });
    }
    // Both sums cover the same number of rounds, so their ratio is also that of the averages: 3 s
    // against 2 s gives 1.50.
    std::printf("picture at 1920: served %.3f s, ffmpeg %.3f s per round: %.2fx (target <= 1.5)\n",
        ours / rounds, tool / rounds, ours / tool);

    // Atomic because the client threads raise it at the same time.
    std::atomic<int> failures { 0 };
    std::vector<std::thread> clients;
    QElapsedTimer clock;
    clock.start();
    // Each thread makes and waits for its own QProcess, which needs no event loop for that. The
    // loop variable is captured by value because it changes while the threads run; the rest is
    // captured by reference and lives until they are joined.
    for (int i = 0; i < kAtOnce; ++i)
        clients.emplace_back([&, i] {
            QProcess curl;
            curl.start(QStringLiteral("curl"),
                { "-s", "-f", "-o", root.path() + QStringLiteral("/at-once-%1.jpg").arg(i),
                    pictureUrl });
            if (!curl.waitForFinished(-1) || curl.exitCode() != 0)
                ++failures;
        });
    // The clock is read after the last join, so the printed time is that of the slowest request.
    for (std::thread &t : clients)
        t.join();
    std::printf("%d at once: %.3f s, %d failed, peak memory %.0f MiB (target < 1024)\n", kAtOnce,
        double(clock.nsecsElapsed()) / 1e9, failures.load(), peakKilobytes() / 1024.0);

    // Memory sampled while the music streams, from a thread of its own.
    std::atomic<bool> streaming { true };
    // Starting both bounds from a real reading keeps a 0 or an invented limit out of the range.
    // The sampler alone changes them while it runs.
    long lowest = currentKilobytes();
    long highest = lowest;
    std::thread sampler([&] {
        while (streaming) {
            const long now = currentKilobytes();
            lowest = qMin(lowest, now);
            highest = qMax(highest, now);
            // Twenty readings a second keep the sampler's own load small; a peak shorter than the
            // pause can be missed.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const double streamed = timed(
        QStringLiteral("curl"), { "-s", "-f", "-o", root.path() + "/streamed.mp3", musicUrl });
    // The sampler sees the flag after its current pause, and only after the join may this thread
    // read the two bounds.
    streaming = false;
    sampler.join();
    // Run after the sampler has ended, with the same codec and bit rate as the stream, so the two
    // times can be compared.
    const double encoded = timed(QStringLiteral("ffmpeg"),
        { "-v", "error", "-y", "-i", music, "-c:a", "libmp3lame", "-b:a", "192k", "-f", "mp3",
            root.path() + "/made.mp3" });
    std::printf("%g s FLAC as 192k MP3: streamed %.3f s, ffmpeg %.3f s: %.2fx (target <= 1.1)\n",
        kMusicSeconds, streamed, encoded, streamed / encoded);
    // A narrow range means that the stream is passed on as it is made; a rise towards the size of
    // the whole output would show that it is being collected in memory.
    std::printf("memory while streaming: %.1f to %.1f MiB\n", lowest / 1024.0, highest / 1024.0);
    return 0;
}
