/*
 * Makes AC-3 5.1 clips with ffmpeg, decodes them, mixes them to 16-bit stereo at a given volume
 * and measures how loud the result is. The clips are made once in initTestCase, and convertClip
 * then turns one into float samples, which levelsOf sums up. The tests convert the same clip
 * twice, at volume 1.0 and at a boost, and compare the two results. One test also sends the
 * boosted samples through an AAC encode and decode, to see that a lossy codec does not push them
 * over full scale.
 */
#include "av/taroaudiocodec.h"
#include "av/taroavengine.h"
#include "av/taroavinput.h"
#include "av/taroavresampler.h"
#include "av/taroavsamples.h"
#include "support/taromediafixtures.h"
#include "support/tarotestenv.h"

#include <QTemporaryFile>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

using TaroMediaFixtures::makeClip;
using TaroMediaFixtures::runTool;

namespace {

// The boost a client asks for on AC-3 tracks by default.
constexpr double kAc3Boost = 2.49;
// Equals the rate of the generated tones and the "48000" that throughAac gives ffmpeg for the raw
// samples. Changed here alone, the raw file would be read at the wrong speed.
constexpr int kRate = 48000;

// An AC-3 5.1 clip of six tones whose loudest sample lies `peakDb` below full scale.
QString ac3Clip(const QString &name, double peakDb)
{
    QStringList arguments;
    // One tone per channel, all different, so the channels drift in and out of phase when they are
    // mixed down.
    const QList<int> tones { 440, 550, 660, 110, 330, 770 };
    for (const int tone : tones)
        arguments << "-f"
                  << "lavfi"
                  << "-i"
                  << QStringLiteral("sine=frequency=%1:sample_rate=48000:duration=6").arg(tone);
    // lavfi's sine sits at -18.06 dBFS.
    arguments << "-filter_complex"
              << QStringLiteral("[0][1][2][3][4][5]join=inputs=6:channel_layout=5.1,volume=%1dB")
                     .arg(18.06 + peakDb)
              << "-c:a"
              << "ac3"
              << "-b:a"
              << "448k";
    return makeClip(name, arguments);
}

struct Levels
{
    // Counts single channel values: a stereo frame adds two.
    qint64 samples = 0;
    qint64 clipped = 0;
    double peak = 0; // of full scale
    double rms = 0;
};

Levels levelsOf(const std::vector<float> &values)
{
    Levels levels;
    double sum = 0;
    for (const float value : values) {
        // The magnitude serves the peak only. The clipping check needs the sign, because 16-bit
        // samples end at 32767 above zero but reach -32768 below it.
        const double magnitude = std::fabs(value);
        levels.peak = std::max(levels.peak, magnitude);
        // 16-bit full scale either way.
        if (value >= 32767.0f / 32768.0f || value <= -1.0f)
            ++levels.clipped;
        sum += double(value) * value;
    }
    levels.samples = qint64(values.size());
    // No samples give an rms of 0 instead of a division by zero.
    levels.rms = values.empty() ? 0 : std::sqrt(sum / double(values.size()));
    return levels;
}

// The clip's audio decoded and mixed to 16-bit stereo as a media session does, with the volume,
// as floats of full scale.
bool convertClip(const QString &path, double volume, std::vector<float> *out)
{
    TaroAvInput input(QUrl::fromLocalFile(path));
    if (!input.open() || !input.audioCodec() || !input.openDecoders())
        return false;
    // One resampler serves the whole clip, so whatever it carries from one frame to the next is
    // kept.
    TaroAvResampler resampler;
    int kind = 0;
    while ((kind = input.decodeNext()) != 0) {
        if (kind != TaroAvMediaAudio)
            continue;
        const TaroAvSamples converted = resampler.convert(
            input.currentSamples(), AV_CH_LAYOUT_STEREO, 2, kRate, AV_SAMPLE_FMT_S16, volume);
        if (converted.isNull())
            return false;
        // The loop below reads planes[0] as interleaved 16-bit pairs, which holds for this format
        // and channel count only.
        if (converted.sampleFormat() != AV_SAMPLE_FMT_S16 || converted.channels() != 2)
            return false;
        // sampleCount is per channel, hence the factor 2.
        const qint64 count = qint64(converted.sampleCount()) * 2;
        const uint8_t *plane = converted.data()->planes[0];
        for (qint64 i = 0; i < count; ++i)
            out->push_back(reinterpret_cast<const qint16 *>(plane)[i] / 32768.0f);
    }
    return !out->empty();
}

// What a player hears of S16 samples sent as AAC: encoded and decoded again by ffmpeg.
bool throughAac(const std::vector<float> &s16, std::vector<float> *heard)
{
    QTemporaryFile raw(TaroTest::dataRoot() + QStringLiteral("/boost-XXXXXX.raw"));
    if (!raw.open())
        return false;
    // Undoes the division by 32768 in convertClip: 16384 became 0.5 and turns into 16384 again.
    std::vector<qint16> values;
    for (const float value : s16)
        values.push_back(qint16(std::lround(value * 32768.0f)));
    const qint64 bytes = qint64(values.size() * sizeof(qint16));
    // The flush matters because ffmpeg opens the file by name while this process still holds it
    // open.
    if (raw.write(reinterpret_cast<const char *>(values.data()), bytes) != bytes || !raw.flush())
        return false;
    const QString aac = raw.fileName() + QStringLiteral(".m4a");
    const auto encoded = runTool(QStringLiteral("ffmpeg"),
        { "-y", "-hide_banner", "-loglevel", "error", "-f", "s16le", "-ar", "48000", "-ac", "2",
            "-i", raw.fileName(), "-c:a", "aac", "-b:a", "192k", aac });
    if (encoded.exitCode != 0)
        return false;
    // Float output keeps values beyond full scale, so levelsOf can count overshoots that a 16-bit
    // output would have clamped.
    const auto decoded = runTool(QStringLiteral("ffmpeg"),
        { "-hide_banner", "-loglevel", "error", "-i", aac, "-f", "f32le", "-" });
    QFile::remove(aac);
    if (decoded.exitCode != 0 || decoded.out.isEmpty())
        return false;
    const auto *floats = reinterpret_cast<const float *>(decoded.out.constData());
    heard->assign(floats, floats + decoded.out.size() / int(sizeof(float)));
    return true;
}

} // namespace

