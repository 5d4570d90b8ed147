/*
 * Checks the codec wrappers, and the rational numbers they use for time bases, against real FFmpeg
 * structures. Some tests fill in a stream by hand and read it back through a wrapper; others open
 * small clips made with ffmpeg, or create an encoder or decoder context and set options on it. The
 * option tests follow one order: build the wrapper, call createContext, then setOptions, which
 * fails without a context. They then look at the AVCodecContext itself to see what was applied.
 * Streams belong to their format context, so the smart pointers below keep it alive while a
 * wrapper reads from it.
 */
#include "av/taroaudiocodec.h"
#include "av/taroavengine.h"
#include "av/taroavlanguages.h"
#include "av/tarorational.h"
#include "av/tarovideocodec.h"
#include "support/taromediafixtures.h"
#include "support/tarotestenv.h"

#include <QtTest>

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

namespace {

// For contexts opened with avformat_open_input: closes the file as well as freeing the context.
// The call wants the address of a pointer to set to null, and here that is the by-value parameter.
struct InputCloser
{
    void operator()(AVFormatContext *context) const { avformat_close_input(&context); }
};
using InputPtr = std::unique_ptr<AVFormatContext, InputCloser>;

// For contexts from avformat_alloc_context, which have no open input to close. Freeing the context
// frees its streams too, so an AVStream pointer must not be used after it.
struct ContextFree
{
    void operator()(AVFormatContext *context) const { avformat_free_context(context); }
};
using ContextPtr = std::unique_ptr<AVFormatContext, ContextFree>;

InputPtr openInput(const QString &path)
{
    AVFormatContext *context = nullptr;
    // On failure FFmpeg frees the context itself, so there is nothing to release here.
    if (avformat_open_input(&context, path.toUtf8().constData(), nullptr, nullptr) < 0)
        return InputPtr();
    // Takes ownership before the stream probing, so that a failure there still closes the input.
    InputPtr input(context);
    if (avformat_find_stream_info(context, nullptr) < 0)
        return InputPtr();
    return input;
}

QString optionText(void *object, const char *name)
{
    uint8_t *value = nullptr;
    if (av_opt_get(object, name, 0, &value) < 0)
        return QStringLiteral("<none>");
    const QString text = QString::fromUtf8(reinterpret_cast<char *>(value));
    av_free(value);
    return text;
}

} // namespace

class TestCodecs : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void reducesRationals_data();
    void reducesRationals();
    void comparesRationals_data();
    void comparesRationals();
    void carriesRationalsInVariants();
    void findsStreamLanguage_data();
    void findsStreamLanguage();
    void answersFromParametersWithoutCodec();
    void keepsCopyTimeBase_data();
    void keepsCopyTimeBase();
    void copyTimeBaseFromCodecContext();
    void appliesEncoderOptionStrings_data();
    void appliesEncoderOptionStrings();
    void appliesPrivateAndContextOptions();
    void decoderSkipsEncodingOptions();
    void refusesOptionsWithoutContext();
    void resetDefaultsGivesFreshContext();
};

void TestCodecs::initTestCase()
{
    initMediaEngine();
}

void TestCodecs::reducesRationals_data()
{
    QTest::addColumn<int>("num");
    QTest::addColumn<int>("den");
    QTest::addColumn<int>("rnum");
    QTest::addColumn<int>("rden");
    // Both parts are divided by their common divisor, 2 here, and the sign moves to the numerator:
    // 10/-4 becomes -5/2.
    QTest::newRow("10/-4") << 10 << -4 << -5 << 2;
    // Zero denominators survive the reduction: 0/0 stays as it is, and 7/0 becomes 1/0.
    QTest::newRow("0/0") << 0 << 0 << 0 << 0;
    QTest::newRow("-6/-4") << -6 << -4 << 3 << 2;
    QTest::newRow("0/5") << 0 << 5 << 0 << 1;
    QTest::newRow("7/0") << 7 << 0 << 1 << 0;
}

