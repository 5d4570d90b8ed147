/*
 * Drives an RTSP handler over a real loopback server and judges it from the client's side, with
 * raw requests, UDP sockets and the ffmpeg and GStreamer programs. The clips are generated once
 * into a temporary folder; init() then gives each test, and each data row, a fresh server with one
 * session and a handler made for it. A typical test sends DESCRIBE, SETUP and PLAY on one
 * connection, then watches a pair of client ports for datagrams and reads the stream's state back
 * from the session: 0 with nothing set up, 1 after SETUP, 2 after PLAY. Tests that call
 * startServer() again must do so before they take a URL, a session id or a media from the handler,
 * as these belong to the server they came from.
 */
#include "av/taroavengine.h"
#include "core/taroconfig.h"
#include "core/tarologger.h"
#include "handlers/tarohandlerkind.h"
#include "handlers/tarortsphandler.h"
#include "library/tarofileregistry.h"
#include "media/tarortpmedia.h"
#include "net/taronetserver.h"
#include "net/taronetserverloop.h"
#include "net/taronetsession.h"
#include "support/tarofullbudget.h"
#include "support/taromediafixtures.h"
#include "support/taromediahandlerfixture.h"
#include "support/taronettestclient.h"
#include "support/tarorecordinglogger.h"
#include "support/tarotestenv.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkDatagram>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using TaroMediaFixtures::makeClip;
using TaroNetTest::RawClient;
using TaroNetTest::Reply;

namespace {

const QHostAddress kLoopback(QHostAddress::LocalHost);
// The comma and the blank are there on purpose: uriPath() writes the comma as "(=2C)" and the
// blank is percent-encoded by url(), so each test that uses this clip also sends an escaped path
// through the handler.
const char kClip[] = "/Videos/Night, Ride.mp4";
const char kOtherClip[] = "/Videos/Other.mp4";
// Sound without pictures, 6 s long: its description must have no video section, and its RTP-Info a
// single entry.
const char kTone[] = "/Videos/Tone.m4a";
// Small and short, for many starts.
const char kShortClip[] = "/Videos/Short.mp4";
// For counting pictures: a second of picture and sound; pictures alone (76 of them); pictures
// with B-frames (an odd count of them) and sound.
const char kSecondClip[] = "/Videos/Second.mp4";
const char kSilentClip[] = "/Videos/Silent.mp4";
const char kBFrameClip[] = "/Videos/BFrames.mkv";
// Key frames 10 s apart: a seek decodes hundreds of frames to reach its time.
const char kLongGopClip[] = "/Videos/LongGop.mp4";
// A minute of picture and sound: 1500 pictures paced over a whole stream.
const char kMinuteClip[] = "/Videos/Minute.mp4";
// 1080p pictures whose key frames are far larger than the others (about 180 KB, well over a
// hundred datagrams, against a few KB), made by the test that needs it.
const char kLargeClip[] = "/Videos/Large.mp4";
// The length goes into the encoder's arguments as "12", but the expected ranges such as
// "npt=0.000-12.000" spell it out. Changing it here means changing those rows too.
const double kClipSeconds = 12.0;

// Exposes the port range the handler gave the media.
class PortMedia : public TaroRtpMedia
{
public:
    PortMedia(const QString &path, const QFileInfo &file)
        : TaroRtpMedia(path, file)
    {
    }
    int start() const { return portStart; }
    int range() const { return portRange; }
    int next() const { return portNext; }
};

// The two UDP ports of one stream on the client's side.
struct StreamPorts
{
    QUdpSocket rtp;
    QUdpSocket rtcp;
    // Takes a port the system picks and keeps it when it is even and the next one up is free, for
    // example 40000 for RTP and 40001 for RTCP. After 50 failed tries it gives up and returns
    // false.
    bool bind()
    {
        for (int i = 0; i < 50; ++i) {
            if (!rtp.bind(kLoopback, 0))
                continue;
            // The order of the two conditions matters: for an odd RTP port the RTCP socket is not
            // bound at all, so it is still unbound for the next try.
            if (rtp.localPort() % 2 == 0 && rtcp.bind(kLoopback, quint16(rtp.localPort() + 1)))
                return true;
            // A bound socket cannot be bound again, so the unsuitable port is given back before
            // the next round.
            rtp.close();
        }
        return false;
    }
    // The value of a Transport header that asks for these two ports. It makes sense after bind()
    // succeeded, since an unbound socket reports port 0.
    QByteArray transport() const
    {
        return "RTP/AVP;unicast;client_port=" + QByteArray::number(rtp.localPort()) + '-'
            + QByteArray::number(rtcp.localPort());
    }
    // Datagrams that arrive within `ms`.
    int receive(int ms)
    {
        // RTP and RTCP datagrams are counted together and thrown away. A result of 0 therefore
        // speaks for both ports, and calling this for its side effect empties the sockets of what
        // was sent earlier.
        int count = 0;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ms) {
            for (QUdpSocket *socket : { &rtp, &rtcp }) {
                while (socket->hasPendingDatagrams()) {
                    socket->receiveDatagram();
                    ++count;
                }
            }
            // The wait watches the RTP socket alone. A datagram that reaches just the RTCP port is
            // picked up in the next round, at most 20 ms later, and the same 20 ms is how far the
            // loop can run past `ms`.
            rtp.waitForReadyRead(20);
        }
        return count;
    }

    // Whether a datagram comes within the wait; returns at the first one. The wait is long
    // because the first one follows an encoder start, slow on a loaded machine.
    bool arrives(int ms = kArrivalWait)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ms) {
            // The datagrams seen here are used up. When a test calls arrives() a second time it
            // asks whether the stream goes on, not whether it once sent something.
            if (receive(20) > 0)
                return true;
        }
        return false;
    }

    // The first datagram of each port, waiting for both as long as arrives() waits.
    bool firstOfEach(QByteArray *rtpFirst, QByteArray *rtcpFirst)
    {
        QElapsedTimer clock;
        clock.start();
        // Both arrays must come in empty: one that already holds bytes counts as received and is
        // left as it is.
        while ((rtpFirst->isEmpty() || rtcpFirst->isEmpty()) && clock.elapsed() < kArrivalWait) {
            for (auto pair : { qMakePair(&rtp, rtpFirst), qMakePair(&rtcp, rtcpFirst) }) {
                while (pair.first->hasPendingDatagrams()) {
                    // Later datagrams are read as well and dropped, so a port that got its first
                    // one does not keep a queue while the loop waits for the other port.
                    const QByteArray bytes = pair.first->receiveDatagram().data();
                    if (pair.second->isEmpty())
                        *pair.second = bytes;
                }
            }
            rtp.waitForReadyRead(20);
        }
        return !rtpFirst->isEmpty() && !rtcpFirst->isEmpty();
    }

    // Milliseconds. The limit is shared by arrives(), firstOfEach() and the keeping loop of
    // arrivesKept(), so that a slow encoder start is given the same time in all three.
    static const int kArrivalWait = 20000;
};

// Reads four bytes in network order, so 0b ad ca fe becomes 0x0badcafe. It does not check the
// length: reportLeadsTheStream() compares the sizes before it calls this.
quint32 bigEndian32(const QByteArray &bytes, int at)
{
    // Through unsigned bytes, because a plain char above 0x7f may be negative and would spoil the
    // upper bits when widened.
    const auto *u = reinterpret_cast<const unsigned char *>(bytes.constData() + at);
    return (quint32(u[0]) << 24) | (quint32(u[1]) << 16) | (quint32(u[2]) << 8) | quint32(u[3]);
}

// Why the first RTP and RTCP datagrams of a stream do not show its sender report leaving
// before its first packet; empty when they do. The report's own count says what the server
// had sent of the stream when it wrote it, whatever order the two ports are read in.
QString reportLeadsTheStream(const QByteArray &rtpFirst, const QByteArray &rtcpFirst)
{
    // The fixed RTP header takes 12 bytes. A sender report, RTCP packet type 200, takes 28 up to
    // the end of its sender information: 8 for the header and SSRC, 20 for times and counts.
    // Anything shorter would make the reads below run past the end.
    if (rtpFirst.size() < 12 || rtcpFirst.size() < 28 || quint8(rtcpFirst.at(1)) != 200)
        return QStringLiteral("first RTCP %1 beside RTP %2")
            .arg(QString::fromLatin1(rtcpFirst.left(28).toHex()),
                QString::fromLatin1(rtpFirst.left(12).toHex()));
    // The SSRC sits at byte 4 of a report and at byte 8 of an RTP header. Unless they agree, the
    // counts below would be about some other stream.
    if (bigEndian32(rtcpFirst, 4) != bigEndian32(rtpFirst, 8))
        return QStringLiteral("the report's SSRC %1 is not the packets' %2")
            .arg(bigEndian32(rtcpFirst, 4))
            .arg(bigEndian32(rtpFirst, 8));
    // Bytes 20 and 24 hold the sender's packet count and octet count. Both are zero when the
    // report was written before the stream's first packet; a report written after one packet would
    // already say 1.
    if (bigEndian32(rtcpFirst, 20) != 0 || bigEndian32(rtcpFirst, 24) != 0)
        return QStringLiteral("the first report counts %1 packets, %2 octets sent before it")
            .arg(bigEndian32(rtcpFirst, 20))
            .arg(bigEndian32(rtcpFirst, 24));
    return QString();
}

// Threads that keep a quarter of the cores busy while they live: with the server's own
// threads (decoder, encoder and its frame threads, packetizer), a machine with more to run than
// it has cores, inside the test, and not so much that a machine loaded besides crawls.
class BusyCores
{
public:
    BusyCores()
    {
        // On 16 cores this starts 4 threads. On 4 cores the quarter would be 1, which qMax()
        // raises to 2, and it does the same when the core count is unknown and comes back as -1.
        for (int i = 0; i < qMax(2, QThread::idealThreadCount() / 4); ++i) {
            m_threads.emplace_back([this] {
                quint64 spin = 0;
                // Relaxed order is enough, since the flag passes no other data between the
                // threads; they just have to see it at some point.
                while (!m_stop.load(std::memory_order_relaxed))
                    spin = spin * 6364136223846793005ULL + 1;
                // Adding the result to a member gives the arithmetic a visible effect, so the loop
                // cannot be reduced to a bare check of the flag.
                m_sink += spin;
            });
        }
    }
    ~BusyCores()
    {
        // The flag must be set before the joins, or they would wait for ever. The joins must be
        // done before the members go away, because the threads use them through `this` and a
        // std::thread destroyed while joinable ends the process.
        m_stop = true;
        for (std::thread &thread : m_threads)
            thread.join();
    }

private:
    std::atomic<bool> m_stop { false };
    std::atomic<quint64> m_sink { 0 };
    std::vector<std::thread> m_threads;
};

// The server RTCP port of a SETUP answer's Transport, 0 without one.
int serverRtcpPort(const Reply &reply)
{
    // Takes the second number of the pair: ";server_port=6970-6971" gives 6971. The test that
    // sends reports to this port checks for 0 first.
    const QRegularExpressionMatch match
        = QRegularExpression(QStringLiteral(";server_port=[0-9]+-([0-9]+)"))
              .match(QString::fromLatin1(reply.header("Transport")));
    return match.hasMatch() ? match.captured(1).toInt() : 0;
}

// An RTCP receiver report without report blocks, as a client's RTCP port sends it.
QByteArray receiverReport()
{
    // Eight bytes in all: a four-byte header and the four-byte identifier of the one who reports.
    // The identifier is made up and belongs to no stream of the test.
    return QByteArray::fromHex("80c90001") + QByteArray::fromHex("0badcafe");
}

// Runs a tool to its end; its exit code, -1 when it did not end in time.
int runTool(const QString &program, const QStringList &arguments, QByteArray *output)
{
    QProcess process;
    // Error output goes into the same buffer as standard output, because the tests look for the
    // tools' messages there and show the buffer when a run fails.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // Three minutes at most. The wait also returns false when the program could not be started, so
    // a missing tool ends as -1 with an empty output rather than as an exit code.
    const bool ended = process.waitForFinished(180000);
    *output = process.readAll();
    if (!ended) {
        // After the kill the process is waited for again, so that it is gone before the QProcess
        // is destroyed and before the caller looks at the files it wrote.
        process.kill();
        process.waitForFinished();
        return -1;
    }
    // A tool that crashed has no meaningful exit code, so it is reported as -1 too and cannot pass
    // for a clean end.
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

} // namespace

