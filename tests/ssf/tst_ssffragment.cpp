/*
 * Checks how a TaroSsfFragment is filled from FFmpeg packets and written as a moof box followed by
 * an mdat box. Some tests fill its fields by hand and compare the serialised bytes at fixed
 * offsets; others pass packets to convertAnnexB or addAacSample and read start, duration, samples
 * and payload back. A fragment may first be set up by continueFrom, takes its start from its first
 * packet and has its last sample's length settled by closeAt, in that order. The last test
 * compares the SPS and PPS that videoPrivateData draws from both forms of H.264 extradata.
 */
#include "media/tarossffragment.h"
#include "media/tarossfmedia.h"
#include "support/tarotestenv.h"

#include <QBuffer>
#include <QtTest>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <memory>

namespace {

// One output stream of a codec and time base, for packets to belong to.
class StreamFixture
{
public:
    StreamFixture(AVCodecID codec, AVRational timeBase, const QByteArray &extradata = QByteArray())
        : context(avformat_alloc_context())
    {
        stream = avformat_new_stream(context, nullptr);
        // Only the codec id and the time base are set. codec_type keeps its default, so the code
        // under test has to tell video from audio by the id.
        stream->codecpar->codec_id = codec;
        stream->time_base = timeBase;
        if (!extradata.isEmpty()) {
            // Allocated by FFmpeg because avformat_free_context frees it again. The zeroed padding
            // behind the data is what FFmpeg's readers expect, and it is not counted in
            // extradata_size.
            stream->codecpar->extradata = static_cast<uint8_t *>(
                av_mallocz(size_t(extradata.size()) + AV_INPUT_BUFFER_PADDING_SIZE));
            memcpy(stream->codecpar->extradata, extradata.constData(), size_t(extradata.size()));
            stream->codecpar->extradata_size = extradata.size();
        }
    }
    // Frees the stream, its parameters and the extradata along with the context, so the stream
    // pointer must not outlive the fixture.
    ~StreamFixture() { avformat_free_context(context); }

    AVFormatContext *context;
    AVStream *stream;
};

// Lets unique_ptr own a packet, so that a packet made inside a call lives until the end of that
// statement and is then freed with its data.
struct PacketFree
{
    void operator()(AVPacket *packet) const { av_packet_free(&packet); }
};
using Packet = std::unique_ptr<AVPacket, PacketFree>;

// A pts left out becomes the dts, a picture shown when it is decoded. A packet without a pts can
// therefore only be made by leaving out the dts too.
Packet makePacket(const QByteArray &data, qint64 dts, qint64 duration, bool key = false,
    qint64 pts = AV_NOPTS_VALUE)
{
    Packet packet(av_packet_alloc());
    if (!data.isEmpty()) {
        // Has to come before the fields below are set, because av_new_packet resets timestamps,
        // duration and flags to their defaults. With empty data no buffer is allocated and the
        // size stays 0.
        av_new_packet(packet.get(), data.size());
        memcpy(packet->data, data.constData(), size_t(data.size()));
    }
    packet->dts = dts;
    packet->pts = pts == AV_NOPTS_VALUE ? dts : pts;
    packet->duration = duration;
    if (key)
        packet->flags |= AV_PKT_FLAG_KEY;
    return packet;
}

// Runs write() against a device in memory. The buffer appends straight to bytes, so nothing has to
// be copied out before returning.
QByteArray serialised(const TaroSsfFragment &fragment)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    fragment.write(&buffer);
    return bytes;
}

// Reads a big-endian number, the byte order of MP4 boxes. The cast to quint8 comes first because
// char may be signed: the F0 in 00 00 03 F0 would otherwise widen to FFFFFFF0 and spoil the upper
// bytes.
quint32 u32At(const QByteArray &bytes, int at)
{
    return (quint32(quint8(bytes.at(at))) << 24) | (quint32(quint8(bytes.at(at + 1))) << 16)
        | (quint32(quint8(bytes.at(at + 2))) << 8) | quint32(quint8(bytes.at(at + 3)));
}

// The same unit as the fragment's own timescale of 10000000, so packet times in this base come out
// of the rescaling unchanged and can be compared directly.
const AVRational kHundredNs = { 1, 10000000 };

} // namespace

