/*
 * Drives a media session without threads: choosing settings, set-up, reading frames, seeking,
 * silence filling, thumbnails, titles and subtitles. PlainMedia turns stop and wait into counters
 * and opens the session's inner parts, so a test can see whether a set-up replaced the input or
 * left it alone. Most tests work on short generated clips; those that need exact picture times put
 * pictures into a QueuedInput instead. With a real clip the order is set-up, then openDecoders on
 * the input, then readFrame until it gives 0.
 */
#include "av/taroavinput.h"
#include "av/tarovideocodec.h"
#include "media/taromediaflags.h"
#include "media/taronetmedia.h"
#include "subtitle/tarosubtitleoverlay.h"
#include "subtitle/tarosubtitletrack.h"
#include "support/taromediafixtures.h"
#include "support/tarotestenv.h"

#include <QtTest>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/channel_layout.h>
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
}

#include <cmath>
#include <vector>

using TaroMediaFixtures::makeClip;

namespace {

// A session track that counts the embedded subtitles the input hands it.
class RecordingTrack : public TaroSubtitleTrack
{
public:
    // Both ways in raise the same count, so a test need not know which of them a subtitle takes.
    // The base class is not called, so nothing is stored.
    void addDecoded(const AVSubtitle *, const TaroAvCodec *) override { ++items; }
    void addText(double, double, const QByteArray &) override { ++items; }
    // Hides the items() list of the base class, which closeLetsGoOfTheSidecar reads through a
    // plain TaroSubtitleTrack pointer.
    int items = 0;
};

// A session without threads: counts the waits that guard the input.
class PlainMedia : public TaroNetMedia
{
public:
    // The session is known by a library path made of /Shared/ and the bare file name, while the
    // QFileInfo keeps the place on disk: /nonexistent/a.mkv becomes /Shared/a.mkv.
    PlainMedia(const QString &path)
        : TaroNetMedia(QStringLiteral("/Shared/") + QFileInfo(path).fileName(), QFileInfo(path))
    {
        // Counts living sessions, so that mediaTravelsInVariants can tell when the last shared
        // pointer has let go.
        ++alive;
    }
    ~PlainMedia() override { --alive; }

    // No thread runs here, so both return at once. The count of waits shows how often a set-up got
    // as far as changing the input, the count of stops that close() asked the session to stop.
    void stop() override { ++stops; }
    void wait() override { ++waits; }

    TaroAvInput *source() { return input.get(); }
    // Hands the replacement over to the session, which owns it from then on. A pointer taken from
    // source() before this call must not be used again.
    void replaceInput(TaroAvInput *replacement) { input.reset(replacement); }
    TaroMediaSettings &current() { return settings; }
    TaroSubtitleTrack *track() { return subtitleTrack.get(); }
    int currentFlags() const { return flags; }
    // Call this before set-up, so that the set-up already works on the recording track. The
    // session owns the track; the returned pointer is good only as long as the session lives.
    RecordingTrack *recordSubtitles()
    {
        auto *recording = new RecordingTrack;
        // The overlay is changed before the track: an overlay built on the old track goes while
        // that track still exists. The other order would leave it for a moment with a deleted
        // track.
        subtitleOverlay.reset(new TaroSubtitleOverlay(recording, false));
        subtitleTrack.reset(recording);
        return recording;
    }

    int stops = 0;
    int waits = 0;
    static int alive;
};

int PlainMedia::alive = 0;

// An input whose decoded pictures are put in by the test.
class QueuedInput : public TaroAvInput
{
public:
    // The file does not exist, so nothing can be decoded and readFrame has only the queued
    // pictures to give.
    QueuedInput()
        : TaroAvInput(QUrl::fromLocalFile(QStringLiteral("/nonexistent/queued.mkv")))
    {
    }
    void addPicture(double time)
    {
        // The pixels are left unset, since only the time is looked at. The size is the 16 by 16
        // that readFrameKeepsThePictureRate sets in the session.
        m_pictureQueue.append(TaroAvPicture::allocate(time, 16, 16, AV_PIX_FMT_YUV420P));
    }
    int queued() const { return m_pictureQueue.size(); }
};

// One second of 160 by 120 video at 25 pictures a second, with mono sound at 48000 Hz. Profile and
// level are chosen so that copyTestsOnRealStreams finds both streams fit to be copied; changing
// them changes what several tests expect.
QString baselineClip()
{
    return makeClip(QStringLiteral("baseline.mp4"),
        { "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=1", "-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=48000:duration=1", "-c:v", "libx264", "-profile:v",
            "baseline", "-level", "3.0", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a",
            "aac", "-b:a", "64k", "-metadata", "title=Test Pattern" });
}

// The counterpart that may not be copied: main profile with up to two B-frames in a row, and no
// sound.
QString mainProfileClip()
{
    return makeClip(QStringLiteral("main.mp4"),
        { "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=1", "-c:v", "libx264",
            "-profile:v", "main", "-bf", "2", "-pix_fmt", "yuv420p" });
}

// Video, sound and one text subtitle, mapped in that order. The cue lasts from 0.1 to 0.9 s,
// inside the one second of the clip, so reading to the end passes it.
QString subtitledClip()
{
    const QString srt = TaroTest::dataRoot() + QStringLiteral("/cue.srt");
    QFile file(srt);
    // A cue file from an earlier call is used again. In that case the file is not opened, and the
    // close() below has nothing to do.
    if (!file.exists() && file.open(QIODevice::WriteOnly))
        file.write("1\n00:00:00,100 --> 00:00:00,900\nHello\n\n");
    file.close();
    // The language tag at the end is what subtitlesCanBeRefused asks for with "eng".
    return makeClip(QStringLiteral("subtitled.mkv"),
        { "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=1", "-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=44100:duration=1", "-i", srt, "-map", "0:v", "-map",
            "1:a", "-map", "2:s", "-c:v", "libx264", "-profile:v", "baseline", "-level", "3.0",
            "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k", "-c:s",
            "srt", "-metadata:s:s:0", "language=eng" });
}

} // namespace

