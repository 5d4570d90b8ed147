/*
 * Sends "info" requests to a running server and compares the reply maps, over small clips that the
 * tests encode themselves. initTestCase() builds the registries, the server and the two shares
 * once; init() then gives each test row a fresh session, which info() puts into its requests. The
 * metadata registry is shared by the whole run, so tests that depend on a cached row or a resume
 * point remove it first. Requests without an "image-type" may be answered from that cache, which
 * is why tests of probed values often ask for "thumbnail" or "preview".
 */
#include "av/taroavengine.h"
#include "library/tarofileregistry.h"
#include "library/tarometaregistry.h"
#include "library/tarouserregistry.h"
#include "net/taronetserver.h"
#include "net/taronetsession.h"
#include "proc/taroprocinfo.h"
#include "support/taromediafixtures.h"
#include "support/taronettestclient.h"
#include "support/taroproctestclient.h"
#include "support/tarotestenv.h"

#include <QtTest>

using TaroMediaFixtures::makeClip;

namespace {

// Output options, so they are appended after the "-i" input: ffmpeg applies options to the next
// file named on its command line.
const QStringList kTinyH264 { "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p" };

} // namespace

// Media information of clips made here, asked for through "/proc/info" requests on 127.0.0.1.
class TestInfoProbe : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void formatsLanguageLists_data();
    void formatsLanguageLists();
    void refusesPathsOutsideTheShares_data();
    void refusesPathsOutsideTheShares();
    void answersFoldersAndBindingRoots();
    void takesFrameByTheSeekRules_data();
    void takesFrameByTheSeekRules();
    void skipsGreyPicturesAtTheSeekPoint();
    void copyTestFollowsAndroidLevel_data();
    void copyTestFollowsAndroidLevel();
    void listsTrackLanguagesWithTitles();
    void listsSidecarSubtitlesInsteadOfEmbeddedOnes();
    void marksAc3OnlyInVideo();
    void audioTagWithEmptyTitleGivesBaseName();
    void nonMediaFileIsRefusedAndNotCached();
    void listProbeIsCachedAndAnsweredFromCache();
    void previewAlwaysProbesAndIsNeverCached();
    void chosenListSizeIsNotShared();

private:
    // Needs the session made by init() and the port set by initTestCase().
    QVariantMap info(const QString &path, const QVariantMap &options = QVariantMap());

    // The registries and the server have this object as their QObject parent, which deletes them.
    TaroUserRegistry *m_users = nullptr;
    TaroFileRegistry *m_files = nullptr;
    TaroMetaRegistry *m_meta = nullptr;
    TaroNetServer *m_server = nullptr;
    int m_port = 0;
    // Replaced by init() before each test row, so properties set on it do not reach the next one.
    QSharedPointer<TaroNetSession> m_session;
    // Real folder behind the "Movies" share, taken from where makeClip() put the first clip.
    QString m_movies;
};

// The reply without the request's own "action", "session" and "path".
QVariantMap TestInfoProbe::info(const QString &path, const QVariantMap &options)
{
    // The fixed keys are set after the copy, so an option of the same name cannot replace them.
    QVariantMap request = options;
    request["action"] = QStringLiteral("info");
    request["session"] = QString::fromLatin1(m_session->id());
    request["path"] = path;
    QVariantMap reply = TaroProcTest::command(m_port, QStringLiteral("/proc/info"), request);
    reply.remove("action");
    reply.remove("session");
    // The path is dropped only if it came back unchanged. A different one stays in the map and
    // fails the tests that compare whole replies.
    if (reply.value("path") == path)
        reply.remove("path");
    return reply;
}

