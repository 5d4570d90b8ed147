/*
 * Checks how stream descriptions, a screen size, a bandwidth, flags and options become one set of
 * output settings, and checks separately the bandwidth ladder and the rules for copying a stream
 * untouched. Small helpers build the stream maps, the _data slots list inputs with their expected
 * results, and the matching test slots run each row through the code under test. Settings objects
 * are local, so the tests share no mutable state and can run in any order. Several tests pass one
 * object through successive choose calls, so they also rely on values from an earlier call being
 * replaced.
 */
#include "media/tarobandwidthprofile.h"
#include "media/taromediaflags.h"
#include "media/taromediasettings.h"
#include "support/tarotestenv.h"

#include <QtTest>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <cmath>
#include <limits>

namespace {

// Neither value passes a std::isfinite check. They stand for source frame rates that cannot be
// used, and the expected results replace them with the ladder's 30.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The defaults describe a High profile, level 4.0 stream with two B-frames, which fails the copy
// rules, so tests using them exercise transcoding even when copying is permitted. A sample aspect
// ratio of 0:1 means unknown, and a bit rate of 0 means the stream states none. No rate-control
// buffer entry is added here.
QVariantMap videoStream(int width, int height, TaroRational sar = TaroRational(0, 1),
    double frameRate = 25.0, int codecId = AV_CODEC_ID_H264, int profile = FF_PROFILE_H264_HIGH,
    int level = 40, int bFrames = 2, int bitRate = 0)
{
    return {
        { kStreamCodecId, codecId },
        { kStreamWidth, width },
        { kStreamHeight, height },
        { kStreamSampleAspectRatio, QVariant::fromValue(sar) },
        { kStreamFrameRate, frameRate },
        { kStreamProfile, profile },
        { kStreamLevel, level },
        { kStreamHasBFrames, bFrames },
        { kStreamBitRate, bitRate },
    };
}

// Meets the profile, level and B-frame limits for copying, so a test can change one entry and know
// that this entry decided the result. The buffer size defaults to 0, which under StrictCopy moves
// the decision to the bit rates.
QVariantMap baselineVideo(int bitRate = 1500000, int rcBuffer = 0)
{
    QVariantMap video = videoStream(1280, 720, TaroRational(1, 1), 25.0, AV_CODEC_ID_H264,
        FF_PROFILE_H264_CONSTRAINED_BASELINE, 30, 0, bitRate);
    video.insert(kStreamRcBufferSize, rcBuffer);
    return video;
}

// The layout is wrapped explicitly as quint64, so the variant's type does not depend on how the
// channel layout macro is typed. A layout of 0 describes a stream that gives a channel count but
// no speaker arrangement.
QVariantMap audioStream(const QString &codec, int codecId, int profile, int bitRate, int channels,
    int sampleRate, quint64 layout)
{
    return {
        { kStreamCodec, codec },
        { kStreamCodecId, codecId },
        { kStreamProfile, profile },
        { kStreamBitRate, bitRate },
        { kStreamChannels, channels },
        { kStreamSampleRate, sampleRate },
        { kStreamChannelLayout, QVariant::fromValue<quint64>(layout) },
    };
}

// With its defaults this stream satisfies the audio copy rules. Raising the bit rate above 320000
// or the sample rate to 96000 breaks one rule at a time.
QVariantMap aacStereo(int bitRate = 256000, int sampleRate = 48000)
{
    return audioStream(
        "aac", AV_CODEC_ID_AAC, FF_PROFILE_AAC_LOW, bitRate, 2, sampleRate, AV_CH_LAYOUT_STEREO);
}

} // namespace

// QtTest runs the private slots as tests and calls a slot ending in _data first to fill the table
// for the slot of the same base name. Renaming one of a pair without the other leaves the test
// without its rows.
class TestMediaSettings : public QObject
{
    Q_OBJECT

private slots:
    void ladderHoldsTwentyFallingRowsAndAnEnd();
    void ladderRowForBandwidth_data();
    void ladderRowForBandwidth();
    void picturesFitScreenAndBandwidth_data();
    void picturesFitScreenAndBandwidth();
    void unknownFrameRateTakesTheLadderRate_data();
    void unknownFrameRateTakesTheLadderRate();
    void zeroSizedVideoGivesNoChoice();
    void fileWithoutStreamsKeepsOnlyTheFrame();
    void videoOptionsAreApplied();
    void audioIsCappedByTheLadder_data();
    void audioIsCappedByTheLadder();
    void videoCopyRules_data();
    void videoCopyRules();
    void audioCopyRules_data();
    void audioCopyRules();
    void copiedVideoKeepsItsOwnFormat();
    void copiedVideoBitRateFallsBack_data();
    void copiedVideoBitRateFallsBack();
    void audioIsCopiedOnlyWithCopiedOrAbsentVideo();
    void copiedAudioOnlyBitRateFallsBack_data();
    void copiedAudioOnlyBitRateFallsBack();
};