// Qt Test runs the private slots. A slot named with "_data" fills the table for the slot of the
// same name, which then runs once for each row, with init() and cleanup() around each run; no row
// sees a session another row left behind.
class TestRtsp : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void nptTimes_data();
    void nptTimes();
    void uriPaths();
    void controlUrls_data();
    void controlUrls();
    void methods_data();
    void methods();
    void describeAccept_data();
    void describeAccept();
    void sdpLines_data();
    void sdpLines();
    void sdpOfAudioOnly();
    void describeFindsTheMedia();
    void transports_data();
    void transports();
    void setupChoosesTheStream_data();
    void setupChoosesTheStream();
    void setupWithoutMedia();
    void sessionWithParametersIsNotFound_data();
    void sessionWithParametersIsNotFound();
    void otherClientIsRefused();
    void playInWrongState();
    void refusalsKeepTheSession_data();
    void refusalsKeepTheSession();
    void playRanges_data();
    void playRanges();
    void rtpInfo_data();
    void rtpInfo();
    void bothStreamsStartWithTheirReports();
    void setupAfterPlayCancelsTheStart();
    void teardownClosesTheMedia();
    void connectionEndClosesTheMedia();
    void sessionOutlivesTheIdleWait();
    void receiverReportsKeepTheSession();
    void makingRoomKeepsThePlayingSession();
    void rtspsrcPlaysToTheEnd();
    void ffmpegSeekKeepsTheSession();
    void playersReceiveEveryPicture_data();
    void playersReceiveEveryPicture();
    void ffmpegWithItsDefaultBufferGetsEveryLargePicture();
    void nextPorts_data();
    void nextPorts();
    void expiredSessionIsNotFound();
    void endedSessionIsNotFound();
    void playPastTheShareIsAnsweredBusy();

private:
    // The server with one session and its RTSP handler; `asDaemon` as the fixture takes it.
    bool startServer(bool asDaemon);
    QByteArray url(const QString &mediaPath, const QByteArray &host = "127.0.0.1") const;
    bool open(RawClient &client, const QHostAddress &from = kLoopback);
    Reply request(RawClient &client, const QByteArray &method, const QByteArray &target,
        const QByteArray &headers = QByteArray());
    // DESCRIBE of the path: the session's media, its start time kept from "seek".
    Reply describe(RawClient &client, const QString &mediaPath, const QByteArray &query = "");
    Reply setup(RawClient &client, const QByteArray &target, const QByteArray &transport,
        bool withSession = true);
    // The "Session" header line of the handler's session.
    QByteArray sessionHeader() const;
    // DESCRIBE of the clip (with `query`), SETUP of its audio stream to `ports`, bound here,
    // and PLAY, each answered 200; the SETUP answer in `set` when given. The caller returns
    // when the test failed.
    void playAudio(
        RawClient &client, StreamPorts &ports, const QByteArray &query = "", Reply *set = nullptr);
    // Whether the first datagram of a stream just played comes, the session kept meanwhile by
    // an OPTIONS request a second (restarting `silence`): on a loaded machine the encoder's
    // start may outlast a test's short session timeout, which is not what such a test checks.
    bool arrivesKept(RawClient &client, StreamPorts &ports, QElapsedTimer *silence = nullptr);

    QTemporaryDir m_folder;
    TaroMediaHandlerFixture m_net;
    QSharedPointer<TaroRtspHandler> m_handler;
    // The CSeq of the last request sent through request(). It runs on from test to test, so a test
    // that compares it reads it right after its request.
    int m_cseq = 0;
};

// Builds the clips and puts them into the folder the server shares as "Videos". When a check here
// fails, Qt Test runs none of the tests, since they could not work without the files.
void TestRtsp::initTestCase()
{
    TaroNetTest::isolateNetwork();
    initMediaEngine();
    QVERIFY(m_folder.isValid());
    const QString videos = m_folder.path() + QStringLiteral("/videos");
    QVERIFY(QDir().mkpath(videos));
    const QString seconds = QString::number(kClipSeconds);
    // With 25 pictures a second, "-g 25" puts a key frame at each full second. The title holds a
    // tab and a line break on purpose: copied as it is into the session description, it would
    // break the "s=" line in two.
    const QString clip = makeClip(QStringLiteral("rtsp-clip.mp4"),
        { "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=" + seconds, "-f", "lavfi",
            "-i", "sine=frequency=440:sample_rate=48000:duration=" + seconds, "-c:v", "libx264",
            "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k",
            "-metadata", "title=Night\tRide\r\nLine", "-shortest" });
    QVERIFY(!clip.isEmpty());
    QVERIFY(QFile::copy(clip, videos + QStringLiteral("/Night, Ride.mp4")));
    // The same bytes under a second name. Tests that ask for "another file" therefore show that
    // the handler tells media apart by path and not by content.
    QVERIFY(QFile::copy(clip, videos + QStringLiteral("/Other.mp4")));
    const QString tone = makeClip(QStringLiteral("rtsp-tone.m4a"),
        { "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=6", "-c:a", "aac",
            "-b:a", "64k" });
    QVERIFY(!tone.isEmpty());
    QVERIFY(QFile::copy(tone, videos + QStringLiteral("/Tone.m4a")));
    const QString shortClip = makeClip(QStringLiteral("rtsp-short.mp4"),
        { "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=3", "-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=48000:duration=3", "-c:v", "libx264", "-preset",
            "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k",
            "-shortest" });
    QVERIFY(!shortClip.isEmpty());
    QVERIFY(QFile::copy(shortClip, videos + QStringLiteral("/Short.mp4")));
    const QString second = makeClip(QStringLiteral("rtsp-second.mp4"),
        { "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=1", "-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=48000:duration=1", "-c:v", "libx264", "-preset",
            "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k", "-shortest" });
    QVERIFY(!second.isEmpty());
    QVERIFY(QFile::copy(second, videos + QStringLiteral("/Second.mp4")));
    const QString silent = makeClip(QStringLiteral("rtsp-silent.mp4"),
        { "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-frames:v", "76", "-c:v",
            "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p" });
    QVERIFY(!silent.isEmpty());
    QVERIFY(QFile::copy(silent, videos + QStringLiteral("/Silent.mp4")));
    // Neither source has a length of its own here, so both are cut: 61 pictures at 25 a second
    // last 2.44 s, and "-t 2.44" stops the tone at the same point.
    const QString bFrames = makeClip(QStringLiteral("rtsp-bframes.mkv"),
        { "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=48000", "-frames:v", "61", "-t", "2.44", "-c:v",
            "libx264", "-preset", "medium", "-bf", "3", "-pix_fmt", "yuv420p", "-c:a", "aac",
            "-b:a", "64k" });
    QVERIFY(!bFrames.isEmpty());
    QVERIFY(QFile::copy(bFrames, videos + QStringLiteral("/BFrames.mkv")));
    // "-g 250" means a key frame every 10 s. In these 12 s a seek to second 9 has to begin at the
    // very first picture and decode 225 of them before the one it wants.
    const QString longGop = makeClip(QStringLiteral("rtsp-long-gop.mp4"),
        { "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=12", "-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=48000:duration=12", "-c:v", "libx264", "-preset",
            "ultrafast", "-g", "250", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k",
            "-shortest" });
    QVERIFY(!longGop.isEmpty());
    QVERIFY(QFile::copy(longGop, videos + QStringLiteral("/LongGop.mp4")));
    const QString minute = makeClip(QStringLiteral("rtsp-minute.mp4"),
        { "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=60", "-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=48000:duration=60", "-c:v", "libx264", "-preset",
            "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k", "-shortest" });
    QVERIFY(!minute.isEmpty());
    QVERIFY(QFile::copy(minute, videos + QStringLiteral("/Minute.mp4")));
}

void TestRtsp::init()
{
    QVERIFY(startServer(false));
}

// Starts the server, or starts it over: tests that need the other value of `asDaemon` call it
// after init() has already run it once. The session, the port and the handler are new afterwards,
// so earlier URLs and ids no longer fit.
bool TestRtsp::startServer(bool asDaemon)
{
    // The old handler is let go before the fixture replaces the session and the server it was made
    // for.
    m_handler.reset();
    if (!m_net.start(QStringLiteral("Videos"), m_folder.path() + QStringLiteral("/videos"),
            QStringLiteral("video"), asDaemon))
        return false;
    // Needs the running fixture, as both arguments come from it. The "media-seek" property is set
    // on the new session for the same reason, and a test with a start time of its own must set it
    // after this call.
    m_handler = TaroRtspHandler::create(m_net.session(), m_net.files());
    // No start time from the media commands unless a test sets one.
    m_net.session()->setProperty("media-seek", -1.0);
    return !m_handler.isNull();
}

void TestRtsp::cleanup()
{
    // The same order as in startServer(): the handler first, then the server under it.
    m_handler.reset();
    m_net.stop();
}

// uriPath() gives the session's prefix and the escaped path, and QUrl turns what is left, such as
// a blank, into percent codes. `host` changes just the name in the URL; open() connects to the
// loopback server whatever it says, which lets sdpLines() ask for hosts that do not exist.
QByteArray TestRtsp::url(const QString &mediaPath, const QByteArray &host) const
{
    return "rtsp://" + host + ':' + QByteArray::number(m_net.port())
        + QUrl(m_handler->uriPath(mediaPath)).toEncoded();
}

bool TestRtsp::open(RawClient &client, const QHostAddress &from)
{
    if (from != kLoopback && !client.socket().bind(from, 0))
        return false;
    return client.connectTo(m_net.port());
}

// Sends one request and waits up to two minutes for its answer. `headers` must end in a line break
// after each header, because the empty line that closes the request is added right behind it.
Reply TestRtsp::request(RawClient &client, const QByteArray &method, const QByteArray &target,
    const QByteArray &headers)
{
    Reply reply;
    // The number is raised before it is sent, so that after the call m_cseq is the CSeq of this
    // very request.
    client.send(method + ' ' + target + " RTSP/1.0\r\nCSeq: " + QByteArray::number(++m_cseq)
        + "\r\n" + headers + "\r\n");
    client.readReply(&reply, 120000);
    return reply;
}

Reply TestRtsp::describe(RawClient &client, const QString &mediaPath, const QByteArray &query)
{
    // The query is put behind the finished URL as it is, so it has to bring its own "?". The
    // Accept header is needed: without it the handler answers 451.
    return request(client, "DESCRIBE", url(mediaPath) + query, "Accept: application/sdp\r\n");
}

// `target` decides which stream is set up, by its "/stream=" ending. The session id is taken from
// the handler and not from an earlier answer, so it can be sent with the very first SETUP; pass
// false to leave the header out.
Reply TestRtsp::setup(
    RawClient &client, const QByteArray &target, const QByteArray &transport, bool withSession)
{
    QByteArray headers = "Transport: " + transport + "\r\n";
    if (withSession)
        headers += "Session: " + m_handler->rtspSessionId() + "\r\n";
    return request(client, "SETUP", target, headers);
}

QByteArray TestRtsp::sessionHeader() const
{
    return "Session: " + m_handler->rtspSessionId() + "\r\n";
}

void TestRtsp::playAudio(RawClient &client, StreamPorts &ports, const QByteArray &query, Reply *set)
{
    // A failed check in here leaves just this function, and the test would go on with a stream
    // that never started. That is why the callers look at currentTestFailed() straight afterwards.
    QCOMPARE(describe(client, QLatin1String(kClip), query).status, 200);
    QVERIFY(ports.bind());
    // The ports must be bound before the SETUP names them, and must not have been bound by the
    // caller, since this call looks for a pair of its own.
    const Reply reply
        = setup(client, url(QLatin1String(kClip)) + "/stream=audio", ports.transport());
    QCOMPARE(reply.status, 200);
    if (set)
        *set = reply;
    QCOMPARE(request(client, "PLAY", url(QLatin1String(kClip)), sessionHeader()).status, 200);
}

