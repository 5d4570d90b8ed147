// Sends a generated 1080p30 clip to the loopback through five RTP media at once (four at
// 512000 bit/s, one at 6144000), each to a client thread that notes when every datagram came,
// with the process held to two processor cores. Then runs `ffmpeg -re ... -f rtp` for the same
// five streams. Prints the lateness of the datagrams against their RTP timestamps (median, p99,
// worst), the CPU time of both and the peak memory per session.
// With --rtsp: plays a generated 720p clip through the daemon's own server and RTSP handler at
// the default bandwidth, with a client thread speaking RTSP on 127.0.0.1 over UDP, and prints
// the time from sending PLAY to the first datagram (target <= 2 s: the 250 ms start delay
// plus 5 s of media encoded).
// With --view: one viewer who watches 30 s of a generated 60 s 1080p30 H.264 clip and stops,
// against `ffmpeg -re -t 30 ... -f rtp` with the same encoder settings, in interleaved rounds
// (the order alternating); both sides' sent media time is checked. Prints the CPU ratio of
// each round, its min/median/max, how far ahead of the sending the encoder got, and the
// machine's load average before and after.
// Usage: bench_rtp [seconds of media, default 60] | bench_rtp --rtsp [plays, default 5]
//        | bench_rtp --view [rounds, default 5]

#include "av/taroavengine.h"
#include "bench/benchsupport.h"
#include "handlers/tarortsphandler.h"
#include "library/tarofileregistry.h"
#include "library/tarouserregistry.h"
#include "media/tarortpmedia.h"
#include "media/tarortpmediaencoder.h"
#include "media/tarortppacketizer.h"
#include "net/taronetsession.h"
#include "net/tarostreamserver.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

using TaroBench::cpuSeconds;
using TaroBench::peakKilobytes;
using TaroBench::runFfmpeg;

namespace {

const int kScreenWidth = 1920;
const int kScreenHeight = 1080;
const int kCores = 2;

quint32 u32(const char *p)
{
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    return (quint32(u[0]) << 24) | (quint32(u[1]) << 16) | (quint32(u[2]) << 8) | quint32(u[3]);
}

// Receives one stream and notes the lateness of each datagram: its arrival against the arrival
// of the stream's first datagram plus the RTP time between them.
class Receiver : public QThread
{
public:
    Receiver(int clock, const QElapsedTimer *wall)
        : clock(clock)
        , wall(wall)
    {
        socket.reset(new QUdpSocket);
        socket->bind(QHostAddress(QHostAddress::LocalHost), 0);
        port = socket->localPort();
        socket->moveToThread(this);
    }
    void run() override
    {
        bool first = true;
        qint64 firstArrival = 0;
        quint32 firstStamp = 0;
        char buffer[2048];
        while (!done) {
            if (!socket->waitForReadyRead(200))
                continue;
            while (socket->hasPendingDatagrams()) {
                const qint64 size = socket->readDatagram(buffer, sizeof(buffer));
                const qint64 now = wall->nsecsElapsed() / 1000;
                if (size < 12)
                    continue;
                const quint32 stamp = u32(buffer + 4);
                if (first) {
                    first = false;
                    firstArrival = now;
                    firstStamp = stamp;
                }
                const double due = double(qint32(stamp - firstStamp)) * 1e6 / clock;
                lateness.push_back(double(now - firstArrival) - due);
            }
        }
        socket.reset();
    }

    std::unique_ptr<QUdpSocket> socket;
    int port = 0;
    int clock;
    const QElapsedTimer *wall;
    std::atomic<bool> done { false };
    std::vector<double> lateness; // microseconds; read once the thread has ended
};

// One RTSP player on its own thread: DESCRIBE, SETUP of both streams, PLAY, then waits for the
// first datagram and tears down; the server it talks to runs on the main thread.
class RtspPlayer : public QThread
{
public:
    RtspPlayer(int port, const QByteArray &url, int plays)
        : port(port)
        , url(url)
        , plays(plays)
    {
    }
    void run() override
    {
        for (int i = 0; i < plays; ++i) {
            const qint64 ms = playOnce();
            if (ms < 0)
                return;
            firstDatagramMs.push_back(ms);
        }
    }

