/*
 * Tests a Smooth Streaming media from both ends: the store that answers fragment requests, and the
 * pipeline of decoder and encoder threads that fills it. ProbeMedia opens the protected parts of
 * the media, so a test can push ready-made fragments, hand packets to an encoder itself, or start
 * the real pipeline on a generated clip. Results are read back from the store, from the XML
 * manifest and from the trun boxes inside the fragment bytes. Times are in units of 100 ns, and
 * fragments are asked for by multiples of an eight-second chunk. A pipeline test calls
 * lockedSetup() first, then changes the settings, then calls configureEncoder() or start().
 */
#include "av/taroavinput.h"
#include "av/taroavoutput.h"
#include "av/tarovideocodec.h"
#include "media/tarossffragment.h"
#include "media/tarossfmedia.h"
#include "media/tarossfmediadecoder.h"
#include "media/tarossfmediaencoder.h"
#include "platform/taroheap.h"
#include "support/taromediafixtures.h"
#include "support/tarorecordinglogger.h"
#include "support/tarotestenv.h"

#include <QElapsedTimer>
#include <QFile>
#include <QXmlStreamReader>
#include <QtTest>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using TaroMediaFixtures::makeClip;

namespace {

// Eight seconds: 80000000 units of 100 ns.
const qint64 kChunk = 80000000;
// The two rates differ on purpose: a request must name the rate of its stream, and
// refusedRequestsAnswerAtOnce() asks for pictures at the sound's rate to be turned down.
const int kVideoRate = 380000;
const int kAudioRate = 80000;

// The picture is the first input and the sound the second, both made to the same length. Clips are
// H.264 with AAC, so tests that leave the copy settings alone still decode and encode real
// streams.
QString clipOf(const QString &name, double seconds, int fps = 20)
{
    return makeClip(name,
        { "-f", "lavfi", "-i",
            QStringLiteral("testsrc2=size=160x120:rate=%1:duration=%2").arg(fps).arg(seconds), "-f",
            "lavfi", "-i",
            QStringLiteral("sine=frequency=440:sample_rate=32000:duration=%1").arg(seconds), "-c:v",
            "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a",
            "64k" });
}

// A Smooth Streaming media whose store and encoder the test reaches into.
class ProbeMedia : public TaroSsfMedia
{
public:
    // The default path names no existing file: tests that only push and request fragments never
    // open an input.
    explicit ProbeMedia(const QString &path = QStringLiteral("/nonexistent/none.mp4"))
        : TaroSsfMedia(QStringLiteral("/Videos/clip.mp4"), QFileInfo(path))
    {
        // The waits are far longer than the time limits the tests check, so an answer that came by
        // running out of time cannot pass for an immediate one.
        setWaitTimes(60000, 60000);
        settings.videoBitRate = kVideoRate;
        settings.audioBitRate = kAudioRate;
    }
    // The pipeline's threads call into this object: they end before any part of it goes.
    ~ProbeMedia() override { shutdown(); }

    using TaroSsfMedia::configureEncoder;
    using TaroSsfMedia::storeFragment;

    // Hands out the live settings without a lock. Change them after lockedSetup() and before
    // configureEncoder() or start(), which read them.
    TaroMediaSettings &config() { return settings; }
    // Tells the store that nothing more will come, so a request without a match is refused instead
    // of waiting for the encoder.
    void setFinishedFlag() { finished = true; }
    bool isWanted()
    {
        // Locked because the test polls this flag while another thread is inside fragment().
        QMutexLocker locker(&storeMutex);
        return fragmentWanted;
    }
    // The media keeps ownership. The pointer dangles once another pipeline replaces this one, so
    // hold it in a QPointer to look at it later.
    TaroSsfMediaDecoder *runningDecoder() { return decoder.get(); }
    // False before a pipeline exists, so waiting for this cannot succeed on a media that was never
    // started.
    bool encoderEnded() { return encoder && encoder->isFinished(); }
    bool threadsEnded() { return encoderEnded() && decoder && decoder->isFinished(); }

