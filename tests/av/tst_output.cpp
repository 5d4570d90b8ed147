/*
 * Runs TaroAvOutput and TaroAvOutputGroup from stream descriptions through encoding or packet copy
 * to finished container bytes, then probes those bytes. An output is described first, then opened,
 * fed and closed; its state reads 0 when closed, 1 when open, 2 once something was written and -1
 * after a failed open. Most tests collect the result in memory through BufferOutput. A driver can
 * take over header, packet and trailer writes, which one test uses to move them to another thread.
 * Groups feed the same input to several outputs and hand out their buffers piece by piece.
 */
#include "av/taroavengine.h"
#include "av/taroavinput.h"
#include "av/taroavoutput.h"
#include "av/taroavoutputgroup.h"
#include "av/taroqiodevice.h"
#include "support/taromediafixtures.h"
#include "support/tarorecordinglogger.h"
#include "support/tarotestenv.h"

#include <QtTest>

#include <atomic>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

using namespace TaroMediaFixtures;

namespace {

// An output writing into a QBuffer it owns through its device.
struct BufferOutput
{
    // Declared before output because members are initialised in this order and the constructor
    // passes the pointer on. The device owns the buffer, so bytes() works after a close but not
    // after output is gone.
    QBuffer *buffer = new QBuffer;
    TaroAvOutput output;

    explicit BufferOutput(const QString &format)
        : output(TaroQIODevice::forDevice(buffer, true, nullptr), format, true)
    {
    }
    // Bytes written so far; the device closes the buffer on close, so read the array itself.
    QByteArray bytes() const { return buffer->data(); }
};

// Chroma 128 is neutral, so shade alone sets the picture. In YUV420P the two chroma planes have
// half the height, which is why height should be even. Filling by linesize covers the row padding
// too.
TaroAvPicture greyPicture(int width, int height, int shade)
{
    TaroAvPicture picture = TaroAvPicture::allocate(0, width, height, AV_PIX_FMT_YUV420P);
    const TaroAvPlanes *planes = picture.planes();
    std::memset(planes->data[0], shade, size_t(planes->linesize[0]) * height);
    std::memset(planes->data[1], 128, size_t(planes->linesize[1]) * (height / 2));
    std::memset(planes->data[2], 128, size_t(planes->linesize[2]) * (height / 2));
    return picture;
}

TaroAvSamples stereoSamples(int count, double time, int format = AV_SAMPLE_FMT_S16)
{
    TaroAvSamples samples
        = TaroAvSamples::allocate(time, AV_CH_LAYOUT_STEREO, 2, 48000, format, count);
    // Interleaved formats have one plane and planar ones a plane per channel, so the loop follows
    // planeCount. Zero bytes are silence in both S16 and FLTP.
    const TaroAvSampleData *data = samples.data();
    for (int p = 0; p < data->planeCount; ++p)
        std::memset(data->planes[p], 0, size_t(data->lineSize));
    return samples;
}

// Decodes the shared test clip into the output, as a media session would.
void transcode(const QString &source, TaroAvOutput &output, double upTo = 100)
{
    TaroAvInput input(QUrl::fromLocalFile(source));
    // A failing QVERIFY here returns only from this helper; the calling test carries on, so its
    // later checks may fail as well.
    QVERIFY(input.openDecoders());
    int kind;
    while ((kind = input.decodeNext()) != 0) {
        if (kind == 1) {
            // Stops at the first picture after the limit. A picture exactly at upTo is still
            // encoded, and so is the audio decoded before that point.
            if (input.currentPicture().time() > upTo)
                break;
            // NAN gives no time of its own, so the picture's own stamp is used.
            QVERIFY(output.encodeVideo(input.currentPicture(), NAN, 0));
        } else {
            QVERIFY(output.encodeAudio(input.currentSamples()));
        }
    }
}

// Names keep the stream order of the file, so comparing the list also checks that video comes
// before audio.
QStringList codecNames(const QVariantMap &probed)
{
    QStringList names;
    for (const QVariant &stream : probed.value("streams").toList())
        names << stream.toMap().value("codec_name").toString();
    return names;
}

// Takes over the muxer's packet writes and writes them later from its own thread.
class DeferringDriver : public QThread, public TaroAvOutput::Driver
{
public:
    // The run loop does not touch calls or dts, so the test can read them while the thread is
    // writing.
    QStringList calls;
    QList<qint64> dts;
    QMutex mutex;
    QWaitCondition wake;
    QList<AVPacket *> queue; // guarded by mutex
    bool trailer = false; // guarded by mutex
    // Set with the first packet; until then it is null and the thread has nothing to write to.
    AVFormatContext *context = nullptr;
    std::atomic<int> written { 0 }; // counted by the thread, read by the test