// QtTest runs each private slot as a test. A slot whose name ends in _data is not a test itself:
// it fills the table of rows for the slot of the same name, which then runs once for each row.
class TestNetMedia : public QObject
{
    Q_OBJECT

private slots:
    void matchesTheLadder_data();
    void matchesTheLadder();
    void choosesSettingsForTheFile();
    void missingFileGivesNothing();
    void setupWithEqualSettingsDoesNothing();
    void setupWithNewSettingsReopens();
    void readFrameKeepsThePictureRate();
    void readFrameDeliversEveryPictureToTheEnd_data();
    void readFrameDeliversEveryPictureToTheEnd();
    void readFrameWithoutOutputsReadsNothing();
    void readFrameDeliversConvertedFrames();
    void readFrameCopiesPacketsAndSkipsSubtitles();
    void fillSilenceReplacesNearSilence();
    void fillSilenceLeavesSound();
    void durationIsRoundedUp();
    void thumbnailSkipsGreyPictures();
    void seekWhereTheLastReaderStoppedReadsAgain();
    void titleAndVideoPresence();
    void subtitlesCanBeRefused();
    void subtitleStyleReachesTheTrack();
    void closeLetsGoOfTheSidecar();
    void copyTestsOnRealStreams();
    void mediaTravelsInVariants();
};

void TestNetMedia::matchesTheLadder_data()
{
    QTest::addColumn<int>("requested");
    QTest::addColumn<int>("bandwidth");
    // A request ends on a fixed step: 600000 lies between two steps and comes down to 512000, and
    // 20000000 is held at 10240000. Zero is taken as a very low request and gives 128000, not some
    // usual value.
    QTest::newRow("zero has no default here") << 0 << 128000;
    QTest::newRow("600k") << 600000 << 512000;
    QTest::newRow("20M") << 20000000 << 10240000;
}

void TestNetMedia::matchesTheLadder()
{
    QFETCH(int, requested);
    QFETCH(int, bandwidth);
    // Matching a bandwidth needs no open input, so a path without a file will do.
    PlainMedia media(QStringLiteral("/nonexistent/a.mkv"));
    QCOMPARE(media.matchBandwidth(requested), bandwidth);
}

void TestNetMedia::choosesSettingsForTheFile()
{
    const QString clip = baselineClip();
    QVERIFY(!clip.isEmpty());
    PlainMedia media(clip);
    TaroMediaSettings settings;
    QVERIFY(media.selectSettings(800, 480, 512000, QVariantMap(), settings));
    QCOMPARE(settings.bandwidth, 512000);
    // The 160 by 120 picture already fits into 800 by 480 and is not enlarged.
    QCOMPARE(QSize(settings.width, settings.height), QSize(160, 120));
    QCOMPARE(settings.frameRate, 25.0);
    QCOMPARE(settings.channels, 1);
    // Encoded sound is set to 44100 Hz although the clip has 48000 Hz. Once the sound is copied,
    // further down, the rate has to be that of the clip.
    QCOMPARE(settings.sampleRate, 44100);
    // The streams could be copied, but without the fast-playable option the session chooses to
    // encode.
    QVERIFY(!settings.copyVideo);

    QVERIFY(media.selectSettings(800, 480, 512000, { { "fast-playable", true } }, settings));
    QVERIFY(settings.copyVideo);
    QVERIFY(settings.copyAudio);
    QCOMPARE(settings.sampleRate, 48000);

    // Fill-silence clients never get copied audio; the copy of the video stays.
    media.setFlags(FillSilence | Align16);
    QVERIFY(media.selectSettings(800, 480, 512000, { { "fast-playable", true } }, settings));
    QVERIFY(settings.copyVideo);
    QVERIFY(!settings.copyAudio);
}

void TestNetMedia::missingFileGivesNothing()
{
    PlainMedia media(QStringLiteral("/nonexistent/a.mkv"));
    TaroMediaSettings settings;
    // A value left over from before, to show that a failing selectSettings clears the settings
    // instead of leaving them as they were.
    settings.width = 5;
    QVERIFY(!media.selectSettings(800, 480, 512000, QVariantMap(), settings));
    QCOMPARE(settings.width, 0);
    QVERIFY(!media.setup(800, 480, "*", {}, 512000, QVariantMap(), &settings));
    // The set-up fails before it comes to wait for anyone, so a missing file does not disturb a
    // running reader.
    QCOMPARE(media.waits, 0);
    // Without a file each question gets an empty answer: zero, an empty string, false or a null
    // image. The two paths come from the constructor and stay known.
    QCOMPARE(media.duration(false), 0.0);
    QCOMPARE(media.title(), QString());
    QVERIFY(!media.hasVideo());
    QVERIFY(media.thumbnail(0.0, false).isNull());
    QCOMPARE(media.mediaPath(), QStringLiteral("/Shared/a.mkv"));
    QCOMPARE(media.filePath(), QStringLiteral("/nonexistent/a.mkv"));
}