// Alternates between a second of listening and one OPTIONS request. With a session timeout of 3 s
// the session thus hears from its client about three times before it could run out, however long
// the encoder takes.
bool TestRtsp::arrivesKept(RawClient &client, StreamPorts &ports, QElapsedTimer *silence)
{
    const int keepMs = 1000;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < StreamPorts::kArrivalWait) {
        if (ports.arrives(keepMs))
            return true;
        // The client was last heard of when it sent this, before its answer came back.
        if (silence)
            silence->restart();
        // The Session header ties the request to the stream that is to be kept. An answer other
        // than 200 means the session is already gone, so waiting longer would be of no use.
        const Reply kept = request(client, "OPTIONS", url(QLatin1String(kClip)), sessionHeader());
        if (kept.status != 200) {
            qWarning("OPTIONS while waiting for the first datagram answered %d", kept.status);
            return false;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------

void TestRtsp::nptTimes_data()
{
    // Where `seconds` is -7, the parser must leave the output alone. The clock form counts hours,
    // minutes and seconds: 1:02:03.25 is 3600 + 120 + 3.25 = 3723.25. Minutes above 59 are simply
    // counted, so 0:75:00 is 4500.
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<double>("seconds");
    QTest::newRow("fraction") << "10.5" << true << 10.5;
    QTest::newRow("trailing point") << "10." << true << 10.0;
    QTest::newRow("clock with fraction") << "1:02:03.25" << true << 3723.25;
    QTest::newRow("clock") << "1:02:03" << true << 3723.0;
    QTest::newRow("minutes past 59") << "0:75:00" << true << 4500.0;
    // An empty text is valid and yet sets nothing: the caller's value stands. An open range such
    // as "npt=10-" has such an empty end.
    QTest::newRow("empty keeps the value") << "" << true << -7.0;
    QTest::newRow("no hours") << ":5" << false << -7.0;
    QTest::newRow("two points") << "1.2.3" << false << -7.0;
    QTest::newRow("minutes only") << "1:2" << false << -7.0;
    QTest::newRow("now") << "now" << false << -7.0;
    // Guards against a pattern that ends in "$", which would also match just before a final line
    // feed. The whole text has to be the number.
    QTest::newRow("line feed after") << "10\n" << false << -7.0;
}

void TestRtsp::nptTimes()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(double, seconds);
    // A value no row can produce, so a parser that writes to the output although it refuses the
    // text is noticed.
    double out = -7.0;
    QCOMPARE(parseNptTime(text, &out), valid);
    QCOMPARE(out, seconds);
}

void TestRtsp::uriPaths()
{
    const QString prefix = m_net.session()->property("rtsp-handler-uri").toString();
    // The prefix that marks a session's URLs: three groups of four digits, each after a slash.
    QVERIFY(QRegularExpression(QStringLiteral("\\A(/[0-9]{4}){3}\\z")).match(prefix).hasMatch());
    const QString uri = m_handler->uriPath(QStringLiteral("/Films/A, B;c#d.mkv"));
    // The comma becomes "(=2C)", the semicolon "(=3B)" and the hash "(=23)", while the blank
    // stays. The extension mkv is rewritten as "(_m_k_v_)" and ".sdp" is put at the end, so the
    // path itself no longer ends in a video extension.
    QCOMPARE(uri, prefix + QStringLiteral("/Films/A(=2C) B(=3B)c(=23)d.(_m_k_v_).sdp"));
    // mediaPath() undoes all of this and also drops a stream ending or a closing slash, so the
    // URLs of the presentation and of both streams lead back to one file. The session prefix is
    // not part of what it is given.
    for (const char *tail : { "/stream=audio", "/stream=video", "/", "" }) {
        QCOMPARE(m_handler->mediaPath(QStringLiteral("/Films/A(=2C) B(=3B)c(=23)d.(_m_k_v_).sdp")
                     + QLatin1String(tail)),
            QStringLiteral("/Films/A, B;c#d.mkv"));
    }
    // Without its session the path stays as it is.
    m_net.server()->removeSession(m_net.session()->id());
    QCOMPARE(
        m_handler->uriPath(QStringLiteral("/Films/A, B.mkv")), QStringLiteral("/Films/A, B.mkv"));
}

void TestRtsp::controlUrls_data()
{
    QTest::addColumn<QByteArray>("tail");
    QTest::newRow("presentation") << QByteArray();
    QTest::newRow("slash") << QByteArray("/");
    QTest::newRow("audio control") << QByteArray("/stream=audio");
    QTest::newRow("video control") << QByteArray("/stream=video");
}

void TestRtsp::controlUrls()
{
    QFETCH(QByteArray, tail);
    // The control URLs come back in the SDP of a DESCRIBE on any of the forms, query kept.
    RawClient client;
    QVERIFY(open(client));
    const QByteArray presentation = url(QLatin1String(kClip));
    // The DESCRIBE goes to one of the four forms, yet the expected control URLs are the same for
    // all: they are built from the plain presentation URL and not from the one that was asked for.
    const Reply reply = request(
        client, "DESCRIBE", presentation + tail + "?seek=2", "Accept: application/sdp\r\n");
    QCOMPARE(reply.status, 200);
    const QList<QByteArray> lines = reply.body.split('\n');
    QByteArrayList controls;
    for (const QByteArray &line : lines) {
        // "a=control:" is 10 characters long. trimmed() takes off the carriage return that
        // splitting at the line feed leaves behind.
        if (line.startsWith("a=control:"))
            controls << line.mid(10).trimmed();
    }
    // The query moves behind the stream ending, giving "/stream=video?seek=2". A later SETUP on
    // that URL thus still carries the start time. Video comes before audio.
    QCOMPARE(controls,
        QByteArrayList({ presentation + "/?seek=2", presentation + "/stream=video?seek=2",
            presentation + "/stream=audio?seek=2" }));
}

void TestRtsp::methods_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("head");
    QTest::newRow("OPTIONS") << QByteArray("OPTIONS")
                             << QByteArray("RTSP/1.0 200 OK\r\nCache-Control: no-cache\r\n"
                                           "Public: OPTIONS,DESCRIBE,SETUP,PLAY,TEARDOWN\r\n");
    // Method names are compared with their letter case, so the lower-case form is an unknown
    // method and is told which ones are allowed.
    QTest::newRow("options") << QByteArray("options")
                             << QByteArray("RTSP/1.0 405 Method Not Allowed\r\n"
                                           "Cache-Control: no-cache\r\n"
                                           "Allow: OPTIONS,DESCRIBE,SETUP,PLAY,TEARDOWN\r\n");
    QTest::newRow("GET_PARAMETER") << QByteArray("GET_PARAMETER")
                                   << QByteArray("RTSP/1.0 405 Method Not Allowed\r\n"
                                                 "Cache-Control: no-cache\r\n"
                                                 "Allow: OPTIONS,DESCRIBE,SETUP,PLAY,TEARDOWN\r\n");
}

void TestRtsp::methods()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, head);
    RawClient client;
    QVERIFY(open(client));
    m_cseq = 0;
    const Reply reply = request(client, method, url(QLatin1String(kClip)));
    // The start of the answer is compared byte for byte, so the order of the headers counts as
    // well as their values.
    QVERIFY2(reply.raw.startsWith(head), reply.raw.constData());
    QVERIFY(reply.header("Session").isEmpty());
}

void TestRtsp::describeAccept_data()
{
    QTest::addColumn<QByteArray>("accept");
    QTest::addColumn<int>("status");
    QTest::newRow("no Accept") << QByteArray() << 451;
    QTest::newRow("other types only") << QByteArray("Accept: text/html\r\n") << 451;
    // The media type is matched as written, so capitals in it do not count as a match. In the next
    // row it is found inside a list and with a quality value behind it.
    QTest::newRow("other letter case") << QByteArray("Accept: Application/SDP\r\n") << 451;
    QTest::newRow("among others") << QByteArray("Accept: text/html, application/sdp;q=0.5, */*\r\n")
                                  << 200;
}

void TestRtsp::describeAccept()
{
    QFETCH(QByteArray, accept);
    QFETCH(int, status);
    RawClient client;
    QVERIFY(open(client));
    const Reply reply = request(client, "DESCRIBE", url(QLatin1String(kClip)), accept);
    QCOMPARE(reply.status, status);
    QCOMPARE(reply.header("Cache-Control"), QByteArray("no-cache"));
    if (status == 200) {
        QCOMPARE(reply.header("Content-Type"), QByteArray("application/sdp"));
        QCOMPARE(reply.header("Content-Length").toInt(), reply.body.size());
        QVERIFY(reply.body.startsWith("v=0\r\n"));
    } else {
        QVERIFY(reply.body.isEmpty());
        // A refused DESCRIBE must not have prepared a media, or the session would hold one that no
        // client was told about.
        QVERIFY(!m_net.session()->hasProperty("media-rtp"));
    }
}

void TestRtsp::sdpLines_data()
{
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<double>("sessionSeek");
    QTest::addColumn<QByteArray>("origin");
    QTest::addColumn<QByteArray>("connection");
    QTest::addColumn<QByteArray>("range");
    // With a start time, from the URL or from the session, the range is left open as "npt=0-".
    // Without one it gives the whole length, "npt=0.000-12.000".
    QTest::newRow("address, seek in the URL")
        << QByteArray("192.168.1.20") << QByteArray("?seek=3") << -1.0
        << QByteArray(" IN IP4 192.168.1.20") << QByteArray("c=IN IP4 192.168.1.20")
        << QByteArray("a=range:npt=0-");
    // The origin line repeats the host as the URL names it, but the connection line has to hold an
    // address: for a name it is the loopback address here.
    QTest::newRow("name, seek of the commands")
        << QByteArray("media.example") << QByteArray() << 4.0 << QByteArray(" IN IP4 media.example")
        << QByteArray("c=IN IP4 127.0.0.1") << QByteArray("a=range:npt=0-");
    // "x" is not a number and the session's own value is -1, so there is no start time at all and
    // the full range comes back.
    QTest::newRow("no start time: the whole length")
        << QByteArray("127.0.0.1") << QByteArray("?seek=x") << -1.0
        << QByteArray(" IN IP4 127.0.0.1") << QByteArray("c=IN IP4 127.0.0.1")
        << QByteArray("a=range:npt=0.000-12.000");
    // The brackets are dropped in the origin line. The connection line is written for IPv4 and
    // cannot take this address, so it says 0.0.0.0.
    QTest::newRow("IPv6 address") << QByteArray("[::1]") << QByteArray() << -1.0
                                  << QByteArray(" IN IP4 ::1") << QByteArray("c=IN IP4 0.0.0.0")
                                  << QByteArray("a=range:npt=0.000-12.000");
}