void TestInfoProbe::initTestCase()
{
    initMediaEngine();
    // Order matters: the file registry takes the user registry, and the handler below takes the
    // file and metadata registries.
    m_users = new TaroUserRegistry(this);
    m_files = new TaroFileRegistry(m_users, this);
    m_meta = new TaroMetaRegistry(QStringLiteral("metadata"), this);
    // Checked early, because the cache tests would otherwise fail later for a reason hard to see.
    QVERIFY(m_meta->isUsable());
    m_server = new TaroNetServer(0, 10, this);
    m_server->registerHandler(QSharedPointer<TaroNetHandler>(
        new TaroProcInfo(QRegularExpression(QStringLiteral("/proc/info")), m_files, m_meta)));
    // The port comes from startServer(), not from the 0 given to the constructor. The handler is
    // registered before this, so it is there for the first request.
    m_port = TaroNetTest::startServer(m_server);
    QVERIFY(m_port > 0);

    // One frame a second with a key frame every 10 s. Seeks to 30 and 60 s land on key frames; one
    // to 45 s has to decode on from 40 s.
    const QString twoMinutes = makeClip(QStringLiteral("two-minutes.mp4"),
        QStringList { "-f", "lavfi", "-i", "testsrc2=size=32x32:rate=1:duration=120", "-g", "10" }
            + kTinyH264);
    QVERIFY(!twoMinutes.isEmpty());
    m_movies = QFileInfo(twoMinutes).absolutePath();
    // The "Music" folder lies inside the "Movies" folder, so a file in it can be reached through
    // both shares. The tests ask for it through "/Music" to have it treated as audio.
    QVERIFY(QDir().mkpath(m_movies + QStringLiteral("/music")));
    QVERIFY(!m_files->createBinding(QStringLiteral("Movies"), m_movies, QStringLiteral("video"))
                 .isNull());
    QVERIFY(!m_files
                 ->createBinding(QStringLiteral("Music"), m_movies + QStringLiteral("/music"),
                     QStringLiteral("audio"))
                 .isNull());
}

void TestInfoProbe::cleanupTestCase()
{
    TaroNetTest::stopServer(m_server);
}

// Runs before each data row as well as before each plain test. The screen size is what picture
// sizes are worked out from.
void TestInfoProbe::init()
{
    m_session = m_server->createSession();
    m_session->setProperty("screen-size", QSize(800, 480));
}

void TestInfoProbe::formatsLanguageLists_data()
{
    QTest::addColumn<QStringList>("languages");
    QTest::addColumn<bool>("titles");
    QTest::addColumn<QString>("expected");
    // A language that occurs once stands alone; one that occurs more often gets "#" and its track
    // number in each entry.
    QTest::newRow("distinct") << QStringList { "eng", "fre" } << false << "eng|fre";
    QTest::newRow("shared") << QStringList { "eng", "eng" } << false << "eng#1|eng#2";
    // The second track has an empty title, so it gets no "=" part.
    QTest::newRow("shared with titles")
        << QStringList { "eng", "eng" } << true << "eng#1=Director|eng#2";
    QTest::newRow("empty") << QStringList() << true << "";
}

void TestInfoProbe::formatsLanguageLists()
{
    QFETCH(QStringList, languages);
    QFETCH(bool, titles);
    QFETCH(QString, expected);
    QList<TaroTrackLanguage> list;
    // Track numbers start at 1, and the first track alone carries a title, so one list covers both
    // cases.
    for (int i = 0; i < languages.size(); ++i)
        list << TaroTrackLanguage { languages.at(i), i + 1,
            i == 0 ? QStringLiteral("Director") : QString() };
    QCOMPARE(formatLanguageList(list, titles), expected);
}

void TestInfoProbe::refusesPathsOutsideTheShares_data()
{
    QTest::addColumn<QString>("path");
    // Malformed, unknown and missing paths share one error, so the reply does not tell which of
    // them it was.
    QTest::newRow("empty") << "";
    QTest::newRow("no slash") << "Movies";
    QTest::newRow("unknown binding") << "/Nothing/two-minutes.mp4";
    QTest::newRow("missing file") << "/Movies/missing.mp4";
    QTest::newRow("parent") << "/Movies/../two-minutes.mp4";
}

