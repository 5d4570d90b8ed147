/*
 * The tests drive TaroAvInput over media files made on the spot, by the ffmpeg tool through
 * makeClip() or byte by byte where that tool cannot write the case. A test usually builds a path
 * with a helper from the unnamed namespace, opens an input on it, opens the decoders, then decodes
 * or seeks and compares times, streams, metadata and log messages. RecordingTrack stands in for a
 * subtitle renderer, and QueueInput allows frames to be queued without a file. The tests of large
 * tags and pictures also measure what opening costs in memory, and for tags in processor time. The
 * media engine is initialised once, before the first test.
 */
#include "av/taroavengine.h"
#include "av/taroavinput.h"
#include "av/taroavstreamchooser.h"
#include "av/tarosubtitletrack.h"
#include "support/taroid3fixtures.h"
#include "support/taromediafixtures.h"
#include "support/tarorecordinglogger.h"
#include "support/tarotestenv.h"

#include <QtTest>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

using namespace TaroMediaFixtures;

namespace {

const QStringList kVideo { "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=2" };
// x264's ultrafast preset uses no B-frames, so pictures are stored in the order they are shown.
// The tests that need reordered pictures name their own encoder options instead.
const QStringList kX264 { "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p" };

// Records what the input hands to a subtitle track.
class RecordingTrack : public TaroAvSubtitleTrack
{
public:
    // One "name value" string for each encoding, language and format call, in the order they came.
    QStringList calls;
    QStringList attachments;
    QByteArray header;
    int decoded = 0;
    int texts = 0;
    // Start times in seconds, from decoded subtitles and from plain text alike, so a test need not
    // know which way the input took.
    QList<double> starts;

    void setEncoding(const QString &encoding) override { calls << "encoding " + encoding; }
    void setLanguage(const QString &language) override { calls << "language " + language; }
    // An empty name is refused and any other accepted; the call is recorded in both cases.
    bool setFormat(const QString &name) override
    {
        calls << "format " + name;
        return !name.isEmpty();
    }
    // The last field is 1 for data of more than 1000 bytes and 0 otherwise. That tells a real font
    // from a 64-byte dummy without tying a test to the exact size of an installed font: "font/ttf
    // DejaVuSans.ttf 1" against "font/ttf font0.ttf 0".
    bool addAttachment(const QByteArray &data, const QString &mime, const QString &file) override
    {
        attachments << mime + " " + file + " " + QString::number(data.size() > 1000);
        return true;
    }
    bool loadHeader(const QByteArray &bytes) override
    {
        header = bytes;
        return true;
    }
    void addDecoded(const AVSubtitle *subtitle, const TaroAvCodec *) override
    {
        ++decoded;
        // FFmpeg gives the subtitle's pts in microseconds and its display start in milliseconds
        // after that. A pts of 1000000 with a display start of 500 is recorded as 1.5 s.
        starts << subtitle->pts / 1000000.0 + subtitle->start_display_time / 1000.0;
    }
    void addText(double start, double, const QByteArray &) override
    {
        ++texts;
        starts << start;
    }
};

// Gives the tests the frame queues to fill directly.
class QueueInput : public TaroAvInput
{
public:
    // The URL is empty because nothing is opened: ordersQueuedFrames() fills the two queues
    // itself. The using declarations below make them reachable from the test.
    QueueInput()
        : TaroAvInput(QUrl())
    {
    }
    using TaroAvInput::m_pictureQueue;
    using TaroAvInput::m_sampleQueue;
};

QString threeAudioClip()
{
    // Each input has one stream and they are mapped in order, so the video is stream 0, the
    // English tracks are 1 and 2 and the French one is 3; the tests name the streams by these
    // indexes. Without the -map options ffmpeg would keep a single audio stream.
    return makeClip("three-audio.mkv",
        kVideo
            + QStringList { "-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-f", "lavfi",
                "-i", "sine=frequency=550:duration=2", "-f", "lavfi", "-i",
                "sine=frequency=660:duration=2", "-map", "0", "-map", "1", "-map", "2", "-map", "3",
                "-metadata:s:a:0", "language=eng", "-metadata:s:a:1", "language=eng",
                "-metadata:s:a:2", "language=fre" }
            + kX264 + QStringList { "-c:a", "aac", "-b:a", "48k" });
}

QString lateAudioClip(const QString &delay)
{
    // -itsoffset shifts only the input that follows it, so the sound starts `delay` seconds after
    // the picture. The delay is part of the file name, which keeps clips with different delays
    // apart. A key picture comes at least every 10 pictures, or 0.4 s, and PCM adds no encoder
    // delay that would move the start of the sound.
    return makeClip("late-audio-" + delay + ".mkv",
        kVideo
            + QStringList { "-itsoffset", delay, "-f", "lavfi", "-i",
                "sine=frequency=440:sample_rate=48000:duration=2", "-map", "0", "-map", "1", "-g",
                "10" }
            + kX264 + QStringList { "-c:a", "pcm_s16le" });
}

// Opening a file whose tags would inflate to gigabytes in FFmpeg: what it may cost.
constexpr double kTagBombMegabytes = 200.0;
// CPU time of the opening thread: other work on a busy machine stretches the wall clock, not it.
constexpr qint64 kTagBombMilliseconds = 1000;
// A synchsafe inflated size stops one byte short of 256 MiB.
constexpr qint64 kBombFrameBytes = (qint64(1) << 28) - 1;
// What FFmpeg may inflate from a file's leading tags before they are kept from it.
constexpr quint32 kTagInflateBudget = 16 * 1024 * 1024;

// 5 s of MP3 without a tag of its own: VBR with its Xing header, or CBR without one.
QString vbrMp3()
{
    // With -id3v2_version 0 ffmpeg writes no ID3v2 tag, so the tags a test puts in front are the
    // only ones at the start of the file.
    return makeClip("sine5-vbr.mp3",
        { "-f", "lavfi", "-i", "sine=duration=5", "-c:a", "libmp3lame", "-q:a", "5",
            "-id3v2_version", "0" });
}

QString cbrMp3()
{
    // Without a Xing header the file does not state its length, which has to be worked out from
    // the number of bytes and the bit rate.
    return makeClip("sine5-cbr.mp3",
        { "-f", "lavfi", "-i", "sine=duration=5", "-c:a", "libmp3lame", "-b:a", "64k",
            "-id3v2_version", "0", "-write_xing", "0" });
}

// A picture of about 2 MB, as a scanned cover may be.
QString largeCover()
{
    // Random noise hardly compresses, so the PNG stays near the raw size of 1024 x 800 x 3 =
    // 2457600 bytes. A plain picture would shrink to a few kilobytes.
    return makeClip("noise.png",
        { "-f", "lavfi", "-i", "color=c=gray:s=1024x800,format=rgb24,noise=alls=100:allf=u",
            "-frames:v", "1" });
}

// A file that cannot be opened reads as empty, just as an empty file does. The functions below
// that build on a clip check the content and give up on it.
QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// `front` (tags) followed by the bytes of `audio`, as a file of the data root; empty on failure.
QString withTagsInFront(const QString &name, const QByteArray &front, const QString &audio)
{
    // The tags and the audio go out in one write whose count is compared with both sizes together,
    // so a short write yields an empty path and not a truncated file.
    const QByteArray content = contentOf(audio);
    const QString path = TaroTest::dataRoot() + "/" + name;
    QFile file(path);
    if (content.isEmpty() || !file.open(QIODevice::WriteOnly)
        || file.write(front + content) != front.size() + content.size())
        return QString();
    return path;
}

// An uncompressed front cover frame of a 2.3 tag.
QByteArray coverFrame(const QByteArray &png)
{
    // The frame body is a text encoding byte, the MIME type with its terminating zero, picture
    // type 3 for a front cover, an empty description, which is just its terminating zero, and then
    // the image itself.
    const QByteArray body = QByteArray(1, '\0') + "image/png" + '\0' + '\3' + '\0' + png;
    // Version 2.3 writes frame sizes as plain big-endian numbers, eight bits to a byte: 300
    // becomes 00 00 01 2C. Version 2.4 uses only seven bits of each byte, so this frame belongs in
    // a 2.3 tag alone.
    QByteArray size(4, '\0');
    for (int i = 0; i < 4; ++i)
        size[i] = char(quint32(body.size()) >> (24 - 8 * i));
    return "APIC" + size + QByteArray(2, '\0') + body;
}

// 5 s of PCM in a WAV (RIFF, or RF64 with `wide`) or an AIFF file, without tags of its own.
QString pcmClip(const QString &suffix, bool wide = false)
{
    // These options keep ffmpeg from writing metadata of its own, such as the encoder's name, so a
    // chunk added later is the only source of tags.
    QStringList arguments { "-f", "lavfi", "-i", "sine=duration=5:sample_rate=8000", "-fflags",
        "+bitexact", "-map_metadata", "-1" };
    if (wide)
        arguments << "-rf64" << "always";
    // The "-rf64" in the name keeps the two WAV variants in separate files, as both end in .wav.
    return makeClip(QStringLiteral("sine5%1.%2").arg(wide ? "-rf64" : "", suffix), arguments);
}

QByteArray le64(quint64 value)
{
    // The low byte comes first, since the cast to char keeps the lowest eight bits of each shift:
    // 52 becomes 34 00 00 00 00 00 00 00.
    QByteArray bytes(8, '\0');
    for (int i = 0; i < 8; ++i)
        bytes[i] = char(value >> (8 * i));
    return bytes;
}

// 4 s of DSD silence in a DSF file without tags (the ffmpeg tool writes no DSF).
QString dsfClip()
{
    constexpr quint32 kRate = 2822400;
    constexpr quint32 kBlock = 4096; // bytes of one channel in a row
    // 345 blocks x 4096 bytes x 8 bits are 11304960 samples per channel, which at 2822400 a second
    // last about 4.005 s.
    constexpr int kBlocks = 345; // per channel: 4 s of 1-bit samples
    const QString path = TaroTest::dataRoot() + "/silence.dsf";
    // The 52 counts the whole chunk: 4 bytes of name, 8 of size, six 4-byte fields, the 8-byte
    // sample count and two more 4-byte fields. Adding or dropping a field means changing this
    // number too.
    QByteArray format = QByteArray("fmt ") + le64(52);
    // The fields are copied in the machine's own byte order, which is the order the format wants
    // on a little-endian host.
    for (quint32 field : { 1u, 0u, 2u, 2u, kRate, 1u })
        format += QByteArray(reinterpret_cast<const char *>(&field), 4);
    format += le64(quint64(kBlock) * 8 * kBlocks);
    for (quint32 field : { kBlock, 0u })
        format += QByteArray(reinterpret_cast<const char *>(&field), 4);
    const QByteArray samples(int(kBlock) * 2 * kBlocks, '\x69');
    const QByteArray data = QByteArray("data") + le64(12 + quint64(samples.size())) + samples;
    // The header is 28 bytes long: the name and three 8-byte numbers, which are its own size, the
    // size of the file and the position of the tags. That last one is zero here, for no tags;
    // withChunksAppended() overwrites the last two when it adds some.
    const QByteArray file = QByteArray("DSD ") + le64(28) + le64(28 + format.size() + data.size())
        + le64(0) + format + data;
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(file) != file.size())
        return QString();
    return path;
}