void TestCodecs::reducesRationals()
{
    QFETCH(int, num);
    QFETCH(int, den);
    QFETCH(int, rnum);
    QFETCH(int, rden);
    const TaroRational reduced = TaroRational(num, den).reduce();
    QCOMPARE(reduced.num, rnum);
    QCOMPARE(reduced.den, rden);
}

void TestCodecs::comparesRationals_data()
{
    QTest::addColumn<TaroRational>("a");
    QTest::addColumn<TaroRational>("b");
    QTest::addColumn<bool>("equal");
    QTest::addColumn<bool>("greater");
    // Equality goes by value, not by the stored numbers: 1/2 and 2/4 are equal.
    QTest::newRow("1/2 2/4") << TaroRational(1, 2) << TaroRational(2, 4) << true << false;
    QTest::newRow("1/2 1/3") << TaroRational(1, 2) << TaroRational(1, 3) << false << true;
    QTest::newRow("1/3 1/2") << TaroRational(1, 3) << TaroRational(1, 2) << false << false;
    // A zero denominator acts as an infinity with the sign of the numerator, whatever its size.
    QTest::newRow("1/0 2/0") << TaroRational(1, 0) << TaroRational(2, 0) << true << false;
    QTest::newRow("1/0 -1/0") << TaroRational(1, 0) << TaroRational(-1, 0) << false << true;
    QTest::newRow("-1/0 1/0") << TaroRational(-1, 0) << TaroRational(1, 0) << false << false;
    // 0/0 is neither equal to nor greater than anything tried here, itself included, much like a
    // NaN. Code must not take "not equal" to mean that one side is larger.
    QTest::newRow("0/0 0/0") << TaroRational(0, 0) << TaroRational(0, 0) << false << false;
    QTest::newRow("0/0 1/2") << TaroRational(0, 0) << TaroRational(1, 2) << false << false;
    QTest::newRow("2/50 1/90000") << TaroRational(2, 50) << TaroRational(1, 90000) << false << true;
}

void TestCodecs::comparesRationals()
{
    QFETCH(TaroRational, a);
    QFETCH(TaroRational, b);
    QFETCH(bool, equal);
    QFETCH(bool, greater);
    QCOMPARE(a == b, equal);
    QCOMPARE(a > b, greater);
}

void TestCodecs::carriesRationalsInVariants()
{
    // The type must be registered under its plain name, so that a lookup by text finds the same id
    // as the compile-time one.
    QCOMPARE(QMetaType::type("TaroRational"), qMetaTypeId<TaroRational>());
    const QVariant value = QVariant::fromValue(TaroRational(30000, 1001));
    QVERIFY(value.canConvert<TaroRational>());
    QCOMPARE(value.value<TaroRational>().num, 30000);
    // Operators return reduced results: 1/2 * 2/3 is 2/6, stored as 1/3, and 1/2 / 1/4 is 4/2,
    // stored as 2/1. The constructor from double turns 0.04 into 1/25.
    QCOMPARE((TaroRational(1, 2) * TaroRational(2, 3)).den, 3);
    QCOMPARE((TaroRational(1, 2) / TaroRational(1, 4)).num, 2);
    QCOMPARE(TaroRational(0.04).den, 25);
}

void TestCodecs::findsStreamLanguage_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("expected");
    QTest::newRow("eng") << "eng" << QString() << "eng";
    // Region tags and alternative codes end up as one three-letter code: "en-US" gives "eng" and
    // "fra" gives "fre". A tag that is not recognised passes through unchanged.
    QTest::newRow("en-us") << "en-US" << QString() << "eng";
    QTest::newRow("fra") << "fra" << QString() << "fre";
    QTest::newRow("zh_TW") << "zh_TW" << QString() << "cht";
    QTest::newRow("unknown tag kept") << "xx" << QString() << "xx";
    // A title can narrow the general tag "chi" to "cht" or "chs". The wording counts: "Traditional
    // Chinese" gives "cht", while "Chinese (Traditional)" leaves "chi".
    QTest::newRow("chi traditional") << "chi"
                                     << "Traditional Chinese"
                                     << "cht";
    QTest::newRow("chi simplified") << "chi"
                                    << "Simplified"
                                    << "chs";
    QTest::newRow("chi chinese") << "chi"
                                 << "Chinese (Traditional)"
                                 << "chi";
    QTest::newRow("chi alone") << "chi" << QString() << "chi";
    // The title supplies the language when there is no tag; with "eng" set, a title of "French"
    // changes nothing.
    QTest::newRow("no tag, title names it") << QString() << "English SDH"
                                            << "eng";
    QTest::newRow("nothing") << QString() << QString() << QString();
    QTest::newRow("eng keeps tag over title") << "eng"
                                              << "French"
                                              << "eng";
}