// The audio boost of media sessions on real AC-3 5.1 clips made with ffmpeg.
class TestAudioBoost : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void boostNeverClips_data();
    void boostNeverClips();
    void quietTrackGetsTheWholeBoost();

private:
    QString m_loud;
    QString m_quiet;
};

void TestAudioBoost::initTestCase()
{
    initMediaEngine();
    // Before the mix, -5.9 dB is a peak of about 0.51, which 2.49 would lift to 1.26, past full
    // scale. The quiet clip's -20 dB is 0.1 and rises to about 0.25, so it has room for the whole
    // boost.
    m_loud = ac3Clip(QStringLiteral("loud-5.1.ac3"), -5.9);
    m_quiet = ac3Clip(QStringLiteral("quiet-5.1.ac3"), -20.0);
    QVERIFY(!m_loud.isEmpty() && !m_quiet.isEmpty());
}

void TestAudioBoost::boostNeverClips_data()
{
    QTest::addColumn<bool>("loud");
    QTest::addColumn<double>("volume");
    QTest::newRow("AC-3 boost, loud") << true << kAc3Boost;
    QTest::newRow("surround boost, loud") << true << 1.83;
    QTest::newRow("AC-3 boost, quiet") << false << kAc3Boost;
}

void TestAudioBoost::boostNeverClips()
{
    QFETCH(bool, loud);
    QFETCH(double, volume);
    const QString path = loud ? m_loud : m_quiet;
    std::vector<float> plain;
    std::vector<float> boosted;
    QVERIFY(convertClip(path, 1.0, &plain));
    QVERIFY(convertClip(path, volume, &boosted));
    const Levels before = levelsOf(plain);
    const Levels after = levelsOf(boosted);
    QCOMPARE(after.samples, before.samples);
    QCOMPARE(after.clipped, 0);
    // The slack of 1e-4 is a little over three 16-bit steps.
    QVERIFY2(after.peak <= TaroAvResampler::kBoostCeiling + 1e-4,
        qPrintable(QString::number(after.peak)));
    // Louder all the same, by all of the boost when there is room for it.
    const double gain = after.rms / before.rms;
    QVERIFY2(gain > 1.2, qPrintable(QString::number(gain)));
    // The full boost is demanded only if the plain peak times the volume stays under the ceiling.
    // The 2 % tolerance then allows 2.44 to 2.54 for a boost of 2.49.
    if (before.peak * volume < TaroAvResampler::kBoostCeiling)
        QVERIFY2(qAbs(gain - volume) < 0.02 * volume, qPrintable(QString::number(gain)));
    // Nor does the player's decoder clip what it gets.
    std::vector<float> heard;
    QVERIFY(throughAac(boosted, &heard));
    const Levels played = levelsOf(heard);
    // Not an equality, since AAC coding can pad the audio.
    QVERIFY(played.samples >= after.samples);
    QCOMPARE(played.clipped, 0);
}

void TestAudioBoost::quietTrackGetsTheWholeBoost()
{
    std::vector<float> plain;
    std::vector<float> boosted;
    QVERIFY(convertClip(m_quiet, 1.0, &plain));
    QVERIFY(convertClip(m_quiet, kAc3Boost, &boosted));
    // The loop below indexes both vectors by the size of plain.
    QCOMPARE(boosted.size(), plain.size());
    // Sample by sample the boost, within the rounding of 16 bits.
    double worst = 0;
    for (size_t i = 0; i < plain.size(); ++i)
        worst = std::max(worst, std::fabs(boosted[i] - plain[i] * kAc3Boost));
    // Rounding to nearest puts plain off by up to half a step, which the boost makes 1.25 steps;
    // the boosted sample adds another half. That is 1.75 steps at worst, under the limit of 4. The
    // message prints the error in steps.
    QVERIFY2(worst < 4.0 / 32768, qPrintable(QString::number(worst * 32768)));
}

TARO_TEST_MAIN(TestAudioBoost)
#include "tst_audioboost.moc"