void TestRtsp::sdpLines()
{
    QFETCH(QByteArray, host);
    QFETCH(QByteArray, query);
    QFETCH(double, sessionSeek);
    QFETCH(QByteArray, origin);
    QFETCH(QByteArray, connection);
    QFETCH(QByteArray, range);
    m_net.session()->setProperty("media-seek", sessionSeek);

    RawClient client;
    QVERIFY(open(client));
    const QByteArray presentation = url(QLatin1String(kClip), host);
    const Reply reply
        = request(client, "DESCRIBE", presentation + query, "Accept: application/sdp\r\n");
    QCOMPARE(reply.status, 200);
    const QByteArray product = TaroConfig::option("pref.product").toUtf8();
    QVERIFY(!product.isEmpty());
    QVERIFY(reply.body.endsWith("\r\n"));
    // The body ends in a line break, so splitting it leaves one empty piece at the end, which is
    // removed. Each remaining line must still end in a carriage return, checked and cut off in the
    // loop.
    QByteArrayList lines = reply.body.split('\n');
    lines.removeLast();
    for (QByteArray &line : lines) {
        QVERIFY2(line.endsWith('\r'), line.constData());
        line.chop(1);
    }

    // The origin line without its address part: "o=-" and two numbers, where "\\1" demands that
    // the second, the version, repeats the first, the session id. Neither value is known to the
    // test, just that they agree.
    QVERIFY(QRegularExpression(QStringLiteral("\\Ao=- ([0-9]+) \\1\\z"))
                .match(QString::fromUtf8(lines.at(1).left(lines.at(1).size() - origin.size())))
                .hasMatch());
    QVERIFY2(lines.at(1).endsWith(origin), lines.at(1).constData());
    const QByteArray base = presentation + '/' + query;
    // The title was stored with a tab, a carriage return and a line feed. Each becomes one blank,
    // hence the single blank after "Night" and the two before "Line".
    const QByteArrayList head
        = { "v=0", lines.at(1), "s=Night Ride  Line", "i=" + product + " Session", connection,
              "t=0 0", "a=tool:" + product, "a=type:broadcast", "a=control:" + base, range };
    QCOMPARE(lines.mid(0, head.size()), head);

    // The video section ends in its frame size and control line; then the audio section.
    const int video = lines.indexOf("a=control:" + presentation + "/stream=video" + query);
    const int audio = lines.indexOf("a=control:" + presentation + "/stream=audio" + query);
    QVERIFY(video > head.size() && audio > video);
    QCOMPARE(lines.at(head.size()), QByteArray("m=video 0 RTP/AVP 96"));
    QVERIFY2(QRegularExpression(QStringLiteral("\\Aa=framesize:96 [0-9]+-[0-9]+\\z"))
                 .match(QString::fromUtf8(lines.at(video - 1)))
                 .hasMatch(),
        lines.at(video - 1).constData());
    QCOMPARE(lines.at(video + 1), QByteArray("m=audio 0 RTP/AVP 97"));
    QVERIFY(lines.contains("a=rtpmap:96 H264/90000"));
    QVERIFY(reply.body.contains("\r\na=rtpmap:97 mpeg4-generic/"));
    // The parameters of a format line must follow one another without a blank after the semicolon,
    // and the audio format's name must stay in lower case.
    QVERIFY(!reply.body.contains("; "));
    QVERIFY(!reply.body.contains("MPEG4-GENERIC"));
    // The audio control line is the last one, so nothing may be added after it.
    QCOMPARE(lines.size(), audio + 1);
}

void TestRtsp::sdpOfAudioOnly()
{
    RawClient client;
    QVERIFY(open(client));
    const Reply reply = describe(client, QLatin1String(kTone));
    QCOMPARE(reply.status, 200);
    const QByteArray product = TaroConfig::option("pref.product").toUtf8();
    // The tone was made without a title, so the product's name stands in its place.
    QVERIFY(reply.body.contains("\r\ns=" + product + "\r\n"));
    QVERIFY(!reply.body.contains("m=video"));
    QVERIFY(!reply.body.contains("stream=video"));
    QVERIFY(!reply.body.contains("framesize"));
    // Payload type 97 stays with the audio even when there is no video to take 96.
    QVERIFY(reply.body.contains("\r\nm=audio 0 RTP/AVP 97\r\n"));
    QVERIFY(reply.body.endsWith("a=control:" + url(QLatin1String(kTone)) + "/stream=audio\r\n"));
}

void TestRtsp::describeFindsTheMedia()
{
    RawClient client;
    QVERIFY(open(client));
    QCOMPARE(describe(client, QLatin1String(kClip), "?seek=2").status, 200);
    const QSharedPointer<TaroRtpMedia> first = TaroRtspHandler::media(m_net.session());
    QVERIFY(first);
    QCOMPARE(TaroRtspHandler::sessionSeek(m_net.session()), 2.0);

    // The same file again: the same media, at the new start time.
    QCOMPARE(describe(client, QLatin1String(kClip), "?seek=5").status, 200);
    // The pointer is compared, not just the path: asking for the same file again must hand back
    // the very media object, with the start time alone replaced.
    QCOMPARE(TaroRtspHandler::media(m_net.session()), first);
    QCOMPARE(TaroRtspHandler::sessionSeek(m_net.session()), 5.0);

    // Another file: a media of its own.
    QCOMPARE(describe(client, QLatin1String(kOtherClip)).status, 200);
    const QSharedPointer<TaroRtpMedia> other = TaroRtspHandler::media(m_net.session());
    QVERIFY(other && other != first);
    QCOMPARE(TaroRtspHandler::sessionMediaPath(m_net.session()), QLatin1String(kOtherClip));

    // A file that is not there: 404, and the session holds no media any more.
    const Reply missing = describe(client, QStringLiteral("/Videos/Missing.mp4"));
    QCOMPARE(missing.statusLine, QByteArray("RTSP/1.0 404 Not Found"));
    QVERIFY(missing.body.isEmpty());
    // These three properties are what the handler keeps in the session about a media. They have to
    // go together, since a path left without its media would make the session look prepared.
    for (const char *key : { "media-path", "media-rtp", "media-seek-rtsp" })
        QVERIFY2(!m_net.session()->hasProperty(key), key);
}

void TestRtsp::transports_data()
{
    QTest::addColumn<QByteArray>("transport");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("clientPorts");
    QTest::newRow("pair") << QByteArray("RTP/AVP;unicast;client_port=5000-5001") << 200
                          << QByteArray("5000-5001");
    // A single port serves for RTP and RTCP alike, so the answer repeats it: 5000 becomes
    // "5000-5000".
    QTest::newRow("one port for both")
        << QByteArray("RTP/AVP;unicast;client_port=5000") << 200 << QByteArray("5000-5000");
    QTest::newRow("profile in lower case, blanks")
        << QByteArray("rtp/avp/udp ; unicast ; client_port=5000-5001") << 200
        << QByteArray("5000-5001");
    QTest::newRow("TCP alone") << QByteArray("RTP/AVP/TCP;unicast;interleaved=0-1") << 461
                               << QByteArray();
    QTest::newRow("multicast") << QByteArray("RTP/AVP;multicast;client_port=5000-5001") << 461
                               << QByteArray();
    // The mode is compared without regard to letter case, and anything but play is refused; the
    // next row, in capitals, passes.
    QTest::newRow("mode=record") << QByteArray("RTP/AVP;unicast;client_port=5000-5001;mode=record")
                                 << 461 << QByteArray();
    QTest::newRow("mode=PLAY") << QByteArray("RTP/AVP;unicast;client_port=5000-5001;mode=PLAY")
                               << 200 << QByteArray("5000-5001");
    // A header may offer several transports, separated by commas. Those that cannot be used are
    // passed over, so TCP before or after a UDP entry does no harm.
    QTest::newRow("UDP, then TCP")
        << QByteArray("RTP/AVP;unicast;client_port=5000-5001,RTP/AVP/TCP;interleaved=0-1") << 200
        << QByteArray("5000-5001");
    QTest::newRow("TCP, then UDP")
        << QByteArray("RTP/AVP/TCP;interleaved=0-1 , RTP/AVP;unicast;client_port=6000-6001") << 200
        << QByteArray("6000-6001");
    // Of several RTP entries the later one counts. Here it names no ports, so the header is
    // refused although the first entry would do. Within one entry the later "client_port" wins in
    // the same way.
    QTest::newRow("last one has no ports")
        << QByteArray("RTP/AVP;unicast;client_port=5000-5001,RTP/AVP;unicast") << 461
        << QByteArray();
    QTest::newRow("later client_port wins")
        << QByteArray("RTP/AVP;client_port=5000-5001;client_port=7000-7001") << 200
        << QByteArray("7000-7001");
    QTest::newRow("not RTP") << QByteArray("RAW/RAW/UDP;unicast;client_port=5000-5001") << 461
                             << QByteArray();
    QTest::newRow("port 0") << QByteArray("RTP/AVP;unicast;client_port=0-1") << 461 << QByteArray();
    QTest::newRow("port beyond 65535")
        << QByteArray("RTP/AVP;unicast;client_port=70000-70001") << 461 << QByteArray();
    QTest::newRow("pair at the top of the range")
        << QByteArray("RTP/AVP;unicast;client_port=65534-65535") << 200
        << QByteArray("65534-65535");
    // 65535 is a valid port by itself, but its partner would be 65536. The pair 65534-65535 just
    // above is the last one that fits.
    QTest::newRow("RTCP port beyond 65535")
        << QByteArray("RTP/AVP;unicast;client_port=65535-65536") << 461 << QByteArray();
    QTest::newRow("pair at the bottom of the range")
        << QByteArray("RTP/AVP;unicast;client_port=1-2") << 200 << QByteArray("1-2");
    QTest::newRow("reversed pair")
        << QByteArray("RTP/AVP;unicast;client_port=5001-5000") << 461 << QByteArray();
    // Could be misread as a missing first port with 5000 as the second; it has to be refused
    // rather than taken for either.
    QTest::newRow("negative port")
        << QByteArray("RTP/AVP;unicast;client_port=-5000") << 461 << QByteArray();
    QTest::newRow("RTCP port missing")
        << QByteArray("RTP/AVP;unicast;client_port=5000-") << 461 << QByteArray();
    QTest::newRow("empty") << QByteArray() << 461 << QByteArray();
}

void TestRtsp::transports()
{
    QFETCH(QByteArray, transport);
    QFETCH(int, status);
    QFETCH(QByteArray, clientPorts);
    RawClient client;
    QVERIFY(open(client));
    QCOMPARE(describe(client, QLatin1String(kClip)).status, 200);
    const Reply reply
        = setup(client, url(QLatin1String(kClip)) + "/stream=video", transport, false);
    QCOMPARE(reply.status, status);
    if (status != 200) {
        // A refusal must name no transport, and the state must still be 0, so that a client can
        // try again with another header.
        QVERIFY(reply.header("Transport").isEmpty());
        QCOMPARE(TaroRtspHandler::state(m_net.session()), 0);
        return;
    }
    const QRegularExpressionMatch match
        = QRegularExpression(QStringLiteral("\\ARTP/AVP;unicast;client_port=([0-9]+-[0-9]+);"
                                            "server_port=([0-9]+)-([0-9]+)\\z"))
              .match(QString::fromLatin1(reply.header("Transport")));
    QVERIFY2(match.hasMatch(), reply.header("Transport").constData());
    QCOMPARE(match.captured(1).toLatin1(), clientPorts);
    // The server's ports come as a pair in which the RTCP port directly follows the RTP port.
    QCOMPARE(match.captured(3).toInt(), match.captured(2).toInt() + 1);
    // The RTSP session is the handler's own, not the client session's id.
    const QByteArray session = reply.header("Session");
    // 16 digits, then the timeout as a parameter. Just the digits are the id;
    // sessionWithParametersIsNotFound() shows what happens when a client sends back the whole
    // value.
    QVERIFY2(QRegularExpression(QStringLiteral("\\A[0-9]{16};timeout=90\\z"))
                 .match(QString::fromLatin1(session))
                 .hasMatch(),
        session.constData());
    QCOMPARE(session.left(16), m_handler->rtspSessionId());
    QVERIFY(session.left(16) != m_net.session()->id());
    QCOMPARE(TaroRtspHandler::state(m_net.session()), 1);
}

void TestRtsp::setupChoosesTheStream_data()
{
    QTest::addColumn<QByteArray>("tail");
    QTest::addColumn<bool>("video");
    QTest::newRow("video") << QByteArray("/stream=video") << true;
    // The ending is compared exactly. Whatever is not "/stream=video" sets up the audio, including
    // a URL without any stream ending.
    QTest::newRow("Video in capitals") << QByteArray("/stream=Video") << false;
    QTest::newRow("audio") << QByteArray("/stream=audio") << false;
    QTest::newRow("presentation") << QByteArray() << false;
}

void TestRtsp::setupChoosesTheStream()
{
    QFETCH(QByteArray, tail);
    QFETCH(bool, video);
    RawClient client;
    QVERIFY(open(client));
    QCOMPARE(describe(client, QLatin1String(kClip)).status, 200);
    QCOMPARE(setup(client, url(QLatin1String(kClip)) + tail,
                 "RTP/AVP;unicast;client_port=5000-5001", false)
                 .status,
        200);
    const QSharedPointer<TaroRtpMedia> media = TaroRtspHandler::media(m_net.session());
    QVERIFY(media);
    int local = 0;
    int clientRtp = 0;
    // A client port of 0 tells that this stream was not set up. Both are asked, so that a SETUP
    // which touched the wrong stream, or both, is noticed.
    QVERIFY(media->videoPorts(&local, nullptr, &clientRtp, nullptr));
    QCOMPARE(clientRtp, video ? 5000 : 0);
    QVERIFY(media->audioPorts(&local, nullptr, &clientRtp, nullptr));
    QCOMPARE(clientRtp, video ? 0 : 5000);
}

