/*
 * Makes FFmpeg calls fail on purpose through the engine's input, output, codec, picture and
 * resampler classes, and checks the log record that each failure leaves. A row holds a Step to
 * run, the tag to look under, the context text and the FFmpeg error; the test joins the last two
 * into the line it expects. The closing test is the counterpart: it encodes a short clip into
 * memory, decodes it again from a file and wants no record at all.
 */
#include "av/taroavcodec.h"
#include "av/taroavengine.h"
#include "av/taroavhandles.h"
#include "av/taroavinput.h"
#include "av/taroavoutput.h"
#include "av/taroavpicture.h"
#include "av/taroavresampler.h"
#include "av/taroavsamples.h"
#include "av/taroqiodevice.h"
#include "av/tarovideocodec.h"
#include "support/tarorecordinglogger.h"
#include "support/tarotestenv.h"

#include <QtTest>

#include <cstring>
#include <functional>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
}

namespace {

// One failing step: true when it reported its failure (a false or null result).
using Step = std::function<bool()>;

// A driver whose muxer refuses the header.
class RefusingDriver : public TaroAvOutput::Driver
{
public:
    int writeHeader(AVFormatContext *) override { return AVERROR(EIO); }
};

// Nothing here creates the folder "missing", so reading from this path fails and so does writing
// to it: QFile does not create folders.
QString missingPath()
{
    return TaroTest::dataRoot() + QStringLiteral("/missing/clip.mp4");
}

// Writes the file anew on each call and returns the same path, so the step and its expected text
// can both call it.
QString textPath()
{
    const QString path = TaroTest::dataRoot() + QStringLiteral("/notes.mp4");
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write("these are no media, only words in a file named like a film\n");
    return path;
}

// The caller owns the output; the rows hold it in a unique_ptr.
TaroAvOutput *bufferOutput(const QString &format)
{
    return new TaroAvOutput(TaroQIODevice::forDevice(new QBuffer, true, nullptr), format, true);
}

} // namespace

// Lets a Step travel through addColumn and QFETCH. The macro has to stand outside the anonymous
// namespace and before the first use.
Q_DECLARE_METATYPE(Step)

// Every failing FFmpeg call of the engine answers false and leaves one record under its file's
// tag that names what failed and carries FFmpeg's own text for the error.
class TestFailureLogs : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void failingCallLogsContextAndFfmpegText_data();
    void failingCallLogsContextAndFfmpegText();
    void successLogsNothing();
};

void TestFailureLogs::initTestCase()
{
    initMediaEngine();
}