void TestNetMedia::setupWithEqualSettingsDoesNothing()
{
    PlainMedia media(baselineClip());
    TaroMediaSettings out;
    // The first set-up waits once, even though nobody has read from this session yet.
    QVERIFY(media.lockedSetup(800, 480, "*", { "*" }, 512000, { { "max-threads", 2 } }, &out));
    QCOMPARE(media.waits, 1);
    QCOMPARE(media.current().maxThreads, 2);
    // The caller gets the size of the encoded picture, 160, while the track is told the width of
    // the screen, 800.
    QCOMPARE(out.width, 160);
    QCOMPARE(media.track()->screenWidth(), 800);
    // Takes the input from Open to Decoding. An input opened anew would be back at Open, so the
    // state tells below whether the set-up left it alone.
    QVERIFY(media.source()->openDecoders());

    QVERIFY(media.lockedSetup(800, 480, "*", { "*" }, 512000, { { "max-threads", 2 } }, &out));
    QCOMPARE(media.waits, 1);
    QCOMPARE(media.source()->state(), int(TaroAvInput::Decoding));

    // Thread count and bit rates take no part in the test.
    QVERIFY(media.lockedSetup(800, 480, "*", { "*" }, 600000, { { "max-threads", 4 } }, &out));
    // The caller sees the newly chosen settings with 4 threads, but the session goes on with the 2
    // it was set up with. The bandwidth makes no difference either: on the ladder 600000 comes
    // down to the 512000 already in use.
    QCOMPARE(out.maxThreads, 4);
    QCOMPARE(media.waits, 1);
    QCOMPARE(media.current().maxThreads, 2);
    QCOMPARE(media.source()->state(), int(TaroAvInput::Decoding));
}

// Each further set-up changes one thing: the bandwidth, the audio language, the subtitle languages
// and last the screen width. Each of them must cost exactly one more wait.
void TestNetMedia::setupWithNewSettingsReopens()
{
    PlainMedia media(baselineClip());
    QVERIFY(media.setup(800, 480, "*", { "*" }, 512000, QVariantMap(), nullptr));
    QVERIFY(media.source()->openDecoders());

    QVERIFY(media.setup(800, 480, "*", { "*" }, 128000, QVariantMap(), nullptr));
    QCOMPARE(media.waits, 2);
    QCOMPARE(media.current().bandwidth, 128000);
    // The input was Decoding and is now merely Open, so after such a set-up the decoders have to
    // be opened again before frames are read.
    QCOMPARE(media.source()->state(), int(TaroAvInput::Open));

    QVERIFY(media.setup(800, 480, "eng", { "*" }, 128000, QVariantMap(), nullptr));
    QCOMPARE(media.waits, 3);
    QVERIFY(media.setup(800, 480, "eng", { "!" }, 128000, QVariantMap(), nullptr));
    QCOMPARE(media.waits, 4);
    // The 160 by 120 clip fits into this screen as well, so it is the screen size that makes the
    // difference here and not the size of the picture.
    QVERIFY(media.setup(320, 480, "eng", { "!" }, 128000, QVariantMap(), nullptr));
    QCOMPARE(media.waits, 5);
    QCOMPARE(media.track()->screenWidth(), 320);
}

void TestNetMedia::readFrameDeliversEveryPictureToTheEnd_data()
{
    QTest::addColumn<int>("threads");
    // Decoding on several threads can hold back more pictures than one thread does, so the end of
    // the input is tried with both.
    QTest::newRow("one decoding thread") << 1;
    QTest::newRow("two decoding threads") << 2;
}

void TestNetMedia::readFrameDeliversEveryPictureToTheEnd()
{
    QFETCH(int, threads);
    // B-frames: the decoder holds the last pictures back until it is told the input ended.
    PlainMedia media(mainProfileClip());
    QVERIFY(media.lockedSetup(800, 480, "*", { "!" }, 512000, QVariantMap(), nullptr));
    // The number has to be set before openDecoders, because libavcodec takes the thread count when
    // a decoder is opened.
    media.source()->setVideoDecoderThreads(threads);
    QVERIFY(media.source()->openDecoders());
    int pictures = 0;
    TaroAvPicture picture;
    double last = -1.0;
    // The loop stops on any result other than a picture. The check of readFailure after it tells a
    // plain end from a read that failed.
    while (media.readFrame(&picture, nullptr, nullptr) == TaroAvInput::PictureFrame) {
        // B-frames are stored out of order. Times that rise strictly show that the pictures come
        // out in the order of display, and none of them twice.
        QVERIFY(picture.time() > last);
        last = picture.time();
        ++pictures;
    }
    QVERIFY(media.readFailure().isEmpty());
    // One second at 25 pictures a second. A decoder that was not drained at the end would leave
    // the count short.
    QCOMPARE(pictures, 25);
}