// Pins sample rows and the shape of the table: 20 usable rows in falling order, followed by a
// zeroed row at index 20 that rowCount does not include.
void TestMediaSettings::ladderHoldsTwentyFallingRowsAndAnEnd()
{
    const TaroBandwidthProfile *ladder = TaroBandwidthProfile::ladder();
    QCOMPARE(TaroBandwidthProfile::rowCount(), 20);
    QCOMPARE(ladder[0].bandwidth, 10240000);
    QCOMPARE(ladder[9].videoBitRate, 1792000);
    QCOMPARE(ladder[9].width, 874);
    QCOMPARE(ladder[9].height, 656);
    QCOMPARE(ladder[16].sampleRate, 44100);
    QCOMPARE(ladder[19].bandwidth, 128000);
    QCOMPARE(ladder[19].channels, 1);
    QCOMPARE(ladder[19].audioBitRate, 32000);
    for (int row = 0; row < 20; ++row) {
        QCOMPARE(ladder[row].frameRate, 30.0);
        QCOMPARE(ladder[row].reserved, 0);
        // The first row has no predecessor to compare with. The comparison is strict, so two rows
        // with equal bandwidth would fail as well.
        if (row > 0)
            QVERIFY(ladder[row].bandwidth < ladder[row - 1].bandwidth);
    }
    QCOMPARE(ladder[20].bandwidth, 0);
    QCOMPARE(ladder[20].width, 0);
}

// The expected row is the first one whose bandwidth does not exceed the request. Thus 511999
// misses row 16 at 512000 and lands on row 17 at 384000, while 600000 stays on row 16. Requests
// below 128000, zero and negatives included, get the last row instead of failing. Here zero is a
// plain number; choose treats it as a request for the default.
void TestMediaSettings::ladderRowForBandwidth_data()
{
    QTest::addColumn<int>("requested");
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("bandwidth");

    QTest::newRow("zero is the last row") << 0 << 19 << 128000;
    QTest::newRow("negative is the last row") << -5 << 19 << 128000;
    QTest::newRow("below the last row") << 100000 << 19 << 128000;
    QTest::newRow("exactly the last row") << 128000 << 19 << 128000;
    QTest::newRow("just below a row") << 511999 << 17 << 384000;
    QTest::newRow("exactly a row") << 512000 << 16 << 512000;
    QTest::newRow("between rows") << 600000 << 16 << 512000;
    QTest::newRow("just below the top") << 10239999 << 1 << 9216000;
    QTest::newRow("exactly the top") << 10240000 << 0 << 10240000;
    QTest::newRow("above the top") << 20000000 << 0 << 10240000;
}

// Checks the index and the returned profile side by side, so the two lookups cannot drift apart.
void TestMediaSettings::ladderRowForBandwidth()
{
    QFETCH(int, requested);
    QFETCH(int, row);
    QFETCH(int, bandwidth);
    QCOMPARE(TaroBandwidthProfile::rowFor(requested), row);
    QCOMPARE(TaroBandwidthProfile::profileFor(requested).bandwidth, bandwidth);
}

