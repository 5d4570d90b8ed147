#include "av/taroavengine.h"
#include "core/taroownerscope.h"
#include "media/tarohttplivemedia.h"
#include "media/taromediabudget.h"
#include "media/tarortpmedia.h"
#include "media/tarossfmedia.h"
#include "platform/taroheap.h"
#include "platform/taromemory.h"
#include "support/taroheappeak.h"
#include "support/taromediafixtures.h"
#include "support/tarorecordinglogger.h"
#include "support/taroresidentmemory.h"
#include "support/tarotestenv.h"

#include <QtTest>

#include <cmath>
#include <cstring>
#include <memory>
#include <sys/mman.h>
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

class SsfMedia : public TaroSsfMedia
{
public:
    explicit SsfMedia(const QString &path)
        : TaroSsfMedia(QStringLiteral("/Shared/") + QFileInfo(path).fileName(), QFileInfo(path))
    {
    }
    ~SsfMedia() override { shutdown(); }
    TaroMediaSettings &config() { return settings; }
    int rate(int stream) const
    {
        return stream == VideoStream ? settings.videoBitRate : settings.audioBitRate;
    }
};

constexpr qint64 kChunk = 80000000;

// What a player reads of a fragment's times: its sequence number, and each sample's duration
// and composition offset (0 for sound) from the trun box.
struct FragmentTimes
{
    quint32 sequence = 0;
    QList<QPair<qint64, qint64>> samples;
    bool operator==(const FragmentTimes &other) const
    {
        return sequence == other.sequence && samples == other.samples;
    }
    qint64 duration() const
    {
        qint64 total = 0;
        for (const auto &sample : samples)
            total += sample.first;
        return total;
    }
    QString text() const
    {
        return QStringLiteral("#%1: %2 samples, %3")
            .arg(sequence)
            .arg(samples.size())
            .arg(duration());
    }
};

FragmentTimes fragmentTimes(const QByteArray &fragment, bool video)
{
    const auto u32 = [&](int at) {
        return qint64((quint32(quint8(fragment.at(at))) << 24)
            | (quint32(quint8(fragment.at(at + 1))) << 16)
            | (quint32(quint8(fragment.at(at + 2))) << 8) | quint32(quint8(fragment.at(at + 3))));
    };
    FragmentTimes times;
    times.sequence = quint32(u32(20));
    const int count = int(u32(60));
    for (int i = 0; i < count; ++i) {
        if (video)
            times.samples << qMakePair(u32(72 + 12 * i), u32(80 + 12 * i));
        else
            times.samples << qMakePair(u32(68 + 8 * i), qint64(0));
    }
    return times;
}

// The samples of fragments as a stream ffmpeg reads: pictures as Annex B behind the set-up
// the manifest gives, sound as ADTS frames of the manifest's AudioSpecificConfig.
QByteArray elementaryStream(
    const QList<QByteArray> &fragments, bool video, const QByteArray &config)
{
    QByteArray out = video ? config : QByteArray();
    const char startCode[] = { 0, 0, 0, 1 };
    for (const QByteArray &fragment : fragments) {
        const auto u32 = [&](const QByteArray &bytes, int at) {
            return int((quint32(quint8(bytes.at(at))) << 24)
                | (quint32(quint8(bytes.at(at + 1))) << 16)
                | (quint32(quint8(bytes.at(at + 2))) << 8) | quint32(quint8(bytes.at(at + 3))));
        };
        const int count = u32(fragment, 60);
        int at = u32(fragment, 64);
        for (int i = 0; i < count; ++i) {
            const int size = u32(fragment, video ? 72 + 12 * i + 4 : 68 + 8 * i + 4);
            const QByteArray sample = fragment.mid(at, size);
            at += size;
            if (video) {
                for (int unit = 0; unit + 4 <= sample.size();) {
                    const int length = u32(sample, unit);
                    out.append(startCode, 4);
                    out.append(sample.mid(unit + 4, length));
                    unit += 4 + length;
                }
                continue;
            }
            const int objectType = quint8(config.at(0)) >> 3;
            const int rateIndex = ((quint8(config.at(0)) & 7) << 1) | (quint8(config.at(1)) >> 7);
            const int channels = (quint8(config.at(1)) >> 3) & 15;
            const int length = size + 7;
            const char header[7] = { char(0xFF), char(0xF1),
                char(((objectType - 1) << 6) | (rateIndex << 2) | (channels >> 2)),
                char(((channels & 3) << 6) | (length >> 11)), char((length >> 3) & 0xFF),
                char(((length & 7) << 5) | 0x1F), char(0xFC) };
            out.append(header, 7);
            out.append(sample);
        }
    }
    return out;
}

