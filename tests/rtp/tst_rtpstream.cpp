#include "av/taroavinput.h"
#include "av/tarortptransport.h"
#include "media/tarortpmedia.h"
#include "media/tarortpmediadecoder.h"
#include "media/tarortpmediaencoder.h"
#include "media/tarortppacketizer.h"
#include "platform/taroheap.h"
#include "support/taromediafixtures.h"
#include "support/tarorecordinglogger.h"
#include "support/tarotestenv.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <fcntl.h>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

using TaroMediaFixtures::makeClip;

namespace {

const QHostAddress kLoopback(QHostAddress::LocalHost);

// Neither stream can be sent unchanged, so both are transcoded.
QString transcodedClip()
{
    return makeClip(QStringLiteral("rtp-8s.mkv"),
        { "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=8", "-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=44100:duration=8", "-c:v", "mpeg4", "-q:v", "5", "-c:a",
            "mp2", "-b:a", "64k", "-shortest" });
}

quint32 u32(const QByteArray &bytes, int at)
{
    const auto *u = reinterpret_cast<const unsigned char *>(bytes.constData() + at);
    return (quint32(u[0]) << 24) | (quint32(u[1]) << 16) | (quint32(u[2]) << 8) | quint32(u[3]);
}

quint16 u16(const QByteArray &bytes, int at)
{
    const auto *u = reinterpret_cast<const unsigned char *>(bytes.constData() + at);
    return quint16((u[0] << 8) | u[1]);
}

// The datagrams the kernel dropped at a UDP socket bound to `port` (its receive buffer full),
// from its tables; -1 when no socket is bound there.
int receiveDrops(int port)
{
    QFile file { QStringLiteral("/proc/net/udp") };
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (int index = 1; index < lines.size(); ++index) {
        // "sl local_address rem_address ... drops": the count closes the line.
        const QList<QByteArray> fields = lines.at(index).simplified().split(' ');
        if (fields.size() < 13)
            continue;
        const QByteArray local = fields.at(1);
        bool ok = false;
        if (local.mid(local.lastIndexOf(':') + 1).toInt(&ok, 16) == port && ok)
            return fields.last().toInt();
    }
    return -1;
}

// Gives a socket's receive buffer `bytes`, past the system's cap where the test may (as root);
// the size the kernel granted (it doubles what it is asked, for its bookkeeping), or -1.
int growReceiveBuffer(QUdpSocket &socket, int bytes)
{
    const int fd = int(socket.socketDescriptor());
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
    int granted = -1;
    socklen_t size = sizeof(granted);
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &size) != 0)
        return -1;
    return granted;
}

struct Datagram
{
    QByteArray bytes;
    qint64 arrival; // microseconds since the client started
    int senderPort;
};

// A client on the loopback that receives one stream's RTP and RTCP.
class StreamClient : public QObject
{
public:
    StreamClient(QElapsedTimer *clock)
        : clock(clock)
    {
        rtp.bind(kLoopback, 0);
        rtcp.bind(kLoopback, 0);
        connect(&rtp, &QUdpSocket::readyRead, this, &StreamClient::drainBoth);
        connect(&rtcp, &QUdpSocket::readyRead, this, &StreamClient::drainBoth);
    }
    // Reports first: one sent before a packet waits on its port by the time the packet does,
    // so it is stamped no later, whichever port's signal a busy event loop delivers first.
    void drainBoth()
    {
        drain(rtcp, rtcpDatagrams);
        drain(rtp, rtpDatagrams);
    }
    void drain(QUdpSocket &socket, QList<Datagram> &into)
    {
        while (socket.hasPendingDatagrams()) {
            QByteArray bytes(int(socket.pendingDatagramSize()), '\0');
            QHostAddress from;
            quint16 port = 0;
            socket.readDatagram(bytes.data(), bytes.size(), &from, &port);
            into << Datagram { bytes, clock->nsecsElapsed() / 1000, port };
        }
    }
    // The BYE closes a compound packet behind a last report.
    static bool isBye(const QByteArray &bytes)
    {
        return bytes.size() == 36 && quint8(bytes.at(1)) == 200 && quint8(bytes.at(29)) == 203;
    }
    // Reads what waits first: a socket whose datagram was read in the other's signal may not
    // signal again (Qt leaves its notifier off), and the BYE comes alone, after the last packet.
    bool sawBye()
    {
        drainBoth();
        return !rtcpDatagrams.isEmpty() && isBye(rtcpDatagrams.last().bytes);
    }

    QElapsedTimer *clock;
    QUdpSocket rtp;
    QUdpSocket rtcp;
    QList<Datagram> rtpDatagrams;
    QList<Datagram> rtcpDatagrams;
};

// What `ffmpeg` decodes from a session description: per stream the span of the decoded frames
// in seconds, and whatever it says at level "error".
struct Received
{
    QMap<int, double> spans;
    QMap<int, int> frames;
    QByteArray errors;
};

Received parseFrameCrc(const QByteArray &text)
{
    Received result;
    QMap<int, double> timeBase;
    QMap<int, double> first;
    QMap<int, double> last;
    for (const QByteArray &line : text.split('\n')) {
        if (line.startsWith("#tb ")) {
            const QList<QByteArray> parts = line.mid(4).split(':');
            const QList<QByteArray> ratio = parts.value(1).trimmed().split('/');
            timeBase[parts.value(0).toInt()]
                = ratio.value(0).toDouble() / ratio.value(1).toDouble();
            continue;
        }
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const QList<QByteArray> fields = line.split(',');
        if (fields.size() < 4)
            continue;
        const int stream = fields.at(0).trimmed().toInt();
        const double tb = timeBase.value(stream);
        const double start = fields.at(2).trimmed().toDouble() * tb;
        const double end = start + fields.at(3).trimmed().toDouble() * tb;
        first[stream] = first.contains(stream) ? qMin(first[stream], start) : start;
        last[stream] = last.contains(stream) ? qMax(last[stream], end) : end;
        result.frames[stream] += 1;
    }
    for (auto it = first.cbegin(); it != first.cend(); ++it)
        result.spans[it.key()] = last.value(it.key()) - it.value();
    return result;
}

class RtpMedia : public TaroRtpMedia
{
public:
    explicit RtpMedia(const QString &path)
        : TaroRtpMedia(QStringLiteral("/Shared/") + QFileInfo(path).fileName(), QFileInfo(path))
    {
        setWaitTimes(60000);
    }
    int state() { return transmitState(); }
    // The RTP datagrams of `lane` its socket refused: counted as sent, never left.
    quint32 refused(int lane) const
    {
        const auto &transport
            = lane == TaroRtpPacketizer::VideoLane ? videoTransport : audioTransport;
        return transport ? transport->refusedCount() : 0;
    }
    TaroRtpMediaEncoder *encoderThread() const { return encoder.get(); }
    int inputState() const { return input->state(); }
    // Every thread of the stream has ended.
    bool threadsEnded() const
    {
        return decoder && decoder->isFinished() && encoder && encoder->isFinished() && packetizer
            && packetizer->isFinished();
    }
};

// The media set up for a phone's screen at `bandwidth` and played from its start, not sending
// yet; false, with a warning, at the first step that fails.
bool prepare(RtpMedia &media, int bandwidth = 512000)
{
    if (!media.lockedSetup(800, 480, "*", {}, bandwidth, QVariantMap(), nullptr)) {
        qWarning("the set-up at %d bit/s failed", bandwidth);
        return false;
    }
    const double played = media.lockedPlay(0);
    if (played != 3.0)
        qWarning("the play answered %g, not 3", played);
    return played == 3.0;
}