// A RIFF (little-endian sizes) or AIFF (big-endian) chunk, padded to an even length.
QByteArray chunk(const char (&id)[5], const QByteArray &body, bool bigEndian)
{
    // The loop yields the size from its highest byte down. A body of 300 bytes is stored as 00 00
    // 01 2C for AIFF, and from the last position backwards as 2C 01 00 00 for RIFF.
    QByteArray size(4, '\0');
    for (int i = 0; i < 4; ++i)
        size[bigEndian ? i : 3 - i] = char(quint32(body.size()) >> (24 - 8 * i));
    // The size leaves out the padding byte: a body of 5 bytes takes 4 + 4 + 5 + 1 = 14 bytes in
    // the file but states 5. A reader rounds up by itself to find the next chunk.
    return QByteArray(id, 4) + size + body + QByteArray(body.size() % 2, '\0');
}

// `audio` with `chunks` after its own, as a file of the data root; empty on failure. The size in
// a RIFF or FORM header grows with them (RF64 keeps its sizes elsewhere); a DSF file's header
// grows and points to them as its tags.
QString withChunksAppended(const QString &name, const QString &audio, const QByteArray &chunks)
{
    QByteArray content = contentOf(audio);
    // 28 bytes is the length of a DSF header, the longest of the headers changed below, so the
    // writes at fixed offsets stay inside the content. A clip that could not be read is empty and
    // ends here too.
    if (content.size() < 28)
        return QString();
    const int start = content.size();
    content += chunks;
    // The size in a RIFF or FORM header does not count the 8 bytes that hold the name and the size
    // itself.
    const quint32 size = quint32(content.size() - 8);
    const bool form = content.startsWith("FORM");
    if (form || content.startsWith("RIFF")) {
        for (int i = 0; i < 4; ++i)
            content[4 + (form ? i : 3 - i)] = char(size >> (24 - 8 * i));
    } else if (content.startsWith("DSD ")) {
        // The 16 bytes from offset 12 are the size of the file and the position of its tags. They
        // are replaced by as many bytes, so nothing behind them moves. `start` is the old length,
        // which is where the added bytes begin.
        content.replace(12, 16, le64(quint64(content.size())) + le64(quint64(start)));
    }
    const QString path = TaroTest::dataRoot() + "/" + name;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return QString();
    return path;
}

// An EBML element with an eight-byte size.
QByteArray ebml(const QByteArray &id, const QByteArray &payload)
{
    // The leading 01 announces a size eight bytes long, of which the other seven hold the number:
    // a payload of 8 bytes gets 01 00 00 00 00 00 00 08. EBML allows shorter forms, but with a
    // fixed width elements nest without any calculation.
    QByteArray size(8, '\0');
    size[0] = '\x01';
    for (int i = 1; i < 8; ++i)
        size[i] = char(quint64(payload.size()) >> (8 * (7 - i)));
    return id + size + payload;
}

QByteArray ebmlUint(const QByteArray &id, quint64 value)
{
    // The number takes all eight bytes, high byte first, however small it is. The same function
    // can therefore also write the bits of a double.
    QByteArray bytes(8, '\0');
    for (int i = 0; i < 8; ++i)
        bytes[i] = char(value >> (8 * (7 - i)));
    return ebml(id, bytes);
}

// A Matroska file of `audio` PCM and `subtitles` SubRip tracks and not one block: no stream has
// a start time (the ffmpeg tool writes no such file).
QString tracksWithoutStartTime(int audio, int subtitles)
{
    const QByteArray header = ebml("\x1a\x45\xdf\xa3",
        ebmlUint("\x42\x86", 1) + ebmlUint("\x42\xf7", 1) + ebmlUint("\x42\xf2", 4)
            + ebmlUint("\x42\xf3", 8) + ebml("\x42\x82", "matroska") + ebmlUint("\x42\x87", 4)
            + ebmlUint("\x42\x85", 2));
    QByteArray entries;
    // The tracks count from 1, so n is non-zero and different for each. Audio tracks come first,
    // which makes FFmpeg's stream indexes 0 to audio - 1 sound and the rest subtitles;
    // opensStreamsWithoutStartTime() relies on that.
    for (int n = 1; n <= audio + subtitles; ++n) {
        QByteArray entry = ebmlUint("\xd7", quint64(n)) + ebmlUint("\x73\xc5", quint64(n));
        if (n <= audio) {
            const double rate = 8000.0;
            quint64 bits = 0;
            // Matroska stores the sampling rate as a floating-point number. Its bits are copied
            // unchanged into an integer, so that ebmlUint() can write them high byte first; a cast
            // would convert the value instead.
            std::memcpy(&bits, &rate, sizeof bits);
            entry += ebmlUint("\x83", 2) + ebml("\x86", "A_PCM/INT/LIT")
                + ebml("\xe1",
                    ebmlUint("\xb5", bits) + ebmlUint("\x9f", 1) + ebmlUint("\x62\x64", 16));
        } else {
            entry += ebmlUint("\x83", 0x11) + ebml("\x86", "S_TEXT/UTF8");
        }
        entries += ebml("\xae", entry);
    }
    // The last element holds a single number and no block, so no packet exists from which FFmpeg
    // could learn a start time.
    const QByteArray segment = ebml("\x15\x49\xa9\x66", ebmlUint("\x2a\xd7\xb1", 1000000))
        + ebml("\x16\x54\xae\x6b", entries) + ebml("\x1f\x43\xb6\x75", ebmlUint("\xe7", 0));
    const QByteArray file = header + ebml("\x18\x53\x80\x67", segment);
    const QString path = TaroTest::dataRoot()
        + QStringLiteral("/no-start-%1a-%2s.mkv").arg(audio).arg(subtitles);
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(file) != file.size())
        return QString();
    return path;
}

// `flac` with `count` front covers of `bytes` each after its stream information, their data
// holes of a sparse file; empty on failure.
QString withFlacPictures(const QString &name, const QString &flac, int count, quint32 bytes)
{
    const QByteArray content = contentOf(flac);
    // 42 bytes are the "fLaC" marker, a 4-byte block header and the 34 bytes of stream
    // information. The top bit of byte 4 marks the last metadata block; if it were set, a reader
    // would take the inserted pictures for audio, so such a file is refused.
    if (!content.startsWith("fLaC") || content.size() < 42 || (uchar(content.at(4)) & 0x80))
        return QString();
    // A block's length is 24 bits, high byte first. The usual 34 gives 8 + 34 = 42, the place
    // where the pictures go in.
    const int infoEnd = 8 + ((uchar(content.at(5)) << 16) | (uchar(content.at(6)) << 8)
                                | uchar(content.at(7)));
    const QByteArray mime("image/png");
    QByteArray head;
    for (quint32 field : { 3u, quint32(mime.size()) })
        head += TaroId3Fixtures::be32(field);
    head += mime;
    // The fields are an empty description, a size of 1 x 1 pixels, 24 bits a pixel, no palette and
    // the length of the image data. Nothing depends on the image being a real PNG.
    for (quint32 field : { 0u, 1u, 1u, 24u, 0u, bytes })
        head += TaroId3Fixtures::be32(field);
    const QString path = TaroTest::dataRoot() + "/" + name;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content.left(infoEnd)) != infoEnd)
        return QString();
    const quint32 size = quint32(head.size()) + bytes;
    for (int i = 0; i < count; ++i) {
        // The length field has 24 bits, so the top byte of the 32-bit number is dropped and `size`
        // must stay below 16 MiB. The 15 MiB pictures used here come to 15728640 + 41 = 15728681
        // bytes, which fits under 16777216.
        const QByteArray blockHead = QByteArray(1, '\x06') + TaroId3Fixtures::be32(size).mid(1);
        // The image data is skipped and not written, so it takes next to no disk space and reads
        // back as zeros. The file only grows over the last hole when the rest of the FLAC is
        // written after the loop.
        if (file.write(blockHead + head) != blockHead.size() + head.size()
            || !file.seek(file.pos() + bytes))
            return QString();
    }
    const QByteArray rest = content.mid(infoEnd);
    return file.write(rest) == rest.size() ? path : QString();
}