    int writeHeader(AVFormatContext *c) override
    {
        // The header is written at once and not queued, so it is in place before the thread writes
        // its first packet. No lock is taken, which is why the test starts the thread only after
        // open().
        calls << "header";
        return Driver::writeHeader(c);
    }
    int writePacket(AVFormatContext *c, AVPacket *packet) override
    {
        QMutexLocker lock(&mutex);
        calls << "packet";
        // Streams have different time bases, so stamps are turned into microseconds before the
        // test compares them with one another.
        dts << av_rescale_q(
            packet->dts, c->streams[packet->stream_index]->time_base, AVRational { 1, 1000000 });
        context = c;
        // The packet belongs to the caller and may be reused after the return, so the queue needs
        // a reference of its own. The thread frees it after writing.
        queue << av_packet_clone(packet);
        wake.wakeAll();
        // Reports success before anything is written. A later write error shows only as a written
        // count that stays behind.
        return 0;
    }
    int writeTrailer(AVFormatContext *c) override
    {
        {
            // This inner block releases the mutex before wait(). If it were still held, the thread
            // could not lock it again to drain the queue, and both would wait forever.
            QMutexLocker lock(&mutex);
            calls << "trailer";
            trailer = true;
            wake.wakeAll();
        }
        // The caller may tear down the context and the device after the trailer call, so it must
        // not return while the thread can still use them.
        wait(); // the thread writes what is queued, then the trailer
        return 0;
    }

protected:
    void run() override
    {
        QMutexLocker lock(&mutex);
        for (;;) {
            while (!queue.isEmpty()) {
                AVPacket *packet = queue.takeFirst();
                // The lock is dropped for the write itself, so new packets can be queued
                // meanwhile. The packet has already left the queue and belongs to this thread
                // alone.
                lock.unlock();
                if (Driver::writePacket(context, packet) >= 0)
                    ++written;
                av_packet_free(&packet);
                lock.relock();
            }
            // Looked at only when the queue is empty, so packets queued before the trailer request
            // are written ahead of it.
            if (trailer) {
                if (context)
                    Driver::writeTrailer(context);
                return;
            }
            // Waiting releases the mutex and takes it again on waking. The loop then checks queue
            // and trailer afresh, so a wake without work does no harm and one sent during a write
            // is not missed.
            wake.wait(&mutex);
        }
    }
};

} // namespace

class TestOutput : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void encodesVideoAndAudio_data();
    void encodesVideoAndAudio();
    void encodesMp3Alone();
    void copiesH264IntoTransportStream_data();
    void copiesH264IntoTransportStream();
    void driverTakesOverWrites();
    void choosesThreadCount_data();
    void choosesThreadCount();
    void choosesVideoEncoderThreads_data();
    void choosesVideoEncoderThreads();
    void choosesEncoders_data();
    void choosesEncoders();
    void rewritesFrameRateHint_data();
    void rewritesFrameRateHint();
    void describesCopyTimeBase_data();
    void describesCopyTimeBase();
    void describesAudioBlocks_data();
    void describesAudioBlocks();
    void fillsDefaultChannelLayout_data();
    void fillsDefaultChannelLayout();
    void repairsOrDropsDuplicateStamps_data();
    void repairsOrDropsDuplicateStamps();
    void cutsAudioIntoEncoderFrames();
    void givesWholeCallsToAnyFrameSizeEncoder();
    void finishWithoutWritesWritesNothing();
    void reportsTimes();
    void groupStopsAtFailingVariant();
    void groupHandsOutSegments();
    void groupWritesAReservedPieceInPlace();
};

void TestOutput::initTestCase()
{
    initMediaEngine();
}

void TestOutput::encodesVideoAndAudio_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("suffix");
    QTest::newRow("mpegts") << "mpegts"
                            << "ts";
    QTest::newRow("mp4") << "mp4"
                         << "mp4";
}

void TestOutput::encodesVideoAndAudio()
{
    QFETCH(QString, format);
    QFETCH(QString, suffix);
    BufferOutput out(format);
    out.output.setVideoStream(
        "h264", 160, 120, 25, TaroRational(1, 25), TaroRational(1, 1), 300000);
    out.output.setVideoOptions("-preset ultrafast -g 25");
    out.output.setAudioStream("aac", 2, 48000, TaroRational(1, 48000), 64000, 0);
    QVERIFY(out.output.open());
    // Open but nothing written yet; the state moves to 2 with the first output, as checked after
    // the transcode.
    QCOMPARE(out.output.state(), 1);
    QCOMPARE(out.output.audioCodec()->name(), QStringLiteral("aac"));
    transcode(videoAudioClip("mkv"), out.output);
    QCOMPARE(out.output.state(), 2);
    // Closing drains the encoders and writes the trailer. An mp4 keeps its index there, so the
    // bytes could not be probed before.
    out.output.close();
    const QVariantMap probed = probeData(out.bytes(), suffix);
    QCOMPARE(codecNames(probed), (QStringList { "h264", "aac" }));
    const QVariantList video = probeStreams(probed, "video");
    QCOMPARE(video.value(0).toMap().value("width").toInt(), 160);
    const double duration = probed.value("format").toMap().value("duration").toDouble();
    // The clip runs for about two seconds. The window leaves room for audio encoders working in
    // whole frames, which can stretch the end a little.
    QVERIFY2(duration > 1.9 && duration < 2.2, qPrintable(QString::number(duration)));
}

void TestOutput::encodesMp3Alone()
{
    BufferOutput out("mp3");
    out.output.setAudioStream("libmp3lame", 2, 44100, TaroRational(1, 44100), 128000, 0);
    QVERIFY(out.output.open());
    QVERIFY(!out.output.videoCodec());
    // The samples are 48000 Hz but the stream is 44100 Hz. Each call holds 4800 / 48000 = 0.1 s,
    // so 20 calls make 2.0 s. Passed on without resampling, 96000 samples would last about 2.18 s
    // and miss the tolerance below.
    for (int i = 0; i < 20; ++i)
        QVERIFY(out.output.encodeAudio(stereoSamples(4800, i * 0.1)));
    out.output.close();
    const QVariantMap probed = probeData(out.bytes(), "mp3");
    QCOMPARE(codecNames(probed), QStringList { "mp3" });
    const double duration = probed.value("format").toMap().value("duration").toDouble();
    QVERIFY2(qAbs(duration - 2.0) < 0.1, qPrintable(QString::number(duration)));
}