// The CodecPrivateData of the manifest's stream of `type`.
QByteArray privateData(const QByteArray &manifest, const QString &type)
{
    const QRegularExpression pattern(QStringLiteral("Type=\"%1\"[^>]*>\\s*<QualityLevel[^>]*"
                                                    "CodecPrivateData=\"([0-9a-f]*)\"")
                                         .arg(type));
    return QByteArray::fromHex(pattern.match(QString::fromUtf8(manifest)).captured(1).toLatin1());
}

// What ffmpeg decodes of the fragments' samples: the frames, none when it reports an error.
int decodedByFfmpeg(const QList<QByteArray> &fragments, bool video, const QByteArray &config)
{
    static int made = 0;
    const QString file = TaroTest::dataRoot()
        + QStringLiteral("/taken-up-%1.%2").arg(++made).arg(video ? "h264" : "aac");
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly))
        return -1;
    out.write(elementaryStream(fragments, video, config));
    out.close();
    const TaroMediaFixtures::ToolRun run = TaroMediaFixtures::runTool(
        QStringLiteral("ffmpeg"), { "-hide_banner", "-v", "error", "-i", file, "-f", "null", "-" });
    if (run.exitCode != 0 || !run.err.trimmed().isEmpty()) {
        qWarning("ffmpeg: %s", run.err.constData());
        return -1;
    }
    return TaroMediaFixtures::probeFrames(
        file, video ? QStringLiteral("v:0") : QStringLiteral("a:0"))
        .size();
}

// The sound of the fragments as the ffmpeg tool decodes it, one channel of 16-bit samples.
QVector<qint16> soundOf(const QList<QByteArray> &fragments, const QByteArray &config)
{
    static int made = 0;
    const QString file = TaroTest::dataRoot() + QStringLiteral("/sound-%1.aac").arg(++made);
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly))
        return {};
    out.write(elementaryStream(fragments, false, config));
    out.close();
    const TaroMediaFixtures::ToolRun run = TaroMediaFixtures::runTool(QStringLiteral("ffmpeg"),
        { "-hide_banner", "-v", "error", "-i", file, "-ac", "1", "-f", "s16le", "-" });
    if (run.exitCode != 0)
        return {};
    QVector<qint16> samples(run.out.size() / 2);
    memcpy(samples.data(), run.out.constData(), size_t(samples.size()) * 2);
    return samples;
}

// How far two sounds differ where the second lies `lag` samples behind the first: the root of
// the mean square of their difference over that of the first, past their first frames.
double soundDifference(const QVector<qint16> &first, const QVector<qint16> &second, int lag)
{
    const int margin = 4096;
    double difference = 0;
    double level = 0;
    for (int i = margin; i + lag < second.size() - margin && i < first.size() - margin; ++i) {
        const double a = first.at(i);
        const double b = second.at(i + lag);
        difference += (a - b) * (a - b);
        level += a * a;
    }
    return level > 0 ? std::sqrt(difference / level) : 1.0;
}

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
    void whatTheProcessHoldsCountsWhenItIsMore_data();
    void whatTheProcessHoldsCountsWhenItIsMore();
    void memoryNotYetGivenBackHoldsTheNextStart();
    void smallMachinesAdmitTheirViewers_data();
    void smallMachinesAdmitTheirViewers();
    void aReservationCoversWhatTheStreamHolds_data();
    void aReservationCoversWhatTheStreamHolds();
    void aStreamNobodyReadsGivesItsReservationBack();
    void aStreamPutAsideIsRefusedBusyWithoutRoom();
    void aSlowStreamNobodyReadsIsPutAsideBeforeItsQueueFills();
    void aSmoothStreamNobodyReadsGivesItsReservationBack_data();
    void aSmoothStreamNobodyReadsGivesItsReservationBack();
    void aSmoothStreamPutAsideIsRefusedBusyWithoutRoom();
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