    std::vector<qint64> playAnswerMs;
    std::vector<qint64> firstDatagramMs; // read once the thread has ended
    QString failure;

private:
    QByteArray request(QTcpSocket &control, const QByteArray &method, const QByteArray &target,
        const QByteArray &headers, int *status)
    {
        control.write(method + ' ' + target + " RTSP/1.0\r\nCSeq: " + QByteArray::number(++cseq)
            + "\r\n" + headers + "\r\n");
        QByteArray head;
        while (!head.endsWith("\r\n\r\n")) {
            if (!control.bytesAvailable() && !control.waitForReadyRead(120000))
                return QByteArray();
            head += control.read(1);
        }
        *status = head.mid(9, 3).toInt();
        const int at = head.toLower().indexOf("content-length:");
        const int length
            = at < 0 ? 0 : head.mid(at + 15, head.indexOf('\r', at) - at - 15).trimmed().toInt();
        QByteArray body;
        while (body.size() < length) {
            if (!control.bytesAvailable() && !control.waitForReadyRead(120000))
                break;
            body += control.read(length - body.size());
        }
        return head + body;
    }
    qint64 playOnce()
    {
        QTcpSocket control;
        control.connectToHost(QHostAddress::LocalHost, quint16(port));
        if (!control.waitForConnected(10000)) {
            failure = QStringLiteral("no control connection");
            return -1;
        }
        int status = 0;
        request(control, "DESCRIBE", url, "Accept: application/sdp\r\n", &status);
        if (status != 200) {
            failure = QStringLiteral("DESCRIBE answered %1").arg(status);
            return -1;
        }
        QUdpSocket video;
        QUdpSocket audio;
        QByteArray session;
        for (QUdpSocket *socket : { &video, &audio }) {
            socket->bind(QHostAddress(QHostAddress::LocalHost), 0);
            const QByteArray reply = request(control, "SETUP",
                url + (socket == &video ? "/stream=video" : "/stream=audio"),
                "Transport: RTP/AVP;unicast;client_port=" + QByteArray::number(socket->localPort())
                    + "\r\n",
                &status);
            if (status != 200) {
                failure = QStringLiteral("SETUP answered %1: %2")
                              .arg(status)
                              .arg(QString::fromUtf8(reply));
                return -1;
            }
            const int at = reply.indexOf("Session: ");
            session = reply.mid(at + 9, 16);
        }
        QElapsedTimer clock;
        clock.start();
        request(control, "PLAY", url, "Session: " + session + "\r\n", &status);
        if (status != 200) {
            failure = QStringLiteral("PLAY answered %1").arg(status);
            return -1;
        }
        playAnswerMs.push_back(clock.elapsed());
        qint64 first = -1;
        while (first < 0 && clock.elapsed() < 60000) {
            for (QUdpSocket *socket : { &video, &audio }) {
                if (socket->hasPendingDatagrams() && first < 0)
                    first = clock.elapsed();
            }
            if (first < 0)
                video.waitForReadyRead(5);
        }
        request(control, "TEARDOWN", url, "Session: " + session + "\r\n", &status);
        if (first < 0)
            failure = QStringLiteral("no datagram within 60 s");
        return first;
    }

    const int port;
    const QByteArray url;
    const int plays;
    int cseq = 0;
};

int rtspBench(const QString &root, int plays)
{
    const QString folder = root + QStringLiteral("/videos");
    QDir().mkpath(folder);
    const double seconds = 40;
    std::printf("generating %g s of 1280x720 at 30 frames/s...\n", seconds);
    if (!runFfmpeg({ "-y", "-loglevel", "error", "-f", "lavfi", "-i",
            QStringLiteral("testsrc2=size=1280x720:rate=30:duration=%1").arg(seconds), "-f",
            "lavfi", "-i",
            QStringLiteral("sine=frequency=440:sample_rate=48000:duration=%1").arg(seconds), "-c:v",
            "mpeg4", "-q:v", "3", "-c:a", "ac3", "-shortest",
            folder + QStringLiteral("/clip.mkv") })) {
        std::fprintf(stderr, "could not generate the clip\n");
        return 1;
    }

    TaroNetServer::setEchoService(QStringLiteral("127.0.0.1"), 1, 1000);
    TaroUserRegistry users;
    TaroFileRegistry files(&users);
    files.createBinding(QStringLiteral("Videos"), folder, QStringLiteral("video"));
    TaroStreamServer server(8888, 10);
    int port = 0;
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port = probe.serverPort();
    }
    QEventLoop wait;
    QString startError = QStringLiteral("no answer");
    QObject::connect(&server, &TaroNetServer::serverStarted, &wait, [&](const QString &error) {
        startError = error;
        wait.quit();
    });
    QTimer::singleShot(10000, &wait, &QEventLoop::quit);
    server.start(port, QHostAddress::LocalHost);
    wait.exec();
    if (!startError.isEmpty()) {
        std::fprintf(stderr, "the server did not start: %s\n", qPrintable(startError));
        return 1;
    }
    const QSharedPointer<TaroNetSession> session = server.createSession();
    const QSharedPointer<TaroRtspHandler> handler = TaroRtspHandler::create(session, &files);
    const QByteArray url = "rtsp://127.0.0.1:" + QByteArray::number(port)
        + QUrl(handler->uriPath(QStringLiteral("/Videos/clip.mkv"))).toEncoded();