// For a context that was allocated and never opened on a file: it is freed with
// avformat_free_context(), as there is no input to close.
struct FormatContextDeleter
{
    void operator()(AVFormatContext *context) const { avformat_free_context(context); }
};

// The length in seconds, or 0 when the probe reports none, since a missing entry converts to 0.
// keepsInflatingTagsFromFfmpeg() therefore checks that it is above 4.9 before comparing anything
// with it.
double probedDuration(const QString &path)
{
    return probe(path).value("format").toMap().value("duration").toDouble();
}

TaroAvPicture allocatePicture(double time)
{
    return TaroAvPicture::allocate(time, 16, 16, 0);
}

TaroAvSamples allocateSamples(double time)
{
    return TaroAvSamples::allocate(time, 3, 2, 48000, 1, 16);
}

} // namespace

// A slot whose name ends in _data fills a table, and Qt Test runs the slot without that ending
// once for each row. Each test makes its own input, so what they share is the engine and the clips
// in the data root.
class TestInput : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void choosesAudioByLanguage_data();
    void choosesAudioByLanguage();
    void listsSelectableTracks();
    void selectsAnotherStream();
    void neverListsAttachedPicture();
    void choosesHearingImpairedOnlyVideo();
    void opensStreamsWithoutStartTime_data();
    void opensStreamsWithoutStartTime();
    void ordersStreamsOnOneClock();
    void opensSubtitleOnlyFile();
    void failsWithoutUsableStream();
    void reportsDurations_data();
    void reportsDurations();
    void ordersQueuedFrames();
    void stampsPicturesInOrder();
    void deliversEveryFrameOfBFrameClip();
    void decodingThreadsGiveTheSamePictures();
    void seekToCurrentPositionOnlyEmptiesQueues();
    void seeksInEachMode_data();
    void seeksInEachMode();
    void alignsAfterSeek_data();
    void alignsAfterSeek();
    void seeksAudioOnly();
    void refusesPlaylistInDisguise_data();
    void refusesPlaylistInDisguise();
    void handsAssStreamToTrack();
    void leavesFontsPastBudgetOut();
    void endsReadsWhenStopped();
    void refusesFileReadingPastOpeningBudget_data();
    void refusesFileReadingPastOpeningBudget();
    void readsMetadataAndFormat();
    void keepsInflatingTagsFromFfmpeg_data();
    void keepsInflatingTagsFromFfmpeg();
    void readsOrdinaryTagsAsBefore_data();
    void readsOrdinaryTagsAsBefore();
    void hidesInflatingTagChunksFromFfmpeg_data();
    void hidesInflatingTagChunksFromFfmpeg();
    void readsOrdinaryTagChunksAsBefore_data();
    void readsOrdinaryTagChunksAsBefore();
};

void TestInput::initTestCase()
{
    initMediaEngine();
}

void TestInput::choosesAudioByLanguage_data()
{
    QTest::addColumn<QStringList>("preferences");
    QTest::addColumn<int>("chosen");
    // The number is the expected stream index in threeAudioClip(). "eng" goes to the first of two
    // English tracks, while "eng#3" goes to stream 3, the third audio track, although that one is
    // tagged French. "!" ends on stream 1, just as an empty list does.
    QTest::newRow("fre") << QStringList { "fre" } << 3;
    QTest::newRow("eng") << QStringList { "eng" } << 1;
    QTest::newRow("eng#3") << QStringList { "eng#3" } << 3;
    QTest::newRow("refuse") << QStringList { "!" } << 1;
    QTest::newRow("none") << QStringList {} << 1;
    QTest::newRow("fre then eng") << QStringList { "fre", "eng" } << 3;
}

void TestInput::choosesAudioByLanguage()
{
    QFETCH(QStringList, preferences);
    QFETCH(int, chosen);
    const QString path = threeAudioClip();
    QCOMPARE(probeStreams(probe(path), "audio").size(), 3);
    TaroAvInput input(QUrl::fromLocalFile(path));
    input.setStreamPreferences({}, preferences, {});
    QVERIFY(input.open());
    // The tests see the state go from 0 (closed) to 1 once open() succeeds and to 2 once the
    // decoders are open. A failed open() leaves -1.
    QCOMPARE(input.state(), 1);
    QVERIFY(input.audioCodec());
    QCOMPARE(input.audioCodec()->stream()->index, chosen);
    QCOMPARE(input.audioStreams().size(), 1); // the others are alternates and lost
    QVERIFY(input.videoCodec());
    QCOMPARE(input.videoCodec()->width(), 160);
    QVERIFY(input.openDecoders());
    QCOMPARE(input.state(), 2);
    QCOMPARE(input.audioCodec()->language(), chosen == 3 ? QString("fre") : QString("eng"));
}

void TestInput::listsSelectableTracks()
{
    TaroAvInput input(QUrl::fromLocalFile(threeAudioClip()));
    input.setStreamPreferences({}, { "eng" }, {});
    QVERIFY(input.open());
    const QList<TaroAvCodec *> tracks = input.tracks();
    // One video and three audio tracks: the list includes the alternates that audioStreams()
    // leaves out once one of them is chosen.
    QCOMPARE(tracks.size(), 4);
    QCOMPARE(tracks.at(0)->mediaType(), 1);
    QCOMPARE(tracks.at(3)->language(), QStringLiteral("fre"));
    // Asking again must not add the tracks a second time.
    QCOMPARE(input.tracks().size(), 4);
}

void TestInput::selectsAnotherStream()
{
    TaroAvInput input(QUrl::fromLocalFile(threeAudioClip()));
    QVERIFY(input.open());
    QList<TaroAvCodec *> tracks = input.tracks();
    // Without preferences stream 1 would play, so finding index 3 afterwards shows that the
    // selection took effect.
    QVERIFY(input.selectAudioStream(tracks.at(3)));
    QCOMPARE(input.audioCodec()->stream()->index, 3);
    QVERIFY(!input.selectAudioStream(tracks.at(0))); // a video track
    QVERIFY(input.openDecoders());
    QVERIFY(!input.selectAudioStream(nullptr)); // not while decoding
    // Streams can be selected only between open() and openDecoders(). Closing and opening again
    // returns to that point, and the tracks listed before the close are not used after it.
    input.close();
    QVERIFY(input.open());
    // At this stage null is a valid choice and means no sound at all, whereas the same call was
    // refused while the decoders were open.
    QVERIFY(input.selectAudioStream(nullptr));
    QVERIFY(!input.audioCodec());
}

void TestInput::neverListsAttachedPicture()
{
    const QString cover = makeClip(
        "cover.png", { "-f", "lavfi", "-i", "color=c=red:size=32x32", "-frames:v", "1" });
    const QString path = makeClip("with-cover.mkv",
        kVideo + kX264
            + QStringList { "-attach", cover, "-metadata:s:t", "mimetype=image/png",
                "-metadata:s:t", "filename=cover.png" });
    TaroAvInput input(QUrl::fromLocalFile(path));
    QVERIFY(input.open());
    // FFmpeg shows an attached image as a video stream of its own with the attached-picture flag.
    // Counting it would give two video streams here, and a player could end up showing the cover
    // in place of the film.
    QCOMPARE(input.videoStreams().size(), 1);
    QCOMPARE(input.videoCodec()->stream()->index, 0);
    for (TaroAvCodec *track : input.tracks())
        QVERIFY(!(track->stream()->disposition & AV_DISPOSITION_ATTACHED_PIC));
}

void TestInput::choosesHearingImpairedOnlyVideo()
{
    const QString path = makeClip(
        "impaired.mkv", kVideo + kX264 + QStringList { "-disposition:v:0", "hearing_impaired" });
    TaroAvInput input(QUrl::fromLocalFile(path));
    QVERIFY(input.open());
    QVERIFY(input.videoCodec());
    // This also proves that the flag survived the muxing. Without it the test would pass on an
    // ordinary video stream and show nothing.
    QVERIFY(input.videoCodec()->stream()->disposition & AV_DISPOSITION_HEARING_IMPAIRED);
}

void TestInput::opensStreamsWithoutStartTime_data()
{
    // The counts fall on both sides of 16, the length up to which libstdc++'s std::sort uses
    // insertion alone. Beyond it, a comparison that gives contradictory answers, as one on unknown
    // start times easily can, may lead the sort out of its range.
    QTest::addColumn<int>("audio");
    QTest::addColumn<int>("subtitles");
    QTest::newRow("16 subtitles") << 0 << 16;
    QTest::newRow("17 subtitles") << 0 << 17;
    QTest::newRow("60 subtitles") << 0 << 60;
    QTest::newRow("17 audio") << 17 << 0;
    QTest::newRow("60 audio") << 60 << 0;
    QTest::newRow("30 audio, 30 subtitles") << 30 << 30;
}

