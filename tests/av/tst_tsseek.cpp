#include "av/taroavchildvetter.h"
#include "av/taroavengine.h"
#include "av/taroavinput.h"
#include "av/taroavtransportseek.h"
#include "handlers/tarocoremediahandler.h"
#include "handlers/tarohttplivehandler.h"
#include "handlers/tarortsphandler.h"
#include "library/tarofileregistry.h"
#include "media/tarohttplivemedia.h"
#include "net/taronetsession.h"
#include "platform/tarolimitedchild.h"
#include "support/taromediafixtures.h"
#include "support/taromediahandlerfixture.h"
#include "support/taronettestclient.h"
#include "support/tarotestenv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>

extern "C" {
#include <libavformat/avformat.h>
}

using TaroMediaFixtures::makeClip;
using TaroMediaFixtures::runTool;
using TaroMediaFixtures::ToolRun;
using Packet = TaroAvTransportSeek::Packet;

namespace {

// --- A file of packets described by formulas, for the search alone -------------------------

constexpr qint64 kTicks = 90000; // a transport stream's clock
constexpr qint64 kFrameTicks = kTicks / 25;
// What a read costs at least: the demuxer's buffer.
constexpr qint64 kBufferBytes = 32 * 1024;

// A stream's packets at the places and times formulas give, read the way the demuxer reads:
// from a place on, the first packet that begins there or later, each read costing the bytes up
// to the end of the packet after the one handed (a parser gives a frame out when the next
// begins), at least a buffer.
class FormulaFile : public TaroAvTransportSeek::Reader
{
public:
    qint64 frames = 0;
    qint64 size = 0;
    std::function<qint64(qint64)> positionOf; // rising with the frame
    std::function<qint64(qint64)> timeOf;
    std::function<bool(qint64)> keyAt;
    // Frames with a packet of another stream in place of the stream's (its pictures stop while
    // the sound goes on).
    std::function<bool(qint64)> missing = [](qint64) { return false; };
    bool withTimes = true; // false: no packet tells a time at all

    TaroAvTransportSeek::End scan(qint64 position, qint64 bytes,
        const std::function<bool(const Packet &)> &visit, qint64 *used) override
    {
        ++scans;
        qint64 low = 0;
        qint64 high = frames;
        while (low < high) {
            const qint64 middle = (low + high) / 2;
            if (positionOf(middle) < position)
                low = middle + 1;
            else
                high = middle;
        }
        qint64 reached = std::min(size, position + kBufferBytes);
        for (qint64 i = low; i < frames; ++i) {
            const qint64 after = i + 2 < frames ? positionOf(i + 2) : size;
            reached = std::max(reached, std::min(after, size));
            if (reached - position > bytes) {
                *used = std::min(reached - position, bytes + kBufferBytes);
                return TaroAvTransportSeek::PastLimit;
            }
            Packet packet;
            packet.position = positionOf(i);
            packet.decodeTime = timeOf(i);
            packet.showTime = timeOf(i);
            packet.key = keyAt(i) && !missing(i);
            packet.sought = !missing(i);
            if (!withTimes)
                continue;
            if (!visit(packet)) {
                *used = reached - position;
                return TaroAvTransportSeek::Stopped;
            }
        }
        *used = size - position;
        return TaroAvTransportSeek::EndOfFile;
    }

    TaroAvTransportSeek::Layout layout(bool knownTimes = true) const
    {
        TaroAvTransportSeek::Layout result;
        result.size = size;
        result.timeBase = AVRational { 1, int(kTicks) };
        if (knownTimes) {
            result.startTime = timeOf(0);
            result.endTime = timeOf(frames - 1) + kFrameTicks;
        }
        return result;
    }

    // The last key frame at or before `target`, by walking every frame.
    qint64 lastKeyBefore(qint64 target) const
    {
        qint64 found = -1;
        for (qint64 i = 0; i < frames && timeOf(i) <= target; ++i) {
            if (keyAt(i) && !missing(i))
                found = i;
        }
        return found;
    }