// Qt Test runs each slot ending in _data before the slot of the same name, then calls that slot
// once for each row.
class TestSsfFragment : public QObject
{
    Q_OBJECT

private slots:
    void emptyFragmentIsExact();
    void twoVideoSamplesAreLaidOutAsTheExample_data();
    void twoVideoSamplesAreLaidOutAsTheExample();
    void boxSizesFollowTheSampleCount_data();
    void boxSizesFollowTheSampleCount();
    void videoPacketsKeepOrConvertTheirNalUnits_data();
    void videoPacketsKeepOrConvertTheirNalUnits();
    void adtsIsRefusedOnItsSyncWord_data();
    void adtsIsRefusedOnItsSyncWord();
    void packetsOfTheOtherKindChangeNothing();
    void closingSetsTheLastSampleOnce();
    void firstPacketSetsTheStartAndNegativeTimesCountAsZero();
    void noSampleLastsZero();
    void leadIsTheFirstPacketsTimeBeforeItsDecoding_data();
    void leadIsTheFirstPacketsTimeBeforeItsDecoding();
    void reorderedPicturesKeepTheirLengthAndOrder();
    void continuationFollowsThePrevious();
    void privateDataOfAvcCAndAnnexBAgree_data();
    void privateDataOfAvcCAndAnnexBAgree();
};

// Pins the whole output of a default fragment, which counts as video. The sizes nest: traf is 8 +
// 16 + 24 + 16 = 64 and moof is 8 + 16 + 64 = 88. The sdtp has no entries, yet its 12 bytes are
// filled up to 16.
void TestSsfFragment::emptyFragmentIsExact()
{
    const QByteArray expected = QByteArray::fromHex("00000058"
                                                    "6d6f6f66" // moof 88
                                                    "00000010"
                                                    "6d666864"
                                                    "00000000"
                                                    "00000001"
                                                    "00000040"
                                                    "74726166" // traf 64
                                                    "00000010"
                                                    "74666864"
                                                    "00000000"
                                                    "00000000"
                                                    "00000018"
                                                    "7472756e"
                                                    "00000b05"
                                                    "00000000"
                                                    "00000060" // data offset: moof + 8
                                                    "00000000" // video trun
                                                    "00000010"
                                                    "73647470"
                                                    "00000000"
                                                    "00000000"
                                                    "00000008"
                                                    "6d646174"); // mdat 8
    QCOMPARE(serialised(TaroSsfFragment()).toHex(), expected.toHex());
}

void TestSsfFragment::twoVideoSamplesAreLaidOutAsTheExample_data()
{
    QTest::addColumn<int>("payload");
    QTest::addColumn<quint32>("mdatSize");
    // Both sizes include the 8-byte header and are rounded up to a multiple of 8: 1000 + 8 = 1008
    // = 0x3F0 needs no filling, while 1001 + 8 = 1009 grows to 1016 = 0x3F8.
    QTest::newRow("1000 bytes") << 1000 << 0x3F0u;
    QTest::newRow("1001 bytes") << 1001 << 0x3F8u;
}

// Walks the boxes from front to back. With two samples the trun takes 24 + 2 * 12 = 48 bytes, the
// traf 8 + 16 + 48 + 16 = 88 and the moof 8 + 16 + 88 = 112, so the payload begins at 112 + 8 =
// 120, the 0x78 in the trun.
void TestSsfFragment::twoVideoSamplesAreLaidOutAsTheExample()
{
    QFETCH(int, payload);
    QFETCH(quint32, mdatSize);
    TaroSsfFragment fragment;
    fragment.trackId = 2;
    fragment.sequenceNumber = 5;
    fragment.video = true;
    // The two sizes must add up to the payload, since samples are found in the mdat only by
    // summing the sizes before them.
    fragment.samples << TaroSsfSample { 400000, 600, kSsfKeyFrameFlags, 0 }
                     << TaroSsfSample { 400000, payload - 600, kSsfOtherFrameFlags, 800000 };
    fragment.payload = QByteArray(payload, 'x');
    const QByteArray bytes = serialised(fragment);

    QCOMPARE(bytes.left(8).toHex(), QByteArray("000000706d6f6f66"));
    QCOMPARE(bytes.mid(8, 16).toHex(), QByteArray("000000106d6668640000000000000005"));
    QCOMPARE(bytes.mid(24, 8).toHex(), QByteArray("0000005874726166"));
    QCOMPARE(bytes.mid(32, 16).toHex(), QByteArray("00000010746668640000000000000002"));
    QCOMPARE(
        bytes.mid(48, 24).toHex(), QByteArray("000000307472756e00000b05000000020000007800000000"));
    // One entry is 12 bytes: duration, size and composition offset. The first holds 400000, 600
    // and 0; the second follows at 84.
    QCOMPARE(bytes.mid(72, 12).toHex(), QByteArray("00061a800000025800000000"));
    QCOMPARE(u32At(bytes, 84), 400000u);
    QCOMPARE(u32At(bytes, 88), quint32(payload - 600));
    QCOMPARE(u32At(bytes, 92), 800000u);
    // One sdtp byte for each sample after the 12 bytes of header: 24 for the key frame, 14 for the
    // other. Two zero bytes fill the box up to 16.
    QCOMPARE(bytes.mid(96, 16).toHex(),
        QByteArray("0000001073647470000000002414"
                   "0000"));
    QCOMPARE(u32At(bytes, 112), mdatSize);
    QCOMPARE(bytes.mid(116, 4), QByteArray("mdat"));
    QCOMPARE(bytes.size(), 112 + int(mdatSize));
    QCOMPARE(bytes.mid(120, payload), fragment.payload);
    // The filling is zeros and lies inside the mdat's size: none for 1000 bytes, 1016 - 8 - 1001 =
    // 7 for 1001.
    QCOMPARE(bytes.mid(120 + payload), QByteArray(int(mdatSize) - 8 - payload, '\0'));
}