    // A stored fragment, straight into the store.
    void push(int stream, qint64 start, qint64 duration, bool sent = false)
    {
        // The entry is built outside the lock, as no other thread knows it yet. Nothing here wakes
        // a waiting request, so push before the request begins.
        auto *entry = new TaroSsfFragmentEntry;
        // The start time in decimal serves as the payload: the bytes a request returns then tell
        // which fragment it was given.
        entry->data = QByteArray::number(start);
        entry->start = start;
        entry->duration = duration;
        entry->sent = sent;
        QMutexLocker locker(&storeMutex);
        (stream == VideoStream ? storedVideoFragments : storedAudioFragments) << entry;
    }
    // Returns a copy in store order, taken under the lock, so a test can compare it while an
    // encoder thread goes on storing.
    QList<qint64> starts(int stream)
    {
        QMutexLocker locker(&storeMutex);
        QList<qint64> result;
        for (const TaroSsfFragmentEntry *entry :
            stream == VideoStream ? storedVideoFragments : storedAudioFragments)
            result << entry->start;
        return result;
    }
    // In the same order as starts(), so equal indexes speak of the same fragment.
    QList<bool> sentMarks(int stream)
    {
        QMutexLocker locker(&storeMutex);
        QList<bool> result;
        for (const TaroSsfFragmentEntry *entry :
            stream == VideoStream ? storedVideoFragments : storedAudioFragments)
            result << entry->sent;
        return result;
    }
    // The index must exist in the list. The bytes are returned by value and stay valid if the
    // entry is dropped afterwards.
    QByteArray storedBytes(int stream, int index)
    {
        QMutexLocker locker(&storeMutex);
        return (stream == VideoStream ? storedVideoFragments : storedAudioFragments)
            .at(index)
            ->data;
    }
    // The open fragments the running pipeline would have.
    void openFragments()
    {
        // The output is used unchecked here, so this is called after configureEncoder().
        const bool withAudio = output->audioCodec() != nullptr;
        if (withAudio) {
            auto *audio = new TaroSsfFragment;
            audio->trackId = 1;
            openAudioFragments << audio;
        }
        if (output->videoCodec()) {
            auto *video = new TaroSsfFragment;
            // Track numbers follow the order of the streams: the sound takes 1 and moves the
            // pictures to 2, and without sound the pictures are track 1.
            video->trackId = withAudio ? 2 : 1;
            openVideoFragments << video;
        }
    }
    // Gives -1 when no fragment is open, which keeps that case apart from an open fragment without
    // samples. It takes no lock, so it suits tests that call writePacket() on their own thread.
    int openSampleCount(int stream)
    {
        const QList<TaroSsfFragment *> &open
            = stream == VideoStream ? openVideoFragments : openAudioFragments;
        return open.isEmpty() ? -1 : open.last()->samples.size();
    }
};

// A packet of one output stream at a time in units of 100 ns.
struct PacketFree
{
    // av_packet_free() wants the address of a pointer and sets it to null; here that is the
    // by-value parameter, and unique_ptr forgets its own copy anyway.
    void operator()(AVPacket *packet) const { av_packet_free(&packet); }
};

// Makes a small packet whose decoding and presentation times are equal, so no reordering comes
// into play and a cut depends on time, key flag and stream alone.
std::unique_ptr<AVPacket, PacketFree> packetAt(const AVStream *stream, qint64 time, bool key)
{
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    const QByteArray data = stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO
        ? QByteArray::fromHex("0000000165888400")
        : QByteArray::fromHex("21100480");
    // Allocates the payload and also resets the other packet fields to defaults, so times, stream
    // index and flags have to be set after it.
    av_new_packet(packet.get(), data.size());
    memcpy(packet->data, data.constData(), size_t(data.size()));
    // From 100 ns units to the stream's own time base, with rounding. With a time base of 1/32000,
    // 80010000 units are 8.001 s and become 256032 ticks.
    packet->dts = packet->pts = av_rescale_q(time, AVRational { 1, 10000000 }, stream->time_base);
    // One tick is no real sample length. The cut tests still expect the closed fragment to last
    // until the next packet's time, so the length must come from the gap between packets.
    packet->duration = 1;
    packet->stream_index = stream->index;
    if (key)
        packet->flags |= AV_PKT_FLAG_KEY;
    return packet;
}

// Sample durations of the stored fragments of a stream, read from their trun boxes.
qint64 trunDuration(const QByteArray &fragment, bool video)
{
    // Reads a big-endian 32-bit number. Each char goes through quint8 first, as a byte from 0x80
    // up would otherwise be sign-extended and spoil the higher bytes.
    const auto u32 = [&](int at) {
        return qint64((quint32(quint8(fragment.at(at))) << 24)
            | (quint32(quint8(fragment.at(at + 1))) << 16)
            | (quint32(quint8(fragment.at(at + 2))) << 8) | quint32(quint8(fragment.at(at + 3))));
    };
    // The offsets are fixed: byte 60 is the sample count only while the boxes before the trun keep
    // their present sizes. A new field or box ahead of it means changing the offsets in the
    // helpers and in the sound test below.
    const int count = int(u32(60));
    qint64 total = 0;
    // A video entry is 12 bytes from byte 72 on, a sound entry 8 bytes from byte 68 on, each
    // beginning with the duration. For sample 2 that is byte 96 in a video fragment and byte 84 in
    // a sound fragment.
    for (int i = 0; i < count; ++i)
        total += u32(video ? 72 + 12 * i : 68 + 8 * i);
    return total;
}

// (duration, composition offset) of every sample of a video fragment, from its trun box.
QList<QPair<qint64, qint64>> videoSamples(const QByteArray &fragment)
{
    // The same big-endian reader as in trunDuration(), with the same fixed offsets behind it.
    const auto u32 = [&](int at) {
        return qint64((quint32(quint8(fragment.at(at))) << 24)
            | (quint32(quint8(fragment.at(at + 1))) << 16)
            | (quint32(quint8(fragment.at(at + 2))) << 8) | quint32(quint8(fragment.at(at + 3))));
    };
    QList<QPair<qint64, qint64>> samples;
    // The entry holds duration, size and composition offset, four bytes each, so the offset stands
    // 8 bytes after the duration. It is read as unsigned: a negative offset would show up as a
    // huge positive one.
    for (int i = 0; i < int(u32(60)); ++i)
        samples << qMakePair(u32(72 + 12 * i), u32(80 + 12 * i));
    return samples;
}

// Gives the attribute of the first element that fits, in document order. With a type, elements
// count only while the latest StreamIndex has that Type. If nothing fits the result is empty,
// which toLongLong() turns into 0.
QString attribute(const QByteArray &manifest, const QString &element, const QString &name,
    const QString &type = QString())
{
    QXmlStreamReader reader(manifest);
    QString currentType;
    // readNextStartElement() returns false at each closing tag, not just at the end, so the second
    // condition keeps the walk going through all levels. A parse error also ends it, since atEnd()
    // is then true.
    while (reader.readNextStartElement() || !reader.atEnd()) {
        if (!reader.isStartElement())
            continue;
        // Noted before the comparison below, so that a StreamIndex can itself be picked by its own
        // Type.
        if (reader.name() == QLatin1String("StreamIndex"))
            currentType = reader.attributes().value(QStringLiteral("Type")).toString();
        if (reader.name() == element && (type.isEmpty() || type == currentType))
            return reader.attributes().value(name).toString();
    }
    return QString();
}

// Threads that keep every processor busy until the object goes, or until `limitMs` have
// passed whatever happens.
class BusyLoops
{
public:
    // The threads capture this object and read its stop flag, so it has to outlive them; the
    // destructor sees to that by joining.
    BusyLoops(int count, int limitMs)
    {
        for (int i = 0; i < count; ++i)
            m_threads.emplace_back([this, limitMs] {
                // Each thread measures the limit from its own start.
                QElapsedTimer clock;
                clock.start();
                // Volatile, so the compiler has to carry out the additions and cannot empty the
                // loop.
                volatile quint64 sink = 0;
                while (!m_stop.load(std::memory_order_relaxed) && clock.elapsed() < limitMs)
                    sink = sink + 1;
            });
    }
    ~BusyLoops()
    {
        // The flag must be set before joining, or the joins would last until the time limit runs
        // out. Joining is required too: destroying a thread that is still joinable terminates the
        // program.
        m_stop = true;
        for (std::thread &thread : m_threads)
            thread.join();
    }

private:
    std::atomic<bool> m_stop { false };
    std::vector<std::thread> m_threads;
};

} // namespace

// Qt Test runs the slots in the order they are declared and calls a slot once for each row of the
// slot of the same name with _data. The class has no members; each test builds what it needs. The
// heap lease count is shared by the process, though, so a test that left its pipeline running
// would upset a later one.
class TestSsfMedia : public QObject
{
    Q_OBJECT

private slots:
    void videoOptionsAreWrittenExactly_data();
    void videoOptionsAreWrittenExactly();
    void chunksCoverTheWholeMedia_data();
    void chunksCoverTheWholeMedia();
    void requestMatchesWithinFourSeconds_data();
    void requestMatchesWithinFourSeconds();
    void olderOfTwoMatchesIsGiven();
    void markingTakesTheFragmentsBefore();
    void headRequestMarksNothing();
    void sentFragmentIsDroppedMoreThanEightSecondsAfterItsEnd_data();
    void sentFragmentIsDroppedMoreThanEightSecondsAfterItsEnd();
    void fiveUnsentFragmentsHoldTheEncoder();
    void aWaitingRequestLetsTheEncoderGoOn();
    void refusedRequestsAnswerAtOnce();
    void stopWakesAWaitingRequest();
    void cutsFollowTheBoundaries_data();
    void cutsFollowTheBoundaries();
    void audioBoundaryAdvancesByEightSeconds();
    void noCutAfterTheLastBoundary();
    void encoderGetsTheOptionsAndTheQueueLimit_data();
    void encoderGetsTheOptionsAndTheQueueLimit();
    void clipsStreamWhole_data();
    void clipsStreamWhole();
    void reorderedPicturesStartTheirFragmentsOnTime_data();
    void reorderedPicturesStartTheirFragmentsOnTime();
    void runningPipelineIsReused();
    void aStreamMadeToItsEndGivesBackWhatOnlyMakingItNeeded();
    void copiedTransportStreamGivesDecodableSound();
    void fragmentsMatchTheManifestOnABusyMachine_data();
    void fragmentsMatchTheManifestOnABusyMachine();
};