    int scans = 0;
};

FormulaFile steadyFile(qint64 seconds, qint64 bytesPerFrame, qint64 keyEvery)
{
    FormulaFile file;
    file.frames = seconds * 25;
    file.size = file.frames * bytesPerFrame;
    file.positionOf = [bytesPerFrame](qint64 i) { return i * bytesPerFrame; };
    file.timeOf = [](qint64 i) { return 126000 + i * kFrameTicks; };
    file.keyAt = [keyEvery](qint64 i) { return i % keyEvery == 0; };
    return file;
}

// --- Files made with the ffmpeg tool --------------------------------------------------------

QStringList tinyVideo(int seconds)
{
    return { "-f", "lavfi", "-i",
        QStringLiteral("testsrc2=size=160x120:rate=25:duration=%1").arg(seconds) };
}

QStringList tone(int seconds)
{
    return { "-f", "lavfi", "-i",
        QStringLiteral("sine=frequency=440:sample_rate=48000:duration=%1").arg(seconds) };
}

const QStringList kX264 { "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p" };

// A Blu-ray-like film in small: several minutes of tiny H.264 beside eight AC-3 tracks, as M2TS,
// at a bit rate that makes the file some tens of megabytes.
QString eightTrackM2ts()
{
    QStringList arguments = tinyVideo(240) + tone(240) + QStringList { "-map", "0:v" };
    for (int i = 0; i < 8; ++i)
        arguments << "-map"
                  << "1:a";
    arguments << kX264
              << QStringList { "-g", "50", "-b:v", "400k", "-c:a", "ac3", "-b:a", "192k", "-f",
                     "mpegts", "-mpegts_m2ts_mode", "1" };
    return makeClip(QStringLiteral("tsseek-8ac3.m2ts"), arguments);
}

QString plainTs()
{
    return makeClip(QStringLiteral("tsseek-plain.ts"),
        tinyVideo(120) + tone(120) + kX264
            + QStringList { "-g", "50", "-c:a", "aac", "-b:a", "64k", "-f", "mpegts" });
}

// Reads a whole file, changes it with `change` and writes it under `name` beside the clips.
QString changedCopy(
    const QString &source, const QString &name, const std::function<void(QByteArray &)> &change)
{
    QFile in(source);
    if (source.isEmpty() || !in.open(QIODevice::ReadOnly))
        return QString();
    QByteArray bytes = in.readAll();
    change(bytes);
    const QString path = QFileInfo(source).absolutePath() + QLatin1Char('/') + name;
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(bytes) != bytes.size())
        return QString();
    return path;
}

// Visits the adaptation field flags of every 188-byte packet that carries a PCR.
void forEachPcr(QByteArray &bytes, const std::function<void(char *flags)> &visit)
{
    for (int at = 0; at + 188 <= bytes.size(); at += 188) {
        char *packet = bytes.data() + at;
        if (uchar(packet[0]) != 0x47 || !(packet[3] & 0x20) || uchar(packet[4]) < 7)
            continue;
        if (packet[5] & 0x10)
            visit(packet + 5);
    }
}

quint32 g_noise = 0x2545f491;
char noiseByte()
{
    g_noise ^= g_noise << 13;
    g_noise ^= g_noise >> 17;
    g_noise ^= g_noise << 5;
    return char(g_noise);
}

QString noPcrTs()
{
    // The flag goes; the six bytes stay as stuffing of the field.
    return changedCopy(plainTs(), QStringLiteral("tsseek-no-pcr.ts"),
        [](QByteArray &bytes) { forEachPcr(bytes, [](char *flags) { *flags &= ~0x10; }); });
}

QString brokenPcrTs()
{
    return changedCopy(plainTs(), QStringLiteral("tsseek-broken-pcr.ts"), [](QByteArray &bytes) {
        forEachPcr(bytes, [](char *flags) {
            for (int i = 1; i <= 6; ++i)
                flags[i] = noiseByte();
        });
    });
}

// Two recordings one after the other: the clock starts again in the middle.
QString restartingTs()
{
    return changedCopy(plainTs(), QStringLiteral("tsseek-restart.ts"),
        [](QByteArray &bytes) { bytes += QByteArray(bytes); });
}

struct ProbedPacket
{
    qint64 pts;
    bool key;
};

// The video packets of a file in file order, as ffprobe reads them, and the container's start.
QList<ProbedPacket> videoPackets(const QString &path, double *start)
{
    const QVariantMap format
        = TaroMediaFixtures::probe(path).value(QStringLiteral("format")).toMap();
    *start = format.value(QStringLiteral("start_time")).toDouble();
    QList<ProbedPacket> packets;
    for (const QVariant &item : TaroMediaFixtures::probePackets(path, QStringLiteral("v:0"))) {
        const QVariantMap packet = item.toMap();
        packets << ProbedPacket { packet.value(QStringLiteral("pts")).toLongLong(),
            packet.value(QStringLiteral("flags")).toString().startsWith(QLatin1Char('K')) };
    }
    return packets;
}

// The first video packet the input reads.
TaroAvPacket firstVideoPacket(TaroAvInput &input)
{
    const QList<AVStream *> videos = input.videoStreams();
    for (int i = 0; i < 4096; ++i) {
        TaroAvPacket packet = input.readPacket();
        if (packet.isNull())
            return packet;
        if (!videos.isEmpty() && packet.packet()->stream_index == videos.first()->index)
            return packet;
    }
    return TaroAvPacket();
}