void TestOutput::copiesH264IntoTransportStream_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<bool>("filtered");
    QTest::newRow("mpegts") << "mpegts"
                            << "ts" << true;
    QTest::newRow("mp4") << "mp4"
                         << "mp4" << false;
}

void TestOutput::copiesH264IntoTransportStream()
{
    QFETCH(QString, format);
    QFETCH(QString, suffix);
    QFETCH(bool, filtered);
    TaroAvInput input(QUrl::fromLocalFile(videoAudioClip("mp4")));
    QVERIFY(input.openDecoders());
    // H.264 setup data in mp4 form starts with version byte 1 and goes with length-prefixed units.
    // A transport stream needs start codes instead, which is why only the mpegts row expects a
    // stream filter.
    QCOMPARE(int(input.videoCodec()->extradata().at(0)), 1);
    BufferOutput out(format);
    out.output.setVideoStreamFrom(input.videoCodec(), true);
    out.output.setAudioStreamFrom(input.audioCodec(), true);
    QVERIFY(out.output.isVideoCopied());
    QVERIFY(out.output.open());
    QCOMPARE(out.output.hasStreamFilter(), filtered);
    int packets = 0;
    // A null packet marks the end of the input. Packets go through undecoded, so the copy must
    // keep the 50 video frames counted below.
    for (TaroAvPacket packet; !(packet = input.readPacket()).isNull(); ++packets)
        QVERIFY(out.output.writePacket(packet, NAN));
    out.output.close();
    const QByteArray bytes = out.bytes();
    const QVariantMap probed = probeData(bytes, suffix);
    QCOMPARE(codecNames(probed), (QStringList { "h264", "aac" }));
    // The frame and packet probes take a file name, so the bytes go to a temporary file, which is
    // flushed before it is read by name.
    QTemporaryFile file(TaroTest::dataRoot() + "/copy-XXXXXX." + suffix);
    QVERIFY(file.open());
    file.write(bytes);
    file.flush();
    QCOMPARE(probeFrames(file.fileName(), "v:0").size(), 50);
    if (filtered) {
        const QVariantList ts = probePackets(file.fileName(), "v:0");
        QCOMPARE(ts.size(), 50);
    }
}

void TestOutput::driverTakesOverWrites()
{
    BufferOutput out("mpegts");
    out.output.setVideoStream(
        "h264", 160, 120, 25, TaroRational(1, 25), TaroRational(1, 1), 300000);
    out.output.setVideoOptions("-preset ultrafast");
    out.output.setAudioStream("aac", 2, 48000, TaroRational(1, 48000), 64000, 0);
    DeferringDriver driver;
    out.output.setDriver(&driver);
    QVERIFY(out.output.open());
    // Started after open(), when the header call is over. Packets queued from now on wait for this
    // thread.
    driver.start();
    // Pictures from 0 to 1.0 s are encoded, which at 25 per second are numbers 0 to 25. The direct
    // writes further down therefore go on with number 26 at 1.04 s.
    transcode(videoAudioClip("mkv"), out.output, 1.0);
    // Detaching sends what waits through the driver, then writes go to the muxer directly.
    out.output.setDriver(nullptr);
    const int seen = driver.calls.count("packet");
    QVERIFY(seen > 20);
    // Video and audio must reach the driver already interleaved by decoding time, since the thread
    // writes them in arrival order.
    for (int i = 1; i < driver.dts.size(); ++i)
        QVERIFY(driver.dts[i] >= driver.dts[i - 1]);
    QVERIFY(driver.calls.first() == "header");
    // The rest is written directly; the deferred packets must land first.
    QTRY_COMPARE(driver.written.load(), seen);
    for (int i = 26; i < 50; ++i)
        QVERIFY(out.output.encodeVideo(greyPicture(160, 120, 100 + i), i * 0.04, 0));
    // An unchanged count shows that none of the later pictures went through the detached driver.
    QCOMPARE(driver.calls.count("packet"), seen);
    out.output.setDriver(&driver); // back for the trailer
    out.output.close();
    // Closing may still send packets from the encoders, but nothing may follow the trailer.
    QCOMPARE(driver.calls.last(), QStringLiteral("trailer"));
    // writeTrailer waits for the thread, so it has ended by the time close() returns.
    QVERIFY(driver.isFinished());
    const QVariantMap probed = probeData(out.bytes(), "ts");
    QCOMPARE(codecNames(probed), (QStringList { "h264", "aac" }));
}

void TestOutput::choosesThreadCount_data()
{
    QTest::addColumn<int>("n");
    QTest::addColumn<int>("cores");
    QTest::addColumn<int>("expected");
    // A request of 0 or less leaves the choice to the code: the rows fit one core fewer than there
    // are, kept between 1 and 4, so 4 cores give 3 and 16 give 4. A positive request is only
    // capped at the core count, so 16 on 8 gives 8.
    QTest::newRow("0 on 1") << 0 << 1 << 1;
    QTest::newRow("0 on 4") << 0 << 4 << 3;
    QTest::newRow("0 on 8") << 0 << 8 << 4;
    QTest::newRow("0 on 16") << 0 << 16 << 4;
    QTest::newRow("16 on 8") << 16 << 8 << 8;
    QTest::newRow("2 on 8") << 2 << 8 << 2;
    QTest::newRow("-1 on 2") << -1 << 2 << 1;
}