void TestInput::opensStreamsWithoutStartTime()
{
    QFETCH(int, audio);
    QFETCH(int, subtitles);
    const QString path = tracksWithoutStartTime(audio, subtitles);
    QVERIFY(!path.isEmpty());
    TaroAvInput input(QUrl::fromLocalFile(path));
    QVERIFY(input.open());
    // A kind with no tracks must have no codec: with 0 audio tracks both sides are false.
    QCOMPARE(input.audioCodec() != nullptr, audio > 0);
    QCOMPARE(input.subtitleCodec() != nullptr, subtitles > 0);
    // Any two streams of a kind are alternates here: the first of each kind plays.
    if (audio > 0)
        QCOMPARE(input.audioCodec()->stream()->index, 0);
    if (subtitles > 0)
        QCOMPARE(input.subtitleCodec()->stream()->index, audio);
    QCOMPARE(input.tracks().size(), audio + subtitles);
    QVERIFY(input.openDecoders());
    // The file has no packets, so the first call already reports the end.
    QCOMPARE(input.decodeNext(), int(TaroAvInput::NoFrame));
}

void TestInput::ordersStreamsOnOneClock()
{
    // Start times on several time bases, unknown ones among them; each kind listed on its own.
    struct Stream
    {
        AVMediaType type;
        // Counted in units of `base`, so the raw numbers cannot be compared between streams: 90000
        // at 1/90000 and 1000 at 1/1000 are both 1 s.
        qint64 start;
        AVRational base;
        qint64 duration;
    };
    const Stream streams[] = {
        { AVMEDIA_TYPE_SUBTITLE, AV_NOPTS_VALUE, { 1, 1000 }, AV_NOPTS_VALUE }, // 0
        { AVMEDIA_TYPE_SUBTITLE, 90000, { 1, 90000 }, AV_NOPTS_VALUE }, // 1: 1 s
        { AVMEDIA_TYPE_SUBTITLE, 500, { 1, 1000 }, AV_NOPTS_VALUE }, // 2: 0.5 s
        { AVMEDIA_TYPE_SUBTITLE, AV_NOPTS_VALUE, { 1, 90000 }, AV_NOPTS_VALUE }, // 3
        { AVMEDIA_TYPE_SUBTITLE, 1000, { 1, 1000 }, 2000 }, // 4: 1 s for 2 s
        { AVMEDIA_TYPE_SUBTITLE, 1000, { 1, 1000 }, 1000 }, // 5: 1 s for 1 s
        { AVMEDIA_TYPE_AUDIO, AV_NOPTS_VALUE, { 1, 48000 }, AV_NOPTS_VALUE }, // 6
        { AVMEDIA_TYPE_AUDIO, 48000, { 1, 48000 }, AV_NOPTS_VALUE }, // 7: 1 s
        { AVMEDIA_TYPE_AUDIO, 0, { 1, 1000 }, AV_NOPTS_VALUE }, // 8: 0 s
    };
    // The context is built by hand and has no file behind it; the chooser gets nothing but the
    // stream fields filled in below.
    std::unique_ptr<AVFormatContext, FormatContextDeleter> context(avformat_alloc_context());
    QVERIFY(context);
    for (const Stream &fact : streams) {
        AVStream *stream = avformat_new_stream(context.get(), nullptr);
        QVERIFY(stream);
        stream->codecpar->codec_type = fact.type;
        stream->codecpar->codec_id
            = fact.type == AVMEDIA_TYPE_AUDIO ? AV_CODEC_ID_PCM_S16LE : AV_CODEC_ID_SUBRIP;
        stream->codecpar->sample_rate = 48000;
        av_channel_layout_default(&stream->codecpar->ch_layout, 1);
        stream->start_time = fact.start;
        stream->time_base = fact.base;
        stream->duration = fact.duration;
    }
    const auto indexes = [](const QList<AVStream *> &list) {
        QList<int> result;
        for (const AVStream *stream : list)
            result << stream->index;
        return result;
    };
    const TaroAvStreamChooser chooser(context.get());
    // Stream 2 starts at 0.5 s and comes first. Streams 5, 4 and 1 all start at 1 s and follow by
    // length: 1 s, 2 s, then unknown. Streams 0 and 3 have no start time, so they come last and
    // keep their order in the file.
    QCOMPARE(indexes(chooser.subtitles()), (QList<int> { 2, 5, 4, 1, 0, 3 }));
    // Start times 0 s and 1 s, then the unknown one.
    QCOMPARE(indexes(chooser.audio()), (QList<int> { 8, 7, 6 }));
}

void TestInput::opensSubtitleOnlyFile()
{
    const QString path = TaroTest::dataRoot() + "/only.srt";
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("1\n00:00:01,000 --> 00:00:02,000\nHello\n\n2\n00:00:03,000 --> 00:00:04,000\n"
               "World\n\n");
    file.close();
    TaroAvInput input(QUrl::fromLocalFile(path));
    QVERIFY(input.open());
    QCOMPARE(input.state(), 1);
    QVERIFY(!input.videoCodec());
    QVERIFY(!input.audioCodec());
    QVERIFY(input.subtitleCodec());
    QCOMPARE(input.subtitleCodec()->name(), QStringLiteral("srt"));

    auto *track = new RecordingTrack;
    input.setSubtitleTrack(track, true);
    QVERIFY(input.openDecoders());
    // A single call runs through the whole file, because subtitles are passed on along the way and
    // do not make it return. The track has therefore received both cues by the time 0 comes back.
    QCOMPARE(input.decodeNext(), 0); // subtitles are no frames
    QCOMPARE(track->decoded + track->texts, 2);
    // value(0) yields 0.0 for an empty list, so a missing subtitle fails the comparison instead of
    // reading outside the list.
    QCOMPARE(track->starts.value(0), 1.0);
}

void TestInput::failsWithoutUsableStream()
{
    const QString path = TaroTest::dataRoot() + "/nothing.txt";
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // FFmpeg recognises this text as its own metadata format, so the file has a known format but
    // no stream that could be played.
    file.write(";FFMETADATA1\ntitle=nothing\n");
    file.close();
    TaroAvInput input(QUrl::fromLocalFile(path));
    QVERIFY(!input.open());
    QCOMPARE(input.state(), -1);
    QVERIFY(!input.openDecoders());
    QVERIFY(!TaroAvInput(QUrl::fromLocalFile(TaroTest::dataRoot() + "/missing.mp4")).open());
}

void TestInput::reportsDurations_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<double>("reported");
    QTest::addColumn<double>("measured");
    QTest::newRow("container 4 s")
        << makeClip("sine4.m4a", { "-f", "lavfi", "-i", "sine=duration=4", "-c:a", "aac" }) << 4.0
        << 4.0;
    QTest::newRow("2.5 s from bytes") << makeClip("sine25.mp3",
        { "-f", "lavfi", "-i", "sine=duration=2.5:sample_rate=44100", "-c:a", "libmp3lame", "-b:a",
            "64k" }) << 2.5 << 2.5;
    // The tag is no part of the bytes the length is guessed from.
    const QString second = makeClip("sine1.mp3",
        { "-f", "lavfi", "-i", "sine=duration=1:sample_rate=44100", "-c:a", "libmp3lame", "-b:a",
            "32k", "-id3v2_version", "0", "-write_xing", "0" });
    // At 32 kbit/s a second of sound is 4000 bytes. If the cover's 2 MB were counted as sound, the
    // guess would be more than 500 s too long.
    QTest::newRow("1 s from bytes behind a 2 MB cover")
        << withTagsInFront("covered1.mp3",
               TaroId3Fixtures::tag(3,
                   TaroId3Fixtures::textFrame(3, "TIT2", "Covered")
                       + coverFrame(contentOf(largeCover()))),
               second)
        << 1.0 << 1.0;
}

void TestInput::reportsDurations()
{
    QFETCH(QString, path);
    QFETCH(double, reported);
    QFETCH(double, measured);
    // Checks the clip before the input: an encoder that produced another length would otherwise
    // look like a fault of the input. The 0.1 s leaves room for padding, as MP3 and AAC store
    // whole frames of 1152 or 1024 samples, some 0.02 to 0.03 s each at 44100 Hz.
    const double probed = probe(path).value("format").toMap().value("duration").toDouble();
    QVERIFY(qAbs(probed - measured) < 0.1);
    TaroAvInput input(QUrl::fromLocalFile(path));
    QVERIFY(input.open());
    QVERIFY2(
        qAbs(input.duration() - reported) < 0.1, qPrintable(QString::number(input.duration())));
    QVERIFY(input.bitRate() > 0);
    const double exact = input.measureDuration();
    QVERIFY2(qAbs(exact - measured) < 0.1, qPrintable(QString::number(exact)));
    // The test never called openDecoders(): measuring the length opens the decoders on its own and
    // leaves them open.
    QCOMPARE(input.state(), 2);
    // Decoding still starts at the beginning after measuring.
    QCOMPARE(input.decodeNext(), 2);
    QVERIFY(input.currentSamples().time() < 0.1);
}

