// What an HLS session really holds against what it reserves. Makes (or takes) a film-like clip
// (H.264 High with B-frames and AAC, as a film is stored), sets N sessions up as a player
// asking for a rung does, starts them, leaves them unread until each is blocked on its full
// queue of segments (the most it holds: pictures queued, encoders full, segments kept), then
// fetches every segment greedily. Each start asks the budget as the daemon's would: run in a
// memory control group, it refuses past the group's share. Prints each session's reservation,
// the heap's peak in use over the start (the allocator's own count) and the resident peak over
// the start, per admitted session.
// Usage: bench_session_memory [--sessions N, default 1] [--size WxH, default 1920x1080]
//            [--seconds S, default 60] [--bandwidth BITS, default 10240000]
//            [--screen WxH, default 1920x1080] [--source FILE]

#include "av/taroavengine.h"
#include "bench/benchsupport.h"
#include "daemon/tarodaemon.h"
#include "media/tarohttplivemedia.h"
#include "platform/taroheap.h"
#include "support/taroheappeak.h"
#include "support/taroresidentmemory.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
// An unread stream stops making segments once its queue is full; it is taken as blocked once
// its count stayed put this long.
constexpr int kSettledMs = 3000;
constexpr int kUnreadLimitMs = 120000;

class Session : public TaroHttpLiveMedia
{
public:
    explicit Session(const QString &path)
        : TaroHttpLiveMedia(QStringLiteral("/Shared/film.mkv"), QFileInfo(path))
    {
    }
    ~Session() override { shutdown(); }
    QList<int> ids() { return outputGroup->ids(); }
};

QSize sizeOf(const QByteArray &text)
{
    const QList<QByteArray> parts = text.split('x');
    return QSize(parts.value(0).toInt(), parts.value(1).toInt());
}

} // namespace

int main(int argc, char **argv)
{
    int sessions = 1;
    QSize size(1920, 1080);
    QSize screen(1920, 1080);
    double seconds = 60;
    int bandwidth = 10240000;
    QString source;
    for (int i = 1; i + 1 < argc; i += 2) {
        const QByteArray key(argv[i]);
        const QByteArray value(argv[i + 1]);
        if (key == "--sessions")
            sessions = value.toInt();
        else if (key == "--size")
            size = sizeOf(value);
        else if (key == "--screen")
            screen = sizeOf(value);
        else if (key == "--seconds")
            seconds = value.toDouble();
        else if (key == "--bandwidth")
            bandwidth = value.toInt();
        else if (key == "--source")
            source = QString::fromLocal8Bit(value);
    }
    // The heap as the daemon sets it up.
    limitHeapArenas(TaroDaemon::kHeapArenas);
    mapLargeBlocksApart(TaroDaemon::kHeapMappedBlockBytes);
    QTemporaryDir root;
    TaroBench::useDataRoot(root.path());
    QCoreApplication app(argc, argv);
    initMediaEngine();
    if (source.isEmpty()) {
        source = root.path() + QStringLiteral("/film.mkv");
        std::printf(
            "generating %g s of %dx%d H.264 High...\n", seconds, size.width(), size.height());
        if (!TaroBench::runFfmpeg({ "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                QStringLiteral("testsrc2=size=%1x%2:rate=24:duration=%3")
                    .arg(size.width())
                    .arg(size.height())
                    .arg(seconds),
                "-f", "lavfi", "-i",
                QStringLiteral("sine=frequency=440:sample_rate=48000:duration=%1").arg(seconds),
                "-c:v", "libx264", "-preset", "veryfast", "-profile:v", "high", "-refs", "4", "-bf",
                "3", "-b:v", "8M", "-c:a", "aac", "-ac", "6", "-shortest", source })) {
            std::fprintf(stderr, "could not generate the clip\n");
            return 1;
        }
    }

    const qint64 residentBefore = TaroResidentMemory::current();
    TaroResidentMemory::resetPeak();
    TaroHeapPeak heap;
    std::vector<std::unique_ptr<Session>> media;
    qint64 reserved = 0;
    for (int i = 0; i < sessions; ++i) {
        media.emplace_back(new Session(source));
        if (!media.back()->lockedSetup(screen.width(), screen.height(), QStringLiteral("*"),
                { "!" }, bandwidth, QVariantMap(), nullptr)) {
            std::fprintf(stderr, "setup failed\n");
            return 1;
        }
        // Each start asks the process's budget, on the memory this process may use.
        if (!media.back()->start(0)) {
            std::printf("session %d refused (%s)\n", i + 1,
                media.back()->startAnswer() == TaroMediaBudget::Busy ? "busy" : "failed");
            media.pop_back();
            continue;
        }
        reserved += media.back()->streamCost();
    }
    std::printf("%d of %d admitted, %.1f of the %.1f MiB share reserved\n", int(media.size()),
        sessions, TaroMediaBudget::shared().reserved() / kMiB,
        TaroMediaBudget::shared().limit() / kMiB);
    sessions = int(media.size());
    if (sessions == 0)
        return 1;
    // Unread: every session fills its queue and waits.
    QElapsedTimer clock;
    clock.start();
    QList<int> counts;
    QElapsedTimer settled;
    settled.start();
    while (clock.elapsed() < kUnreadLimitMs) {
        QList<int> now;
        for (auto &m : media)
            now << m->queuedSegmentCount();
        if (now != counts) {
            counts = now;
            settled.restart();
        } else if (settled.elapsed() > kSettledMs) {
            break;
        }
        QThread::msleep(100);
    }
    const qint64 unreadPeak = heap.grown();
    // Then read greedily, all at once.
    std::vector<std::unique_ptr<QThread>> readers;
    for (auto &m : media) {
        Session *s = m.get();
        readers.emplace_back(QThread::create([s] {
            QByteArray bytes;
            for (int k = 0; s->segment(s->ids().value(0), k, bytes, true); ++k) { }
        }));
        readers.back()->start();
    }
    for (auto &r : readers)
        r->wait();
    heap.stop();
    const double residentPeak = (TaroResidentMemory::peak() - residentBefore) / kMiB;
    std::printf("%d session(s) of %dx%d at %d bit/s for a %dx%d screen\n", sessions, size.width(),
        size.height(), bandwidth, screen.width(), screen.height());
    std::printf("reserved each:         %8.1f MiB\n", reserved / kMiB / sessions);
    std::printf("heap peak each, unread:%8.1f MiB\n", unreadPeak / kMiB / sessions);
    std::printf("heap peak each:        %8.1f MiB\n", heap.grown() / kMiB / sessions);
    std::printf("resident peak each:    %8.1f MiB\n", residentPeak / sessions);
    return 0;
}
