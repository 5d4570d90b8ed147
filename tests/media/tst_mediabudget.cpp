#include "av/taroavengine.h"
#include "core/taroownerscope.h"
#include "media/tarohttplivemedia.h"
#include "media/taromediabudget.h"
#include "media/tarortpmedia.h"
#include "support/taroheappeak.h"
#include "support/taromediafixtures.h"
#include "support/tarorecordinglogger.h"
#include "support/taroresidentmemory.h"
#include "support/tarotestenv.h"

#include <QtTest>

#include <memory>
#include <vector>

namespace {

constexpr qint64 kMiB = 1024 * 1024;
constexpr qint64 kGiB = 1024 * kMiB;
// A stream put aside for want of a reader, in the tests: soon, so they need not wait a minute.
constexpr int kTestIdleMs = 400;

class LiveMedia : public TaroHttpLiveMedia
{
public:
    explicit LiveMedia(const QString &path)
        : TaroHttpLiveMedia(
            QStringLiteral("/Shared/") + QFileInfo(path).fileName(), QFileInfo(path))
    {
    }
    // The session's threads call our virtual functions: they end before this class does.
    ~LiveMedia() override { shutdown(); }
    QList<int> ids() { return outputGroup->ids(); }
};

class RtpMedia : public TaroRtpMedia
{
public:
    explicit RtpMedia(const QString &path)
        : TaroRtpMedia(QStringLiteral("/Shared/") + QFileInfo(path).fileName(), QFileInfo(path))
    {
    }
    bool running() const { return decoder != nullptr; }
};

// A film as films are stored: H.264 High with B-frames, at level 4.1, and 5.1 sound.
QString filmClip(const QSize &size, int seconds)
{
    return TaroMediaFixtures::makeClip(
        QStringLiteral("film-%1x%2-%3s.mkv").arg(size.width()).arg(size.height()).arg(seconds),
        { "-f", "lavfi", "-i",
            QStringLiteral("testsrc2=size=%1x%2:rate=24:duration=%3")
                .arg(size.width())
                .arg(size.height())
                .arg(seconds),
            "-f", "lavfi", "-i",
            QStringLiteral("sine=frequency=440:sample_rate=48000:duration=%1").arg(seconds), "-c:v",
            "libx264", "-preset", "ultrafast", "-profile:v", "high", "-level", "4.1", "-bf", "3",
            "-refs", "4", "-c:a", "aac", "-ac", "6", "-shortest" });
}

// A long, cheap clip whose stream fills its queue of segments long before its end.
QString longSmallClip()
{
    return TaroMediaFixtures::makeClip(QStringLiteral("long-small.mkv"),
        { "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=10:duration=90", "-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=48000:duration=90", "-c:v", "libx264", "-preset",
            "ultrafast", "-g", "20", "-c:a", "aac", "-shortest" });
}

} // namespace

class TestMediaBudget : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void theShareLeavesWhatTheRestNeeds_data();
    void theShareLeavesWhatTheRestNeeds();
    void reservationsStayWithinTheShare_data();
    void reservationsStayWithinTheShare();
    void aStreamStartingAnewTradesWhatItHeld();
    void theMemoryIsAskedOnceUntilItChanges();
    void reservationsFromManyThreadsAddUp();
    void anOwnerAloneMayTakeItAll();
    void aWaitingOwnerGetsWhatAnotherGivesBack();
    void smallMachinesAdmitTheirViewers_data();
    void smallMachinesAdmitTheirViewers();
    void aReservationCoversWhatTheStreamHolds_data();
    void aReservationCoversWhatTheStreamHolds();
    void aStreamNobodyReadsGivesItsReservationBack();
    void aStreamPutAsideIsRefusedBusyWithoutRoom();
    void aSlowStreamNobodyReadsIsPutAsideBeforeItsQueueFills();
    void aStreamNotPlayedGivesItsReservationBack();
    void oneOwnersFillLeavesRoomForAnother();
};

void TestMediaBudget::initTestCase()
{
    initMediaEngine();
}