// Pictures of a file's video from `from` seconds past its start on, as ffprobe counts them.
int picturesFrom(const QString &path, double from)
{
    double start = 0;
    const QList<ProbedPacket> packets = videoPackets(path, &start);
    const qint64 first = qint64(std::floor((start + from - 0.001) * kTicks));
    return int(std::count_if(packets.cbegin(), packets.cend(),
        [first](const ProbedPacket &packet) { return packet.pts >= first; }));
}

// The last "frame=" of ffmpeg's progress report.
int progressFrames(const QByteArray &progress)
{
    const QRegularExpression line(QStringLiteral("(?:^|\\n)frame=(\\d+)"));
    int frames = -1;
    auto it = line.globalMatch(QString::fromLatin1(progress));
    while (it.hasNext())
        frames = it.next().captured(1).toInt();
    return frames;
}

// Players read whole streams through the server.
constexpr int kPlayerTimeoutMs = 480000;
// Pictures a player may get more or fewer than the source has from the time: the sound's
// frames (32 ms for AC-3) and the pictures' (40 ms) meet at the start within one of each. A
// seek that lands a key frame off is a whole interval (2 s here) off.
constexpr int kPictureSlack = 2;

} // namespace

// Seeking a transport stream by byte position: the search over files of every shape (by
// formulas, where lengths no test can make are needed), then real MPEG-TS and M2TS files made
// with the ffmpeg tool read through the media input, and players that start in the middle.
class TestTransportSeek : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void searchLandsOnTheKeyFrameWithinItsBudget_data();
    void searchLandsOnTheKeyFrameWithinItsBudget();
    void searchWithoutKeyFramesStartsAtTheTime_data();
    void searchWithoutKeyFramesStartsAtTheTime();
    void searchOfARestartingClockLandsAtTheTime();
    void searchAtTheEndsLandsAtTheEnds_data();
    void searchAtTheEndsLandsAtTheEnds();
    void searchWithoutTimesGivesUp();

    void inputLandsOnTheKeyFrameBeforeTheTime_data();
    void inputLandsOnTheKeyFrameBeforeTheTime();
    void alignedSeekStartsAtTheTime_data();
    void alignedSeekStartsAtTheTime();
    void seekReadsABoundedPartOfTheEightTrackFilm();
    void damagedFilesSeekWithinTheBudget_data();
    void damagedFilesSeekWithinTheBudget();
    void fileCutShortWhileOpenSeeksWithinTheBudget();
    void stopEndsTheSeek();
    void vettingTheEightTrackFilmStaysFarFromItsBound();

    void httpLiveStartsAtTheTime();
    void rtspStartsAtTheTime();

private:
    QTemporaryDir m_folder;
};

void TestTransportSeek::initTestCase()
{
    TaroNetTest::isolateNetwork();
    initMediaEngine();
    QVERIFY(m_folder.isValid());
}

// --- The search -----------------------------------------------------------------------------

void TestTransportSeek::searchLandsOnTheKeyFrameWithinItsBudget_data()
{
    QTest::addColumn<QString>("shape");
    QTest::addColumn<double>("target"); // seconds from the file's start

    QTest::newRow("an hour at a steady rate, key frames 2 s apart") << "steady" << 1800.37;
    QTest::newRow("key frame exactly at the time") << "steady" << 1800.0;
    QTest::newRow("just past the start") << "steady" << 1.3;
    QTest::newRow("a terabyte") << "terabyte" << 40000.5;
    QTest::newRow("a hundred times the bytes in its second half") << "vbr" << 2700.2;
    QTest::newRow("the same, in its first half") << "vbr" << 900.7;
    QTest::newRow("key frames 10 s apart") << "long gop" << 1234.5;
    QTest::newRow("key frames 10 s apart, a terabyte") << "long gop terabyte" << 70001.0;
    QTest::newRow("times from the file only") << "unknown times" << 1800.37;
    QTest::newRow("a stretch without the stream before the time") << "gap" << 1900.0;
}