void TestMediaBudget::whatTheProcessHoldsCountsWhenItIsMore_data()
{
    // On 1 GiB: 816 MiB for the streams; the process holds the daemon's own 64 besides.
    QTest::addColumn<qint64>("reserved");
    QTest::addColumn<qint64>("held");
    QTest::addColumn<qint64>("asked");
    QTest::addColumn<qint64>("occupied");
    QTest::addColumn<int>("answer");
    const qint64 own = TaroMediaBudget::kDaemonOwnBytes;
    QTest::newRow("held unknown") << 600 * kMiB << qint64(0) << 216 * kMiB << 600 * kMiB
                                  << int(TaroMediaBudget::Admitted);
    QTest::newRow("the daemon's own alone") << qint64(0) << own << 816 * kMiB << qint64(0)
                                            << int(TaroMediaBudget::Admitted);
    QTest::newRow("streams under their reservations")
        << 600 * kMiB << own + 400 * kMiB << 216 * kMiB << 600 * kMiB
        << int(TaroMediaBudget::Admitted);
    QTest::newRow("streams under their reservations, one byte over")
        << 600 * kMiB << own + 400 * kMiB << 216 * kMiB + 1 << 600 * kMiB
        << int(TaroMediaBudget::Busy);
    // Streams put aside gave their reservations back, not yet their memory.
    QTest::newRow("given back, still held") << qint64(0) << own + 700 * kMiB << 200 * kMiB
                                            << 700 * kMiB << int(TaroMediaBudget::Busy);
    QTest::newRow("given back, what is left fits")
        << qint64(0) << own + 700 * kMiB << 116 * kMiB << 700 * kMiB
        << int(TaroMediaBudget::Admitted);
    QTest::newRow("streams over their reservations")
        << 400 * kMiB << own + 500 * kMiB << 400 * kMiB << 500 * kMiB
        << int(TaroMediaBudget::Busy);
}

void TestMediaBudget::whatTheProcessHoldsCountsWhenItIsMore()
{
    QFETCH(qint64, reserved);
    QFETCH(qint64, held);
    QFETCH(qint64, asked);
    QFETCH(qint64, occupied);
    QFETCH(int, answer);
    // The streams reserved while they held nothing yet, then grew to what they hold.
    qint64 now = TaroMediaBudget::kDaemonOwnBytes;
    TaroMediaBudget budget([] { return kGiB; }, [&now] { return now; });
    QCOMPARE(budget.limit(), 816 * kMiB);
    if (reserved > 0)
        QCOMPARE(budget.reserve(reserved), TaroMediaBudget::Admitted);
    now = held;
    QCOMPARE(budget.occupied(), occupied);
    QCOMPARE(int(budget.check(asked)), answer);
    QCOMPARE(int(budget.reserve(asked)), answer);
    QCOMPARE(budget.reserved(), reserved + (answer == TaroMediaBudget::Admitted ? asked : 0));
}