// A receiver of both streams on one clock; setUp() points the media's transports at it.
struct MediaClient
{
    MediaClient() { clock.start(); }
    bool setUp(RtpMedia &media, bool withAudio = true)
    {
        return media.setupVideoTransport(kLoopback, video.rtp.localPort(), video.rtcp.localPort())
            && (!withAudio
                || media.setupAudioTransport(
                    kLoopback, audio.rtp.localPort(), audio.rtcp.localPort()));
    }

    QElapsedTimer clock;
    StreamClient video { &clock };
    StreamClient audio { &clock };
};

QByteArray sessionDescription(RtpMedia &media, int videoPort, int audioPort)
{
    QByteArray text
        = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=test\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";
    QByteArray video = media.videoSdp();
    QByteArray audio = media.audioSdp();
    video.replace("m=video 0 ", "m=video " + QByteArray::number(videoPort) + ' ');
    audio.replace("m=audio 0 ", "m=audio " + QByteArray::number(audioPort) + ' ');
    return text + video + audio;
}

// A clip the streams copy unchanged, of pictures of a large texture: a key frame a second of
// about a hundred datagrams, the pictures between of ten or so.
QString largePicturesClip(int seconds)
{
    return makeClip(QStringLiteral("rtp-large-%1s.mp4").arg(seconds),
        { "-f", "lavfi", "-i",
            QStringLiteral("testsrc2=size=640x480:rate=25:duration=%1,noise=alls=10").arg(seconds),
            "-f", "lavfi", "-i",
            QStringLiteral("sine=frequency=440:sample_rate=48000:duration=%1").arg(seconds), "-c:v",
            "libx264", "-preset", "ultrafast", "-profile:v", "baseline", "-level", "3.0", "-crf",
            "24", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k", "-shortest" });
}

// Microseconds the calling thread has been ready to run yet waiting for a processor, from the
// scheduler's statistics; -1 when they can't be read.
qint64 runQueueWait()
{
    const int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[128];
    const ssize_t size = ::read(fd, text, sizeof(text) - 1);
    ::close(fd);
    if (size <= 0)
        return -1;
    text[size] = '\0';
    // "<time on the processor> <time waiting for one> <slices>", in nanoseconds.
    const QList<QByteArray> fields = QByteArray(text).simplified().split(' ');
    bool ok = false;
    const qint64 waited = fields.value(1).toLongLong(&ok);
    return ok ? waited / 1000 : -1;
}

// How the datagrams of each packet left, as the packetizer let them go (media clock).
class DatagramLog
{
public:
    struct Picture
    {
        qint64 cut = 0; // when the muxer cut it into datagrams
        qint64 first = 0;
        qint64 last = 0;
        int datagrams = 0;
        qint64 bytes = 0;
        QList<QPair<qint64, qint64>> sends; // (clock, bytes)
        // The sending thread's wait for a processor (runQueueWait()) at its first and last
        // datagrams, with waitsTimed.
        qint64 firstWait = 0;
        qint64 lastWait = 0;
        // Its spread less the time the sending thread waited for a processor meanwhile: no
        // longer than the spread the packetizer made (not every wait delays a datagram).
        qint64 madeSpan() const { return last - first - (lastWait - firstWait); }
        // The share of its bytes that left within any `span`.
        double densest(qint64 span) const
        {
            qint64 most = 0;
            for (int i = 0; i < sends.size(); ++i) {
                qint64 within = 0;
                for (int j = i; j < sends.size() && sends.at(j).first - sends.at(i).first < span;
                     ++j)
                    within += sends.at(j).second;
                most = qMax(most, within);
            }
            return bytes > 0 ? double(most) / double(bytes) : 0.0;
        }
    };

    // `cutting` is called on the sending thread as a packet is cut into datagrams.
    void attach(TaroRtpPacketizer *packetizer,
        std::function<void(int, qint64)> cutting = std::function<void(int, qint64)>())
    {
        packetizer->setSendObserver([this, cutting](int lane, qint64 time, qint64 now) {
            if (cutting)
                cutting(lane, time);
            if (lane != TaroRtpPacketizer::VideoLane)
                return;
            QMutexLocker locker(&mutex);
            pictures[time].cut = now;
        });
        packetizer->setDatagramObserver(
            [this](int lane, qint64 time, int count, qint64 bytes, qint64 now) {
                QMutexLocker locker(&mutex);
                sends << Send { now, bytes };
                if (lane != TaroRtpPacketizer::VideoLane)
                    return;
                Picture &picture = pictures[time];
                const qint64 waited = waitsTimed ? runQueueWait() : 0;
                if (waited < 0)
                    waitsUnknown = true;
                if (picture.datagrams == 0) {
                    picture.first = now;
                    picture.firstWait = waited;
                }
                picture.last = now;
                picture.lastWait = waited;
                picture.datagrams += count;
                picture.bytes += bytes;
                picture.sends << qMakePair(now, bytes);
            });
    }
    // The most bytes of both streams that left within any `span`.
    qint64 densest(qint64 span)
    {
        QMutexLocker locker(&mutex);
        qint64 most = 0;
        int begin = 0;
        qint64 within = 0;
        for (int end = 0; end < sends.size(); ++end) {
            within += sends.at(end).bytes;
            while (sends.at(end).at - sends.at(begin).at >= span)
                within -= sends.at(begin++).bytes;
            most = qMax(most, within);
        }
        return most;
    }

    struct Send
    {
        qint64 at;
        qint64 bytes;
    };
    // Set before attach(): the sending thread's waits for a processor are read as pictures
    // leave.
    bool waitsTimed = false;
    bool waitsUnknown = false; // guarded by mutex
    QMutex mutex;
    QList<Send> sends; // guarded by mutex
    QMap<qint64, Picture> pictures; // by presentation time; guarded by mutex
};

double median(QList<double> values)
{
    if (values.isEmpty())
        return std::nan("");
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

} // namespace

class TestRtpStream : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void ffmpegReceivesToTheEnd_data();
    void ffmpegReceivesToTheEnd();
    void datagramsFollowTheRules();
    void stopSendsNoBye();
    void repeatedMovesNeverHang();
    void moveStampsFromZero();
    void endTimeStopsCopiedStreams_data();
    void endTimeStopsCopiedStreams();
    void encoderKeepsCloseToWhatWasSent();
    void aStreamSentToItsEndGivesBackWhatOnlyMakingItNeeded();
    void starvedEncoderSendsPictureAndSoundTogether();
    void picturesLeaveSpreadOverTheirFrameTime();
    void lateStreamCatchesUpSpreadOut_data();
    void lateStreamCatchesUpSpreadOut();

private:
    QString clip;
};

void TestRtpStream::initTestCase()
{
    clip = transcodedClip();
    QVERIFY(!clip.isEmpty());
}

void TestRtpStream::ffmpegReceivesToTheEnd_data()
{
    QTest::addColumn<int>("bandwidth");
    QTest::addColumn<QByteArray>("profile");
    QTest::newRow("default") << 512000 << QByteArray("profile-level-id=42");
    QTest::newRow("high profile") << 6144000 << QByteArray("profile-level-id=64");
}

void TestRtpStream::ffmpegReceivesToTheEnd()
{
    QFETCH(int, bandwidth);
    QFETCH(QByteArray, profile);
    RtpMedia media(clip);
    QVERIFY(prepare(media, bandwidth));

    const int videoPort = TaroTest::freeUdpPortPair();
    const int audioPort = TaroTest::freeUdpPortPair();
    QVERIFY(videoPort > 0 && audioPort > 0 && videoPort != audioPort);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString sdpPath = folder.filePath(QStringLiteral("s.sdp"));
    const QByteArray sdp = sessionDescription(media, videoPort, audioPort);
    QVERIFY2(sdp.contains("m=video ") && sdp.contains("m=audio "), sdp.constData());
    QVERIFY2(sdp.contains("a=rtpmap:96 H264/90000") && sdp.contains("a=rtpmap:97 mpeg4-generic/"),
        sdp.constData());
    QVERIFY2(sdp.contains(profile), sdp.constData());
    {
        QFile file(sdpPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(sdp);
    }
    QVERIFY(media.setupVideoTransport(kLoopback, videoPort, videoPort + 1));
    QVERIFY(media.setupAudioTransport(kLoopback, audioPort, audioPort + 1));

    const QString crcPath = folder.filePath(QStringLiteral("out.crc"));
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"),
        { "-hide_banner", "-nostdin", "-v", "error", "-protocol_whitelist", "file,udp,rtp", "-i",
            sdpPath, "-map", "0", "-f", "framecrc", crcPath });
    QVERIFY(ffmpeg.waitForStarted());
    // ffmpeg listens once it holds every port of the description.
    const auto listening = [&] {
        return TaroTest::udpPortTaken(videoPort) && TaroTest::udpPortTaken(videoPort + 1)
            && TaroTest::udpPortTaken(audioPort) && TaroTest::udpPortTaken(audioPort + 1);
    };
    (void)QTest::qWaitFor(
        [&] { return listening() || ffmpeg.state() == QProcess::NotRunning; }, 20000);
    QVERIFY2(listening(), ffmpeg.readAllStandardError().constData());
    media.startSending();
    QCOMPARE(media.state(), int(TaroRtpMedia::Sending));

    const bool finished = ffmpeg.waitForFinished(120000);
    if (!finished)
        ffmpeg.kill();
    QVERIFY2(finished, "ffmpeg did not see the end of the streams");
    const QByteArray errors = ffmpeg.readAllStandardError();
    QVERIFY2(errors.isEmpty(), errors.constData());
    QCOMPARE(ffmpeg.exitCode(), 0);

    QFile crc(crcPath);
    QVERIFY(crc.open(QIODevice::ReadOnly));
    const Received received = parseFrameCrc(crc.readAll());
    QCOMPARE(received.spans.size(), 2);
    for (auto it = received.spans.cbegin(); it != received.spans.cend(); ++it)
        QVERIFY2(std::fabs(it.value() - 8.0) < 0.3,
            qPrintable(QStringLiteral("stream %1 spans %2 s").arg(it.key()).arg(it.value())));
    QCOMPARE(media.state(), int(TaroRtpMedia::Sending));
}

namespace {

struct StreamFacts
{
    StreamClient *client;
    int payloadType;
    int clock;
    int localRtp;
    int localRtcp;
    int sequence; // from RTP-Info
    uint rtpTime;
};

// The datagrams of one stream's run as the rules want them; empty when they are. `dropped`
// RTP datagrams may be missing: the ones the receiving socket dropped, as the kernel counts
// them, which the sender did send.
QString checkStream(const StreamFacts &facts, double seconds, int dropped = 0)
{
    const QList<Datagram> &rtp = facts.client->rtpDatagrams;
    const QList<Datagram> &rtcp = facts.client->rtcpDatagrams;
    if (rtp.size() < 10 || rtcp.size() < 2)
        return QStringLiteral("%1 RTP and %2 RTCP datagrams").arg(rtp.size()).arg(rtcp.size());
    const quint32 ssrc = u32(rtp.first().bytes, 8);
    int missing = 0;
    for (int i = 0; i < rtp.size(); ++i) {
        const QByteArray &bytes = rtp.at(i).bytes;
        if (rtp.at(i).senderPort != facts.localRtp)
            return QStringLiteral("RTP from port %1").arg(rtp.at(i).senderPort);
        if ((quint8(bytes.at(1)) & 0x7f) != facts.payloadType || quint8(bytes.at(0)) >> 6 != 2)
            return QStringLiteral("payload type %1").arg(quint8(bytes.at(1)) & 0x7f);
        if (u32(bytes, 8) != ssrc)
            return QStringLiteral("SSRC changed");
        if (i > 0) {
            // Out of order or repeated counts as a gap of nearly 65536.
            missing += quint16(u16(bytes, 2) - u16(rtp.at(i - 1).bytes, 2) - 1);
            if (missing > dropped)
                return QStringLiteral("sequence gap at %1: %2 datagrams missing, %3 dropped by "
                                      "the receiving socket")
                    .arg(i)
                    .arg(missing)
                    .arg(dropped);
        }
        if (bytes.size() > 1472)
            return QStringLiteral("datagram of %1 bytes").arg(bytes.size());
        // Never more than 100 ms early against the first packet (with room for the loop).
        const double due = double(qint32(u32(bytes, 4) - u32(rtp.first().bytes, 4))) / facts.clock;
        const double arrived = (rtp.at(i).arrival - rtp.first().arrival) / 1000000.0;
        if (due - arrived > 0.15)
            return QStringLiteral("packet %1 came %2 s early").arg(i).arg(due - arrived);
    }
    if (u16(rtp.first().bytes, 2) != facts.sequence)
        return QStringLiteral("first sequence %1, RTP-Info %2")
            .arg(u16(rtp.first().bytes, 2))
            .arg(facts.sequence);
    const qint32 offset = qint32(u32(rtp.first().bytes, 4) - quint32(facts.rtpTime));
    if (offset < 0 || offset > facts.clock / 5)
        return QStringLiteral("first timestamp %1 ticks after RTP-Info").arg(offset);
    const double span
        = double(qint32(u32(rtp.last().bytes, 4) - u32(rtp.first().bytes, 4))) / facts.clock;
    if (std::fabs(span - seconds) > 0.3)
        return QStringLiteral("stream spans %1 s").arg(span);

    // A report before the first packet, reports by the rule, a BYE at the end.
    for (const Datagram &datagram : rtcp) {
        if (datagram.senderPort != facts.localRtcp)
            return QStringLiteral("RTCP from port %1").arg(datagram.senderPort);
    }
    const QByteArray first = rtcp.first().bytes;
    if (first.size() != 28 || !first.startsWith(QByteArray::fromHex("80c80006"))
        || u32(first, 4) != ssrc || u32(first, 20) != 0 || u32(first, 24) != 0)
        return QStringLiteral("first RTCP %1").arg(QString::fromLatin1(first.toHex()));
    if (rtcp.first().arrival > rtp.first().arrival + 20000)
        return QStringLiteral("first report after the first packet");
    double lastReport = u32(first, 8) + u32(first, 12) / 4294967296.0;
    for (int i = 1; i + 1 < rtcp.size(); ++i) {
        const QByteArray &report = rtcp.at(i).bytes;
        if (report.size() != 28 || u32(report, 4) != ssrc)
            return QStringLiteral("RTCP %1 is %2").arg(i).arg(QString::fromLatin1(report.toHex()));
        const double at = u32(report, 8) + u32(report, 12) / 4294967296.0;
        if (at - lastReport <= 5.0 || at - lastReport > 15.2)
            return QStringLiteral("reports %1 s apart").arg(at - lastReport);
        lastReport = at;
    }
    const QByteArray last = rtcp.last().bytes;
    const QByteArray ssrcBytes
        = QByteArray::fromHex(QByteArray::number(ssrc, 16).rightJustified(8, '0'));
    // The BYE's report counts what was sent: what came, and what the socket dropped.
    const quint32 counted = u32(last, 20);
    if (!StreamClient::isBye(last) || last.mid(28) != QByteArray::fromHex("81cb0001") + ssrcBytes
        || u32(last, 4) != ssrc || counted < quint32(rtp.size() + missing)
        || counted > quint32(rtp.size() + dropped))
        return QStringLiteral("last RTCP %1 after %2 RTP datagrams, %3 dropped by the receiving "
                              "socket")
            .arg(QString::fromLatin1(last.toHex()))
            .arg(rtp.size())
            .arg(dropped);
    return QString();
}

} // namespace

void TestRtpStream::datagramsFollowTheRules()
{
    RtpMedia media(clip);
    QVERIFY(prepare(media));
    MediaClient client;
    QVERIFY(client.setUp(media));
    QElapsedTimer &clock = client.clock;
    StreamClient &video = client.video;
    StreamClient &audio = client.audio;
    int ports[2][4];
    QVERIFY(media.videoPorts(&ports[0][0], &ports[0][1], &ports[0][2], &ports[0][3]));
    QVERIFY(media.audioPorts(&ports[1][0], &ports[1][1], &ports[1][2], &ports[1][3]));
    QCOMPARE(ports[0][2], int(video.rtp.localPort()));
    QCOMPARE(ports[1][3], int(audio.rtcp.localPort()));
    StreamFacts facts[2] = { { &video, 96, 90000, ports[0][0], ports[0][1], 0, 0 },
        { &audio, 97, 44100, ports[1][0], ports[1][1], 0, 0 } };
    QVERIFY(media.videoRtpInfo(&facts[0].sequence, &facts[0].rtpTime));
    QVERIFY(media.audioRtpInfo(&facts[1].sequence, &facts[1].rtpTime));

    // Running but not sending: nothing leaves.
    QTest::qWait(300);
    QVERIFY(video.rtpDatagrams.isEmpty() && video.rtcpDatagrams.isEmpty());
    QVERIFY(audio.rtpDatagrams.isEmpty() && audio.rtcpDatagrams.isEmpty());

    const qint64 switched = clock.nsecsElapsed() / 1000;
    media.startSending();
    QTRY_VERIFY_WITH_TIMEOUT(video.sawBye() && audio.sawBye(), 60000);
    // Paced: eight seconds of media take about eight seconds.
    const qint64 took
        = qMax(video.rtcpDatagrams.last().arrival, audio.rtcpDatagrams.last().arrival) - switched;
    QVERIFY2(took > 7000000, qPrintable(QString::number(took)));
    for (const StreamFacts &stream : facts) {
        const QString fault = checkStream(stream, 8.0 - (stream.clock == 90000 ? 0.04 : 0.03));
        QVERIFY2(fault.isEmpty(), qPrintable(fault));
    }
    QCOMPARE(media.state(), int(TaroRtpMedia::Sending));

    // After the end a PLAY remakes the pipeline, and RTP-Info names its first packets again.
    for (StreamFacts &stream : facts) {
        stream.client->rtpDatagrams.clear();
        stream.client->rtcpDatagrams.clear();
    }
    double start = 3.0;
    double end = -1;
    QVERIFY(media.playRange(&start, &end));
    QVERIFY(std::fabs(start - 3.0) < 0.1);
    QVERIFY(end >= 8.0 && end < 9.01);
    QVERIFY(media.videoRtpInfo(&facts[0].sequence, &facts[0].rtpTime));
    QVERIFY(media.audioRtpInfo(&facts[1].sequence, &facts[1].rtpTime));
    media.startSending();
    QTRY_VERIFY_WITH_TIMEOUT(video.sawBye() && audio.sawBye(), 60000);
    for (const StreamFacts &stream : facts) {
        const QString fault = checkStream(stream, 5.0 - (stream.clock == 90000 ? 0.04 : 0.03));
        QVERIFY2(fault.isEmpty(), qPrintable(fault));
    }
}

void TestRtpStream::stopSendsNoBye()
{
    RtpMedia media(clip);
    QVERIFY(prepare(media));
    MediaClient client;
    QVERIFY(client.setUp(media));
    StreamClient &video = client.video;
    StreamClient &audio = client.audio;
    media.startSending();
    QTRY_VERIFY_WITH_TIMEOUT(video.rtpDatagrams.size() > 20, 30000);
    QElapsedTimer timer;
    timer.start();
    media.close();
    QVERIFY(timer.elapsed() < 2000);
    QTest::qWait(300);
    const int sent = video.rtpDatagrams.size() + audio.rtpDatagrams.size();
    for (const StreamClient *client : { &video, &audio }) {
        for (const Datagram &datagram : client->rtcpDatagrams)
            QVERIFY(datagram.bytes.size() == 28);
    }
    QTest::qWait(300);
    QCOMPARE(video.rtpDatagrams.size() + audio.rtpDatagrams.size(), sent);
}

void TestRtpStream::repeatedMovesNeverHang()
{
    RtpMedia media(clip);
    QVERIFY(prepare(media));
    MediaClient client;
    QVERIFY(client.setUp(media, false));
    StreamClient &video = client.video;
    media.startSending();
    // Moves back and forth, some while sending, some while still buffering; a PLAY within a
    // second of the last start keeps the pipeline.
    const QList<double> starts { 4.0, 1.0, 5.5, 5.0, 0.0, 2.5 };
    for (double wanted : starts) {
        qInfo("PLAY at %g", wanted);
        QTRY_VERIFY_WITH_TIMEOUT(!video.rtpDatagrams.isEmpty(), 30000);
        double start = wanted;
        QElapsedTimer timer;
        timer.start();
        QVERIFY(media.playRange(&start, nullptr));
        QVERIFY2(timer.elapsed() < 20000, qPrintable(QString::number(timer.elapsed())));
        int sequence = 0;
        uint rtpTime = 0;
        QVERIFY(media.videoRtpInfo(&sequence, &rtpTime));
        // What came before the PLAY may still wait in the socket.
        video.drain(video.rtp, video.rtpDatagrams);
        video.rtpDatagrams.clear();
        media.startSending();
        QTRY_VERIFY_WITH_TIMEOUT(!video.rtpDatagrams.isEmpty(), 30000);
        QCOMPARE(int(u16(video.rtpDatagrams.first().bytes, 2)), sequence);
    }
    QElapsedTimer timer;
    timer.start();
    media.close();
    QVERIFY(timer.elapsed() < 2000);
}

void TestRtpStream::moveStampsFromZero()
{
    const QString longClip = makeClip(QStringLiteral("rtp-105s.mkv"),
        { "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=105", "-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=22050:duration=105", "-c:v", "mpeg4", "-q:v", "5",
            "-c:a", "mp2", "-b:a", "64k", "-shortest" });
    QVERIFY(!longClip.isEmpty());
    RtpMedia media(longClip);
    QVERIFY(prepare(media));
    double start = 100.0;
    QVERIFY(media.playRange(&start, nullptr));
    QVERIFY2(std::fabs(start - 100.0) < 0.2, qPrintable(QString::number(start)));
    // The run's first frame is stamped 0 and a frame a second later 1.0.
    QVERIFY(std::fabs(media.lockedPosition() - start) < 0.1);
    const QList<QPair<int, qint64>> items = media.packetizerThread()->queuedItems();
    qint64 first = -1;
    bool second = false;
    for (const auto &item : items) {
        if (item.first != TaroRtpPacketItem::Packet)
            continue;
        if (first < 0)
            first = item.second;
        second = second || std::llabs(item.second - 1000000) <= 50000;
    }
    QVERIFY2(first >= 0 && first < 100000, qPrintable(QString::number(first)));
    QVERIFY(second);
    media.close();
}

void TestRtpStream::endTimeStopsCopiedStreams_data()
{
    QTest::addColumn<double>("end");
    QTest::addColumn<bool>("stops");
    QTest::newRow("end at 1 s") << 1.0 << true;
    QTest::newRow("no end") << -1.0 << false;
}

void TestRtpStream::endTimeStopsCopiedStreams()
{
    QFETCH(double, end);
    QFETCH(bool, stops);
    // Streams every client plays unchanged; short enough that the rest from the start fits
    // in what the packetizer queues before it sends.
    const QString copyClip = makeClip(QStringLiteral("rtp-copy-5s.mp4"),
        { "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=5", "-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=48000:duration=5", "-c:v", "libx264", "-preset",
            "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k", "-shortest" });
    RtpMedia media(copyClip);
    TaroMediaSettings settings;
    QVERIFY(media.lockedSetup(
        800, 480, "*", {}, 512000, { { QStringLiteral("fast-playable"), true } }, &settings));
    QVERIFY(settings.copyVideo && settings.copyAudio);
    QCOMPARE(media.lockedPlay(0), 3.0);
    // A move, so the range applies to a new decoder from its first frame.
    double start = 2.0;
    double wanted = end < 0 ? end : start + end;
    QVERIFY(media.playRange(&start, &wanted));
    QVERIFY(start < 2.1);
    // A copied stream is tested on its packet times, so the range ends it.
    if (stops)
        QTRY_COMPARE_WITH_TIMEOUT(media.state(), int(TaroRtpMedia::Stopped), 20000);
    else
        QTRY_VERIFY_WITH_TIMEOUT(media.packetizerThread()->queuedItems().size() > 1
                && media.packetizerThread()->queuedItems().last().first
                    == TaroRtpPacketItem::Trailer,
            20000);
    QCOMPARE(media.state() == int(TaroRtpMedia::Stopped), stops);
    media.close();
}

void TestRtpStream::encoderKeepsCloseToWhatWasSent()
{
    // Long enough that an encoder left to run would be far ahead of the paced sending.
    const double seconds = 24;
    const QString longClip = makeClip(QStringLiteral("rtp-24s.mkv"),
        { "-f", "lavfi", "-i",
            QStringLiteral("testsrc2=size=160x120:rate=25:duration=%1").arg(seconds), "-f", "lavfi",
            "-i", QStringLiteral("sine=frequency=440:sample_rate=44100:duration=%1").arg(seconds),
            "-c:v", "mpeg4", "-q:v", "5", "-c:a", "mp2", "-b:a", "64k", "-shortest" });
    QVERIFY(!longClip.isEmpty());
    RtpMedia media(longClip);
    // The sending is paced by a clock the test moves, so the encoder outruns it on any machine:
    // the clock goes on only once the encoder has caught up with the packetizer's high water.
    auto now = std::make_shared<std::atomic<qint64>>(0);
    media.setClock([now] { return now->load(); });
    QVERIFY(prepare(media));
    MediaClient client;
    QVERIFY(client.setUp(media));
    StreamClient &video = client.video;
    StreamClient &audio = client.audio;
    TaroRtpMediaEncoder *encoder = media.encoderThread();
    TaroRtpPacketizer *packetizer = media.packetizerThread();
    TaroRtpMediaDecoder *decoder = media.decoderThread();
    QVERIFY(encoder && packetizer && decoder);
    media.startSending();

    // The whole chain: the packetizer's queue, the encoder's own delay (x264's look-ahead of
    // 20 pictures, 0.8 s here) and the decoder's queue; the stream starts at 0, so decoded and
    // sent times compare as they are.
    const qint64 bound = TaroRtpPacketizer::kHighWater + 800000
        + qint64(TaroRtpMediaDecoder::kSpanLimit * 1000000) + 100000;
    // Each move of the clock sends more than the gap between the high and the low water, so
    // the encoder is woken every time and has to fill the queue up again.
    const qint64 step = 2 * (TaroRtpPacketizer::kHighWater - TaroRtpPacketizer::kLowWater);
    qint64 widest = 0;
    qint64 lead = 0;
    qint64 chain = 0;
    int samples = 0;
    int held = 0;
    bool ended = false;
    const auto look = [&] {
        widest = qMax(widest, packetizer->queuedSpan());
        const qint64 sent = packetizer->sentPosition();
        const qint64 fed = encoder->position();
        const double queued = decoder->queuedEnd();
        if (sent == TaroRtpPacketItem::kNoTime || fed == TaroRtpPacketItem::kNoTime)
            return;
        chain = qMax(chain, (std::isnan(queued) ? fed : qMax(fed, qint64(queued * 1e6))) - sent);
        ++samples;
    };
    const auto seen = [&] {
        return QStringLiteral("step %1 at %2 us: queue %3 us, fed %4 us, sent %5 us")
            .arg(held)
            .arg(now->load())
            .arg(packetizer->queuedSpan())
            .arg(encoder->position())
            .arg(packetizer->sentPosition());
    };
    const auto endQueued = [&] {
        for (const auto &item : packetizer->queuedItems()) {
            if (item.first >= TaroRtpPacketItem::Trailer)
                return true;
        }
        return encoder->state() == 0;
    };
    QElapsedTimer watch;
    watch.start();
    // Until the encoder's end is queued: wait for the encoder to be held back at the high water
    // (after sending as much as the last step let out), note its lead, move the clock on.
    qint64 sentAtStep = TaroRtpPacketItem::kNoTime;
    while (!ended) {
        const bool caughtUp = QTest::qWaitFor(
            [&] {
                look();
                ended = endQueued();
                const qint64 sent = packetizer->sentPosition();
                return ended
                    || (sent != TaroRtpPacketItem::kNoTime
                        && (sentAtStep == TaroRtpPacketItem::kNoTime
                            || sent - sentAtStep >= step / 2)
                        && packetizer->queuedSpan() > TaroRtpPacketizer::kHighWater);
            },
            60000);
        QVERIFY2(caughtUp,
            qPrintable(QStringLiteral("the encoder never reached the high water, ") + seen()));
        if (!ended) {
            // Held back: what it fed is as far ahead of what went out as the chain lets it be.
            const qint64 ahead = encoder->position() - packetizer->sentPosition();
            lead = qMax(lead, ahead);
            // Ahead enough to ride out the encoder's bursts.
            QVERIFY2(ahead > TaroRtpPacketizer::kSendBuffer, qPrintable(seen()));
            ++held;
        }
        sentAtStep = packetizer->sentPosition();
        *now += step;
        QVERIFY2(watch.elapsed() < 240000, qPrintable(seen()));
    }
    // The rest goes out as fast as the packetizer takes it.
    const bool byes = QTest::qWaitFor(
        [&] {
            look();
            *now += step;
            return video.sawBye() && audio.sawBye();
        },
        60000);
    qInfo("widest queue %lld us, encoder lead %lld us, chain lead %lld us, %d times held, %d "
          "samples",
        widest, lead, chain, held, samples);
    QVERIFY2(byes, qPrintable(seen()));
    // Held back at every step of the stream but the last ones it fills up to its end.
    const int steps = int((seconds * 1000000 - TaroRtpPacketizer::kHighWater - 1000000) / step);
    QVERIFY2(held >= steps, qPrintable(QString::number(held)));
    QVERIFY(samples > 100);
    QVERIFY2(widest <= TaroRtpPacketizer::kHighWater + 200000, qPrintable(QString::number(widest)));
    QVERIFY2(chain <= bound, qPrintable(QString::number(chain)));
    QVERIFY2(lead > TaroRtpPacketizer::kSendBuffer, qPrintable(QString::number(lead)));
}

void TestRtpStream::aStreamSentToItsEndGivesBackWhatOnlyMakingItNeeded()
{
    RtpMedia media(clip);
    QVERIFY(media.lockedSetup(800, 480, "*", {}, 512000, QVariantMap(), nullptr));
    QCOMPARE(TaroHeapLease::count(), 0);
    QCOMPARE(media.lockedPlay(0), 3.0);
    QCOMPARE(TaroHeapLease::count(), 1);
    QElapsedTimer clock;
    clock.start();
    StreamClient video(&clock);
    StreamClient audio(&clock);
    QVERIFY(media.setupVideoTransport(kLoopback, video.rtp.localPort(), video.rtcp.localPort()));
    QVERIFY(media.setupAudioTransport(kLoopback, audio.rtp.localPort(), audio.rtcp.localPort()));
    media.startSending();
    QTRY_VERIFY_WITH_TIMEOUT(video.sawBye() && audio.sawBye(), 60000);

    // Nobody tears the session down: the end alone ends the threads, closes the decoders and
    // gives the heap lease back.
    QTRY_VERIFY_WITH_TIMEOUT(media.threadsEnded(), 30000);
    QCOMPARE(TaroHeapLease::count(), 0);
    QCOMPARE(media.inputState(), int(TaroAvInput::Open));

    // A PLAY after the end makes the stream anew from where it asks, with decoders opened again.
    const int before = video.rtpDatagrams.size();
    double start = 4.0;
    QVERIFY(media.playRange(&start, nullptr));
    QVERIFY2(std::fabs(start - 4.0) < 0.5, qPrintable(QString::number(start)));
    QCOMPARE(TaroHeapLease::count(), 1);
    QCOMPARE(media.inputState(), int(TaroAvInput::Decoding));
    media.startSending();
    QTRY_VERIFY_WITH_TIMEOUT(video.rtpDatagrams.size() > before + 20, 30000);

    // A teardown while it sends (and after its end) still lets everything go.
    media.close();
    QCOMPARE(TaroHeapLease::count(), 0);
    QVERIFY(!media.threadsEnded());
}

void TestRtpStream::starvedEncoderSendsPictureAndSoundTogether()
{
    const QString longClip = makeClip(QStringLiteral("rtp-12s.mkv"),
        { "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=12", "-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=44100:duration=12", "-c:v", "mpeg4", "-q:v", "5",
            "-c:a", "mp2", "-b:a", "64k", "-shortest" });
    QVERIFY(!longClip.isEmpty());
    // What the media's threads use outlives the media.
    TaroRecordingLogger logger;
    QElapsedTimer wall;
    wall.start();
    struct Sent
    {
        int lane;
        qint64 time;
        qint64 at;
    };
    QMutex sentMutex;
    QList<Sent> sent; // guarded by sentMutex
    const int kStarvedEvery = 50;
    std::atomic<TaroRtpPacketizer *> starving { nullptr };
    std::atomic<int> picturesMade { 0 };
    std::atomic<bool> neverRanDry { false };
    std::atomic<int> underflowsAtLastSend { -1 }; // the packetizer's count as it last sent
    RtpMedia media(longClip);
    // The sending runs four times as fast as the wall clock and the encoder takes at least
    // 40 ms a picture: once the packetizer has sent what it buffered, it sends what the
    // encoder makes as it comes, as on a machine whose cores are all busy. On a machine busier
    // still the sending thread itself may lag the encoder, and the queue would never run dry
    // again: once the buffer it starts with is going out, every kStarvedEvery pictures the
    // encoder also waits until it has (the packetizer counts an underflow as it starts to wait
    // with nothing to send).
    media.setClock([&wall] { return wall.nsecsElapsed() / 250; });
    media.setEncodeHook([&](const TaroMediaFrame &frame) {
        if (frame.picture.isNull())
            return;
        QThread::msleep(40);
        TaroRtpPacketizer *packetizer = starving.load();
        if (!packetizer || underflowsAtLastSend < 0 || ++picturesMade % kStarvedEvery != 0)
            return;
        const auto ranDry
            = [&] { return packetizer->underflowCount() > underflowsAtLastSend.load(); };
        QDeadlineTimer deadline(60000);
        while (!ranDry() && !deadline.hasExpired())
            QThread::msleep(5);
        if (!ranDry())
            neverRanDry = true;
    });
    QVERIFY(prepare(media));
    starving = media.packetizerThread();
    MediaClient client;
    QVERIFY(client.setUp(media));
    media.packetizerThread()->setSendObserver([&](int lane, qint64 time, qint64) {
        underflowsAtLastSend = media.packetizerThread()->underflowCount();
        QMutexLocker locker(&sentMutex);
        sent << Sent { lane, time, wall.nsecsElapsed() / 1000 };
    });
    media.startSending();
    QTRY_VERIFY_WITH_TIMEOUT(client.video.sawBye() && client.audio.sawBye(), 120000);
    // The closing count is told once the sending thread leaves, after its BYE.
    QTRY_VERIFY_WITH_TIMEOUT(media.packetizerThread()->isFinished(), 30000);
    QVERIFY2(!neverRanDry, "the encoder waited a minute and the sending never ran dry");
    QVERIFY2(picturesMade >= 2 * kStarvedEvery,
        qPrintable(QStringLiteral("%1 pictures made while sending").arg(picturesMade)));

    // Per picture, its first packet against the sound of its moment (the audio packet that
    // begins last at or before it).
    QMutexLocker locker(&sentMutex);
    QMap<qint64, qint64> pictures;
    QMap<qint64, qint64> sounds;
    for (const Sent &packet : qAsConst(sent)) {
        QMap<qint64, qint64> &into
            = packet.lane == TaroRtpPacketizer::VideoLane ? pictures : sounds;
        if (!into.contains(packet.time))
            into.insert(packet.time, packet.at);
    }
    QVERIFY2(pictures.size() > 250 && sounds.size() > 400,
        qPrintable(
            QStringLiteral("%1 pictures, %2 sounds").arg(pictures.size()).arg(sounds.size())));
    // Starved: paced, the twelve seconds would go out in three.
    const auto [first, last] = std::minmax_element(
        sent.cbegin(), sent.cend(), [](const Sent &a, const Sent &b) { return a.at < b.at; });
    const qint64 took = last->at - first->at;
    QVERIFY2(took > 6000000, qPrintable(QStringLiteral("sent in %1 us").arg(took)));
    // Sent as each stream came, they part by the video encoder's look-ahead: the sound sent
    // before a picture reaches 0.3 s past it for half the pictures here, 0.97 s for a tenth.
    // Held for each other, the sound gone before a picture is that of its moment. Measured in
    // the stream's time, in the order they left: a busy machine that keeps the sending thread
    // off its core between two packets moves when they leave, not their order.
    const qint64 kTogether = 100000;
    const qint64 kMostApart = 500000;
    QList<qint64> aheads;
    qint64 widest = TaroRtpPacketItem::kNoTime;
    qint64 widestAt = 0;
    qint64 soundSent = TaroRtpPacketItem::kNoTime;
    QSet<qint64> seen;
    for (const Sent &packet : qAsConst(sent)) {
        if (packet.lane != TaroRtpPacketizer::VideoLane) {
            soundSent = qMax(soundSent, packet.time);
            continue;
        }
        if (soundSent == TaroRtpPacketItem::kNoTime || seen.contains(packet.time))
            continue;
        seen.insert(packet.time);
        const qint64 ahead = soundSent - packet.time;
        if (ahead > widest) {
            widest = ahead;
            widestAt = packet.time;
        }
        aheads << ahead;
    }
    // And in wall time, for the log: a busy machine widens it.
    qint64 wallWidest = 0;
    for (auto it = pictures.cbegin(); it != pictures.cend(); ++it) {
        auto sound = sounds.upperBound(it.key());
        if (sound == sounds.cbegin())
            continue;
        --sound;
        wallWidest = qMax(wallWidest, std::llabs(it.value() - sound.value()));
    }
    QVERIFY(aheads.size() > 250);
    std::sort(aheads.begin(), aheads.end());
    const qint64 tenthWidest = aheads.at(aheads.size() * 9 / 10);
    qInfo("the sound sent before a picture reached at most %lld us past it (at %lld us), nine "
          "in ten within %lld us; picture and sound of one moment left at most %lld us apart "
          "(wall)",
        widest, widestAt, tenthWidest, wallWidest);
    QVERIFY2(tenthWidest <= kTogether, qPrintable(QString::number(tenthWidest)));
    QVERIFY2(widest <= kMostApart, qPrintable(QString::number(widest)));

    // The starved stream says so: once when the packetizer first has nothing it may send (the
    // sound that came waits for the picture), once a minute of the stream's clock (four times
    // the wall's here) with the count since, and once with the count at the end.
    QStringList notes;
    for (const TaroRecordingLogger::Record &record : logger.records()) {
        if (record.tag == "media-rtp" && record.message.contains(QLatin1String("underflow")))
            notes << record.message;
    }
    const QString told = notes.join(QLatin1Char('\n'));
    QVERIFY2(notes.size() >= 2 && notes.size() <= 2 + took * 4 / 60000000, qPrintable(told));
    QCOMPARE(notes.first(), QStringLiteral("output packet buffer underflow"));
    for (int i = 1; i < notes.size() - 1; ++i)
        QVERIFY2(notes.at(i).endsWith(QLatin1String(" times in 60 s")), qPrintable(told));
    QVERIFY2(notes.last().endsWith(QLatin1String(", until the end")), qPrintable(told));
}

void TestRtpStream::picturesLeaveSpreadOverTheirFrameTime()
{
    const double seconds = 6;
    const QString large = largePicturesClip(int(seconds));
    QVERIFY(!large.isEmpty());
    RtpMedia media(large);
    TaroMediaSettings settings;
    QVERIFY(media.lockedSetup(
        800, 480, "*", {}, 512000, { { QStringLiteral("fast-playable"), true } }, &settings));
    QVERIFY(settings.copyVideo && settings.copyAudio);
    QCOMPARE(media.lockedPlay(0), 3.0);
    MediaClient client;
    // Room for the whole stream (about 2000 datagrams of 2.3 KB each as the kernel counts them):
    // the test's thread may be kept off its core for longer than a default buffer lasts.
    const int receiveRoom = 16 * 1024 * 1024;
    const int videoRoom = growReceiveBuffer(client.video.rtp, receiveRoom);
    const int audioRoom = growReceiveBuffer(client.audio.rtp, receiveRoom);
    QVERIFY(client.setUp(media));
    int ports[2][4];
    QVERIFY(media.videoPorts(&ports[0][0], &ports[0][1], &ports[0][2], &ports[0][3]));
    QVERIFY(media.audioPorts(&ports[1][0], &ports[1][1], &ports[1][2], &ports[1][3]));
    StreamFacts facts[2] = { { &client.video, 96, 90000, ports[0][0], ports[0][1], 0, 0 },
        { &client.audio, 97, 48000, ports[1][0], ports[1][1], 0, 0 } };
    QVERIFY(media.videoRtpInfo(&facts[0].sequence, &facts[0].rtpTime));
    QVERIFY(media.audioRtpInfo(&facts[1].sequence, &facts[1].rtpTime));
    DatagramLog log;
    log.waitsTimed = true;
    log.attach(media.packetizerThread());
    media.startSending();
    QTRY_VERIFY_WITH_TIMEOUT(client.video.sawBye() && client.audio.sawBye(), 60000);

    // The pace and the reports are the stream's: every datagram left, none early, the reports
    // by their rule before the first packet and a BYE counting every datagram at the end. One
    // the sender's socket refused never left; one the receiving socket dropped (a busy machine
    // kept this thread from reading) did, and the kernel says so.
    for (const StreamFacts &stream : facts) {
        const int lane
            = &stream == &facts[0] ? TaroRtpPacketizer::VideoLane : TaroRtpPacketizer::AudioLane;
        QVERIFY2(media.refused(lane) == 0,
            qPrintable(QStringLiteral("the sender's socket refused %1 datagrams of lane %2")
                           .arg(media.refused(lane))
                           .arg(lane)));
        const int dropped = receiveDrops(stream.client->rtp.localPort());
        QVERIFY2(dropped >= 0, "the receiving socket is not in the kernel's table");
        if (dropped > 0)
            qInfo("the receiving socket of lane %d (a buffer of %d bytes) dropped %d datagrams",
                lane, lane == TaroRtpPacketizer::VideoLane ? videoRoom : audioRoom, dropped);
        const QString fault
            = checkStream(stream, seconds - (stream.clock == 90000 ? 0.04 : 0.021), dropped);
        QVERIFY2(fault.isEmpty(), qPrintable(fault));
    }

    // A picture of many datagrams leaves spread out at about the stream's average rate, not
    // within a millisecond: a key frame, several times the average, over more than its 40 ms
    // and no longer than the longest spread, the smaller pictures between over a good part of
    // theirs. A busy machine keeps the sending thread off its processor, which lengthens a
    // spread on the clock (what it loses is not made up): the longest is judged less the time
    // the thread waited for a processor meanwhile, which is at least what it lost. Medians: a
    // few pictures may come while a stream catches up.
    const qint64 frame = 40000;
    QMutexLocker locker(&log.mutex);
    QVERIFY2(!log.waitsUnknown, "the scheduler's statistics of the sending thread can't be read");
    QList<double> keySpans;
    QList<double> keyMadeSpans;
    QList<double> keyShares;
    QList<double> spans;
    qint64 largest = 0;
    for (const DatagramLog::Picture &picture : qAsConst(log.pictures)) {
        largest = qMax(largest, picture.bytes);
        if (picture.datagrams >= 40) {
            keySpans << double(picture.last - picture.first);
            keyMadeSpans << double(picture.madeSpan());
            keyShares << picture.densest(10000);
        } else if (picture.datagrams >= 6) {
            spans << double(picture.last - picture.first);
        }
    }
    locker.unlock();
    QVERIFY2(keySpans.size() >= seconds - 1 && spans.size() > 50,
        qPrintable(QStringLiteral("%1 key frames, %2 other large pictures")
                       .arg(keySpans.size())
                       .arg(spans.size())));
    const double keySpan = median(keySpans);
    const double keyMadeSpan = median(keyMadeSpans);
    const double keyShare = median(keyShares);
    const double span = median(spans);
    const qint64 burst = log.densest(10000);
    qInfo("key frames of %lld bytes at most leave over %.1f ms (%.1f ms less the sending "
          "thread's waits for a processor), %.0f%% of them within 10 ms (the medians); other "
          "pictures over %.1f ms; at most %lld bytes within 10 ms",
        largest, keySpan / 1000, keyMadeSpan / 1000, keyShare * 100, span / 1000, burst);
    QVERIFY2(keySpan >= frame, qPrintable(QString::number(keySpan)));
    QVERIFY2(
        keyMadeSpan <= TaroRtpPacketizer::kLongestSpread, qPrintable(QString::number(keyMadeSpan)));
    QVERIFY2(keyShare <= 0.35, qPrintable(QString::number(keyShare)));
    QVERIFY2(span >= frame / 4, qPrintable(QString::number(span)));
}

void TestRtpStream::lateStreamCatchesUpSpreadOut_data()
{
    QTest::addColumn<bool>("encoderLate");
    // The sending thread kept off its core with the queue full behind it; the encoder stopped
    // until the queue ran dry, then making up for it at once.
    QTest::newRow("sending thread held 0.4 s") << false;
    QTest::newRow("encoder held past the queue") << true;
}

void TestRtpStream::lateStreamCatchesUpSpreadOut()
{
    QFETCH(bool, encoderLate);
    const double seconds = 12;
    const QString large = largePicturesClip(int(seconds));
    QVERIFY(!large.isEmpty());
    RtpMedia media(large);
    TaroMediaSettings settings;
    QVERIFY(media.lockedSetup(
        800, 480, "*", {}, 512000, { { QStringLiteral("fast-playable"), true } }, &settings));
    QVERIFY(settings.copyVideo && settings.copyAudio);
    // Where the stream is held: 0.4 s at 3 s for the sending thread; for the encoder at 7 s,
    // about 5 s ahead of the sending, until the sending has run dry for about a second.
    const qint64 heldAt = encoderLate ? 7000000 : 3000000;
    const qint64 heldFor = encoderLate ? qint64(TaroRtpPacketizer::kHighWater) + 1000000 : 400000;
    auto held = std::make_shared<std::atomic<bool>>(false);
    const auto holdOnce = [held, heldFor](qint64 time, qint64 at) {
        if (time >= at && !held->exchange(true))
            QThread::usleep(quint64(heldFor));
    };
    // The encoder thread's waits for a processor as it takes each picture, after any hold.
    struct EncoderWaits
    {
        QMutex mutex;
        QMap<qint64, qint64> at; // by the picture's time; guarded by mutex
    };
    auto encoderWaits = std::make_shared<EncoderWaits>();
    media.setEncodeHook([encoderLate, holdOnce, heldAt, encoderWaits](const TaroMediaFrame &frame) {
        if (frame.packet.isNull() || frame.packet.mediaType() != 1)
            return;
        const qint64 time = qint64(frame.packet.time() * 1e6);
        if (encoderLate)
            holdOnce(time, heldAt);
        const qint64 waited = runQueueWait();
        QMutexLocker locker(&encoderWaits->mutex);
        encoderWaits->at.insert(time, waited);
    });
    const auto encoderWaitAt = [encoderWaits](qint64 time) -> qint64 {
        QMutexLocker locker(&encoderWaits->mutex);
        auto it = encoderWaits->at.upperBound(time + 1000);
        return it == encoderWaits->at.cbegin() ? 0 : qMax<qint64>(0, (--it).value());
    };
    QCOMPARE(media.lockedPlay(0), 3.0);
    MediaClient client;
    QVERIFY(client.setUp(media));
    DatagramLog log;
    log.waitsTimed = true;
    log.attach(media.packetizerThread(), [encoderLate, holdOnce, heldAt](int lane, qint64 time) {
        if (!encoderLate && lane == TaroRtpPacketizer::VideoLane)
            holdOnce(time, heldAt);
    });
    media.startSending();
    QTRY_VERIFY_WITH_TIMEOUT(client.video.sawBye() && client.audio.sawBye(), 90000);
    QVERIFY(held->load());

    // When each picture was due: a picture on time is cut into datagrams kEarly before, so the
    // stream's clock is the one those before the hold were cut by.
    QMutexLocker locker(&log.mutex);
    QVERIFY2(!log.waitsUnknown, "the scheduler's statistics of the sending thread can't be read");
    QList<double> cuts;
    for (auto it = log.pictures.cbegin(); it != log.pictures.cend(); ++it) {
        if (it.key() >= 500000 && it.key() < heldAt - 200000)
            cuts << double(it->cut - it.key());
    }
    QVERIFY(cuts.size() > 20);
    const double origin = median(cuts) + TaroRtpPacketizer::kEarly;
    // How late each picture's last datagram left after the hold. Catching up goes no faster
    // than kCatchUp times the stream's rate, so the time a busy machine kept the sending or the
    // encoding thread off its processor after the hold is not made up by then: a picture is
    // judged less those waits.
    double firstLate = std::nan("");
    qint64 waitsBefore = 0;
    qint64 encoderWaitsBefore = 0;
    double latest = 0;
    qint64 latestAt = 0;
    qint64 waitedAfter = 0;
    QList<double> after;
    QList<double> catchingUp;
    for (auto it = log.pictures.cbegin(); it != log.pictures.cend(); ++it) {
        if (it.key() < heldAt)
            continue;
        const double late = double(it->last) - (double(it.key()) + origin);
        if (std::isnan(firstLate)) {
            firstLate = late;
            waitsBefore = it->lastWait;
            encoderWaitsBefore = encoderWaitAt(it.key());
        }
        // Later pictures are judged less the waits since the first.
        const qint64 waited = it->lastWait - waitsBefore
            + qMax<qint64>(0, encoderWaitAt(it.key()) - encoderWaitsBefore);
        const double judged = late - double(waited);
        if (judged > latest) {
            latest = judged;
            latestAt = it.key();
        }
        if (it.key() >= heldAt + 3000000) {
            waitedAfter = waited;
            after << judged;
        } else if (late > 20000 && it->datagrams >= 6)
            catchingUp << double(it->last - it->first);
    }
    locker.unlock();
    const double lateAfter = median(after);
    const double catchUpSpan = median(catchingUp);
    qInfo(
        "the first picture held done %.0f us late, %.0f us at most (at %lld us), %.0f us 3 s "
        "on (the median; both less the sending and encoding threads' waits for a processor since, "
        "%lld us by the end); %d pictures catching up over %.1f ms each (the median); at most "
        "%lld bytes within 10 ms",
        firstLate, latest, latestAt, lateAfter, waitedAfter, catchingUp.size(), catchUpSpan / 1000,
        log.densest(10000));
    // It fell behind by the hold, and never further: the pacing adds no delay of its own.
    QVERIFY2(firstLate > 200000, qPrintable(QString::number(firstLate)));
    QVERIFY2(latest <= firstLate + 100000, qPrintable(QString::number(latest)));
    // It caught up a few seconds on: its pictures are out by their due time again.
    QVERIFY2(after.size() > 20 && lateAfter <= 20000, qPrintable(QString::number(lateAfter)));
    // By pictures spread over at least a quarter of their frame time, not by bursts.
    QVERIFY2(catchingUp.size() >= 3, qPrintable(QString::number(catchingUp.size())));
    QVERIFY2(catchUpSpan >= 5000, qPrintable(QString::number(catchUpSpan)));
    // However long it was held, no 10 ms carry more than kCatchUp times the stream's rate
    // (with the slack by which datagrams due close together leave together, and a margin for
    // a bit rate above the average): a burst of the whole delay would overflow a player.
    qint64 total = 0;
    {
        QMutexLocker sendsLocker(&log.mutex);
        for (const DatagramLog::Send &send : qAsConst(log.sends))
            total += send.bytes;
    }
    const double bound = 1.5 * TaroRtpPacketizer::kCatchUp * double(total) / seconds
        * double(10000 + 2 * TaroRtpPacketizer::kPaceSlack) / 1e6;
    const qint64 burst = log.densest(10000);
    QVERIFY2(burst <= bound,
        qPrintable(
            QStringLiteral("%1 bytes within 10 ms, %2 allowed").arg(burst).arg(bound, 0, 'f', 0)));
}

TARO_TEST_MAIN(TestRtpStream)
#include "tst_rtpstream.moc"