void TestTransportSeek::searchLandsOnTheKeyFrameWithinItsBudget()
{
    QFETCH(QString, shape);
    QFETCH(double, target);
    FormulaFile file;
    bool knownTimes = true;
    if (shape == QLatin1String("steady") || shape == QLatin1String("unknown times")) {
        file = steadyFile(3600, 20000, 50);
        knownTimes = shape == QLatin1String("steady");
    } else if (shape == QLatin1String("terabyte")) {
        file = steadyFile(80000, 500000, 50);
    } else if (shape == QLatin1String("vbr")) {
        file = steadyFile(3600, 0, 50);
        const qint64 half = file.frames / 2;
        file.positionOf
            = [half](qint64 i) { return i <= half ? i * 2000 : half * 2000 + (i - half) * 200000; };
        file.size = file.positionOf(file.frames);
    } else if (shape == QLatin1String("long gop")) {
        file = steadyFile(3600, 20000, 250);
    } else if (shape == QLatin1String("long gop terabyte")) {
        file = steadyFile(140000, 300000, 250);
    } else if (shape == QLatin1String("gap")) {
        file = steadyFile(3600, 20000, 50);
        // Sound alone for 200 s (the pictures stop) before the time.
        file.missing = [](qint64 i) { return i >= 1650 * 25 && i < 1850 * 25; };
    }
    QVERIFY(file.frames > 0);
    const qint64 goal = file.timeOf(0) + qint64(target * kTicks);
    const qint64 expected = file.lastKeyBefore(goal);
    QVERIFY(expected >= 0);

    TaroAvTransportSeek search(&file, file.layout(knownTimes));
    const qint64 position = search.find(goal, false);
    QCOMPARE(position, file.positionOf(expected));
    QVERIFY(!search.missedKeyFrame());
    // Bounded whatever the length: the budget and the buffer of the read that passed it.
    QVERIFY2(search.bytesRead() <= TaroAvTransportSeek::kReadBudget + kBufferBytes,
        qPrintable(QString::number(search.bytesRead())));
    QCOMPARE(search.reads(), file.scans);
    QVERIFY2(search.reads() <= 60, qPrintable(QString::number(search.reads())));
    // A file read from one end to the other would cost its size.
    QVERIFY2(search.bytesRead() * 20 < file.size, qPrintable(QString::number(search.bytesRead())));
}

void TestTransportSeek::searchWithoutKeyFramesStartsAtTheTime_data()
{
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<qint64>("bytesPerFrame");
    QTest::newRow("an hour") << qint64(3600) << qint64(20000);
    // A key frame a minute back is further than one is looked for.
    QTest::newRow("a 40 Mbit/s film") << qint64(7200) << qint64(200000);
}

// A stream whose pictures carry no key mark after the first (a refresh spread over the
// pictures): it starts at a packet just before the time, after a bounded look back.
void TestTransportSeek::searchWithoutKeyFramesStartsAtTheTime()
{
    QFETCH(qint64, seconds);
    QFETCH(qint64, bytesPerFrame);
    FormulaFile file = steadyFile(seconds, bytesPerFrame, 1);
    file.keyAt = [](qint64 i) { return i == 0; };
    const qint64 goal = file.timeOf(0) + (seconds / 2) * kTicks + 1234;
    TaroAvTransportSeek search(&file, file.layout());
    const qint64 position = search.find(goal, false);
    QVERIFY(search.missedKeyFrame());
    QVERIFY(position > 0);
    const qint64 frame = position / bytesPerFrame;
    QCOMPARE(file.positionOf(frame), position);
    QVERIFY2(file.timeOf(frame) <= goal && file.timeOf(frame) > goal - 2 * kTicks,
        qPrintable(QString::number(file.timeOf(frame))));
    QVERIFY(search.bytesRead() <= TaroAvTransportSeek::kReadBudget + kBufferBytes);
}

// Two recordings in one file, the clock starting again in the second: it lands on a key frame
// at the time, in either.
void TestTransportSeek::searchOfARestartingClockLandsAtTheTime()
{
    FormulaFile file = steadyFile(3600, 20000, 50);
    const qint64 half = file.frames / 2;
    file.timeOf = [half](qint64 i) { return 126000 + (i % half) * kFrameTicks; };
    TaroAvTransportSeek::Layout layout = file.layout(false);
    // What FFmpeg reports of such a file: its first time and the second recording's last.
    layout.startTime = file.timeOf(0);
    layout.endTime = file.timeOf(file.frames - 1);
    const qint64 goal = file.timeOf(0) + 600 * kTicks + 700;
    TaroAvTransportSeek search(&file, layout);
    const qint64 position = search.find(goal, false);
    const qint64 frame = position / 20000;
    QCOMPARE(file.positionOf(frame), position);
    QVERIFY(file.keyAt(frame));
    QVERIFY2(file.timeOf(frame) <= goal && file.timeOf(frame) > goal - 2 * kTicks,
        qPrintable(QString::number(file.timeOf(frame))));
    QVERIFY(search.bytesRead() <= TaroAvTransportSeek::kReadBudget + kBufferBytes);
}

void TestTransportSeek::searchAtTheEndsLandsAtTheEnds_data()
{
    QTest::addColumn<double>("target");
    QTest::addColumn<bool>("anyFrame");
    QTest::addColumn<qint64>("frame"); // -1: the file's start
    QTest::newRow("before the first time") << -5.0 << false << qint64(-1);
    QTest::newRow("at the first time") << 0.0 << false << qint64(-1);
    QTest::newRow("past the last time: the last key frame") << 5000.0 << false << qint64(89950);
    // Within the last second: what reading to the end for the last times needs.
    QTest::newRow("the end itself, any frame") << 1e9 << true << qint64(89975);
}