void TestSsfMedia::videoOptionsAreWrittenExactly_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<double>("frameRate");
    QTest::addColumn<bool>("crf");
    QTest::addColumn<QString>("expected");
    // The strings are compared whole, so the order of the options and the trailing space matter.
    const QString baseline
        = QStringLiteral("-profile baseline -level 20 -preset faster -tune fastdecode -refs 1 ");
    const QString high = QStringLiteral("-profile high -level 31 -preset faster -tune fastdecode ");
    // The key frame distance is nine times the frame rate, at most 250: here 270 becomes 250.
    // Without crf the maximum rate is one and a half times the bit rate.
    QTest::newRow("1000000 at 30")
        << 1000000 << 30.0 << false
        << baseline + "-g 250 -keyint_min 30 -bufsize 2000000 -maxrate 1500000 ";
    // With crf the maximum rate is the bit rate itself and crf_max lies 7 above crf. At 25 frames
    // per second the key frame distance is 9 * 25 = 225, below the cap.
    QTest::newRow("600000 at 25, crf")
        << 600000 << 25.0 << true
        << baseline + "-crf 19 -crf_max 26 -g 225 -keyint_min 25 -bufsize 2000000 -maxrate 600000 ";
    // Fractions are cut off, not rounded: 9 * 23.976 is 215.78 and gives 215, and 23.976 gives a
    // keyint_min of 23.
    QTest::newRow("4500000 at 23.976")
        << 4500000 << 23.976 << false
        << high + "-g 215 -keyint_min 23 -bufsize 14000000 -maxrate 6750000 ";
    QTest::newRow("4500000 at 30, crf")
        << 4500000 << 30.0 << true
        << high + "-crf 19 -crf_max 26 -g 250 -keyint_min 30 -bufsize 14000000 -maxrate 4500000 ";
    // The limit belongs to the high profile, and the next row, one bit per second lower, is
    // baseline with the smaller buffer.
    QTest::newRow("exactly 4000000")
        << 4000000 << 30.0 << false
        << high + "-g 250 -keyint_min 30 -bufsize 14000000 -maxrate 6000000 ";
    // One and a half times 3999999 is 5999998.5, cut to 5999998.
    QTest::newRow("3999999") << 3999999 << 30.0 << false
                             << baseline
            + "-g 250 -keyint_min 30 -bufsize 2000000 -maxrate 5999998 ";
    // Lower rates get a higher crf, which means coarser pictures: 19 at 600000, 22 here and 24 at
    // 100000.
    QTest::newRow("300000, crf 22")
        << 300000 << 25.0 << true
        << baseline + "-crf 22 -crf_max 29 -g 225 -keyint_min 25 -bufsize 2000000 -maxrate 300000 ";
    QTest::newRow("100000, crf 24")
        << 100000 << 25.0 << true
        << baseline + "-crf 24 -crf_max 31 -g 225 -keyint_min 25 -bufsize 2000000 -maxrate 100000 ";
}

void TestSsfMedia::videoOptionsAreWrittenExactly()
{
    QFETCH(int, rate);
    QFETCH(double, frameRate);
    QFETCH(bool, crf);
    QFETCH(QString, expected);
    TaroMediaSettings settings;
    settings.videoBitRate = rate;
    settings.frameRate = frameRate;
    settings.videoCrf = crf;
    QCOMPARE(TaroSsfMedia::videoOptions(settings), expected);
}

void TestSsfMedia::chunksCoverTheWholeMedia_data()
{
    // A rest of at least four seconds makes a chunk of its own, and a shorter rest is joined to
    // the chunk before it. 20 s are 8 + 8 + 4, three chunks, while 19 s are 8 + 11, two chunks.
    QTest::addColumn<double>("seconds");
    QTest::addColumn<qint64>("duration");
    QTest::addColumn<qint64>("chunks");
    QTest::newRow("20 s") << 20.0 << Q_INT64_C(200000000) << Q_INT64_C(3);
    QTest::newRow("19 s") << 19.0 << Q_INT64_C(190000000) << Q_INT64_C(2);
    QTest::newRow("11 s") << 11.0 << Q_INT64_C(110000000) << Q_INT64_C(1);
    QTest::newRow("4.0 s") << 4.0 << Q_INT64_C(40000000) << Q_INT64_C(1);
    QTest::newRow("3.9 s gets one chunk") << 3.9 << Q_INT64_C(39000000) << Q_INT64_C(1);
    QTest::newRow("nothing") << 0.0 << Q_INT64_C(0) << Q_INT64_C(0);
    // Zero and negative lengths give no chunk at all, while any of the positive lengths here gives
    // at least one.
    QTest::newRow("before the start") << -1.0 << Q_INT64_C(-10000000) << Q_INT64_C(0);
}

void TestSsfMedia::chunksCoverTheWholeMedia()
{
    QFETCH(double, seconds);
    QFETCH(qint64, duration);
    QFETCH(qint64, chunks);
    QCOMPARE(TaroSsfMedia::presentationDuration(seconds), duration);
    QCOMPARE(TaroSsfMedia::chunkCount(duration), chunks);
}

// The request is for 80000000. A start less than half a chunk away on either side matches, and a
// distance of exactly 40000000 does not, so one start cannot match two neighbouring chunk times.
void TestSsfMedia::requestMatchesWithinFourSeconds_data()
{
    QTest::addColumn<qint64>("start");
    QTest::addColumn<bool>("matches");
    QTest::newRow("at 40000000") << Q_INT64_C(40000000) << false;
    QTest::newRow("just after 40000000") << Q_INT64_C(40000001) << true;
    QTest::newRow("at the time") << Q_INT64_C(80000000) << true;
    QTest::newRow("just before 120000000") << Q_INT64_C(119999999) << true;
    QTest::newRow("at 120000000") << Q_INT64_C(120000000) << false;
}

void TestSsfMedia::requestMatchesWithinFourSeconds()
{
    QFETCH(qint64, start);
    QFETCH(bool, matches);
    ProbeMedia media;
    media.push(TaroSsfMedia::VideoStream, start, kChunk);
    // Without this the rows that do not match would wait for a fragment that never comes.
    media.setFinishedFlag();
    QByteArray out;
    QCOMPARE(media.fragment(TaroSsfMedia::VideoStream, kVideoRate, kChunk, out, true), matches);
    // A refused request must leave the output untouched.
    QCOMPARE(out, matches ? QByteArray::number(start) : QByteArray());
}

// The request is for 8 s, and the fragments start at 5 s and 7 s. Both are within four seconds,
// and the one stored first wins although the other is nearer.
void TestSsfMedia::olderOfTwoMatchesIsGiven()
{
    ProbeMedia media;
    media.push(TaroSsfMedia::AudioStream, 50000000, 20000000);
    media.push(TaroSsfMedia::AudioStream, 70000000, 20000000);
    QByteArray out;
    QVERIFY(media.fragment(TaroSsfMedia::AudioStream, kAudioRate, kChunk, out, true));
    QCOMPARE(out, QByteArray("50000000"));
}

// A client that asks for the third fragment has moved past the first two, so these count as sent
// as well. Otherwise skipped fragments would go on counting as unsent and hold the encoder.
void TestSsfMedia::markingTakesTheFragmentsBefore()
{
    ProbeMedia media;
    for (int k = 0; k < 4; ++k)
        media.push(TaroSsfMedia::VideoStream, k * kChunk, kChunk);
    QByteArray out;
    QVERIFY(media.fragment(TaroSsfMedia::VideoStream, kVideoRate, 2 * kChunk, out, true));
    QCOMPARE(media.sentMarks(TaroSsfMedia::VideoStream), QList<bool>({ true, true, true, false }));
}