void TestNetMedia::readFrameKeepsThePictureRate()
{
    PlainMedia media(QStringLiteral("/nonexistent/a.mkv"));
    auto *queued = new QueuedInput;
    media.replaceInput(queued);
    // No set-up has run, so the size and the rate that readFrame goes by are put in by hand.
    media.current().width = 16;
    media.current().height = 16;
    media.current().frameRate = 25.0; // an interval of 0.04 s

    const double interval = 0.04;
    TaroAvPicture picture;
    // The pictures lie at 1.0, 1.032 and 1.036 s. After the one at 1.0 the second comes 0.8 of an
    // interval later and is dropped; the third, at 0.9, is near enough to be kept. The distance
    // counts from the last picture given out: from the dropped one it would be a mere 0.1.
    queued->addPicture(1.0);
    queued->addPicture(1.0 + 0.8 * interval);
    queued->addPicture(1.0 + 0.9 * interval);
    QCOMPARE(media.readFrame(&picture, nullptr, nullptr), 1);
    QCOMPARE(picture.time(), 1.0);
    QCOMPARE(media.readFrame(&picture, nullptr, nullptr), 1);
    QCOMPARE(picture.time(), 1.0 + 0.9 * interval);

    // After a seek the next picture is never dropped, even one back in time.
    queued->addPicture(0.5);
    // The seek fails, since there is no file behind the input. It still makes the session forget
    // the time of the last picture, and the picture queued before it stays.
    QVERIFY(!media.seek(0.5));
    QCOMPARE(media.readFrame(&picture, nullptr, nullptr), 1);
    QCOMPARE(picture.time(), 0.5);

    // This one, at 0.504 s, is there to be lost when the session closes.
    queued->addPicture(0.5 + 0.1 * interval);
    media.close();
    QCOMPARE(media.stops, 1);
    // The closed input dropped its queue; the first picture after it is kept again.
    queued->addPicture(0.5 + 0.2 * interval);
    // The picture at 0.508 s is only 0.2 of an interval after the last one given out, so it would
    // be dropped if close() had kept that time. The 0 two lines on shows that the one at 0.504 s
    // is gone.
    QCOMPARE(media.readFrame(&picture, nullptr, nullptr), 1);
    QCOMPARE(picture.time(), 0.5 + 0.2 * interval);
    QCOMPARE(media.readFrame(&picture, nullptr, nullptr), 0);

    // Before any set-up there is no rate, and nothing is dropped.
    media.current().frameRate = 0.0;
    queued->addPicture(2.0);
    queued->addPicture(2.0);
    // Both pictures have the same time, a distance of zero that any rate above zero would refuse.
    QCOMPARE(media.readFrame(&picture, nullptr, nullptr), 1);
    QCOMPARE(media.readFrame(&picture, nullptr, nullptr), 1);
}

void TestNetMedia::readFrameWithoutOutputsReadsNothing()
{
    PlainMedia media(QStringLiteral("/nonexistent/a.mkv"));
    auto *queued = new QueuedInput;
    media.replaceInput(queued);
    queued->addPicture(1.0);
    QCOMPARE(media.readFrame(nullptr, nullptr, nullptr), 0);
    // The picture is still queued: a caller that asks for nothing does not use up a frame.
    QCOMPARE(queued->queued(), 1);
}

void TestNetMedia::readFrameDeliversConvertedFrames()
{
    PlainMedia media(baselineClip());
    TaroMediaSettings settings;
    QVERIFY(media.setup(100, 100, "*", { "*" }, 256000, QVariantMap(), &settings));
    // Fitting 160 by 120 into 100 by 100 scales by 0.625 and gives 100 by 75. The height goes down
    // to 74, because YUV 4:2:0 keeps one colour sample for two lines and needs an even number.
    QCOMPARE(QSize(settings.width, settings.height), QSize(100, 74));
    QVERIFY(media.source()->openDecoders());

    int pictures = 0;
    int buffers = 0;
    double last = -1.0;
    for (;;) {
        TaroAvPicture picture;
        TaroAvSamples samples;
        const int kind = media.readFrame(&picture, &samples, nullptr);
        if (kind == 0)
            break;
        if (kind == 1) {
            QCOMPARE(picture.width(), 100);
            QCOMPARE(picture.height(), 74);
            QCOMPARE(picture.pixelFormat(), int(AV_PIX_FMT_YUV420P));
            QVERIFY(picture.time() > last);
            last = picture.time();
            ++pictures;
        } else {
            QCOMPARE(kind, 2);
            // The AAC decoder gives planar float at the clip's 48000 Hz, so these values show that
            // readFrame has converted both the format and the rate.
            QCOMPARE(samples.sampleFormat(), int(AV_SAMPLE_FMT_S16));
            QCOMPARE(samples.sampleRate(), 44100);
            QCOMPARE(samples.channels(), 1);
            ++buffers;
        }
        // Keeps a reader that does not come to an end from hanging the test. The clip has 25
        // pictures and about 47 AAC frames of 1024 samples, far below the limit.
        QVERIFY(pictures + buffers < 1000);
    }
    QCOMPARE(pictures, 25);
    QVERIFY(buffers > 10);
}

