/*
 * Checks the handles that carry packets and audio samples, and the resampler that turns one set of
 * samples into another. The packet, plane and layout tests take their cases from data rows, while
 * the resampler tests build their input with s16Samples. Each of those makes its own
 * TaroAvResampler, so no conversion state passes from one test to the next. Comparing record()
 * tells whether two handles share one piece of data or a conversion made a new one.
 */
#include "av/taroavcodec.h"
#include "av/taroavengine.h"
#include "av/taroavpacket.h"
#include "av/taroavresampler.h"
#include "av/taroavsamples.h"
#include "support/tarotestenv.h"

#include <QtTest>

#include <cmath>
#include <cstring>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

namespace {

// Deleter for the unique_ptr in stampsPackets. Freeing the context also frees the streams made in
// it, so the stream there needs no release of its own.
struct ContextFree
{
    void operator()(AVFormatContext *context) const { avformat_free_context(context); }
};

// A buffer whose every sample is `value`, in any interleaved or planar 16-bit format.
TaroAvSamples s16Samples(int channels, int count, int rate, int format, int16_t value = 1000)
{
    // The time of 1.5 s is not zero, so a conversion that loses the time shows up in
    // convertsHalfRate.
    TaroAvSamples samples = TaroAvSamples::allocate(1.5, 0, channels, rate, format, count);
    if (samples.isNull())
        return samples;
    const TaroAvSampleData *data = samples.data();
    for (int p = 0; p < data->planeCount; ++p) {
        auto *plane = reinterpret_cast<int16_t *>(data->planes[p]);
        // A single plane holds the channels interleaved: 2 channels of 480 samples are 960 values.
        // With several planes each holds just `count`. Planar mono also has one plane, and 1 x
        // count is right for it too.
        const int values = data->planeCount == 1 ? count * channels : count;
        for (int i = 0; i < values; ++i)
            plane[i] = value;
    }
    return samples;
}

} // namespace

// QtTest runs the private slots in the order declared and takes a slot named with _data as the
// source of rows for its namesake. Q_OBJECT in a source file needs the .moc include at the end.
class TestSamples : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void stampsPackets_data();
    void stampsPackets();
    void emptyHandlesAnswerZero();
    void allocatesPlanes_data();
    void allocatesPlanes();
    void copiesFrames();
    void normalisesChannelLayouts_data();
    void normalisesChannelLayouts();
    void passesUnchangedSamplesThrough();
    void convertsHalfRate();
    void convertsVeryLargeFrame();
    void refusesTooManyOutputChannels();
    void convertsFormatOnly();
    void reusesContextForSameParameters();
};

void TestSamples::initTestCase()
{
    initMediaEngine();
}

void TestSamples::stampsPackets_data()
{
    QTest::addColumn<int>("codecType");
    QTest::addColumn<qint64>("pts");
    QTest::addColumn<qint64>("dts");
    QTest::addColumn<qint64>("startTime");
    QTest::addColumn<double>("time");
    QTest::addColumn<double>("dtsOffset");
    QTest::addColumn<int>("mediaType");
    // QTest wants a value of exactly the column's type, and int64_t may be a different type from
    // qint64, so the constant goes through a qint64 first.
    const qint64 none = AV_NOPTS_VALUE;
    // 1500 ticks of a millisecond are 1.5 s, less the start of 1500000 microseconds gives 0.0. The
    // decode time lies 1460 - 1500 = -40 ticks away, hence -0.04.
    QTest::newRow("video at start 1.5 s") << int(AVMEDIA_TYPE_VIDEO) << qint64(1500) << qint64(1460)
                                          << qint64(1500000) << 0.0 << -0.04 << 1;
    // Without a start time nothing is subtracted, so 250 ticks stay 0.25 s. A missing dts gives an
    // offset of 0.
    QTest::newRow("audio without start")
        << int(AVMEDIA_TYPE_AUDIO) << qint64(250) << none << none << 0.25 << 0.0 << 2;
    // A missing pts must come out as NaN; the dts of 10 does not stand in for it.
    QTest::newRow("subtitle without pts")
        << int(AVMEDIA_TYPE_SUBTITLE) << none << qint64(10) << none << double(NAN) << 0.0 << 3;
    // Streams other than video, audio and subtitles get media type 0, the same answer as an empty
    // handle.
    QTest::newRow("data stream") << int(AVMEDIA_TYPE_DATA) << qint64(0) << qint64(0) << none << 0.0
                                 << 0.0 << 0;
    QTest::newRow("attachment") << int(AVMEDIA_TYPE_ATTACHMENT) << qint64(0) << qint64(0) << none
                                << 0.0 << 0.0 << 0;
}