void TestInput::ordersQueuedFrames()
{
    QueueInput input;
    input.m_pictureQueue << allocatePicture(10.0) << allocatePicture(10.04);
    input.m_sampleQueue << allocateSamples(10.0) << allocateSamples(10.02)
                        << allocateSamples(10.06);
    QList<double> times;
    QList<int> kinds;
    // The loop ends when takeQueuedFrame() returns 0, which is when both queues are empty.
    for (int kind; (kind = input.takeQueuedFrame());) {
        kinds << kind;
        times << (kind == 1 ? input.currentPicture().time() : input.currentSamples().time());
        // Only the frame of the kind just returned is set. The other is null, so nobody can take a
        // stale frame for a new one.
        QVERIFY(kind == 1 ? input.currentSamples().isNull() : input.currentPicture().isNull());
    }
    // The earlier head of the two queues goes first, and samples win a tie. At 10.0 both are due,
    // so the samples come before the picture; then 10.02 samples, 10.04 picture and 10.06 samples.
    QCOMPARE(kinds, (QList<int> { 2, 1, 2, 1, 2 }));
    QCOMPARE(times, (QList<double> { 10.0, 10.0, 10.02, 10.04, 10.06 }));
    QCOMPARE(input.lastFrameKind(), 0);

    input.m_pictureQueue << allocatePicture(NAN);
    input.m_sampleQueue << allocateSamples(99.0);
    QCOMPARE(input.takeQueuedFrame(), 2); // samples go first before an unstamped picture
    QCOMPARE(input.takeQueuedFrame(), 1);
}

void TestInput::stampsPicturesInOrder()
{
    // A raw H.264 stream carries no timestamps, so the times have to come from the frame rate, one
    // step of 1/25 s for each picture.
    const QString path = makeClip(
        "raw.h264", kVideo + kX264 + QStringList { "-bsf:v", "h264_mp4toannexb", "-f", "h264" });
    TaroAvInput input(QUrl::fromLocalFile(path));
    // openDecoders() works without a call to open() before it.
    QVERIFY(input.openDecoders());
    QList<double> times;
    while (input.decodeNext() == 1)
        times << input.currentPicture().time();
    // The loop also stops at anything that is not a picture, so the count shows that it reached
    // the end.
    QCOMPARE(times.size(), 50);
    QVERIFY(qAbs(times.first()) < 1e-6);
    for (int i = 1; i < times.size(); ++i)
        QVERIFY2(qAbs(times[i] - times[i - 1] - 0.04) < 0.002, qPrintable(QString::number(i)));
}

void TestInput::deliversEveryFrameOfBFrameClip()
{
    const QString path = makeClip("bframes.mp4",
        kVideo
            + QStringList {
                "-c:v", "libx264", "-preset", "medium", "-bf", "3", "-pix_fmt", "yuv420p" });
    // With B-frames the file holds pictures in decoding order and the decoder keeps some back to
    // reorder them. The ones still held at the end of the file have to be drained, or the count
    // falls short and the last time is earlier than 1.96 s.
    const int frames = probeFrames(path, "v:0").size();
    QCOMPARE(frames, 50);
    TaroAvInput input(QUrl::fromLocalFile(path));
    QVERIFY(input.openDecoders());
    QList<double> times;
    int kind;
    while ((kind = input.decodeNext()) != 0) {
        QCOMPARE(kind, 1);
        times << input.currentPicture().time();
    }
    QCOMPARE(times.size(), frames);
    for (int i = 1; i < times.size(); ++i)
        QVERIFY(times[i] > times[i - 1]);
    QVERIFY(qAbs(times.last() - 1.96) < 0.01);
}

void TestInput::decodingThreadsGiveTheSamePictures()
{
    const QString path = makeClip("threads.mp4",
        kVideo
            + QStringList {
                "-c:v", "libx264", "-preset", "medium", "-bf", "3", "-pix_fmt", "yuv420p" });
    QList<QList<QByteArray>> decoded;
    for (int threads : { 1, 3 }) {
        TaroAvInput input(QUrl::fromLocalFile(path));
        input.setVideoDecoderThreads(threads);
        QCOMPARE(input.videoDecoderThreads(), threads);
        QVERIFY(input.openDecoders());
        QList<QByteArray> pictures;
        while (input.decodeNext() != 0) {
            const TaroAvPicture picture = input.currentPicture();
            const TaroAvPlanes *planes = picture.planes();
            QByteArray luma;
            // Rows are copied one at a time because linesize may be larger than the width. The
            // padding bytes behind each row are not part of the picture and may differ from one
            // run to the next.
            for (int y = 0; y < picture.height(); ++y)
                luma.append(reinterpret_cast<const char *>(planes->data[0] + y * planes->linesize[0]),
                    picture.width());
            pictures << luma;
        }
        decoded << pictures;
    }
    // Two empty lists would compare as equal, so the count is checked first.
    QCOMPARE(decoded.at(0).size(), 50);
    QVERIFY(decoded.at(0) == decoded.at(1));
}

void TestInput::seekToCurrentPositionOnlyEmptiesQueues()
{
    TaroAvInput input(QUrl::fromLocalFile(videoAudioClip("mkv")));
    QVERIFY(input.openDecoders());
    QVERIFY(input.decodeNext() != 0);
    const double here = input.position();
    QVERIFY(input.seek(here, 3));
    // The comparison is exact because seeking to the present position must not move it at all, not
    // even to a neighbouring frame.
    QCOMPARE(input.position(), here);
    // A refused seek is accepted here, but one that succeeds must not stop short of 1.0.
    QVERIFY(!input.seek(1.0, 3) || input.position() >= 1.0);
}

void TestInput::seeksInEachMode_data()
{
    QTest::addColumn<int>("mode");
    QTest::newRow("packet") << 0;
    QTest::newRow("frame 1") << 1;
    QTest::newRow("frame 2") << 2;
    QTest::newRow("aligned") << 3;
}

void TestInput::seeksInEachMode()
{
    QFETCH(int, mode);
    // Sound and picture both start at 0, so the modes differ only in where they stop.
    const QString path = lateAudioClip("0");
    TaroAvInput input(QUrl::fromLocalFile(path));
    QVERIFY(input.openDecoders());
    QVERIFY(input.seek(1.0, mode));
    // Mode 0 only moves the reading position, so the check is on the next packet. With a key
    // picture every 10 pictures the last one before 1.0 s is picture 20, at 0.8 s, which lies
    // within the limits below.
    if (mode == 0) {
        const TaroAvPacket packet = input.readPacket();
        QVERIFY(!packet.isNull());
        QVERIFY2(packet.time() <= 1.0 && packet.time() > 0.5,
            qPrintable(QString::number(packet.time())));
        QCOMPARE(input.decodePacket(packet) != 0, true);
        return;
    }
    const double position = input.position();
    QVERIFY2(position >= 1.0 - 0.03 && position < 1.1, qPrintable(QString::number(position)));
    // An aligned seek may stop on samples or on a picture; the other two modes must end on a
    // picture at or past the target.
    if (mode != 3) {
        QCOMPARE(input.lastFrameKind(), 1);
        QVERIFY(input.currentPicture().time() >= 1.0);
    }
    // Decoding goes on from there.
    QVERIFY(input.decodeNext() != 0);
    QVERIFY(input.position() >= 0.95);
}

void TestInput::alignsAfterSeek_data()
{
    QTest::addColumn<QString>("delay");
    QTest::addColumn<double>("firstPictureBefore");
    QTest::newRow("0.5 s late") << "0.5" << 0.5;
    QTest::newRow("0.005 s late") << "0.005" << 0.2;
}

void TestInput::alignsAfterSeek()
{
    QFETCH(QString, delay);
    QFETCH(double, firstPictureBefore);
    const QString path = lateAudioClip(delay);
    const double audioStart
        = probeStreams(probe(path), "audio").value(0).toMap().value("start_time").toDouble();
    // Makes sure that the muxer kept the delay, since the expectations below are derived from it.
    QVERIFY(qAbs(audioStart - delay.toDouble()) < 0.002);
    TaroAvInput input(QUrl::fromLocalFile(path));
    QVERIFY(input.openDecoders());
    // With the 0.5 s delay no sound exists at 0.1 s, so the two can only be aligned where the
    // sound begins, and the pictures before that are dropped. With 0.005 s both are there, and the
    // pictures must start close to the target.
    QVERIFY(input.seek(0.1, 3));
    double firstSamples = NAN;
    double firstPicture = NAN;
    QList<double> pictures;
    // The seek itself leaves a frame current, so each round looks at that frame before decoding
    // the next; decoding first would lose it. NAN marks a kind that has not been seen yet, and 40
    // rounds are the limit.
    for (int i = 0; i < 40 && input.lastFrameKind() != 0; ++i) {
        if (input.lastFrameKind() == 2 && std::isnan(firstSamples))
            firstSamples = input.currentSamples().time();
        if (input.lastFrameKind() == 1) {
            pictures << input.currentPicture().time();
            if (std::isnan(firstPicture))
                firstPicture = input.currentPicture().time();
        }
        input.decodeNext();
    }
    QVERIFY(!std::isnan(firstSamples));
    QVERIFY(!std::isnan(firstPicture));
    if (delay == "0.5") {
        QVERIFY2(qAbs(firstSamples - 0.5) < 0.03, qPrintable(QString::number(firstSamples)));
        // The tiny allowance is for rounding only: the picture must not come before the sound.
        QVERIFY2(firstPicture >= firstSamples - 1e-9, qPrintable(QString::number(firstPicture)));
    } else {
        QVERIFY2(firstPicture < firstPictureBefore, qPrintable(QString::number(firstPicture)));
    }
}