void TestRtsp::setupWithoutMedia()
{
    const QByteArray target = url(QLatin1String(kClip)) + "/stream=video";
    RawClient first;
    QVERIFY(open(first));
    // The transport is looked at before the media: with an empty header the answer is 461 even
    // though no DESCRIBE came first. With a usable one, the missing media is what fails, and that
    // is a 500.
    QCOMPARE(setup(first, target, "", false).status, 461);
    RawClient client;
    QVERIFY(open(client));
    const Reply reply = setup(client, target, "RTP/AVP;unicast;client_port=5000-5001", false);
    QCOMPARE(reply.status, 500);
    QCOMPARE(TaroRtspHandler::state(m_net.session()), 0);
}

void TestRtsp::sessionWithParametersIsNotFound_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("session");
    // The SETUP answer says "id;timeout=90", and a client has to send back the id alone. With the
    // parameter still attached the value matches no session.
    QTest::newRow("PLAY, timeout") << QByteArray("PLAY") << QByteArray(";timeout=90");
    QTest::newRow("TEARDOWN, timeout") << QByteArray("TEARDOWN") << QByteArray(";timeout=90");
    // "client" stands for the id of the server's own session, which must not open the RTSP
    // session. "none" in the next row leaves the header out altogether.
    QTest::newRow("PLAY, client session id") << QByteArray("PLAY") << QByteArray("client");
    QTest::newRow("TEARDOWN, none") << QByteArray("TEARDOWN") << QByteArray("none");
}

void TestRtsp::sessionWithParametersIsNotFound()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, session);
    RawClient client;
    QVERIFY(open(client));
    StreamPorts ports;
    playAudio(client, ports);
    if (QTest::currentTestFailed())
        return;
    QByteArray header;
    if (session == "client")
        header = "Session: " + m_net.session()->id() + "\r\n";
    else if (session != "none")
        header = "Session: " + m_handler->rtspSessionId() + session + "\r\n";
    const Reply reply = request(client, method, url(QLatin1String(kClip)), header);
    QCOMPARE(reply.status, 454);
    QCOMPARE(reply.statusLine, QByteArray("RTSP/1.0 454 Session Not Found"));
    // The stream runs on.
    QCOMPARE(TaroRtspHandler::state(m_net.session()), 2);
    // The state alone could be right while the sender had stopped, so a datagram has to come as
    // well.
    QVERIFY(ports.arrives());
}

void TestRtsp::otherClientIsRefused()
{
    RawClient owner;
    QVERIFY(open(owner));
    StreamPorts ports;
    playAudio(owner, ports);
    if (QTest::currentTestFailed())
        return;
    const QByteArray audio = url(QLatin1String(kClip)) + "/stream=audio";
    const QByteArray session = sessionHeader();
    QVERIFY(ports.arrives());
    // The media, and below it the start time, are noted while the owner plays. After the
    // stranger's attempts both must be unchanged, which a DESCRIBE let through by mistake would
    // have replaced.
    const QSharedPointer<TaroRtpMedia> playing = TaroRtspHandler::media(m_net.session());
    QVERIFY(playing);
    const double start = TaroRtspHandler::sessionSeek(m_net.session());

    // Another machine holding the URL and even the id gets nothing, and its leaving ends
    // nothing.
    StreamPorts stranger;
    QVERIFY(stranger.bind());
    // Each call uses a connection of its own that ends when the call returns, so it also tests
    // that a stranger's leaving does not end the owner's stream. When no connection could be made
    // it returns 0, which none of the comparisons accepts.
    const auto fromOther
        = [&](const QByteArray &method, const QByteArray &target, const QByteArray &headers) {
              RawClient other;
              if (!open(other, QHostAddress(QStringLiteral("127.0.0.2"))))
                  return 0;
              return request(other, method, target, headers).status;
          };
    const QByteArray transport = "Transport: " + stranger.transport() + "\r\n";
    QCOMPARE(fromOther("SETUP", audio, transport), 454);
    QCOMPARE(
        fromOther("SETUP", url(QLatin1String(kClip)) + "/stream=video", transport + session), 454);
    QCOMPARE(fromOther("PLAY", url(QLatin1String(kClip)), session), 454);
    // Nor may it end the stream, or replace or prepare again the session's media.
    QCOMPARE(fromOther("TEARDOWN", url(QLatin1String(kClip)), session), 454);
    const QByteArray sdp = "Accept: application/sdp\r\n";
    QCOMPARE(fromOther("DESCRIBE", url(QLatin1String(kOtherClip)), sdp), 454);
    QCOMPARE(fromOther("DESCRIBE", url(QLatin1String(kClip)) + "?seek=7", sdp), 454);
    // OPTIONS changes nothing and tells nothing about the session, so it is answered for another
    // address too.
    QCOMPARE(fromOther("OPTIONS", url(QLatin1String(kClip)), QByteArray()), 200);
    // Gives the server time to notice the closed connections before the state is read; an unwanted
    // clean-up would otherwise come after the checks.
    QTest::qWait(300);
    QCOMPARE(TaroRtspHandler::state(m_net.session()), 2);
    QCOMPARE(TaroRtspHandler::media(m_net.session()), playing);
    QCOMPARE(TaroRtspHandler::sessionMediaPath(m_net.session()), QLatin1String(kClip));
    QCOMPARE(TaroRtspHandler::sessionSeek(m_net.session()), start);
    QVERIFY(ports.arrives());
    QCOMPARE(stranger.receive(200), 0);

    // The owner goes on playing.
    QCOMPARE(request(owner, "PLAY", url(QLatin1String(kClip)), session).status, 200);
}

void TestRtsp::playInWrongState()
{
    TaroRecordingLogger logger;
    RawClient client;
    QVERIFY(open(client));
    QCOMPARE(describe(client, QLatin1String(kClip)).status, 200);
    const QByteArray session = "Session: " + m_handler->rtspSessionId() + "\r\n";
    Reply reply = request(client, "PLAY", url(QLatin1String(kClip)), session);
    QVERIFY(logger.messages("media-rtsp")
                .contains(QStringLiteral("ready streaming '%1'").arg(QLatin1String(kClip))));
    QCOMPARE(reply.statusLine, QByteArray("RTSP/1.0 455 Method Not Valid in This State"));
    // The list of allowed methods leaves out PLAY, the one that is not valid in this state.
    QCOMPARE(reply.header("Allow"), QByteArray("OPTIONS,DESCRIBE,SETUP,TEARDOWN"));
    QVERIFY(reply.header("Connection").isEmpty());
    // The refusal leaves the connection open, and the session's media with it.
    QVERIFY(m_net.session()->hasProperty("media-rtp"));
    QCOMPARE(setup(client, url(QLatin1String(kClip)) + "/stream=audio",
                 "RTP/AVP;unicast;client_port=5000-5001")
                 .status,
        200);
    // Now a stream is set up, but the URL names a file other than the session's. The refusal is
    // the same as before the SETUP, and the PLAY that follows with the right file shows that
    // nothing was lost by it.
    reply = request(client, "PLAY", url(QLatin1String(kOtherClip)), session);
    QCOMPARE(reply.status, 455);
    QCOMPARE(reply.header("Allow"), QByteArray("OPTIONS,DESCRIBE,SETUP,TEARDOWN"));
    QCOMPARE(request(client, "PLAY", url(QLatin1String(kClip)), session).status, 200);
}

void TestRtsp::refusalsKeepTheSession_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("tail");
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<int>("status");
    // The rows are made before init() has created the handler, so the id is not known yet. The
    // test puts it in the place of "%1".
    const QByteArray session = "Session: %1\r\n";
    QTest::newRow("PAUSE") << QByteArray("PAUSE") << QByteArray() << session << 405;
    QTest::newRow("DESCRIBE without SDP")
        << QByteArray("DESCRIBE") << QByteArray() << QByteArray() << 451;
    QTest::newRow("PLAY of another session")
        << QByteArray("PLAY") << QByteArray() << QByteArray("Session: 1234\r\n") << 454;
    // "other" is a mark and not a URL ending: the test turns it into the address of the second
    // clip.
    QTest::newRow("PLAY of another file")
        << QByteArray("PLAY") << QByteArray("other") << session << 455;
    QTest::newRow("PLAY backwards")
        << QByteArray("PLAY") << QByteArray() << session + "Range: npt=9-8\r\n"
        << 457;
    QTest::newRow("SETUP of reversed ports")
        << QByteArray("SETUP") << QByteArray("/stream=video")
        << QByteArray("Transport: RTP/AVP;unicast;client_port=5001-5000\r\n") << 461;
}

void TestRtsp::refusalsKeepTheSession()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, tail);
    QFETCH(QByteArray, headers);
    QFETCH(int, status);
    RawClient client;
    QVERIFY(open(client));
    StreamPorts ports;
    // A start of -1 means none. With a start time of the server's own the Range header would not
    // be looked at, and the row that plays backwards would be answered 200 instead of 457.
    playAudio(client, ports, "?seek=-1");
    if (QTest::currentTestFailed())
        return;
    QVERIFY(ports.arrives());
    const QSharedPointer<TaroRtpMedia> playing = TaroRtspHandler::media(m_net.session());

    const QByteArray target
        = tail == "other" ? url(QLatin1String(kOtherClip)) : url(QLatin1String(kClip)) + tail;
    headers.replace("%1", m_handler->rtspSessionId());
    const Reply reply = request(client, method, target, headers);
    QCOMPARE(reply.status, status);
    QVERIFY(reply.header("Connection").isEmpty());

    // The same connection goes on, and so does the stream.
    QCOMPARE(request(client, "OPTIONS", url(QLatin1String(kClip))).status, 200);
    QCOMPARE(TaroRtspHandler::state(m_net.session()), 2);
    QCOMPARE(TaroRtspHandler::media(m_net.session()), playing);
    // Takes away what was sent before and during the refusal, so that the following check depends
    // on datagrams that came later.
    ports.receive(300);
    QVERIFY(ports.arrives());
}

void TestRtsp::playRanges_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<QByteArray>("range");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("replyRange");
    const QByteArray whole = "npt=0.000-12.000";
    QTest::newRow("start and end") << QByteArray("?seek=-1") << QByteArray("npt=10-11") << 200
                                   << QByteArray("npt=10.000-11.000");
    QTest::newRow("open end") << QByteArray("?seek=-1") << QByteArray("npt=10-") << 200
                              << QByteArray("npt=10.000-12.000");
    // The clock form stands for 10 s and blanks around the equals sign are allowed. The open end
    // is filled in with the clip's length, 12 s.
    QTest::newRow("clock, blanks") << QByteArray("?seek=-1") << QByteArray("npt = 0:00:10 -") << 200
                                   << QByteArray("npt=10.000-12.000");
    // Equal start and end are accepted; the range is refused as backwards when the end lies before
    // the start.
    QTest::newRow("empty range") << QByteArray("?seek=-1") << QByteArray("npt=11-11") << 200
                                 << QByteArray("npt=11.000-11.000");
    QTest::newRow("backwards") << QByteArray("?seek=-1") << QByteArray("npt=11-10") << 457 << whole;
    // A unit other than npt, and the time "now", are answered 451 and not 457. In all refusals the
    // Range header tells the client what it could ask for, the whole clip.
    QTest::newRow("smpte") << QByteArray("?seek=-1") << QByteArray("smpte=0:00:10-") << 451
                           << whole;
    QTest::newRow("npt now") << QByteArray("?seek=-1") << QByteArray("npt=now-") << 451 << whole;
    QTest::newRow("no Range, no start")
        << QByteArray("?seek=-1") << QByteArray() << 200 << QByteArray("npt=0.000-12.000");
    // When the server has a start time, the client's Range is not used at all: "2-3" has no
    // effect, and in the next row even a malformed value does not lead to a refusal.
    QTest::newRow("server start wins")
        << QByteArray("?seek=10") << QByteArray("npt=2-3") << 200 << QByteArray("npt=0-");
    QTest::newRow("server start, malformed Range")
        << QByteArray("?seek=10") << QByteArray("smpte=junk") << 200 << QByteArray("npt=0-");
}