void TestNetMedia::readFrameCopiesPacketsAndSkipsSubtitles()
{
    const QString clip = subtitledClip();
    QVERIFY(!clip.isEmpty());
    PlainMedia media(clip);
    TaroMediaSettings settings;
    QVERIFY(media.setup(800, 480, "*", { "*" }, 2048000, { { "fast-playable", true } }, &settings));
    QVERIFY(settings.copyVideo);
    QVERIFY(settings.copyAudio);
    QVERIFY(media.source()->openDecoders());
    // With a decoder open for the subtitles, their packets do take part in the reading. Without it
    // the test would not show that they are skipped.
    QVERIFY(media.source()->subtitleCodec());

    const QVariantList expected = TaroMediaFixtures::probePackets(clip, "v:0");
    int videoPackets = 0;
    int audioPackets = 0;
    for (;;) {
        TaroAvPacket packet;
        // With neither a picture nor samples to fill, readFrame hands out the packets as they are
        // stored in the clip.
        const int kind = media.readFrame(nullptr, nullptr, &packet);
        if (kind == 0)
            break;
        // Anything that is not video is counted as sound below, so the kind is first checked
        // against the packet itself.
        QCOMPARE(kind, packet.mediaType());
        if (kind == 1) {
            // Sizes are compared one by one with those the probe found, so a lost or doubled
            // packet shows at its place. Past the end of the list value() gives an empty map and a
            // size of 0, which fails as well.
            const QVariantMap probe = expected.value(videoPackets).toMap();
            QCOMPARE(packet.packet()->size, probe.value("size").toInt());
            ++videoPackets;
        } else {
            ++audioPackets;
        }
    }
    QCOMPARE(videoPackets, expected.size());
    QVERIFY(audioPackets > 10);
}

void TestNetMedia::fillSilenceReplacesNearSilence()
{
    PlainMedia media(QStringLiteral("/nonexistent/a.mkv"));
    media.setFlags(FillSilence);

    // A tenth of a second of interleaved stereo: 4410 frames of two values, which is one whole
    // period of a 10 Hz tone at 44100 Hz.
    std::vector<qint16> quiet(2 * 4410, 0);
    // The values 6 and -6 are the loudest that still count as silence; fillSilenceLeavesSound
    // shows that 7 does not. Index 7 is odd and falls on the right channel, index 100 on the left.
    quiet[7] = -6;
    quiet[100] = 6;
    uint8_t *planes[1] = { reinterpret_cast<uint8_t *>(quiet.data()) };
    TaroAvSamples samples = TaroAvSamples::fromData(
        3.5, planes, 4410, AV_CH_LAYOUT_STEREO, 2, 44100, AV_SAMPLE_FMT_S16);
    QVERIFY(media.fillSilence(samples));
    // Count, rate, channels and time stay the same, so the new samples take the exact place of the
    // old ones.
    QCOMPARE(samples.sampleCount(), 4410);
    QCOMPARE(samples.channels(), 2);
    QCOMPARE(samples.sampleRate(), 44100);
    QCOMPARE(samples.time(), 3.5);
    QCOMPARE(samples.sampleFormat(), int(AV_SAMPLE_FMT_S16));
    const qint16 *values = reinterpret_cast<const qint16 *>(samples.data()->planes[0]);
    QCOMPARE(values[0], qint16(0));
    QCOMPARE(values[1], qint16(0));
    int highest = 0;
    for (int i = 0; i < 2 * 4410; i += 2) {
        QVERIFY(values[i] >= -7 && values[i] <= 7);
        // The tone is the same on both channels, so the loop steps by frames and compares the two
        // values of each.
        QCOMPARE(values[i + 1], values[i]);
        highest = std::max<int>(highest, values[i]);
    }
    QCOMPARE(highest, 6); // a tone of amplitude 7, truncated toward zero
    // A quarter period of 10 Hz in: the tone is at its top.
    QCOMPARE(values[2 * 1102], qint16(6));

    // Planar float silence comes back as interleaved 16-bit.
    std::vector<float> left(1024, 0.0f);
    std::vector<float> right(1024, 0.0f);
    // Planar samples need one pointer for each channel, where the interleaved ones above had a
    // single plane.
    uint8_t *floatPlanes[2]
        = { reinterpret_cast<uint8_t *>(left.data()), reinterpret_cast<uint8_t *>(right.data()) };
    TaroAvSamples floats = TaroAvSamples::fromData(
        0.0, floatPlanes, 1024, AV_CH_LAYOUT_STEREO, 2, 48000, AV_SAMPLE_FMT_FLTP);
    QVERIFY(media.fillSilence(floats));
    // The format of the samples may change in the call, so a caller has to read it from them
    // afterwards and not rely on what it passed in.
    QCOMPARE(floats.sampleFormat(), int(AV_SAMPLE_FMT_S16));
    QCOMPARE(floats.sampleCount(), 1024);
}