void TestInput::seeksAudioOnly()
{
    const QString path
        = makeClip("sine4.m4a", { "-f", "lavfi", "-i", "sine=duration=4", "-c:a", "aac" });
    TaroAvInput input(QUrl::fromLocalFile(path));
    QVERIFY(input.openDecoders());
    QVERIFY(input.seek(2.0, 3));
    // There are no pictures to align with, so an aligned seek ends on samples. An AAC frame lasts
    // about 0.023 s at 44100 Hz, well inside the 0.1 s allowed.
    QCOMPARE(input.lastFrameKind(), 2);
    QVERIFY2(input.position() >= 2.0 && input.position() < 2.1,
        qPrintable(QString::number(input.position())));
}

void TestInput::refusesPlaylistInDisguise_data()
{
    QTest::addColumn<QString>("segment");
    QTest::newRow("local segment") << "segment.ts";
    QTest::newRow("network segment") << "http://127.0.0.1:9/segment.ts";
}

void TestInput::refusesPlaylistInDisguise()
{
    QFETCH(QString, segment);
    const QString folder = TaroTest::dataRoot() + "/playlist";
    QDir().mkpath(folder);
    // The segment really exists, so the local row is refused for being a playlist and not for want
    // of a file. QFile::copy() does not overwrite: in the second row it returns false and leaves
    // the first copy in place, which serves just as well.
    QFile::copy(videoAudioClip("ts"), folder + "/segment.ts");
    // The hash gives each row its own file. The .mkv ending contradicts the content, which FFmpeg
    // can recognise as a playlist from its first line.
    const QString path = folder + "/movie-" + QString::number(qHash(segment)) + ".mkv";
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\n"
        + segment.toUtf8() + "\n#EXT-X-ENDLIST\n");
    file.close();
    TaroAvInput input(QUrl::fromLocalFile(path));
    QVERIFY(!input.open());
    QVERIFY(!input.openDecoders());
}

void TestInput::handsAssStreamToTrack()
{
    const QString script = TaroTest::dataRoot() + "/lines.ass";
    QFile file(script);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("[Script Info]\nScriptType: v4.00+\nPlayResX: 160\nPlayResY: 120\n\n"
               "[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, "
               "OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, "
               "Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, "
               "MarginV, Encoding\nStyle: Default,DejaVu Sans,20,&H00FFFFFF,&H000000FF,"
               "&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,1,0,2,10,10,10,1\n\n[Events]\n"
               "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
               "Dialogue: 0,0:00:00.50,0:00:01.00,Default,,0,0,0,,First\n"
               "Dialogue: 0,0:00:01.20,0:00:01.80,Default,,0,0,0,,Second\n");
    file.close();
    // The test needs this font installed at this path, as ffmpeg copies it into the clip.
    const QString font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    const QString path = makeClip("with-ass.mkv",
        kVideo + QStringList { "-i", script } + kX264
            + QStringList { "-c:s", "ass", "-attach", font, "-metadata:s:t", "mimetype=font/ttf",
                "-metadata:s:t", "filename=DejaVuSans.ttf", "-metadata:s:s:0", "language=fre" });
    TaroAvInput input(QUrl::fromLocalFile(path));
    QVERIFY(input.open());
    QVERIFY(input.subtitleCodec());
    QCOMPARE(input.subtitleCodec()->name(), QStringLiteral("ass"));
    QCOMPARE(input.attachments().size(), 1);
    auto *track = new RecordingTrack;
    input.setSubtitleTrack(track, true);
    QVERIFY(input.openDecoders());
    // Subtitles reach the track while the film is being decoded, so everything is read before the
    // track is examined.
    while (input.decodeNext() != 0) { }
    QVERIFY(track->calls.contains("format ass"));
    QVERIFY(track->calls.contains("language fre"));
    QVERIFY(track->calls.contains("encoding UTF-8"));
    // The trailing 1 says that more than 1000 bytes arrived, so the font's data came along and not
    // just its name.
    QCOMPARE(track->attachments, QStringList { "font/ttf DejaVuSans.ttf 1" });
    QVERIFY(track->header.contains("[Script Info]"));
    QVERIFY(track->header.contains("[V4+ Styles]"));
    // The two dialogue lines may arrive decoded or as text, so the sum is what counts.
    QCOMPARE(track->decoded + track->texts, 2);
    QVERIFY(qAbs(track->starts.value(0) - 0.5) < 0.01);
}

void TestInput::leavesFontsPastBudgetOut()
{
    // More fonts than the renderer is given, each a few bytes.
    constexpr int kFonts = 34;
    // The limit is 32 fonts or 48 MiB, whichever is met first. 34 fonts of 64 bytes are 2176 bytes
    // in all, so only the count can apply, and 34 - 32 = 2 are left out.
    constexpr int kTaken = 32;
    const QString script = TaroTest::dataRoot() + "/fonts.ass";
    QFile file(script);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("[Script Info]\nScriptType: v4.00+\n\n[V4+ Styles]\nFormat: Name, Fontname, "
               "Fontsize\nStyle: Default,Sans,20\n\n[Events]\nFormat: Layer, Start, End, Style, "
               "Name, MarginL, MarginR, MarginV, Effect, Text\n"
               "Dialogue: 0,0:00:00.50,0:00:01.00,Default,,0,0,0,,Fonts\n");
    file.close();
    QStringList arguments
        = kVideo + QStringList { "-i", script } + kX264 + QStringList { "-c:s", "ass" };
    for (int i = 0; i < kFonts; ++i) {
        const QString font = TaroTest::dataRoot() + QStringLiteral("/font%1.ttf").arg(i);
        QFile out(font);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(QByteArray(64, char('a' + i % 26)));
        out.close();
        // The index after s:t: gives the MIME type to this one attachment. Each needs its own
        // option, hence the running number.
        arguments << "-attach" << font << QStringLiteral("-metadata:s:t:%1").arg(i)
                  << "mimetype=font/ttf";
    }
    const QString path = makeClip("many-fonts.mkv", arguments);
    TaroRecordingLogger log;
    TaroAvInput input(QUrl::fromLocalFile(path));
    QVERIFY(input.open());
    // The input still lists all 34: the limit applies to what the track is given, not to what the
    // file is said to contain.
    QCOMPARE(input.attachments().size(), kFonts);
    auto *track = new RecordingTrack;
    input.setSubtitleTrack(track, true);
    QVERIFY(input.openDecoders());
    while (input.decodeNext() != 0) { }
    QCOMPARE(track->attachments.size(), kTaken);
    QCOMPARE(track->attachments.first(), QStringLiteral("font/ttf font0.ttf 0"));
    const QStringList messages = log.messages("av-in");
    // One message covers both fonts left out, not one message for each.
    QCOMPARE(messages.size(), 1);
    QVERIFY2(messages.first().endsWith(": 2 attachments left out of its subtitles, past 32 fonts "
                                       "or 48 MiB"),
        qPrintable(messages.first()));
}

void TestInput::endsReadsWhenStopped()
{
    // 500 pictures, of which probing reads about the first five seconds ahead.
    const QString path = makeClip("twenty-seconds.mkv",
        QStringList { "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=20" } + kX264);
    // Declared before the input, so it is destroyed after it; the check below keeps a reference to
    // it. It is atomic so that the check may be called from another thread.
    std::atomic<bool> gone { false };
    TaroAvInput input(QUrl::fromLocalFile(path));
    input.setStopCheck([&gone] { return gone.load(); });
    QVERIFY(input.openDecoders());
    QCOMPARE(input.decodeNext(), int(TaroAvInput::PictureFrame));
    // The request went away: reads end; what FFmpeg read ahead still comes.
    gone = true;
    int frames = 0;
    // The five seconds read ahead are about 125 pictures. The limit of 250 is twice that and half
    // of the clip's 500, so it is reached only if reading goes on after the stop.
    while (input.decodeNext() != int(TaroAvInput::NoFrame))
        QVERIFY2(++frames < 250, "reads went on");

    // Created only now, so that it records the messages of the second input alone.
    TaroRecordingLogger log;
    TaroAvInput stopped(QUrl::fromLocalFile(path));
    stopped.setStopCheck([] { return true; });
    QVERIFY(!stopped.open());
    const QStringList messages = log.messages("av-in");
    QCOMPARE(messages.size(), 1);
    QVERIFY2(messages.first().contains(path + "': stopped"), qPrintable(messages.first()));
}

void TestInput::refusesFileReadingPastOpeningBudget_data()
{
    QTest::addColumn<int>("pictures");
    QTest::addColumn<bool>("opens");
    // 15 MiB each: two as a large scan may be, five past what opening may read.
    QTest::newRow("2 pictures") << 2 << true;
    // Two pictures are 30 MiB and stay under the 64 MiB that opening may read; five are 75 MiB and
    // do not.
    QTest::newRow("5 pictures") << 5 << false;
}

