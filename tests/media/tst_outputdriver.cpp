/*
 * Checks what a driver is given when an output muxes encoded, copied or shared packets into
 * MPEG-TS. A PulledMedia session supplies the frames, the test passes them to a TaroAvOutput, and
 * a RecordingDriver notes each call and packet before it lets the muxer write them. Outputs get
 * their streams and their driver before open(), and the recorded packets are compared after
 * close(), which adds the last ones and the trailer.
 */
#include "av/taroavinput.h"
#include "av/taroavoutput.h"
#include "av/taroqiodevice.h"
#include "media/taronetmedia.h"
#include "support/taromediafixtures.h"
#include "support/tarotestenv.h"

#include <QBuffer>
#include <QtTest>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cmath>
#include <memory>
#include <vector>

using TaroMediaFixtures::makeClip;

namespace {

// A session whose frames the test pulls itself, as a decoder thread would.
class PulledMedia : public TaroNetMedia
{
public:
    explicit PulledMedia(const QString &path)
        : TaroNetMedia(QStringLiteral("/Shared/clip.mp4"), QFileInfo(path))
    {
    }
    // The test reads on its own thread, so there is nobody to stop or to wait for.
    void stop() override { }
    void wait() override { }
    TaroAvInput *source() { return input.get(); }
};

// Filled by position in writePacket, so the order of the fields matters.
struct Written
{
    int stream;
    // The media type of libavformat, where video is 0 and sound is 1. This is not the kind that
    // readFrame returns, where a picture is 1 and sound is 2.
    int kind;
    // In seconds, or NAN for a packet that has no time.
    double time;
    bool key;
    int size;
};

// What a packager sees of every packet it takes over from the muxer.
class RecordingDriver : public TaroAvOutput::Driver
{
public:
    QStringList calls;
    QList<Written> packets;
    QList<QByteArray> payloads; // of every packet, in order

    int writeHeader(AVFormatContext *context) override
    {
        calls << "header";
        return Driver::writeHeader(context);
    }
    int writePacket(AVFormatContext *context, AVPacket *packet) override
    {
        // A null packet asks the muxer to flush and carries nothing to record, so it goes straight
        // on.
        if (!packet)
            return Driver::writePacket(context, packet);
        calls << "packet";
        const AVStream *stream = context->streams[packet->stream_index];
        // The time base is read from the stream at each packet, because a muxer may set its own
        // when it writes the header. With 1/90000 a pts of 90000 becomes 1.0 s.
        const double time
            = packet->pts == AV_NOPTS_VALUE ? NAN : packet->pts * av_q2d(stream->time_base);
        packets << Written { packet->stream_index, stream->codecpar->codec_type, time,
            bool(packet->flags & AV_PKT_FLAG_KEY), packet->size };
        // Copies the bytes now, since the packet may no longer hold them after the base class has
        // taken it.
        payloads << QByteArray(reinterpret_cast<const char *>(packet->data), packet->size);
        return Driver::writePacket(context, packet);
    }
    int writeTrailer(AVFormatContext *context) override
    {
        calls << "trailer";
        return Driver::writeTrailer(context);
    }

    QList<Written> of(int kind) const
    {
        QList<Written> result;
        for (const Written &packet : packets) {
            if (packet.kind == kind)
                result << packet;
        }
        return result;
    }
};

// Two seconds: 50 pictures with a key picture at least every 25, and mono sound of 96000 samples,
// which makes about 94 AAC frames.
QString clip()
{
    return makeClip(QStringLiteral("driver.mp4"),
        { "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=2", "-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=48000:duration=2", "-c:v", "libx264", "-profile:v",
            "baseline", "-level", "3.0", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p",
            "-c:a", "aac", "-b:a", "64k" });
}

} // namespace

class TestOutputDriver : public QObject
{
    Q_OBJECT

private slots:
    void encodedPacketsReachTheDriver();
    void copiedPacketsKeepTheirKeyFlags();
    void sharedAudioIsWhatAnEncoderOfItsOwnMakes();
};