void TestTransportSeek::searchAtTheEndsLandsAtTheEnds()
{
    QFETCH(double, target);
    QFETCH(bool, anyFrame);
    QFETCH(qint64, frame);
    FormulaFile file = steadyFile(3600, 20000, 50);
    const qint64 goal = target > 1e8 ? INT64_MAX : file.timeOf(0) + qint64(target * kTicks);
    TaroAvTransportSeek search(&file, file.layout());
    const qint64 position = search.find(goal, anyFrame);
    if (anyFrame) {
        QVERIFY2(position >= file.positionOf(frame) && position < file.size,
            qPrintable(QString::number(position)));
        QCOMPARE(position % 20000, qint64(0));
    } else {
        QCOMPARE(position, frame < 0 ? 0 : file.positionOf(frame));
    }
    QVERIFY(search.bytesRead() <= TaroAvTransportSeek::kReadBudget + kBufferBytes);
}

void TestTransportSeek::searchWithoutTimesGivesUp()
{
    FormulaFile file = steadyFile(60, 20000, 50);
    file.withTimes = false;
    TaroAvTransportSeek search(&file, file.layout(false));
    QCOMPARE(search.find(30 * kTicks, false), qint64(-1));
    QVERIFY(search.bytesRead() <= TaroAvTransportSeek::kReadBudget + kBufferBytes);
}

// --- Real files through the media input -----------------------------------------------------

void TestTransportSeek::inputLandsOnTheKeyFrameBeforeTheTime_data()
{
    QTest::addColumn<QString>("shape");
    QTest::addColumn<double>("target");
    QTest::newRow("M2TS, eight AC-3 tracks") << "8ac3" << 131.3;
    QTest::newRow("MPEG-TS") << "plain" << 61.7;
    QTest::newRow("MPEG-TS, key frame at the time") << "plain" << 60.0;
    QTest::newRow("no PCR") << "no pcr" << 61.7;
    QTest::newRow("PCR of noise") << "broken pcr" << 61.7;
    QTest::newRow("MPEG-2 video and MP2 at a fixed mux rate") << "dvb" << 47.3;
    QTest::newRow("variable bit rate") << "vbr" << 85.5;
    QTest::newRow("key frames 10 s apart") << "long gop" << 73.9;
    QTest::newRow("B-frames") << "b-frames" << 50.1;
    QTest::newRow("clock wrapping past 2^33") << "wrap" << 83.3;
    QTest::newRow("clock restarting in the middle") << "restart" << 61.7;
}

namespace {

QString shapeFile(const QString &shape)
{
    if (shape == QLatin1String("8ac3"))
        return eightTrackM2ts();
    if (shape == QLatin1String("plain"))
        return plainTs();
    if (shape == QLatin1String("no pcr"))
        return noPcrTs();
    if (shape == QLatin1String("broken pcr"))
        return brokenPcrTs();
    if (shape == QLatin1String("restart"))
        return restartingTs();
    if (shape == QLatin1String("dvb"))
        return makeClip(QStringLiteral("tsseek-dvb.ts"),
            tinyVideo(100) + tone(100)
                + QStringList { "-c:v", "mpeg2video", "-g", "12", "-b:v", "600k", "-c:a", "mp2",
                    "-b:a", "128k", "-muxrate", "1200k", "-f", "mpegts" });
    if (shape == QLatin1String("vbr"))
        // Still pictures for a minute, then noise that takes a hundred times the bytes.
        return makeClip(QStringLiteral("tsseek-vbr.ts"),
            tinyVideo(120) + tone(120)
                + QStringList { "-vf", "noise=alls=80:allf=t:enable='gte(t,60)'", "-c:v", "libx264",
                    "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-crf", "20", "-g", "50", "-c:a",
                    "aac", "-b:a", "64k", "-f", "mpegts" });
    if (shape == QLatin1String("long gop"))
        return makeClip(QStringLiteral("tsseek-long-gop.ts"),
            tinyVideo(120) + tone(120) + kX264
                + QStringList { "-g", "250", "-c:a", "aac", "-b:a", "64k", "-f", "mpegts" });
    if (shape == QLatin1String("b-frames"))
        return makeClip(QStringLiteral("tsseek-b-frames.ts"),
            tinyVideo(100) + tone(100)
                + QStringList { "-c:v", "libx264", "-preset", "medium", "-bf", "3", "-g", "50",
                    "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k", "-f", "mpegts" });
    if (shape == QLatin1String("wrap"))
        // The 33-bit clock runs past its end 40 s in.
        return makeClip(QStringLiteral("tsseek-wrap.ts"),
            tinyVideo(120) + tone(120) + kX264
                + QStringList { "-g", "50", "-c:a", "aac", "-b:a", "64k", "-output_ts_offset",
                    "95402.3", "-f", "mpegts" });
    return QString();
}

} // namespace

