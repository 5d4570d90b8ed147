/*
 * Checks the live streaming media and the frame queue without a real file or encoder. QueueMedia
 * is filled with segments by hand, and the tests then ask it for playlists and segments as a
 * client would. The first tests fix plain rules such as segment lengths, encoder options and the
 * fast start; the next ones cover numbering, waiting and dropping of segments. The last ones run
 * TaroMediaFrameQueue, mostly between two threads, with really allocated pictures. Waits are often
 * set to a minute or more, so that a quick result can only come from a wake-up and not from a
 * timeout.
 */
#include "media/tarohttplivemedia.h"
#include "media/taromediaflags.h"
#include "media/taromediaframequeue.h"
#include "support/tarotestenv.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

namespace {

// A media without a file whose queue the test fills by hand.
class QueueMedia : public TaroHttpLiveMedia
{
public:
    explicit QueueMedia(double exactDuration = 0)
        : TaroHttpLiveMedia(
            QStringLiteral("/Shared/none.mp4"), QFileInfo(QStringLiteral("/nonexistent/none.mp4")))
        , exact(exactDuration)
    {
        // A minute for both waits: the tests that demand an answer within 5 or 30 seconds rely on
        // it to tell a wake-up from a wait that ran out.
        setWaitTimes(60000, 60000);
    }

    // Ignores its argument and gives the length set by the test, so nothing tries to probe the
    // missing file.
    double duration(bool) override { return exact; }

    // The order of the ids is the order of the variants: after { 512000, 384000 } the bytes of
    // 384000 end in "-1". Add the ids before any push, since push makes one buffer for each id
    // known at that moment.
    void addIds(const QList<int> &ids)
    {
        for (int id : ids)
            outputGroup->addOutput(id);
    }
    // Sets by hand what segmentList reads about the stream, as no stream is started here.
    void setStream(double start, bool fast)
    {
        startTime = start;
        fastStart = fast;
    }
    // Changes only the counter; segments pushed later still get their sequence from nextSequence,
    // beginning at 0.
    void setDropped(int count) { droppedCount = count; }
    void setFinishedFlag() { finished = true; }
    void setBandwidth(int bandwidth) { settings.bandwidth = bandwidth; }
    // Queues a segment whose bytes name its sequence and variant.
    void push(double duration, bool last = false)
    {
        auto *segment = new TaroHttpLiveSegment;
        segment->sequence = nextSequence++;
        // At least one buffer is made, so tests that look only at durations can push without
        // adding ids.
        for (int i = 0; i < qMax(1, outputGroup->count()); ++i)
            segment->buffers << QByteArray("seg") + QByteArray::number(segment->sequence) + '-'
                    + QByteArray::number(i);
        segment->duration = duration;
        segment->last = last;
        // A reader thread may be searching the queue at this moment, so the append needs the lock.
        // It wakes nobody: a test with a waiting reader calls wakeSegmentReaders itself.
        QMutexLocker locker(&storeMutex);
        segments << segment;
    }
    using TaroHttpLiveMedia::trimSegments;

    double exact;
};

// Empty parts are skipped, so an empty text gives an empty list and not a single 0.
QList<int> ints(const QString &text)
{
    QList<int> result;
    for (const QString &part : text.split(QLatin1Char(','), Qt::SkipEmptyParts))
        result << part.toInt();
    return result;
}

} // namespace

class TestHttpLiveMedia : public QObject
{
    Q_OBJECT

private slots:
    void segmentDurationFollowsTheRule_data();
    void segmentDurationFollowsTheRule();
    void videoOptionsAreWrittenExactly_data();
    void videoOptionsAreWrittenExactly();
    void fastStartNeedsBandwidthAndProcessor_data();
    void fastStartNeedsBandwidthAndProcessor();
    void segmentListPredictsTheWholeMedia_data();
    void segmentListPredictsTheWholeMedia();
    void mediaPlaylistIsExact();
    void masterPlaylistIsExact();
    void masterPlaylistOfOneVariantHasFourLines();
    void firstRequestedNumberMapsToSequenceZero_data();
    void firstRequestedNumberMapsToSequenceZero();
    void fetchingDropsAllButTheNewestFetched();
    void probedVariantsKeepWhatThePlayedOneHasNotPassed();
    void fetchingAfterTheEndKeepsThree();
    void headRequestMarksAndDropsNothing();
    void unknownBandwidthGetsNothing();
    void fullQueueAnswersAtOnce();
    void stopWakesAWaitingReader();
    void emptyFinalSegmentMarksTheLastQueuedOne();
    void frameQueueIsBoundInFramesAndBytes_data();
    void frameQueueIsBoundInFramesAndBytes();
    void frameQueueWakesItsTakerInBatches_data();
    void frameQueueWakesItsTakerInBatches();
    void frameQueueMakesItsDecoderWaitAndDropsNothing_data();
    void frameQueueMakesItsDecoderWaitAndDropsNothing();
};

void TestHttpLiveMedia::segmentDurationFollowsTheRule_data()
{
    QTest::addColumn<bool>("fast");
    QTest::addColumn<QString>("durations");
    // A fast start begins with 3 seconds and adds one after every three segments, 3 + n / 3 in
    // whole numbers: segment 4 gets 3 + 1 = 4 and segment 15 gets 3 + 5 = 8, the length a plain
    // start uses from the beginning.
    QTest::newRow("fast start") << true << "3,3,3,4,4,4,5,5,5,6,6,6,7,7,7,8,8,8";
    QTest::newRow("plain") << false << "8,8,8,8";
}