// Each row gives a request and the picture expected from it. The sizes stay even, and the output
// pixel shape makes up for rounding, so that width / height * sar still equals the source's
// display shape. The sourceSar and sar columns use QSize merely as a numerator and denominator
// pair.
void TestMediaSettings::picturesFitScreenAndBandwidth_data()
{
    QTest::addColumn<QSize>("screen");
    QTest::addColumn<int>("bandwidth");
    QTest::addColumn<int>("flags");
    QTest::addColumn<bool>("square");
    QTest::addColumn<QSize>("source");
    QTest::addColumn<QSize>("sourceSar");
    QTest::addColumn<int>("rowBandwidth");
    QTest::addColumn<QSize>("output");
    QTest::addColumn<QSize>("sar");

    // The width is held to 400, which gives a height of 225, lowered to the even 224. The display
    // shape must remain 16:9, so the pixels become 16/9 * 224/400 = 224/225.
    QTest::newRow("full hd on a small screen at 512k")
        << QSize(800, 480) << 512000 << 0 << false << QSize(1920, 1080) << QSize(1, 1) << 512000
        << QSize(400, 224) << QSize(224, 225);
    QTest::newRow("full hd on 1024x768 at 2048k")
        << QSize(1024, 768) << 2048000 << 0 << false << QSize(1920, 1080) << QSize(1, 1) << 2048000
        << QSize(874, 490) << QSize(3920, 3933);
    // QtTest checks a value's type against its column, so the flag is cast to int. Alignment may
    // push the picture past the unaligned size: 874 becomes 55 * 16 = 880 and 490 becomes 31 * 16
    // = 496, with pixels of 16/9 * 496/880 = 496/495.
    QTest::newRow("full hd on 1024x768 at 2048k aligned")
        << QSize(1024, 768) << 2048000 << int(Align16) << false << QSize(1920, 1080) << QSize(1, 1)
        << 2048000 << QSize(880, 496) << QSize(496, 495);
    QTest::newRow("full hd at the top row")
        << QSize(1920, 1080) << 10240000 << 0 << false << QSize(1920, 1080) << QSize(1, 1)
        << 10240000 << QSize(1920, 1080) << QSize(1, 1);
    // Two fallbacks at once: the request is above the ladder and takes the top row, and the
    // unknown source ratio 0:1 counts as square pixels.
    QTest::newRow("full hd above the top row")
        << QSize(1920, 1080) << 20000000 << 0 << false << QSize(1920, 1080) << QSize(0, 1)
        << 10240000 << QSize(1920, 1080) << QSize(1, 1);
    // The stored 720x576 at 16:15 is shown as 4:3. Scaled to 300 lines it is 375 wide, lowered to
    // 374, and 374/300 * 200/187 gives 4:3 again.
    QTest::newRow("pal anamorphic")
        << QSize(800, 480) << 512000 << 0 << false << QSize(720, 576) << QSize(16, 15) << 512000
        << QSize(374, 300) << QSize(200, 187);
    // Asking for square pixels moves the shape into the size itself: 300 lines at 4:3 need 400
    // columns, where the row above kept 374 and stretched the pixels.
    QTest::newRow("pal anamorphic to square pixels")
        << QSize(800, 480) << 512000 << 0 << true << QSize(720, 576) << QSize(16, 15) << 512000
        << QSize(400, 300) << QSize(1, 1);
    // A tall source swaps the screen's sides, so the limit is 480 wide and 800 high. The result
    // fills both, and the pixel shape restores the proportions: 480/800 * 15/16 = 9/16.
    QTest::newRow("portrait turns the box")
        << QSize(800, 480) << 1536000 << 0 << false << QSize(1080, 1920) << QSize(1, 1) << 1536000
        << QSize(480, 800) << QSize(15, 16);
    QTest::newRow("small source is never enlarged")
        << QSize(800, 480) << 512000 << 0 << false << QSize(320, 240) << QSize(1, 1) << 512000
        << QSize(320, 240) << QSize(1, 1);
    // A source that already fits keeps its size and its 4:3 pixels. The square pixel option does
    // not force a resize here.
    QTest::newRow("small source with square pixels asked stays")
        << QSize(800, 480) << 512000 << 0 << true << QSize(320, 240) << QSize(4, 3) << 512000
        << QSize(320, 240) << QSize(4, 3);
    // Both sides drop by one pixel, so the shape needs a slight correction. The ratio is written
    // as the unreduced product 321 * 240 : 241 * 320, which comes to 963:964 once reduced.
    QTest::newRow("small odd source is made even")
        << QSize(800, 480) << 512000 << 0 << false << QSize(321, 241) << QSize(1, 1) << 512000
        << QSize(320, 240) << QSize(321 * 240, 241 * 320);
    // The same bandwidth allowed 874 columns on the larger screen, so here the 480 wide screen is
    // the limit. 480 * 9/16 is exactly 270, already even, so the pixels stay square.
    QTest::newRow("narrow screen bounds the box width")
        << QSize(480, 320) << 2048000 << 0 << false << QSize(1920, 1080) << QSize(1, 1) << 2048000
        << QSize(480, 270) << QSize(1, 1);
    QTest::newRow("zero screen means 800x480")
        << QSize(0, 0) << 512000 << 0 << false << QSize(1920, 1080) << QSize(1, 1) << 512000
        << QSize(400, 224) << QSize(224, 225);
    QTest::newRow("zero bandwidth means 512k")
        << QSize(800, 480) << 0 << 0 << false << QSize(1920, 1080) << QSize(1, 1) << 512000
        << QSize(400, 224) << QSize(224, 225);
    QTest::newRow("100k is the last row")
        << QSize(800, 480) << 100000 << 0 << false << QSize(1920, 1080) << QSize(1, 1) << 128000
        << QSize(178, 100) << QSize(800, 801);
    QTest::newRow("600k is the 512k row")
        << QSize(800, 480) << 600000 << 0 << false << QSize(1920, 1080) << QSize(1, 1) << 512000
        << QSize(400, 224) << QSize(224, 225);
    // Scaling 4000 columns to 400 would leave 0.2 of a line. The height is kept at 2 instead of
    // falling to zero, and 10:1 pixels preserve the 2000:1 shape.
    QTest::newRow("a line of pixels keeps a picture")
        << QSize(800, 480) << 512000 << 0 << false << QSize(4000, 2) << QSize(1, 1) << 512000
        << QSize(400, 2) << QSize(10, 1);
}