void TestFailureLogs::failingCallLogsContextAndFfmpegText_data()
{
    QTest::addColumn<Step>("step");
    QTest::addColumn<QByteArray>("tag");
    QTest::addColumn<QString>("context");
    QTest::addColumn<int>("error");

    QTest::newRow("input: missing file")
        << Step([] { return !TaroAvInput(QUrl::fromLocalFile(missingPath())).open(); })
        << QByteArray("av-in") << QStringLiteral("can't open '%1'").arg(missingPath())
        << AVERROR(ENOENT);
    QTest::newRow("input: not media")
        << Step([] { return !TaroAvInput(QUrl::fromLocalFile(textPath())).open(); })
        << QByteArray("av-in") << QStringLiteral("can't open '%1'").arg(textPath())
        << int(AVERROR_INVALIDDATA);
    // Here the constructor already looks the demuxer up and logs, so the step needs no open(). It
    // returns true by itself, and the record is the real check.
    QTest::newRow("input: unknown demuxer") << Step([] {
        TaroAvInput input(QUrl::fromLocalFile(missingPath()), "no-such-demuxer");
        return true;
    }) << QByteArray("av-in") << QStringLiteral("can't find demuxer 'no-such-demuxer'")
                                            << int(AVERROR_DEMUXER_NOT_FOUND);
    QTest::newRow("output: unknown muxer") << Step([] {
        std::unique_ptr<TaroAvOutput> output(bufferOutput("no-such-muxer"));
        return !output->open();
    }) << QByteArray("av-out") << QStringLiteral("can't find muxer 'no-such-muxer'")
                                           << int(AVERROR_MUXER_NOT_FOUND);
    // Setting the stream does not show the unknown encoder; open() is where it is reported.
    QTest::newRow("output: unknown encoder") << Step([] {
        std::unique_ptr<TaroAvOutput> output(bufferOutput("mpegts"));
        output->setVideoStream(
            "no-such-encoder", 64, 48, 25, TaroRational(1, 25), TaroRational(1, 1), 100000);
        return !output->open();
    }) << QByteArray("av-out") << QStringLiteral("can't find video encoder 'no-such-encoder'")
                                             << int(AVERROR_ENCODER_NOT_FOUND);
    // The encoder exists this time but is given a picture of 0 x 0.
    QTest::newRow("output: encoder refuses its settings") << Step([] {
        std::unique_ptr<TaroAvOutput> output(bufferOutput("mpegts"));
        output->setVideoStream(
            "mpeg2video", 0, 0, 25, TaroRational(1, 25), TaroRational(1, 1), 100000);
        return !output->open();
    }) << QByteArray("av-out") << QStringLiteral("can't open codec 'mpeg2video'")
                                                          << AVERROR(EINVAL);
    // The file cannot be created in a folder that is not there. The record carries EIO, not the
    // ENOENT of the missing input.
    QTest::newRow("output: device refuses writing") << Step([] {
        auto *file = new QFile(missingPath());
        TaroAvOutput output(TaroQIODevice::forDevice(file, true, nullptr), "mpegts", true);
        output.setAudioStream("mp2", 2, 48000, TaroRational(1, 48000), 128000, 0);
        return !output.open();
    }) << QByteArray("av-out") << QStringLiteral("can't open the qt device for writing")
                                                    << AVERROR(EIO);
    QTest::newRow("output: header refused") << Step([] {
        std::unique_ptr<TaroAvOutput> output(bufferOutput("mpegts"));
        output->setAudioStream("mp2", 2, 48000, TaroRational(1, 48000), 128000, 0);
        RefusingDriver driver;
        output->setDriver(&driver);
        // True only if open() worked and the header alone failed; a failure in open() would make
        // the step false.
        const bool refused = output->open() && !output->writeHeader();
        // The driver is declared after the output and so destroyed before it; taking it off first
        // keeps the output from holding a dead pointer.
        output->setDriver(nullptr);
        return refused;
    }) << QByteArray("av-out") << QStringLiteral("can't write the header of 'mpegts'")
                                            << AVERROR(EIO);
    QTest::newRow("codec: option value refused")
        << Step([] {
               TaroVideoCodec codec(nullptr, avcodec_find_encoder_by_name("mpeg2video"), true);
               // No context is another failure than the one wanted, so it counts as a step that
               // did not report.
               if (!codec.createContext())
                   return false;
               codec.context()->codec_type = AVMEDIA_TYPE_VIDEO;
               return !codec.setOptions("-g many");
           })
        << QByteArray("av-codec")
        << QStringLiteral("can't set option 'g' to 'many' of codec 'mpeg2video'")
        << AVERROR(EINVAL);
    QTest::newRow("picture: size beyond limits")
        << Step([] {
               // 1 << 20 is the 1048576 of the message. Each side fits an int, but the picture
               // would have 2^40 pixels.
               return TaroAvPicture::allocate(0, 1 << 20, 1 << 20, AV_PIX_FMT_YUV420P).isNull();
           })
        << QByteArray("av-picture")
        << QStringLiteral("can't allocate a 1048576x1048576 yuv420p picture") << AVERROR(EINVAL);
    QTest::newRow("resampler: unknown output format")
        << Step([] {
               // A format past the end of the enum has no name, which is why the expected text
               // stops after "2 ch ".
               TaroAvResampler resampler;
               return !resampler.context(AV_CH_LAYOUT_STEREO, 2, 48000, AV_SAMPLE_FMT_S16,
                   AV_CH_LAYOUT_STEREO, 2, 44100, AV_SAMPLE_FMT_NB + 7, 1.0);
           })
        << QByteArray("av-resample")
        << QStringLiteral("can't open a resampler for 48000 Hz 2 ch s16 to 44100 Hz 2 ch ")
        << AVERROR(EINVAL);
}