void TestHttpLiveMedia::segmentDurationFollowsTheRule()
{
    QFETCH(bool, fast);
    QFETCH(QString, durations);
    const QList<int> expected = ints(durations);
    for (int n = 0; n < expected.size(); ++n)
        QCOMPARE(TaroHttpLiveMedia::segmentDuration(n, fast), expected.at(n));
}

void TestHttpLiveMedia::videoOptionsAreWrittenExactly_data()
{
    QTest::addColumn<int>("mainBitRate");
    QTest::addColumn<int>("bitRate");
    QTest::addColumn<double>("frameRate");
    QTest::addColumn<bool>("crf");
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("flags");
    QTest::addColumn<QString>("options");
    // The numbers follow from the inputs. The key frame distance is 8 times the rate plus 8, so 30
    // gives 248; the maximum rate is one and a half times the bit rate, so 380000 gives 570000.
    QTest::newRow("baseline 30 fps") << 380000 << 380000 << 30.0 << false << 0 << 0
                                     << "-profile baseline -level 30 -preset faster -tune "
                                        "fastdecode -refs 1 -g 248 -keyint_min 30 -bufsize "
                                        "10000000 -maxrate 570000 ";
    // A high bit rate changes profile and level, doubles the buffer and leaves out -refs. The key
    // frame distance is 8 * 25 + 8 = 208.
    QTest::newRow("high 25 fps") << 9988000 << 9988000 << 25.0 << false << 0 << 0
                                 << "-profile high -level 41 -preset faster -tune fastdecode -g "
                                    "208 -keyint_min 25 -bufsize 20000000 -maxrate 14982000 ";
    // Fractions are cut off, not rounded: 8 * 29.97 + 8 = 247.76 becomes 247, and the minimum
    // distance 29.97 becomes 29.
    QTest::newRow("29.97 fps") << 380000 << 380000 << 29.97 << false << 0 << 0
                               << "-profile baseline -level 30 -preset faster -tune fastdecode "
                                  "-refs 1 -g 247 -keyint_min 29 -bufsize 10000000 -maxrate "
                                  "570000 ";
    // The flag changes nothing but the buffer, which is a tenth of the usual 10000000.
    QTest::newRow("strict copy") << 380000 << 380000 << 30.0 << false << 0 << int(StrictCopy)
                                 << "-profile baseline -level 30 -preset faster -tune fastdecode "
                                    "-refs 1 -g 248 -keyint_min 30 -bufsize 1000000 -maxrate "
                                    "570000 ";
    QTest::newRow("crf first") << 380000 << 380000 << 30.0 << true << 0 << 0
                               << "-profile baseline -level 30 -preset faster -tune fastdecode "
                                  "-refs 1 -crf 21 -crf_max 28 -g 248 -keyint_min 30 -bufsize "
                                  "10000000 -maxrate 570000 ";
    // Each further variant adds 2 to the quality value of the first: 21, 23, 25. The upper bound
    // stays 7 above it, here 23 + 7 = 30. The maximum rate comes from the variant's own bit rate,
    // 268000 * 1.5 = 402000.
    QTest::newRow("crf second") << 380000 << 268000 << 30.0 << true << 1 << 0
                                << "-profile baseline -level 30 -preset faster -tune fastdecode "
                                   "-refs 1 -crf 23 -crf_max 30 -g 248 -keyint_min 30 -bufsize "
                                   "10000000 -maxrate 402000 ";
    QTest::newRow("crf third") << 380000 << 156000 << 30.0 << true << 2 << 0
                               << "-profile baseline -level 30 -preset faster -tune fastdecode "
                                  "-refs 1 -crf 25 -crf_max 32 -g 248 -keyint_min 30 -bufsize "
                                  "10000000 -maxrate 234000 ";
    // The starting quality value depends on the main bit rate: 1296000 begins at 19, where 380000
    // begins at 21.
    QTest::newRow("crf floor") << 1296000 << 1296000 << 30.0 << true << 0 << 0
                               << "-profile baseline -level 30 -preset faster -tune fastdecode "
                                  "-refs 1 -crf 19 -crf_max 26 -g 248 -keyint_min 30 -bufsize "
                                  "10000000 -maxrate 1944000 ";
}

void TestHttpLiveMedia::videoOptionsAreWrittenExactly()
{
    QFETCH(int, mainBitRate);
    QFETCH(int, bitRate);
    QFETCH(double, frameRate);
    QFETCH(bool, crf);
    QFETCH(int, index);
    QFETCH(int, flags);
    QFETCH(QString, options);
    TaroMediaSettings main;
    main.videoBitRate = mainBitRate;
    TaroMediaSettings variant;
    variant.videoBitRate = bitRate;
    variant.frameRate = frameRate;
    variant.videoCrf = crf;
    // The comparison is of the whole text, so the order of the options and the blank at the end
    // count too.
    QCOMPARE(TaroHttpLiveMedia::videoOptions(main, variant, index, flags), options);
}