void TestSsfFragment::boxSizesFollowTheSampleCount_data()
{
    QTest::addColumn<bool>("video");
    QTest::addColumn<int>("count");
    QTest::addColumn<quint32>("trun");
    QTest::addColumn<quint32>("sdtp");
    // A video trun has 24 bytes before its entries of 12, an audio trun 20 before its entries of
    // 8, and both are rounded up to a multiple of 8. One video sample gives 36 and so 40, three
    // audio samples 44 and so 48, nine video samples 132 and so 136. The sdtp is 12 plus the
    // count, rounded the same way: 21 becomes 24.
    QTest::newRow("one video sample") << true << 1 << 40u << 16u;
    QTest::newRow("three audio samples") << false << 3 << 48u << 16u;
    QTest::newRow("no audio sample") << false << 0 << 24u << 16u;
    QTest::newRow("nine video samples") << true << 9 << 136u << 24u;
}

void TestSsfFragment::boxSizesFollowTheSampleCount()
{
    QFETCH(bool, video);
    QFETCH(int, count);
    QFETCH(quint32, trun);
    QFETCH(quint32, sdtp);
    TaroSsfFragment fragment;
    fragment.video = video;
    for (int i = 0; i < count; ++i) {
        fragment.samples << TaroSsfSample { 1000, 3, video ? kSsfKeyFrameFlags : kSsfAacSampleFlags,
            0 };
        fragment.payload += "abc";
    }
    const QByteArray bytes = serialised(fragment);
    // The trun always begins at 48, behind the headers of moof and traf and the two 16-byte boxes,
    // so the offsets after it depend only on its size.
    QCOMPARE(u32At(bytes, 48), trun);
    QCOMPARE(u32At(bytes, 48 + int(trun)), sdtp);
    QCOMPARE(bytes.mid(52 + int(trun), 4), QByteArray("sdtp"));
    QCOMPARE(u32At(bytes, 0), 48 + trun + sdtp);
    // In the standard trun flags the video value adds 0x004, flags for the first sample, and
    // 0x800, composition offsets. Audio has neither field, which makes its header and its entries
    // 4 bytes shorter each.
    QCOMPARE(u32At(bytes, 56), video ? 0x000B05u : 0x000301u);
    // The data offset points behind the mdat's header, at the first sample.
    QCOMPARE(u32At(bytes, 64), u32At(bytes, 0) + 8);
    QCOMPARE(bytes.mid(int(u32At(bytes, 0)) + 4, 4), QByteArray("mdat"));
    QCOMPARE(bytes.mid(int(u32At(bytes, 64)), 3), count ? QByteArray("abc") : QByteArray());
    for (int i = 0; i < count; ++i)
        QCOMPARE(quint8(bytes.at(48 + int(trun) + 12 + i)), quint8(video ? 0x24 : 0x28));
}

