// The subtitle track's hot paths: the visible-items lookup on a long track, called once per
// picture, the decoding of a large 8-bit subtitle file through the charset detector, the
// parsing of a large file of each line-based format, the loading of a large 8-bit SubRip file
// beside a video when streaming starts (detection, probe and parse), and the load of a
// 2000-picture VobSub pair.
// Usage: bench_subtitles [items, default 100000]

#include "av/taroavlanguages.h"
#include "subtitle/tarosubtitleformat.h"
#include "subtitle/tarosubtitleformats.h"
#include "subtitle/tarosubtitlelinereader.h"
#include "subtitle/tarosubtitletrack.h"
#include "subtitle/tarosubtitlevobsub.h"
#include "support/tarovobsubfixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTextCodec>

#include <cstdio>

namespace {

const double kLookupTarget = 5.0; // microseconds a call
const double kDecodeTarget = 50.0; // milliseconds for the file
// The loops below append whole entries until they reach this size, so a generated file can run
// slightly over it. Only the plain CP1251 text is cut to it exactly.
const int kFileBytes = 2 * 1024 * 1024;
const double kParseTarget = 200.0; // milliseconds for a file of each format
const int kVobSubPictures = 2000;
const double kVobSubTarget = 1000.0; // milliseconds for the pair
const double kSidecarTarget = 300.0; // milliseconds to load the sidecar file

// Splits seconds into two-digit hours, minutes and seconds and appends the fraction as it stands.
// For 3725 and ",000": 3725 / 3600 is 1, 62 % 60 is 2 and 3725 % 60 is 5, which gives
// "01:02:05,000".
QString clock(int seconds, const char *fraction)
{
    return QStringLiteral("%1:%2:%3%4")
        .arg(seconds / 3600, 2, 10, QLatin1Char('0'))
        .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'))
        .arg(QLatin1String(fraction));
}

// Entry i of a format, starting at 2 i seconds and lasting 1 s.
QString entry(const QString &format, int i)
{
    const QString text
        = QStringLiteral("Entry number %1 of the file, {\\i1}with{\\i0} a few words").arg(i);
    const int s = 2 * i;
    // Cue numbers start at 1, so entry 0 is written as cue 1. Once arg(i + 1) has filled %1, the
    // three-string arg fills %2 to %4 in one pass.
    if (format == QLatin1String("srt"))
        return QStringLiteral("%1\n%2 --> %3\n%4\n\n")
            .arg(i + 1)
            .arg(clock(s, ",000"), clock(s + 1, ",000"), text);
    // Only the start time is written, so an entry carries no end of its own.
    if (format == QLatin1String("subrip09"))
        return QStringLiteral("[%1]\n%2\n").arg(clock(s, ""), text);
    // Times are frame numbers at 25 frames a second: entry 3 starts at 6 s and is written as
    // {150}{175}. The rate must match the one main() gives to setVideoGeometry().
    if (format == QLatin1String("microdvd"))
        return QStringLiteral("{%1}{%2}%3\n").arg(s * 25).arg(s * 25 + 25).arg(text);
    // Times are in tenths of a second: entry 3, from 6 s to 7 s, is written as [60][70].
    if (format == QLatin1String("mpl2"))
        return QStringLiteral("[%1][%2]%3\n").arg(s * 10).arg(s * 10 + 10).arg(text);
    if (format == QLatin1String("subviewer"))
        return QStringLiteral("%1,%2\n%3\n\n").arg(clock(s, ".00"), clock(s + 1, ".00"), text);
    if (format == QLatin1String("jacosub"))
        return QStringLiteral("%1 %2 D %3\n")
            .arg(clock(s, ".00").mid(1), clock(s + 1, ".00").mid(1), text);
    if (format == QLatin1String("vplayer"))
        return QStringLiteral("%1:%2\n").arg(clock(s, ""), text);
    if (format == QLatin1String("pjs"))
        return QStringLiteral("%1, %2, \"%3\"\n").arg(s * 10).arg(s * 10 + 10).arg(text);
    // The first number is the wait since the end of the previous entry and the second the
    // duration. Entry 0 waits 0 s and ends at 1 s; entry 1 waits 1 s more and so starts at 2 s, in
    // step with the other formats.
    if (format == QLatin1String("mpsub"))
        return QStringLiteral("%1 1\n%2\n\n").arg(i == 0 ? 0 : 1).arg(text);
    return QStringLiteral("-->> %1\n%2\n\n").arg(s * 1000).arg(text); // aqtitle
}

// Gives the benchmark a public way to insert items one by one, so the lookup is measured with no
// file or parser involved.
class FedTrack : public TaroSubtitleTrack
{
public:
    void feed(const TaroSubtitleItem &item) { insertFedItem(item); }
};

} // namespace