void TestMediaSettings::picturesFitScreenAndBandwidth()
{
    QFETCH(QSize, screen);
    QFETCH(int, bandwidth);
    QFETCH(int, flags);
    QFETCH(bool, square);
    QFETCH(QSize, source);
    QFETCH(QSize, sourceSar);
    QFETCH(int, rowBandwidth);
    QFETCH(QSize, output);
    QFETCH(QSize, sar);

    QVariantMap options;
    // The key is left out rather than set to false, so the other rows also cover a missing option.
    if (square)
        options.insert(kOptionSquareAspect, true);
    TaroMediaSettings settings;
    QVERIFY(TaroMediaSettings::choose(videoStream(source.width(), source.height(),
                                          TaroRational(sourceSar.width(), sourceSar.height())),
        QVariantMap(), 0, flags, screen.width(), screen.height(), bandwidth, options, settings));
    QCOMPARE(settings.bandwidth, rowBandwidth);
    QCOMPARE(settings.screenWidth, screen.width() ? screen.width() : 800);
    QCOMPARE(settings.screenHeight, screen.height() ? screen.height() : 480);
    QCOMPARE(QSize(settings.width, settings.height), output);
    // The table may hold an unreduced ratio, while the numerator and denominator are compared
    // separately. Both sides must therefore be in lowest terms.
    const TaroRational expected = TaroRational(sar.width(), sar.height()).reduce();
    QCOMPARE(settings.sampleAspectRatio.num, expected.num);
    QCOMPARE(settings.sampleAspectRatio.den, expected.den);
    // The bit rate comes from the chosen row and does not shrink with the picture, so a 320x240
    // source gets the same rate as a larger one at 512k.
    QCOMPARE(settings.videoBitRate, TaroBandwidthProfile::profileFor(rowBandwidth).videoBitRate);
    QCOMPARE(settings.frameRate, 25.0);
    QVERIFY(!settings.copyVideo);
    QCOMPARE(settings.volume, 1.0);
    QCOMPARE(settings.channels, 0);
}

// A usable rate is kept up to the ladder's 30. Zero, negative, infinite and NaN rates take 30
// rather than passing into the output.
void TestMediaSettings::unknownFrameRateTakesTheLadderRate_data()
{
    QTest::addColumn<double>("sourceRate");
    QTest::addColumn<double>("outputRate");

    QTest::newRow("film") << 23.976 << 23.976;
    QTest::newRow("above the ceiling") << 60.0 << 30.0;
    QTest::newRow("zero") << 0.0 << 30.0;
    QTest::newRow("not a number") << kNaN << 30.0;
    QTest::newRow("infinite") << kInf << 30.0;
    QTest::newRow("negative") << -25.0 << 30.0;
}

void TestMediaSettings::unknownFrameRateTakesTheLadderRate()
{
    QFETCH(double, sourceRate);
    QFETCH(double, outputRate);

    TaroMediaSettings settings;
    QVERIFY(TaroMediaSettings::choose(videoStream(640, 360, TaroRational(1, 1), sourceRate),
        QVariantMap(), 0, 0, 800, 480, 512000, QVariantMap(), settings));
    QCOMPARE(settings.frameRate, outputRate);

    // A copied stream keeps its own rate, but never an unusable one.
    QVariantMap copyable = baselineVideo();
    copyable.insert(kStreamFrameRate, sourceRate);
    QVERIFY(TaroMediaSettings::choose(copyable, QVariantMap(), 0, 0, 800, 480, 512000,
        { { kOptionFastPlayable, true } }, settings));
    QVERIFY(settings.copyVideo);
    // Copied frames cannot be dropped, so the ceiling does not apply: 60 stays 60 here, though
    // transcoding gave 30. The unusable rates still become 30, so NaN never reaches the
    // comparison, where it would not equal itself.
    QCOMPARE(settings.frameRate, std::isfinite(sourceRate) && sourceRate > 0 ? sourceRate : 30.0);
}

// A video with either side zero makes choose return false, even with a usable audio stream beside
// it. The audio is not used as a fallback, and its bit rate stays 0 in the settings.
void TestMediaSettings::zeroSizedVideoGivesNoChoice()
{
    TaroMediaSettings settings;
    QVERIFY(!TaroMediaSettings::choose(
        videoStream(0, 720), aacStereo(), 0, 0, 800, 480, 512000, QVariantMap(), settings));
    QVERIFY(!TaroMediaSettings::choose(
        videoStream(1280, 0), aacStereo(), 0, 0, 800, 480, 512000, QVariantMap(), settings));
    QCOMPARE(settings.width, 0);
    QCOMPARE(settings.audioBitRate, 0);
}