void TestOutputDriver::encodedPacketsReachTheDriver()
{
    PulledMedia media(clip());
    TaroMediaSettings settings;
    QVERIFY(media.setup(800, 480, "*", { "!" }, 256000, QVariantMap(), &settings));
    QVERIFY(media.source()->openDecoders());

    QBuffer *buffer = new QBuffer;
    TaroAvOutput output(TaroQIODevice::forDevice(buffer, true, nullptr), "mpegts", true);
    output.setVideoStream("h264", settings.width, settings.height, settings.frameRate,
        TaroRational(1, 90000), settings.sampleAspectRatio, settings.videoBitRate);
    output.setVideoOptions("-preset ultrafast -g 25");
    output.setAudioStream("aac", settings.channels, settings.sampleRate,
        TaroRational(1, settings.sampleRate), settings.audioBitRate,
        qint64(settings.channelLayout));
    RecordingDriver driver;
    // Set before open(), because opening writes the header and the driver has to see that call
    // too.
    output.setDriver(&driver);
    QVERIFY(output.open());

    bool first = true;
    for (;;) {
        TaroAvPicture picture;
        TaroAvSamples samples;
        const int kind = media.readFrame(&picture, &samples, nullptr);
        if (kind == 0)
            break;
        if (kind == 1) {
            QVERIFY(output.encodeVideo(picture, picture.time(), first ? 1 : 0));
            first = false;
        } else {
            QVERIFY(output.encodeAudio(samples));
        }
    }
    // The encoders still hold packets at this point. Closing drains them and writes the trailer,
    // so nothing may be counted before it.
    output.close();

    QCOMPARE(driver.calls.first(), QStringLiteral("header"));
    QCOMPARE(driver.calls.last(), QStringLiteral("trailer"));
    QCOMPARE(driver.calls.count("header"), 1);
    const QList<Written> video = driver.of(AVMEDIA_TYPE_VIDEO);
    const QList<Written> audio = driver.of(AVMEDIA_TYPE_AUDIO);
    // 25 pictures a second for 2 s. None may be missing, including those the encoder gave up only
    // at the end.
    QCOMPARE(video.size(), 50);
    QVERIFY(audio.size() > 50);
    QVERIFY(video.first().key);
    QVERIFY(video.at(25).key); // a group of 25 pictures
    QVERIFY(!video.at(1).key);
    for (int i = 0; i < video.size(); ++i) {
        QVERIFY(video.at(i).size > 0);
        // Catches a packet without a time, which was recorded as NAN.
        QVERIFY(std::isfinite(video.at(i).time));
        // Measured from the first packet, because the whole stream may start at some offset.
        // Picture 30 has to lie 1.2 s after the first, give or take 2 ms.
        QVERIFY(std::fabs(video.at(i).time - i * 0.04 - video.first().time) < 0.002);
    }
    for (const Written &packet : audio) {
        QVERIFY(packet.size > 0);
        QVERIFY(std::isfinite(packet.time));
        // The sound ends near 2 s; the margin leaves room for the encoder's delay and for the last
        // frame being filled up.
        QVERIFY(packet.time < 2.2);
    }
    QVERIFY(video.first().stream != audio.first().stream);
    QVERIFY(buffer->data().size() > 1000);
}

void TestOutputDriver::copiedPacketsKeepTheirKeyFlags()
{
    const QString path = clip();
    PulledMedia media(path);
    TaroMediaSettings settings;
    QVERIFY(media.setup(800, 480, "*", { "!" }, 2048000, { { "fast-playable", true } }, &settings));
    QVERIFY(settings.copyVideo);
    QVERIFY(settings.copyAudio);
    QVERIFY(media.source()->openDecoders());

    QBuffer *buffer = new QBuffer;
    TaroAvOutput output(TaroQIODevice::forDevice(buffer, true, nullptr), "mpegts", true);
    // Both streams take their parameters from the codecs of the input, so nothing is encoded here.
    // The input has to be opened before the output can be set up.
    output.setVideoStreamFrom(media.source()->videoCodec(), true);
    output.setAudioStreamFrom(media.source()->audioCodec(), true);
    RecordingDriver driver;
    output.setDriver(&driver);
    QVERIFY(output.open());
    QList<double> times;
    for (;;) {
        TaroAvPacket packet;
        const int kind = media.readFrame(nullptr, nullptr, &packet);
        if (kind == 0)
            break;
        QVERIFY(output.writePacket(packet, packet.time()));
        if (kind == 1)
            times << packet.time();
    }
    output.close();

    QStringList keys;
    // The probe writes the flags as text that begins with K for a key packet, so the first letter
    // is enough.
    for (const QVariant &probed : TaroMediaFixtures::probePackets(path, "v:0"))
        keys << probed.toMap().value("flags").toString().left(1);
    const QList<Written> video = driver.of(AVMEDIA_TYPE_VIDEO);
    QCOMPARE(video.size(), keys.size());
    for (int i = 0; i < video.size(); ++i) {
        QCOMPARE(video.at(i).key, keys.at(i) == QLatin1String("K"));
        // Packet i is compared with the time it was read with, so copying may not shift the stream
        // as a whole either. This relies on the driver getting the video packets in the order they
        // were read.
        QVERIFY(std::fabs(video.at(i).time - times.at(i)) < 0.002);
    }
    QVERIFY(driver.of(AVMEDIA_TYPE_AUDIO).size() > 50);
}