void TestInfoProbe::refusesPathsOutsideTheShares()
{
    QFETCH(QString, path);
    // A key the handler does not use comes back as it was sent. Comparing the whole map therefore
    // proves that the error is the one thing added.
    const QVariantMap map = info(path, { { "keep", 1 } });
    QCOMPARE(map, (QVariantMap { { "keep", 1 }, { "error", "err.path" } }));
}

void TestInfoProbe::answersFoldersAndBindingRoots()
{
    QVariantMap root = info(QStringLiteral("/Movies"));
    QCOMPARE(root.value("type").toString(), QStringLiteral("video-folder"));
    // The title is the name of the real folder, not of the share: "/Music" below answers "music".
    QCOMPARE(root.value("title").toString(), QFileInfo(m_movies).fileName());
    QCOMPARE(root.value("duration").toInt(), 0);
    // A lower bound, since the number of files here depends on the clips made so far.
    QVERIFY(root.value("size").toInt() >= 1);
    QVERIFY(!root.contains("image"));

    makeClip(QStringLiteral("music/tone.mp3"),
        { "-f", "lavfi", "-i", "sine=duration=1", "-c:a", "libmp3lame", "-b:a", "32k" });
    const QVariantMap music = info(QStringLiteral("/Music"));
    QCOMPARE(music.value("type").toString(), QStringLiteral("audio-folder"));
    QCOMPARE(music.value("title").toString(), QStringLiteral("music"));
    // Exactly 1 holds because the tests that add more files to this folder are declared later, and
    // QtTest runs slots in the order of their declaration.
    QCOMPARE(music.value("size").toInt(), 1);
}

void TestInfoProbe::takesFrameByTheSeekRules_data()
{
    // A seek or progress of -1 means that none is sent or stored. Progress is a percentage, while
    // seek and expected are seconds.
    QTest::addColumn<QString>("clip");
    QTest::addColumn<double>("seek");
    QTest::addColumn<double>("progress");
    QTest::addColumn<double>("expected");
    // A quarter of the hour would be 900 s; long films are taken much earlier, at 123 s.
    QTest::newRow("60 minutes, no resume point") << "hour.mp4" << -1.0 << -1.0 << 123.0;
    // A quarter of 120 s.
    QTest::newRow("2 minutes, no resume point") << "two-minutes.mp4" << -1.0 << -1.0 << 30.0;
    QTest::newRow("resume point at half") << "two-minutes.mp4" << -1.0 << 50.0 << 60.0;
    // 98% of 120 s is 117.6 s, past the 117 s where the last 3 s begin, so the quarter is used
    // again.
    QTest::newRow("resume point in the last 3 s") << "two-minutes.mp4" << -1.0 << 98.0 << 30.0;
    QTest::newRow("seek within the first 3 s") << "two-minutes.mp4" << 2.0 << -1.0 << 30.0;
    // The seek wins over the resume point, which would give 10% of 120 s, or 12 s.
    QTest::newRow("seek asked") << "two-minutes.mp4" << 45.0 << 10.0 << 45.0;
    // A short clip's own duration is believed: a quarter of it (-1 stands for that).
    QTest::newRow("2 s clip") << "short.mp4" << -1.0 << -1.0 << -1.0;
}