void TestOutput::choosesThreadCount()
{
    QFETCH(int, n);
    QFETCH(int, cores);
    QFETCH(int, expected);
    QCOMPARE(TaroAvOutput::threadCountFor(n, cores), expected);
    TaroAvOutput output(nullptr, "mpegts", false);
    output.setThreadCount(1000);
    // The cap depends on the machine, so the test compares with mediaThreadCount() and not with a
    // fixed number.
    QCOMPARE(output.threadCount(), mediaThreadCount());
}

void TestOutput::choosesVideoEncoderThreads_data()
{
    QTest::addColumn<qint64>("bitRate");
    QTest::addColumn<int>("threads");
    QTest::addColumn<int>("megahertz");
    QTest::addColumn<int>("expected");
    // At 384000 the rate still counts as low and half the threads are used: 4 give 2, where the
    // middle range would give 3.
    QTest::newRow("low, 4") << qint64(384000) << 4 << 3000 << 2;
    QTest::newRow("low, 2") << qint64(300000) << 2 << 3000 << 1;
    QTest::newRow("mid, 2, 3000 MHz below threshold") << qint64(1000000) << 2 << 3000 << 1;
    // With two threads the clock decides when the second one pays off. At 1000000 a 3000 MHz
    // machine stays at 1 and a 2000 MHz machine takes 2, while the faster one takes 2 at 1450000.
    QTest::newRow("mid, 2, 3000 MHz at threshold") << qint64(1450000) << 2 << 3000 << 2;
    QTest::newRow("mid, 2, 2000 MHz") << qint64(1000000) << 2 << 2000 << 2;
    QTest::newRow("mid, 2, 2000 MHz low") << qint64(600000) << 2 << 2000 << 1;
    QTest::newRow("mid, 3") << qint64(1000000) << 3 << 2000 << 2;
    // One bit below the upper limit still uses three quarters of the threads, 8 * 3 / 4 = 6; from
    // 1536000 on they are all used.
    QTest::newRow("mid, 8") << qint64(1535999) << 8 << 2000 << 6;
    QTest::newRow("high") << qint64(1536000) << 3 << 1000 << 3;
}

void TestOutput::choosesVideoEncoderThreads()
{
    QFETCH(qint64, bitRate);
    QFETCH(int, threads);
    QFETCH(int, megahertz);
    QFETCH(int, expected);
    QCOMPARE(TaroAvOutput::videoThreadsFor(bitRate, threads, megahertz), expected);
}

void TestOutput::choosesEncoders_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("video");
    QTest::addColumn<QString>("audio");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<QString>("videoEncoder");
    QTest::addColumn<QString>("audioEncoder");
    QTest::newRow("h264 aac") << "mpegts"
                              << "h264"
                              << "aac" << true << "libx264"
                              << "aac";
    // An asterisk asks for the container's default encoders, which for mpegts are mpeg2video and
    // mp2.
    QTest::newRow("container default") << "mpegts"
                                       << "*"
                                       << "*" << true << "mpeg2video"
                                       << "mp2";
    QTest::newRow("audio only") << "mpegts" << QString() << "aac" << true << QString() << "aac";
    // A null name means the stream is not described at all. Opening an output without streams
    // still succeeds.
    QTest::newRow("nothing") << "mpegts" << QString() << QString() << true << QString()
                             << QString();
    QTest::newRow("unknown encoder")
        << "mpegts"
        << "nosuchcodec" << QString() << false << QString() << QString();
    QTest::newRow("unknown muxer") << "nosuchformat"
                                   << "h264" << QString() << false << QString() << QString();
}

void TestOutput::choosesEncoders()
{
    QFETCH(QString, format);
    QFETCH(QString, video);
    QFETCH(QString, audio);
    QFETCH(bool, opens);
    QFETCH(QString, videoEncoder);
    QFETCH(QString, audioEncoder);
    BufferOutput out(format);
    // Tests for null and not for empty, so that only the rows with QString() leave the stream out.
    if (!video.isNull())
        out.output.setVideoStream(
            video, 160, 120, 25, TaroRational(1, 25), TaroRational(1, 1), 200000);
    if (!audio.isNull())
        out.output.setAudioStream(audio, 2, 48000, TaroRational(1, 48000), 64000, 0);
    QCOMPARE(out.output.open(), opens);
    QCOMPARE(out.output.state(), opens ? 1 : -1);
    if (!opens) {
        // A failed open leaves no half-built state behind: trying again fails in the same way.
        QVERIFY(out.output.open() == false); // starts again from a clean reset
        return;
    }
    // Opening an open output answers true and leaves it as it is.
    QVERIFY(out.output.open()); // already open
    QCOMPARE(out.output.videoCodec() ? out.output.videoCodec()->name() : QString(), videoEncoder);
    QCOMPARE(out.output.audioCodec() ? out.output.audioCodec()->name() : QString(), audioEncoder);
    if (audioEncoder == "aac") {
        const AVCodecContext *context = out.output.audioCodec()->context();
        // FFmpeg's own AAC encoder takes planar float, so the output must have picked that format
        // although the description names none.
        QCOMPARE(int(context->sample_fmt), int(AV_SAMPLE_FMT_FLTP));
        QCOMPARE(context->strict_std_compliance, 0); // not experimental
    }
}