void TestSsfFragment::videoPacketsKeepOrConvertTheirNalUnits_data()
{
    QTest::addColumn<QByteArray>("extradata");
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<QByteArray>("stored");
    // Two NAL units, 65 aa bb behind a 4-byte start code and 41 cc behind a 3-byte one. Converted,
    // each gets a 4-byte length instead, so the second one grows by a byte.
    const QByteArray annexB = QByteArray::fromHex("0000000165aabb00000141cc");
    QTest::newRow("annex b, 4- and 3-byte start codes")
        << QByteArray::fromHex("000000016742c01e0000000168ce3880") << annexB
        << QByteArray::fromHex("0000000365aabb0000000241cc");
    QTest::newRow("annex b extradata behind a 3-byte start code")
        << QByteArray::fromHex("0000016742c01e00000168ce3880")
        << QByteArray::fromHex("0000010605aa0000016588")
        << QByteArray::fromHex("000000030605aa000000026588");
    // The extradata decides, not the packet. The leading 01 marks avcC, whose packets carry
    // lengths already, so even bytes that look like start codes are stored untouched.
    QTest::newRow("avcC extradata")
        << QByteArray::fromHex("0142c01effe1000467") << annexB << annexB;
    QTest::newRow("no extradata") << QByteArray() << annexB << annexB;
}

void TestSsfFragment::videoPacketsKeepOrConvertTheirNalUnits()
{
    QFETCH(QByteArray, extradata);
    QFETCH(QByteArray, packet);
    QFETCH(QByteArray, stored);
    StreamFixture h264(AV_CODEC_ID_H264, kHundredNs, extradata);
    TaroSsfFragment fragment;
    fragment.convertAnnexB(h264.stream, makePacket(packet, 0, 400000, true).get());
    QCOMPARE(fragment.payload.toHex(), stored.toHex());
    QCOMPARE(fragment.samples.size(), 1);
    // The sample size has to be that of the converted data: 13 bytes in the first row, although
    // the packet had 12.
    QCOMPARE(fragment.samples.first().size, stored.size());
    QCOMPARE(fragment.samples.first().flags, kSsfKeyFrameFlags);
}

void TestSsfFragment::adtsIsRefusedOnItsSyncWord_data()
{
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<bool>("taken");
    // Twelve set bits make the ADTS sync word, so the low half of the second byte does not matter:
    // f0, f1 and f9 are all refused, while e0 lacks one of the bits.
    QTest::newRow("ff f1") << QByteArray::fromHex("fff15080") << false;
    QTest::newRow("ff f0") << QByteArray::fromHex("fff05080") << false;
    QTest::newRow("ff f9") << QByteArray::fromHex("fff95080") << false;
    QTest::newRow("ff e0") << QByteArray::fromHex("ffe05080") << true;
    QTest::newRow("fe f1") << QByteArray::fromHex("fef15080") << true;
    // The sync word alone, with no header behind it, is too short to count as ADTS and is stored
    // like any other data.
    QTest::newRow("two bytes ff f1") << QByteArray::fromHex("fff1") << true;
    QTest::newRow("raw access unit") << QByteArray::fromHex("21100480") << true;
}

void TestSsfFragment::adtsIsRefusedOnItsSyncWord()
{
    QFETCH(QByteArray, packet);
    QFETCH(bool, taken);
    StreamFixture aac(AV_CODEC_ID_AAC, AVRational { 1, 48000 });
    TaroSsfFragment fragment;
    fragment.addAacSample(aac.stream, makePacket(packet, 0, 1024).get());
    QCOMPARE(fragment.samples.size(), taken ? 1 : 0);
    QCOMPARE(fragment.payload, taken ? packet : QByteArray());
    // Refused or not, the packet made the fragment an audio fragment.
    QVERIFY(!fragment.video);
}

// Once a fragment has a sample, its kind is fixed. Packets for the other kind are dropped, and so
// are packets of a codec that the called method does not handle, without touching samples, payload
// or duration.
void TestSsfFragment::packetsOfTheOtherKindChangeNothing()
{
    StreamFixture h264(AV_CODEC_ID_H264, kHundredNs);
    StreamFixture aac(AV_CODEC_ID_AAC, kHundredNs);
    StreamFixture mp3(AV_CODEC_ID_MP3, kHundredNs);

    TaroSsfFragment video;
    video.convertAnnexB(h264.stream, makePacket("abc", 0, 400000, true).get());
    video.addAacSample(aac.stream, makePacket("def", 400000, 400000).get());
    video.addAacSample(mp3.stream, makePacket("ghi", 400000, 400000).get());
    QCOMPARE(video.samples.size(), 1);
    QCOMPARE(video.payload, QByteArray("abc"));
    QCOMPARE(video.duration, 400000);

    TaroSsfFragment audio;
    audio.addAacSample(aac.stream, makePacket("def", 0, 400000).get());
    audio.convertAnnexB(h264.stream, makePacket("abc", 400000, 400000, true).get());
    audio.convertAnnexB(mp3.stream, makePacket("abc", 400000, 400000, true).get());
    QCOMPARE(audio.samples.size(), 1);
    QCOMPARE(audio.payload, QByteArray("def"));
    QVERIFY(!audio.video);
}