    std::printf("playing %d times over RTSP...\n", plays);
    RtspPlayer player(port, url, plays);
    QEventLoop playing;
    QObject::connect(&player, &QThread::finished, &playing, &QEventLoop::quit);
    player.start();
    playing.exec();
    player.wait();
    server.stop();
    if (!player.failure.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(player.failure));
        return 1;
    }
    std::vector<qint64> first = player.firstDatagramMs;
    std::sort(first.begin(), first.end());
    std::vector<qint64> answers = player.playAnswerMs;
    std::sort(answers.begin(), answers.end());
    std::printf("PLAY answered: median %lld ms, worst %lld ms\n",
        (long long)answers.at(answers.size() / 2), (long long)answers.back());
    std::printf("PLAY to first datagram: median %lld ms, worst %lld ms (target <= 2000 ms, "
                "ratio %.2f)\n",
        (long long)first.at(first.size() / 2), (long long)first.back(),
        double(first.back()) / 2000.0);
    return 0;
}

// Exposes how far the encoder got.
class ViewedMedia : public TaroRtpMedia
{
public:
    using TaroRtpMedia::TaroRtpMedia;
    TaroRtpMediaEncoder *encoderThread() const { return encoder.get(); }
};

QByteArray loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray("?");
}

struct ViewResult
{
    double cpu = 0; // seconds
    double sent = 0; // seconds of media that went out
    double encoded = 0; // seconds of media the encoder was given
};

// One viewer: PLAY, 30 s of media sent, stop.
bool viewOurs(const QString &source, double seconds, TaroMediaSettings *settings, ViewResult *out)
{
    const double cpuBefore = cpuSeconds(RUSAGE_SELF);
    ViewedMedia media(QStringLiteral("/Shared/source.mp4"), QFileInfo(source));
    if (!media.lockedSetup(800, 480, QStringLiteral("*"), { "!" }, 0, QVariantMap(), settings)
        || media.lockedPlay(0) <= 0)
        return false;
    QUdpSocket video;
    QUdpSocket audio;
    video.bind(QHostAddress(QHostAddress::LocalHost), 0);
    audio.bind(QHostAddress(QHostAddress::LocalHost), 0);
    const QHostAddress loopback(QHostAddress::LocalHost);
    if (!media.setupVideoTransport(loopback, video.localPort(), 9)
        || !media.setupAudioTransport(loopback, audio.localPort(), 9))
        return false;
    TaroRtpPacketizer *packetizer = media.packetizerThread();
    TaroRtpMediaEncoder *encoder = media.encoderThread();
    media.startSending();
    // The viewer stops once it has been sent the view's length of media.
    QElapsedTimer view;
    view.start();
    while (packetizer->sentPosition() < qint64(seconds * 1e6)
        && view.elapsed() < qint64(seconds * 3000)) {
        QThread::msleep(20);
        // The viewer's socket buffers are emptied, as a player's are.
        for (QUdpSocket *socket : { &video, &audio }) {
            while (socket->hasPendingDatagrams())
                socket->readDatagram(nullptr, 0);
        }
    }
    out->sent = packetizer->sentPosition() / 1e6;
    out->encoded = encoder->position() / 1e6;
    media.close();
    out->cpu = cpuSeconds(RUSAGE_SELF) - cpuBefore;
    return true;
}