void TestRtsp::playRanges()
{
    QFETCH(QByteArray, query);
    QFETCH(QByteArray, range);
    QFETCH(int, status);
    QFETCH(QByteArray, replyRange);
    RawClient client;
    QVERIFY(open(client));
    QCOMPARE(describe(client, QLatin1String(kClip), query).status, 200);
    // Nothing is bound to ports 5000 and 5001 in this test. It looks at the answer and the state,
    // not at the datagrams.
    QCOMPARE(setup(client, url(QLatin1String(kClip)) + "/stream=audio",
                 "RTP/AVP;unicast;client_port=5000-5001")
                 .status,
        200);
    QByteArray headers = "Session: " + m_handler->rtspSessionId() + "\r\n";
    if (!range.isEmpty())
        headers += "Range: " + range + "\r\n";
    const Reply reply = request(client, "PLAY", url(QLatin1String(kClip)), headers);
    QCOMPARE(reply.status, status);
    QCOMPARE(reply.header("Range"), replyRange);
    if (status == 200)
        QCOMPARE(TaroRtspHandler::state(m_net.session()), 2);
}

void TestRtsp::rtpInfo_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArrayList>("streams");
    QTest::newRow("both streams") << QString::fromLatin1(kClip)
                                  << QByteArrayList({ "video", "audio" });
    QTest::newRow("audio only") << QString::fromLatin1(kTone) << QByteArrayList({ "audio" });
}

void TestRtsp::rtpInfo()
{
    QFETCH(QString, path);
    QFETCH(QByteArrayList, streams);
    RawClient client;
    QVERIFY(open(client));
    QCOMPARE(describe(client, path, "?seek=0").status, 200);
    // Held by pointer because the sockets in a StreamPorts can be neither copied nor moved, which
    // a growing vector would ask for.
    std::vector<std::unique_ptr<StreamPorts>> ports;
    for (const QByteArray &stream : streams) {
        ports.emplace_back(new StreamPorts);
        QVERIFY(ports.back()->bind());
        QCOMPARE(
            setup(client, url(path) + "/stream=" + stream, ports.back()->transport()).status, 200);
    }
    const Reply reply
        = request(client, "PLAY", url(path), "Session: " + m_handler->rtspSessionId() + "\r\n");
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.header("Range"), QByteArray("npt=0-"));
    QString pattern;
    // Builds one "url=...;seq=...;rtptime=..." entry for each stream, joined by commas in the
    // order of the SETUP requests. The URL is escaped, since its dots and parentheses would
    // otherwise act as pattern signs. The numbers are chosen by the server, so any digits do.
    for (const QByteArray &stream : streams) {
        if (!pattern.isEmpty())
            pattern += QLatin1Char(',');
        pattern += QRegularExpression::escape(QString::fromLatin1(url(path) + "/stream=" + stream))
                       .prepend(QStringLiteral("url="))
            + QStringLiteral(";seq=[0-9]+;rtptime=[0-9]+");
    }
    const QByteArray info = reply.header("RTP-Info");
    QVERIFY2(QRegularExpression(QStringLiteral("\\A") + pattern + QStringLiteral("\\z"))
                 .match(QString::fromLatin1(info))
                 .hasMatch(),
        info.constData());
    // The first datagrams come about 250 ms after the answer.
    for (auto &stream : ports)
        QVERIFY(stream->arrives());
}

void TestRtsp::bothStreamsStartWithTheirReports()
{
    // Starts, one after another on a machine kept busy, from the beginning and from a point
    // that moves the decoder: each stream's sender report leaves before its first packet.
    const int starts = 30;
    // Lives until the end of the test, so the load is there during all the starts. It also ends,
    // threads joined, when a check fails and returns early.
    BusyCores load;
    for (int run = 0; run < starts; ++run) {
        // Even runs begin at 0, odd ones in the middle of the 3 s clip and between two key frames.
        // The "?seek=-1" in the DESCRIBE below leaves the start to this range.
        const QByteArray range = run % 2 == 0 ? "npt=0-" : "npt=1.5-";
        RawClient client;
        QVERIFY(open(client));
        QCOMPARE(describe(client, QLatin1String(kShortClip), "?seek=-1").status, 200);
        StreamPorts video;
        StreamPorts audio;
        QVERIFY(video.bind() && audio.bind());
        QCOMPARE(setup(client, url(QLatin1String(kShortClip)) + "/stream=video", video.transport())
                     .status,
            200);
        QCOMPARE(setup(client, url(QLatin1String(kShortClip)) + "/stream=audio", audio.transport())
                     .status,
            200);
        QCOMPARE(request(client, "PLAY", url(QLatin1String(kShortClip)),
                     sessionHeader() + "Range: " + range + "\r\n")
                     .status,
            200);
        for (auto stream :
            { qMakePair(QByteArray("video"), &video), qMakePair(QByteArray("audio"), &audio) }) {
            // Fresh for each stream, because firstOfEach() takes a filled array as already
            // received. While the video's ports are read, the audio's datagrams wait in its
            // sockets in the order they came.
            QByteArray rtpFirst;
            QByteArray rtcpFirst;
            const QString where
                = QStringLiteral("start %1 (%2), %3: ")
                      .arg(run)
                      .arg(QString::fromLatin1(range), QString::fromLatin1(stream.first));
            QVERIFY2(stream.second->firstOfEach(&rtpFirst, &rtcpFirst),
                qPrintable(where
                    + QStringLiteral("%1 RTP and %2 RTCP bytes came")
                          .arg(rtpFirst.size())
                          .arg(rtcpFirst.size())));
            const QString fault = reportLeadsTheStream(rtpFirst, rtcpFirst);
            QVERIFY2(fault.isEmpty(), qPrintable(where + fault));
        }
        // Ends the stream before the next round asks for the same clip over a new connection, so
        // each round is a start from nothing.
        QCOMPARE(
            request(client, "TEARDOWN", url(QLatin1String(kShortClip)), sessionHeader()).status,
            200);
    }
}

void TestRtsp::setupAfterPlayCancelsTheStart()
{
    RawClient client;
    QVERIFY(open(client));
    QCOMPARE(describe(client, QLatin1String(kClip)).status, 200);
    StreamPorts ports;
    QVERIFY(ports.bind());
    const QByteArray audio = url(QLatin1String(kClip)) + "/stream=audio";
    QCOMPARE(setup(client, audio, ports.transport()).status, 200);
    const QByteArray session = "Session: " + m_handler->rtspSessionId() + "\r\n";
    // Sent together, so the SETUP is read as soon as the PLAY is answered.
    client.send("PLAY " + url(QLatin1String(kClip)) + " RTSP/1.0\r\nCSeq: 1\r\n" + session
        + "\r\nSETUP " + audio + " RTSP/1.0\r\nCSeq: 2\r\nTransport: " + ports.transport()
        + "\r\n\r\n");
    Reply played;
    QVERIFY(client.readReply(&played, 120000));
    QCOMPARE(played.status, 200);
    // Started when the PLAY answer is in. The SETUP must be answered before the delay between that
    // answer and the first datagram is over, otherwise the stream would already be running and
    // there would be no start left to cancel.
    QElapsedTimer clock;
    clock.start();
    Reply again;
    QVERIFY(client.readReply(&again, 120000));
    QCOMPARE(again.status, 200);
    QVERIFY2(clock.elapsed() < TaroRtspHandler::kTransmitDelayMs,
        "the SETUP was not answered within the delay");
    // A second and a half is several times the delay, so a start that was merely put off would
    // show up here. The state is back at 1: set up, but not playing.
    QCOMPARE(ports.receive(1500), 0);
    QCOMPARE(TaroRtspHandler::state(m_net.session()), 1);

    // The second SETUP left the stream usable; a new PLAY starts it in the ordinary way.
    QCOMPARE(request(client, "PLAY", url(QLatin1String(kClip)), session).status, 200);
    QVERIFY(ports.arrives());
}

void TestRtsp::teardownClosesTheMedia()
{
    RawClient client;
    QVERIFY(open(client));
    const QByteArray session = "Session: " + m_handler->rtspSessionId() + "\r\n";
    // Nothing to close yet.
    Reply reply = request(client, "TEARDOWN", url(QLatin1String(kClip)), session);
    // A TEARDOWN before any DESCRIBE is not an error. Its Session header gives the bare id,
    // without the timeout a SETUP answer adds.
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.header("Session"), m_handler->rtspSessionId());

    StreamPorts ports;
    playAudio(client, ports);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(ports.arrives());
    // Aimed at the video's URL although just the audio was set up: the whole session ends,
    // whichever stream the URL names.
    reply = request(client, "TEARDOWN", url(QLatin1String(kClip)) + "/stream=video", session);
    QCOMPARE(reply.status, 200);
    for (const char *key : { "media-path", "media-rtp", "media-seek-rtsp" })
        QVERIFY2(!m_net.session()->hasProperty(key), key);
    QCOMPARE(TaroRtspHandler::state(m_net.session()), 0);
    // Datagrams sent before the end may still be waiting in the sockets. They are taken out first,
    // and the full second after that has to be silent.
    ports.receive(300);
    QCOMPARE(ports.receive(1000), 0);

    // The torn-down connection ending later leaves the next play of the session alone.
    StreamPorts next;
    // The first connection is still open while a second one plays in the same session. When the
    // first closes now, the handler must see that the media is no longer the one that connection
    // started.
    RawClient player;
    QVERIFY(open(player));
    playAudio(player, next);
    if (QTest::currentTestFailed())
        return;
    client.socket().disconnectFromHost();
    QTest::qWait(500);
    QVERIFY(m_net.session()->hasProperty("media-rtp"));
    QVERIFY(next.arrives());
}

void TestRtsp::connectionEndClosesTheMedia()
{
    StreamPorts ports;
    {
        // The client lives in a block of its own, so leaving it drops the connection without a
        // TEARDOWN. The ports are declared outside, as they have to listen afterwards.
        RawClient client;
        QVERIFY(open(client));
        playAudio(client, ports);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(ports.arrives());
    }
    // The server learns of the closed connection in its own time, so the check is repeated until
    // it holds or the wait runs out.
    QTRY_VERIFY(!m_net.session()->hasProperty("media-rtp"));
    QCOMPARE(TaroRtspHandler::state(m_net.session()), 0);
    ports.receive(300);
    QCOMPARE(ports.receive(1000), 0);
}

void TestRtsp::sessionOutlivesTheIdleWait()
{
    // A silent connection waits 11 slices for its next request; a set-up session stays for
    // the timeout it announced, however much longer that is.
    const int timeout = 4;
    // 11 slices of 50 ms are 550 ms, after which a connection without a set-up session would be
    // closed. The test stays silent for 1500 ms, past that limit and well within the 4 s timeout.
    m_net.server()->loop()->setIdleWaitSlice(50);
    // Has to come before the SETUP, whose answer announces the value to the client.
    m_handler->setSessionTimeout(timeout);
    RawClient client;
    QVERIFY(open(client));
    StreamPorts ports;
    Reply set;
    QElapsedTimer silence;
    silence.start();
    playAudio(client, ports, "", &set);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(set.header("Session"), m_handler->rtspSessionId() + ";timeout=4");
    QVERIFY(arrivesKept(client, ports, &silence));
    // Past the server's idle wait the stream runs on.
    QTest::qWait(1500);
    QCOMPARE(client.socket().state(), QAbstractSocket::ConnectedState);
    QVERIFY(ports.arrives());

    QVERIFY(client.waitClosed(60000));
    // A lower bound only: the connection must not close earlier than 4 s after the last request.
    // How much later it closes depends on the machine and is limited by the minute waited above.
    // The clock was restarted before each request was sent, so it cannot show less than the
    // server's own count.
    QVERIFY2(silence.elapsed() >= timeout * 1000, qPrintable(QString::number(silence.elapsed())));
    QTRY_VERIFY(!m_net.session()->hasProperty("media-rtp"));
}