void TestFailureLogs::failingCallLogsContextAndFfmpegText()
{
    QFETCH(Step, step);
    QFETCH(QByteArray, tag);
    QFETCH(QString, context);
    QFETCH(int, error);

    // Made before the step runs, so that records from constructors are caught too.
    TaroRecordingLogger logger;
    QVERIFY(step());
    const QStringList lines = logger.messages(tag);
    const QString expected = context + QStringLiteral(" : ") + TaroAv::errorText(error);
    // Looks for the exact line among those under the tag, so further lines do not fail the row.
    // The level check below still holds them to warnings.
    QVERIFY2(lines.contains(expected),
        qPrintable(QStringLiteral("wanted \"%1\" among: %2").arg(expected, lines.join(" | "))));
    // FFmpeg's text, not a bare number.
    QVERIFY(!TaroAv::errorText(error).isEmpty());
    QVERIFY(!TaroAv::errorText(error).startsWith(QLatin1String("error ")));
    for (const TaroRecordingLogger::Record &record : logger.records()) {
        if (record.tag == tag)
            QCOMPARE(record.level, int(TaroLogWarning));
    }
}

// The ordinary end of a stream is no failure: a whole encode, drain and read to the end log
// nothing.
void TestFailureLogs::successLogsNothing()
{
    TaroRecordingLogger logger;
    // Passed on with false where bufferOutput passes true, and deleted by this test: the bytes are
    // needed after the output is gone.
    QBuffer *buffer = new QBuffer;
    {
        TaroAvOutput output(TaroQIODevice::forDevice(buffer, false, nullptr), "mpegts", true);
        output.setVideoStream(
            "mpeg2video", 64, 48, 25, TaroRational(1, 25), TaroRational(1, 1), 200000);
        output.setAudioStream("mp2", 2, 48000, TaroRational(1, 48000), 128000, 0);
        QVERIFY(output.open());
        const TaroAvPicture picture = TaroAvPicture::allocate(0, 64, 48, AV_PIX_FMT_YUV420P);
        const TaroAvPlanes *planes = picture.planes();
        // In 4:2:0 the two colour planes have half the rows, 24 against 48. The line size is used
        // and not the width, since lines may be padded.
        for (int p = 0; p < 3; ++p)
            std::memset(planes->data[p], 128, size_t(planes->linesize[p]) * (p ? 24 : 48));
        for (int i = 0; i < 10; ++i) {
            QVERIFY(output.encodeVideo(picture, i / 25.0, i == 0));
            // 1920 samples at 48000 Hz last 0.04 s, just as long as a picture at 25 a second, so
            // sound and picture stay level over the ten rounds.
            const TaroAvSamples samples = TaroAvSamples::allocate(
                i * 0.04, AV_CH_LAYOUT_STEREO, 2, 48000, AV_SAMPLE_FMT_S16, 1920);
            // S16 is interleaved, so both channels lie in plane 0 and one call silences them.
            std::memset(samples.data()->planes[0], 0, size_t(samples.data()->lineSize));
            QVERIFY(output.encodeAudio(samples));
        }
        // Drains the encoders; the block then ends the output before the buffer is read.
        QVERIFY(output.finish());
    }
    const QString path = TaroTest::dataRoot() + QStringLiteral("/quiet.ts");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(buffer->data());
    file.close();
    delete buffer;

    TaroAvInput input(QUrl::fromLocalFile(path));
    QVERIFY(input.openDecoders());
    int pictures = 0;
    int samples = 0;
    // Counts until NoFrame, which the end of the stream must give without a record.
    for (int kind; (kind = input.decodeNext()) != TaroAvInput::NoFrame;)
        ++(kind == TaroAvInput::PictureFrame ? pictures : samples);
    // All ten pictures must come back, including those the codecs held until the drain. Sound is
    // only checked for being there: mp2 packs 1152 samples a frame, so ten blocks of 1920 do not
    // come back as ten.
    QCOMPARE(pictures, 10);
    QVERIFY(samples > 0);
    // Covers every tag, and both the encode and the decode, as the logger has been in place since
    // the first line.
    QVERIFY2(logger.records().isEmpty(), qPrintable(logger.messages().join(" | ")));
}

TARO_TEST_MAIN(TestFailureLogs)
#include "tst_failurelogs.moc"