void TestInfoProbe::takesFrameByTheSeekRules()
{
    QFETCH(QString, clip);
    QFETCH(double, seek);
    QFETCH(double, progress);
    QFETCH(double, expected);
    makeClip(QStringLiteral("hour.mp4"),
        QStringList { "-f", "lavfi", "-i", "testsrc2=size=32x32:rate=1:duration=3600", "-g", "30" }
            + kTinyH264);
    makeClip(QStringLiteral("short.mp4"),
        QStringList { "-f", "lavfi", "-i", "testsrc2=size=32x32:rate=5:duration=2" } + kTinyH264);
    const QString path = QStringLiteral("/Movies/") + clip;
    // The registry outlives the rows, so a resume point stored by an earlier row would move the
    // frame of this one.
    m_meta->removeRecent(QString(), path);
    if (progress >= 0)
        QVERIFY(m_meta->putRecent(QString(), path, progress));
    // A thumbnail request is probed afresh. A list answer from the cache would lack the "time"
    // checked below.
    QVariantMap options { { "image-type", "thumbnail" } };
    if (seek >= 0)
        options["seek"] = seek;
    const QVariantMap map = info(path, options);
    QCOMPARE(map.value("type").toString(), QStringLiteral("video"));
    const QVariantMap video = map.value("video").toMap();
    // The picture is the first at or after the time asked: one frame later at most.
    double frame = 0.0;
    // The other clips have a frame at each whole second, so their expected times are met exactly.
    // The short one has frames 0.2 s apart: for a duration of 2 s the quarter is 0.5 s and the
    // frame taken is the one at 0.6 s.
    if (expected < 0) {
        const double duration = map.value("duration").toDouble();
        QVERIFY2(duration >= 2 && duration < 3, qPrintable(map.value("duration").toString()));
        expected = duration / 4;
        frame = 0.2; // the short clip runs at 5 frames a second
    }
    const double taken = video.value("time").toDouble();
    QVERIFY2(taken > expected - 0.01 && taken < expected + frame + 0.01,
        qPrintable(video.value("time").toString()));
    QVERIFY(!map.value("image").toString().isEmpty());
    // Both keys depend on a stored resume point; a seek alone does not bring them.
    QCOMPARE(video.contains("progress"), progress >= 0);
    QCOMPARE(video.contains("watched"), progress >= 0);
    if (progress >= 0)
        QCOMPARE(video.value("progress").toDouble(), progress);
}

void TestInfoProbe::skipsGreyPicturesAtTheSeekPoint()
{
    // 4 s of flat grey, then 4 s of pattern: the frame time (2 s) is grey, so decoding goes on
    // to the 15th real picture, 14 frames after the pattern starts at 4 s.
    makeClip(QStringLiteral("grey-start.mp4"),
        QStringList { "-f", "lavfi", "-i",
            "color=c=0x808080:size=64x48:rate=25:duration=4[a];"
            "testsrc2=size=64x48:rate=25:duration=4[b];[a][b]concat=n=2:v=1:a=0[out0]" }
            + kTinyH264);
    const QVariantMap map = info(QStringLiteral("/Movies/grey-start.mp4"));
    const QVariantMap video = map.value("video").toMap();
    // The frame at 4.00 s is the first real picture, so the 15th is at 4 + 14 / 25 = 4.56 s.
    // Frames are 0.04 s apart, so the tolerance of 0.001 s catches a count that is off by one.
    QVERIFY2(qAbs(video.value("time").toDouble() - (4.0 + 14.0 / 25)) < 0.001,
        qPrintable(video.value("time").toString()));
}

void TestInfoProbe::copyTestFollowsAndroidLevel_data()
{
    QTest::addColumn<QString>("clip");
    QTest::addColumn<int>("android");
    QTest::addColumn<bool>("fast");
    // The same clip passes at 0 and 20 but fails at 10, so the limit on rich streams does not
    // simply rise or fall with the level.
    QTest::newRow("rich stream, level 0") << "rich.mp4" << 0 << true;
    QTest::newRow("rich stream, level 10") << "rich.mp4" << 10 << false;
    QTest::newRow("rich stream, level 20") << "rich.mp4" << 20 << true;
    QTest::newRow("light stream, level 10") << "light.mp4" << 10 << true;
    // Refused at level 0, where even the rich stream passes: here the profile decides, not the
    // rate.
    QTest::newRow("high profile") << "high.mp4" << 0 << false;
}