// A seek for packets leaves the input at the last key frame at or before the time: the first
// video packet read is that one, as ffprobe finds it in the file.
void TestTransportSeek::inputLandsOnTheKeyFrameBeforeTheTime()
{
    QFETCH(QString, shape);
    QFETCH(double, target);
    const QString path = shapeFile(shape);
    QVERIFY2(!path.isEmpty(), qPrintable(shape));
    double start = 0;
    const QList<ProbedPacket> packets = videoPackets(path, &start);
    QVERIFY(packets.size() > 100);
    const qint64 goal = qint64(std::llround((start + target) * kTicks));

    TaroAvInput input(QUrl::fromLocalFile(path));
    QVERIFY(input.openDecoders());
    QVERIFY(!input.videoStreams().isEmpty());
    const qint64 before = input.bytesRead();
    QVERIFY(input.seek(target, TaroAvInput::SeekPacket));
    const TaroAvPacket first = firstVideoPacket(input);
    const qint64 read = input.bytesRead() - before;
    QVERIFY(!first.isNull());
    QVERIFY(first.packet()->flags & AV_PKT_FLAG_KEY);
    const qint64 landed = first.packet()->pts;
    if (shape == QLatin1String("restart")) {
        // Either recording's key frame at the time will do.
        QVERIFY2(landed <= goal && landed > goal - 2 * kTicks - kFrameTicks,
            qPrintable(QStringLiteral("%1 for %2").arg(landed).arg(goal)));
    } else {
        qint64 expected = -1;
        for (const ProbedPacket &packet : packets) {
            if (packet.key && packet.pts <= goal)
                expected = std::max(expected, packet.pts);
        }
        QCOMPARE(landed, expected);
    }
    QVERIFY2(read <= TaroAvTransportSeek::kReadBudget + 4 * 1024 * 1024,
        qPrintable(QString::number(read)));
}

void TestTransportSeek::alignedSeekStartsAtTheTime_data()
{
    inputLandsOnTheKeyFrameBeforeTheTime_data();
}

// A seek that decodes (a session that encodes anew) stands at the time afterwards, pictures
// and sound lined up: it decoded from a key frame, not from a picture missing its references.
void TestTransportSeek::alignedSeekStartsAtTheTime()
{
    QFETCH(QString, shape);
    QFETCH(double, target);
    const QString path = shapeFile(shape);
    QVERIFY2(!path.isEmpty(), qPrintable(shape));
    TaroAvInput input(QUrl::fromLocalFile(path));
    QVERIFY(input.openDecoders());
    QVERIFY(input.seek(target, TaroAvInput::SeekAligned));
    const double position = input.position();
    QVERIFY2(position >= target - 0.05 && position < target + 0.1,
        qPrintable(QString::number(position, 'f', 3)));
    // The picture there is the source's, not a grey one from missing references.
    TaroAvPicture picture = input.currentPicture();
    for (int i = 0; picture.isNull() && i < 20; ++i) {
        if (input.decodeNext() == TaroAvInput::PictureFrame)
            picture = input.currentPicture();
    }
    QVERIFY(!picture.isNull());
    // Sound muxed ahead of the pictures may start a frame later, and set the common start.
    QVERIFY2(picture.time() >= target - 0.05 && picture.time() < target + 0.15,
        qPrintable(QStringLiteral("picture at %1 s, input at %2 s")
                       .arg(picture.time(), 0, 'f', 3)
                       .arg(position, 0, 'f', 3)));
    QVERIFY(!picture.isGrey());
}

// The eight-track film: a seek anywhere in it reads a small part of it, where FFmpeg's
// own search may read it several times over.
void TestTransportSeek::seekReadsABoundedPartOfTheEightTrackFilm()
{
    const QString path = eightTrackM2ts();
    QVERIFY(!path.isEmpty());
    const qint64 size = QFileInfo(path).size();
    QVERIFY2(size > 40 * 1024 * 1024, qPrintable(QString::number(size)));
    TaroAvInput input(QUrl::fromLocalFile(path));
    QVERIFY(input.openDecoders());
    const double duration = input.duration();
    QVERIFY(duration > 200);
    for (const double fraction : { 0.5, 0.9, 0.1, 0.5 }) {
        const qint64 before = input.bytesRead();
        QVERIFY(input.seek(duration * fraction, TaroAvInput::SeekPacket));
        QVERIFY(!input.readPacket().isNull());
        const qint64 read = input.bytesRead() - before;
        // A key frame interval and a few probes: well under a megabyte a second of it.
        QVERIFY2(read < 2 * 1024 * 1024 && read * 20 < size,
            qPrintable(QStringLiteral("%1 bytes at %2").arg(read).arg(fraction)));
    }
}