void TestMediaBudget::theShareLeavesWhatTheRestNeeds_data()
{
    QTest::addColumn<qint64>("memory");
    QTest::addColumn<qint64>("share");
    QTest::newRow("unknown") << qint64(0) << qint64(0);
    // A tiny machine: what the rest needs would take most; the streams get half.
    QTest::newRow("256 MiB") << 256 * kMiB << 128 * kMiB;
    // The daemon's own 64, one vetting child's 128, the child ahead's 8, a 128th for the system.
    QTest::newRow("1 GiB") << kGiB << (1024 - 64 - 128 - 8 - 8) * kMiB;
    QTest::newRow("2 GiB") << 2 * kGiB << (2048 - 64 - 128 - 8 - 16) * kMiB;
    // Four children.
    QTest::newRow("24 GiB") << 24 * kGiB << (24 * 1024 - 64 - 4 * 128 - 8 - 192) * kMiB;
}

void TestMediaBudget::theShareLeavesWhatTheRestNeeds()
{
    QFETCH(qint64, memory);
    QFETCH(qint64, share);
    QCOMPARE(TaroMediaBudget::shareOf(memory), share);
    TaroMediaBudget budget([memory] { return memory; });
    QCOMPARE(budget.limit(), share);
}

void TestMediaBudget::reservationsStayWithinTheShare_data()

{
    QTest::addColumn<qint64>("memory");
    QTest::addColumn<qint64>("running"); // held by the streams running already
    QTest::addColumn<qint64>("asked");
    QTest::addColumn<int>("answer");
    // 1 GiB: the streams may have 816 MiB.
    QTest::newRow("room") << 1024 * kMiB << 100 * kMiB << 200 * kMiB
                          << int(TaroMediaBudget::Admitted);
    QTest::newRow("exactly the share")
        << 1024 * kMiB << 616 * kMiB << 200 * kMiB << int(TaroMediaBudget::Admitted);
    QTest::newRow("a byte past the share")
        << 1024 * kMiB << 616 * kMiB + 1 << 200 * kMiB << int(TaroMediaBudget::Busy);
    QTest::newRow("nothing running, the whole share")
        << 1024 * kMiB << qint64(0) << 816 * kMiB << int(TaroMediaBudget::Admitted);
    QTest::newRow("nothing running, more than the share")
        << 1024 * kMiB << qint64(0) << 816 * kMiB + 1 << int(TaroMediaBudget::TooLarge);
    QTest::newRow("more than the share while others run")
        << 1024 * kMiB << 100 * kMiB << 900 * kMiB << int(TaroMediaBudget::TooLarge);
    QTest::newRow("memory unknown lets everything in")
        << qint64(0) << 100 * kMiB << 4096 * kMiB << int(TaroMediaBudget::Admitted);
    QTest::newRow("memory unreadable lets everything in")
        << qint64(-1) << 100 * kMiB << 4096 * kMiB << int(TaroMediaBudget::Admitted);
}

void TestMediaBudget::reservationsStayWithinTheShare()
{
    QFETCH(qint64, memory);
    QFETCH(qint64, running);
    QFETCH(qint64, asked);
    QFETCH(int, answer);
    TaroMediaBudget budget([memory] { return memory; });
    QCOMPARE(budget.reserve(running),
        memory > 0 && running > TaroMediaBudget::shareOf(memory) ? TaroMediaBudget::TooLarge
                                                                 : TaroMediaBudget::Admitted);
    QCOMPARE(int(budget.check(asked)), answer);
    QCOMPARE(budget.reserved(), running);
    QCOMPARE(int(budget.reserve(asked)), answer);
    const qint64 after = running + (answer == TaroMediaBudget::Admitted ? asked : 0);
    QCOMPARE(budget.reserved(), after);
    budget.release(running);
    QCOMPARE(budget.reserved(), after - running);
}