void TestInfoProbe::copyTestFollowsAndroidLevel()
{
    QFETCH(QString, clip);
    QFETCH(int, android);
    QFETCH(bool, fast);
    // Shared by the rich and the light clip, so profile and level cannot explain why their answers
    // differ.
    const QStringList baseline { "-c:v", "libx264", "-preset", "ultrafast", "-profile:v",
        "baseline", "-level", "3.0", "-pix_fmt", "yuv420p" };
    // Noise at a low quantiser: far above the rate older players cope with.
    makeClip(QStringLiteral("rich.mp4"),
        QStringList { "-f", "lavfi", "-i",
            "testsrc2=size=160x120:rate=25:duration=1,noise=alls=100:allf=t", "-qp", "14" }
            + baseline);
    makeClip(QStringLiteral("light.mp4"),
        QStringList { "-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25:duration=1" } + baseline);
    // Not "ultrafast" here: x264 treats the profile as an upper limit, and that preset turns off
    // the 8x8 transform that makes a stream High profile.
    makeClip(QStringLiteral("high.mp4"),
        { "-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25:duration=1", "-c:v", "libx264",
            "-preset", "veryfast", "-profile:v", "high", "-pix_fmt", "yuv420p" });
    m_session->setProperty("platform-android", android);
    // Not "list": a cached answer carries no copy test.
    const QVariantMap video
        = info(QStringLiteral("/Movies/") + clip, { { "image-type", "thumbnail" } })
              .value("video")
              .toMap();
    // Compared as a QVariant, since toBool() would turn a missing key into false and let the
    // refused rows pass without an answer.
    QCOMPARE(video.value("fast-playable"), QVariant(fast));
}

void TestInfoProbe::listsTrackLanguagesWithTitles()
{
    const QString srt = m_movies + QStringLiteral("/embedded.txt");
    QFile file(srt);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("1\n00:00:00,000 --> 00:00:01,000\nHello\n");
    // Closed before the clip is made, so that the whole text is on disk when it is read as an
    // input.
    file.close();
    // The inputs are the picture, two tones and the subtitles. Each is mapped by hand, because
    // ffmpeg by default keeps one audio stream and would drop the second tone.
    makeClip(QStringLiteral("langs.mkv"),
        { "-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25:duration=1", "-f", "lavfi", "-i",
            "sine=duration=1", "-f", "lavfi", "-i", "sine=duration=1:frequency=300", "-f", "srt",
            "-i", srt, "-map", "0", "-map", "1", "-map", "2", "-map", "3", "-c:v", "libx264",
            "-preset", "ultrafast", "-c:a", "aac", "-c:s", "srt", "-metadata:s:a:0", "language=eng",
            "-metadata:s:a:1", "language=eng", "-metadata:s:a:1", "title=Director",
            "-metadata:s:s:0", "language=fre", "-metadata:s:s:0", "title=Forced" });
    QVariantMap video = info(QStringLiteral("/Movies/langs.mkv"), { { "accept-lang-title", true } })
                            .value("video")
                            .toMap();
    // The first tone has no title, so its entry ends after the number.
    QCOMPARE(video.value("audio-langs").toString(), QStringLiteral("eng#1|eng#2=Director"));
    // The language is unique in its list, so it gets no number, and the title "Forced" is not
    // shown although titles were accepted.
    QCOMPARE(video.value("subtitle-langs").toString(), QStringLiteral("fre"));
    QVERIFY(!video.contains("audio-boost-ac3"));
    // Asked as a preview because the request above may have left a cached row, and a cached answer
    // has no language lists. Without "accept-lang-title" the numbers stay and the title goes.
    video = info(QStringLiteral("/Movies/langs.mkv"), { { "image-type", "preview" } })
                .value("video")
                .toMap();
    QCOMPARE(video.value("audio-langs").toString(), QStringLiteral("eng#1|eng#2"));
}