void TestTransportSeek::damagedFilesSeekWithinTheBudget_data()
{
    QTest::addColumn<QString>("damage");
    QTest::newRow("noise in the middle") << "noise";
    QTest::newRow("zeros after the first part") << "zeros";
    QTest::newRow("packets out of step") << "shifted";
}

// A damaged file costs no more than the budget, and the input still seeks where it is sound.
void TestTransportSeek::damagedFilesSeekWithinTheBudget()
{
    QFETCH(QString, damage);
    const QString path = changedCopy(
        plainTs(), QStringLiteral("tsseek-damaged-%1.ts").arg(damage), [&](QByteArray &bytes) {
            const int from = bytes.size() * 3 / 10;
            const int to = bytes.size() * 7 / 10;
            if (damage == QLatin1String("noise")) {
                for (int i = from; i < to; ++i)
                    bytes[i] = noiseByte();
            } else if (damage == QLatin1String("zeros")) {
                bytes.fill('\0', bytes.size());
                QFile plain(plainTs());
                if (plain.open(QIODevice::ReadOnly))
                    bytes.replace(0, from, plain.read(from));
            } else {
                // Bytes missing here and there: the packets no longer lie on one grid.
                for (int at = to; at > from; at -= 100003)
                    bytes.remove(at, 61);
            }
        });
    QVERIFY(!path.isEmpty());
    TaroAvInput input(QUrl::fromLocalFile(path));
    QVERIFY(input.openDecoders());
    const qint64 before = input.bytesRead();
    input.seek(60.0, TaroAvInput::SeekPacket);
    const qint64 read = input.bytesRead() - before;
    QVERIFY2(read <= TaroAvTransportSeek::kReadBudget + 4 * 1024 * 1024,
        qPrintable(QString::number(read)));
    // Where the file is sound it lands as ever.
    QVERIFY(input.seek(10.0, TaroAvInput::SeekAligned));
    QVERIFY2(
        std::fabs(input.position() - 10.0) < 0.1, qPrintable(QString::number(input.position())));
}

// The file shrinks under an open input (a recording cut, a copy replaced): the seek past its
// new end ends within the budget, and one before it still lands.
void TestTransportSeek::fileCutShortWhileOpenSeeksWithinTheBudget()
{
    const QString path
        = changedCopy(plainTs(), QStringLiteral("tsseek-cut-short.ts"), [](QByteArray &) {});
    QVERIFY(!path.isEmpty());
    TaroAvInput input(QUrl::fromLocalFile(path));
    QVERIFY(input.openDecoders());
    QFile file(path);
    QVERIFY(file.resize(file.size() * 4 / 10));
    const qint64 before = input.bytesRead();
    input.seek(90.0, TaroAvInput::SeekPacket);
    QVERIFY(input.bytesRead() - before <= TaroAvTransportSeek::kReadBudget + 4 * 1024 * 1024);
    QVERIFY(input.seek(20.0, TaroAvInput::SeekAligned));
    QVERIFY2(
        std::fabs(input.position() - 20.0) < 0.1, qPrintable(QString::number(input.position())));
}

// The request that wanted the seek is gone: the seek ends at its next read.
void TestTransportSeek::stopEndsTheSeek()
{
    const QString path = eightTrackM2ts();
    QVERIFY(!path.isEmpty());
    TaroAvInput input(QUrl::fromLocalFile(path));
    std::atomic<bool> gone { false };
    input.setStopCheck([&gone] { return gone.load(); });
    QVERIFY(input.openDecoders());
    gone = true;
    const qint64 before = input.bytesRead();
    QVERIFY(!input.seek(120.0, TaroAvInput::SeekPacket));
    QVERIFY2(input.bytesRead() - before <= 64 * 1024,
        qPrintable(QString::number(input.bytesRead() - before)));
}

// The vetting child opens, seeks to the middle and reads the film far within its CPU bound.
void TestTransportSeek::vettingTheEightTrackFilmStaysFarFromItsBound()
{
    const QString path = eightTrackM2ts();
    QVERIFY(!path.isEmpty());
    const TaroLimitedChild::Limits limits
        = TaroAvChildVetter(QStringLiteral(PLUME_DAEMON_PATH), {}).limits();
    const TaroLimitedChild::Result result = TaroLimitedChild::run(QStringLiteral(PLUME_DAEMON_PATH),
        { QStringLiteral("-vet"), path }, TaroAvChildVetter::childEnvironment(), limits, {});
    QCOMPARE(result.outcome, TaroLimitedChild::Exited);
    QVERIFY2(result.exitCode == TaroAvChildVetter::kExitPassed, result.output.constData());
    QVERIFY2(result.cpuMilliseconds * 5 < limits.cpuSeconds * 1000,
        qPrintable(QStringLiteral("%1 ms of CPU").arg(result.cpuMilliseconds)));
}