void TestHttpLiveMedia::fastStartNeedsBandwidthAndProcessor_data()
{
    QTest::addColumn<int>("bandwidth");
    QTest::addColumn<int>("threads");
    QTest::addColumn<int>("megahertz");
    QTest::addColumn<bool>("fast");
    QTest::addColumn<bool>("clockAsked");
    QTest::newRow("2048000 on 4 threads") << 2048000 << 4 << 1000 << true << false;
    // With two threads the clock decides, and 2900 is still too slow; the next row shows that 2901
    // is enough.
    QTest::newRow("2048000 on 2 threads at 2900") << 2048000 << 2 << 2900 << false << true;
    QTest::newRow("2048000 on 2 threads at 2901") << 2048000 << 2 << 2901 << true << true;
    QTest::newRow("1024000 is enough") << 1024000 << 8 << 3000 << true << false;
    // Too little bandwidth settles the matter first, so the clock is not asked even though the
    // processor is fast.
    QTest::newRow("896000 never is") << 896000 << 8 << 4000 << false << false;
}

void TestHttpLiveMedia::fastStartNeedsBandwidthAndProcessor()
{
    QFETCH(int, bandwidth);
    QFETCH(int, threads);
    QFETCH(int, megahertz);
    QFETCH(bool, fast);
    QFETCH(bool, clockAsked);
    QueueMedia media;
    media.setBandwidth(bandwidth);
    bool asked = false;
    // The facts come in as functions, so the test can also see whether the clock speed was looked
    // up at all. With enough threads, or too little bandwidth, it must not be.
    media.setProcessorFacts([threads]() { return threads; },
        [megahertz, &asked]() {
            asked = true;
            return megahertz;
        });
    // The file does not exist, so the start fails after the rule was applied.
    QVERIFY(!media.start(0));
    QCOMPARE(media.isFastStart(), fast);
    QCOMPARE(asked, clockAsked);
    QVERIFY(!media.isStreaming());
}

void TestHttpLiveMedia::segmentListPredictsTheWholeMedia_data()
{
    QTest::addColumn<double>("exact");
    QTest::addColumn<double>("start");
    QTest::addColumn<bool>("fast");
    QTest::addColumn<int>("dropped");
    QTest::addColumn<QString>("queued"); // durations of queued segments, the last one final
    QTest::addColumn<QString>("entries");
    // The fast lengths 3 + 3 + 3 + 4 + 4 make 17 seconds, and the last entry takes the 3 that
    // remain of 20.
    QTest::newRow("20 s fast") << 20.0 << 0.0 << true << 0 << ""
                               << "3,3,3,4,4,3";
    QTest::newRow("20 s plain") << 20.0 << 0.0 << false << 0 << ""
                                << "8,8,4";
    // Only the 70 seconds after the start count. Three segments each of 3, 4, 5 and 6 seconds make
    // 54, two of 7 bring it to 68, and 2 remain.
    QTest::newRow("100 s from 30 fast") << 100.0 << 30.0 << true << 0 << ""
                                        << "3,3,3,4,4,4,5,5,5,6,6,6,7,7,2";
    // 17 - 0.6 leaves 16.4 seconds. After 8 + 8 the remaining 0.4 is too short for an entry of its
    // own.
    QTest::newRow("remainder below half a second") << 17.0 << 0.6 << false << 0 << ""
                                                   << "8,8";
    // Once the final segment is queued, its real length replaces the prediction: 2.4 is written as
    // 2, and nothing is predicted after it, though the media is said to last 20 seconds.
    QTest::newRow("final segment real length") << 20.0 << 0.0 << false << 0 << "8,2.4"
                                               << "8,2";
    // 0.3 would round to 0, but an entry is at least 1.
    QTest::newRow("short final segment") << 20.0 << 0.0 << false << 0 << "8,8,0.3"
                                         << "8,8,1";
    // The two dropped segments are gone from the queue, so their places are filled from the rule
    // with 8 and 8. The queued ones follow as 8 and 3, and the final one ends the list well before
    // 40 seconds.
    QTest::newRow("dropped ones keep predictions") << 40.0 << 0.0 << false << 2 << "7.9,3.1"
                                                   << "8,8,8,3";
}

void TestHttpLiveMedia::segmentListPredictsTheWholeMedia()
{
    QFETCH(double, exact);
    QFETCH(double, start);
    QFETCH(bool, fast);
    QFETCH(int, dropped);
    QFETCH(QString, queued);
    QFETCH(QString, entries);
    QueueMedia media(exact);
    media.setStream(start, fast);
    media.setDropped(dropped);
    const QStringList lengths = queued.split(QLatin1Char(','), Qt::SkipEmptyParts);
    // Only the last length in the row is pushed as the final segment. With an empty list nothing
    // is queued and the whole result is predicted.
    for (int i = 0; i < lengths.size(); ++i)
        media.push(lengths.at(i).toDouble(), i == lengths.size() - 1);
    bool complete = false;
    QCOMPARE(media.segmentList(&complete), ints(entries));
    QVERIFY(complete);
}