// Until it is closed, a fragment's last sample has the length its packet gave. closeAt stretches
// it to the given end: 900000 - 400000 = 500000. A second call changes nothing, even with a later
// end.
void TestSsfFragment::closingSetsTheLastSampleOnce()
{
    StreamFixture h264(AV_CODEC_ID_H264, kHundredNs);
    TaroSsfFragment fragment;
    fragment.convertAnnexB(h264.stream, makePacket("a", 0, 400000, true).get());
    fragment.convertAnnexB(h264.stream, makePacket("b", 400000, 400000).get());
    QCOMPARE(fragment.duration, 800000);
    fragment.closeAt(900000);
    QCOMPARE(fragment.samples.at(1).duration, 500000);
    QCOMPARE(fragment.duration, 900000);
    fragment.closeAt(1200000);
    QCOMPARE(fragment.samples.at(1).duration, 500000);
    QCOMPARE(fragment.duration, 900000);
    QCOMPARE(fragment.samples.at(0).flags, kSsfKeyFrameFlags);
    QCOMPARE(fragment.samples.at(1).flags, kSsfOtherFrameFlags);
}

// continueFrom only proposes a start, 0 + 80000000 here. The first packet's decode time replaces
// it, so a gap in the stream shows in the times: 729000 / 90000 = 8.1 s, or 81000000.
void TestSsfFragment::firstPacketSetsTheStartAndNegativeTimesCountAsZero()
{
    StreamFixture h264(AV_CODEC_ID_H264, AVRational { 1, 90000 });
    TaroSsfFragment previous;
    previous.start = 0;
    previous.duration = 80000000;
    TaroSsfFragment fragment;
    fragment.continueFrom(previous);
    QCOMPARE(fragment.start, 80000000);
    // 8.1 s in 1/90000, with a presentation 0.08 s later.
    fragment.convertAnnexB(h264.stream, makePacket("a", 729000, 3600, true, 736200).get());
    QCOMPARE(fragment.start, 81000000);
    QCOMPARE(fragment.samples.first().duration, 400000);
    // The distance from decoding to showing: 736200 - 729000 = 7200 ticks, which is 0.08 s.
    QCOMPARE(fragment.samples.first().compositionOffset, 800000);

    TaroSsfFragment early;
    early.convertAnnexB(h264.stream, makePacket("a", -7200, 3600, true).get());
    QCOMPARE(early.start, 0);
    TaroSsfFragment missing;
    // The decode time is missing here and only the presentation time is given; the start is 0 all
    // the same.
    missing.convertAnnexB(h264.stream, makePacket("a", AV_NOPTS_VALUE, 3600, true, 0).get());
    QCOMPARE(missing.start, 0);
}

// Times below 0 count as 0, so the first two packets, at -1024 and 0, begin at the same moment.
// The plain difference between them would give the first sample no length at all.
void TestSsfFragment::noSampleLastsZero()
{
    // FFmpeg's AAC encoder stamps its first packet one frame before 0.
    StreamFixture aac(AV_CODEC_ID_AAC, AVRational { 1, 48000 });
    TaroSsfFragment fragment;
    fragment.addAacSample(aac.stream, makePacket("a", -1024, 1024).get());
    fragment.addAacSample(aac.stream, makePacket("b", 0, 1024).get());
    fragment.addAacSample(aac.stream, makePacket("c", 1024, 1024).get());
    // Closing at the end already reached must not shrink the last sample to nothing either.
    fragment.closeAt(fragment.start + fragment.duration);
    for (const TaroSsfSample &sample : qAsConst(fragment.samples))
        QVERIFY2(sample.duration > 0, qPrintable(QString::number(sample.duration)));
    // The packet's own length, 1024 / 48000 s = 213333.3 units, rounded down.
    QCOMPARE(fragment.samples.at(0).duration, 213333);
}