void TestNetMedia::fillSilenceLeavesSound()
{
    PlainMedia media(QStringLiteral("/nonexistent/a.mkv"));
    std::vector<qint16> quiet(2 * 512, 0);
    // A single value of 7 among 1024 is enough to make the buffer count as sound.
    quiet[300] = 7;
    uint8_t *planes[1] = { reinterpret_cast<uint8_t *>(quiet.data()) };
    TaroAvSamples samples = TaroAvSamples::fromData(
        0.0, planes, 512, AV_CH_LAYOUT_STEREO, 2, 44100, AV_SAMPLE_FMT_S16);
    // The address of the inner record. If it is the same after the call, the samples were neither
    // replaced nor copied.
    const void *record = samples.record();

    QVERIFY(!media.fillSilence(samples)); // the flag is off
    media.setFlags(FillSilence);
    QVERIFY(!media.fillSilence(samples));
    QCOMPARE(samples.record(), record);
    QCOMPARE(reinterpret_cast<const qint16 *>(samples.data()->planes[0])[300], qint16(7));

    // Samples that hold no data give false, even with the flag on.
    TaroAvSamples none;
    QVERIFY(!media.fillSilence(none));
}

void TestNetMedia::durationIsRoundedUp()
{
    const QString clip = makeClip(QStringLiteral("twelve.mp4"),
        { "-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=12.2", "-c:v", "libx264",
            "-preset", "ultrafast", "-pix_fmt", "yuv420p" });
    QVERIFY(!clip.isEmpty());
    PlainMedia media(clip);
    // The clip lasts 12.2 s, which goes up to the next whole second. Rounding to the nearest would
    // give 12.
    QCOMPARE(media.duration(false), 13.0);
    QCOMPARE(media.lockedDuration(), 13.0);

    const QString sound = makeClip(QStringLiteral("twelve.wav"),
        { "-f", "lavfi", "-i", "sine=sample_rate=8000:duration=12.2" });
    PlainMedia audio(sound);
    // A file without any video takes its length from the sound and is rounded in the same way.
    QCOMPARE(audio.duration(true), 13.0);
}

void TestNetMedia::thumbnailSkipsGreyPictures()
{
    // Ten grey pictures from 0.0 to 0.9 s, then ten patterned ones from 1.0 s. With -qp 0 the
    // encoding is lossless, so grey stays exactly grey and two decoded images can be compared for
    // equality.
    const QString clip = makeClip(QStringLiteral("grey-start.mkv"),
        { "-f", "lavfi", "-i",
            "color=c=gray:size=64x48:rate=10:duration=1[g];"
            "testsrc2=size=64x48:rate=10:duration=1[t];[g][t]concat=n=2:v=1:a=0[out0]",
            "-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-g", "100", "-pix_fmt",
            "yuv420p" });
    QVERIFY(!clip.isEmpty());

    PlainMedia media(clip);
    QVERIFY(media.setup(800, 480, "*", { "*" }, 512000, QVariantMap(), nullptr));
    // The search begins on the grey part. It has to pass ten grey pictures and those at 1.0 and
    // 1.1 s to end at the image that the second session finds at 1.2 s.
    const QImage preview = media.lockedThumbnail(0.0, false);
    QVERIFY(!preview.isNull());
    QCOMPARE(preview.size(), QSize(64, 48));

    // The third picture past the grey second is the one at 1.2 s.
    PlainMedia other(clip);
    // A session of its own, so that where the first one stopped reading has no influence on the
    // image.
    QVERIFY(other.setup(800, 480, "*", { "*" }, 512000, QVariantMap(), nullptr));
    const QImage third = other.thumbnail(1.2, false);
    QVERIFY(!third.isNull());
    QCOMPARE(preview, third);
    const QImage first = other.thumbnail(1.0, true);
    QVERIFY(first != third);

    // A picture that is all grey: the search runs out and the last one is given.
    const QString grey = makeClip(QStringLiteral("grey.mkv"),
        { "-f", "lavfi", "-i", "color=c=gray:size=32x32:rate=10:duration=1", "-c:v", "libx264",
            "-preset", "ultrafast", "-qp", "0", "-pix_fmt", "yuv420p" });
    PlainMedia flat(grey);
    QVERIFY(flat.setup(800, 480, "*", { "*" }, 512000, QVariantMap(), nullptr));
    QVERIFY(!flat.thumbnail(0.0, false).isNull());
}