// The tool doing the same: the same encoders and settings, at playback pace, for the view's
// length of media.
bool viewTheirs(
    const QString &source, double seconds, const TaroMediaSettings &settings, ViewResult *out)
{
    TaroBench::Child child;
    QStringList command { "ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-t",
        QString::number(seconds), "-i", source, "-map", "0:v:0", "-c:v", "libx264" };
    // The session's x264 option string, word by word for the video stream.
    const QStringList words
        = TaroRtpMedia::videoOptions(settings).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (int i = 0; i + 1 < words.size(); i += 2)
        command << words.at(i) + QStringLiteral(":v") << words.at(i + 1);
    command << "-b:v" << QString::number(settings.videoBitRate) << "-s"
            << QStringLiteral("%1x%2").arg(settings.width).arg(settings.height) << "-r"
            << QString::number(settings.frameRate) << "-threads:v"
            << QString::number(qMax(1, settings.maxThreads)) << "-f"
            << "rtp"
            << "rtp://127.0.0.1:9"
            << "-map"
            << "0:a:0"
            << "-c:a"
            << "aac"
            << "-b:a" << QString::number(settings.audioBitRate) << "-ar"
            << QString::number(settings.sampleRate) << "-ac" << QString::number(settings.channels)
            << "-f"
            << "rtp"
            << "rtp://127.0.0.1:11";
    if (!TaroBench::spawn(command, QString(), QString(), &child) || !TaroBench::reap(&child, true)
        || !child.ok)
        return false;
    out->cpu = child.cpu;
    out->sent = seconds; // -t: exactly the view's length of media, read at playback pace
    out->encoded = seconds;
    return child.wall >= seconds - 1;
}