// With what the process really holds: memory a stream let go of, though not yet given back to
// the system, keeps the next start out until it is.
void TestMediaBudget::memoryNotYetGivenBackHoldsTheNextStart()
{
    constexpr qint64 kLeft = 300 * kMiB;
    const qint64 before = anonymousResidentBytes();
    QVERIFY(before > 0);
    // A machine whose streams' share is what the process holds now beyond the daemon's own,
    // and 200 MiB more.
    const qint64 target = qMax<qint64>(0, before - TaroMediaBudget::kDaemonOwnBytes) + 200 * kMiB;
    qint64 machine = target;
    while (TaroMediaBudget::shareOf(machine) < target)
        machine += kMiB;
    TaroMediaBudget budget([machine] { return machine; }, anonymousResidentBytes);
    const qint64 room = budget.limit() - qMax<qint64>(0, before - TaroMediaBudget::kDaemonOwnBytes);
    QVERIFY2(room >= 150 * kMiB && room < kLeft,
        qPrintable(QStringLiteral("room %1 MiB").arg(room / kMiB)));
    QCOMPARE(budget.check(150 * kMiB), TaroMediaBudget::Admitted);
    // Mapped by hand: what any allocator would keep of it is not the question here.
    void *left = mmap(nullptr, size_t(kLeft), PROT_READ | PROT_WRITE,
        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    QVERIFY(left != MAP_FAILED);
    std::memset(left, 1, size_t(kLeft));
    QCOMPARE(budget.reserved(), qint64(0));
    QCOMPARE(budget.check(150 * kMiB), TaroMediaBudget::Busy);
    QVERIFY(budget.occupied() >= kLeft - TaroMediaBudget::kDaemonOwnBytes);
    QCOMPARE(munmap(left, size_t(kLeft)), 0);
    QCOMPARE(budget.reserve(150 * kMiB), TaroMediaBudget::Admitted);
}

void TestMediaBudget::smallMachinesAdmitTheirViewers_data()
{
    QTest::addColumn<qint64>("memory");
    QTest::addColumn<int>("viewers");
    QTest::newRow("2 GiB: four") << 2 * kGiB << 4;
    QTest::newRow("1 GiB: two") << kGiB << 2;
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
        const TaroOwnerScope owner(TaroOwnerScope::accountOwner(QString::number(i)));
        // What a start would reserve: its encoder's usual look-ahead, or the short one when
        // only that fits.
        const int answer = media.back()->lockedAdmission(false, &cost);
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
    // The machine's share holds the stream only with its encoder's short look-ahead.
    QTest::addColumn<bool>("shortLookAhead");
    QTest::newRow("720p at the top of the ladder")
        << QSize(1280, 720) << QSize(1280, 720) << 10240000 << false;
    QTest::newRow("720p at the top of the ladder, short of memory")
        << QSize(1280, 720) << QSize(1280, 720) << 10240000 << true;
    QTest::newRow("720p to a phone in three variants")
        << QSize(1280, 720) << QSize(800, 480) << 512000 << false;
    QTest::newRow("720p to a phone in three variants, short of memory")
        << QSize(1280, 720) << QSize(800, 480) << 512000 << true;
}

void TestMediaBudget::aReservationCoversWhatTheStreamHolds()
{
    QFETCH(QSize, size);
    QFETCH(QSize, screen);
    QFETCH(int, bandwidth);
    QFETCH(bool, shortLookAhead);
    const QString clip = filmClip(size, 12);
    QVERIFY(!clip.isEmpty());
    qint64 machine = 64 * kGiB;
    TaroMediaBudget budget([&machine] { return machine; });
    LiveMedia media(clip);
    media.setMemoryBudget(&budget);
    QVERIFY(media.lockedSetup(
        screen.width(), screen.height(), "*", {}, bandwidth, QVariantMap(), nullptr));
    const qint64 usual = media.streamCost();
    const qint64 reserved = shortLookAhead ? media.shortLookAheadCost() : usual;
    QVERIFY(reserved <= usual);
    if (shortLookAhead) {
        for (machine = reserved; TaroMediaBudget::shareOf(machine) < reserved;)
            machine += kMiB;
        budget.setMemoryFact([machine] { return machine; });
        QVERIFY2(budget.limit() < usual,
            qPrintable(QStringLiteral("%1 of %2").arg(budget.limit()).arg(usual)));
    }

    // What counts against the machine is what the stream keeps resident. A sanitizer build's
    // resident size holds the sanitizer's own shadow and quarantine: there the heap's count
    // stands for it, which also counts what x264 allocates and never touches (a quarter more
    // at the top of the ladder, measured in a Release build).
    const bool sanitized = TaroHeapPeak::sanitized();
    // What the rows before freed and the allocator kept would be taken again unseen.
    returnFreeHeap();
    QVERIFY(TaroResidentMemory::resetPeak());
    const qint64 before = TaroResidentMemory::current();
    QVERIFY(before > 0);
    TaroHeapPeak heap;
    QVERIFY(media.start(0));
    QCOMPARE(media.reservedBytes(), reserved);
    // Left unread until its queue is full or its end made: the most a stream holds.
    QTRY_VERIFY_WITH_TIMEOUT(media.isFinished() || media.queuedSegmentCount() > 4, 300000);
    QByteArray bytes;
    QByteArray first;
    for (int k = 0; media.segment(media.ids().value(0), k, bytes, true); ++k) {
        if (k == 0)
            first = bytes;
    }
    QVERIFY(media.isFinished());
    heap.stop();
    // The encoder looked as far ahead as it was reserved for (x264 writes its settings into
    // the stream).
    const QByteArray lookAhead = QByteArray(" rc_lookahead=")
        + QByteArray::number(shortLookAhead ? TaroNetMedia::kShortLookAhead : 20) + ' ';
    QVERIFY(first.contains(lookAhead));
    const qint64 held = sanitized ? heap.grown() : TaroResidentMemory::peak() - before;
    const qint64 bound = sanitized ? reserved * 5 / 4 : reserved;
    const QString figures = QStringLiteral("reserved %1 MiB, held %2 MiB (%3)")
                                .arg(reserved / double(kMiB), 0, 'f', 1)
                                .arg(held / double(kMiB), 0, 'f', 1)
                                .arg(sanitized ? "heap" : "resident");
    qInfo("%s", qPrintable(figures));
    QVERIFY2(held > 0 && held <= bound, qPrintable(figures));
    // Not much more either: the parts' bounds, for a busier scene and other sources. A row
    // after one of the same size takes again what the allocator and the thread stacks kept of
    // it, unseen by the resident peak, so this is asked of the usual look-ahead alone.
    if (!shortLookAhead)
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
    // What another takes meanwhile leaves no room even with the short look-ahead.
    const qint64 taken = media.streamCost() - media.shortLookAheadCost() + 4 * kMiB;
    QVERIFY(media.start(0));
    QTRY_VERIFY_WITH_TIMEOUT(media.isParked(), 120000);
    QTRY_COMPARE_WITH_TIMEOUT(budget.reserved(), qint64(0), 60000);

    const QString other = TaroOwnerScope::accountOwner(QStringLiteral("other"));
    QCOMPARE(budget.reserve(taken, 0, other), TaroMediaBudget::Admitted);
    QByteArray bytes;
    QVERIFY(!media.segment(media.ids().value(0), 0, bytes, true));
    QVERIFY(media.wasReadRefused());
    QCOMPARE(media.startAnswer(), int(TaroMediaBudget::Busy));
    QCOMPARE(budget.reserved(), taken);
    budget.release(taken, other);
    QVERIFY2(
        media.segment(media.ids().value(0), 0, bytes, true), qPrintable(log.messages().join('\n')));
    QVERIFY(!media.wasReadRefused());
    QVERIFY(!bytes.isEmpty());
}

void TestMediaBudget::aSmoothStreamNobodyReadsGivesItsReservationBack_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("takenUpAt");
    QTest::newRow("baseline, taken up at chunk 3") << 1000000 << 3;
    // From 4 Mbit/s the high profile, whose pictures are shown their reordering late.
    QTest::newRow("high profile, taken up at chunk 6") << 4500000 << 6;
}