void TestInfoProbe::listsSidecarSubtitlesInsteadOfEmbeddedOnes()
{
    const QString clip = makeClip(QStringLiteral("sidecar.mkv"),
        { "-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25:duration=1", "-c:v", "libx264",
            "-preset", "ultrafast" });
    // The first two names continue the clip's base name with "." or "_" and a language, so they
    // belong to it. "sidecars.srt" continues with a letter and must not be listed.
    for (const char *name : { "sidecar.eng.srt", "sidecar_en.ass", "sidecars.srt" }) {
        QFile file(m_movies + QLatin1Char('/') + QLatin1String(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("1\n00:00:00,000 --> 00:00:01,000\nHello\n");
    }
    QVERIFY(!clip.isEmpty());
    const QVariantMap video
        = info(QStringLiteral("/Movies/sidecar.mkv"), { { "image-type", "preview" } })
              .value("video")
              .toMap();
    // Both "eng" and "en" are reported as "eng". Files beside the clip are not tracks in it, so
    // their number is -1.
    QCOMPARE(video.value("subtitle-langs").toString(), QStringLiteral("eng#-1|eng#-1"));
    // The clip has no sound, and the key is then left out, not sent empty.
    QVERIFY(!video.contains("audio-langs"));
}

void TestInfoProbe::marksAc3OnlyInVideo()
{
    makeClip(QStringLiteral("ac3.mkv"),
        { "-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25:duration=1", "-f", "lavfi", "-i",
            "sine=duration=1", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "ac3" });
    makeClip(QStringLiteral("music/tone.ac3"),
        { "-f", "lavfi", "-i", "sine=duration=1", "-c:a", "ac3" });
    const QVariantMap video = info(QStringLiteral("/Movies/ac3.mkv")).value("video").toMap();
    // The flag belongs to the "video" map, so the sound file below, which has no such map, cannot
    // carry it.
    QCOMPARE(video.value("audio-boost-ac3"), QVariant(true));
    QVERIFY(video.contains("audio-langs"));
    const QVariantMap audio = info(QStringLiteral("/Music/tone.ac3"));
    QCOMPARE(audio.value("type").toString(), QStringLiteral("audio"));
    QVERIFY(!audio.contains("video"));
}

void TestInfoProbe::audioTagWithEmptyTitleGivesBaseName()
{
    // The tag holds artist, album and comment but no title, so the title has to come from the file
    // name.
    makeClip(QStringLiteral("music/song.tagged.mp3"),
        { "-f", "lavfi", "-i", "sine=duration=1", "-c:a", "libmp3lame", "-b:a", "32k",
            "-id3v2_version", "3", "-metadata", "artist=Someone", "-metadata", "album=First",
            "-metadata", "comment=kept" });
    const QVariantMap map = info(QStringLiteral("/Music/song.tagged.mp3"));
    QCOMPARE(map.value("type").toString(), QStringLiteral("audio"));
    // The name is cut at its first dot: "song.tagged.mp3" gives "song", not "song.tagged".
    QCOMPARE(map.value("title").toString(), QStringLiteral("song"));
    QCOMPARE(map.value("artist").toString(), QStringLiteral("Someone"));
    QCOMPARE(map.value("album").toString(), QStringLiteral("First"));
    // Tags that have a key of their own in the reply are not repeated under "metadata"; the others
    // are kept there.
    QVERIFY(map.value("metadata").toMap().contains("comment"));
    QVERIFY(!map.value("metadata").toMap().contains("artist"));
    QVERIFY(map.value("size").toLongLong() > 0);
}

void TestInfoProbe::nonMediaFileIsRefusedAndNotCached()
{
    // The extension is that of a film, so the path is accepted and the refusal comes from reading
    // the content: "err.media", not "err.path".
    QFile file(m_movies + QStringLiteral("/notes.mkv"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("plain words, not a film\n");
    file.close();
    const QVariantMap map = info(QStringLiteral("/Movies/notes.mkv"), { { "keep", 1 } });
    QCOMPARE(map, (QVariantMap { { "keep", 1 }, { "error", "err.media" } }));
    // A default request stores a row when the probe succeeds. Finding none shows that the failure
    // was not remembered.
    TaroMediaInfo row;
    QVERIFY(!m_meta->info(QStringLiteral("/Movies/notes.mkv"), row));
}

void TestInfoProbe::listProbeIsCachedAndAnsweredFromCache()
{
    const QString path = QStringLiteral("/Movies/two-minutes.mp4");
    // With no row left the first request has to probe, and with no resume point its reply carries
    // no progress.
    m_meta->remove(path);
    m_meta->removeRecent(QString(), path);
    const QVariantMap probed = info(path);
    // "bps" and "fps" come from a probe alone; further down, the absence of "bps" marks a cached
    // answer.
    QVERIFY(probed.contains("bps"));
    QVERIFY(probed.value("video").toMap().contains("fps"));
    TaroMediaInfo row;
    QVERIFY(m_meta->info(path, row));
    QCOMPARE(row.width, 32);
    QCOMPARE(row.image, probed.value("image").toString().toLatin1());
    QCOMPARE(row.duration, probed.value("duration").toDouble());

    // Stored after the row was cached. It still shows in the next answer, so progress is looked up
    // per request and not frozen in the row.
    QVERIFY(m_meta->putRecent(QString(), path, 25));
    const QVariantMap cached = info(path);
    QVERIFY(!cached.contains("bps"));
    QVERIFY(!cached.contains("metadata"));
    QCOMPARE(cached.value("type").toString(), QStringLiteral("video"));
    QCOMPARE(cached.value("image"), probed.value("image"));
    // The whole map is compared: a cached answer knows no "fps", "time" or track languages.
    QCOMPARE(cached.value("video").toMap(),
        (QVariantMap { { "width", 32 }, { "height", 32 }, { "progress", 25.0 } }));

    // A cached row without picture size is answered as audio.
    row.width = 0;
    QVERIFY(m_meta->putInfo(row));
    QCOMPARE(info(path).value("type").toString(), QStringLiteral("audio"));
    // The row now has a width of 0 and would make later default requests answer "audio" for this
    // film.
    m_meta->remove(path);
}

void TestInfoProbe::previewAlwaysProbesAndIsNeverCached()
{
    const QString path = QStringLiteral("/Movies/two-minutes.mp4");
    m_meta->remove(path);
    const QVariantMap preview = info(path, { { "image-type", "preview" } });
    QVERIFY(preview.contains("bps"));
    // The 32x32 source is smaller than a preview and is not enlarged.
    QCOMPARE(QImage::fromData(QByteArray::fromBase64(preview.value("image").toString().toLatin1()))
                 .size(),
        QSize(32, 32));
    TaroMediaInfo row;
    QVERIFY(!m_meta->info(path, row));
    // The default request fills the cache, so the preview after it has a row it could use, and
    // must still probe.
    info(path);
    QVERIFY(m_meta->info(path, row));
    QVERIFY(info(path, { { "image-type", "preview" } }).contains("bps"));
    m_meta->remove(path);
}

void TestInfoProbe::chosenListSizeIsNotShared()
{
    const QString path = QStringLiteral("/Movies/two-minutes.mp4");
    m_meta->remove(path);
    // Sizes chosen by the caller are answered but not stored; otherwise later default requests
    // would get a picture of this caller's size.
    const QVariantMap chosen = info(path, { { "image-width", 4000 }, { "image-height", 4000 } });
    // Clamped to the 32x32 source instead of a 4000-pixel picture.
    QCOMPARE(QImage::fromData(QByteArray::fromBase64(chosen.value("image").toString().toLatin1()))
                 .size(),
        QSize(32, 32));
    TaroMediaInfo row;
    // The request was of the kind that is normally cached, so the chosen size alone keeps the row
    // away.
    QVERIFY(!m_meta->info(path, row));
}

// The moc output has to follow the class, which is declared in this .cpp file.
TARO_TEST_MAIN(TestInfoProbe)
#include "tst_infoprobe.moc"