void TestSamples::stampsPackets()
{
    QFETCH(int, codecType);
    QFETCH(qint64, pts);
    QFETCH(qint64, dts);
    QFETCH(qint64, startTime);
    QFETCH(double, time);
    QFETCH(double, dtsOffset);
    QFETCH(int, mediaType);

    std::unique_ptr<AVFormatContext, ContextFree> context(avformat_alloc_context());
    AVStream *stream = avformat_new_stream(context.get(), nullptr);
    // Packet times count milliseconds here, but the context's start_time counts microseconds, so
    // fromPacket has to bring two units together.
    stream->time_base = { 1, 1000 };
    stream->codecpar->codec_type = AVMediaType(codecType);
    context->start_time = startTime;

    AVPacket *raw = av_packet_alloc();
    QVERIFY(av_new_packet(raw, 32) == 0);
    raw->pts = pts;
    raw->dts = dts;
    raw->stream_index = 0;
    const TaroAvPacket packet = TaroAvPacket::fromPacket(context.get(), raw);
    QVERIFY(!raw->data); // taken over
    // Only the emptied packet structure goes here. The checks below run afterwards, so the handle
    // must hold the payload itself.
    av_packet_free(&raw);

    QVERIFY(!packet.isNull());
    QCOMPARE(packet.packet()->size, 32);
    // NaN compares false with everything, so the tolerance check could not pass for it.
    if (std::isnan(time))
        QVERIFY(std::isnan(packet.time()));
    else
        QVERIFY(qAbs(packet.time() - time) < 1e-9);
    QVERIFY(qAbs(packet.dtsOffset() - dtsOffset) < 1e-9);
    QCOMPARE(packet.mediaType(), mediaType);

    // Copies share one record, and assigning a handle to itself must not let go of it.
    TaroAvPacket copy = packet;
    copy = copy;
    QCOMPARE(copy.record(), packet.record());
}

void TestSamples::emptyHandlesAnswerZero()
{
    const TaroAvPacket packet;
    QVERIFY(!packet.packet());
    QCOMPARE(packet.time(), 0.0);
    QCOMPARE(packet.dtsOffset(), 0.0);
    QCOMPARE(packet.mediaType(), 0);
    const TaroAvSamples samples;
    QVERIFY(!samples.data());
    QCOMPARE(samples.time(), 0.0);
    QCOMPARE(samples.channels(), 0);
    QCOMPARE(samples.sampleRate(), 0);
    QCOMPARE(samples.sampleCount(), 0);
    QCOMPARE(samples.channelLayout(), quint64(0));
    // A count of zero gives a null handle, not an empty buffer.
    QVERIFY(TaroAvSamples::allocate(0, 0, 2, 48000, AV_SAMPLE_FMT_S16, 0).isNull());
}

void TestSamples::allocatesPlanes_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("planeCount");
    QTest::newRow("planar 6") << int(AV_SAMPLE_FMT_FLTP) << 6 << 6;
    // AVFrame itself has room for 8 plane pointers, so this row and the next go beyond what that
    // array can hold.
    QTest::newRow("planar 10") << int(AV_SAMPLE_FMT_FLTP) << 10 << 10;
    QTest::newRow("planar 24 s16") << int(AV_SAMPLE_FMT_S16P) << 24 << 24;
    QTest::newRow("interleaved 10") << int(AV_SAMPLE_FMT_S16) << 10 << 1;
}