// A stream read on and ended; the next starts where it stopped, on the same input: the frames
// the first one took at that time went with it and are read again.
void TestNetMedia::seekWhereTheLastReaderStoppedReadsAgain()
{
    // Pictures and sound both in 40 ms frames, and one key frame: the frames of both kinds
    // meet at every 40 ms, and a real seek decodes from the start.
    const QString clip = makeClip(QStringLiteral("aligned-2s.mkv"),
        { "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25:duration=2", "-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=44100:samples_per_frame=1764:duration=2", "-c:v",
            "libx264", "-preset", "ultrafast", "-g", "250", "-pix_fmt", "yuv420p", "-c:a",
            "pcm_s16le" });
    QVERIFY(!clip.isEmpty());
    PlainMedia media(clip);
    QVERIFY(media.setup(800, 480, "*", { "*" }, 512000, QVariantMap(), nullptr));
    QVERIFY(media.source()->openDecoders());
    QVERIFY(media.seek(0.0));

    // The first stream stops on a frame whose time the other kind already reached.
    const auto frameTime = [](int kind, const TaroAvPicture &picture,
                               const TaroAvSamples &samples) {
        return kind == TaroAvInput::PictureFrame ? picture.time() : samples.time();
    };
    // Indexed by the kind of frame, 1 for pictures and 2 for sound; index 0 is not used. Comparing
    // with NAN is false, so a kind that has not come yet cannot pass for one that reached the
    // time.
    double reached[3] = { NAN, NAN, NAN };
    double stopped = NAN;
    // Two seconds hold about 100 frames of both kinds together, so 400 only keeps the loop from
    // running on.
    for (int i = 0; i < 400 && std::isnan(stopped); ++i) {
        TaroAvPicture picture;
        TaroAvSamples samples;
        const int kind = media.readFrame(&picture, &samples, nullptr);
        // An end or a failure has to stop the test here, because the kind is used as an index
        // below.
        QVERIFY2(kind == TaroAvInput::PictureFrame || kind == TaroAvInput::SamplesFrame,
            qPrintable(QStringLiteral("read %1 at frame %2").arg(kind).arg(i)));
        const double time = frameTime(kind, picture, samples);
        reached[kind] = time;
        const int other = kind == TaroAvInput::PictureFrame ? TaroAvInput::SamplesFrame
                                                            : TaroAvInput::PictureFrame;
        // If the picture at 1.0 s comes first, the condition is still false. The sound at 1.0 s
        // then finds the picture already there, and the reading stops with both frames of that
        // time taken.
        if (time >= 1.0 && reached[other] >= time - 1e-6)
            stopped = time;
    }
    QVERIFY(!std::isnan(stopped));
    QCOMPARE(media.source()->position(), stopped);

    // The input already stands at this time. Were the seek skipped for that reason, reading would
    // go on behind the two frames and the next stream would begin one step of 40 ms late.
    QVERIFY(media.seek(stopped));
    double first[3] = { NAN, NAN, NAN };
    // Ends once the first frame of each kind is known. If one kind does not come within 20 reads,
    // its time stays NAN and the comparison at the end fails.
    for (int i = 0; i < 20 && (std::isnan(first[1]) || std::isnan(first[2])); ++i) {
        TaroAvPicture picture;
        TaroAvSamples samples;
        const int kind = media.readFrame(&picture, &samples, nullptr);
        QVERIFY(kind == TaroAvInput::PictureFrame || kind == TaroAvInput::SamplesFrame);
        if (std::isnan(first[kind]))
            first[kind] = frameTime(kind, picture, samples);
    }
    const QString seen = QStringLiteral("stopped at %1 s; then the first picture at %2 s, the "
                                        "first sound at %3 s")
                             .arg(stopped)
                             .arg(first[TaroAvInput::PictureFrame])
                             .arg(first[TaroAvInput::SamplesFrame]);
    QVERIFY2(qAbs(first[TaroAvInput::PictureFrame] - stopped) < 1e-6, qPrintable(seen));
    QVERIFY2(qAbs(first[TaroAvInput::SamplesFrame] - stopped) < 1e-6, qPrintable(seen));
}

void TestNetMedia::titleAndVideoPresence()
{
    PlainMedia media(baselineClip());
    // The title comes from the metadata that baselineClip writes into the file.
    QCOMPARE(media.lockedTitle(), QStringLiteral("Test Pattern"));
    QVERIFY(media.hasVideo());

    const QString sound = makeClip(
        QStringLiteral("tone.wav"), { "-f", "lavfi", "-i", "sine=sample_rate=8000:duration=1" });
    PlainMedia audio(sound);
    QVERIFY(!audio.hasVideo());
    // Without a title in the file the answer is empty; the file name does not stand in for it.
    QCOMPARE(audio.title(), QString());
    QVERIFY(audio.thumbnail(0.0, false).isNull());
}

void TestNetMedia::subtitlesCanBeRefused()
{
    const QString clip = subtitledClip();
    // Subtitles are not handed out by readFrame. They reach the track on the side while pictures
    // and sound are read, so the clip has to be read to its end before the counts mean anything.
    const auto readAll = [](PlainMedia &media) {
        TaroAvPicture picture;
        TaroAvSamples samples;
        while (media.readFrame(&picture, &samples, nullptr)) { }
    };

    PlainMedia refused(clip);
    RecordingTrack *track = refused.recordSubtitles();
    QVERIFY(refused.setup(800, 480, "*", { "!" }, 512000, QVariantMap(), nullptr));
    QVERIFY(refused.source()->openDecoders());
    refused.setupSubtitles();
    readAll(refused);
    // With "!" the track is not even given a canvas by setupSubtitles, and the subtitle in the
    // clip does not reach it.
    QCOMPARE(track->canvasWidth(), 0);
    QCOMPARE(track->items, 0);

    PlainMedia wanted(clip);
    track = wanted.recordSubtitles();
    QVERIFY(wanted.setup(800, 480, "*", { "eng" }, 512000, QVariantMap(), nullptr));
    QVERIFY(wanted.source()->openDecoders());
    wanted.setupSubtitles();
    readAll(wanted);
    // The canvas has the size of the video, not that of the 800 by 480 screen. The aspect of 1.0
    // is that of a pixel, since the canvas itself is 4:3.
    QCOMPARE(track->canvasWidth(), 160);
    QCOMPARE(track->canvasHeight(), 120);
    QCOMPARE(track->canvasAspect(), 1.0);
    QVERIFY(track->items > 0);
}

