#include "av/taroavengine.h"
#include "handlers/tarocoremediahandler.h"
#include "handlers/tarohttplivehandler.h"
#include "library/tarofileregistry.h"
#include "library/tarouserregistry.h"
#include "media/tarohttplivemedia.h"
#include "net/taronetserver.h"
#include "net/taronetsession.h"
#include "support/taromediafixtures.h"
#include "support/taromediahandlerfixture.h"
#include "support/taronettestclient.h"
#include "support/tarotestenv.h"

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using TaroMediaFixtures::makeClip;
using TaroMediaFixtures::runTool;
using TaroMediaFixtures::ToolRun;

namespace {

// Players read whole streams through the server: more than the shared default.
const int kToolTimeoutMs = 480000;

// Video frames of a file as the ffmpeg decoder counts them.
int sourceFrames(const QString &path)
{
    const ToolRun run = runTool(QStringLiteral("ffprobe"),
        { "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
            "stream=nb_read_frames", "-of", "csv=p=0", path },
        kToolTimeoutMs);
    return run.exitCode == 0 ? run.out.trimmed().toInt() : -1;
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

// Pictures of a file's video from `from` seconds on, as the ffmpeg decoder makes them.
int sourcePicturesFrom(const QString &path, double from)
{
    const ToolRun run = runTool(QStringLiteral("ffprobe"),
        { "-v", "error", "-select_streams", "v:0", "-show_entries",
            "frame=best_effort_timestamp_time", "-of", "csv=p=0", path },
        kToolTimeoutMs);
    if (run.exitCode != 0)
        return -1;
    int count = 0;
    for (const QByteArray &line : run.out.split('\n')) {
        bool ok = false;
        const double time = line.split(',').value(0).trimmed().toDouble(&ok);
        // Stamps are rounded to the container's time base.
        if (ok && time >= from - 0.001)
            ++count;
    }
    return count;
}

// Pictures the ffmpeg tool decodes from a stream, as a player reads it.
int ffmpegPictures(const QUrl &url, QByteArray *errors)
{
    const ToolRun play = runTool(QStringLiteral("ffmpeg"),
        { "-hide_banner", "-nostats", "-v", "error", "-i", url.toString(), "-f", "null", "-",
            "-progress", "pipe:1" },
        kToolTimeoutMs);
    *errors = play.err;
    return play.exitCode == 0 ? progressFrames(play.out) : -1;
}

// Entries of a media playlist.
int entryCount(const QByteArray &playlist)
{
    return playlist.count("#EXTINF:");
}

} // namespace

// Real players against the HLS handler on 127.0.0.1: the `ffmpeg` tool reads the master playlist
// as any player would, probing every variant before it settles on one.
class TestHttpLivePlayers : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void shortMediaIsListedWholeAndPlays_data();
    void shortMediaIsListedWholeAndPlays();
    void playerDecodesEveryFrameOfTheMaster();
    void ffmpegGetsEveryPicture_data();
    void ffmpegGetsEveryPicture();

private:
    QUrl masterUrl(const QString &mediaPath) const;
    QString addClip(const QString &name, const QStringList &arguments);

    QTemporaryDir m_folder;
    TaroMediaHandlerFixture m_net;
    QSharedPointer<TaroHttpLiveHandler> m_handler;
};

void TestHttpLivePlayers::initTestCase()
{
    TaroNetTest::isolateNetwork();
    initMediaEngine();
    QVERIFY(m_folder.isValid());
}

void TestHttpLivePlayers::init()
{
    QVERIFY(m_net.start(QStringLiteral("Shared"), m_folder.path(), QStringLiteral("video")));
    m_handler = TaroHttpLiveHandler::create(m_net.session(), m_net.files());
    QVERIFY(m_handler);
}

void TestHttpLivePlayers::cleanup()
{
    m_handler.reset();
    m_net.stop();
}

QUrl TestHttpLivePlayers::masterUrl(const QString &mediaPath) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2")
                    .arg(m_net.port())
                    .arg(m_handler->uriPath(mediaPath)));
}

// Makes a clip and shares it as /Shared/<name>.
QString TestHttpLivePlayers::addClip(const QString &name, const QStringList &arguments)
{
    const QString made = makeClip(name, arguments);
    if (made.isEmpty())
        return QString();
    const QString shared = m_folder.path() + QLatin1Char('/') + name;
    if (!QFile::exists(shared) && !QFile::copy(made, shared))
        return QString();
    return QStringLiteral("/Shared/") + name;
}

void TestHttpLivePlayers::shortMediaIsListedWholeAndPlays_data()
{
    QTest::addColumn<QString>("duration");
    QTest::addColumn<QString>("audioDuration");
    QTest::newRow("one second") << "1"
                                << "1";
    QTest::newRow("below half a second") << "0.4"
                                         << "0.4";
    QTest::newRow("between segments") << "9.5"
                                      << "9.5";
    // The media's length counts the sound: pictures end before the last boundary.
    QTest::newRow("sound outlasting the pictures past a boundary") << "15.9"
                                                                   << "16.6";
}