void TestInput::refusesFileReadingPastOpeningBudget()
{
    QFETCH(int, pictures);
    QFETCH(bool, opens);
    const QString flac = makeClip(
        "sine5.flac", { "-f", "lavfi", "-i", "sine=duration=5:sample_rate=8000", "-c:a", "flac" });
    const QString path = withFlacPictures(
        QStringLiteral("pictures-%1.flac").arg(pictures), flac, pictures, 15 * 1024 * 1024);
    QVERIFY(!path.isEmpty());
    TaroRecordingLogger log;
    // VmRSS is the memory in use now and VmHWM the highest it has been. Resetting the peak first
    // makes the difference taken after open() the growth caused by opening; otherwise an earlier
    // test's peak would be counted.
    const double before = TaroTest::statusMegabytes("VmRSS");
    QVERIFY(before > 0 && TaroTest::resetPeakMemory());
    TaroAvInput input(QUrl::fromLocalFile(path));
    QCOMPARE(input.open(), opens);
    const double grew = TaroTest::statusMegabytes("VmHWM") - before;
    input.close();
    // Read up to the budget and held, with the sanitizer's own share.
    QVERIFY2(grew < 200 + 64, qPrintable(QStringLiteral("grew %1 MB").arg(grew)));
    const QStringList messages = log.messages("av-in");
    if (opens) {
        QVERIFY2(messages.isEmpty(), qPrintable(messages.join('\n')));
    } else {
        QCOMPARE(messages.size(), 1);
        QVERIFY2(messages.first().contains(path + "': opening it read past 64 MiB"),
            qPrintable(messages.first()));
    }
}

void TestInput::readsMetadataAndFormat()
{
    const QString path
        = makeClip("tagged.mkv", kVideo + kX264 + QStringList { "-metadata", "title=Café" });
    TaroAvInput input(QUrl::fromLocalFile(path));
    // Before the file is open there is no metadata, and asking for it gives an empty string.
    QCOMPARE(input.metadata("title"), QString());
    QVERIFY(input.open());
    // The key is written in capitals here and in small letters above: the lookup ignores case.
    QCOMPARE(input.metadata("TITLE"), QString::fromUtf8("Café"));
    QVERIFY(input.metadataKeys().contains("title", Qt::CaseInsensitive));
    QCOMPARE(input.formatNames(), (QStringList { "matroska", "webm" }));
    input.close();
    QCOMPARE(input.state(), 0);
    QCOMPARE(input.formatNames(), (QStringList { "matroska", "webm" })); // kept for the next open
    QVERIFY(input.open());
}

void TestInput::keepsInflatingTagsFromFfmpeg_data()
{
    using namespace TaroId3Fixtures;
    QTest::addColumn<QByteArray>("tags");
    QTest::addColumn<QString>("audio");
    // The frame claims to inflate to 268435455 bytes, far beyond the 16 MiB budget, so the tag
    // must be kept from FFmpeg.
    QTest::newRow("2.4 tag, VBR") << tag(4, bombFrames(4, kBombFrameBytes)) << vbrMp3();
    QTest::newRow("2.3 tag flagged as 2.4, CBR")
        << tag(3, bombFramesFlaggedAs24(3, kBombFrameBytes)) << cbrMp3();
    // FFmpeg reads tags in a row; a 2.4 footer repeats the header after the frames.
    const QByteArray frames = bombFrames(4, kBombFrameBytes);
    QTest::newRow("ordinary tag, then 2.4 tag with footer, VBR")
        << tag(3, textFrame(3, "TIT2", "Ordinary")) + tag(4, frames, 0x10)
            + QByteArray("3DI\x04\0\x10", 6) + synchsafe(quint32(frames.size()))
        << vbrMp3();
    // Frame sizes past 127 written as plain numbers, which FFmpeg reads as such when the next
    // frame starts there, behind an extended header of 6 bytes.
    QTest::newRow("2.4 tag with plain frame sizes and an extended header, VBR")
        << tag(4,
               synchsafe(6) + QByteArray("\x01\0", 2) + textFrame(3, "TIT2", QByteArray(300, 'x'))
                   + bombFramesFlaggedAs24(3, kBombFrameBytes),
               0x40)
        << vbrMp3();
    // One byte past what the frames may claim together.
    const QByteArray half = zlibRun(QByteArray(1, '\0') + "Half", 5);
    // The claims are 8 MiB and 8 MiB + 1, one byte more than 16 MiB together, although each frame
    // really inflates to 5 bytes. The decision thus rests on the claimed sizes, and nothing has to
    // be inflated to make it.
    QTest::newRow("past the budget, CBR")
        << tag(3,
               frameFlaggedAs24(3, "TIT2", half, kTagInflateBudget / 2)
                   + frameFlaggedAs24(3, "TPE1", half, kTagInflateBudget / 2 + 1))
        << cbrMp3();
}

void TestInput::keepsInflatingTagsFromFfmpeg()
{
    QFETCH(QByteArray, tags);
    QFETCH(QString, audio);
    // The row's name becomes part of the file name, so each row has its own file.
    const QString path = withTagsInFront(
        "inflating-" + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-') + ".mp3",
        tags, audio);
    QVERIFY(!path.isEmpty());
    // Taken from the clip without tags, so it is the length the input must report once the tags
    // are out of the way.
    const double length = probedDuration(audio);
    QVERIFY(length > 4.9);

    TaroRecordingLogger log;
    TaroAvInput input(QUrl::fromLocalFile(path));
    // The memory and time readings are taken right around open(), after the clip has been made and
    // probed, so that this work is not counted.
    const double before = TaroTest::statusMegabytes("VmRSS");
    QVERIFY(before > 0 && TaroTest::resetPeakMemory());
    const qint64 cpu = TaroTest::threadCpuMilliseconds();
    QVERIFY(cpu >= 0);
    QVERIFY(input.open());
    const qint64 took = TaroTest::threadCpuMilliseconds() - cpu;
    const double grew = TaroTest::statusMegabytes("VmHWM") - before;
    QVERIFY2(took < kTagBombMilliseconds, qPrintable(QStringLiteral("took %1 ms").arg(took)));
    QVERIFY2(grew < kTagBombMegabytes, qPrintable(QStringLiteral("grew %1 MB").arg(grew)));

    // FFmpeg never saw the tags; the audio is what it was.
    QVERIFY2(input.metadataKeys().isEmpty(), qPrintable(input.metadataKeys().join(", ")));
    QCOMPARE(input.formatNames(), QStringList { "mp3" });
    QVERIFY(input.videoStreams().isEmpty());
    QCOMPARE(input.tracks().size(), 1);
    QVERIFY(input.audioCodec());
    const QStringList messages = log.messages("av-in");
    QCOMPARE(messages.size(), 1);
    QVERIFY2(messages.first().startsWith(
                 path + ": its ID3v2 tags (" + QString::number(tags.size()) + " bytes)"),
        qPrintable(messages.first()));
    QVERIFY2(qAbs(input.duration() - length) < 0.1, qPrintable(QString::number(input.duration())));
    QVERIFY2(qAbs(input.measureDuration() - length) < 0.1,
        qPrintable(QString::number(input.measureDuration())));
    // Seeking shows that positions in the file are still right when the audio begins behind a
    // skipped region.
    QVERIFY(input.seek(3.0, TaroAvInput::SeekAligned));
    QCOMPARE(input.lastFrameKind(), int(TaroAvInput::SamplesFrame));
    QVERIFY2(input.position() >= 2.95 && input.position() < 3.1,
        qPrintable(QString::number(input.position())));
}

void TestInput::readsOrdinaryTagsAsBefore_data()
{
    using namespace TaroId3Fixtures;
    QTest::addColumn<QByteArray>("tags");
    QTest::addColumn<QString>("title");
    const QByteArray latin1(1, '\0');
    QTest::newRow("2.4 text frames")
        << tag(4, textFrame(4, "TIT2", "Plain") + textFrame(4, "TPE1", "Someone")) << "Plain";
    // The 11 bytes are the encoding byte and the ten letters of "Compressed", so the claimed size
    // is the true one.
    const QByteArray compressed = zlibRun(latin1 + "Compressed", 11);
    QTest::newRow("small compressed frame, 2.4")
        << tag(4, compressedFrame(4, "TIT2", compressed, 11)) << "Compressed";
    QTest::newRow("small compressed frame, 2.3 flagged as 2.4")
        << tag(3, frameFlaggedAs24(3, "TIT2", compressed, 11)) << "Compressed";
    // Claimed in all, not more: FFmpeg reads the tag.
    const QByteArray half = zlibRun(latin1 + "Half", 5);
    // 8 MiB and 8 MiB are exactly the 16 MiB budget. Together with the row that exceeds it by one
    // byte in the test above, this fixes the limit as inclusive.
    QTest::newRow("at the budget")
        << tag(3,
               frameFlaggedAs24(3, "TPE1", half, kTagInflateBudget / 2)
                   + frameFlaggedAs24(3, "TALB", half, kTagInflateBudget / 2)
                   + textFrame(3, "TIT2", "At the budget"))
        << "At the budget";
    QTest::newRow("2 MB cover")
        << tag(3, textFrame(3, "TIT2", "Covered") + coverFrame(contentOf(largeCover())))
        << "Covered";
    // FFmpeg leaves encrypted frames alone, compressed or not.
    QByteArray encrypted = frameFlaggedAs24(3, "TPE1", half, quint32(kBombFrameBytes));
    // Byte 9 is the second flag byte of the 10-byte frame header, and 0x04 is the encryption flag
    // of version 2.4. The frame still claims nearly 256 MiB, but this claim must not count against
    // the budget.
    encrypted[9] = char(encrypted.at(9) | 0x04);
    QTest::newRow("encrypted compressed frame")
        << tag(3, encrypted + textFrame(3, "TIT2", "Encrypted")) << "Encrypted";
    // 2.3's own compression flag is not one FFmpeg reads.
    QTest::newRow("2.3 compressed frames")
        << tag(3, textFrame(3, "TIT2", "Real 2.3") + bombFrames(3, kBombFrameBytes))
        << "Real 2.3";
}