void TestCodecs::findsStreamLanguage()
{
    QFETCH(QString, language);
    QFETCH(QString, title);
    QFETCH(QString, expected);
    ContextPtr context(avformat_alloc_context());
    AVStream *stream = avformat_new_stream(context.get(), nullptr);
    QVERIFY(stream);
    stream->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    // A null string sets no entry at all, so those rows test a missing tag rather than an empty
    // one. av_dict_set copies the text, so the temporary UTF-8 buffer may go afterwards.
    if (!language.isNull())
        av_dict_set(&stream->metadata, "language", language.toUtf8().constData(), 0);
    if (!title.isNull())
        av_dict_set(&stream->metadata, "title", title.toUtf8().constData(), 0);
    TaroAudioCodec codec(stream, nullptr, false);
    QCOMPARE(codec.language(), expected);
    // The entry was stored as "title", so this also shows that metadata lookup ignores case.
    QCOMPARE(codec.metadata(QStringLiteral("TITLE")), title);
}

void TestCodecs::answersFromParametersWithoutCodec()
{
    ContextPtr context(avformat_alloc_context());
    AVStream *video = avformat_new_stream(context.get(), nullptr);
    video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    video->codecpar->codec_id = AV_CODEC_ID_H264;
    video->codecpar->width = 320;
    // With no codec given, the name, type and width must come from the stream's codecpar.
    TaroVideoCodec wrapper(video, nullptr, false);
    QVERIFY(!wrapper.codec());
    QCOMPARE(wrapper.name(), QStringLiteral("h264"));
    QCOMPARE(wrapper.mediaType(), int(TaroAvMediaVideo));
    QCOMPARE(wrapper.width(), 320);
    QVERIFY(wrapper.extradata().isEmpty());

    AVStream *attachment = avformat_new_stream(context.get(), nullptr);
    attachment->codecpar->codec_type = AVMEDIA_TYPE_ATTACHMENT;
    attachment->codecpar->codec_id = AV_CODEC_ID_TTF;
    // Attachments have no media type of their own in the wrapper and count as other.
    QCOMPARE(TaroAvCodec(attachment, nullptr, false).mediaType(), int(TaroAvMediaOther));

    // With neither stream nor codec the getters still answer, with empty strings and 0.
    TaroAvCodec none(nullptr, nullptr, false);
    QCOMPARE(none.name(), QString());
    QCOMPARE(none.language(), QString());
    QCOMPARE(none.mediaType(), 0);
}

void TestCodecs::keepsCopyTimeBase_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<TaroRational>("streamBase");
    QTest::addColumn<TaroRational>("expected");
    const QStringList source { "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=1",
        "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p" };
    // MPEG-TS counts in 1/90000 s, so a frame at 25 fps lasts 3600 ticks. The copy time base is
    // the frame duration, 1/25, instead of that fine clock.
    QTest::newRow("mpegts") << TaroMediaFixtures::makeClip("tb.ts", source)
                            << TaroRational(1, 90000) << TaroRational(1, 25);
    // Here the track's timescale is already one tick per frame, so both time bases agree.
    QTest::newRow("mp4 1/25") << TaroMediaFixtures::makeClip(
        "tb25.mp4", source + QStringList { "-video_track_timescale", "25" })
                              << TaroRational(1, 25) << TaroRational(1, 25);
}