void TestHttpLivePlayers::shortMediaIsListedWholeAndPlays()
{
    QFETCH(QString, duration);
    QFETCH(QString, audioDuration);
    const QString name = QStringLiteral("short-%1-%2.mp4").arg(duration, audioDuration);
    const QString mediaPath = addClip(name,
        { "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=10:duration=" + duration, "-f", "lavfi",
            "-i", "sine=frequency=440:sample_rate=44100:duration=" + audioDuration, "-c:v", "mpeg4",
            "-q:v", "5", "-c:a", "mp2", "-b:a", "64k" });
    QVERIFY(!mediaPath.isEmpty());
    const QUrl master = masterUrl(mediaPath);

    // Asked at once after the start, the playlist already names every segment the stream has.
    const ToolRun head
        = runTool(QStringLiteral("curl"), { "-s", "-f", master.toString() }, kToolTimeoutMs);
    QCOMPARE(head.exitCode, 0);
    const QString variant = master.toString() + QStringLiteral("/512000.m3u8");
    const ToolRun first = runTool(QStringLiteral("curl"), { "-s", "-f", variant }, kToolTimeoutMs);
    QCOMPARE(first.exitCode, 0);
    QVERIFY2(first.out.endsWith("#EXT-X-ENDLIST\r\n"), first.out.constData());
    QVERIFY2(entryCount(first.out) >= 1, first.out.constData());

    // A player reads the whole stream.
    const ToolRun play = runTool(QStringLiteral("ffmpeg"),
        { "-hide_banner", "-nostats", "-v", "error", "-i", master.toString(), "-f", "null", "-",
            "-progress", "pipe:1" },
        kToolTimeoutMs);
    QVERIFY2(play.exitCode == 0 && play.err.isEmpty(), play.err.constData());
    QCOMPARE(progressFrames(play.out), sourceFrames(m_folder.path() + QLatin1Char('/') + name));

    // Once the stream has ended the list is the same: an ended list never loses an entry.
    const TaroNetMediaPtr held
        = m_net.session()->property(kMediaHttpLiveProperty).value<TaroNetMediaPtr>();
    auto *media = dynamic_cast<TaroHttpLiveMedia *>(held.data());
    QVERIFY(media);
    QTRY_VERIFY(media->isFinished());
    const ToolRun last = runTool(QStringLiteral("curl"), { "-s", "-f", variant }, kToolTimeoutMs);
    QCOMPARE(last.exitCode, 0);
    QCOMPARE(entryCount(last.out), entryCount(first.out));
}

void TestHttpLivePlayers::playerDecodesEveryFrameOfTheMaster()
{
    const QString name = QStringLiteral("long-60s.mp4");
    const QString mediaPath = addClip(name,
        { "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=10:duration=60", "-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=44100:duration=60", "-c:v", "mpeg4", "-q:v", "5",
            "-c:a", "mp2", "-b:a", "64k", "-shortest" });
    QVERIFY(!mediaPath.isEmpty());
    const int expected = sourceFrames(m_folder.path() + QLatin1Char('/') + name);
    QVERIFY(expected >= 590);

    // ffmpeg opens every variant and reads some of each before it plays the first one.
    const QUrl master = masterUrl(mediaPath);
    const ToolRun play = runTool(QStringLiteral("ffmpeg"),
        { "-hide_banner", "-nostats", "-v", "error", "-i", master.toString(), "-f", "null", "-",
            "-progress", "pipe:1" },
        kToolTimeoutMs);
    QVERIFY2(play.exitCode == 0 && play.err.isEmpty(), play.err.constData());
    QCOMPARE(progressFrames(play.out), expected);

    // The list every variant announced at the start is the list of what was made.
    const TaroNetMediaPtr held
        = m_net.session()->property(kMediaHttpLiveProperty).value<TaroNetMediaPtr>();
    auto *media = dynamic_cast<TaroHttpLiveMedia *>(held.data());
    QVERIFY(media);
    QTRY_VERIFY(media->isFinished());
    const ToolRun last = runTool(QStringLiteral("curl"),
        { "-s", "-f", master.toString() + QStringLiteral("/256000.m3u8") }, kToolTimeoutMs);
    QCOMPARE(last.exitCode, 0);
    QVERIFY2(last.out.endsWith("#EXT-X-ENDLIST\r\n"), last.out.constData());
    // 60 s in 8 s segments.
    QCOMPARE(entryCount(last.out), 8);
}