// A session keeps its closed media until it lapses: the sidecar's cues go with the close, and
// the next stream loads them anew.
void TestNetMedia::closeLetsGoOfTheSidecar()
{
    const QString clip = baselineClip();
    QVERIFY(!clip.isEmpty());
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    // The clip goes into a folder of its own, because the subtitle file is found by the shared
    // name "film". Next to the common clip it would turn up in other tests too.
    const QString video = folder.filePath(QStringLiteral("film.mp4"));
    QVERIFY(QFile::copy(clip, video));
    QFile srt(folder.filePath(QStringLiteral("film.srt")));
    QVERIFY(srt.open(QIODevice::WriteOnly));
    // The seconds start again after 59, so cue 61 has the same times as cue 1. That does no harm
    // here, as only the number of cues is checked.
    for (int cue = 0; cue < 200; ++cue) {
        srt.write(QStringLiteral("%1\n00:00:%2,000 --> 00:00:%2,500\nLine %1\n\n")
                      .arg(cue + 1)
                      .arg(cue % 60, 2, 10, QLatin1Char('0'))
                      .toUtf8());
    }
    srt.close();

    // Declared after the folder and so destroyed before it: the session lets go of the video
    // before the folder is removed.
    PlainMedia media(video);
    // The second round uses the same session, and shows that set-up and setupSubtitles load the
    // cues again after a close.
    for (int stream = 0; stream < 2; ++stream) {
        QVERIFY(media.setup(800, 480, "*", { "*" }, 512000, QVariantMap(), nullptr));
        QVERIFY(media.source()->openDecoders());
        media.setupSubtitles();
        QCOMPARE(media.track()->items().size(), 200);
        QVERIFY(media.track()->format());
        media.close();
        QCOMPARE(media.track()->items().size(), 0);
        QVERIFY(!media.track()->format());
    }
}

void TestNetMedia::subtitleStyleReachesTheTrack()
{
    PlainMedia media(QStringLiteral("/nonexistent/a.mkv"));
    // A new session starts with these two values, before any style has been set.
    QCOMPARE(media.track()->fontFamily(), QStringLiteral("Arial"));
    QCOMPARE(media.track()->encoding(), QStringLiteral("*"));
    // The style goes straight to the track and needs neither a file nor a set-up.
    QVERIFY(media.lockedSetSubtitleStyle("DejaVu Sans", 1.5, "windows-1252", true));
    QCOMPARE(media.track()->fontFamily(), QStringLiteral("DejaVu Sans"));
    QCOMPARE(media.track()->fontScale(), 1.5);
    QVERIFY(media.track()->isUniform());
    QCOMPARE(media.track()->encoding(), QStringLiteral("windows-1252"));
    // Several flags at once: 11 is 8 + 2 + 1, and the session keeps the number as it was given.
    QVERIFY(media.lockedSetFlags(11));
    QCOMPARE(media.currentFlags(), 11);
}

void TestNetMedia::copyTestsOnRealStreams()
{
    TaroAvInput baseline(QUrl::fromLocalFile(baselineClip()));
    QVERIFY(baseline.open());
    // These tests are static and ask about an opened input and a codec, so no session is needed. A
    // null codec, as for a stream that is not there, gives a plain no.
    QVERIFY(TaroNetMedia::canCopyVideo(&baseline, baseline.videoCodec(), 0));
    QVERIFY(TaroNetMedia::canCopyVideo(&baseline, baseline.videoCodec(), StrictCopy));
    QVERIFY(TaroNetMedia::canCopyAudio(&baseline, baseline.audioCodec(), 0));
    // Filling silence works on decoded samples, and copied packets are not decoded. The flag
    // therefore rules out a copy that is fine without it.
    QVERIFY(!TaroNetMedia::canCopyAudio(&baseline, baseline.audioCodec(), FillSilence));
    QVERIFY(!TaroNetMedia::canCopyVideo(&baseline, nullptr, 0));
    QVERIFY(!TaroNetMedia::canCopyAudio(&baseline, nullptr, 0));

    TaroAvInput main(QUrl::fromLocalFile(mainProfileClip()));
    QVERIFY(main.open());
    // Refused with no flags set, so strict copying is not what keeps this profile out.
    QVERIFY(!TaroNetMedia::canCopyVideo(&main, main.videoCodec(), 0));
}

void TestNetMedia::mediaTravelsInVariants()
{
    // The pointer type has to be known to Qt by this very name, and both ways of asking must lead
    // to the same id.
    QCOMPARE(QMetaType::type("TaroNetMediaPtr"), qMetaTypeId<TaroNetMediaPtr>());
    {
        TaroNetMediaPtr media(new PlainMedia(QStringLiteral("/nonexistent/a.mkv")));
        QVariant held = QVariant::fromValue(media);
        // From here on the variant alone keeps the session alive. It goes at the end of the block,
        // and the count falls back to zero.
        media.reset();
        QCOMPARE(PlainMedia::alive, 1);
        QVERIFY(held.value<TaroNetMediaPtr>());
        QCOMPARE(held.value<TaroNetMediaPtr>()->mediaPath(), QStringLiteral("/Shared/a.mkv"));
    }
    QCOMPARE(PlainMedia::alive, 0);
}

// The include below has to stay: the class with Q_OBJECT is declared in this source file, so its
// generated code must be compiled along with it.
TARO_TEST_MAIN(TestNetMedia)
#include "tst_netmedia.moc"