// Runs five measurements in turn and gathers their verdicts in ok. A missed target does not stop
// the later ones, so one run prints all the figures and then exits with 1. A fixture that cannot
// be written ends the run at once.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 100000;
    bool ok = true;

    // One entry every 2 s lasting 3 s, so every lookup finds one or two.
    FedTrack track;
    // Neighbours overlap by 1 s: at 4.5 s items 1 (2 to 5 s) and 2 (4 to 7 s) are both showing, at
    // 5.5 s only item 2 is.
    for (int i = 0; i < count; ++i) {
        track.feed(TaroSubtitleItem::fromText(
            i * 2.0, 3.0, i, QStringLiteral("<i>line %1</i>").arg(i), QVariantMap()));
    }
    const int lookups = 200000;
    // The lookups are spread evenly over this length. With the default 100000 items it is 200000
    // s, so the 200000 lookups fall exactly 1 s apart.
    const double span = count * 2.0;
    int found = 0;
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < lookups; ++i)
        found += track.activeItems(span * i / lookups).size();
    const double perCall = timer.nsecsElapsed() / 1000.0 / lookups;
    std::printf("activeItems on %d items: %.3f us a call (%d found; target <= %.1f us)\n", count,
        perCall, found, kLookupTarget);
    ok = ok && perCall <= kLookupTarget;

    const QString line
        = QStringLiteral("Мы отправимся в путь завтра утром, как только взойдёт солнце.\n");
    QString text;
    while (text.size() < kFileBytes)
        text += line;
    // CP1251 holds each of these characters in one byte, so the length of text in characters is
    // also its length in bytes, and left() trims what the last line added beyond the limit.
    const QByteArray file = QTextCodec::codecForName("CP1251")->fromUnicode(text).left(kFileBytes);
    // Pins the locale facts to an English UTF-8 system, so the result does not hang on the locale
    // of the machine that runs the benchmark.
    setLocaleFacts(TaroLocaleFacts { QLocale(QStringLiteral("en_US")), "UTF-8" });
    // Codecs load their tables on first use, once a process.
    track.decodeText(file.left(4096), true);
    timer.restart();
    const QString decoded = track.decodeText(file, true);
    const double decodeMs = timer.nsecsElapsed() / 1e6;
    // The cut at kFileBytes can fall inside the last line, so only the start of the text is
    // compared.
    const bool right = decoded.startsWith(line);
    std::printf("decodeText of %d bytes of CP1251: %.1f ms, %s (target <= %.0f ms)\n",
        int(file.size()), decodeMs, right ? "decoded right" : "DECODED WRONG", kDecodeTarget);
    ok = ok && right && decodeMs <= kDecodeTarget;

    for (const char *name : { "srt", "subrip09", "microdvd", "mpl2", "subviewer", "jacosub",
             "vplayer", "pjs", "mpsub", "aqtitle" }) {
        const QString format = QString::fromLatin1(name);
        // The header tells an MPSub reader that the numbers are seconds and not frames, which is
        // how entry() writes them.
        QByteArray data = format == QLatin1String("mpsub") ? "FORMAT=TIME\n\n" : "";
        int entries = 0;
        while (data.size() < kFileBytes)
            data += entry(format, entries++).toUtf8();
        TaroSubtitleTrack parsed;
        // The 25.0 agrees with the 25 frames a second of entry(); with another value the MicroDVD
        // frame numbers would stand for other times.
        parsed.setVideoGeometry(1280, 720, 25.0, 1.0);
        timer.restart();
        // The format is created by name, not probed from the data. Its creation and the handing
        // over of the data count in the measured time; building the data does not.
        parsed.adoptFormat(createSubtitleFormat(format, &parsed));
        parsed.lineReader().setData(data);
        const bool read = parsed.parse();
        const double parseMs = timer.nsecsElapsed() / 1e6;
        const int items = parsed.items().size();
        std::printf("parse %-9s %d bytes, %d entries: %.1f ms, %d items (target <= %.0f ms)\n",
            name, int(data.size()), entries, parseMs, items, kParseTarget);
        // One entry may be missing: where a format writes only start times, the last entry has no
        // successor to show where it ends.
        ok = ok && read && items >= entries - 1 && parseMs <= kParseTarget;
    }
    // A Russian SubRip file in CP1251 beside a video, loaded as streaming starts.
    QString subrip;
    int cues = 0;
    for (int i = 0; subrip.size() < kFileBytes; ++i, ++cues) {
        subrip += QStringLiteral("%1\n%2 --> %3\n%4\n\n")
                      .arg(i + 1)
                      .arg(clock(2 * i, ",000"), clock(2 * i + 1, ",000"), line.trimmed());
    }
    QByteArray sidecarBytes = QTextCodec::codecForName("CP1251")->fromUnicode(subrip);
    QTemporaryDir folder;
    // Both files share the base name "movie" in one folder, and the video stays empty, so its
    // content plays no part in the figure.
    QFile sidecar(folder.filePath(QStringLiteral("movie.srt")));
    QFile media(folder.filePath(QStringLiteral("movie.mkv")));
    if (!folder.isValid() || !sidecar.open(QIODevice::WriteOnly)
        || !media.open(QIODevice::WriteOnly)
        || sidecar.write(sidecarBytes) != sidecarBytes.size()) {
        std::printf("cannot write the sidecar file\n");
        return 1;
    }
    // Closing flushes what QFile still buffers; without it loadSidecar() could read a shortened
    // file.
    sidecar.close();
    TaroSubtitleTrack loaded;
    loaded.setVideoGeometry(1280, 720, 25.0, 1.0);
    timer.restart();
    const bool sidecarRead = loaded.loadSidecar(media.fileName(), { QStringLiteral("*") });
    const double sidecarMs = timer.nsecsElapsed() / 1e6;
    // The first cue runs from 0 to 1 s, so 0.5 s falls inside it.
    const QList<TaroSubtitleItem> shown = loaded.activeItems(0.5);
    // The count shows that no cue was lost, and the text that the charset was recognised: a wrong
    // one would garble the letters yet could leave the count right.
    const bool sidecarRight = sidecarRead && loaded.items().size() == cues && !shown.isEmpty()
        && shown.first().text() == line.trimmed();
    std::printf(
        "loadSidecar of a %d-byte CP1251 SubRip, %d cues: %.1f ms, %s (target <= %.0f ms)\n",
        int(sidecarBytes.size()), cues, sidecarMs, sidecarRight ? "read right" : "READ WRONG",
        kSidecarTarget);
    ok = ok && sidecarRight && sidecarMs <= kSidecarTarget;

    // DVD pictures of a typical line size, two per 4 s, in two languages.
    QList<TaroVobSubFixture::Picture> pictures;
    // Even pictures go to stream 0 at 0, 4, 8 s and odd ones to stream 1 at 2, 6, 10 s. Each lasts
    // 1.5 s, so it ends before the next begins in either stream.
    for (int i = 0; i < kVobSubPictures; ++i) {
        TaroVobSubFixture::Picture picture;
        picture.stream = i % 2;
        picture.time = i * 2.0;
        picture.area = QRect(120, 460, 480, 61);
        picture.stopDelay = 1.5;
        pictures << picture;
    }
    QTemporaryDir pairFolder;
    const QString base = pairFolder.path() + QStringLiteral("/pair");
    if (!TaroVobSubFixture::writePair(base,
            TaroVobSubFixture::makePair(pictures, 7, 720, 576, { "en", "fr" }, true))) {
        std::fprintf(stderr, "could not write the VobSub pair\n");
        return 1;
    }
    TaroSubtitleTrack vobsubTrack;
    vobsubTrack.setVideoGeometry(1024, 576, 25.0, 1.0);
    timer.restart();
    TaroSubtitleVobSub vobsub(&vobsubTrack);
    const bool pairLoaded = vobsub.load(base + QStringLiteral(".idx"));
    const double loadMs = timer.nsecsElapsed() / 1e6;
    // Summed over both streams, so a picture lost from either one makes the run fail.
    int pictureItems = 0;
    for (const QList<TaroSubtitleItem> &list : vobsub.streamItems())
        pictureItems += list.size();
    std::printf("load a VobSub pair of %d pictures: %.1f ms, %d items (target <= %.0f ms)\n",
        kVobSubPictures, loadMs, pictureItems, kVobSubTarget);
    ok = ok && pairLoaded && pictureItems == kVobSubPictures && loadMs <= kVobSubTarget;
    return ok ? 0 : 1;
}