void TestOutput::rewritesFrameRateHint_data()
{
    QTest::addColumn<double>("frameRate");
    QTest::addColumn<QString>("options");
    QTest::addColumn<QString>("applied");
    QTest::addColumn<QString>("x264opts");
    // At 25 frames per second the rate agrees with the 1/25 time base, so the options stay as
    // given. The other rows use 30000 / 1001, which the time base cannot express and which is
    // written as fps=29.97.
    QTest::newRow("same rate") << 25.0 << "-preset ultrafast"
                               << "-preset ultrafast" << QString();
    QTest::newRow("29.97 appended") << 30000.0 / 1001 << "-preset ultrafast"
                                    << "-preset ultrafast -x264opts fps=29.97"
                                    << "fps=29.97";
    // The encoder keeps a single x264opts value, so the hint is joined to the given one with a
    // colon; a second option would replace keyint=48.
    QTest::newRow("29.97 joined") << 30000.0 / 1001 << "-extra keyint=48 -preset ultrafast"
                                  << "-x264opts keyint=48:fps=29.97 -preset ultrafast"
                                  << "keyint=48:fps=29.97";
}

void TestOutput::rewritesFrameRateHint()
{
    QFETCH(double, frameRate);
    QFETCH(QString, options);
    QFETCH(QString, applied);
    QFETCH(QString, x264opts);
    BufferOutput out("mpegts");
    out.output.setVideoStream(
        "h264", 160, 120, frameRate, TaroRational(1, 25), TaroRational(1, 1), 200000);
    out.output.setVideoOptions(options);
    QVERIFY(out.output.open());
    QCOMPARE(out.output.appliedVideoOptions(), applied);
    uint8_t *value = nullptr;
    // Reads the option back from the encoder's private data, which shows that it arrived there and
    // not only in the text. av_opt_get allocates the string, so it is freed below.
    QVERIFY(av_opt_get(out.output.videoCodec()->context()->priv_data, "x264opts", 0, &value) >= 0);
    QCOMPARE(QString::fromUtf8(reinterpret_cast<char *>(value)), x264opts);
    av_free(value);
}

void TestOutput::describesCopyTimeBase_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<TaroRational>("expected");
    // The mp4 row gets the frame duration, 2 * 1/50 = 1/25. Matroska allows varying frame rates
    // and keeps the stream's 1/90000, and avi keeps the field duration of 1/50.
    QTest::newRow("mp4") << "mp4" << TaroRational(1, 25);
    QTest::newRow("variable fps container") << "matroska" << TaroRational(1, 90000);
    QTest::newRow("avi") << "avi" << TaroRational(1, 50);
}

void TestOutput::describesCopyTimeBase()
{
    QFETCH(QString, format);
    QFETCH(TaroRational, expected);
    const AVOutputFormat *muxer = av_guess_format(format.toLatin1().constData(), nullptr, nullptr);
    // Guards the premise of the rows: should the library's flags for these containers change, this
    // fails before the time bases do.
    QCOMPARE(bool(muxer->flags & AVFMT_VARIABLE_FPS), format == "matroska");
    // 50 fields per second: a stream time base of 1/90000 with 1/50 per field and 2 per frame.
    const QString path = makeClip("fields.ts",
        { "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=1", "-c:v", "libx264",
            "-preset", "ultrafast", "-pix_fmt", "yuv420p" });
    TaroAvInput input(QUrl::fromLocalFile(path));
    QVERIFY(input.open());
    TaroAvOutput output(nullptr, format, false);
    QVariantMap description;
    output.describeCodec(description, input.videoCodec()->stream());
    const TaroRational base = description.value("time_base").value<TaroRational>();
    QCOMPARE(base.num, expected.num);
    QCOMPARE(base.den, expected.den);
    QCOMPARE(description.value("codec_id").toInt(), int(AV_CODEC_ID_H264));
    QCOMPARE(description.value("width").toInt(), 160);
    // Describing the video stream also sets the output's own frame rate.
    QCOMPARE(output.videoFrameRate(), 25.0);
}

void TestOutput::describesAudioBlocks_data()
{
    QTest::addColumn<int>("codecId");
    QTest::addColumn<int>("blockAlign");
    QTest::addColumn<int>("described");
    // For AC-3 the source's block size is dropped whatever it is, and for MP3 only a size of 1 is
    // dropped. Other values such as 1152, or 4 for 16-bit stereo PCM, are kept.
    QTest::newRow("ac3") << int(AV_CODEC_ID_AC3) << 1536 << 0;
    QTest::newRow("mp3 of 1") << int(AV_CODEC_ID_MP3) << 1 << 0;
    QTest::newRow("mp3 of 1152") << int(AV_CODEC_ID_MP3) << 1152 << 1152;
    QTest::newRow("pcm") << int(AV_CODEC_ID_PCM_S16LE) << 4 << 4;
}