void TestSsfMedia::headRequestMarksNothing()
{
    ProbeMedia media;
    media.push(TaroSsfMedia::VideoStream, 0, kChunk);
    media.push(TaroSsfMedia::VideoStream, kChunk, kChunk);
    // Lets the late request below be refused at once.
    media.setFinishedFlag();
    QByteArray out;
    // The last argument says whether the fragment is really taken. With false the bytes are
    // delivered but no sent mark is set.
    QVERIFY(media.fragment(TaroSsfMedia::VideoStream, kVideoRate, 0, out, false));
    QCOMPARE(out, QByteArray("0"));
    QCOMPARE(media.sentMarks(TaroSsfMedia::VideoStream), QList<bool>({ false, false }));
    // Not taken, so a much later request leaves it in the store.
    QVERIFY(!media.fragment(TaroSsfMedia::VideoStream, kVideoRate, 10 * kChunk, out, false));
    QCOMPARE(media.starts(TaroSsfMedia::VideoStream), QList<qint64>({ 0, kChunk }));
}

void TestSsfMedia::sentFragmentIsDroppedMoreThanEightSecondsAfterItsEnd_data()
{
    QTest::addColumn<qint64>("time");
    QTest::addColumn<bool>("dropped");
    // The sent fragment runs from 0 to 80000000. A request for 160000000 is exactly eight seconds
    // past its end and keeps it; 160000001 drops it.
    QTest::newRow("8 s after its end") << 2 * kChunk << false;
    QTest::newRow("just more than 8 s after") << 2 * kChunk + 1 << true;
    QTest::newRow("earlier") << kChunk << false;
}

void TestSsfMedia::sentFragmentIsDroppedMoreThanEightSecondsAfterItsEnd()
{
    QFETCH(qint64, time);
    QFETCH(bool, dropped);
    ProbeMedia media;
    // Already marked as sent, since unsent fragments stay in the store however late the request.
    // The two fragments after it give each row's request something to match.
    media.push(TaroSsfMedia::VideoStream, 0, kChunk, true);
    media.push(TaroSsfMedia::VideoStream, kChunk, kChunk);
    media.push(TaroSsfMedia::VideoStream, 2 * kChunk, kChunk);
    QByteArray out;
    QVERIFY(media.fragment(TaroSsfMedia::VideoStream, kVideoRate, time, out, true));
    QCOMPARE(media.starts(TaroSsfMedia::VideoStream).contains(0), !dropped);
}

void TestSsfMedia::fiveUnsentFragmentsHoldTheEncoder()
{
    ProbeMedia media;
    for (int k = 0; k < 4; ++k)
        media.push(TaroSsfMedia::VideoStream, k * kChunk, kChunk);
    // The fragment lives on this stack and is used by the encoder thread, so the thread is joined
    // before the test returns.
    TaroSsfFragment fifth;
    fifth.start = 4 * kChunk;
    fifth.duration = kChunk;
    std::atomic<bool> stored { false };
    std::atomic<bool> result { false };
    // storeFragment() is expected to block, hence the thread of its own. The result is written
    // before the stored flag, so once the flag is seen the result is final.
    std::thread encoder([&] {
        result = media.storeFragment(TaroSsfMedia::VideoStream, &fifth, false);
        stored = true;
    });
    // The fragment is visible in the store while its caller is still held: storing comes first,
    // then the wait.
    QTRY_COMPARE(media.starts(TaroSsfMedia::VideoStream).size(), 5);

    // The first request counts five unsent before it takes its fragment.
    QByteArray out;
    QVERIFY(media.fragment(TaroSsfMedia::VideoStream, kVideoRate, 0, out, true));
    // Gives a wrongly released encoder time to show itself before the check that it is still held.
    QTest::qWait(300);
    QVERIFY(!stored);
    // The second counts four and lets the encoder go on.
    QVERIFY(media.fragment(TaroSsfMedia::VideoStream, kVideoRate, kChunk, out, true));
    QTRY_VERIFY(stored);
    encoder.join();
    QVERIFY(result);
}

void TestSsfMedia::aWaitingRequestLetsTheEncoderGoOn()
{
    // A client that fetches only the pictures: five sound fragments unsent, and a request that
    // waits for the first picture fragment, which the encoder makes after the next sound one.
    ProbeMedia media;
    for (int k = 0; k < 5; ++k)
        media.push(TaroSsfMedia::AudioStream, k * kChunk, kChunk);
    QByteArray out;
    // A plain bool is enough: the request thread writes it, and it is read only after the join.
    bool found = false;
    std::thread request(
        [&] { found = media.fragment(TaroSsfMedia::VideoStream, kVideoRate, 0, out, true); });
    // The request must have announced itself before the sixth sound fragment is stored, because it
    // is the pending wish that keeps storeFragment() from waiting.
    QTRY_VERIFY(media.isWanted());
    TaroSsfFragment sixth;
    sixth.start = 5 * kChunk;
    sixth.duration = kChunk;
    sixth.video = false;
    QElapsedTimer clock;
    clock.start();
    // Stored without waiting for the sound to be fetched.
    QVERIFY(media.storeFragment(TaroSsfMedia::AudioStream, &sixth, false));
    QVERIFY2(clock.elapsed() < 30000, qPrintable(QString::number(clock.elapsed())));
    TaroSsfFragment picture;
    picture.duration = kChunk;
    // Storing this one also wakes the waiting request, which then finds its match.
    QVERIFY(media.storeFragment(TaroSsfMedia::VideoStream, &picture, false));
    request.join();
    QVERIFY(found);
}

// Each refusal has its own cause: wrong rate, a full store without a match, or a finished session.
// A client must not be kept waiting in any of these cases.
void TestSsfMedia::refusedRequestsAnswerAtOnce()
{
    ProbeMedia media;
    media.push(TaroSsfMedia::VideoStream, 0, kChunk);
    media.push(TaroSsfMedia::AudioStream, 0, kChunk);
    QByteArray out;
    QElapsedTimer timer;
    timer.start();
    // The audio bit rate on the video stream, and any other rate.
    QVERIFY(!media.fragment(TaroSsfMedia::VideoStream, kAudioRate, 0, out, true));
    QVERIFY(!media.fragment(TaroSsfMedia::AudioStream, kAudioRate + 1, 0, out, true));
    // More than four stored and none matching.
    for (int k = 1; k < 5; ++k)
        media.push(TaroSsfMedia::VideoStream, k * kChunk, kChunk);
    // Five fragments are stored by now and the time asked for is 160 s, far beyond the last of
    // them.
    QVERIFY(!media.fragment(TaroSsfMedia::VideoStream, kVideoRate, 20 * kChunk, out, false));
    // Past the end once the session has finished.
    media.setFinishedFlag();
    QVERIFY(!media.fragment(TaroSsfMedia::AudioStream, kAudioRate, 3 * kChunk, out, true));
    // A single limit covers the four requests together; one that waited its full time would exceed
    // it.
    QVERIFY(timer.elapsed() < 5000);
    // None of the refused requests may leave bytes behind.
    QVERIFY(out.isEmpty());
}