void TestOutputDriver::sharedAudioIsWhatAnEncoderOfItsOwnMakes()
{
    PulledMedia media(clip());
    TaroMediaSettings settings;
    QVERIFY(media.setup(800, 480, "*", { "!" }, 256000, QVariantMap(), &settings));
    QVERIFY(media.source()->openDecoders());

    // The first encodes and hands its packets to the second; the third encodes on its own.
    QList<QBuffer *> buffers;
    std::vector<std::unique_ptr<TaroAvOutput>> outputs;
    RecordingDriver drivers[3];
    for (int i = 0; i < 3; ++i) {
        buffers << new QBuffer;
        outputs.emplace_back(
            new TaroAvOutput(TaroQIODevice::forDevice(buffers.last(), true, nullptr), "mpegts", true));
        // All three get the same settings. Otherwise their packets could not be equal byte for
        // byte.
        outputs.back()->setAudioStream("aac", settings.channels, settings.sampleRate,
            TaroRational(1, settings.sampleRate), settings.audioBitRate,
            qint64(settings.channelLayout));
        outputs.back()->setDriver(&drivers[i]);
        QVERIFY(outputs.back()->open());
    }
    // The second needs no encoder of its own: its working state goes, its set-up stays.
    outputs[1]->releaseAudioEncoder();
    int tapped = 0;
    // The check has to wait until after the loop, because a failing QVERIFY inside the tap would
    // only leave the tap and not the test.
    bool written = true;
    // Called for each packet the first output encodes, also while it closes. It refers to local
    // variables, which therefore have to outlive that close().
    outputs[0]->setAudioTap([&](const AVPacket *packet, int sampleCount) {
        ++tapped;
        // The packet is written before the old result is looked at, so one failure does not keep
        // later packets from the second output.
        written = outputs[1]->writeEncodedAudio(packet, sampleCount) && written;
    });
    for (;;) {
        TaroAvSamples samples;
        // Only samples are asked for, so no picture is handed out and each result above 0 is
        // sound.
        const int kind = media.readFrame(nullptr, &samples, nullptr);
        if (kind == 0)
            break;
        QVERIFY(outputs[0]->encodeAudio(samples));
        QVERIFY(outputs[2]->encodeAudio(samples));
        // With its encoder released the second output refuses samples and takes nothing but
        // finished packets.
        QVERIFY(!outputs[1]->encodeAudio(samples));
    }
    // The first output's last packets, drained at its end, reach the second too.
    for (const auto &output : outputs)
        output->close();
    // The loop closes the first output while the second is still open. In the other order the
    // drained packets would find the second output already closed.
    QVERIFY(written);

    const QList<Written> own = drivers[2].of(AVMEDIA_TYPE_AUDIO);
    QVERIFY(own.size() > 40);
    // As many packets went through the tap as the third output made on its own, so the drained
    // ones were passed on as well.
    QCOMPARE(tapped, own.size());
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(drivers[i].payloads, drivers[2].payloads);
        const QList<Written> shared = drivers[i].of(AVMEDIA_TYPE_AUDIO);
        QCOMPARE(shared.size(), own.size());
        for (int k = 0; k < own.size(); ++k)
            QCOMPARE(shared.at(k).time, own.at(k).time);
        // The complete streams are the same, not just the payloads, so headers and times agree
        // too.
        QCOMPARE(buffers.at(i)->data(), buffers.at(2)->data());
    }
    // Only an output that encodes audio takes encoded audio.
    TaroAvOutput silent(TaroQIODevice::forDevice(new QBuffer, true, nullptr), "mpegts", true);
    // This output has a video stream only. The empty packet will do, as the refusal comes from the
    // lack of sound.
    silent.setVideoStream("h264", settings.width, settings.height, settings.frameRate,
        TaroRational(1, 90000), settings.sampleAspectRatio, settings.videoBitRate);
    QVERIFY(silent.open());
    const TaroAv::PacketPtr packet(av_packet_alloc());
    QVERIFY(!silent.writeEncodedAudio(packet.get(), 1024));
}

TARO_TEST_MAIN(TestOutputDriver)
#include "tst_outputdriver.moc"