// --- Players starting in the middle ---------------------------------------------------------

namespace {

// A minute with key frames 2 s apart and two AC-3 tracks; the time lies between two of them.
const char kPlayedClip[] = "tsseek-played.m2ts";
constexpr double kPlayedFrom = 37.0;

QString playedClip(const QString &folder)
{
    const QString made = makeClip(QString::fromLatin1(kPlayedClip),
        tinyVideo(60) + tone(60) + QStringList { "-map", "0:v", "-map", "1:a", "-map", "1:a" }
            + kX264
            + QStringList { "-g", "50", "-c:a", "ac3", "-b:a", "128k", "-f", "mpegts",
                "-mpegts_m2ts_mode", "1" });
    const QString shared = folder + QLatin1Char('/') + QLatin1String(kPlayedClip);
    if (made.isEmpty() || (!QFile::exists(shared) && !QFile::copy(made, shared)))
        return QString();
    return shared;
}

} // namespace

// The ffmpeg tool plays the HLS stream of a session that starts in the middle: the pictures
// it gets are the source's from that time on.
void TestTransportSeek::httpLiveStartsAtTheTime()
{
    const QString shared = playedClip(m_folder.path());
    QVERIFY(!shared.isEmpty());
    const int expected = picturesFrom(shared, kPlayedFrom);
    QVERIFY(expected > 500);
    TaroMediaHandlerFixture net;
    QVERIFY(net.start(QStringLiteral("Shared"), m_folder.path(), QStringLiteral("video")));
    const QSharedPointer<TaroHttpLiveHandler> handler
        = TaroHttpLiveHandler::create(net.session(), net.files());
    QVERIFY(handler);
    net.session()->setProperty(kMediaSeekProperty, kPlayedFrom);
    const QString master
        = QStringLiteral("http://127.0.0.1:%1%2")
              .arg(net.port())
              .arg(handler->uriPath(QStringLiteral("/Shared/") + QLatin1String(kPlayedClip)));
    const ToolRun play = runTool(QStringLiteral("ffmpeg"),
        { "-hide_banner", "-nostats", "-v", "error", "-i", master, "-map", "0:v:0", "-f", "null",
            "-", "-progress", "pipe:1" },
        kPlayerTimeoutMs);
    QVERIFY2(play.exitCode == 0, play.err.constData());
    const int received = progressFrames(play.out);
    QVERIFY2(std::abs(received - expected) <= kPictureSlack,
        qPrintable(QStringLiteral("%1 of %2 pictures").arg(received).arg(expected)));
}

// The same through RTSP, started at the time by the URL.
void TestTransportSeek::rtspStartsAtTheTime()
{
    const QString shared = playedClip(m_folder.path());
    QVERIFY(!shared.isEmpty());
    const int expected = picturesFrom(shared, kPlayedFrom);
    QVERIFY(expected > 500);
    TaroMediaHandlerFixture net;
    QVERIFY(net.start(QStringLiteral("Shared"), m_folder.path(), QStringLiteral("video"), true));
    const QSharedPointer<TaroRtspHandler> handler
        = TaroRtspHandler::create(net.session(), net.files());
    QVERIFY(handler);
    net.session()->setProperty(kMediaSeekProperty, -1.0);
    const QByteArray url = "rtsp://127.0.0.1:" + QByteArray::number(net.port())
        + QUrl(handler->uriPath(QStringLiteral("/Shared/") + QLatin1String(kPlayedClip)))
              .toEncoded()
        + "?seek=" + QByteArray::number(kPlayedFrom);
    const QString copy = m_folder.path() + QStringLiteral("/rtsp-pictures.mkv");
    QFile::remove(copy);
    const ToolRun play = runTool(QStringLiteral("ffmpeg"),
        { "-hide_banner", "-nostdin", "-v", "error", "-y", "-rtsp_transport", "udp", "-timeout",
            "60000000", "-i", QString::fromLatin1(url), "-map", "0:v", "-fps_mode", "passthrough",
            "-c:v", "ffv1", copy },
        kPlayerTimeoutMs);
    QVERIFY2(play.exitCode == 0, play.err.constData());
    const int received = TaroMediaFixtures::probePackets(copy, QStringLiteral("v")).size();
    QVERIFY2(std::abs(received - expected) <= kPictureSlack,
        qPrintable(QStringLiteral("%1 of %2 pictures").arg(received).arg(expected)));
}

TARO_TEST_MAIN(TestTransportSeek)

#include "tst_tsseek.moc"