void TestSsfMedia::stopWakesAWaitingRequest()
{
    ProbeMedia media;
    // -1 stands for no answer yet, so a request that is still waiting differs from one refused
    // with 0.
    std::atomic<int> answered { -1 };
    std::thread request([&] {
        QByteArray out;
        answered = media.fragment(TaroSsfMedia::VideoStream, kVideoRate, 0, out, true) ? 1 : 0;
    });
    // Time for the thread to get into its wait; the check after it shows that it has not been
    // answered.
    QTest::qWait(200);
    QCOMPARE(answered.load(), -1);
    media.stop();
    QTRY_COMPARE(answered.load(), 0);
    request.join();
}

// An encoded key frame may cut up to 0.15 s before the boundary: 7.86 s cuts and 7.84 s does not.
// Another frame cuts only from 0.15 s after it: 8.14 s does not and 8.15 s does. This leaves a key
// frame near the boundary the chance to begin the fragment. Copied pictures and sound cut at the
// first packet that reaches the boundary.
void TestSsfMedia::cutsFollowTheBoundaries_data()
{
    QTest::addColumn<bool>("copy");
    QTest::addColumn<bool>("video");
    QTest::addColumn<bool>("key");
    QTest::addColumn<qint64>("time");
    QTest::addColumn<bool>("cut");
    QTest::newRow("key frame 0.14 s early") << false << true << true << kChunk - 1400000 << true;
    QTest::newRow("key frame 0.16 s early") << false << true << true << kChunk - 1600000 << false;
    QTest::newRow("other frame 0.14 s late") << false << true << false << kChunk + 1400000 << false;
    QTest::newRow("other frame 0.15 s late") << false << true << false << kChunk + 1500000 << true;
    QTest::newRow("copied frame at the boundary") << true << true << false << kChunk << true;
    QTest::newRow("copied frame 1 ms early") << true << true << false << kChunk - 10000 << false;
    QTest::newRow("audio 1 ms early") << false << false << false << kChunk - 10000 << false;
    QTest::newRow("audio 1 ms late") << false << false << false << kChunk + 10000 << true;
}

void TestSsfMedia::cutsFollowTheBoundaries()
{
    QFETCH(bool, copy);
    QFETCH(bool, video);
    QFETCH(bool, key);
    QFETCH(qint64, time);
    QFETCH(bool, cut);
    ProbeMedia media(TaroMediaFixtures::videoAudioClip(QStringLiteral("mp4")));
    QVERIFY(media.lockedSetup(800, 480, "*", {}, 512000, QVariantMap(), nullptr));
    // Set between the two calls because configureEncoder() builds the output from it, as the check
    // after it confirms.
    media.config().copyVideo = copy;
    QVERIFY(media.configureEncoder(media.config()));
    QCOMPARE(media.mediaOutput()->isVideoCopied(), copy);
    media.openFragments();
    TaroSsfMediaEncoder encoder(&media);
    // The arguments are the first and the last time at which a cut may fall. The last is far away
    // here so that it plays no part.
    encoder.setBoundaries(kChunk, 10 * kChunk);

    const int stream = video ? TaroSsfMedia::VideoStream : TaroSsfMedia::AudioStream;
    AVStream *output = video ? media.mediaOutput()->videoCodec()->stream()
                             : media.mediaOutput()->audioCodec()->stream();
    AVFormatContext *context = media.mediaOutput()->formatContext();
    // A first packet at time 0, so the open fragment has content that can be closed. A result of 1
    // means the packet was taken.
    QCOMPARE(encoder.writePacket(context, packetAt(output, 0, true).get()), 1);
    QCOMPARE(encoder.writePacket(context, packetAt(output, time, key).get()), 1);
    QCOMPARE(media.starts(stream).size(), cut ? 1 : 0);
    // After a cut the second packet is the first sample of the new fragment. Without one, both
    // packets lie in the same open fragment.
    QCOMPARE(media.openSampleCount(stream), cut ? 1 : 2);
    if (cut) {
        // The closed fragment ends where the next one begins (to the stream's time base).
        QVERIFY(qAbs(trunDuration(media.storedBytes(stream, 0), video) - time) < 1000);
    }
    media.wait();
}

// A late cut must not shift the ones that follow: boundaries stay on the eight-second grid, or
// sound fragments would drift away from the manifest's chunk times.
void TestSsfMedia::audioBoundaryAdvancesByEightSeconds()
{
    ProbeMedia media(TaroMediaFixtures::videoAudioClip(QStringLiteral("mp4")));
    QVERIFY(media.lockedSetup(800, 480, "*", {}, 512000, QVariantMap(), nullptr));
    QVERIFY(media.configureEncoder(media.config()));
    media.openFragments();
    TaroSsfMediaEncoder encoder(&media);
    encoder.setBoundaries(kChunk, 10 * kChunk);
    AVStream *audio = media.mediaOutput()->audioCodec()->stream();
    AVFormatContext *context = media.mediaOutput()->formatContext();
    // The packet at 8.5 s makes the first cut. The next boundary is then 16 s and not 16.5 s, so
    // the packet at 15.999 s still joins the open fragment.
    for (const qint64 time : { qint64(0), kChunk + 5000000, 2 * kChunk - 10000 })
        encoder.writePacket(context, packetAt(audio, time, false).get());
    QCOMPARE(media.starts(TaroSsfMedia::AudioStream), QList<qint64>({ 0 }));
    // At 16.001 s the second boundary is passed and the fragment that began at 8.5 s is stored.
    encoder.writePacket(context, packetAt(audio, 2 * kChunk + 10000, false).get());
    QCOMPARE(media.starts(TaroSsfMedia::AudioStream), QList<qint64>({ 0, kChunk + 5000000 }));
    media.wait();
}

void TestSsfMedia::noCutAfterTheLastBoundary()
{
    ProbeMedia media(TaroMediaFixtures::videoAudioClip(QStringLiteral("mp4")));
    QVERIFY(media.lockedSetup(800, 480, "*", {}, 512000, QVariantMap(), nullptr));
    QVERIFY(media.configureEncoder(media.config()));
    media.openFragments();
    TaroSsfMediaEncoder encoder(&media);
    // Two chunks: one cut at 8 s, then the last fragment takes everything to the end.
    encoder.setBoundaries(kChunk, kChunk);
    AVStream *video = media.mediaOutput()->videoCodec()->stream();
    AVFormatContext *context = media.mediaOutput()->formatContext();
    // Key frames at 0, 8, 16 and 24.5 s. Only the one at 8 s cuts, so the three from there on
    // share the open fragment, though two of them lie beyond further multiples of eight seconds.
    for (const qint64 time : { qint64(0), kChunk, 2 * kChunk, 3 * kChunk + 5000000 })
        QCOMPARE(encoder.writePacket(context, packetAt(video, time, true).get()), 1);
    QCOMPARE(media.starts(TaroSsfMedia::VideoStream), QList<qint64>({ 0 }));
    QCOMPARE(media.openSampleCount(TaroSsfMedia::VideoStream), 3);
    media.wait();
}

// The queue limit is halved from 1500000 bits per second on.
void TestSsfMedia::encoderGetsTheOptionsAndTheQueueLimit_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("queue");
    QTest::newRow("1499999") << 1499999 << 200;
    QTest::newRow("1500000") << 1500000 << 100;
}