void TestMediaBudget::aStreamStartingAnewTradesWhatItHeld()
{
    TaroMediaBudget budget([] { return 1000 * kMiB; });
    QCOMPARE(budget.limit(), 1000 * kMiB - TaroMediaBudget::keptBesides(1000 * kMiB));
    // What is left once 500 MiB are held.
    const qint64 room = budget.limit() - 500 * kMiB;
    QCOMPARE(budget.reserve(300 * kMiB), TaroMediaBudget::Admitted);
    QCOMPARE(budget.reserve(150 * kMiB), TaroMediaBudget::Admitted);
    // The second stream starts anew larger: what it held is given back first.
    QCOMPARE(budget.reserve(200 * kMiB, 150 * kMiB), TaroMediaBudget::Admitted);
    QCOMPARE(budget.reserved(), 500 * kMiB);
    // Refused, it keeps what it held.
    QCOMPARE(budget.reserve(200 * kMiB + room + 1, 200 * kMiB), TaroMediaBudget::Busy);
    QCOMPARE(budget.reserved(), 500 * kMiB);
    budget.release(200 * kMiB);
    budget.release(300 * kMiB);
    QCOMPARE(budget.reserved(), qint64(0));
}

void TestMediaBudget::theMemoryIsAskedOnceUntilItChanges()
{
    int asked = 0;
    TaroMediaBudget budget([&asked] {
        ++asked;
        return 100 * kMiB;
    });
    QCOMPARE(budget.limit(), 50 * kMiB);
    QCOMPARE(budget.reserve(kMiB), TaroMediaBudget::Admitted);
    QCOMPARE(budget.check(kMiB), TaroMediaBudget::Admitted);
    QCOMPARE(asked, 1);
    // A smaller machine from now on: what runs stays, new streams see the new share.
    budget.setMemoryFact([] { return 2 * kMiB; });
    QCOMPARE(budget.limit(), kMiB);
    QCOMPARE(budget.reserved(), kMiB);
    QCOMPARE(budget.check(1), TaroMediaBudget::Busy);
    budget.release(kMiB);
    QCOMPARE(budget.check(kMiB), TaroMediaBudget::Admitted);
}

void TestMediaBudget::reservationsFromManyThreadsAddUp()
{
    TaroMediaBudget budget([] { return 2000 * kMiB; });
    QAtomicInt kept;
    QList<QThread *> threads;
    for (int t = 0; t < 8; ++t) {
        threads << QThread::create([&] {
            for (int i = 0; i < 1000; ++i) {
                if (budget.reserve(kMiB) != TaroMediaBudget::Admitted)
                    continue;
                if (i % 2)
                    budget.release(kMiB);
                else
                    kept.ref();
            }
        });
        threads.last()->start();
    }
    for (QThread *thread : threads) {
        QVERIFY(thread->wait(120000));
        delete thread;
    }
    // Every reservation kept is counted, and together they never pass the share.
    QCOMPARE(budget.reserved(), qint64(kept.loadRelaxed()) * kMiB);
    QVERIFY(budget.reserved() <= budget.limit());
}

void TestMediaBudget::anOwnerAloneMayTakeItAll()
{
    TaroMediaBudget budget([] { return kGiB; });
    const qint64 quarter = budget.limit() / 4;
    const QString owner = TaroOwnerScope::accountOwner(QStringLiteral("family"));
    for (int i = 0; i < 4; ++i)
        QCOMPARE(budget.reserve(quarter, 0, owner), TaroMediaBudget::Admitted);
    QCOMPARE(budget.reservedBy(owner), 4 * quarter);
    QCOMPARE(budget.reserve(1, 0, owner), TaroMediaBudget::Busy);
}

