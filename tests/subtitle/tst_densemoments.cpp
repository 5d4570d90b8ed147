#include "av/taroavpicture.h"
#include "subtitle/tarosubtitleitem.h"
#include "subtitle/tarosubtitlelimits.h"
#include "subtitle/tarosubtitleoverlay.h"
#include "subtitle/tarosubtitletrack.h"
#include "support/tarorecordinglogger.h"
#include "support/tarotestenv.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace {

// What a second of pictures may take with a subtitle file at its limits shown on each: far
// beyond what the bounded work takes under a sanitizer on a loaded machine, far below what
// laying out every cue of it took (minutes).
const qint64 kSecondOfPicturesMilliseconds = 30000;
// Growth of resident memory while the file is read and a second of pictures drawn: the file's
// bytes, their text and the items, a few times its 16 MiB (a sanitizer's redzones included).
const double kMemoryBoundMegabytes = 250.0;

QString srtTime(double seconds)
{
    const qint64 ms = qint64(seconds * 1000 + 0.5);
    return QStringLiteral("%1:%2:%3,%4")
        .arg(ms / 3600000, 2, 10, QLatin1Char('0'))
        .arg(ms / 60000 % 60, 2, 10, QLatin1Char('0'))
        .arg(ms / 1000 % 60, 2, 10, QLatin1Char('0'))
        .arg(ms % 1000, 3, 10, QLatin1Char('0'));
}

// The words of cue `number`, `width` characters on lines of 60; the same in every cue when
// `repeated`.
QString cueText(int number, int width, bool repeated)
{
    const QString words = repeated ? QStringLiteral("the same cue shown again and again ")
                                   : QStringLiteral("cue %1 shown with the others ").arg(number);
    QString text;
    while (text.size() < width)
        text += words;
    text.truncate(width);
    for (int at = 60; at < text.size(); at += 61)
        text.insert(at, QLatin1Char('\n'));
    return text;
}

// SubRip cues, cue n shown from n * step seconds to `until`.
QByteArray srtCues(int count, int width, bool repeated, double step, double until)
{
    QByteArray out;
    for (int n = 0; n < count; ++n) {
        out += QStringLiteral("%1\n%2 --> %3\n%4\n\n")
                   .arg(n + 1)
                   .arg(srtTime(n * step), srtTime(until), cueText(n, width, repeated))
                   .toUtf8();
    }
    return out;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

TaroAvPicture darkPicture(double time, int width, int height)
{
    TaroAvPicture picture = TaroAvPicture::allocate(time, width, height, AV_PIX_FMT_YUV420P);
    const TaroAvPlanes *planes = picture.planes();
    for (int y = 0; y < height; ++y)
        std::memset(planes->data[0] + y * planes->linesize[0], 16, size_t(width));
    for (int p = 1; p < 3; ++p) {
        for (int y = 0; y < (height + 1) / 2; ++y)
            std::memset(planes->data[p] + y * planes->linesize[p], 128, size_t((width + 1) / 2));
    }
    return picture;
}

const QString kCutMessage = QStringLiteral("subtitles shown at once past %1 of them or %2 "
                                           "characters are left out, the latest started kept")
                                .arg(kSubtitleMomentItems)
                                .arg(kSubtitleMomentText);

} // namespace

class TestDenseMoments : public QObject
{
    Q_OBJECT

private slots:
    void showsBoundedItemsAtOnce_data();
    void showsBoundedItemsAtOnce();
    void fileAtItsLimitsDrawsInBoundedTime();
};

void TestDenseMoments::showsBoundedItemsAtOnce_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("repeated");
    QTest::addColumn<double>("step");
    QTest::addColumn<int>("shown");
    // The number of the first cue shown (0 for the first of the file), and whether the cut is
    // logged.
    QTest::addColumn<int>("first");
    QTest::addColumn<bool>("cut");

    const int items = kSubtitleMomentItems;
    QTest::newRow("three cues") << 3 << 40 << false << 0.0 << 3 << 0 << false;
    QTest::newRow("at the count") << items << 40 << false << 0.0 << items << 0 << false;
    QTest::newRow("one past it") << items + 1 << 40 << false << 0.0 << items << 1 << true;
    QTest::newRow("50,000 at once")
        << kSubtitleItemLimit << 40 << false << 0.0 << items << kSubtitleItemLimit - items << true;
    // Each starting a tenth of a second after the one before, all on at 10 s: the latest.
    QTest::newRow("started one after another")
        << 100 << 40 << false << 0.1 << items << 100 - items << true;
    const int longest = kSubtitleCueLimit - 200;
    QTest::newRow("two long cues") << 2 << longest << false << 0.0 << 2 << 0 << false;
    QTest::newRow("three long cues") << 3 << longest << false << 0.0 << 2 << 1 << true;
    // Repeats are shown once; past the looks the rest is not looked at.
    QTest::newRow("repeats") << 3 << 40 << true << 0.0 << 1 << 2 << false;
    QTest::newRow("50,000 repeats")
        << kSubtitleItemLimit << 40 << true << 0.0 << 1 << kSubtitleItemLimit - 1 << true;
}