void TestMediaSettings::fileWithoutStreamsKeepsOnlyTheFrame()
{
    TaroMediaSettings settings;
    // A leftover value from earlier use. The later check for 0 shows that choose clears fields it
    // has no stream to fill.
    settings.width = 99;
    // Two empty streams are still a success, unlike a video of zero size. The zero bandwidth and
    // screen become 512000 and 800x480, while the filter and thread options stay at 0 because they
    // take effect only with a video stream.
    QVERIFY(TaroMediaSettings::choose(QVariantMap(), QVariantMap(), 0, 0, 0, 0, 0,
        { { kOptionVideoFilter, 2 }, { kOptionMaxThreads, 3 } }, settings));
    QCOMPARE(settings.bandwidth, 512000);
    QCOMPARE(settings.screenWidth, 800);
    QCOMPARE(settings.screenHeight, 480);
    QCOMPARE(settings.volume, 1.0);
    QCOMPARE(settings.width, 0);
    QCOMPARE(settings.height, 0);
    QCOMPARE(settings.videoBitRate, 0);
    QCOMPARE(settings.videoFilter, 0);
    QCOMPARE(settings.maxThreads, 0);
    QCOMPARE(settings.frameRate, 0.0);
    QCOMPARE(settings.channels, 0);
}

// The same settings object goes through four calls. The first turns videoCrf on, so the next check
// also proves that an earlier true does not survive.
void TestMediaSettings::videoOptionsAreApplied()
{
    const QVariantMap options { { kOptionVideoFilter, 2 }, { kOptionMaxThreads, 3 },
        { kOptionVideoCrf, true } };
    TaroMediaSettings settings;
    QVERIFY(TaroMediaSettings::choose(
        videoStream(1920, 1080), QVariantMap(), 0, 0, 800, 480, 1024000, options, settings));
    QCOMPARE(settings.videoFilter, 2);
    QCOMPARE(settings.maxThreads, 3);
    QVERIFY(settings.videoCrf);

    // Constant rate factor only above 512k, the default bandwidth included.
    QVERIFY(TaroMediaSettings::choose(
        videoStream(1920, 1080), QVariantMap(), 0, 0, 800, 480, 512000, options, settings));
    QVERIFY(!settings.videoCrf);
    QVERIFY(TaroMediaSettings::choose(
        videoStream(1920, 1080), QVariantMap(), 0, 0, 800, 480, 0, options, settings));
    QVERIFY(!settings.videoCrf);
    // The bandwidth is high enough here but the option is missing, so both conditions are needed.
    QVERIFY(TaroMediaSettings::choose(
        videoStream(1920, 1080), QVariantMap(), 0, 0, 800, 480, 1024000, QVariantMap(), settings));
    QVERIFY(!settings.videoCrf);
}

// With video present, the row's audio share is the ceiling: 80000 at 512k, 176000 at 2048k and
// 192000 at the top. Audio alone may use far more, for example 300000 at 512k. Lower stream values
// are kept rather than raised, and surround is mixed down to stereo.
void TestMediaSettings::audioIsCappedByTheLadder_data()
{
    QTest::addColumn<bool>("withVideo");
    QTest::addColumn<QVariantMap>("audio");
    QTest::addColumn<int>("bandwidth");
    QTest::addColumn<QVariantMap>("options");
    QTest::addColumn<int>("bitRate");
    QTest::addColumn<int>("channels");
    QTest::addColumn<quint64>("layout");
    QTest::addColumn<int>("sampleRate");
    QTest::addColumn<double>("volume");
    QTest::addColumn<bool>("vbr");

    const QVariantMap mp3 = audioStream(
        "mp3", AV_CODEC_ID_MP3, FF_PROFILE_UNKNOWN, 320000, 2, 44100, AV_CH_LAYOUT_STEREO);
    const QVariantMap aac51 = audioStream(
        "aac", AV_CODEC_ID_AAC, FF_PROFILE_AAC_LOW, 384000, 6, 48000, AV_CH_LAYOUT_5POINT1);
    const QVariantMap ac351 = audioStream(
        "ac3", AV_CODEC_ID_AC3, FF_PROFILE_UNKNOWN, 448000, 6, 48000, AV_CH_LAYOUT_5POINT1);
    const QVariantMap eac351 = audioStream(
        "eac3", AV_CODEC_ID_EAC3, FF_PROFILE_UNKNOWN, 640000, 6, 48000, AV_CH_LAYOUT_5POINT1);
    const QVariantMap boost { { kOptionAudioBoostAc3, true } };
    // Typed constants make these values match the quint64 column, since QtTest rejects a value
    // whose type differs from its column.
    const quint64 stereo = AV_CH_LAYOUT_STEREO;
    const quint64 mono = AV_CH_LAYOUT_MONO;

    QTest::newRow("audio only at the default bandwidth")
        << false << mp3 << 0 << QVariantMap() << 300000 << 2 << stereo << 44100 << 1.0 << false;
    // Without video the audio may take the full 128000 instead of the row's 32000, but the row's
    // single channel still applies, so stereo becomes mono.
    QTest::newRow("audio only at 128k")
        << false << mp3 << 128000 << QVariantMap() << 128000 << 1 << mono << 44100 << 1.0 << false;
    QTest::newRow("audio only keeps 48 kHz")
        << false << aacStereo(256000, 48000) << 1024000 << QVariantMap() << 256000 << 2 << stereo
        << 48000 << 1.0 << false;
    // Surround AAC mixed down to stereo is raised to a volume of 1.83. The AC-3 row below has the
    // same six channels but stays at 1.0 unless the boost option is set.
    QTest::newRow("surround aac with video at 512k")
        << true << aac51 << 512000 << QVariantMap() << 80000 << 2 << stereo << 44100 << 1.83
        << false;
    QTest::newRow("surround ac3 with video") << true << ac351 << 512000 << QVariantMap() << 80000
                                             << 2 << stereo << 44100 << 1.0 << false;
    QTest::newRow("surround ac3 boosted")
        << true << ac351 << 512000 << boost << 80000 << 2 << stereo << 44100 << 2.49 << false;
    // The boost follows the codec and not the channel count: stereo AC-3 gets the same 2.49 as
    // surround. The 192000 of the stream is cut to the row's 176000.
    QTest::newRow("stereo ac3 boosted")
        << true
        << audioStream(
               "ac3", AV_CODEC_ID_AC3, FF_PROFILE_UNKNOWN, 192000, 2, 48000, AV_CH_LAYOUT_STEREO)
        << 2048000 << boost << 176000 << 2 << stereo << 48000 << 2.49 << false;
    QTest::newRow("surround eac3 boosted")
        << true << eac351 << 10240000 << boost << 192000 << 2 << stereo << 48000 << 2.49 << false;
    // A bit rate of 0 is unknown and takes the ceiling, instead of being treated as a lower rate
    // to keep. The missing layout is filled in as stereo for the two channels.
    QTest::newRow("stream without bit rate takes the ceiling")
        << true << audioStream("mp3", AV_CODEC_ID_MP3, FF_PROFILE_UNKNOWN, 0, 2, 44100, 0)
        << 2048000 << QVariantMap() << 176000 << 2 << stereo << 44100 << 1.0 << false;
    QTest::newRow("low stream rate is kept")
        << true << aacStereo(64000, 22050) << 2048000 << QVariantMap { { kOptionAudioVbr, true } }
        << 64000 << 2 << stereo << 22050 << 1.0 << true;
}

