#include "av/taroavengine.h"
#include "av/taroavinput.h"
#include "media/tarohttplivemedia.h"
#include "media/tarohttplivemediadecoder.h"
#include "media/tarohttplivemediaencoder.h"
#include "platform/taroheap.h"
#include "support/taromediafixtures.h"
#include "support/tarorecordinglogger.h"
#include "support/tarotestenv.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <memory>

using TaroMediaFixtures::makeClip;

namespace {

// 20 s that no client can play unchanged, so both streams are transcoded.
QString transcodedClip()
{
    return makeClip(QStringLiteral("hls-20s.mp4"),
        { "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=20", "-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=44100:duration=20", "-c:v", "mpeg4", "-q:v", "5",
            "-c:a", "mp2", "-b:a", "64k", "-shortest" });
}

QString longerClip()
{
    return makeClip(QStringLiteral("hls-30s.mkv"),
        { "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=30", "-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=44100:duration=30", "-c:v", "mpeg4", "-q:v", "5",
            "-c:a", "mp2", "-b:a", "64k", "-shortest" });
}

QString audioClip()
{
    return makeClip(QStringLiteral("hls-audio-20s.mkv"),
        { "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=20", "-c:a", "mp2",
            "-b:a", "64k" });
}

class StreamMedia : public TaroHttpLiveMedia
{
public:
    explicit StreamMedia(const QString &path)
        : TaroHttpLiveMedia(
            QStringLiteral("/Shared/") + QFileInfo(path).fileName(), QFileInfo(path))
    {
        setProcessorFacts([]() { return 4; }, []() { return 3000; });
    }
    // The session's threads call our virtual functions: they end before this class does.
    ~StreamMedia() override { shutdown(); }
    QList<int> ids() { return outputGroup->ids(); }
    int decoderQueue() { return decoderThread() ? decoderThread()->queuedFrameCount() : -1; }
    bool decoderWaitsForRoom() { return decoderThread() && decoderThread()->waitsForRoom(); }
    // Both threads of the stream have ended.
    bool threadsEnded()
    {
        return decoder && decoder->isFinished() && encoder && encoder->isFinished();
    }
    QList<double> segmentStarts()
    {
        QMutexLocker locker(&storeMutex);
        QList<double> result;
        for (const TaroHttpLiveSegment *segment : qAsConst(segments))
            result << segment->start;
        return result;
    }
};

// Fails to read after a number of frames, the way a broken file fails in the middle.
class FailingMedia : public StreamMedia
{
public:
    FailingMedia(const QString &path, int frames)
        : StreamMedia(path)
        , left(frames)
    {
    }
    ~FailingMedia() override { shutdown(); }
    int readFrame(TaroAvPicture *picture, TaroAvSamples *samples, TaroAvPacket *packet) override
    {
        if (left-- <= 0) {
            lastReadFailure = QStringLiteral("injected failure");
            return 0;
        }
        return StreamMedia::readFrame(picture, samples, packet);
    }
    int left; // read by the decoder thread only
};

// A copy of a video clip whose middle is overwritten with noise: demuxed fine, decoded not at
// all, for longer than the decoder waits for a picture.
QString brokenClip(const QString &folder)
{
    QFile source(makeClip(QStringLiteral("hls-video-20s.mp4"),
        { "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=20", "-c:v", "mpeg4", "-q:v",
            "5" }));
    if (!source.open(QIODevice::ReadOnly))
        return QString();
    QByteArray bytes = source.readAll();
    quint32 noise = 0x2545f491;
    for (int i = bytes.size() * 3 / 10; i < bytes.size() * 9 / 10; ++i) {
        noise ^= noise << 13;
        noise ^= noise >> 17;
        noise ^= noise << 5;
        bytes[i] = char(noise);
    }
    QFile broken(folder + QStringLiteral("/broken.mp4"));
    if (!broken.open(QIODevice::WriteOnly) || broken.write(bytes) != bytes.size())
        return QString();
    return broken.fileName();
}

struct Fetched
{
    QList<QList<QByteArray>> variants; // per variant, the segments in order
};

// Fetches every segment of every variant, the way a client that plays the first variant and
// looks at the others would: the others first without fetching, then the first with.
Fetched fetchAll(StreamMedia &media)
{
    Fetched result;
    const QList<int> ids = media.ids();
    for (int i = 0; i < ids.size(); ++i)
        result.variants << QList<QByteArray>();
    for (int k = 0;; ++k) {
        QByteArray bytes;
        for (int i = ids.size() - 1; i >= 1; --i) {
            if (!media.segment(ids.at(i), k, bytes, false))
                return result;
            result.variants[i] << bytes;
        }
        if (!media.segment(ids.at(0), k, bytes, true)) {
            for (int i = 1; i < ids.size(); ++i)
                result.variants[i].removeLast();
            return result;
        }
        result.variants[0] << bytes;
    }
}

QString writeFile(const QString &folder, const QString &name, const QByteArray &bytes)
{
    QFile file(folder + QLatin1Char('/') + name);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return QString();
    return file.fileName();
}

// What `ffmpeg -v error` says while decoding the whole file.
QByteArray decodeErrors(const QString &path)
{
    QProcess process;
    process.start(
        QStringLiteral("ffmpeg"), { "-hide_banner", "-v", "error", "-i", path, "-f", "null", "-" });
    if (!process.waitForFinished(120000))
        return "ffmpeg did not finish";
    return process.readAllStandardError() + (process.exitCode() ? "failed" : "");
}

// The audio packets of a file as they are, one checksum line per packet.
QByteArray audioPackets(const QString &path)
{
    QProcess process;
    process.start(QStringLiteral("ffmpeg"),
        { "-hide_banner", "-v", "error", "-i", path, "-map", "0:a:0", "-c", "copy", "-f",
            "framemd5", "-" });
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        return QByteArray();
    return process.readAllStandardOutput();
}

// The option line x264 writes into its first SEI, from the video stream of a file.
QByteArray x264Options(const QString &path)
{
    QProcess process;
    process.start(QStringLiteral("ffmpeg"),
        { "-hide_banner", "-v", "error", "-i", path, "-map", "0:v:0", "-c", "copy", "-f", "h264",
            "-" });
    if (!process.waitForFinished(60000))
        return QByteArray();
    const QByteArray stream = process.readAllStandardOutput();
    const int start = stream.indexOf("options: ");
    if (start < 0)
        return QByteArray();
    const int end = stream.indexOf('\0', start);
    return stream.mid(start, end < 0 ? -1 : end - start) + ' ';
}

double probedDuration(const QString &path)
{
    return TaroMediaFixtures::probe(path)
        .value(QStringLiteral("format"))
        .toMap()
        .value(QStringLiteral("duration"))
        .toDouble();
}

} // namespace