void TestMediaBudget::aWaitingOwnerGetsWhatAnotherGivesBack()
{
    qint64 now = 1000;
    TaroMediaBudget budget([] { return kGiB; });
    budget.setClock([&now] { return now; });
    const qint64 quarter = budget.limit() / 4;
    const QString first = TaroOwnerScope::accountOwner(QStringLiteral("first"));
    const QString second = TaroOwnerScope::addressOwner(QStringLiteral("192.0.2.7"));
    for (int i = 0; i < 4; ++i)
        QCOMPARE(budget.reserve(quarter, 0, first), TaroMediaBudget::Admitted);
    QCOMPARE(budget.check(quarter, 0, second), TaroMediaBudget::Busy);
    now += 10000;
    budget.release(quarter, first);
    // While the second waits, the first holds more than its fair half and takes nothing more.
    QCOMPARE(budget.reserve(quarter, 0, first), TaroMediaBudget::Busy);
    QCOMPARE(budget.reserve(quarter, 0, second), TaroMediaBudget::Admitted);
    QCOMPARE(budget.reservedBy(second), quarter);
    QCOMPARE(budget.reservedBy(first), 3 * quarter);
    // An owner who stopped asking stops holding the others back.
    budget.release(quarter, second);
    QCOMPARE(budget.reservedBy(second), qint64(0));
    now += TaroMediaBudget::kWaitingMilliseconds + 1;
    QCOMPARE(budget.reserve(quarter, 0, first), TaroMediaBudget::Admitted);
    QCOMPARE(budget.reserved(), 4 * quarter);
}

void TestMediaBudget::smallMachinesAdmitTheirViewers_data()
{
    QTest::addColumn<qint64>("memory");
    QTest::addColumn<int>("viewers");
    QTest::newRow("2 GiB: four") << 2 * kGiB << 4;
    QTest::newRow("1 GiB: one") << kGiB << 1;
}

void TestMediaBudget::smallMachinesAdmitTheirViewers()
{
    QFETCH(qint64, memory);
    QFETCH(int, viewers);
    // A television asks for the top of the ladder for a 1080p film.
    const QString clip = filmClip(QSize(1920, 1080), 2);
    QVERIFY(!clip.isEmpty());
    TaroMediaBudget budget([memory] { return memory; });
    std::vector<std::unique_ptr<LiveMedia>> media;
    // What a session holds depends on the processors its decoder threads run on: at least
    // `viewers` get in, then viewers until the next would not fit the share.
    const int kMostViewers = 16;
    int admitted = 0;
    qint64 cost = 0;
    for (int i = 0; i <= kMostViewers; ++i) {
        media.emplace_back(new LiveMedia(clip));
        media.back()->setMemoryBudget(&budget);
        TaroMediaSettings settings;
        QVERIFY(media.back()->lockedSetup(1920, 1080, "*", {}, 10240000, QVariantMap(), &settings));
        QCOMPARE(settings.width, 1920);
        cost = media.back()->streamCost();
        const TaroOwnerScope owner(TaroOwnerScope::accountOwner(QString::number(i)));
        const int answer = media.back()->lockedAdmission();
        QCOMPARE(int(budget.reserve(cost, 0, TaroOwnerScope::current())), answer);
        if (answer == TaroMediaBudget::Busy)
            break;
        QCOMPARE(answer, int(TaroMediaBudget::Admitted));
        ++admitted;
    }
    qInfo("%d admitted, each reserves %lld MiB of the %lld MiB share", admitted, cost / kMiB,
        budget.limit() / kMiB);
    QVERIFY2(admitted >= viewers, qPrintable(QString::number(admitted)));
    QVERIFY2(admitted < kMostViewers, qPrintable(QString::number(admitted)));
    // Refused only once the share is full: what was let in fits it, one more would not.
    QVERIFY(budget.reserved() <= budget.limit());
    QVERIFY(budget.reserved() + cost > budget.limit());
}

void TestMediaBudget::aReservationCoversWhatTheStreamHolds_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QSize>("screen");
    QTest::addColumn<int>("bandwidth");
    QTest::newRow("720p at the top of the ladder")
        << QSize(1280, 720) << QSize(1280, 720) << 10240000;
    QTest::newRow("720p to a phone in three variants")
        << QSize(1280, 720) << QSize(800, 480) << 512000;
}