// No row sets the option that permits copying, so even the AAC streams that qualify for it must be
// encoded.
void TestMediaSettings::audioIsCappedByTheLadder()
{
    QFETCH(bool, withVideo);
    QFETCH(QVariantMap, audio);
    QFETCH(int, bandwidth);
    QFETCH(QVariantMap, options);
    QFETCH(int, bitRate);
    QFETCH(int, channels);
    QFETCH(quint64, layout);
    QFETCH(int, sampleRate);
    QFETCH(double, volume);
    QFETCH(bool, vbr);

    TaroMediaSettings settings;
    QVERIFY(TaroMediaSettings::choose(withVideo ? videoStream(1920, 1080) : QVariantMap(), audio, 0,
        0, 800, 480, bandwidth, options, settings));
    QVERIFY(!settings.copyAudio);
    QCOMPARE(settings.audioBitRate, bitRate);
    QCOMPARE(settings.channels, channels);
    QCOMPARE(settings.channelLayout, layout);
    QCOMPARE(settings.sampleRate, sampleRate);
    QCOMPARE(settings.volume, volume);
    QCOMPARE(settings.audioVbr, vbr);
}

// Profile, level, B-frames and codec are checked whatever the flags. StrictCopy adds limits: a
// positive buffer size decides by itself and must be under 1000000; otherwise the stream must be
// under 2000000 and the whole input under 2256000.
void TestMediaSettings::videoCopyRules_data()
{
    QTest::addColumn<QVariantMap>("video");
    QTest::addColumn<int>("inputBitRate");
    QTest::addColumn<int>("flags");
    QTest::addColumn<bool>("copyable");

    // Changes one entry of a copyable stream. QVariantMap::insert replaces the value of an
    // existing key, so the remaining entries still meet the rules.
    const auto with = [](const QString &key, const QVariant &value) {
        QVariantMap video = baselineVideo();
        video.insert(key, value);
        return video;
    };
    QTest::newRow("constrained baseline") << baselineVideo() << 0 << 0 << true;
    QTest::newRow("baseline") << with(kStreamProfile, FF_PROFILE_H264_BASELINE) << 0 << 0 << true;
    QTest::newRow("main profile") << with(kStreamProfile, FF_PROFILE_H264_MAIN) << 0 << 0 << false;
    QTest::newRow("level 31") << with(kStreamLevel, 31) << 0 << 0 << false;
    QTest::newRow("b-frames") << with(kStreamHasBFrames, 1) << 0 << 0 << false;
    QTest::newRow("not h264") << with(kStreamCodecId, int(AV_CODEC_ID_MPEG4)) << 0 << 0 << false;
    QTest::newRow("no stream") << QVariantMap() << 0 << 0 << false;
    QTest::newRow("high rates without strict copy")
        << baselineVideo(9000000, 5000000) << 9000000 << int(FillSilence | Align16) << true;
    // The small buffer is enough by itself, and the 9000000 rates are ignored. In the next row the
    // buffer is exactly 1000000, so a slow stream is refused: the limit is exclusive.
    QTest::newRow("strict within the buffer")
        << baselineVideo(9000000, 999999) << 9000000 << int(StrictCopy) << true;
    QTest::newRow("strict above the buffer")
        << baselineVideo(100000, 1000000) << 0 << int(StrictCopy) << false;
    QTest::newRow("strict without buffer within the rates")
        << baselineVideo(1999999, 0) << 2255999 << int(StrictCopy) << true;
    QTest::newRow("strict without buffer, input too fast")
        << baselineVideo(1999999, 0) << 2256000 << int(StrictCopy) << false;
    QTest::newRow("strict without buffer, stream too fast")
        << baselineVideo(2000000, 0) << 2255999 << int(StrictCopy) << false;
    // A negative size must not pass as a buffer below the limit. The stream rate of 2000000 is
    // just too fast, so the row would succeed if the negative value were accepted.
    QTest::newRow("strict with negative buffer")
        << baselineVideo(2000000, -1) << 0 << int(StrictCopy) << false;
}