void TestSsfMedia::encoderGetsTheOptionsAndTheQueueLimit()
{
    QFETCH(int, rate);
    QFETCH(int, queue);
    ProbeMedia media(TaroMediaFixtures::videoAudioClip(QStringLiteral("mp4")));
    QVERIFY(media.lockedSetup(800, 480, "*", {}, 512000, QVariantMap(), nullptr));
    media.config().videoBitRate = rate;
    // The pictures have to be encoded, or there would be no x264 context to inspect.
    media.config().copyVideo = false;
    QVERIFY(media.configureEncoder(media.config()));
    QCOMPARE(media.queueLimit(), queue);
    const QString options = TaroSsfMedia::videoOptions(media.config());
    // Only the beginning is compared, so the output may add options of its own behind these.
    QVERIFY2(media.mediaOutput()->appliedVideoOptions().startsWith(options),
        qPrintable(media.mediaOutput()->appliedVideoOptions()));
    AVCodecContext *x264 = media.mediaOutput()->videoCodec()->context();
    // Integer arithmetic that cuts off the half, as in the option string: 1499999 gives 2249998.
    QCOMPARE(x264->rc_max_rate, qint64(rate) * 3 / 2);
    QCOMPARE(x264->rc_buffer_size, 2000000);
    QCOMPARE(x264->keyint_min, int(media.config().frameRate));
    QCOMPARE(x264->refs, 1);
    // Global headers: x264 puts its parameter sets in Annex B extradata, published as they are.
    QVERIFY(TaroSsfMedia::videoPrivateData(media.mediaOutput()->videoCodec()->extradata())
                .startsWith(QByteArray::fromHex("0000000167")));
    media.wait();
}

// 4.0 s is the shortest length whose single chunk does not rest on the minimum of one. 19.9 s
// leave a rest of 3.9 s, so there are two chunks and the second lasts 11.9 s.
void TestSsfMedia::clipsStreamWhole_data()
{
    QTest::addColumn<double>("seconds");
    QTest::newRow("4.0 s") << 4.0;
    QTest::newRow("19.9 s") << 19.9;
}

void TestSsfMedia::clipsStreamWhole()
{
    QFETCH(double, seconds);
    ProbeMedia media(clipOf(QStringLiteral("whole-%1.mp4").arg(seconds), seconds));
    QVERIFY(media.lockedSetup(800, 480, "*", {}, 512000, QVariantMap(), nullptr));
    QVERIFY(media.start(0));
    const QByteArray manifest = media.manifest();
    const qint64 chunks
        = attribute(manifest, QStringLiteral("StreamIndex"), QStringLiteral("Chunks")).toLongLong();
    QCOMPARE(chunks, TaroSsfMedia::chunkCount(TaroSsfMedia::presentationDuration(seconds)));
    // One stream is fetched completely before the other is touched. With at most two chunks, the
    // stream left waiting stays below the five unsent fragments that would hold the encoder.
    for (const int stream : { int(TaroSsfMedia::VideoStream), int(TaroSsfMedia::AudioStream) }) {
        const bool video = stream == TaroSsfMedia::VideoStream;
        // Read after start(), since a request with any rate but the one in use is refused.
        const int rate = video ? media.config().videoBitRate : media.config().audioBitRate;
        qint64 total = 0;
        for (qint64 k = 0; k < chunks; ++k) {
            QByteArray bytes;
            QVERIFY2(media.fragment(stream, rate, k * kChunk, bytes, true),
                qPrintable(QStringLiteral("chunk %1 of stream %2").arg(k).arg(stream)));
            // Summing the real sample lengths shows that no picture or sound is lost between
            // fragments, which the start times alone would not reveal.
            total += trunDuration(bytes, video);
        }
        // The last fragment runs to the end of the media; AAC adds its priming frame.
        QVERIFY2(qAbs(total - TaroSsfMedia::presentationDuration(seconds)) <= 600000,
            qPrintable(QStringLiteral("stream %1 lasts %2").arg(stream).arg(total)));
        QByteArray none;
        // Past the end the answer is a refusal, so a client that keeps asking learns that the
        // stream is over.
        QVERIFY(!media.fragment(stream, rate, (chunks + 1) * kChunk, none, true));
    }
    // Once the output is closed the manifest still names the same set-up data.
    QTRY_VERIFY(media.encoderEnded());
    const QByteArray again = media.manifest();
    const QString config = attribute(manifest, QStringLiteral("QualityLevel"),
        QStringLiteral("CodecPrivateData"), QStringLiteral("audio"));
    QVERIFY(config.startsWith(QLatin1String("12")));
    QCOMPARE(attribute(again, QStringLiteral("QualityLevel"), QStringLiteral("CodecPrivateData"),
                 QStringLiteral("audio")),
        config);
    media.wait();
}

void TestSsfMedia::reorderedPicturesStartTheirFragmentsOnTime_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<double>("seek");
    // From 4 Mbit/s the high profile, whose B-frames are decoded before they are shown.
    QTest::newRow("high profile") << 4500000 << 0.0;
    QTest::newRow("high profile after a seek") << 4500000 << 4.0;
    QTest::newRow("baseline") << 1000000 << 0.0;
}

void TestSsfMedia::reorderedPicturesStartTheirFragmentsOnTime()
{
    QFETCH(int, rate);
    QFETCH(double, seek);
    // One picture at 25 frames per second: 10000000 / 25.
    const qint64 frame = 400000;
    ProbeMedia media(clipOf(QStringLiteral("reordered.mp4"), 20.0, 25));
    QVERIFY(media.lockedSetup(800, 480, "*", {}, 512000, QVariantMap(), nullptr));
    // After lockedSetup(), which chooses the settings, and before start(), which builds the
    // encoder from them.
    media.config().videoBitRate = rate;
    QVERIFY(media.start(seek));
    const QByteArray manifest = media.manifest();
    const qint64 chunks
        = attribute(manifest, QStringLiteral("StreamIndex"), QStringLiteral("Chunks")).toLongLong();
    const qint64 total
        = attribute(manifest, QStringLiteral("SmoothStreamingMedia"), QStringLiteral("Duration"))
              .toLongLong();
    const AVCodecContext *x264 = media.mediaOutput()->videoCodec()->context();
    QCOMPARE(x264->has_b_frames > 0, rate >= 4000000);
    // The pictures are shown the encoder's reordering delay late.
    const qint64 delay = x264->has_b_frames * frame;
    // The sound starts with the silence that keeps it with the pictures shown that late.
    const AVCodecContext *aac = media.mediaOutput()->audioCodec()->context();
    // In seconds. With two frames of reordering this is 0.08; an AAC priming of 1024 samples at
    // 32000 Hz is 0.032, which leaves a sound delay of 0.048. Without B-frames the difference is
    // negative and the delay is 0.
    const double reordering = x264->has_b_frames * frame / 1e7;
    const double priming = double(aac->initial_padding) / aac->sample_rate;
    QCOMPARE(TaroSsfMediaEncoder::soundDelay(media.mediaOutput()), qMax(0.0, reordering - priming));

    QList<qint64> shown;
    for (qint64 k = 0; k < chunks; ++k) {
        QByteArray bytes;
        QVERIFY(media.fragment(TaroSsfMedia::VideoStream, rate, k * kChunk, bytes, true));
        const QList<QPair<qint64, qint64>> samples = videoSamples(bytes);
        // Decoding time restarts at the chunk's nominal time, the one a player takes from the
        // manifest, so a fragment cut too early or too late shows up as a gap or an overlap.
        qint64 decode = k * kChunk;
        for (const auto &sample : samples) {
            QCOMPARE(sample.first, frame);
            shown << decode + sample.second;
            decode += sample.first;
        }
        // Each fragment ends where the manifest starts the next, the last where the media ends:
        // its chunk runs on while its last pictures are shown.
        QCOMPARE(decode, k + 1 < chunks ? (k + 1) * kChunk : total - delay);
    }
    // Samples are stored in decoding order, so with B-frames the display times are not ascending
    // until sorted.
    std::sort(shown.begin(), shown.end());
    QVERIFY(!shown.isEmpty());
    QCOMPARE(shown.first(), delay);
    // The presentation lasts until the last picture has been shown.
    QCOMPARE(shown.last() + frame, total);
    // Display times exactly one picture apart mean that none is missing, doubled or moved, across
    // fragment borders too.
    for (int i = 1; i < shown.size(); ++i)
        QCOMPARE(shown.at(i) - shown.at(i - 1), frame);
    media.wait();
}