int viewBench(const QString &root, int rounds)
{
    const double length = 60;
    const double seconds = 30;
    const QString source = root + QStringLiteral("/source.mp4");
    std::printf("generating %g s of 1920x1080 H.264 at 30 frames/s...\n", length);
    if (!runFfmpeg({ "-y", "-loglevel", "error", "-f", "lavfi", "-i",
            QStringLiteral("testsrc2=size=1920x1080:rate=30:duration=%1").arg(length), "-f",
            "lavfi", "-i",
            QStringLiteral("sine=frequency=440:sample_rate=48000:duration=%1").arg(length), "-c:v",
            "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
            source })) {
        std::fprintf(stderr, "could not generate the clip\n");
        return 1;
    }
    const QByteArray loadBefore = loadAverage();
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
        TaroMediaSettings settings;
        ViewResult ours;
        ViewResult theirs;
        // The anchor needs the settings the session chose: the first round sets up first.
        bool ok = true;
        if (round % 2 == 0) {
            ok = viewOurs(source, seconds, &settings, &ours)
                && viewTheirs(source, seconds, settings, &theirs);
        } else {
            TaroMediaSettings chosen;
            ViewResult probe;
            ok = viewOurs(source, 0.1, &chosen, &probe)
                && viewTheirs(source, seconds, chosen, &theirs)
                && viewOurs(source, seconds, &settings, &ours);
        }
        if (!ok) {
            std::fprintf(stderr, "round %d failed\n", round + 1);
            return 1;
        }
        // Equal work: both sides sent the view's length of media.
        if (std::fabs(ours.sent - seconds) > 0.5) {
            std::fprintf(stderr, "round %d: the session sent %.2f s of media, not %g s\n",
                round + 1, ours.sent, seconds);
            return 1;
        }
        const double ratio = ours.cpu / theirs.cpu;
        ratios.push_back(ratio);
        std::printf("round %d (%s first): session %.1f CPU-s (sent %.1f s, encoded %.1f s of "
                    "media, %dx%d at %d bit/s), ffmpeg -re %.1f CPU-s (%.0f s), ratio %.2f; "
                    "load %s\n",
            round + 1, round % 2 == 0 ? "session" : "ffmpeg", ours.cpu, ours.sent, ours.encoded,
            settings.width, settings.height, settings.videoBitRate, theirs.cpu, theirs.sent, ratio,
            loadAverage().constData());
        std::fflush(stdout);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("CPU ratio of a %g s view: min %.2f, median %.2f, max %.2f over %d rounds\n",
        seconds, ratios.front(), ratios.at(ratios.size() / 2), ratios.back(), rounds);
    std::printf(
        "load average before: %s, after: %s\n", loadBefore.constData(), loadAverage().constData());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir root;
    TaroBench::useDataRoot(root.path());
    QCoreApplication app(argc, argv);
    const bool rtsp = argc > 1 && QByteArray(argv[1]) == "--rtsp";
    const bool view = argc > 1 && QByteArray(argv[1]) == "--view";
    const bool mode = rtsp || view;
    const char *count = argc > (mode ? 2 : 1) ? argv[mode ? 2 : 1] : nullptr;
    const double seconds = count ? QString::fromLocal8Bit(count).toDouble() : (mode ? 5 : 60.0);

    cpu_set_t cores;
    CPU_ZERO(&cores);
    for (int i = 0; i < kCores; ++i)
        CPU_SET(i, &cores);
    if (sched_setaffinity(0, sizeof(cores), &cores) != 0)
        std::fprintf(stderr, "could not hold the process to %d cores\n", kCores);

    initMediaEngine();
    if (rtsp)
        return rtspBench(root.path(), qMax(1, int(seconds)));
    if (view)
        return viewBench(root.path(), qMax(1, int(seconds)));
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

    const QList<int> bandwidths { 512000, 512000, 512000, 512000, 6144000 };
    QElapsedTimer wall;
    wall.start();
    std::vector<std::unique_ptr<TaroRtpMedia>> media;
    std::vector<std::unique_ptr<Receiver>> receivers;
    std::vector<TaroMediaSettings> chosen;
    const double cpuBefore = cpuSeconds(RUSAGE_SELF);
    for (int bandwidth : bandwidths) {
        std::unique_ptr<TaroRtpMedia> session(
            new TaroRtpMedia(QStringLiteral("/Shared/source.mkv"), QFileInfo(source)));
        TaroMediaSettings settings;
        if (!session->lockedSetup(kScreenWidth, kScreenHeight, QStringLiteral("*"), { "!" },
                bandwidth, QVariantMap(), &settings)
            || session->lockedPlay(0) <= 0) {
            std::fprintf(stderr, "could not start a session at %d\n", bandwidth);
            return 1;
        }
        chosen.push_back(settings);
        std::unique_ptr<Receiver> video(new Receiver(90000, &wall));
        std::unique_ptr<Receiver> audio(new Receiver(settings.sampleRate, &wall));
        const QHostAddress loopback(QHostAddress::LocalHost);
        if (!session->setupVideoTransport(loopback, video->port, 9)
            || !session->setupAudioTransport(loopback, audio->port, 9)) {
            std::fprintf(stderr, "could not bind the transports\n");
            return 1;
        }
        video->start();
        audio->start();
        receivers.push_back(std::move(video));
        receivers.push_back(std::move(audio));
        media.push_back(std::move(session));
    }
    for (auto &session : media)
        session->startSending();
    std::printf("sending %zu sessions...\n", media.size());
    // The sessions end on their own at the end of the file; then no packet is left to send.
    for (auto &session : media) {
        while (session->lockedPosition() < seconds - 0.5 && wall.elapsed() < seconds * 3000)
            QThread::msleep(200);
    }
    QThread::sleep(2);
    const double ours = cpuSeconds(RUSAGE_SELF) - cpuBefore;
    const double oursWall = wall.elapsed() / 1000.0;
    media.clear();
    std::vector<double> lateness;
    for (auto &receiver : receivers) {
        receiver->done = true;
        receiver->wait();
        lateness.insert(lateness.end(), receiver->lateness.begin(), receiver->lateness.end());
    }
    std::sort(lateness.begin(), lateness.end());
    auto at = [&](double share) {
        return lateness.empty() ? 0.0
                                : lateness.at(size_t(share * double(lateness.size() - 1))) / 1000.0;
    };

    // The same streams made by the ffmpeg tool at playback pace.
    std::printf("sending the same with ffmpeg -re...\n");
    const double toolBefore = cpuSeconds(RUSAGE_CHILDREN);
    QList<QProcess *> tools;
    for (const TaroMediaSettings &settings : chosen) {
        auto *tool = new QProcess;
        tool->start(QStringLiteral("ffmpeg"),
            { "-loglevel", "error", "-re", "-i", source, "-map", "0:v:0", "-c:v", "libx264",
                "-preset", "faster", "-tune", "fastdecode", "-b:v",
                QString::number(settings.videoBitRate), "-s",
                QStringLiteral("%1x%2").arg(settings.width).arg(settings.height), "-threads",
                QString::number(qMax(1, settings.maxThreads)), "-f", "rtp", "rtp://127.0.0.1:9",
                "-map", "0:a:0", "-c:a", "aac", "-b:a", QString::number(settings.audioBitRate),
                "-f", "rtp", "rtp://127.0.0.1:11" });
        tools << tool;
    }
    for (QProcess *tool : tools) {
        tool->waitForFinished(-1);
        delete tool;
    }
    const double theirs = cpuSeconds(RUSAGE_CHILDREN) - toolBefore;

    std::printf("datagrams: %zu\n", lateness.size());
    std::printf("lateness against RTP time: median %.1f ms, p99 %.1f ms, worst %.1f ms "
                "(target p99 <= 20 ms)\n",
        at(0.5), at(0.99), at(1.0));
    std::printf("CPU: sessions %.1f s over %.1f s, ffmpeg -re %.1f s, ratio %.2f\n", ours, oursWall,
        theirs, theirs > 0 ? ours / theirs : 0.0);
    std::printf("peak memory: %.1f MiB per session (target <= 150 MiB)\n",
        peakKilobytes() / 1024.0 / double(bandwidths.size()));
    return 0;
}