void TestMediaSettings::videoCopyRules()
{
    QFETCH(QVariantMap, video);
    QFETCH(int, inputBitRate);
    QFETCH(int, flags);
    QFETCH(bool, copyable);
    QCOMPARE(TaroMediaSettings::canCopyVideo(video, inputBitRate, flags), copyable);
}

// Copying needs AAC-LC in stereo at no more than 320000 bits per second, and 96 kHz is refused.
// FillSilence also rules it out, whereas StrictCopy and Align16 have no effect on audio.
void TestMediaSettings::audioCopyRules_data()
{
    QTest::addColumn<QVariantMap>("audio");
    QTest::addColumn<int>("flags");
    QTest::addColumn<bool>("copyable");

    QTest::newRow("aac lc stereo 48k 256k") << aacStereo() << 0 << true;
    QTest::newRow("with strict copy and align") << aacStereo() << int(StrictCopy | Align16) << true;
    QTest::newRow("fill silence") << aacStereo() << int(FillSilence) << false;
    QTest::newRow("at 320k") << aacStereo(320000) << 0 << true;
    QTest::newRow("above 320k") << aacStereo(320001) << 0 << false;
    QTest::newRow("96 kHz") << aacStereo(256000, 96000) << 0 << false;
    QTest::newRow("he-aac") << audioStream(
        "aac", AV_CODEC_ID_AAC, FF_PROFILE_AAC_HE, 64000, 2, 44100, AV_CH_LAYOUT_STEREO)
                            << 0 << false;
    QTest::newRow("surround") << audioStream(
        "aac", AV_CODEC_ID_AAC, FF_PROFILE_AAC_LOW, 256000, 3, 48000, AV_CH_LAYOUT_SURROUND)
                              << 0 << false;
    QTest::newRow("mp3") << audioStream(
        "mp3", AV_CODEC_ID_MP3, FF_PROFILE_UNKNOWN, 128000, 2, 44100, AV_CH_LAYOUT_STEREO)
                         << 0 << false;
    QTest::newRow("no stream") << QVariantMap() << 0 << false;
}

void TestMediaSettings::audioCopyRules()
{
    QFETCH(QVariantMap, audio);
    QFETCH(int, flags);
    QFETCH(bool, copyable);
    QCOMPARE(TaroMediaSettings::canCopyAudio(audio, flags), copyable);
}

// A copied picture is passed on as it is, so it keeps 1280x720 and its 4:3 pixels although the
// screen is 800x480. The rate factor option is ignored even above 512k, because nothing is
// encoded. The audio lacks a bit rate and takes the row's 176000, not the input's 3000000, which
// covers the video as well.
void TestMediaSettings::copiedVideoKeepsItsOwnFormat()
{
    QVariantMap video = baselineVideo();
    video.insert(kStreamSampleAspectRatio, QVariant::fromValue(TaroRational(4, 3)));
    const QVariantMap options { { kOptionFastPlayable, true }, { kOptionVideoCrf, true } };
    TaroMediaSettings settings;
    QVERIFY(TaroMediaSettings::choose(
        video, aacStereo(0), 3000000, 0, 800, 480, 2048000, options, settings));
    QVERIFY(settings.copyVideo);
    QCOMPARE(settings.width, 1280);
    QCOMPARE(settings.height, 720);
    QCOMPARE(settings.frameRate, 25.0);
    QCOMPARE(settings.videoBitRate, 1500000);
    QCOMPARE(settings.sampleAspectRatio.num, 4);
    QCOMPARE(settings.sampleAspectRatio.den, 3);
    QVERIFY(!settings.videoCrf);
    QCOMPARE(settings.bandwidth, 2048000);

    QVERIFY(settings.copyAudio);
    QCOMPARE(settings.audioBitRate, 176000); // the stream gives none: the row's
    QCOMPARE(settings.channels, 2);
    QCOMPARE(settings.channelLayout, quint64(AV_CH_LAYOUT_STEREO));
    QCOMPARE(settings.sampleRate, 48000);
    QCOMPARE(settings.volume, 1.0);
    QVERIFY(!settings.audioVbr);

    // Not allowed: both are transcoded.
    QVERIFY(TaroMediaSettings::choose(
        video, aacStereo(), 3000000, 0, 800, 480, 2048000, QVariantMap(), settings));
    // Both streams meet the copy rules, so the missing kOptionFastPlayable alone causes the
    // transcoding. The picture is then scaled to the screen width: 800 * 720/1280 = 450.
    QVERIFY(!settings.copyVideo);
    QVERIFY(!settings.copyAudio);
    QCOMPARE(QSize(settings.width, settings.height), QSize(800, 450));
}