void TestHttpLiveMedia::mediaPlaylistIsExact()
{
    // Nothing is queued, so the playlist has to be complete, ENDLIST included, before a single
    // segment exists.
    QueueMedia media(20);
    media.setStream(0, true);
    const QUrl url(
        QStringLiteral("http://127.0.0.1:8080/1234/5678/9012/Movies/Trip.(_m_k_v_).m3u8"));
    const QByteArray base(
        "http://127.0.0.1:8080/1234/5678/9012/Movies/Trip.(_m_k_v_).m3u8/384000/");
    QByteArray expected = "#EXTM3U\r\n#EXT-X-TARGETDURATION:8\r\n#EXT-X-ALLOW-CACHE:NO\r\n";
    // The lengths predicted for 20 seconds with a fast start. The target duration in the header
    // stays 8 although no entry here is longer than 4.
    const QList<int> durations { 3, 3, 3, 4, 4, 3 };
    for (int j = 0; j < durations.size(); ++j)
        expected += "#EXTINF:" + QByteArray::number(durations.at(j)) + ",\r\n" + base
            + QByteArray::number(j) + ".ts\r\n";
    expected += "#EXT-X-ENDLIST\r\n";
    QCOMPARE(media.mediaPlaylist(384000, url), expected);
}

void TestHttpLiveMedia::masterPlaylistIsExact()
{
    QueueMedia media;
    // The variants appear in the order in which they were added; nothing is sorted by bandwidth at
    // this point.
    media.addIds({ 512000, 384000, 256000 });
    const QUrl url(
        QStringLiteral("http://127.0.0.1:8080/1234/5678/9012/Movies/Trip.(_m_k_v_).m3u8"));
    const QByteArray base("http://127.0.0.1:8080/1234/5678/9012/Movies/Trip.(_m_k_v_).m3u8/");
    QCOMPARE(media.masterPlaylist(url),
        "#EXTM3U\r\n#EXT-X-ALLOW-CACHE:NO\r\n"
        "#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=512000\r\n"
            + base + "512000.m3u8\r\n#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=384000\r\n" + base
            + "384000.m3u8\r\n#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=256000\r\n" + base
            + "256000.m3u8\r\n");
}

void TestHttpLiveMedia::masterPlaylistOfOneVariantHasFourLines()
{
    QueueMedia media;
    const QUrl url(QStringLiteral("http://127.0.0.1:8080/1/2/3/A%20b.(_m_p_4_).m3u8"));
    // Without variants only the two header lines are written. Each variant adds two more, an
    // information line and an address, so one variant makes four.
    QCOMPARE(media.masterPlaylist(url), QByteArray("#EXTM3U\r\n#EXT-X-ALLOW-CACHE:NO\r\n"));
    media.addIds({ 640000 });
    const QByteArray text = media.masterPlaylist(url);
    QCOMPARE(text.count("\r\n"), 4);
    // The %20 must come out as it went in, neither decoded nor encoded a second time.
    QVERIFY(text.endsWith("http://127.0.0.1:8080/1/2/3/A%20b.(_m_p_4_).m3u8/640000.m3u8\r\n"));
}

void TestHttpLiveMedia::firstRequestedNumberMapsToSequenceZero_data()
{
    QTest::addColumn<QString>("requests");
    QTest::addColumn<QString>("sequences");
    QTest::newRow("from 0") << "0,1,2"
                            << "0,1,2";
    // The first number asked for becomes the base: with base 5, number 7 means sequence 7 - 5 = 2.
    QTest::newRow("from 5, then 7") << "5,7"
                                    << "0,2";
    // Number 3 lies below base 5. The base then falls back to 0, so 3 means sequence 3, not -2 and
    // not 0.
    QTest::newRow("below the base resets it") << "5,7,3"
                                              << "0,2,3";
}

void TestHttpLiveMedia::firstRequestedNumberMapsToSequenceZero()
{
    QFETCH(QString, requests);
    QFETCH(QString, sequences);
    QueueMedia media;
    media.addIds({ 512000, 384000 });
    for (int i = 0; i < 5; ++i)
        media.push(8);
    const QList<int> asked = ints(requests);
    const QList<int> expected = ints(sequences);
    for (int i = 0; i < asked.size(); ++i) {
        QByteArray bytes;
        // Asked without marking, so nothing is dropped between the requests and each sequence from
        // 0 to 4 stays available.
        QVERIFY(media.segment(384000, asked.at(i), bytes, false));
        QCOMPARE(bytes, QByteArray("seg") + QByteArray::number(expected.at(i)) + "-1");
    }
}

void TestHttpLiveMedia::fetchingDropsAllButTheNewestFetched()
{
    QueueMedia media;
    media.addIds({ 512000 });
    for (int i = 0; i < 5; ++i)
        media.push(8);
    QByteArray bytes;
    for (int k = 0; k < 3; ++k)
        QVERIFY(media.segment(512000, k, bytes, true));
    QCOMPARE(bytes, QByteArray("seg2-0"));
    // After sequence 2 was fetched, the two newest fetched ones, 1 and 2, stay for a repeated
    // request, and only 0 is dropped.
    QCOMPARE(media.queuedSequences(), QList<qint32>({ 1, 2, 3, 4 }));
    QCOMPARE(media.queuedSentMarks(), QList<bool>({ true, true, false, false }));
    QCOMPARE(media.droppedSegmentCount(), 1);
    // A dropped segment is gone.
    QVERIFY(!media.segment(512000, 0, bytes, true));
}