class TestHttpLiveStream : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void threeVariantsAreCutIntoDecodableSegments();
    void aClientThatStopsLeavesFiveSegmentsAndAnIdleEncoder();
    void aStreamMadeToItsEndGivesBackWhatOnlyMakingItNeeded();
    void startKeepsOrRestartsTheStream_data();
    void startKeepsOrRestartsTheStream();
    void audioOnlyMediaIsCutAtAudioPackets();
    void decodingThreadsDropToOneWithoutLosingAPicture();
    void aDecodingFailureEndsTheStreamWithWhatWasRead_data();
    void aDecodingFailureEndsTheStreamWithWhatWasRead();

private:
    QTemporaryDir m_folder;
};

void TestHttpLiveStream::initTestCase()
{
    initMediaEngine();
    QVERIFY(m_folder.isValid());
    QVERIFY(!transcodedClip().isEmpty());
    QVERIFY(!longerClip().isEmpty());
    QVERIFY(!audioClip().isEmpty());
}

void TestHttpLiveStream::threeVariantsAreCutIntoDecodableSegments()
{
    StreamMedia media(transcodedClip());
    QVERIFY(media.lockedSetup(800, 480, "*", {}, 512000, QVariantMap(), nullptr));
    QVERIFY(media.start(0));
    QVERIFY(media.isStreaming());
    QCOMPARE(media.ids(), QList<int>({ 512000, 384000, 256000 }));
    QVERIFY(!media.isFastStart());

    const Fetched fetched = fetchAll(media);
    QVERIFY(media.isFinished());
    QVERIFY(media.isStreaming());
    QCOMPARE(fetched.variants.size(), 3);
    // 20 s in 8 s segments.
    for (const QList<QByteArray> &segments : fetched.variants)
        QCOMPARE(segments.size(), 3);

    bool complete = false;
    QCOMPARE(media.segmentList(&complete), QList<int>({ 8, 8, 4 }));
    QVERIFY(complete);

    QList<qint64> sizes;
    for (int v = 0; v < 3; ++v) {
        QByteArray whole;
        for (int k = 0; k < 3; ++k) {
            const QByteArray &bytes = fetched.variants.at(v).at(k);
            whole += bytes;
            // Every segment decodes on its own and begins with a key frame.
            const QString name = QStringLiteral("v%1-%2.ts").arg(v).arg(k);
            const QString path = writeFile(m_folder.path(), name, bytes);
            QVERIFY(!path.isEmpty());
            const QVariantList frames = TaroMediaFixtures::probeFrames(path, "v:0");
            QVERIFY2(!frames.isEmpty(), qPrintable(name));
            QCOMPARE(frames.first().toMap().value("key_frame").toInt(), 1);
            const QByteArray errors = decodeErrors(path);
            QVERIFY2(errors.isEmpty(), qPrintable(name + errors));
        }
        sizes << whole.size();
        const QString path = writeFile(m_folder.path(), QStringLiteral("v%1.ts").arg(v), whole);
        const QByteArray errors = decodeErrors(path);
        QVERIFY2(errors.isEmpty(), errors.constData());
        // The final segment of every variant is complete: the whole length is there.
        const double seconds = probedDuration(path);
        QVERIFY2(std::fabs(seconds - 20.0) < 0.6, qPrintable(QString::number(seconds)));
        const QVariantList frames = TaroMediaFixtures::probeFrames(path, "v:0");
        QVERIFY2(frames.size() >= 195, qPrintable(QString::number(frames.size())));
    }
    QVERIFY(sizes.at(0) > sizes.at(1));
    QVERIFY(sizes.at(1) > sizes.at(2));
    // One audio encoding serves every variant: the same packets, stamped alike.
    const QByteArray audio = audioPackets(m_folder.path() + QStringLiteral("/v0.ts"));
    QVERIFY(audio.count('\n') > 100);
    for (int v = 1; v < 3; ++v)
        QCOMPARE(audioPackets(m_folder.path() + QStringLiteral("/v%1.ts").arg(v)), audio);

    // The encoder options as x264 wrote them into the stream.
    const QByteArray options = x264Options(m_folder.path() + QStringLiteral("/v0-0.ts"));
    QVERIFY2(options.contains(" ref=1 "), options.constData());
    QVERIFY2(options.contains(" keyint=88 keyint_min=10 "), options.constData());
    QVERIFY2(options.contains(" vbv_maxrate="), options.constData());
    QVERIFY2(options.contains(" vbv_bufsize=10000 "), options.constData());

    // Key frames at 8 and 16 s: the segments start there.
    const QVariantList frames
        = TaroMediaFixtures::probeFrames(m_folder.path() + QStringLiteral("/v0-1.ts"), "v:0");
    const double firstTime = frames.first().toMap().value("pts_time").toDouble();
    const QVariantList all
        = TaroMediaFixtures::probeFrames(m_folder.path() + QStringLiteral("/v0.ts"), "v:0");
    const double streamStart = all.first().toMap().value("pts_time").toDouble();
    QVERIFY2(
        std::fabs(firstTime - streamStart - 8.0) < 0.2, qPrintable(QString::number(firstTime)));
}