void TestSsfMedia::runningPipelineIsReused()
{
    ProbeMedia media(clipOf(QStringLiteral("forty.mp4"), 40.0, 10));
    QVERIFY(media.lockedSetup(800, 480, "*", {}, 512000, QVariantMap(), nullptr));

    QVERIFY(media.start(0));
    TaroSsfMediaDecoder *first = media.runningDecoder();
    // Half a second lies within the stream already being made, so the decoder must be the same
    // object.
    QVERIFY(media.start(0.5));
    QCOMPARE(media.runningDecoder(), first);
    media.manifest(); // the first fragments are stored now
    QVERIFY(media.start(0));
    QCOMPARE(media.runningDecoder(), first);

    // At 30 s: fragment times count from the output's start, so the stream is kept.
    QVERIFY(media.start(30));
    TaroSsfMediaDecoder *later = media.runningDecoder();
    QVERIFY(later);
    const QByteArray manifest = media.manifest();
    // The stream may begin a little off the time asked for, so what follows uses the actual start.
    QVERIFY(qAbs(media.streamStartTime() - 30.0) < 0.2);
    // The manifest describes only what is left of the media. A start at exactly 30.0 s leaves 10
    // s, which is 100000000.
    QCOMPARE(
        attribute(manifest, QStringLiteral("SmoothStreamingMedia"), QStringLiteral("Duration")),
        QString::number(TaroSsfMedia::presentationDuration(40.0 - media.streamStartTime())));
    QVERIFY(media.start(30.2));
    QCOMPARE(media.runningDecoder(), later);
    // A new pipeline: the old decoder is gone (the new one may well reuse its address).
    const QPointer<TaroSsfMediaDecoder> kept(later);
    // 20 s lies before the beginning of the running stream, which cannot supply it.
    QVERIFY(media.start(20));
    QVERIFY(kept.isNull());
    QVERIFY(media.runningDecoder());
    media.wait();
}

void TestSsfMedia::aStreamMadeToItsEndGivesBackWhatOnlyMakingItNeeded()
{
    ProbeMedia media(clipOf(QStringLiteral("twenty.mp4"), 20.0));
    QVERIFY(media.lockedSetup(800, 480, "*", {}, 512000, QVariantMap(), nullptr));
    // Set-up alone must not take a lease; starting the pipeline does.
    QCOMPARE(TaroHeapLease::count(), 0);
    QVERIFY(media.start(0));
    QCOMPARE(TaroHeapLease::count(), 1);
    const QByteArray manifest = media.manifest();
    const qint64 chunks
        = attribute(manifest, QStringLiteral("StreamIndex"), QStringLiteral("Chunks")).toLongLong();
    QCOMPARE(chunks, 3);
    const int rate = media.config().videoBitRate;
    QByteArray last;
    // All pictures come first and then all sound. Three unsent sound fragments are too few to hold
    // the encoder meanwhile.
    for (qint64 k = 0; k < chunks; ++k)
        QVERIFY(media.fragment(TaroSsfMedia::VideoStream, rate, k * kChunk, last, true));
    for (qint64 k = 0; k < chunks; ++k) {
        QByteArray bytes;
        QVERIFY(media.fragment(
            TaroSsfMedia::AudioStream, media.config().audioBitRate, k * kChunk, bytes, true));
    }

    // Nobody stops the stream: its end alone ends the threads, closes the decoders and gives
    // the heap lease back.
    QTRY_VERIFY_WITH_TIMEOUT(media.threadsEnded(), 60000);
    QCOMPARE(TaroHeapLease::count(), 0);
    // The input file stays open after the end although its decoders are closed, so a later seek
    // can begin from it.
    QCOMPARE(media.mediaInput()->state(), int(TaroAvInput::Open));
    // What was made is still served: the last fragment again, and the manifest.
    QByteArray again;
    QVERIFY(media.fragment(TaroSsfMedia::VideoStream, rate, (chunks - 1) * kChunk, again, true));
    QCOMPARE(again, last);
    QCOMPARE(media.manifest(), manifest);

    // A seek after the end makes a new stream from there, with decoders opened again.
    QVERIFY(media.start(4.0));
    QCOMPARE(TaroHeapLease::count(), 1);
    // At the time asked for, decoded on from the key frame before it: two chunks are left.
    QVERIFY2(qAbs(media.streamStartTime() - 4.0) < 0.2,
        qPrintable(QString::number(media.streamStartTime())));
    QByteArray first;
    // Times count from the new stream's start. 16 s are left, hence chunks 0 and 1.
    QVERIFY(media.fragment(TaroSsfMedia::VideoStream, rate, 0, first, true));
    QVERIFY(trunDuration(first, true) > 0);
    QVERIFY(media.fragment(TaroSsfMedia::VideoStream, rate, kChunk, first, true));
    // Taking sound chunk 1 marks chunk 0 as sent too, so the first sound fragment need not be
    // fetched.
    QVERIFY(media.fragment(
        TaroSsfMedia::AudioStream, media.config().audioBitRate, kChunk, first, true));
    QTRY_VERIFY_WITH_TIMEOUT(media.threadsEnded(), 60000);
    QCOMPARE(TaroHeapLease::count(), 0);

    // Stop and teardown after the end still answer and let everything go.
    media.stop();
    // This fragment was served a moment ago; after stop() it is refused all the same.
    QVERIFY(!media.fragment(TaroSsfMedia::VideoStream, rate, kChunk, again, true));
    // The destructor calls shutdown() once more, so it has to bear being called twice.
    media.shutdown();
    QCOMPARE(TaroHeapLease::count(), 0);
}