void TestHttpLiveMedia::probedVariantsKeepWhatThePlayedOneHasNotPassed()
{
    QueueMedia media;
    media.addIds({ 512000, 384000, 256000 });
    for (int i = 0; i < 5; ++i)
        media.push(8);
    QByteArray bytes;
    // A player probes the first and the last variant, running ahead in the smaller one.
    for (int k : { 0, 1 })
        QVERIFY(media.segment(512000, k, bytes, true));
    for (int k : { 0, 1, 2, 3 })
        QVERIFY(media.segment(256000, k, bytes, true));
    // The variant it plays still finds every segment, and so does one probed later.
    QVERIFY(media.segment(384000, 0, bytes, true));
    QCOMPARE(bytes, QByteArray("seg0-1"));
    for (int k : { 2, 3, 4 }) {
        QVERIFY(media.segment(512000, k, bytes, true));
        QCOMPARE(bytes, QByteArray("seg") + QByteArray::number(k) + "-0");
    }
    // The first variant has now fetched up to sequence 4, but 384000 has only had 0. It still
    // needs the others, so all five remain.
    QCOMPARE(media.queuedSegmentCount(), 5);

    // Past the full queue the played variant leaves the probed ones behind: the queue stays
    // bounded and the next segment comes.
    std::atomic<int> result { -1 };
    QByteArray later;
    std::unique_ptr<QThread> reader(QThread::create(
        [&media, &result, &later]() { result = media.segment(512000, 5, later, true) ? 1 : 0; }));
    reader->start();
    // Waits until the reader's request for sequence 5 has cleared the queue down to 4. Only then
    // is there room for the next segment, and pushing it earlier would not show that the reader
    // made the room.
    QTRY_COMPARE(media.queuedSequences(), QList<qint32>({ 4 }));
    // This one gets sequence 5. As push wakes nobody, the reader has to be woken separately.
    media.push(8);
    media.wakeSegmentReaders();
    QVERIFY(reader->wait(30000));
    // The reader has ended by now, so its bytes can be read here without a lock.
    QCOMPARE(result.load(), 1);
    QCOMPARE(later, QByteArray("seg5-0"));
    // Sequences 0 to 3 went when the reader made room; 4 is kept as one of the newest fetched.
    QCOMPARE(media.droppedSegmentCount(), 4);
    // A left variant that comes back follows again from where it is.
    QVERIFY(!media.segment(384000, 1, bytes, true));
    QVERIFY(media.segment(384000, 5, bytes, true));
    QCOMPARE(bytes, QByteArray("seg5-1"));
}

void TestHttpLiveMedia::fetchingAfterTheEndKeepsThree()
{
    QueueMedia media;
    media.addIds({ 512000 });
    for (int i = 0; i < 5; ++i)
        media.push(8, i == 4);
    // Set by hand, because push marks only the segment as last and leaves the media itself
    // unfinished.
    media.setFinishedFlag();
    QByteArray bytes;
    for (int k = 0; k < 5; ++k)
        QVERIFY(media.segment(512000, k, bytes, true));
    // The last segment can be asked for again after the end. The repeat must neither fail nor drop
    // anything further.
    QVERIFY(media.segment(512000, 4, bytes, true));
    // At the end of the stream one more segment is kept than while it runs: three, not two. A
    // player can still step back to sequence 2, as the next request does.
    QCOMPARE(media.queuedSequences(), QList<qint32>({ 2, 3, 4 }));
    QVERIFY(media.segment(512000, 2, bytes, true));
    QCOMPARE(bytes, QByteArray("seg2-0"));
}

void TestHttpLiveMedia::headRequestMarksAndDropsNothing()
{
    QueueMedia media;
    media.addIds({ 512000 });
    for (int i = 0; i < 4; ++i)
        media.push(8);
    QByteArray bytes;
    // Goes through the whole queue and then back to 2, which would be gone had the earlier
    // requests dropped anything.
    for (int k : { 0, 1, 2, 3, 2 })
        QVERIFY(media.segment(512000, k, bytes, false));
    QCOMPARE(bytes, QByteArray("seg2-0"));
    QCOMPARE(media.queuedSentMarks(), QList<bool>({ false, false, false, false }));
    QCOMPARE(media.droppedSegmentCount(), 0);
}

void TestHttpLiveMedia::unknownBandwidthGetsNothing()
{
    QueueMedia media;
    media.addIds({ 512000, 384000 });
    media.push(8);
    QByteArray bytes;
    // The request asks for marking, yet the refusal has to come before any: the output stays empty
    // and the queued segment unsent.
    QVERIFY(!media.segment(100000, 0, bytes, true));
    QVERIFY(bytes.isEmpty());
    QCOMPARE(media.queuedSentMarks(), QList<bool>({ false }));
}

void TestHttpLiveMedia::fullQueueAnswersAtOnce()
{
    QueueMedia media;
    media.addIds({ 512000 });
    for (int i = 0; i < 5; ++i)
        media.push(8);
    QByteArray bytes;
    // Fixes the base at number 0. Without it, 9 would be the first number asked for and would be
    // answered with sequence 0.
    QVERIFY(media.segment(512000, 0, bytes, false));
    QElapsedTimer timer;
    timer.start();
    // Five segments fill the queue, and nothing is marked as fetched that could be dropped for a
    // new one. Waiting for sequence 9 would be pointless, so the refusal must come long before the
    // minute set in QueueMedia.
    QVERIFY(!media.segment(512000, 9, bytes, false));
    QVERIFY(timer.elapsed() < 5000);
}