// The lead is the delay that keeps decode times from falling below 0 and pictures from being due
// before they are decoded. The rows fit the larger of pts - dts and -dts, and never less than 0:
// for -7200 and 0 both are 7200 ticks, or 800000.
void TestSsfFragment::leadIsTheFirstPacketsTimeBeforeItsDecoding_data()
{
    QTest::addColumn<qint64>("dts");
    QTest::addColumn<qint64>("pts");
    QTest::addColumn<qint64>("lead");
    // In 1/90000: 3600 is 40 ms.
    QTest::newRow("two B-frames of reordering") << qint64(-7200) << qint64(0) << qint64(800000);
    QTest::newRow("reordering from a later start")
        << qint64(3600) << qint64(10800) << qint64(800000);
    // Shown as soon as it is decoded, so pts - dts is 0. The lead comes only from the 3600 ticks
    // before 0.
    QTest::newRow("priming before 0") << qint64(-3600) << qint64(-3600) << qint64(400000);
    QTest::newRow("decoded when shown") << qint64(0) << qint64(0) << qint64(0);
    QTest::newRow("after 0") << qint64(3600) << qint64(3600) << qint64(0);
    // Without a decode time there is nothing to measure from, so the lead is 0.
    QTest::newRow("no decode time") << qint64(AV_NOPTS_VALUE) << qint64(3600) << qint64(0);
}

void TestSsfFragment::leadIsTheFirstPacketsTimeBeforeItsDecoding()
{
    QFETCH(qint64, dts);
    QFETCH(qint64, pts);
    QFETCH(qint64, lead);
    StreamFixture h264(AV_CODEC_ID_H264, AVRational { 1, 90000 });
    const Packet packet = makePacket("a", dts, 3600, true, pts);
    packet->dts = dts;
    QCOMPARE(decodeLead(h264.stream, packet.get(), kSsfTimescale), lead);
}

// Checks that one lead, applied to the whole stream, moves every picture by the same amount and
// leaves the spacing and the order of showing alone.
void TestSsfFragment::reorderedPicturesKeepTheirLengthAndOrder()
{
    // x264's order with pyramid B-frames: I0 P4 B2 b1 b3, decoded from two pictures before 0
    // (40 ms pictures in 1/90000), without durations of their own.
    StreamFixture h264(AV_CODEC_ID_H264, AVRational { 1, 90000 });
    const qint64 frame = 3600;
    // Pairs of decode and presentation time, counted in pictures. The rows run in decode order, as
    // an encoder hands them out.
    const QList<QPair<qint64, qint64>> order
        = { { -2, 0 }, { -1, 4 }, { 0, 2 }, { 1, 1 }, { 2, 3 }, { 3, 5 } };
    // Negative means not yet measured, as 0 is a valid lead. It is taken from the first packet
    // only; measuring it anew for each packet would shift the pictures against each other.
    qint64 lead = -1;
    TaroSsfFragment fragment;
    for (const auto &times : order) {
        const Packet packet
            = makePacket("a", times.first * frame, 0, times.second == 0, times.second * frame);
        if (lead < 0)
            lead = decodeLead(h264.stream, packet.get(), kSsfTimescale);
        fragment.convertAnnexB(h264.stream, packet.get(), lead);
    }
    // Closed where the key frame of 8 s would be decoded: at its own time.
    fragment.closeAt(80000000);
    QCOMPARE(fragment.start, 0);
    QList<qint64> shown;
    qint64 decode = fragment.start;
    for (int i = 0; i < fragment.samples.size(); ++i) {
        const TaroSsfSample &sample = fragment.samples.at(i);
        // The packets have a duration of 0, so each length has to come from the next packet's
        // decode time. The last sample has no next one and is checked after the loop.
        if (i + 1 < fragment.samples.size())
            QCOMPARE(sample.duration, 400000);
        QVERIFY2(sample.compositionOffset >= 0, qPrintable(QString::number(i)));
        // A player's own sum: the lengths of the samples before plus the offset. For the second
        // packet that is 400000 + 5 * 400000 = 2400000, its fourth picture place plus the lead of
        // two.
        shown << decode + sample.compositionOffset;
        decode += sample.duration;
    }
    std::sort(shown.begin(), shown.end());
    // Every picture at its time, all of them two pictures late.
    QCOMPARE(shown, QList<qint64>({ 800000, 1200000, 1600000, 2000000, 2400000, 2800000 }));
    // Five samples of 400000 come before it, so closing at 80000000 leaves 78000000 for the last
    // one.
    QCOMPARE(fragment.samples.last().duration, 80000000 - 5 * 400000);
    // Written as version 0: every offset reads as the unsigned number it is.
    const QByteArray bytes = serialised(fragment);
    QCOMPARE(u32At(bytes, 56), 0x000B05u);
    // The first entry begins at 72, and its composition offset follows 4 bytes of duration and 4
    // of size.
    QCOMPARE(u32At(bytes, 72 + 8), 800000u);
}