void TestOutput::describesAudioBlocks()
{
    QFETCH(int, codecId);
    QFETCH(int, blockAlign);
    QFETCH(int, described);
    // The stream is built by hand and belongs to the context, so freeing the context frees the
    // stream too. No file is needed.
    AVFormatContext *context = avformat_alloc_context();
    AVStream *stream = avformat_new_stream(context, nullptr);
    stream->time_base = { 1, 48000 };
    stream->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    stream->codecpar->codec_id = AVCodecID(codecId);
    stream->codecpar->block_align = blockAlign;
    stream->codecpar->sample_rate = 48000;
    av_channel_layout_default(&stream->codecpar->ch_layout, 2);
    TaroAvOutput output(nullptr, "matroska", false);
    QVariantMap description;
    output.describeCodec(description, stream);
    QCOMPARE(description.value("block_align").toInt(), described);
    // The stream has no extradata, and the key must then be missing and not merely empty.
    QVERIFY(!description.contains("extradata"));
    QCOMPARE(description.value("channel_layout").toULongLong(), quint64(AV_CH_LAYOUT_STEREO));
    avformat_free_context(context);

    AVFormatContext *videoContext = avformat_alloc_context();
    AVStream *video = avformat_new_stream(videoContext, nullptr);
    video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    output.describeCodec(description, video);
    // A new stream has the unknown aspect 0/1. It must be passed on as it is, with the denominator
    // left at 1.
    const TaroRational aspect = description.value("sample_aspect_ratio").value<TaroRational>();
    QCOMPARE(aspect.num, 0);
    QCOMPARE(aspect.den, 1);
    avformat_free_context(videoContext);
}

void TestOutput::fillsDefaultChannelLayout_data()
{
    QTest::addColumn<int>("channels");
    QTest::addColumn<qint64>("layout");
    QTest::newRow("stereo") << 2 << qint64(AV_CH_LAYOUT_STEREO);
    // Six channels can be laid out in two ways; the default is the one with back speakers, not
    // side ones.
    QTest::newRow("six") << 6 << qint64(AV_CH_LAYOUT_5POINT1_BACK);
    QTest::newRow("mono") << 1 << qint64(AV_CH_LAYOUT_MONO);
}

void TestOutput::fillsDefaultChannelLayout()
{
    QFETCH(int, channels);
    QFETCH(qint64, layout);
    TaroAvOutput output(nullptr, "mpegts", false);
    output.setAudioStream("aac", channels, 48000, TaroRational(1, 48000), 64000, 0);
    QCOMPARE(output.audioDescription().value("channel_layout").toLongLong(), layout);
    // A copy description stays until a later encode description clears the copy flag.
    output.setVideoValue("pix_fmt", 0);
    output.setVideoStream("h264", 16, 16, 25, TaroRational(1, 25), TaroRational(1, 1), 1);
    // The value set beforehand survives, so describing a stream adds to the description and does
    // not start a new one.
    QVERIFY(output.videoDescription().contains("pix_fmt"));
    QVERIFY(!output.isVideoCopied());
    // A null source clears the description altogether.
    output.setVideoStreamFrom(nullptr, false);
    QVERIFY(output.videoDescription().isEmpty());
}

void TestOutput::repairsOrDropsDuplicateStamps_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QString>("logged");
    QTest::addColumn<int>("level");
    QTest::addColumn<int>("frames");
    // Of the stamps 0, 1, 1, 2 the second 1 is invalid. For mov it is moved and 4 frames remain;
    // for avi the frame is dropped and 3 remain. The log text and level tell the two apart.
    QTest::newRow("repaired in mov") << "mov"
                                     << "mov"
                                     << "recover from invalid video frame" << 2 << 4;
    QTest::newRow("dropped in avi") << "avi"
                                    << "avi"
                                    << "drop invalid video frame" << 3 << 3;
}

void TestOutput::repairsOrDropsDuplicateStamps()
{
    QFETCH(QString, format);
    QFETCH(QString, suffix);
    QFETCH(QString, logged);
    QFETCH(int, level);
    QFETCH(int, frames);
    // Created before the output so that it is already listening when messages arrive.
    TaroRecordingLogger logger;
    BufferOutput out(format);
    out.output.setVideoStream("png", 32, 32, 25, TaroRational(1, 25), TaroRational(1, 1), 0);
    QVERIFY(out.output.open());
    // encodeVideoFrame takes the picture as it is, so it must already have the encoder's pixel
    // format; png does not take the YUV picture that greyPicture makes.
    const TaroAvPicture picture
        = greyPicture(32, 32, 80)
              .converted(*std::make_unique<TaroAvScaler>(), out.output.videoCodec()->pixelFormat());
    // Stamps are given directly because encodeVideo would skip a repeated time before the muxer
    // ever saw it.
    for (const qint64 stamp : { 0, 1, 1, 2 })
        QVERIFY(out.output.encodeVideoFrame(&picture, stamp, 0));
    out.output.close();
    const QStringList lines = logger.messages("av-out");
    QCOMPARE(lines, QStringList { logged });
    QCOMPARE(logger.records().last().level, level);
    QTemporaryFile file(TaroTest::dataRoot() + "/dup-XXXXXX." + suffix);
    QVERIFY(file.open());
    file.write(out.bytes());
    file.flush();
    const QVariantList packets = probePackets(file.fileName(), "v:0");
    QCOMPARE(packets.size(), frames);
    // Strictly rising stamps show that the repair did not just move the clash to the frame after
    // it.
    for (int i = 1; i < packets.size(); ++i)
        QVERIFY(packets[i].toMap().value("pts").toLongLong()
            > packets[i - 1].toMap().value("pts").toLongLong());
}