void TestMediaBudget::aReservationCoversWhatTheStreamHolds()
{
    QFETCH(QSize, size);
    QFETCH(QSize, screen);
    QFETCH(int, bandwidth);
    const QString clip = filmClip(size, 12);
    QVERIFY(!clip.isEmpty());
    TaroMediaBudget budget([] { return 64 * kGiB; });
    LiveMedia media(clip);
    media.setMemoryBudget(&budget);
    QVERIFY(media.lockedSetup(
        screen.width(), screen.height(), "*", {}, bandwidth, QVariantMap(), nullptr));
    const qint64 reserved = media.streamCost();

    // What counts against the machine is what the stream keeps resident. A sanitizer build's
    // resident size holds the sanitizer's own shadow and quarantine: there the heap's count
    // stands for it, which also counts what x264 allocates and never touches (a quarter more
    // at the top of the ladder, measured in a Release build).
    const bool sanitized = TaroHeapPeak::sanitized();
    QVERIFY(TaroResidentMemory::resetPeak());
    const qint64 before = TaroResidentMemory::current();
    QVERIFY(before > 0);
    TaroHeapPeak heap;
    QVERIFY(media.start(0));
    // Left unread until its queue is full or its end made: the most a stream holds.
    QTRY_VERIFY_WITH_TIMEOUT(media.isFinished() || media.queuedSegmentCount() > 4, 300000);
    QByteArray bytes;
    for (int k = 0; media.segment(media.ids().value(0), k, bytes, true); ++k) { }
    QVERIFY(media.isFinished());
    heap.stop();
    const qint64 held = sanitized ? heap.grown() : TaroResidentMemory::peak() - before;
    const qint64 bound = sanitized ? reserved * 5 / 4 : reserved;
    const QString figures = QStringLiteral("reserved %1 MiB, held %2 MiB (%3)")
                                .arg(reserved / double(kMiB), 0, 'f', 1)
                                .arg(held / double(kMiB), 0, 'f', 1)
                                .arg(sanitized ? "heap" : "resident");
    qInfo("%s", qPrintable(figures));
    QVERIFY2(held > 0 && held <= bound, qPrintable(figures));
    // Not much more either: the parts' bounds, for a busier scene and other sources.
    QVERIFY2(reserved <= 2 * held + 32 * kMiB, qPrintable(figures));
}

void TestMediaBudget::aStreamNobodyReadsGivesItsReservationBack()
{
    const QString clip = longSmallClip();
    QVERIFY(!clip.isEmpty());
    TaroRecordingLogger log;
    TaroMediaBudget budget([] { return 64 * kGiB; });
    LiveMedia media(clip);
    media.setMemoryBudget(&budget);
    media.setIdleTime(kTestIdleMs);
    QVERIFY(media.lockedSetup(640, 480, "*", {}, 512000, QVariantMap(), nullptr));
    QVERIFY(media.start(0));
    const int id = media.ids().value(0);
    QVERIFY(budget.reserved() > 0);
    QByteArray bytes;
    QVERIFY(media.segment(id, 0, bytes, true));
    QVERIFY(!bytes.isEmpty());
    bool complete = false;
    const QList<int> plan = media.segmentList(&complete);
    QVERIFY(complete);
    QVERIFY(plan.size() > 6);

    // Nobody reads on: the queue fills, and the stream is put aside, holding nothing.
    QTRY_VERIFY_WITH_TIMEOUT(media.isParked(), 120000);
    QTRY_COMPARE_WITH_TIMEOUT(budget.reserved(), qint64(0), 60000);
    QCOMPARE(media.reservedBytes(), qint64(0));
    QCOMPARE(log.messages("media-hls").filter(QStringLiteral("put aside")).size(), 1);
    // The playlist still tells the same plan.
    QCOMPARE(media.segmentList(&complete), plan);

    // Read again further on: taken up there, every later segment made, numbered as told.
    QVERIFY(media.segment(id, 3, bytes, true));
    QVERIFY(!media.isParked());
    QVERIFY(budget.reserved() > 0);
    QByteArray rest = bytes;
    int k = 4;
    for (; media.segment(id, k, bytes, true); ++k)
        rest += bytes;
    QCOMPARE(k, plan.size());
    QCOMPARE(media.segmentList(&complete).size(), plan.size());
    QTemporaryDir folder;
    QFile file(folder.path() + QStringLiteral("/rest.ts"));
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(rest) == rest.size());
    file.close();
    // The pictures from the fourth segment's start to the end: 10 a second.
    const int start = plan.at(0) + plan.at(1) + plan.at(2);
    const int pictures
        = TaroMediaFixtures::probeFrames(file.fileName(), QStringLiteral("v:0")).size();
    QVERIFY2(qAbs(pictures - (90 - start) * 10) <= 2, qPrintable(QString::number(pictures)));
    const QStringList taken = log.messages("media-hls").filter(QStringLiteral("taken up again"));
    QVERIFY2(taken.size() == 1, qPrintable(log.messages("media-hls").join('\n')));
}