// Put aside and taken up again, a Smooth Streaming stream gives its reader the fragments an
// uninterrupted one gives: numbered, timed and holding the pictures and sound the same.
void TestMediaBudget::aSmoothStreamNobodyReadsGivesItsReservationBack()
{
    QFETCH(int, rate);
    QFETCH(int, takenUpAt);
    const QString clip = longSmallClip();
    QVERIFY(!clip.isEmpty());
    const QList<int> streams { TaroSsfMedia::VideoStream, TaroSsfMedia::AudioStream };
    TaroMediaBudget budget([] { return 64 * kGiB; });

    // The fragments of the same stream read through without a pause.
    QList<FragmentTimes> whole[2];
    QList<QByteArray> wholeBytes[2];
    QByteArray manifest;
    {
        SsfMedia media(clip);
        media.setMemoryBudget(&budget);
        QVERIFY(media.lockedSetup(640, 480, "*", {}, 512000, QVariantMap(), nullptr));
        media.config().videoBitRate = rate;
        QVERIFY(media.start(0));
        manifest = media.manifest();
        const qint64 chunks = TaroSsfMedia::chunkCount(
            TaroSsfMedia::presentationDuration(media.streamDuration() - media.streamStartTime()));
        QVERIFY(chunks > takenUpAt + 2);
        for (qint64 k = 0; k < chunks; ++k) {
            for (const int stream : streams) {
                QByteArray bytes;
                QVERIFY(media.fragment(stream, media.rate(stream), k * kChunk, bytes, true));
                whole[stream] << fragmentTimes(bytes, stream == TaroSsfMedia::VideoStream);
                wholeBytes[stream] << bytes;
            }
        }
    }
    QCOMPARE(budget.reserved(), qint64(0));

    TaroRecordingLogger log;
    SsfMedia media(clip);
    media.setMemoryBudget(&budget);
    media.setIdleTime(kTestIdleMs);
    QVERIFY(media.lockedSetup(640, 480, "*", {}, 512000, QVariantMap(), nullptr));
    media.config().videoBitRate = rate;
    QVERIFY(media.start(0));
    QCOMPARE(media.manifest(), manifest);
    QVERIFY(budget.reserved() > 0);
    for (const int stream : streams) {
        QByteArray bytes;
        QVERIFY(media.fragment(stream, media.rate(stream), 0, bytes, true));
        QCOMPARE(fragmentTimes(bytes, stream == TaroSsfMedia::VideoStream), whole[stream].at(0));
    }

    // Nobody reads on: the store fills, and the stream is put aside, holding nothing.
    QTRY_VERIFY_WITH_TIMEOUT(media.isParked(), 120000);
    QTRY_COMPARE_WITH_TIMEOUT(budget.reserved(), qint64(0), 60000);
    QCOMPARE(media.reservedBytes(), qint64(0));
    QCOMPARE(log.messages("media-ssf").filter(QStringLiteral("put aside")).size(), 1);
    // The manifest stays as it was.
    QCOMPARE(media.manifest(), manifest);
    QVERIFY(media.isParked());

    // Read again further on, the picture first, the sound a chunk behind it as players fetch
    // them: taken up there, and every later fragment as the uninterrupted stream has it.
    QByteArray bytes;
    QVERIFY(media.fragment(TaroSsfMedia::VideoStream, rate, takenUpAt * kChunk, bytes, true));
    QVERIFY(!media.isParked());
    QVERIFY(budget.reserved() > 0);
    QList<FragmentTimes> read[2];
    QList<QByteArray> readBytes[2];
    read[TaroSsfMedia::VideoStream] << fragmentTimes(bytes, true);
    readBytes[TaroSsfMedia::VideoStream] << bytes;
    const int audioRate = media.rate(TaroSsfMedia::AudioStream);
    QVERIFY2(
        media.fragment(TaroSsfMedia::AudioStream, audioRate, (takenUpAt - 1) * kChunk, bytes, true),
        qPrintable(log.messages("media-ssf").join('\n')));
    read[TaroSsfMedia::AudioStream] << fragmentTimes(bytes, false);
    readBytes[TaroSsfMedia::AudioStream] << bytes;
    for (int k = takenUpAt; k < whole[0].size(); ++k) {
        for (const int stream : streams) {
            if (k == takenUpAt && stream == TaroSsfMedia::VideoStream) {
                // Asked again: the sound's reader took the stream up a chunk earlier.
                QVERIFY(media.fragment(stream, rate, k * kChunk, bytes, true));
                read[stream][0] = fragmentTimes(bytes, true);
                readBytes[stream][0] = bytes;
                continue;
            }
            QVERIFY2(media.fragment(stream, media.rate(stream), k * kChunk, bytes, true),
                qPrintable(QStringLiteral("chunk %1 of stream %2").arg(k).arg(stream)));
            read[stream] << fragmentTimes(bytes, stream == TaroSsfMedia::VideoStream);
            readBytes[stream] << bytes;
        }
    }
    const QList<FragmentTimes> expected[2]
        = { whole[0].mid(takenUpAt), whole[1].mid(takenUpAt - 1) };
    for (const int stream : streams) {
        QCOMPARE(read[stream].size(), expected[stream].size());
        for (int i = 0; i < read[stream].size(); ++i) {
            QVERIFY2(read[stream].at(i) == expected[stream].at(i),
                qPrintable(QStringLiteral("stream %1, fragment %2: %3, uninterrupted %4")
                               .arg(stream)
                               .arg(i)
                               .arg(read[stream].at(i).text(), expected[stream].at(i).text())));
        }
    }
    // The ffmpeg tool decodes what was read after the pause as it decodes the same fragments
    // of the uninterrupted stream: every picture and every sound frame, without an error.
    const int skipped[2] = { takenUpAt, takenUpAt - 1 };
    for (const int stream : streams) {
        const bool video = stream == TaroSsfMedia::VideoStream;
        const QByteArray config = privateData(manifest, video ? "video" : "audio");
        QVERIFY(!config.isEmpty());
        const int frames = decodedByFfmpeg(readBytes[stream], video, config);
        const int expected
            = decodedByFfmpeg(wholeBytes[stream].mid(skipped[stream]), video, config);
        qInfo("stream %d: ffmpeg decodes %d frames after the pause, %d uninterrupted", stream,
            frames, expected);
        QVERIFY(expected > 0);
        QCOMPARE(frames, expected);
    }
    // The sound taken up lies where it lay: in the tone's phase within a millisecond, and not
    // a frame of sound off (a tone tells where within its period only, and a frame is no whole
    // number of its periods).
    const QByteArray soundConfig = privateData(manifest, "audio");
    const QVector<qint16> heard = soundOf(readBytes[TaroSsfMedia::AudioStream], soundConfig);
    const QVector<qint16> uninterrupted
        = soundOf(wholeBytes[TaroSsfMedia::AudioStream].mid(takenUpAt - 1), soundConfig);
    QVERIFY(heard.size() > 48000 && heard.size() == uninterrupted.size());
    const QVector<qint16> window = uninterrupted.mid(0, 30000);
    const int kMillisecond = 48;
    const int kSoundFrame = 1024;
    int lag = 0;
    for (int other = -kMillisecond; other <= kMillisecond; ++other) {
        if (soundDifference(window, heard, other) < soundDifference(window, heard, lag))
            lag = other;
    }
    const double difference = soundDifference(window, heard, lag);
    const double frameOff = qMin(soundDifference(window, heard, lag - kSoundFrame),
        soundDifference(window, heard, lag + kSoundFrame));
    qInfo("the sound taken up lies %d samples from the uninterrupted one's, differing there by "
          "%.3f of its level, a frame off by %.3f",
        lag, difference, frameOff);
    QVERIFY2(difference < 0.1 && frameOff > 0.5,
        qPrintable(QStringLiteral("%1 samples: %2, a frame off %3")
                       .arg(lag)
                       .arg(difference)
                       .arg(frameOff)));
    QCOMPARE(media.manifest(), manifest);
    const QStringList taken = log.messages("media-ssf").filter(QStringLiteral("taken up again"));
    QVERIFY2(taken.size() == 2, qPrintable(log.messages("media-ssf").join('\n')));
    media.close();
    QCOMPARE(budget.reserved(), qint64(0));
}