void TestOutput::cutsAudioIntoEncoderFrames()
{
    BufferOutput out("mp2");
    out.output.setAudioStream("mp2", 2, 48000, TaroRational(1, 48000), 128000, 0);
    QVERIFY(out.output.open());
    QCOMPARE(out.output.audioCodec()->frameSize(), 1152);
    QCOMPARE(int(out.output.audioCodec()->context()->sample_fmt), int(AV_SAMPLE_FMT_S16));
    QVERIFY(out.output.encodeAudio(stereoSamples(1500, 0)));
    // A stereo S16 sample takes 4 bytes. One frame of 1152 leaves the encoder's queue after the
    // first call, and (1500 - 1152) * 4 = 1392 bytes stay behind.
    QCOMPARE(out.output.queuedAudioBytes(), (1500 - 1152) * 4);
    // The time continues where the first call ended, 1500 / 48000 = 0.03125 s. The queue grows to
    // 948 samples, still short of a frame, so nothing is encoded yet.
    QVERIFY(out.output.encodeAudio(stereoSamples(600, 0.03125)));
    QCOMPARE(out.output.queuedAudioBytes(), (1500 + 600 - 1152) * 4);
    // Now 1248 samples are waiting, so a second frame goes out and 96 samples, or 384 bytes,
    // remain.
    QVERIFY(out.output.encodeAudio(stereoSamples(300, 0.04375)));
    QCOMPARE(out.output.queuedAudioBytes(), (2400 - 2304) * 4);
    out.output.close(); // the tail is padded to a frame, not dropped
    QTemporaryFile file(TaroTest::dataRoot() + "/cut-XXXXXX.mp2");
    QVERIFY(file.open());
    file.write(out.bytes());
    file.flush();
    // Two full frames and the 96 samples padded to a third.
    QCOMPARE(probePackets(file.fileName(), "a:0").size(), 3);
}

void TestOutput::givesWholeCallsToAnyFrameSizeEncoder()
{
    BufferOutput out("wav");
    out.output.setAudioStream("pcm_s16le", 2, 48000, TaroRational(1, 48000), 0, 0);
    QVERIFY(out.output.open());
    // PCM has no fixed frame size, so a call is encoded whole and nothing waits in the queue. The
    // planar float input is converted to S16 on the way.
    QVERIFY(out.output.encodeAudio(stereoSamples(1500, 0, AV_SAMPLE_FMT_FLTP)));
    // Starts at 0.1 s although the first call ends at 0.03125 s. The gap is not filled: the length
    // checked below is that of 2100 samples alone.
    QVERIFY(out.output.encodeAudio(stereoSamples(600, 0.1, AV_SAMPLE_FMT_FLTP)));
    QCOMPARE(out.output.queuedAudioBytes(), 0);
    out.output.close();
    const QVariantMap probed = probeData(out.bytes(), "wav");
    const double duration = probed.value("format").toMap().value("duration").toDouble();
    QVERIFY2(qAbs(duration - 2100 / 48000.0) < 1e-4, qPrintable(QString::number(duration)));
}

void TestOutput::finishWithoutWritesWritesNothing()
{
    BufferOutput out("mpegts");
    out.output.setAudioStream("aac", 2, 48000, TaroRational(1, 48000), 64000, 0);
    QVERIFY(out.output.open());
    // Finishing without any output answers false and leaves the output open, hence the state of 1.
    QVERIFY(!out.output.finish());
    QCOMPARE(out.output.state(), 1);
    out.output.close();
    QCOMPARE(out.output.state(), 0);
    // Not even a header or trailer may reach the buffer if nothing was encoded.
    QVERIFY(out.bytes().isEmpty());
    QVERIFY(!out.output.encodeAudio(stereoSamples(10, 0))); // closed
}

void TestOutput::reportsTimes()
{
    BufferOutput out("mpegts");
    // A time of -1 stands for a stream that is not there; an open video stream without pictures
    // reports 0.
    QCOMPARE(out.output.videoTime(), -1.0);
    out.output.setVideoStream(
        "h264", 160, 120, 25, TaroRational(1, 25), TaroRational(1, 1), 200000);
    // With zerolatency the encoder does not hold pictures back, so the end time can be checked
    // without closing first.
    out.output.setVideoOptions("-preset ultrafast -tune zerolatency");
    QVERIFY(out.output.open());
    QCOMPARE(out.output.videoTime(), 0.0);
    QCOMPARE(out.output.audioTime(), -1.0);
    for (int i = 0; i < 10; ++i)
        QVERIFY(out.output.encodeVideo(greyPicture(160, 120, 60 + i), i * 0.04, i == 0));
    // A repeated or unstamped picture is skipped.
    QVERIFY(out.output.encodeVideo(greyPicture(160, 120, 1), 0.36, 0));
    QVERIFY(out.output.encodeVideo(greyPicture(160, 120, 1), NAN, 0));
    // Ten pictures, the last at 0.36 s and 0.04 s long, end at about 0.40 s. The skipped ones must
    // not add to that.
    const double end = out.output.videoEndTime();
    QVERIFY2(end > 0.3 && end < 0.45, qPrintable(QString::number(end)));
    out.output.close();
    QVERIFY(probeData(out.bytes(), "ts").value("streams").toList().size() == 1);
}