void TestCodecs::keepsCopyTimeBase()
{
    QFETCH(QString, path);
    QFETCH(TaroRational, streamBase);
    QFETCH(TaroRational, expected);
    // Declared before the codec, so that it is destroyed after it: the codec refers to a stream of
    // this input.
    InputPtr input = openInput(path);
    QVERIFY(input);
    TaroVideoCodec codec(input->streams[0], nullptr, false);
    QVERIFY(codec.timeBase() == streamBase);
    QVERIFY(codec.copyTimeBase() == expected);
    QCOMPARE(codec.frameRate(), 25.0);
    QCOMPARE(codec.width(), 160);
    QCOMPARE(codec.height(), 120);
    QVERIFY(codec.sampleAspectRatio() == TaroRational(1, 1));
    // A transport stream may lack extradata, because H.264 parameter sets can travel within the
    // stream itself. The MP4 must have it.
    QVERIFY(!codec.extradata().isEmpty() || path.endsWith(".ts"));
}

void TestCodecs::copyTimeBaseFromCodecContext()
{
    ContextPtr context(avformat_alloc_context());
    AVStream *stream = avformat_new_stream(context.get(), nullptr);
    stream->time_base = { 1, 90000 };
    AVCodecContext *codecContext = avcodec_alloc_context3(nullptr);
    codecContext->codec_type = AVMEDIA_TYPE_VIDEO;
    codecContext->time_base = { 1, 50 };
    codecContext->ticks_per_frame = 2;
    TaroVideoCodec codec(stream, nullptr, false);
    codec.setContext(codecContext, true);
    // The codec context wins over the stream's 1/90000: two ticks of 1/50 make 2/50. Numerator and
    // denominator are compared apart because the result is expected unreduced; == would accept
    // 1/25 as well.
    const TaroRational result = codec.copyTimeBase();
    QCOMPARE(result.num, 2);
    QCOMPARE(result.den, 50);
}

void TestCodecs::appliesEncoderOptionStrings_data()
{
    QTest::addColumn<QString>("options");
    QTest::addColumn<bool>("result");
    QTest::addColumn<int>("gop");
    QTest::addColumn<qint64>("bitRate");
    // Options are "-key value" pairs parted by single blanks. Where a row expects a GOP of 12,
    // that is the default of a new context, meaning -g was not applied.
    QTest::newRow("context options") << "-b 500000 -g 50" << true << 50 << qint64(500000);
    // An unknown key, words without a dash and a last key without a value are passed over, and the
    // call still succeeds.
    QTest::newRow("unknown key skipped") << "-g 50 -nosuchkey 1" << true << 50 << qint64(0);
    QTest::newRow("stray words") << "foo -g 50 bar" << true << 50 << qint64(0);
    QTest::newRow("trailing key") << "-g" << true << 12 << qint64(0);
    // The second blank leaves -g without a usable value, which counts as a failure.
    QTest::newRow("double blank fails") << "-g  50" << false << 12 << qint64(0);
    // Options set before a failure stay set: the bit rate is 1000 although the call returns false.
    // A caller must not expect a rollback.
    QTest::newRow("bad value stops") << "-b 1000 -g x -bufsize 5" << false << 12 << qint64(1000);
    QTest::newRow("empty") << "" << true << 12 << qint64(0);
}

void TestCodecs::appliesEncoderOptionStrings()
{
    QFETCH(QString, options);
    QFETCH(bool, result);
    QFETCH(int, gop);
    QFETCH(qint64, bitRate);
    TaroVideoCodec codec(nullptr, avcodec_find_encoder_by_name("mpeg4"), true);
    AVCodecContext *context = codec.createContext();
    QVERIFY(context);
    // New contexts start with a default bit rate; zero lets the rows tell an untouched value from
    // one that was set.
    context->bit_rate = 0;
    QCOMPARE(codec.setOptions(options), result);
    QCOMPARE(context->gop_size, gop);
    QCOMPARE(qint64(context->bit_rate), bitRate);
}