void TestInput::readsOrdinaryTagsAsBefore()
{
    QFETCH(QByteArray, tags);
    QFETCH(QString, title);
    const QString path = withTagsInFront(
        "ordinary-" + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-') + ".mp3",
        tags, vbrMp3());
    QVERIFY(!path.isEmpty());
    TaroRecordingLogger log;
    TaroAvInput input(QUrl::fromLocalFile(path));
    QVERIFY(input.open());
    QCOMPARE(input.metadata("title"), title);
    // No message may appear, as one would mean that the tag had been held back.
    QVERIFY2(log.messages("av-in").isEmpty(), qPrintable(log.messages("av-in").join('\n')));
    QCOMPARE(input.formatNames(), QStringList { "mp3" });
    QCOMPARE(input.tracks().size(), 1);
    // Compared with the probe of the tagged file itself, since FFmpeg reads the same tag in both
    // cases.
    QVERIFY2(qAbs(input.duration() - probedDuration(path)) < 0.01,
        qPrintable(QString::number(input.duration())));
}

void TestInput::hidesInflatingTagChunksFromFfmpeg_data()
{
    using namespace TaroId3Fixtures;
    QTest::addColumn<QString>("audio");
    QTest::addColumn<QByteArray>("chunks");
    QTest::addColumn<int>("hidden");
    QTest::addColumn<QString>("title");
    const QByteArray bomb = tag(4, bombFrames(4, kBombFrameBytes));
    QTest::newRow("WAV") << pcmClip("wav") << chunk("id3 ", bomb, false) << 1 << QString();
    QTest::newRow("RF64") << pcmClip("wav", true) << chunk("ID3 ", bomb, false) << 1 << QString();
    QTest::newRow("AIFF") << pcmClip("aiff") << chunk("ID3 ", bomb, true) << 1 << QString();
    // FFmpeg reads the 4 bytes of a version chunk and goes on after them, whatever its size,
    // as long as the file's size, less what it walked, leaves room for another chunk.
    const QByteArray inner = chunk("ID3 ", bomb, true);
    // The walk subtracts the full size of the version chunk but moves on by only 4 bytes of its
    // body, so it could run out of file before it reaches the inner chunk. The APPL chunk adds as
    // many bytes as the inner one has, which leaves the room.
    QTest::newRow("AIFF, inside a version chunk")
        << pcmClip("aiff")
        << chunk("FVER", QByteArray("\0\0\0\1", 4) + inner, true)
            + chunk("APPL", QByteArray(inner.size(), '\0'), true)
        << 1 << QString();
    // ... and the 12 bytes of a channel layout chunk that counts more descriptions than it holds.
    QTest::newRow("AIFF, inside a channel layout chunk")
        << pcmClip("aiff")
        << chunk("CHAN", QByteArray("\0\0\0\0\0\0\0\0\0\xFF\xFF\xFF", 12) + inner, true)
            + chunk("APPL", QByteArray(inner.size(), '\0'), true)
        << 1 << QString();
    // DSF has no chunk around its tags. The tag is appended as it is, and withChunksAppended()
    // makes the header point to it.
    QTest::newRow("DSF") << dsfClip() << bomb << 1 << QString();
    // Each within the budget, past it together: the first is read.
    const QByteArray small = zlibRun(QByteArray(1, '\0') + "Small", 6);
    // Each tag claims 10 MiB. The first fits into 16 MiB; with the second the file would reach 20
    // MiB, so one chunk is hidden and the title still comes from the first. The budget is thus
    // shared by all chunks of a file.
    const QByteArray tenMiB = tag(3,
        textFrame(3, "TIT2", "First") + frameFlaggedAs24(3, "TPE1", small, 10 * 1024 * 1024));
    QTest::newRow("WAV, two chunks")
        << pcmClip("wav") << chunk("ID3 ", tenMiB, false) + chunk("ID3 ", tenMiB, false) << 1
        << "First";
}

void TestInput::hidesInflatingTagChunksFromFfmpeg()
{
    QFETCH(QString, audio);
    QFETCH(QByteArray, chunks);
    QFETCH(int, hidden);
    QFETCH(QString, title);
    // The ending of the audio clip is kept, so the changed file still has the name its format
    // calls for.
    const QString path = withChunksAppended(
        "chunks-" + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-') + "."
            + QFileInfo(audio).suffix(),
        audio, chunks);
    QVERIFY(!path.isEmpty());
    TaroRecordingLogger log;
    TaroAvInput input(QUrl::fromLocalFile(path));
    const double before = TaroTest::statusMegabytes("VmRSS");
    QVERIFY(before > 0 && TaroTest::resetPeakMemory());
    const qint64 cpu = TaroTest::threadCpuMilliseconds();
    QVERIFY(cpu >= 0);
    QVERIFY(input.open());
    const qint64 took = TaroTest::threadCpuMilliseconds() - cpu;
    const double grew = TaroTest::statusMegabytes("VmHWM") - before;
    QVERIFY2(took < kTagBombMilliseconds, qPrintable(QStringLiteral("took %1 ms").arg(took)));
    QVERIFY2(grew < kTagBombMegabytes, qPrintable(QStringLiteral("grew %1 MB").arg(grew)));

    QCOMPARE(input.metadata("title"), title);
    QVERIFY(input.metadata("artist").isEmpty());
    const QStringList messages = log.messages("av-in");
    QCOMPARE(messages.size(), 1);
    QVERIFY2(messages.first().startsWith(
                 path + QStringLiteral(": %1 of its chunks hold ID3v2 tags").arg(hidden)),
        qPrintable(messages.first()));
    // Read to the end: FFmpeg guesses a DSF file's length from its size, tags included.
    const double length = probedDuration(audio);
    // The shortest clip is the DSF one, at about 4 s; the others last 5 s.
    QVERIFY(length > 3.9);
    QVERIFY2(qAbs(input.measureDuration() - length) < 0.01,
        qPrintable(QString::number(input.measureDuration())));
    // After measuring to the end, the input must still be able to go back and find the sound.
    QVERIFY(input.seek(2.0, TaroAvInput::SeekAligned));
    QCOMPARE(input.lastFrameKind(), int(TaroAvInput::SamplesFrame));
    QVERIFY2(input.position() >= 1.95 && input.position() < 2.1,
        qPrintable(QString::number(input.position())));
}

void TestInput::readsOrdinaryTagChunksAsBefore_data()
{
    using namespace TaroId3Fixtures;
    QTest::addColumn<QString>("audio");
    QTest::addColumn<QByteArray>("chunks");
    const QByteArray plain = tag(4, textFrame(4, "TIT2", "Chunk title"));
    // The 12 is the encoding byte plus the eleven characters of "Chunk title".
    const QByteArray compressed = tag(4,
        compressedFrame(4, "TIT2", zlibRun(QByteArray(1, '\0') + "Chunk title", 12), 12));
    QTest::newRow("WAV") << pcmClip("wav") << chunk("id3 ", plain, false);
    QTest::newRow("WAV, small compressed frame")
        << pcmClip("wav") << chunk("ID3 ", compressed, false);
    QTest::newRow("AIFF, small compressed frame")
        << pcmClip("aiff") << chunk("ID3 ", compressed, true);
    QTest::newRow("DSF, small compressed frame") << dsfClip() << compressed;
}

void TestInput::readsOrdinaryTagChunksAsBefore()
{
    QFETCH(QString, audio);
    QFETCH(QByteArray, chunks);
    const QString path = withChunksAppended(
        "ordinary-chunks-" + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-') + "."
            + QFileInfo(audio).suffix(),
        audio, chunks);
    QVERIFY(!path.isEmpty());
    TaroRecordingLogger log;
    TaroAvInput input(QUrl::fromLocalFile(path));
    QVERIFY(input.open());
    QCOMPARE(input.metadata("title"), QStringLiteral("Chunk title"));
    QVERIFY2(log.messages("av-in").isEmpty(), qPrintable(log.messages("av-in").join('\n')));
    // The reference is the clip without tags. For DSF the guessed length includes them, but at
    // 2822400 x 2 / 8 = 705600 bytes a second a tag of a few dozen bytes adds less than 0.001 s.
    QVERIFY2(qAbs(input.duration() - probedDuration(audio)) < 0.01,
        qPrintable(QString::number(input.duration())));
}

TARO_TEST_MAIN(TestInput)
#include "tst_input.moc"