void TestHttpLiveMedia::stopWakesAWaitingReader()
{
    QueueMedia media;
    media.addIds({ 512000 });
    media.push(8);
    QByteArray bytes;
    // Number 0 has to be asked for first; otherwise the reader's number 1 would become the base
    // and get sequence 0 at once instead of waiting.
    QVERIFY(media.segment(512000, 0, bytes, false));
    QElapsedTimer timer;
    timer.start();
    std::atomic<int> result { -1 };
    std::unique_ptr<QThread> reader(QThread::create([&media, &result]() {
        QByteArray later;
        result = media.segment(512000, 1, later, true) ? 1 : 0;
    }));
    reader->start();
    // Gives the reader time to reach its wait. The -1 checked next shows that it has not returned
    // on its own.
    QTest::qWait(100);
    QCOMPARE(result.load(), -1);
    media.stop();
    QVERIFY(reader->wait(30000));
    QCOMPARE(result.load(), 0);
    // Half of the minute the reader would wait by itself, so it was stop() that let it go.
    QVERIFY(timer.elapsed() < 30000);
}

void TestHttpLiveMedia::emptyFinalSegmentMarksTheLastQueuedOne()
{
    // A length of 100 seconds would predict many more segments; only the mark on the last queued
    // one can end the list after two.
    QueueMedia media(100);
    media.setStream(0, false);
    media.addIds({ 512000 });
    media.push(8);
    media.push(7.6);
    // The outputs wrote nothing since the last cut.
    QVERIFY(media.queueSegment(15.6, 0, true));
    QVERIFY(media.isFinished());
    QCOMPARE(media.queuedSequences(), QList<qint32>({ 0, 1 }));
    bool complete = false;
    QCOMPARE(media.segmentList(&complete), QList<int>({ 8, 8 }));
    QVERIFY(complete);
    QByteArray bytes;
    // Sets the base at 0, so that number 2 below really means the sequence after the end.
    QVERIFY(media.segment(512000, 0, bytes, false));
    // The stream has ended: a segment beyond it is refused without a wait.
    QVERIFY(!media.segment(512000, 2, bytes, false));
}

void TestHttpLiveMedia::frameQueueIsBoundInFramesAndBytes_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("accepted");
    // yuv420p takes one and a half bytes a pixel, so a 1440p picture has 5529600 bytes.
    const qint64 qhd = 2560 * 1440 * 3 / 2;
    QTest::newRow("small pictures: the count") << 400 << 224 << 6 << 6;
    QTest::newRow("small pictures, a long count: the pictures")
        << 400 << 224 << 200 << TaroMediaFrameQueue::kPictureLimit;
    QTest::newRow("full HD: the pictures")
        << 1920 << 1080 << 1000 << TaroMediaFrameQueue::kPictureLimit;
    // The division drops the remainder: only whole pictures that fit into the byte limit are
    // expected.
    QTest::newRow("1440p: the bytes")
        << 2560 << 1440 << 1000 << int(TaroMediaFrameQueue::kByteLimit / qhd);
    // One such picture has 100663296 bytes. It has to be let in, or the queue could never pass it
    // on; a second one has to wait.
    QTest::newRow("as large as the bytes: one") << 8192 << 8192 << 1000 << 1;
}

void TestHttpLiveMedia::frameQueueIsBoundInFramesAndBytes()
{
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, limit);
    QFETCH(int, accepted);
    // A full queue waits this long for space before it gives up.
    std::atomic<int> waitMs { 100 };
    TaroMediaFrameQueue queue(
        "test", [limit] { return limit; }, [&waitMs] { return waitMs.load(); });
    const qint64 bytes = qint64(width) * height * 3 / 2;
    int put = 0;
    for (;; ++put) {
        TaroMediaFrame frame;
        frame.picture = TaroAvPicture::allocate(put / 30.0, width, height, 0 /* yuv420p */);
        QVERIFY(!frame.picture.isNull());
        QCOMPARE(TaroMediaFrameQueue::frameBytes(frame), bytes);
        // A full queue waits, then gives up: the consumer never came.
        if (!queue.put(frame))
            break;
        // Ends the loop if the queue has taken more than it should, instead of filling memory
        // without end.
        QVERIFY(put <= accepted);
    }
    QCOMPARE(put, accepted);
    QCOMPARE(queue.size(), accepted);
    QCOMPARE(queue.byteSize(), accepted * bytes);
    // Taking frames frees their bytes; once enough went, a put goes through at once.
    while (queue.size() > accepted / 2)
        QVERIFY(!queue.take().isEnd());
    // The loop above stops at half: with 6 accepted, 3 remain; with a single one, half is 0 and
    // the queue is emptied.
    QCOMPARE(queue.byteSize(), queue.size() * bytes);
    TaroMediaFrame frame;
    frame.picture = TaroAvPicture::allocate(100.0, width, height, 0);
    // A long wait, so a put that waited at all could not pass for one that did not.
    waitMs = 60000;
    QElapsedTimer timer;
    timer.start();
    QVERIFY(queue.put(frame));
    QVERIFY2(timer.elapsed() < waitMs / 2, qPrintable(QString::number(timer.elapsed())));
}