void TestRtsp::receiverReportsKeepTheSession()
{
    const int timeout = 3;
    m_net.server()->loop()->setIdleWaitSlice(50);
    m_handler->setSessionTimeout(timeout);
    RawClient client;
    QVERIFY(open(client));
    StreamPorts ports;
    Reply set;
    playAudio(client, ports, "", &set);
    if (QTest::currentTestFailed())
        return;
    const int rtcp = serverRtcpPort(set);
    QVERIFY(rtcp > 0);
    // The stream must be running before the test falls silent on the connection. Up to here the
    // OPTIONS requests keep the session; from here on the reports have to do it alone.
    QVERIFY(arrivesKept(client, ports));

    // Reports for more than twice the timeout without a request: the session stays.
    QElapsedTimer clock;
    clock.start();
    // With a timeout of 3 s this loop lasts 7 s, so without the reports the session would have run
    // out at least twice.
    while (clock.elapsed() < 2 * timeout * 1000 + 1000) {
        // Sent from the very socket whose port the SETUP named for RTCP, so the report comes from
        // the address and port the server expects.
        QCOMPARE(ports.rtcp.writeDatagram(receiverReport(), kLoopback, quint16(rtcp)),
            qint64(receiverReport().size()));
        // Sets the pace, about four reports a second, and keeps the stream's datagrams from piling
        // up.
        ports.receive(250);
    }
    // The loop above waited on other sockets. This lets the connection's own socket take note of a
    // close, without which its state could still read as connected.
    QCoreApplication::processEvents();
    QCOMPARE(client.socket().state(), QAbstractSocket::ConnectedState);
    QVERIFY(m_net.session()->hasProperty("media-rtp"));

    // Once they stop, it ends a timeout later.
    QElapsedTimer silence;
    silence.start();
    QVERIFY(client.waitClosed(60000));
    // The last report went out up to a quarter of a second before this clock was started, so the
    // session may end a little less than 3 s later. The bound is therefore a second lower.
    QVERIFY2(
        silence.elapsed() >= (timeout - 1) * 1000, qPrintable(QString::number(silence.elapsed())));
    QTRY_VERIFY(!m_net.session()->hasProperty("media-rtp"));
}