void TestMediaBudget::aSlowStreamNobodyReadsIsPutAsideBeforeItsQueueFills()
{
    const QString clip = longSmallClip();
    QVERIFY(!clip.isEmpty());
    TaroRecordingLogger log;
    TaroMediaBudget budget([] { return 64 * kGiB; });
    LiveMedia media(clip);
    media.setMemoryBudget(&budget);
    // Its idle time is up before the first segment is made, as on a machine so busy that the
    // encoder makes a segment slower than a player that left is waited for.
    media.setIdleTime(1);
    QVERIFY(media.lockedSetup(640, 480, "*", {}, 512000, QVariantMap(), nullptr));
    QVERIFY(media.start(0));
    const int id = media.ids().value(0);
    QTRY_VERIFY_WITH_TIMEOUT(media.isParked(), 120000);
    QTRY_COMPARE_WITH_TIMEOUT(budget.reserved(), qint64(0), 60000);
    // Put aside at its first segment, not once its queue was full.
    QCOMPARE(media.droppedSegmentCount(), 1);
    QCOMPARE(log.messages("media-hls").filter(QStringLiteral("put aside")).size(), 1);

    // Read, it is taken up again from the segment asked for.
    media.setIdleTime(120000);
    QByteArray bytes;
    QVERIFY2(media.segment(id, 0, bytes, true), qPrintable(log.messages().join('\n')));
    QVERIFY(!bytes.isEmpty());
    QVERIFY(!media.isParked());
    QVERIFY(budget.reserved() > 0);
}

void TestMediaBudget::aStreamPutAsideIsRefusedBusyWithoutRoom()
{
    const QString clip = longSmallClip();
    QVERIFY(!clip.isEmpty());
    TaroRecordingLogger log;
    qint64 memory = 0;
    TaroMediaBudget budget([&memory] { return memory; });
    LiveMedia media(clip);
    media.setMemoryBudget(&budget);
    media.setIdleTime(kTestIdleMs);
    QVERIFY(media.lockedSetup(640, 480, "*", {}, 512000, QVariantMap(), nullptr));
    // A machine whose share holds this stream and 2 MiB more.
    memory = 2 * (media.streamCost() + 2 * kMiB);
    QCOMPARE(TaroMediaBudget::shareOf(memory), media.streamCost() + 2 * kMiB);
    QVERIFY(media.start(0));
    QTRY_VERIFY_WITH_TIMEOUT(media.isParked(), 120000);
    QTRY_COMPARE_WITH_TIMEOUT(budget.reserved(), qint64(0), 60000);

    const QString other = TaroOwnerScope::accountOwner(QStringLiteral("other"));
    QCOMPARE(budget.reserve(4 * kMiB, 0, other), TaroMediaBudget::Admitted);
    QByteArray bytes;
    QVERIFY(!media.segment(media.ids().value(0), 0, bytes, true));
    QVERIFY(media.wasReadRefused());
    QCOMPARE(media.startAnswer(), int(TaroMediaBudget::Busy));
    QCOMPARE(budget.reserved(), 4 * kMiB);
    budget.release(4 * kMiB, other);
    QVERIFY2(
        media.segment(media.ids().value(0), 0, bytes, true), qPrintable(log.messages().join('\n')));
    QVERIFY(!media.wasReadRefused());
    QVERIFY(!bytes.isEmpty());
}