// Checks copied sound by rebuilding a plain AAC file from the manifest's configuration and the raw
// samples of a fragment, then letting ffmpeg decode it. A wrong configuration, sample size or data
// offset makes the result undecodable.
void TestSsfMedia::copiedTransportStreamGivesDecodableSound()
{
    const QString clip = makeClip(QStringLiteral("copy.ts"),
        { "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=20:duration=10", "-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=44100:duration=10", "-c:v", "libx264", "-preset",
            "ultrafast", "-profile:v", "baseline", "-level", "3.0", "-pix_fmt", "yuv420p", "-c:a",
            "aac", "-b:a", "96k" });
    QVERIFY(!clip.isEmpty());
    ProbeMedia media(clip);
    TaroMediaSettings chosen;
    const QVariantMap options { { QLatin1String(kOptionFastPlayable), true } };
    // The last argument receives the settings that set-up decided on; the sound rate for the
    // requests below comes from there.
    QVERIFY(media.lockedSetup(800, 480, "*", {}, 512000, options, &chosen));
    QVERIFY(chosen.copyVideo);
    QVERIFY(chosen.copyAudio);
    TaroRecordingLogger log;
    QVERIFY(media.start(0));
    const QByteArray manifest = media.manifest();
    const QByteArray config = QByteArray::fromHex(attribute(manifest,
        QStringLiteral("QualityLevel"), QStringLiteral("CodecPrivateData"), QStringLiteral("audio"))
                                                      .toLatin1());
    QCOMPARE(config.size(), 2);

    // ADTS frames rebuilt from the AudioSpecificConfig and the samples.
    const int objectType = quint8(config.at(0)) >> 3;
    // The rate index has four bits that straddle the two bytes: the low three of the first and the
    // top one of the second. Bytes 0x12 0x08 give (2 << 1) | 0 = 4, and one channel.
    const int rateIndex = ((quint8(config.at(0)) & 7) << 1) | (quint8(config.at(1)) >> 7);
    const int channels = (quint8(config.at(1)) >> 3) & 15;
    QCOMPARE(objectType, 2);
    QByteArray adts;
    int frames = 0;
    // Ten seconds make a single chunk, as the rest of 2 s joins the first, so this one fragment
    // holds all the sound.
    for (qint64 k = 0; k < 1; ++k) {
        QByteArray bytes;
        QVERIFY(media.fragment(
            TaroSsfMedia::AudioStream, chosen.audioBitRate, k * kChunk, bytes, true));
        const auto u32 = [&](int at) {
            return int((quint32(quint8(bytes.at(at))) << 24)
                | (quint32(quint8(bytes.at(at + 1))) << 16)
                | (quint32(quint8(bytes.at(at + 2))) << 8) | quint32(quint8(bytes.at(at + 3))));
        };
        const int count = u32(60);
        // The trun's data offset, from the moof's first byte, leads to the first sample.
        QCOMPARE(u32(64), u32(0) + 8);
        // The samples start after the moof, whose size is in its first four bytes, and the
        // eight-byte header of the mdat. From there they lie end to end without separators.
        int at = u32(64);
        for (int i = 0; i < count; ++i) {
            // The size follows the duration within the eight-byte entry.
            const int size = u32(68 + 8 * i + 4);
            // An ADTS frame length includes its own header, which is seven bytes when there is no
            // checksum.
            const int length = size + 7;
            // ADTS stores the object type less one, and spreads the 13-bit length over three bytes
            // as 2, 8 and 3 bits. A sample of 200 bytes gives 207: 0, then 25, then 7 in the top
            // three bits.
            const char header[7] = { char(0xFF), char(0xF1),
                char(((objectType - 1) << 6) | (rateIndex << 2) | (channels >> 2)),
                char(((channels & 3) << 6) | (length >> 11)), char((length >> 3) & 0xFF),
                char(((length & 7) << 5) | 0x1F), char(0xFC) };
            // The length is passed explicitly because the header is not a terminated string and
            // may contain zero bytes.
            adts.append(header, 7);
            adts.append(bytes.mid(at, size));
            at += size;
            ++frames;
        }
    }
    // Ten seconds at 44100 Hz are about 430 frames of 1024 samples. The lower limit only makes
    // sure that a near-empty fragment does not pass.
    QVERIFY(frames > 300);
    const QString file = TaroTest::dataRoot() + QStringLiteral("/rebuilt.aac");
    QFile out(file);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(adts);
    out.close();
    const TaroMediaFixtures::ToolRun run = TaroMediaFixtures::runTool(
        QStringLiteral("ffmpeg"), { "-hide_banner", "-v", "error", "-i", file, "-f", "null", "-" });
    QCOMPARE(run.exitCode, 0);
    // At this log level ffmpeg prints nothing but errors, and it can exit with 0 despite damaged
    // frames, so the error output is checked too.
    QVERIFY2(run.err.trimmed().isEmpty(), run.err.constData());
    const QVariantList decoded = TaroMediaFixtures::probeFrames(file, QStringLiteral("a:0"));
    // Every rebuilt frame must come out of the decoder again.
    QCOMPARE(decoded.size(), frames);
    media.wait();
    QVERIFY2(log.messages(QByteArrayLiteral("av-out")).isEmpty(),
        qPrintable(log.messages(QByteArrayLiteral("av-out")).join(QLatin1Char('\n'))));
}

void TestSsfMedia::fragmentsMatchTheManifestOnABusyMachine_data()
{
    // At 15 frames per second a picture lasts 666666.67 units, not a whole number. The lengths
    // must still add up to exactly one chunk, so rounding may not build up from sample to sample.
    QTest::addColumn<int>("fps");
    QTest::addColumn<int>("rate");
    QTest::newRow("15 fps, baseline") << 15 << 1000000;
    QTest::newRow("15 fps, high profile") << 15 << 4500000;
}

// Beside threads that keep every processor busy, each fragment holds the pictures of the time
// the manifest gives its chunk, run after run.
void TestSsfMedia::fragmentsMatchTheManifestOnABusyMachine()
{
    QFETCH(int, fps);
    QFETCH(int, rate);
    // Thread timing differs from run to run, so the whole stream is made more than once, with a
    // fresh media each time.
    const int kRounds = 2;
    // A busy loop for each processor, for at most four minutes.
    const BusyLoops busy(int(std::max(1u, std::thread::hardware_concurrency())), 240000);
    // Three chunks, two boundaries; a transport stream that carries its sound in large
    // packets, so its first pictures come before the first sound, as many files have it.
    const QString clip = makeClip(QStringLiteral("busy-%1.ts").arg(fps),
        { "-f", "lavfi", "-i", QStringLiteral("testsrc2=size=160x120:rate=%1:duration=20").arg(fps),
            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=32000:duration=20", "-c:v",
            "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k",
            "-pes_payload_size", "4000" });
    QVERIFY(!clip.isEmpty());
    for (int round = 0; round < kRounds; ++round) {
        ProbeMedia media(clip);
        QVERIFY(media.lockedSetup(800, 480, "*", {}, 512000, QVariantMap(), nullptr));
        media.config().videoBitRate = rate;
        QVERIFY(media.start(0));
        const QByteArray manifest = media.manifest();
        const qint64 chunks
            = attribute(manifest, QStringLiteral("StreamIndex"), QStringLiteral("Chunks"))
                  .toLongLong();
        QCOMPARE(chunks, qint64(3));
        // The last fragment is left out, as it runs to the end of the media and need not last one
        // chunk.
        for (qint64 k = 0; k + 1 < chunks; ++k) {
            QByteArray bytes;
            QVERIFY(media.fragment(TaroSsfMedia::VideoStream, rate, k * kChunk, bytes, true));
            // Every picture is there, from the first on.
            if (k == 0)
                QCOMPARE(videoSamples(bytes).size(), int(kChunk * fps / 10000000));
            // Compared exactly: a cut one picture off would change the length by about 666667
            // units. In the first fragment the picture count is checked as well, 8 s * 15 = 120.
            QVERIFY2(trunDuration(bytes, true) == kChunk,
                qPrintable(QStringLiteral("round %1: fragment %2 lasts %3")
                               .arg(round)
                               .arg(k)
                               .arg(trunDuration(bytes, true))));
        }
        media.wait();
    }
}

// The class with Q_OBJECT is defined in this source and not in a header, so its moc output has to
// be included here, after the class.
TARO_TEST_MAIN(TestSsfMedia)
#include "tst_ssfmedia.moc"
