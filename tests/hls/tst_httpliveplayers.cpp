#include "av/taroavengine.h"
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

TARO_TEST_MAIN(TestHttpLivePlayers)

#include "tst_httpliveplayers.moc"