void TestMediaBudget::aStreamNotPlayedGivesItsReservationBack()
{
    const QString clip = longSmallClip();
    QVERIFY(!clip.isEmpty());
    TaroRecordingLogger log;
    TaroMediaBudget budget([] { return 64 * kGiB; });
    RtpMedia media(clip);
    media.setMemoryBudget(&budget);
    media.setIdleTime(kTestIdleMs);
    QVERIFY(media.lockedSetup(640, 480, "*", {}, 512000, QVariantMap(), nullptr));
    // Made ready by the play command; no PLAY follows.
    QCOMPARE(media.lockedPlay(0), 3.0);
    QVERIFY(budget.reserved() > 0);
    QTRY_VERIFY_WITH_TIMEOUT(media.isParked(), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(budget.reserved(), qint64(0), 60000);
    QCOMPARE(log.messages("media-rtp").filter(QStringLiteral("put aside")).size(), 1);

    // The PLAY that comes at last makes it anew.
    double start = -1;
    double end = -1;
    QVERIFY(media.playRange(&start, &end));
    QVERIFY(!media.isParked());
    QVERIFY(media.running());
    QVERIFY(budget.reserved() > 0);
    media.close();
    QCOMPARE(budget.reserved(), qint64(0));
}

void TestMediaBudget::oneOwnersFillLeavesRoomForAnother()
{
    const QString clip = longSmallClip();
    QVERIFY(!clip.isEmpty());
    qint64 memory = 0;
    TaroMediaBudget budget([&memory] { return memory; });
    std::vector<std::unique_ptr<LiveMedia>> first;
    for (int i = 0; i < 4; ++i) {
        first.emplace_back(new LiveMedia(clip));
        first.back()->setMemoryBudget(&budget);
        first.back()->setIdleTime(kTestIdleMs);
        QVERIFY(first.back()->lockedSetup(640, 480, "*", {}, 512000, QVariantMap(), nullptr));
    }
    LiveMedia second(clip);
    second.setMemoryBudget(&budget);
    QVERIFY(second.lockedSetup(640, 480, "*", {}, 512000, QVariantMap(), nullptr));
    const qint64 cost = second.streamCost();
    // Room for three such streams.
    memory = 6 * cost;
    QCOMPARE(budget.limit(), 3 * cost);

    {
        const TaroOwnerScope owner(TaroOwnerScope::accountOwner(QStringLiteral("first")));
        for (int i = 0; i < 3; ++i)
            QVERIFY(first.at(size_t(i))->start(0));
        QVERIFY(!first.at(3)->start(0));
        QCOMPARE(first.at(3)->startAnswer(), int(TaroMediaBudget::Busy));
    }
    const TaroOwnerScope owner(TaroOwnerScope::accountOwner(QStringLiteral("second")));
    QVERIFY(!second.start(0));
    QCOMPARE(second.startAnswer(), int(TaroMediaBudget::Busy));
    // The first account's clients left without a stop: their streams give their room back.
    QTRY_COMPARE_WITH_TIMEOUT(budget.reserved(), qint64(0), 120000);
    {
        // Back, the first account takes up one of them, but not all while the second waits.
        const TaroOwnerScope back(TaroOwnerScope::accountOwner(QStringLiteral("first")));
        QByteArray bytes;
        QVERIFY(first.at(0)->segment(first.at(0)->ids().value(0), 0, bytes, true));
        QVERIFY(!first.at(1)->segment(first.at(1)->ids().value(0), 0, bytes, true));
        QVERIFY(first.at(1)->wasReadRefused());
    }
    QVERIFY(second.start(0));
    QCOMPARE(budget.reservedBy(TaroOwnerScope::current()), cost);
}

TARO_TEST_MAIN(TestMediaBudget)
#include "tst_mediabudget.moc"