void TestHttpLiveStream::aStreamMadeToItsEndGivesBackWhatOnlyMakingItNeeded()
{
    StreamMedia media(transcodedClip());
    QVERIFY(media.lockedSetup(800, 480, "*", {}, 512000, QVariantMap(), nullptr));
    QCOMPARE(TaroHeapLease::count(), 0);
    QVERIFY(media.start(0));
    QCOMPARE(TaroHeapLease::count(), 1);
    const Fetched fetched = fetchAll(media);
    QCOMPARE(fetched.variants.first().size(), 3);

    // Nobody stops the stream: its end alone ends the threads, closes the decoders and gives
    // the heap lease back.
    QTRY_VERIFY_WITH_TIMEOUT(media.threadsEnded(), 60000);
    QCOMPARE(TaroHeapLease::count(), 0);
    QCOMPARE(media.mediaInput()->state(), int(TaroAvInput::Open));
    QVERIFY(media.isStreaming());
    // What was made is still served: the last segment again, and the complete list.
    QByteArray again;
    QVERIFY(media.segment(media.ids().first(), 2, again, false));
    QCOMPARE(again, fetched.variants.first().last());
    QVERIFY(media.segment(media.ids().last(), 2, again, false));
    QCOMPARE(again, fetched.variants.last().last());
    bool complete = false;
    QCOMPARE(media.segmentList(&complete), QList<int>({ 8, 8, 4 }));
    QVERIFY(complete);

    // A seek after the end makes the rest anew, with decoders opened again.
    QVERIFY(media.start(10.0));
    QCOMPARE(TaroHeapLease::count(), 1);
    QCOMPARE(media.segmentList(&complete), QList<int>({ 8, 2 }));
    const Fetched rest = fetchAll(media);
    QCOMPARE(rest.variants.first().size(), 2);
    const QString path
        = writeFile(m_folder.path(), QStringLiteral("after-end.ts"), rest.variants.first().join());
    QVERIFY(!path.isEmpty());
    const double seconds = probedDuration(path);
    QVERIFY2(std::fabs(seconds - 10.0) < 0.6, qPrintable(QString::number(seconds)));
    QTRY_VERIFY_WITH_TIMEOUT(media.threadsEnded(), 60000);
    QCOMPARE(TaroHeapLease::count(), 0);

    // Stop and teardown after the end still answer and let everything go.
    media.stop();
    QVERIFY(!media.segment(media.ids().first(), 1, again, false));
    media.shutdown();
    QVERIFY(!media.isStreaming());
    QCOMPARE(TaroHeapLease::count(), 0);
}

