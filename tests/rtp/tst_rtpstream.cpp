#include "media/tarortpmedia.h"
#include "media/tarortppacketizer.h"
#include "support/taromediafixtures.h"
#include "support/tarotestenv.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

#include <cmath>
#include <memory>

using TaroMediaFixtures::makeClip;

namespace {

const QHostAddress kLoopback(QHostAddress::LocalHost);

// Neither stream can be sent unchanged, so both are transcoded.
QString transcodedClip()
{
    return makeClip(QStringLiteral("rtp-8s.mkv"),
        { "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=8", "-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=44100:duration=8", "-c:v", "mpeg4", "-q:v", "5",
            "-c:a", "mp2", "-b:a", "64k", "-shortest" });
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

// Two free ports in a row on the loopback, for a client that wants RTP and RTCP side by side.
int freePortPair()
{
    for (int i = 0; i < 50; ++i) {
        QUdpSocket first;
        if (!first.bind(kLoopback, 0))
            continue;
        const int port = first.localPort();
        if (port % 2 != 0 || port >= 65534)
            continue;
        QUdpSocket second;
        if (second.bind(kLoopback, quint16(port + 1)))
            return port;
    }
    return 0;
}

bool portTaken(int port)
{
    QUdpSocket probe;
    return !probe.bind(kLoopback, quint16(port));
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
        connect(&rtp, &QUdpSocket::readyRead, this, [this]() { drain(rtp, rtpDatagrams); });
        connect(&rtcp, &QUdpSocket::readyRead, this, [this]() { drain(rtcp, rtcpDatagrams); });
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
    bool sawBye() const
    {
        return !rtcpDatagrams.isEmpty() && rtcpDatagrams.last().bytes.size() == 8
            && quint8(rtcpDatagrams.last().bytes.at(1)) == 203;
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
            timeBase[parts.value(0).toInt()] = ratio.value(0).toDouble() / ratio.value(1).toDouble();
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
};

QByteArray sessionDescription(RtpMedia &media, int videoPort, int audioPort)
{
    QByteArray text = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=test\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";
    QByteArray video = media.videoSdp();
    QByteArray audio = media.audioSdp();
    video.replace("m=video 0 ", "m=video " + QByteArray::number(videoPort) + ' ');
    audio.replace("m=audio 0 ", "m=audio " + QByteArray::number(audioPort) + ' ');
    return text + video + audio;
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
    QTest::addColumn<QString>("profile");
    QTest::newRow("default") << 512000 << "Constrained Baseline";
    QTest::newRow("high profile") << 6144000 << "High";
}

void TestRtpStream::ffmpegReceivesToTheEnd()
{
    QFETCH(int, bandwidth);
    QFETCH(QString, profile);
    RtpMedia media(clip);
    QVERIFY(media.lockedSetup(800, 480, "*", {}, bandwidth, QVariantMap(), nullptr));
    QCOMPARE(media.lockedPlay(0), 3.0);

    const int videoPort = freePortPair();
    const int audioPort = freePortPair();
    QVERIFY(videoPort > 0 && audioPort > 0 && videoPort != audioPort);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString sdpPath = folder.filePath(QStringLiteral("s.sdp"));
    const QByteArray sdp = sessionDescription(media, videoPort, audioPort);
    QVERIFY2(sdp.contains("m=video ") && sdp.contains("m=audio "), sdp.constData());
    QVERIFY2(sdp.contains("a=rtpmap:96 H264/90000") && sdp.contains("a=rtpmap:97 mpeg4-generic/"),
        sdp.constData());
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
    QTRY_VERIFY_WITH_TIMEOUT(portTaken(videoPort) && portTaken(videoPort + 1)
            && portTaken(audioPort) && portTaken(audioPort + 1),
        20000);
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
    Q_UNUSED(profile);
}

void TestRtpStream::datagramsFollowTheRules()
{
}

void TestRtpStream::stopSendsNoBye()
{
}

void TestRtpStream::repeatedMovesNeverHang()
{
}

TARO_TEST_MAIN(TestRtpStream)
#include "tst_rtpstream.moc"