// The reported rate comes from the first source that is not zero: the stream, then the whole
// input, then the 380000 of the 512k row.
void TestMediaSettings::copiedVideoBitRateFallsBack_data()
{
    QTest::addColumn<int>("streamBitRate");
    QTest::addColumn<int>("inputBitRate");
    QTest::addColumn<int>("videoBitRate");

    QTest::newRow("stream") << 1500000 << 1700000 << 1500000;
    QTest::newRow("input") << 0 << 1700000 << 1700000;
    QTest::newRow("row") << 0 << 0 << 380000;
}

void TestMediaSettings::copiedVideoBitRateFallsBack()
{
    QFETCH(int, streamBitRate);
    QFETCH(int, inputBitRate);
    QFETCH(int, videoBitRate);
    TaroMediaSettings settings;
    QVERIFY(TaroMediaSettings::choose(baselineVideo(streamBitRate), QVariantMap(), inputBitRate, 0,
        800, 480, 512000, { { kOptionFastPlayable, true } }, settings));
    QVERIFY(settings.copyVideo);
    QCOMPARE(settings.videoBitRate, videoBitRate);
}

// Good audio is not enough for a copy: when the video must be encoded, the audio is encoded with
// it and drops from 48000 to the row's 44100.
void TestMediaSettings::audioIsCopiedOnlyWithCopiedOrAbsentVideo()
{
    const QVariantMap fast { { kOptionFastPlayable, true } };
    TaroMediaSettings settings;
    QVERIFY(TaroMediaSettings::choose(
        videoStream(1280, 720), aacStereo(), 0, 0, 800, 480, 512000, fast, settings));
    QVERIFY(!settings.copyVideo);
    QVERIFY(!settings.copyAudio);
    QCOMPARE(settings.sampleRate, 44100);

    // Without video the same audio is copied and keeps its own 256000 and 48000, both above what
    // the 512k row gives audio beside video.
    QVERIFY(TaroMediaSettings::choose(
        QVariantMap(), aacStereo(), 0, 0, 800, 480, 512000, fast, settings));
    QVERIFY(settings.copyAudio);
    QCOMPARE(settings.audioBitRate, 256000);
    QCOMPARE(settings.sampleRate, 48000);

    // FillSilence prevents the copy, yet the rate remains 256000 because audio alone is allowed up
    // to 300000 at this bandwidth.
    QVERIFY(TaroMediaSettings::choose(
        QVariantMap(), aacStereo(), 0, FillSilence, 800, 480, 512000, fast, settings));
    QVERIFY(!settings.copyAudio);
    QCOMPARE(settings.audioBitRate, 256000);
}

// With no video the input's rate describes the audio, so it is used before the row's 80000. When
// copied video is present, this step is skipped.
void TestMediaSettings::copiedAudioOnlyBitRateFallsBack_data()
{
    QTest::addColumn<int>("inputBitRate");
    QTest::addColumn<int>("audioBitRate");

    QTest::newRow("input") << 200000 << 200000;
    QTest::newRow("row") << 0 << 80000;
}

void TestMediaSettings::copiedAudioOnlyBitRateFallsBack()
{
    QFETCH(int, inputBitRate);
    QFETCH(int, audioBitRate);
    TaroMediaSettings settings;
    QVERIFY(TaroMediaSettings::choose(QVariantMap(), aacStereo(0), inputBitRate, 0, 800, 480,
        512000, { { kOptionFastPlayable, true } }, settings));
    QVERIFY(settings.copyAudio);
    QCOMPARE(settings.audioBitRate, audioBitRate);
}

// The generated moc source is included at the end of the file because the Q_OBJECT class is
// defined in this source file and must be visible to that code.
TARO_TEST_MAIN(TestMediaSettings)
#include "tst_mediasettings.moc"