// Every plane is written end to end: AddressSanitizer catches any short allocation.
void TestSamples::allocatesPlanes()
{
    QFETCH(int, format);
    QFETCH(int, channels);
    QFETCH(int, planeCount);
    const int count = 100;
    const TaroAvSamples samples = TaroAvSamples::allocate(2.0, 0, channels, 44100, format, count);
    QVERIFY(!samples.isNull());
    const TaroAvSampleData *data = samples.data();
    QCOMPARE(data->planeCount, planeCount);
    QCOMPARE(data->sampleCount, count);
    // The bytes one plane must hold: 4 x 100 = 400 for a float plane, 2 x 100 x 10 = 2000 for ten
    // interleaved 16-bit channels. The line size may be larger because of alignment.
    const int bytes = av_get_bytes_per_sample(AVSampleFormat(format)) * count
        * (planeCount == 1 ? channels : 1);
    QVERIFY(data->lineSize >= bytes);
    for (int p = 0; p < planeCount; ++p) {
        QVERIFY(data->planes[p]);
        std::memset(data->planes[p], p + 1, size_t(bytes));
    }
    // All planes are filled before the first is read back, so planes that overlap would show a
    // later plane's number in the last byte.
    for (int p = 0; p < planeCount; ++p)
        QCOMPARE(int(data->planes[p][bytes - 1]), p + 1);

    // A copy made from those planes carries the same bytes.
    const TaroAvSamples copy
        = TaroAvSamples::fromData(3.0, data->planes, count, 0, channels, 44100, format);
    QVERIFY(!copy.isNull());
    QCOMPARE(copy.time(), 3.0);
    for (int p = 0; p < planeCount; ++p)
        QCOMPARE(std::memcmp(copy.data()->planes[p], data->planes[p], size_t(bytes)), 0);
}

void TestSamples::copiesFrames()
{
    AVFrame *frame = av_frame_alloc();
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->sample_rate = 48000;
    frame->nb_samples = 1024;
    av_channel_layout_default(&frame->ch_layout, 6);
    // Format, sample count and layout must be set before this call, which sizes the planes from
    // them.
    QVERIFY(av_frame_get_buffer(frame, 0) == 0);
    // Marks the last sample of each channel with its number, so the final check covers both the
    // plane order and the full length.
    for (int c = 0; c < 6; ++c)
        reinterpret_cast<float *>(frame->extended_data[c])[1023] = float(c);
    const TaroAvSamples samples = TaroAvSamples::fromFrame(4.0, frame);
    // Freed before the checks, so the samples must not depend on the caller's frame.
    av_frame_free(&frame);
    QVERIFY(!samples.isNull());
    QCOMPARE(samples.channels(), 6);
    QCOMPARE(samples.channelLayout(), quint64(AV_CH_LAYOUT_5POINT1_BACK));
    QCOMPARE(samples.sampleCount(), 1024);
    QCOMPARE(samples.time(), 4.0);
    QCOMPARE(reinterpret_cast<float *>(samples.data()->planes[5])[1023], 5.0f);
}

void TestSamples::normalisesChannelLayouts_data()
{
    QTest::addColumn<quint64>("layout");
    QTest::addColumn<int>("channels");
    QTest::addColumn<quint64>("expected");
    QTest::newRow("stereo kept") << quint64(AV_CH_LAYOUT_STEREO) << 2
                                 << quint64(AV_CH_LAYOUT_STEREO);
    QTest::newRow("0 stereo") << quint64(0) << 2 << quint64(AV_CH_LAYOUT_STEREO);
    // The stereo mask names 2 channels but 6 are given: the count wins and the default layout for
    // 6 replaces the mask.
    QTest::newRow("mismatch") << quint64(AV_CH_LAYOUT_STEREO) << 6
                              << quint64(AV_CH_LAYOUT_5POINT1_BACK);
    QTest::newRow("mono") << quint64(0) << 1 << quint64(AV_CH_LAYOUT_MONO);
}

void TestSamples::normalisesChannelLayouts()
{
    QFETCH(quint64, layout);
    QFETCH(int, channels);
    QFETCH(quint64, expected);
    QCOMPARE(normalChannelLayout(layout, channels), expected);
    QCOMPARE(sampleFormatFromName("s16"), int(AV_SAMPLE_FMT_S16));
    QCOMPARE(sampleFormatFromName("nosuch"), -1);
}

void TestSamples::passesUnchangedSamplesThrough()
{
    TaroAvResampler resampler;
    const TaroAvSamples samples = s16Samples(2, 480, 48000, AV_SAMPLE_FMT_S16);
    // Layout 0 stands for the default stereo layout.
    const TaroAvSamples same
        = resampler.convert(samples, AV_CH_LAYOUT_STEREO, 2, 48000, AV_SAMPLE_FMT_S16, 1.0);
    QCOMPARE(same.record(), samples.record());
    // Even a gain this close to 1.0 must produce new data instead of the input's record.
    const TaroAvSamples louder
        = resampler.convert(samples, AV_CH_LAYOUT_STEREO, 2, 48000, AV_SAMPLE_FMT_S16, 1.0001);
    QVERIFY(!louder.isNull());
    QVERIFY(louder.record() != samples.record());
    QVERIFY(resampler.convert(TaroAvSamples(), 3, 2, 48000, 1, 1.0).isNull());
}