void TestDenseMoments::showsBoundedItemsAtOnce()
{
    QFETCH(int, count);
    QFETCH(int, width);
    QFETCH(bool, repeated);
    QFETCH(double, step);
    QFETCH(int, shown);
    QFETCH(int, first);
    QFETCH(bool, cut);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("movie.srt"));
    QVERIFY(writeFile(path, srtCues(count, width, repeated, step, 3600.0)));

    TaroRecordingLogger logger;
    TaroSubtitleTrack track;
    track.setVideoGeometry(640, 360, 25.0, 1.0);
    QVERIFY(track.loadFile(path, QString()));
    QCOMPARE(track.items().size(), count);
    const QList<TaroSubtitleItem> active = track.activeItems(count * step + 10.0);
    QCOMPARE(active.size(), shown);
    // Oldest first, the latest started kept: the first shown, then each after it in order.
    QCOMPARE(active.first().text(), cueText(first, width, repeated));
    if (!repeated)
        QCOMPARE(active.last().text(), cueText(first + shown - 1, width, repeated));
    int characters = 0;
    for (const TaroSubtitleItem &item : active)
        characters += item.text().size();
    QVERIFY(characters <= kSubtitleMomentText);
    const QStringList messages = logger.messages("subtitle");
    const int told = int(std::count_if(messages.cbegin(), messages.cend(),
        [&](const QString &message) { return message.contains(kCutMessage); }));
    QCOMPARE(told, cut ? 1 : 0);
    // Told once for the source, however often the moment comes again.
    track.activeItems(count * step + 11.0);
    QCOMPARE(int(std::count_if(messages.cbegin(), messages.cend(),
                 [&](const QString &message) { return message.contains(kCutMessage); })),
        told);
}

void TestDenseMoments::fileAtItsLimitsDrawsInBoundedTime()
{
    // A SubRip file just below the size text subtitle files are read to, of cues of 600
    // characters, every one of them on for the whole second drawn.
    QByteArray file;
    const QByteArray cue = srtCues(1, 600, false, 0.0, 60.0);
    file.reserve(int(kSubtitleTextFileLimit));
    for (int n = 0; file.size() + cue.size() + 16 < kSubtitleTextFileLimit; ++n) {
        file += QStringLiteral("%1\n%2 --> %3\n%4\n\n")
                    .arg(n + 1)
                    .arg(srtTime(0), srtTime(60.0), cueText(n, 600, false))
                    .toUtf8();
    }
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("movie.srt"));
    QVERIFY(writeFile(path, file));
    file.clear();
    file.squeeze();

    TaroRecordingLogger logger;
    QVERIFY(TaroTest::resetPeakMemory());
    const double before = TaroTest::statusMegabytes("VmRSS");
    const qint64 start = TaroTest::threadCpuMilliseconds();
    QVERIFY(before > 0 && start >= 0);
    TaroSubtitleTrack track;
    track.setFont(QStringLiteral("DejaVu Sans"), 1.0, false);
    track.setVideoGeometry(640, 360, 25.0, 1.0);
    QVERIFY(track.loadFile(path, QString()));
    QVERIFY(track.items().size() > 20000);
    TaroSubtitleOverlay overlay(&track, false);
    for (int i = 0; i < 25; ++i) {
        const TaroAvPicture picture = darkPicture(1.0 + i / 25.0, 640, 360);
        const TaroAvPicture drawn = overlay.render(picture);
        QVERIFY(!drawn.isNull());
    }
    const qint64 took = TaroTest::threadCpuMilliseconds() - start;
    const double grew = TaroTest::statusMegabytes("VmHWM") - before;
    QVERIFY2(took < kSecondOfPicturesMilliseconds, qPrintable(QStringLiteral("%1 ms").arg(took)));
    QVERIFY2(grew < kMemoryBoundMegabytes, qPrintable(QStringLiteral("%1 MB").arg(grew)));
    QVERIFY2(
        logger.contains(path + QStringLiteral(": ") + kCutMessage + QStringLiteral(" (at 1 s)")),
        qPrintable(logger.messages().join(QLatin1Char('\n'))));
}

TARO_TEST_GUI_MAIN(TestDenseMoments)
#include "tst_densemoments.moc"