void TestHttpLiveMedia::frameQueueWakesItsTakerInBatches_data()
{
    QTest::addColumn<int>("batch");
    QTest::addColumn<int>("lingerMs");
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("frames");
    QTest::addColumn<bool>("end");
    // A linger of a minute: the taker can only have been woken by the puts.
    QTest::newRow("a full batch wakes it") << 4 << 60000 << 100 << 4 << false;
    QTest::newRow("fewer, then the end") << 4 << 60000 << 100 << 1 << true;
    // The putter that must wait for room wakes it; the last frames, fewer than a batch, wait
    // for the end (or the linger).
    QTest::newRow("a count limit below the batch") << 8 << 60000 << 2 << 20 << true;
    // Fewer than a batch and no end: taken once the linger passed.
    QTest::newRow("fewer: after the linger") << 8 << 20 << 100 << 3 << false;
    // With a batch of one every put has to wake the taker, so the long linger must never show.
    QTest::newRow("one frame a batch") << 1 << 60000 << 100 << 5 << false;
}

void TestHttpLiveMedia::frameQueueWakesItsTakerInBatches()
{
    QFETCH(int, batch);
    QFETCH(int, lingerMs);
    QFETCH(int, limit);
    QFETCH(int, frames);
    QFETCH(bool, end);
    // Puts and takes never wait out this.
    const int waitMs = 600000;
    // waitMs needs no capture: it is a constant known at compile time.
    TaroMediaFrameQueue queue(
        "test", [limit] { return limit; }, [] { return waitMs; });
    queue.setWakeBatch(batch, lingerMs);
    std::atomic<int> taken { 0 };
    std::atomic<bool> sawEnd { false };
    // The thread works on locals by reference, so it has to be joined on every way out before they
    // go.
    std::thread taker([&] {
        // Waits on the empty queue before the first put.
        while (taken < frames) {
            // An end marker before all frames have arrived is recorded and ends the taker; the
            // count checked at the end then gives the loss away.
            if (queue.take().isEnd()) {
                sawEnd = true;
                return;
            }
            ++taken;
        }
        if (end)
            sawEnd = queue.take().isEnd();
    });
    // The puts come once the taker waits on the empty queue, so only they can wake it.
    QDeadlineTimer waiting(30000);
    while (!queue.takeWaits() && !waiting.hasExpired())
        QThread::msleep(5);
    // Only noted here and checked after the join. A failing check returns from the function, and
    // destroying a thread that is still joinable ends the program.
    const bool takerWaited = queue.takeWaits();
    QElapsedTimer timer;
    timer.start();
    bool putAll = true;
    for (int i = 0; i < frames; ++i) {
        TaroMediaFrame frame;
        frame.picture = TaroAvPicture::allocate(i / 30.0, 16, 16, 0 /* yuv420p */);
        // The old value stands last, so a failed put does not stop the following frames from being
        // put, and one failure is still remembered.
        putAll = !frame.picture.isNull() && queue.put(frame) && putAll;
    }
    if (end) {
        // An empty frame is the end marker.
        putAll = queue.put(TaroMediaFrame()) && putAll;
    } else {
        // The end marker would wake the taker itself: it comes only once the puts' wakes had
        // their time, to let a taker go that they left waiting.
        QDeadlineTimer deadline(30000);
        while (taken < frames && !deadline.hasExpired())
            QThread::msleep(5);
        // Read before the marker goes in, so it counts only the frames that the puts, or the
        // linger, brought to the taker.
        const int seen = taken;
        queue.put(TaroMediaFrame());
        taker.join();
        QVERIFY2(seen == frames, qPrintable(QString("%1 of %2 taken").arg(seen).arg(frames)));
    }
    // Without an end in the row, the branch above has joined already.
    if (taker.joinable())
        taker.join();
    QVERIFY(takerWaited);
    QVERIFY(putAll);
    QCOMPARE(taken.load(), frames);
    // In rows without an end the taker leaves after its last frame and never sees the marker that
    // was put to free it.
    QCOMPARE(sawEnd.load(), end);
    // Half the linger is the limit only where it lasts a minute. In the row with 20 ms, running
    // out is just what the test expects.
    if (lingerMs >= 60000)
        QVERIFY2(timer.elapsed() < lingerMs / 2, qPrintable(QString::number(timer.elapsed())));
}

void TestHttpLiveMedia::frameQueueMakesItsDecoderWaitAndDropsNothing_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("limit");
    QTest::addColumn<bool>("withSound");
    // Pictures the queue holds when the decoder has to wait.
    QTest::addColumn<int>("bound");
    const qint64 qhd = 2560 * 1440 * 3 / 2;
    QTest::newRow("small pictures with sound: the pictures")
        << 400 << 224 << 200 << true << TaroMediaFrameQueue::kPictureLimit;
    QTest::newRow("720p pictures with sound: the pictures")
        << 1280 << 720 << 100 << true << TaroMediaFrameQueue::kPictureLimit;
    QTest::newRow("1440p with sound: the bytes")
        << 2560 << 1440 << 100 << true << int(TaroMediaFrameQueue::kByteLimit / qhd);
    // Without sound every queued frame is a picture, so the count limit of 5 is the bound for
    // pictures too.
    QTest::newRow("small pictures alone: the count") << 400 << 224 << 5 << false << 5;
}