void TestRtsp::makingRoomKeepsThePlayingSession()
{
    // A player says nothing on its control connection while it plays. Once its address holds
    // as many connections as it may, each newcomer from there closes an idle one, never that
    // one: its end would end the stream.
    QVERIFY(startServer(true));
    const int limit = 4;
    // The player holds one of the four places, which leaves three for the pages that follow.
    m_net.server()->loop()->setAddressLimit(limit);
    RawClient player;
    QVERIFY(open(player));
    StreamPorts ports;
    playAudio(player, ports);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(arrivesKept(player, ports));

    // Pages asked for one after another on connections of their own, each left open and idle
    // before the next comes.
    std::vector<std::unique_ptr<RawClient>> pages;
    // Twelve newcomers, three times the limit, so the choice of whom to close is made many times
    // over, with the player as the oldest connection throughout.
    for (int i = 0; i < 3 * limit; ++i) {
        pages.push_back(std::make_unique<RawClient>());
        QVERIFY(open(*pages.back()));
        QVERIFY(pages.back()->send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        Reply page;
        QVERIFY(pages.back()->readReply(&page));
        QCOMPARE(page.status, 200);
        // The answer reaches the client before the server has finished with the request. Waiting
        // until no thread is held makes sure the connection counts as idle when the next one
        // arrives.
        QTRY_COMPARE(m_net.server()->loop()->threadsHeld(), 0);
    }
    QVERIFY(pages.front()->waitClosed());
    // The player and the last three pages. The first page was closed long ago, and the stream's
    // connection still answers.
    QCOMPARE(m_net.server()->loop()->openConnections(), limit);
    QVERIFY(m_net.session()->hasProperty("media-rtp"));
    QCOMPARE(request(player, "OPTIONS", url(QLatin1String(kClip)), sessionHeader()).status, 200);
    QVERIFY(ports.arrives());
}

void TestRtsp::rtspsrcPlaysToTheEnd()
{
    // The server's idle wait far shorter than the clip, the announced timeout longer: the
    // player sends no request while it plays, and plays to the end.
    QVERIFY(startServer(true));
    // 11 slices of 100 ms make an idle wait of 1.1 s against a clip of 12 s. The announced timeout
    // is three times the clip, 36 s, so the player has no reason to speak up in between.
    m_net.server()->loop()->setIdleWaitSlice(100);
    m_handler->setSessionTimeout(int(kClipSeconds) * 3);
    const QString player = QStandardPaths::findExecutable(QStringLiteral("gst-launch-1.0"));
    QVERIFY2(!player.isEmpty(), "gst-launch-1.0 is not installed");
    const QString copy = m_folder.path() + QStringLiteral("/rtspsrc.mkv");
    QByteArray output;
    // Both streams into one file. The player waits for the first datagram longer than its
    // default 5 s: the server sends once it has encoded ahead, slow on a loaded machine. It
    // times packets by the sender's clock from its reports ("synced": one machine, one clock)
    // and waits up to 10 s for them: a starved encoder sends late, which the default mode
    // takes for lost packets, while a stretch the server never sent still leaves its gap.
    const int code = runTool(player,
        { "-e", "rtspsrc", "location=" + QString::fromLatin1(url(QLatin1String(kClip))),
            "protocols=udp", "timeout=60000000", "buffer-mode=synced", "latency=10000", "name=src",
            "src.", "!", "queue", "!", "rtph264depay", "!", "h264parse", "!", "matroskamux",
            "name=mux", "!", "filesink", "location=" + copy, "src.", "!", "queue", "!",
            "rtpmp4gdepay", "!", "aacparse", "!", "mux." },
        &output);
    // A good exit code is not enough by itself: the output must also show that the player saw the
    // end of the stream.
    QVERIFY2(code == 0, output.constData());
    QVERIFY2(output.contains("Got EOS"), output.constData());
    const QVariantMap probed = TaroMediaFixtures::probe(copy);
    const double duration = probed.value(QStringLiteral("format"))
                                .toMap()
                                .value(QStringLiteral("duration"))
                                .toDouble();
    // A second less than the clip is allowed for, so more than 11 s must have arrived.
    QVERIFY2(duration > kClipSeconds - 1, qPrintable(QString::number(duration)));
    // Each stream to its end, with no stretch missing.
    for (const char *kind : { "v", "a" }) {
        const QVariantList packets = TaroMediaFixtures::probePackets(copy, QLatin1String(kind));
        // Guards the calls of first() and last() below, and makes sure there are gaps to measure.
        QVERIFY2(packets.size() > 2, kind);
        double widest = 0;
        for (int i = 1; i < packets.size(); ++i)
            widest = qMax(widest,
                packets.at(i).toMap().value(QStringLiteral("pts_time")).toDouble()
                    - packets.at(i - 1).toMap().value(QStringLiteral("pts_time")).toDouble());
        const double span = packets.last().toMap().value(QStringLiteral("pts_time")).toDouble()
            - packets.first().toMap().value(QStringLiteral("pts_time")).toDouble();
        // The span shows that the stream was played to its end, the widest gap that nothing was
        // lost on the way. Pictures are 0.04 s apart, so half a second without any means a run of
        // a dozen missing.
        QVERIFY2(span > kClipSeconds - 1 && widest < 0.5,
            qPrintable(QStringLiteral("%1: %2 packets over %3 s, widest gap %4 s")
                           .arg(QLatin1String(kind))
                           .arg(packets.size())
                           .arg(span)
                           .arg(widest)));
    }
}

void TestRtsp::ffmpegSeekKeepsTheSession()
{
    // ffmpeg pauses before it seeks; the refusal leaves it the stream from where it runs, and
    // it cuts what comes before its start.
    QVERIFY(startServer(true));
    const double start = 5;
    const QString copy = m_folder.path() + QStringLiteral("/seek.mkv");
    QByteArray output;
    // "-ss" stands before "-i", so ffmpeg seeks in the source instead of decoding up to the time.
    // The warning level is needed, as the refused PAUSE is looked for in the output.
    const int code = runTool(QStringLiteral("ffmpeg"),
        { "-hide_banner", "-v", "warning", "-y", "-rtsp_transport", "udp", "-ss",
            QString::number(start), "-i", QString::fromLatin1(url(QLatin1String(kClip))), "-map",
            "0:v", "-c:v", "libx264", "-preset", "ultrafast", copy },
        &output);
    QVERIFY2(code == 0, output.constData());
    QVERIFY2(output.contains("PAUSE"), output.constData());
    const QVariantMap probed = TaroMediaFixtures::probe(copy);
    const double duration = probed.value(QStringLiteral("format"))
                                .toMap()
                                .value(QStringLiteral("duration"))
                                .toDouble();
    // From second 5 of 12 there are 7 s left, give or take one. A file of the full 12 s would mean
    // that nothing was cut.
    QVERIFY2(qAbs(duration - (kClipSeconds - start)) < 1, qPrintable(QString::number(duration)));
}

void TestRtsp::playersReceiveEveryPicture_data()
{
    QTest::addColumn<QString>("clip");
    QTest::addColumn<bool>("withAudio");
    QTest::addColumn<QString>("player");
    // Where the server starts: by the URL's "seek", or by the resume point the video command
    // left in the session; -1 for neither.
    QTest::addColumn<double>("seek");
    QTest::addColumn<double>("resume");

    // The same seven cases for both players. They receive and time packets in different ways, so a
    // loss caused by the server should show in both, and one caused by a player's settings in one
    // alone.
    for (const char *player : { "ffmpeg", "gst" }) {
        const QByteArray name(player);
        QTest::newRow((name + ", a minute").constData())
            << kMinuteClip << true << player << -1.0 << -1.0;
        QTest::newRow((name + ", a second").constData())
            << kSecondClip << true << player << -1.0 << -1.0;
        QTest::newRow((name + ", pictures alone").constData())
            << kSilentClip << false << player << -1.0 << -1.0;
        QTest::newRow((name + ", B-frames").constData())
            << kBFrameClip << true << player << -1.0 << -1.0;
        QTest::newRow((name + ", after a seek").constData())
            << kShortClip << true << player << 2.0 << -1.0;
        // 1.6 s lies between the key frames at 1 s and 2 s, so pictures are decoded that must not
        // be sent.
        QTest::newRow((name + ", after a resume").constData())
            << kShortClip << true << player << -1.0 << 1.6;
        QTest::newRow((name + ", after a seek 9 s past a key frame").constData())
            << kLongGopClip << true << player << 9.0 << -1.0;
    }
}

void TestRtsp::playersReceiveEveryPicture()
{
    QFETCH(QString, clip);
    QFETCH(bool, withAudio);
    QFETCH(QString, player);
    QFETCH(double, seek);
    QFETCH(double, resume);

    QVERIFY(startServer(true));
    if (resume >= 0)
        m_net.session()->setProperty("media-seek", resume);
    // A row sets at most one of the two. With neither the start is -1, and the comparison below
    // counts all the pictures.
    const double start = qMax(seek, resume);
    const QString source = m_folder.path() + QStringLiteral("/videos")
        + clip.mid(clip.lastIndexOf(QLatin1Char('/')));
    int expected = 0;
    for (const QVariant &packet : TaroMediaFixtures::probePackets(source, QStringLiteral("v"))) {
        // The millisecond of tolerance keeps a picture whose time is printed slightly below the
        // start. For the 3 s clip and a start of 2 the pictures from 2.00 to 2.96 count, 25 of
        // them.
        if (packet.toMap().value(QStringLiteral("pts_time")).toDouble() >= start - 0.001)
            ++expected;
    }
    // If the probe had failed, zero expected and zero received would agree. This makes sure there
    // is something to compare.
    QVERIFY(expected > 10);
    QByteArray target = url(clip);
    if (seek >= 0)
        target += "?seek=" + QByteArray::number(seek);

    const QString copy = m_folder.path() + QStringLiteral("/pictures.mkv");
    // All rows write to the same name. A file left by the row before would be counted as this
    // one's when the player wrote nothing.
    QFile::remove(copy);
    QByteArray output;
    int code;
    if (player == QLatin1String("ffmpeg")) {
        // Every decoded picture as it came, none made up or merged for a steady rate.
        code = runTool(QStringLiteral("ffmpeg"),
            { "-hide_banner", "-nostdin", "-v", "error", "-y", "-rtsp_transport", "udp", "-timeout",
                "60000000", "-i", QString::fromLatin1(target), "-map", "0:v", "-fps_mode",
                "passthrough", "-c:v", "ffv1", copy },
            &output);
    } else {
        const QString gst = QStandardPaths::findExecutable(QStringLiteral("gst-launch-1.0"));
        QVERIFY2(!gst.isEmpty(), "gst-launch-1.0 is not installed");
        QStringList arguments { "-e", "rtspsrc", "location=" + QString::fromLatin1(target),
            "protocols=udp", "timeout=60000000", "buffer-mode=synced", "latency=10000", "name=src",
            "src.", "!", "queue", "!", "rtph264depay", "!", "h264parse", "!", "matroskamux", "!",
            "filesink", "location=" + copy };
        // The player sets up both streams of the clip, so the audio needs somewhere to go as well.
        // It is unpacked and dropped; the file gets the pictures alone.
        if (withAudio)
            arguments << QStringList { "src.", "!", "queue", "!", "rtpmp4gdepay", "!", "fakesink" };
        code = runTool(gst, arguments, &output);
    }
    QVERIFY2(code == 0, output.constData());
    const int received = TaroMediaFixtures::probePackets(copy, QStringLiteral("v")).size();
    // Equality, not a minimum: a picture sent twice, or one from before the start, is as wrong as
    // a lost one.
    QVERIFY2(received == expected,
        qPrintable(QStringLiteral("%1 of %2 pictures: %3")
                       .arg(received)
                       .arg(expected)
                       .arg(QString::fromLocal8Bit(output))));
}

void TestRtsp::ffmpegWithItsDefaultBufferGetsEveryLargePicture()
{
    const QString large = makeClip(QStringLiteral("rtsp-large-1080p.mp4"),
        { "-f", "lavfi", "-i", "testsrc=size=1920x1080:rate=25:duration=12,noise=alls=5", "-f",
            "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=12", "-c:v", "libx264",
            "-preset", "ultrafast", "-g", "50", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a",
            "64k", "-shortest" });
    QVERIFY(!large.isEmpty());
    const QString source = m_folder.path() + QStringLiteral("/videos")
        + QLatin1String(kLargeClip).mid(QLatin1String(kLargeClip).lastIndexOf(QLatin1Char('/')));
    // The copy stays in the folder until all the tests are over, so one that is already there is
    // used again.
    QVERIFY(QFile::exists(source) || QFile::copy(large, source));
    int largest = 0;
    const QVariantList packets = TaroMediaFixtures::probePackets(source, QStringLiteral("v"));
    for (const QVariant &packet : packets)
        largest = qMax(largest, packet.toMap().value(QStringLiteral("size")).toInt());
    // Checks the clip itself before the server is judged by it: 12 s at 25 a second are 300
    // pictures, and the largest must be well over 64 KiB. With smaller key frames the receive
    // buffer would not overflow and the test would pass without testing anything.
    QVERIFY2(packets.size() == 300 && largest > 150000,
        qPrintable(
            QStringLiteral("%1 pictures, %2 bytes at most").arg(packets.size()).arg(largest)));
    QVERIFY(startServer(true));

    // The README's command as it is, with its default receive buffer (64 KiB asked: a key frame
    // sent at once overflows it); its log at the level that tells lost datagrams and damaged
    // pictures, and its count of pictures.
    QByteArray output;
    // Nothing is written to a file. "-progress pipe:1" prints the running count of pictures as
    // "frame=" lines, which end up in the same buffer as the warnings.
    const int code = runTool(QStringLiteral("ffmpeg"),
        { "-hide_banner", "-nostdin", "-v", "warning", "-progress", "pipe:1", "-rtsp_transport",
            "udp", "-timeout", "60000000", "-i", QString::fromLatin1(url(kLargeClip)), "-f",
            "null", "-" },
        &output);
    const QString told = QString::fromLocal8Bit(output);
    QVERIFY2(code == 0, qPrintable(told));
    // What ffmpeg says when packets were lost or a picture could not be decoded properly. The
    // count alone would not do, since a damaged picture is still counted.
    const QRegularExpression damage(QStringLiteral(
        "corrupt|error while decoding|max delay reached|missed \\d+ packets|concealing|"
        "Invalid NAL|decode_slice_header error|non-existing PPS|no frame!"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch damaged = damage.match(told);
    QVERIFY2(!damaged.hasMatch(), qPrintable(damaged.captured(0) + QStringLiteral(": ") + told));
    int received = -1;
    QRegularExpressionMatchIterator frames
        = QRegularExpression(QStringLiteral("(?:^|\\n)frame=(\\d+)")).globalMatch(told);
    // The count grows from line to line, so the last one is the total. It stays -1 when ffmpeg
    // printed none, which cannot equal the number of pictures.
    while (frames.hasNext())
        received = frames.next().captured(1).toInt();
    QVERIFY2(received == packets.size(),
        qPrintable(QStringLiteral("%1 of %2 pictures: %3")
                       .arg(received)
                       .arg(packets.size())
                       .arg(told)));
}

void TestRtsp::nextPorts_data()
{
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("range");
    QTest::addColumn<QList<int>>("nexts");
    // Each media moves the next port on by 4, room for two streams of two ports. After 6994 would
    // come 6998, which is 6970 + 28 and outside the range, so it starts again at 6970.
    QTest::newRow("table values") << "6970"
                                  << "28"
                                  << QList<int>(
                                         { 6970, 6974, 6978, 6982, 6986, 6990, 6994, 6970, 6974 });
    // Without a range there is no room to move on, and each media gets the start port.
    QTest::newRow("no range") << "6970"
                              << "" << QList<int>({ 6970, 6970, 6970 });
    // The listening port is not known when the rows are made, so codes stand in for it: -2 for the
    // base and 2 for the base plus 4. With a range of 8 the third media is back at the base.
    QTest::newRow("no start") << ""
                              << "8" << QList<int>({ -2, 2, -2 });
}

void TestRtsp::nextPorts()
{
    QFETCH(QString, start);
    QFETCH(QString, range);
    QFETCH(QList<int>, nexts);
    // Without a start option the ports follow the listening port: -2 stands for it plus 2.
    const int base = start.isEmpty() ? m_net.server()->serverPort() + 2 : 0;
    m_handler->setPortOptions(start, range);
    // The next port is static, shared by all handlers in the process. It is cleared before the row
    // so that the count begins at the start port, and again at the end so that later tests do not
    // inherit it.
    TaroRtspHandler::setNextRtpPort(0);
    const QString file = m_folder.path() + QStringLiteral("/videos/Tone.m4a");
    for (int wanted : nexts) {
        const int port = wanted == -2 ? base : wanted == 2 ? base + 4 : wanted;
        const QSharedPointer<PortMedia> media(new PortMedia(QLatin1String(kTone), QFileInfo(file)));
        // This call hands out the port and moves the shared count on, so the order of the expected
        // values is the order of these calls.
        QVERIFY(
            m_handler->configureMedia(media, QSize(800, 480), QString(), QString(), 0, nullptr));
        QCOMPARE(media->start(), start.isEmpty() ? base : start.toInt());
        // An empty range reads as 0, which is also what the media must have been given.
        QCOMPARE(media->range(), range.toInt());
        QCOMPARE(media->next(), port);
    }
    TaroRtspHandler::setNextRtpPort(0);
}

void TestRtsp::expiredSessionIsNotFound()
{
    // The URL is made while the session still exists. Afterwards uriPath() returns the plain path
    // without the prefix, and the request would no longer look like one for a session.
    const QByteArray target = url(QLatin1String(kClip));
    m_net.server()->removeSession(m_net.session()->id());
    for (const QByteArray &method : { QByteArray("OPTIONS"), QByteArray("DESCRIBE") }) {
        RawClient client;
        QVERIFY(open(client));
        const Reply reply = request(client, method, target, "Accept: application/sdp\r\n");
        QCOMPARE(reply.statusLine, QByteArray("RTSP/1.0 454 Session Not Found"));
        // The answer carries none of the headers an ordinary OPTIONS answer has, so a client is
        // not told of methods for a session that is gone.
        QVERIFY(reply.header("Cache-Control").isEmpty());
        QVERIFY(reply.header("Public").isEmpty());
    }
}

void TestRtsp::endedSessionIsNotFound()
{
    // A session that ended took its handler with it; its URLs are still known as a session's.
    QVERIFY(startServer(true));
    QSharedPointer<TaroNetSession> ended = m_net.server()->createSession();
    // Just a weak pointer is kept, so the handler lives on nothing this test holds. It must be
    // there while the session is, and be gone once the session is.
    QWeakPointer<TaroRtspHandler> endedHandler = TaroRtspHandler::create(ended, m_net.files());
    // Written out by hand, because url() would take the prefix of the fixture's own session.
    const QByteArray target = "rtsp://127.0.0.1:" + QByteArray::number(m_net.port())
        + ended->property("rtsp-handler-uri").toByteArray() + "/Videos/Other.(_m_p_4_).sdp";
    m_net.server()->removeSession(ended->id());
    // The test's own reference goes as well; as long as it is held the session object stays alive,
    // whether the server still lists it or not.
    ended.reset();
    QTRY_VERIFY(endedHandler.isNull());

    RawClient client;
    QVERIFY(open(client));
    // Both requests use one connection. The second is answered too, so a 454 leaves the connection
    // open, and the CSeq shows that each answer belongs to its request.
    for (const QByteArray &method : { QByteArray("DESCRIBE"), QByteArray("OPTIONS") }) {
        const Reply reply = request(client, method, target, "Accept: application/sdp\r\n");
        QCOMPARE(reply.statusLine, QByteArray("RTSP/1.0 454 Session Not Found"));
        QCOMPARE(reply.header("CSeq"), QByteArray::number(m_cseq));
        QVERIFY(reply.header("Connection").isEmpty());
    }
    // A path of no session's form is not found, and the live session is served as before.
    QCOMPARE(request(client, "OPTIONS", "rtsp://127.0.0.1/Videos/Other.sdp").status, 404);
    // The other session was not touched by the one that ended: a DESCRIBE through the fixture's
    // handler still works.
    RawClient player;
    QVERIFY(open(player));
    QCOMPARE(describe(player, QLatin1String(kClip)).status, 200);
}

void TestRtsp::playPastTheShareIsAnsweredBusy()
{
    StreamPorts ports;
    {
        RawClient client;
        QVERIFY(open(client));
        QCOMPARE(describe(client, QLatin1String(kClip)).status, 200);
        QVERIFY(ports.bind());
        QCOMPARE(
            setup(client, url(QLatin1String(kClip)) + "/stream=audio", ports.transport()).status,
            200);

        // Taken after the DESCRIBE and the SETUP, so these succeed and the PLAY is what meets the
        // full budget. It is given back at the end of the block, before the second attempt below.
        TaroFullBudget full;
        QVERIFY(full.isHeld());
        const Reply busy = request(client, "PLAY", url(QLatin1String(kClip)), sessionHeader());
        QCOMPARE(busy.status, 503);
        QVERIFY(busy.statusLine.endsWith("503 Service Unavailable"));
        // Tells the client to come back in 30 s. The number is text in the answer; the test does
        // not wait that long, as the budget is free again as soon as the block ends.
        QCOMPARE(busy.header("Retry-After"), QByteArray("30"));
        // The server's busy answer ends the connection, and with it the RTSP session.
        QVERIFY(client.waitClosed());
    }
    // The refused client never played, but its SETUP had left a media in the session. It has to be
    // cleared before the next client starts from a clean state.
    QTRY_VERIFY(!m_net.session()->hasProperty("media-rtp"));

    // Asked again once another stream ended, it plays.
    RawClient client;
    // A new connection is needed because the busy answer closed the old one. The session stays the
    // same, and with it the URL.
    QVERIFY(open(client));
    StreamPorts again;
    playAudio(client, again);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(arrivesKept(client, again));
}

// Supplies the program's main function for this class. The include after it is needed because the
// class with Q_OBJECT is declared in a source file, so its generated code has to be compiled as
// part of this file.
TARO_TEST_MAIN(TestRtsp)

#include "tst_rtsp.moc"