void TestSamples::convertsHalfRate()
{
    // One resampler serves all ten blocks, because it carries filter samples over from one call to
    // the next.
    TaroAvResampler resampler;
    int total = 0;
    for (int i = 0; i < 10; ++i) {
        const TaroAvSamples in = s16Samples(2, 1152, 48000, AV_SAMPLE_FMT_S16);
        const TaroAvSamples out = resampler.convert(in, 0, 2, 24000, AV_SAMPLE_FMT_S16, 1.0);
        QVERIFY(!out.isNull());
        QCOMPARE(out.sampleRate(), 24000);
        QCOMPARE(out.channelLayout(), quint64(AV_CH_LAYOUT_STEREO));
        QCOMPARE(out.time(), in.time());
        // 1152 samples at half the rate make 576; the extra 16 allow for samples carried over from
        // earlier blocks.
        QVERIFY(out.sampleCount() <= 576 + 16);
        total += out.sampleCount();
    }
    // Ten blocks make at most 5760 samples. Nothing drains the filter at the end, so up to 63 may
    // still be held back.
    QVERIFY2(total > 5760 - 64 && total <= 5760, qPrintable(QString::number(total)));
}

void TestSamples::convertsVeryLargeFrame()
{
    TaroAvResampler resampler;
    const int count = 2000000; // count x rate overflows 32 bits
    const TaroAvSamples in = s16Samples(1, count, 48000, AV_SAMPLE_FMT_S16);
    QVERIFY(!in.isNull());
    const TaroAvSamples out = resampler.convert(in, 0, 1, 44100, AV_SAMPLE_FMT_S16, 1.0);
    QVERIFY(!out.isNull());
    // Widened before multiplying: 2000000 x 44100 is 88200000000, and divided by 48000 it gives
    // 1837500.
    const int expected = int(qint64(count) * 44100 / 48000);
    QVERIFY2(
        qAbs(out.sampleCount() - expected) < 64, qPrintable(QString::number(out.sampleCount())));
}

void TestSamples::refusesTooManyOutputChannels()
{
    TaroAvResampler resampler;
    const TaroAvSamples in = s16Samples(2, 256, 48000, AV_SAMPLE_FMT_S16);
    // The refusal is a null handle, which callers have to check for.
    QVERIFY(resampler.convert(in, 0, 33, 48000, AV_SAMPLE_FMT_S16P, 1.0).isNull());
}

void TestSamples::convertsFormatOnly()
{
    TaroAvResampler resampler;
    const TaroAvSamples in = s16Samples(2, 256, 48000, AV_SAMPLE_FMT_S16, 16384);
    // Asking for the format the samples already have returns the same record, without a
    // conversion.
    QCOMPARE(resampler.convertFormat(in, AV_SAMPLE_FMT_S16).record(), in.record());
    const TaroAvSamples planar = resampler.convertFormat(in, AV_SAMPLE_FMT_FLTP);
    QVERIFY(!planar.isNull());
    QCOMPARE(planar.data()->planeCount, 2);
    QCOMPARE(planar.sampleRate(), 48000);
    // Full scale for 16 bits is 32768, so 16384 becomes 0.5. Reading the second plane shows that
    // the interleaved channels were split.
    const float value = reinterpret_cast<const float *>(planar.data()->planes[1])[10];
    QVERIFY(qAbs(value - 0.5f) < 0.001f);
}

void TestSamples::reusesContextForSameParameters()
{
    TaroAvResampler resampler;
    // Layout 3 is the stereo mask, front left (1) plus front right (2).
    SwrContext *first
        = resampler.context(3, 2, 48000, AV_SAMPLE_FMT_S16, 3, 2, 44100, AV_SAMPLE_FMT_S16, 1.0);
    QVERIFY(first);
    QCOMPARE(resampler.context(3, 2, 48000, AV_SAMPLE_FMT_S16, 3, 2, 44100, AV_SAMPLE_FMT_S16, 1.0),
        first);
    // Only the gain differs here. The pointer is not compared, as a new context could get the
    // address of a freed one.
    QVERIFY(resampler.context(3, 2, 48000, AV_SAMPLE_FMT_S16, 3, 2, 44100, AV_SAMPLE_FMT_S16, 0.5));
}

TARO_TEST_MAIN(TestSamples)
#include "tst_samples.moc"