void TestHttpLiveMedia::frameQueueMakesItsDecoderWaitAndDropsNothing()
{
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, limit);
    QFETCH(bool, withSound);
    QFETCH(int, bound);
    QVERIFY(bound <= TaroMediaFrameQueue::kPictureLimit);
    // A wait long enough that the decoder never gives up: a full queue only makes it wait.
    TaroMediaFrameQueue queue(
        "test", [limit] { return limit; }, [] { return 600000; });
    queue.setWakeBatch(8, 40);

    // Ten seconds of pictures at 30 a second, and of sound in frames of 1024 samples at 48 kHz,
    // put in time order as a decoder reads them.
    QList<double> times;
    QList<bool> isPicture;
    const int pictures = 300;
    int sound = 0;
    for (int picture = 0; picture < pictures; ++picture) {
        const double at = picture / 30.0;
        // Sound goes in ahead of a picture of the same or a later time. A sound frame lasts 1024 /
        // 48000 s, about 21.3 ms: number 1 precedes the picture at 33.3 ms, while number 2 at 42.7
        // ms waits for the following picture.
        while (withSound && sound * 1024 / 48000.0 <= at) {
            times << sound++ * 1024 / 48000.0;
            isPicture << false;
        }
        times << at;
        isPicture << true;
    }
    std::atomic<bool> putAll { true };
    std::thread decoder([&] {
        for (int i = 0; i < times.size(); ++i) {
            TaroMediaFrame frame;
            if (isPicture.at(i))
                frame.picture = TaroAvPicture::allocate(times.at(i), width, height, 0);
            else
                frame.samples = TaroAvSamples::allocate(times.at(i), 3, 2, 48000, 1, 1024);
            // A failed allocation leaves the frame empty, and the queue would take it for the end
            // marker. It is counted as a failure instead of being put.
            if (frame.isEnd() || !queue.put(frame)) {
                putAll = false;
                break;
            }
        }
        // Reached after a break as well, so the taking loop below comes to an end in every case.
        queue.end();
        queue.put(TaroMediaFrame());
    });

    // The encoder is the slow side: it takes a frame only once the decoder waits for room,
    // or has put everything.
    QList<double> taken;
    int mostPictures = 0;
    // The queue counts the waits as they begin. One that began after the last take is still
    // going on (only a take lets the decoder go on), so the queue is as the decoder found it.
    int waitsAfterTake = 0;
    int waitsSeen = 0;
    bool ended = false;
    // Failures are kept as text and reported after the join, because a check that returned here
    // would leave the decoder thread running on destroyed locals.
    QString failure;
    while (!ended && failure.isEmpty()) {
        const QDeadlineTimer deadline(60000);
        while (!queue.putWaits() && !queue.isEnded() && !deadline.hasExpired())
            QThread::msleep(1);
        if (deadline.hasExpired()) {
            failure = QStringLiteral("the decoder neither waited nor ended; %1 queued, %2 taken")
                          .arg(queue.size())
                          .arg(taken.size());
            break;
        }
        // If the count was 7 after the last take and is 8 now, a wait has begun since and is still
        // going on. Only then must the number of pictures equal the bound exactly.
        const bool newWait = queue.putWaitCount() > waitsAfterTake;
        const int queuedPictures = queue.pictureCount();
        mostPictures = qMax(mostPictures, queuedPictures);
        if (newWait) {
            ++waitsSeen;
            if (queuedPictures != bound) {
                failure = QStringLiteral("the decoder waited with %1 pictures queued, bound %2")
                              .arg(queuedPictures)
                              .arg(bound);
                break;
            }
        }
        const TaroMediaFrame frame = queue.take();
        // The decoder may start its next wait before this line reads the count. That wait is then
        // not taken for a new one, so a check is left out, but none is made on a queue that has
        // already changed.
        waitsAfterTake = queue.putWaitCount();
        if (frame.isEnd())
            ended = true;
        else
            taken << TaroMediaFrameQueue::frameTime(frame);
    }
    // The decoder may be blocked in a put for up to ten minutes; stopping the queue lets it go, so
    // that the join returns.
    if (!failure.isEmpty())
        queue.stop();
    decoder.join();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QVERIFY(putAll);
    // Taken before each take and not just at waits, so the bound holds for the whole run.
    QVERIFY2(mostPictures <= bound,
        qPrintable(QStringLiteral("%1 pictures queued, bound %2").arg(mostPictures).arg(bound)));
    // The decoder waited again and again: between two waits it puts at most `bound` pictures,
    // and one more for a take that comes while it runs.
    const int waits = queue.putWaitCount();
    qInfo("the decoder waited %d times, %d of them seen at the bound", waits, waitsSeen);
    // With a bound of 5, 300 / 6 - 1 asks for at least 49 waits. The subtracted one allows for an
    // incomplete round at the end.
    QVERIFY2(waitsSeen >= 1 && waits >= pictures / (bound + 1) - 1,
        qPrintable(QStringLiteral("%1 waits, %2 seen").arg(waits).arg(waitsSeen)));
    // Every frame came through, in time order.
    QCOMPARE(taken, times);
}

TARO_TEST_MAIN(TestHttpLiveMedia)

#include "tst_httplivemedia.moc"