namespace {

// Sound in 40 ms frames beside 25 pictures a second: after a seek to a multiple of 40 ms
// the first sound frame and the first picture have the same time, so every picture from
// there on belongs to the stream.
QStringList alignedClip(const QString &seconds, bool sound, const QStringList &video)
{
    QStringList arguments { "-f", "lavfi", "-i",
        "testsrc2=size=160x90:rate=25:duration=" + seconds };
    if (sound)
        arguments << "-f"
                  << "lavfi"
                  << "-i"
                  << "sine=frequency=440:sample_rate=44100:samples_per_frame=1764:duration="
                + seconds;
    arguments << video;
    if (sound)
        arguments << "-c:a"
                  << "pcm_s16le";
    return arguments;
}

} // namespace

void TestHttpLivePlayers::ffmpegGetsEveryPicture_data()
{
    QTest::addColumn<QString>("clip");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<double>("at");

    const QStringList plain { "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p" };
    // Three B-frames between references, and an odd count: 33 pictures.
    const QStringList bFrames { "-c:v", "libx264", "-preset", "medium", "-bf", "3", "-pix_fmt",
        "yuv420p" };
    struct Clip
    {
        const char *name;
        QStringList arguments;
        double at; // where seek and resume start
    };
    const Clip clips[] = {
        { "a-60s.mkv", alignedClip(QStringLiteral("60"), true, plain), 40.0 },
        { "e-1s.mkv", alignedClip(QStringLiteral("1"), true, plain), 0.48 },
        { "video-only-2s.mkv", alignedClip(QStringLiteral("2"), false, plain), 0.96 },
        { "b-frames-33.mkv", alignedClip(QStringLiteral("1.32"), true, bFrames), 0.52 },
        // Key frames 10 s apart: the seek decodes from 9 s before its time.
        { "long-gop-12s.mkv",
            alignedClip(QStringLiteral("12"), true, plain + QStringList { "-g", "250" }), 9.0 },
    };
    for (const Clip &clip : clips) {
        for (const char *mode : { "start", "seek", "restart", "resume" }) {
            QTest::addRow("%s %s", clip.name, mode)
                << QString::fromLatin1(clip.name) << clip.arguments << QString::fromLatin1(mode)
                << (qstrcmp(mode, "start") == 0 ? 0.0 : clip.at);
        }
    }
    // The usual shape of a file: AAC sound, its first frame at the first picture's time.
    QTest::newRow("e-1s.mp4 AAC start")
        << "e-1s.mp4"
        << QStringList { "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25:duration=1", "-f",
               "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1", "-c:v", "libx264",
               "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac" }
        << "start" << 0.0;
}

// The ffmpeg tool plays the stream from its start, after a seek (the preview at the time stops
// the stream, the next starts there on new media, or on the same media for "restart") and after
// a resume (the viewer stopped and comes back at the time): every picture of the source from
// there on arrives. GStreamer and Smooth Streaming are counted through the daemon
// (daemon_every_picture.py).
void TestHttpLivePlayers::ffmpegGetsEveryPicture()
{
    QFETCH(QString, clip);
    QFETCH(QStringList, arguments);
    QFETCH(QString, mode);
    QFETCH(double, at);
    const QString mediaPath = addClip(clip, arguments);
    QVERIFY(!mediaPath.isEmpty());
    const QString file = m_folder.path() + QLatin1Char('/') + clip;
    const int expected = sourcePicturesFrom(file, at);
    QVERIFY(expected > 0);
    const QUrl master = masterUrl(mediaPath);

    if (mode != QLatin1String("start")) {
        // A stream runs first.
        const ToolRun head
            = runTool(QStringLiteral("curl"), { "-s", "-f", master.toString() }, kToolTimeoutMs);
        QCOMPARE(head.exitCode, 0);
        const TaroNetMediaPtr held
            = m_net.session()->property(kMediaHttpLiveProperty).value<TaroNetMediaPtr>();
        auto *media = dynamic_cast<TaroHttpLiveMedia *>(held.data());
        QVERIFY(media);
        if (mode == QLatin1String("seek") || mode == QLatin1String("restart")) {
            // The preview at the time stops the stream, whether or not it finds a picture; the
            // play that follows makes the session's media anew, as the video command does. A
            // player that asks again for the master playlist restarts the same media there,
            // whose input the preview left at that picture without the sound before it.
            media->lockedThumbnail(at, false);
            if (mode == QLatin1String("seek"))
                m_net.session()->setProperty(kMediaHttpLiveProperty, QVariant());
        } else {
            // The viewer saw the first segment and stopped.
            QByteArray bytes;
            QVERIFY(media->segment(media->outputs()->ids().value(0), 0, bytes, true));
            media->shutdown();
        }
        // The stopped stream starts anew there at the next master playlist.
        m_net.session()->setProperty(kMediaSeekProperty, at);
    }
    QByteArray errors;
    const int pictures = ffmpegPictures(master, &errors);
    QVERIFY2(pictures >= 0, errors.constData());
    QCOMPARE(pictures, expected);
}

TARO_TEST_MAIN(TestHttpLivePlayers)

#include "tst_httpliveplayers.moc"
