// The subtitle track's hot paths: the visible-items lookup on a long track, called once per
// picture, and the decoding of a large 8-bit subtitle file through the charset detector.
// Usage: bench_subtitles [items, default 100000]

#include "av/taroavlanguages.h"
#include "subtitle/tarosubtitletrack.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTextCodec>

#include <cstdio>

namespace {

const double kLookupTarget = 5.0; // microseconds a call
const double kDecodeTarget = 50.0; // milliseconds for the file
const int kFileBytes = 2 * 1024 * 1024;

class FedTrack : public TaroSubtitleTrack
{
public:
    void feed(const TaroSubtitleItem &item) { insertFedItem(item); }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 100000;
    bool ok = true;

    // One entry every 2 s lasting 3 s, so every lookup finds one or two.
    FedTrack track;
    for (int i = 0; i < count; ++i) {
        track.feed(TaroSubtitleItem::fromText(
            i * 2.0, 3.0, i, QStringLiteral("<i>line %1</i>").arg(i), QVariantMap()));
    }
    const int lookups = 200000;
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
    const QByteArray file = QTextCodec::codecForName("CP1251")->fromUnicode(text).left(kFileBytes);
    setLocaleFacts(TaroLocaleFacts { QLocale(QStringLiteral("en_US")), "UTF-8" });
    // Codecs load their tables on first use, once a process.
    track.decodeText(file.left(4096), true);
    timer.restart();
    const QString decoded = track.decodeText(file, true);
    const double decodeMs = timer.nsecsElapsed() / 1e6;
    const bool right = decoded.startsWith(line);
    std::printf("decodeText of %d bytes of CP1251: %.1f ms, %s (target <= %.0f ms)\n",
        int(file.size()), decodeMs, right ? "decoded right" : "DECODED WRONG", kDecodeTarget);
    ok = ok && right && decodeMs <= kDecodeTarget;
    return ok ? 0 : 1;
}