void TestCodecs::appliesPrivateAndContextOptions()
{
    TaroVideoCodec codec(nullptr, avcodec_find_encoder_by_name("libx264"), true);
    AVCodecContext *context = codec.createContext();
    QVERIFY(context);
    // These are libx264's private options, which are stored in priv_data, so the checks read them
    // there. The blank at the end of the string must do no harm.
    QVERIFY(codec.setOptions("-profile high -level 41 -preset faster -tune fastdecode "));
    QCOMPARE(optionText(context->priv_data, "profile"), QStringLiteral("high"));
    QCOMPARE(optionText(context->priv_data, "level"), QStringLiteral("41"));
    QCOMPARE(optionText(context->priv_data, "preset"), QStringLiteral("faster"));
    QCOMPARE(optionText(context->priv_data, "tune"), QStringLiteral("fastdecode"));

    // A second call on the same context mixes generic options, kept in the context itself, with
    // private ones, and replaces earlier values: the profile goes from high to baseline.
    QVERIFY(codec.setOptions("-flags global_header -profile baseline -level 30 -preset faster "
                             "-tune fastdecode -refs 1 -mixed-refs 0 -intra-refresh 1 "));
    QVERIFY(context->flags & AV_CODEC_FLAG_GLOBAL_HEADER);
    QCOMPARE(context->refs, 1);
    QCOMPARE(optionText(context->priv_data, "profile"), QStringLiteral("baseline"));
    // Set as "1", but FFmpeg prints boolean options as "true".
    QCOMPARE(optionText(context->priv_data, "intra-refresh"), QStringLiteral("true"));
    QCOMPARE(codec.name(), QStringLiteral("libx264"));
    QCOMPARE(codec.mediaType(), int(TaroAvMediaVideo));
}

void TestCodecs::decoderSkipsEncodingOptions()
{
    TaroVideoCodec codec(nullptr, avcodec_find_decoder(AV_CODEC_ID_H264), false);
    AVCodecContext *context = codec.createContext();
    QVERIFY(context);
    const int gop = context->gop_size;
    // The GOP size means nothing to a decoder, so -g is skipped without failing the call, while
    // skip_frame in the same string takes effect.
    QVERIFY(codec.setOptions("-g 50 -skip_frame nokey"));
    QCOMPARE(context->gop_size, gop);
    QCOMPARE(int(context->skip_frame), int(AVDISCARD_NONKEY));
}

void TestCodecs::refusesOptionsWithoutContext()
{
    TaroVideoCodec codec(nullptr, avcodec_find_encoder_by_name("libx264"), true);
    // Even an empty string is refused when createContext has not been called; with a context it
    // succeeds.
    QVERIFY(!codec.setOptions(QString()));
    QVERIFY(!codec.setOptions("-g 50"));
}

void TestCodecs::resetDefaultsGivesFreshContext()
{
    TaroVideoCodec codec(nullptr, avcodec_find_encoder_by_name("mpeg4"), true);
    AVCodecContext *context = codec.createContext();
    context->gop_size = 99;
    codec.resetDefaults();
    // Fetched anew from the codec, because the pointer taken before the reset may no longer be its
    // context.
    QVERIFY(codec.context());
    QCOMPARE(codec.context()->gop_size, 12);
    QCOMPARE(int(codec.context()->codec_id), int(AV_CODEC_ID_MPEG4));

    TaroVideoCodec decoder(nullptr, avcodec_find_decoder(AV_CODEC_ID_H264), false);
    AVCodecContext *decoding = decoder.createContext();
    decoding->gop_size = 99;
    decoder.resetDefaults(); // only encoders are reset
    // For a decoder the reset does nothing: the context is the same object and keeps the changed
    // value of 99.
    QCOMPARE(decoder.context(), decoding);
    QCOMPARE(decoding->gop_size, 99);
}

TARO_TEST_MAIN(TestCodecs)
#include "tst_codecs.moc"