void TestOutput::groupStopsAtFailingVariant()
{
    TaroAvOutputGroup group("mpegts");
    // An empty group gives an empty list, not a list holding one empty buffer.
    QCOMPARE(group.takeBuffers(), QList<QByteArray>());
    for (int id = 1; id <= 3; ++id) {
        // Descriptions go to the output added last, so each addOutput is followed by its own
        // setAudioStream.
        group.addOutput(id * 10);
        group.setAudioStream(
            id == 2 ? "nosuchcodec" : "aac", 2, 48000, TaroRational(1, 48000), 64000, 0);
    }
    QCOMPARE(group.ids(), (QList<int> { 10, 20, 30 }));
    QVERIFY(!group.open());
    // Opening goes in order and stops at the first failure: the first output stays open, the
    // second has failed and the third was never tried.
    QCOMPARE(group.outputs().at(0)->state(), 1);
    QCOMPARE(group.outputs().at(1)->state(), -1);
    QCOMPARE(group.outputs().at(2)->state(), 0);
    group.clear();
    QCOMPARE(group.count(), 0);
}

void TestOutput::groupHandsOutSegments()
{
    TaroAvOutputGroup group("mpegts");
    // Heights are three quarters of these, 120, 96 and 72. The different widths let the probes
    // show that buffers and variants were not mixed up.
    const int widths[] = { 160, 128, 96 };
    for (int i = 0; i < 3; ++i) {
        group.addOutput(i);
        group.setVideoStream("h264", widths[i], widths[i] * 3 / 4, 25, TaroRational(1, 25),
            TaroRational(1, 1), 100000 * (3 - i));
        // A keyframe every 25 pictures falls on the cut at 1.0 s, so the second segment can be
        // decoded on its own.
        group.setVideoOptions("-preset ultrafast -g 25");
        group.setAudioStream("aac", 2, 48000, TaroRational(1, 48000), 64000, 0);
    }
    QVERIFY(group.open());
    TaroAvInput input(QUrl::fromLocalFile(videoAudioClip("mkv")));
    QVERIFY(input.openDecoders());
    QList<QList<QByteArray>> segments;
    int kind;
    double cut = 1.0;
    while ((kind = input.decodeNext()) != 0) {
        if (kind == 1) {
            // The buffers are taken before this picture is encoded, so it opens the next segment.
            // The cut then moves to 2.0 s, which the clip does not reach, and that leaves exactly
            // two segments.
            if (input.currentPicture().time() >= cut) {
                segments << group.takeBuffers();
                // Taking empties the buffers, so a second take gives one empty array per output.
                QCOMPARE(group.takeBuffers(), (QList<QByteArray> { {}, {}, {} }));
                cut += 1.0;
            }
            QVERIFY(group.encodeVideo(input.currentPicture(), NAN, 0));
        } else {
            QVERIFY(group.encodeAudio(input.currentSamples()));
        }
    }
    // Pictures and samples still held by the encoders are written out here; taking the last
    // segment before this would cut off its end.
    for (TaroAvOutput *output : group.outputs())
        QVERIFY(output->finish());
    segments << group.takeBuffers();
    QCOMPARE(segments.size(), 2);
    for (const QList<QByteArray> &segment : segments) {
        QCOMPARE(segment.size(), 3);
        for (int i = 0; i < 3; ++i) {
            const QVariantMap probed = probeData(segment.at(i), "ts");
            QCOMPARE(codecNames(probed), (QStringList { "h264", "aac" }));
            QCOMPARE(
                probeStreams(probed, "video").value(0).toMap().value("width").toInt(), widths[i]);
        }
    }
    group.finish();
    // The outputs were already finished, so finishing the group must add no further bytes after
    // the last segment.
    QCOMPARE(group.takeBuffers(), (QList<QByteArray> { {}, {}, {} }));
}

void TestOutput::groupWritesAReservedPieceInPlace()
{
    TaroAvOutputGroup group("mpegts");
    group.addOutput(0);
    group.setVideoStream("h264", 160, 120, 25, TaroRational(1, 25), TaroRational(1, 1), 200000);
    group.setVideoOptions("-preset ultrafast -g 25");
    QVERIFY(group.open());
    TaroAvInput input(QUrl::fromLocalFile(videoAudioClip("mkv")));
    QVERIFY(input.openDecoders());
    // Answers with a bool because QVERIFY returns without a value and cannot be used in such a
    // lambda. Audio is decoded but left out, as the group has no audio stream.
    const auto encodeAll = [&] {
        int kind;
        while ((kind = input.decodeNext()) != 0) {
            if (kind == 1 && !group.encodeVideo(input.currentPicture(), NAN, 0))
                return false;
        }
        return group.outputs().first()->finish();
    };
    // Room for far more than the piece: it is written into that one block, never moved.
    const qint64 room = 4 * 1024 * 1024;
    group.reserveBuffer(0, room);
    QVERIFY(encodeAll());
    const QByteArray piece = group.takeBuffer(0);
    QVERIFY(piece.size() > 1000 && piece.size() < room);
    // The capacity still covers the 4 MiB reserved, so the block itself was handed out and not a
    // copy trimmed to size.
    QVERIFY(piece.capacity() >= int(room));
    QCOMPARE(codecNames(probeData(piece, "ts")), QStringList { "h264" });
    group.finish();
}

TARO_TEST_MAIN(TestOutput)
#include "tst_output.moc"