// The track and the kind carry over, the sequence number goes up by one, and samples, payload and
// duration start empty. The start is where the previous fragment ended: 80000000 + 79000000 =
// 159000000.
void TestSsfFragment::continuationFollowsThePrevious()
{
    TaroSsfFragment previous;
    previous.trackId = 2;
    previous.sequenceNumber = 4;
    previous.video = false;
    previous.start = 80000000;
    previous.duration = 79000000;
    previous.samples << TaroSsfSample { 1, 1, kSsfAacSampleFlags, 0 };
    previous.payload = "x";
    TaroSsfFragment next;
    next.continueFrom(previous);
    QCOMPARE(next.trackId, 2u);
    QCOMPARE(next.sequenceNumber, 5u);
    QVERIFY(!next.video);
    QCOMPARE(next.start, 159000000);
    QCOMPARE(next.duration, 0);
    QVERIFY(next.samples.isEmpty());
    QVERIFY(next.payload.isEmpty());
    QCOMPARE(next.timescale, 10000000);
}

void TestSsfFragment::privateDataOfAvcCAndAnnexBAgree_data()
{
    QTest::addColumn<QByteArray>("extradata");
    QTest::addColumn<QByteArray>("expected");
    const QByteArray both = QByteArray::fromHex("000000016742c01e0000000168ce3880");
    // In avcC the low five bits of e1 count one SPS, 0004 is its length, 01 counts one PPS and the
    // next 0004 is that one's length. The result has both behind 4-byte start codes, whatever form
    // they came in.
    QTest::newRow("avcC") << QByteArray::fromHex("0142c01effe100046742c01e01000468ce3880") << both;
    QTest::newRow("annex b, 4-byte start codes") << both << both;
    QTest::newRow("annex b, 3-byte start codes")
        << QByteArray::fromHex("0000016742c01e00000168ce3880") << both;
    // The units begin with 67, 06, 67 and 68. The SEI is left out, and the second SPS, 67 67 42 c0
    // 1e, replaces the first.
    QTest::newRow("annex b, SEI and two SPS: the last wins")
        << QByteArray::fromHex("00000001670000000001060500000001676742c01e0000000168ce3880")
        << QByteArray::fromHex("00000001676742c01e0000000168ce3880");
    QTest::newRow("avcC, two SPS: the last wins")
        << QByteArray::fromHex("0142c01effe20002676700046742c01e01000468ce3880") << both;
    // The SPS claims 0x40 = 64 bytes, more than are left. Damaged extradata gives an empty result,
    // not the part that could be read.
    QTest::newRow("avcC entry running past the end")
        << QByteArray::fromHex("0142c01effe100406742c01e01000468ce3880") << QByteArray();
    QTest::newRow("avcC PPS running past the end")
        << QByteArray::fromHex("0142c01effe100046742c01e01001068ce3880") << QByteArray();
    // The count of PPS is 00. A decoder needs both sets, so an SPS alone gives nothing, here as in
    // the Annex B row below.
    QTest::newRow("avcC without PPS")
        << QByteArray::fromHex("0142c01effe100046742c01e00") << QByteArray();
    QTest::newRow("annex b without PPS") << QByteArray::fromHex("000000016742c01e") << QByteArray();
    QTest::newRow("nothing") << QByteArray() << QByteArray();
}

void TestSsfFragment::privateDataOfAvcCAndAnnexBAgree()
{
    QFETCH(QByteArray, extradata);
    QFETCH(QByteArray, expected);
    QCOMPARE(TaroSsfMedia::videoPrivateData(extradata).toHex(), expected.toHex());
}

TARO_TEST_MAIN(TestSsfFragment)
#include "tst_ssffragment.moc"