void TestHttpLiveStream::aClientThatStopsLeavesFiveSegmentsAndAnIdleEncoder()
{
    StreamMedia media(longerClip());
    QVERIFY(media.lockedSetup(800, 480, "*", {}, 1024000, QVariantMap(), nullptr));
    QVERIFY(media.start(0));
    QVERIFY(media.isFastStart());
    QCOMPARE(media.ids().size(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(media.queuedSegmentCount(), 5, 60000);
    // The encoder waits: it takes no more frames and queues nothing more. The decoder refills
    // its queue until it waits for room and stays there; on a loaded machine the refill takes
    // seconds, and a queue that looks still for a moment may only be starved. The encoder's lane
    // may still take the jobs it has room for, up to its cut: the queue is still once it has
    // stayed the same for a whole second while the decoder waits.
    QStringList seen;
    int frames = media.decoderQueue();
    QDeadlineTimer deadline(60000);
    QElapsedTimer still;
    still.start();
    while (!(media.decoderWaitsForRoom() && still.elapsed() >= 1000) && !deadline.hasExpired()) {
        QTest::qWait(50);
        const int now = media.decoderQueue();
        if (now != frames)
            seen << QString::number(now);
        if (now != frames || !media.decoderWaitsForRoom())
            still.restart();
        frames = now;
    }
    QVERIFY2(media.decoderWaitsForRoom() && frames > 0 && frames <= media.queueLimit() + 1
            && still.elapsed() >= 1000,
        qPrintable(QStringLiteral("limit %1, queue at %2, seen at %3")
                       .arg(media.queueLimit())
                       .arg(frames)
                       .arg(seen.join(QLatin1Char(' ')))));
    QTest::qWait(500);
    QCOMPARE(media.decoderQueue(), frames);
    QCOMPARE(media.queuedSegmentCount(), 5);
    QVERIFY(!media.isFinished());
    QCOMPARE(media.segmentStarts(), QList<double>({ 0, 3, 6, 9, 13 }));

    // Fetching resumes: the rest of the stream comes, ending with a real final segment.
    const Fetched fetched = fetchAll(media);
    QCOMPARE(fetched.variants.first().size(), 8);
    bool complete = false;
    QCOMPARE(media.segmentList(&complete), QList<int>({ 3, 3, 3, 4, 4, 4, 5, 4 }));
    QVERIFY(complete);
}

void TestHttpLiveStream::startKeepsOrRestartsTheStream_data()
{
    QTest::addColumn<double>("again");
    QTest::addColumn<bool>("kept");
    QTest::newRow("same time") << 0.0 << true;
    QTest::newRow("0.99 s away") << 0.99 << true;
    QTest::newRow("1 s away") << 1.0 << false;
    QTest::newRow("far away") << 12.0 << false;
}

void TestHttpLiveStream::startKeepsOrRestartsTheStream()
{
    QFETCH(double, again);
    QFETCH(bool, kept);
    StreamMedia media(longerClip());
    QVERIFY(media.lockedSetup(800, 480, "*", {}, 1024000, QVariantMap(), nullptr));
    QVERIFY(media.start(0));
    QTRY_VERIFY_WITH_TIMEOUT(media.queuedSegmentCount() >= 2, 60000);
    QByteArray bytes;
    QVERIFY(media.segment(1024000, 0, bytes, true));
    QVERIFY(media.segment(1024000, 1, bytes, true));
    QCOMPARE(media.queuedSentMarks().mid(0, 2), QList<bool>({ true, true }));

    QVERIFY(media.start(again));
    QVERIFY(media.isStreaming());
    if (kept) {
        // Same stream: the fetched marks and numbers stand.
        QCOMPARE(media.queuedSentMarks().mid(0, 2), QList<bool>({ true, true }));
        QCOMPARE(media.streamStartTime(), 0.0);
    } else {
        // A new stream from the new time, numbered from 0 again.
        QVERIFY(std::fabs(media.streamStartTime() - again) < 1.0);
        QTRY_VERIFY_WITH_TIMEOUT(media.queuedSegmentCount() >= 1, 60000);
        QCOMPARE(media.queuedSequences().first(), 0);
        QCOMPARE(media.queuedSentMarks().first(), false);
    }
    // The running stream holds one heap lease, across a restart too, and lets it go at its end.
    QCOMPARE(TaroHeapLease::count(), 1);
    media.wait();
    QCOMPARE(TaroHeapLease::count(), 0);
}

// The first segment is decoded with several threads, the rest with one from the first key
// frame after it: every picture of the source, B-frames and all, is in the stream.
void TestHttpLiveStream::decodingThreadsDropToOneWithoutLosingAPicture()
{
    const QString clip = makeClip(QStringLiteral("hls-b-frames-20s.mkv"),
        { "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=20", "-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=44100:samples_per_frame=1764:duration=20", "-c:v",
            "libx264", "-preset", "medium", "-bf", "3", "-g", "50", "-pix_fmt", "yuv420p", "-c:a",
            "pcm_s16le" });
    QVERIFY(!clip.isEmpty());
    StreamMedia media(clip);
    media.setProcessorFacts([]() { return 8; }, []() { return 3000; });
    QVERIFY(media.lockedSetup(800, 480, "*", {}, 512000, QVariantMap(), nullptr));
    QVERIFY(media.start(0));
    QCOMPARE(media.mediaInput()->videoDecoderThreads(), 2);
    const Fetched fetched = fetchAll(media);
    QVERIFY(media.isFinished());
    QCOMPARE(media.mediaInput()->videoDecoderThreads(), 1);
    QByteArray whole;
    for (const QByteArray &bytes : fetched.variants.value(0))
        whole += bytes;
    const QString path = writeFile(m_folder.path(), QStringLiteral("threads.ts"), whole);
    QVERIFY(!path.isEmpty());
    const QByteArray errors = decodeErrors(path);
    QVERIFY2(errors.isEmpty(), errors.constData());
    QCOMPARE(TaroMediaFixtures::probeFrames(path, "v:0").size(), 500);
}

void TestHttpLiveStream::audioOnlyMediaIsCutAtAudioPackets()
{
    StreamMedia media(audioClip());
    if (!media.lockedSetup(800, 480, "*", {}, 512000, QVariantMap(), nullptr))
        QSKIP("no settings for audio-only media");
    QVERIFY(media.start(0));
    const Fetched fetched = fetchAll(media);
    QVERIFY(fetched.variants.first().size() >= 3);
    QByteArray whole;
    for (const QByteArray &bytes : fetched.variants.first())
        whole += bytes;
    const QString path = writeFile(m_folder.path(), QStringLiteral("audio.ts"), whole);
    const QByteArray errors = decodeErrors(path);
    QVERIFY2(errors.isEmpty(), errors.constData());
    QVERIFY(std::fabs(probedDuration(path) - 20.0) < 0.6);
}

void TestHttpLiveStream::aDecodingFailureEndsTheStreamWithWhatWasRead_data()
{
    QTest::addColumn<bool>("injected");
    QTest::newRow("failure after 400 frames") << true;
    QTest::newRow("noise in the middle of the file") << false;
}

void TestHttpLiveStream::aDecodingFailureEndsTheStreamWithWhatWasRead()
{
    QFETCH(bool, injected);
    TaroRecordingLogger log;
    std::unique_ptr<StreamMedia> media;
    if (injected) {
        media.reset(new FailingMedia(transcodedClip(), 400));
    } else {
        const QString broken = brokenClip(m_folder.path());
        QVERIFY(!broken.isEmpty());
        media.reset(new StreamMedia(broken));
    }
    QVERIFY(media->lockedSetup(800, 480, "*", {}, 512000, QVariantMap(), nullptr));
    QVERIFY(media->start(0));
    const Fetched fetched = fetchAll(*media);
    QVERIFY(media->isFinished());

    bool logged = false;
    for (const TaroRecordingLogger::Record &record : log.records())
        logged = logged
            || (record.tag == "media-hls" && record.level == 3
                && record.message == QStringLiteral("error in decoding media"));
    QVERIFY2(logged, qPrintable(log.messages().join(QLatin1Char('\n'))));

    // What was read before the failure is a whole, decodable stream, and the playlist ends
    // with its real last segment.
    const QList<QByteArray> &segments = fetched.variants.first();
    QVERIFY(!segments.isEmpty());
    QByteArray whole;
    for (const QByteArray &bytes : segments)
        whole += bytes;
    const QString path = writeFile(m_folder.path(), QStringLiteral("failed.ts"), whole);
    const QByteArray errors = decodeErrors(path);
    QVERIFY2(errors.isEmpty(), errors.constData());
    const double seconds = probedDuration(path);
    QVERIFY2(seconds > 1.0 && seconds < 16.0, qPrintable(QString::number(seconds)));
    bool complete = false;
    QCOMPARE(media->segmentList(&complete).size(), segments.size());
    QVERIFY(complete);
}

TARO_TEST_MAIN(TestHttpLiveStream)

#include "tst_httplivestream.moc"