void TestMediaBudget::aSmoothStreamPutAsideIsRefusedBusyWithoutRoom()
{
    const QString clip = longSmallClip();
    QVERIFY(!clip.isEmpty());
    TaroRecordingLogger log;
    qint64 memory = 0;
    TaroMediaBudget budget([&memory] { return memory; });
    SsfMedia media(clip);
    media.setMemoryBudget(&budget);
    media.setIdleTime(kTestIdleMs);
    QVERIFY(media.lockedSetup(640, 480, "*", {}, 512000, QVariantMap(), nullptr));
    // A machine whose share holds this stream and 2 MiB more.
    memory = 2 * (media.streamCost() + 2 * kMiB);
    QCOMPARE(TaroMediaBudget::shareOf(memory), media.streamCost() + 2 * kMiB);
    // What another takes meanwhile leaves no room even with the short look-ahead.
    const qint64 taken = media.streamCost() - media.shortLookAheadCost() + 4 * kMiB;
    QVERIFY(media.start(0));
    const QByteArray manifest = media.manifest();
    QTRY_VERIFY_WITH_TIMEOUT(media.isParked(), 120000);
    QTRY_COMPARE_WITH_TIMEOUT(budget.reserved(), qint64(0), 60000);

    const QString other = TaroOwnerScope::accountOwner(QStringLiteral("other"));
    QCOMPARE(budget.reserve(taken, 0, other), TaroMediaBudget::Admitted);
    const int rate = media.rate(TaroSsfMedia::VideoStream);
    QByteArray bytes;
    QVERIFY(!media.fragment(TaroSsfMedia::VideoStream, rate, 2 * kChunk, bytes, true));
    QVERIFY(media.wasReadRefused());
    QVERIFY(media.isParked());
    QCOMPARE(media.startAnswer(), int(TaroMediaBudget::Busy));
    QCOMPARE(budget.reserved(), taken);
    QCOMPARE(media.manifest(), manifest);
    // A read the budget did not refuse is answered as before: no such bit rate.
    QVERIFY(!media.fragment(TaroSsfMedia::VideoStream, rate + 1, 2 * kChunk, bytes, true));
    QVERIFY(!media.wasReadRefused());
    budget.release(taken, other);
    QVERIFY2(media.fragment(TaroSsfMedia::VideoStream, rate, 2 * kChunk, bytes, true),
        qPrintable(log.messages().join('\n')));
    QVERIFY(!media.wasReadRefused());
    QVERIFY(!bytes.isEmpty());
    QCOMPARE(fragmentTimes(bytes, true).sequence, quint32(3));
    QCOMPARE(fragmentTimes(bytes, true).duration(), kChunk);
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
