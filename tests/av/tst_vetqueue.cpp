#include "av/taroavchildvetter.h"
#include "av/taroavvetqueue.h"
#include "core/tarolongwait.h"
#include "core/taroownerscope.h"
#include "support/tarotestenv.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QScopeGuard>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace {

const QString kAlice = TaroOwnerScope::accountOwner(QStringLiteral("alice"));
const QString kBob = TaroOwnerScope::accountOwner(QStringLiteral("bob"));
const QString kCarol = TaroOwnerScope::accountOwner(QStringLiteral("carol"));

// Order in which takers got their places.
std::atomic<int> g_grants { 0 };

// A thread that takes a place for an owner and keeps it until told to give it back.
class Taker
{
public:
    Taker(TaroAvVetQueue *queue, const QString &owner)
        : m_queue(queue)
        , m_owner(owner)
    {
        m_thread.reset(QThread::create([this] {
            if (!m_queue->acquire(m_owner, [this] { return m_stop.load(); }))
                return;
            m_rank = g_grants++;
            m_placed = true;
            while (!m_done.load())
                QThread::msleep(1);
            m_queue->release(m_owner);
        }));
        m_thread->start();
    }
    ~Taker()
    {
        m_stop = true;
        m_done = true;
        m_thread->wait();
    }
    QString owner() const { return m_owner; }
    bool placed() const { return m_placed.load(); }
    int rank() const { return m_rank.load(); }
    void giveBack() { m_done = true; }
    void stop() { m_stop = true; }
    bool ended(int timeout) { return m_thread->wait(timeout); }

private:
    TaroAvVetQueue *m_queue;
    const QString m_owner;
    std::unique_ptr<QThread> m_thread;
    std::atomic<bool> m_stop { false };
    std::atomic<bool> m_done { false };
    std::atomic<bool> m_placed { false };
    std::atomic<int> m_rank { -1 };
};

// Shell stand-in for the vetting program: a file whose name holds "slow" is vetted until a file
// beside it named after it with ".go" appears, any other at once; every file passes.
const char kStandIn[]
    = "case \"$1\" in *slow*) while [ ! -e \"$1.go\" ]; do sleep 0.02; done;; esac; exit 0";

// The same, but the slow files work (CPU) while they wait.
const char kWorkingStandIn[]
    = "case \"$1\" in *slow*) while [ ! -e \"$1.go\" ]; do :; done;; esac; exit 0";

// Children at once of the stand-in vetters: as many as a small machine runs.
constexpr int kStandInPlaces = 2;
// Slow files one owner asks for at once: more than a child's places, as an app's grid asks.
constexpr int kSlowFiles = 6;

std::shared_ptr<TaroAvChildVetter> standInVetter(
    int places = kStandInPlaces, const char *script = kStandIn)
{
    return std::make_shared<TaroAvChildVetter>(QStringLiteral("/bin/sh"),
        QStringList { QStringLiteral("-c"), QLatin1String(script), QStringLiteral("sh") },
        places);
}

QString makeFile(const QString &name)
{
    const QString folder = TaroTest::dataRoot() + QStringLiteral("/vetqueue");
    QDir().mkpath(folder);
    const QString path = folder + QLatin1Char('/') + name;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write("media") != 5)
        return QString();
    return path;
}

// A request's vetting on a thread of its own, for an owner, until it has its verdict or its
// client leaves.
class Request
{
public:
    Request(
        const std::shared_ptr<TaroAvChildVetter> &vetter, const QString &owner, const QString &path)
    {
        m_thread.reset(QThread::create([this, vetter, owner, path] {
            const TaroOwnerScope scope(owner);
            m_verdict = vetter->vet(
                path, [this] { return m_gone.load(); }, nullptr);
        }));
        m_thread->start();
    }
    ~Request()
    {
        m_gone = true;
        m_thread->wait();
    }
    bool answered(int timeout) { return m_thread->wait(timeout); }
    void leave() { m_gone = true; }
    int verdict() const { return m_verdict.load(); }

private:
    std::unique_ptr<QThread> m_thread;
    std::atomic<bool> m_gone { false };
    std::atomic<int> m_verdict { -1 };
};

// Notes what a vetting lends of its thread.
class CountingHost : public TaroLongWait::Host
{
public:
    void lendThread() override
    {
        ++lent;
        lending = true;
    }
    void reclaimThread() override
    {
        ++reclaimed;
        lending = false;
    }
    int lent = 0;
    int reclaimed = 0;
    bool lending = false;
};

} // namespace

class TestVetQueue : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void admitsWithinItsOwnersLimits_data();
    void admitsWithinItsOwnersLimits();
    void keepsAPlaceFromALoneOwner_data();
    void keepsAPlaceFromALoneOwner();
    void givesAFreedPlaceToTheOwnerRunningFewest();
    void takesOwnersInTurn();
    void givesUpAWaitWhenItsClientLeaves();
    void givesAPlaceGivenUpToAFreshVetting();
    void runsTheSlowLaneWhenNoFreshVettingWaits();
    void queuesAnOwnersFilesInItsOwnLine();
    void givesALongVettingsPlaceToANewFile();
    void turnsAwayOnlyAFlood();
    void servesAnotherOwnerBesideOnesFullShare();
    void leavesNothingCountedWhenClientsLeave();
    void lendsItsThreadOnlyWhileItWaits();
};

void TestVetQueue::admitsWithinItsOwnersLimits_data()
{
    // What is in already ("owner/file", a leading "-" for one that left), then the request.
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QString>("owner");
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("admitted");

    const QString a = QStringLiteral("alice");
    QTest::newRow("first") << QStringList() << a << "f1" << true;
    QStringList grid;
    for (int i = 0; i < 16; ++i)
        grid << QStringLiteral("alice/f%1").arg(i);
    QTest::newRow("an app's grid") << grid << a << "f16" << true;
    QTest::newRow("a file in already") << grid << a << "f2" << true;
    QStringList flood;
    for (int i = 0; i < TaroAvVetQueue::kOwnerRequests; ++i)
        flood << QStringLiteral("alice/f%1").arg(i % 40);
    QTest::newRow("a flood") << flood << a << "f1" << false;
    QTest::newRow("another file past a flood") << flood << a << "f99" << false;
    QTest::newRow("another owner beside it") << flood << "bob"
                                             << "f1" << true;
    QTest::newRow("after one left") << (QStringList(flood) << "-alice/f1") << a << "f99" << true;
    QStringList many;
    for (int i = 0; i < TaroAvVetQueue::kOwnerRequests + 20; ++i)
        many << QStringLiteral("/f%1").arg(i);
    QTest::newRow("the server's own work") << many << QString() << "f99" << true;
}

void TestVetQueue::admitsWithinItsOwnersLimits()
{
    QFETCH(QStringList, before);
    QFETCH(QString, owner);
    QFETCH(QString, file);
    QFETCH(bool, admitted);
    TaroAvVetQueue queue(4);
    for (QString entry : before) {
        const bool leaving = entry.startsWith(QLatin1Char('-'));
        if (leaving)
            entry.remove(0, 1);
        const QString who = entry.section(QLatin1Char('/'), 0, 0);
        const QString what = entry.section(QLatin1Char('/'), 1);
        if (leaving)
            queue.leave(who, what);
        else
            QVERIFY(queue.enter(who, what));
    }
    const int requests = queue.requestsOf(owner);
    QCOMPARE(queue.enter(owner, file), admitted);
    // A refusal counts nothing.
    QCOMPARE(queue.requestsOf(owner), requests + (admitted ? 1 : 0));
}

void TestVetQueue::keepsAPlaceFromALoneOwner_data()
{
    QTest::addColumn<int>("places");
    QTest::addColumn<int>("held");
    QTest::newRow("one") << 1 << 1;
    QTest::newRow("two") << 2 << 1;
    QTest::newRow("four") << 4 << 3;
    QTest::newRow("eight") << 8 << 7;
}

void TestVetQueue::keepsAPlaceFromALoneOwner()
{
    QFETCH(int, places);
    QFETCH(int, held);
    TaroAvVetQueue queue(places);
    std::vector<std::unique_ptr<Taker>> alice;
    for (int i = 0; i < places; ++i)
        alice.push_back(std::make_unique<Taker>(&queue, kAlice));
    QTRY_COMPARE(queue.runningFor(kAlice), held);
    QTRY_COMPARE(queue.waiting(), places - held);
    // Another owner takes the place kept, at once.
    Taker bob(&queue, kBob);
    if (held < places)
        QTRY_VERIFY(bob.placed());
    QCOMPARE(queue.runningFor(kAlice), held);
}

void TestVetQueue::givesAFreedPlaceToTheOwnerRunningFewest()
{
    // Alice holds two of three places and waits for five more; Bob holds the third; Carol
    // comes last. The first place freed goes to Carol, who runs none, then Alice and Bob take
    // turns as they run as many.
    TaroAvVetQueue queue(3);
    std::vector<std::unique_ptr<Taker>> alice;
    for (int i = 0; i < 7; ++i)
        alice.push_back(std::make_unique<Taker>(&queue, kAlice));
    QTRY_COMPARE(queue.runningFor(kAlice), 2);
    Taker bob(&queue, kBob);
    QTRY_VERIFY(bob.placed());
    Taker bobAgain(&queue, kBob);
    Taker carol(&queue, kCarol);
    QTRY_COMPARE(queue.waiting(), 7);
    Taker *first = nullptr;
    for (auto &taker : alice) {
        if (taker->placed()) {
            first = taker.get();
            break;
        }
    }
    QVERIFY(first);
    first->giveBack();
    QTRY_VERIFY(carol.placed());
    QCOMPARE(queue.runningFor(kAlice), 1);
    QVERIFY(!bobAgain.placed());
    // Bob's own place ends: his next file goes before Alice's, who runs as many and had her
    // turn first.
    bob.giveBack();
    QTRY_VERIFY(bobAgain.placed());
    QCOMPARE(queue.runningFor(kAlice), 1);
    QCOMPARE(queue.running(), 3);
}

void TestVetQueue::takesOwnersInTurn()
{
    // One place, three owners with files waiting: it goes round them, not down one owner's
    // list.
    TaroAvVetQueue queue(1);
    Taker holder(&queue, QString());
    QTRY_VERIFY(holder.placed());
    std::vector<std::unique_ptr<Taker>> takers;
    for (const QString &owner : { kAlice, kAlice, kAlice, kBob, kCarol, kBob }) {
        takers.push_back(std::make_unique<Taker>(&queue, owner));
        QTRY_COMPARE(queue.waiting(), int(takers.size()));
    }
    const int first = holder.rank() + 1;
    Taker *current = &holder;
    QStringList owners;
    for (size_t round = 0; round < takers.size(); ++round) {
        current->giveBack();
        const int rank = first + int(round);
        Taker *next = nullptr;
        QDeadlineTimer deadline(10000);
        while (!next && !deadline.hasExpired()) {
            for (auto &taker : takers) {
                if (taker->rank() == rank)
                    next = taker.get();
            }
            QThread::msleep(1);
        }
        QVERIFY2(next, "a freed place went to nobody");
        owners << next->owner();
        current = next;
    }
    QCOMPARE(owners, QStringList({ kAlice, kBob, kCarol, kAlice, kBob, kAlice }));
}

void TestVetQueue::givesUpAWaitWhenItsClientLeaves()
{
    TaroAvVetQueue queue(1);
    Taker holder(&queue, kAlice);
    QTRY_VERIFY(holder.placed());
    Taker leaving(&queue, kBob);
    Taker staying(&queue, kCarol);
    QTRY_COMPARE(queue.waiting(), 2);
    QElapsedTimer clock;
    clock.start();
    leaving.stop();
    QVERIFY(leaving.ended(5000));
    QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(!leaving.placed());
    QCOMPARE(queue.waiting(), 1);
    QCOMPARE(queue.runningFor(kBob), 0);
    // The place goes on to the one still waiting.
    holder.giveBack();
    QTRY_VERIFY(staying.placed());
    QCOMPARE(queue.running(), 1);
}

void TestVetQueue::givesAPlaceGivenUpToAFreshVetting()
{
    // One place, held by Alice's vetting past what ordinary files take; Bob's fresh one waits.
    // She is told to give it up once, for him; she then waits in the slow lane behind him.
    TaroAvVetQueue queue(1);
    QVERIFY(!queue.yieldsTo(kAlice)); // nothing waits
    Taker alice(&queue, kAlice);
    QTRY_VERIFY(alice.placed());
    Taker bob(&queue, kBob);
    QTRY_COMPARE(queue.waiting(), 1);
    QVERIFY(queue.yieldsTo(kAlice));
    QVERIFY(!queue.yieldsTo(kAlice)); // promised already
    queue.release(kAlice, TaroAvVetQueue::Fresh, true);
    QTRY_VERIFY(bob.placed());
    std::atomic<bool> again { false };
    std::unique_ptr<QThread> slow(QThread::create([&] {
        if (queue.acquire(kAlice, {}, TaroAvVetQueue::Slow)) {
            again = true;
            queue.release(kAlice, TaroAvVetQueue::Slow);
        }
    }));
    slow->start();
    QTRY_COMPARE(queue.waitingSlow(), 1);
    QVERIFY(!again.load());
    // A slow vetting is given up for nobody.
    QVERIFY(!queue.yieldsTo(kBob));
    bob.giveBack();
    QVERIFY(slow->wait(10000));
    QVERIFY(again.load());
    QCOMPARE(queue.waiting(), 0);
    QCOMPARE(queue.running(), 0);
}

void TestVetQueue::runsTheSlowLaneWhenNoFreshVettingWaits()
{
    // Three places: the slow lane takes two at most and a fresh vetting goes before it.
    TaroAvVetQueue queue(3);
    Taker holder(&queue, QString());
    QTRY_VERIFY(holder.placed());
    std::atomic<int> slowPlaced { 0 };
    std::atomic<bool> done { false };
    std::vector<std::unique_ptr<QThread>> slow;
    for (const QString &owner : { kAlice, kBob, kCarol }) {
        slow.emplace_back(QThread::create([&, owner] {
            if (!queue.acquire(owner, [&] { return done.load(); }, TaroAvVetQueue::Slow))
                return;
            ++slowPlaced;
            while (!done.load())
                QThread::msleep(1);
            queue.release(owner, TaroAvVetQueue::Slow);
        }));
        slow.back()->start();
    }
    const auto end = qScopeGuard([&] {
        done = true;
        for (auto &thread : slow)
            thread->wait();
    });
    QTRY_COMPARE(slowPlaced.load(), 2);
    QCOMPARE(queue.waitingSlow(), 1);
    QCOMPARE(queue.running(), 3);
    // The holder's place is not the third slow one's: it stays for a fresh vetting, which
    // takes it at once.
    holder.giveBack();
    QTRY_COMPARE(queue.running(), 2);
    QCOMPARE(slowPlaced.load(), 2);
    QCOMPARE(queue.waitingSlow(), 1);
    Taker fresh(&queue, kCarol);
    QTRY_VERIFY(fresh.placed());
    QCOMPARE(slowPlaced.load(), 2);
}

void TestVetQueue::queuesAnOwnersFilesInItsOwnLine()
{
    // Alice asks for more slow files than there are places: none is turned away, they wait in
    // her line while one place is hers, and every one is vetted once they can be.
    auto vetter = standInVetter();
    std::vector<std::unique_ptr<Request>> slow;
    for (int i = 0; i < kSlowFiles; ++i) {
        const QString path = makeFile(QStringLiteral("line-slow%1.mkv").arg(i));
        QVERIFY(!path.isEmpty());
        slow.push_back(std::make_unique<Request>(vetter, kAlice, path));
    }
    QTRY_COMPARE_WITH_TIMEOUT(vetter->queue().requestsOf(kAlice), kSlowFiles, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(vetter->childrenStarted(), kStandInPlaces - 1, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(
        vetter->queue().waiting(), kSlowFiles - (kStandInPlaces - 1), 20000);
    for (auto &request : slow)
        QVERIFY(!request->answered(0));
    for (int i = 0; i < kSlowFiles; ++i)
        QVERIFY(!makeFile(QStringLiteral("line-slow%1.mkv.go").arg(i)).isEmpty());
    for (auto &request : slow) {
        QVERIFY(request->answered(20000));
        QCOMPARE(request->verdict(), int(TaroAvVetter::Passed));
    }
    QCOMPARE(vetter->queue().requestsOf(kAlice), 0);
}

void TestVetQueue::givesALongVettingsPlaceToANewFile()
{
    // Both places hold files that work on (a slow file each of Alice and Bob); Carol's new
    // file gets one as soon as one of them has worked past what ordinary files take, and is
    // answered while both still wait. They are vetted whole after it.
    auto vetter = standInVetter(kStandInPlaces, kWorkingStandIn);
    std::vector<std::unique_ptr<Request>> slow;
    const auto leaveAll = qScopeGuard([&slow] {
        for (auto &request : slow)
            request->leave();
    });
    int number = 0;
    for (const QString &owner : { kAlice, kBob }) {
        const QString path = makeFile(QStringLiteral("long-slow%1.mkv").arg(number++));
        QVERIFY(!path.isEmpty());
        slow.push_back(std::make_unique<Request>(vetter, owner, path));
    }
    QTRY_COMPARE_WITH_TIMEOUT(vetter->queue().running(), kStandInPlaces, 20000);
    const QString fresh = makeFile(QStringLiteral("long-fresh.mkv"));
    Request carol(vetter, kCarol, fresh);
    // Past the slow ones' 1.5 s of CPU, on a busy machine too.
    QVERIFY2(carol.answered(120000), "the new file waited behind files that work long");
    QCOMPARE(carol.verdict(), int(TaroAvVetter::Passed));
    for (auto &request : slow)
        QVERIFY(!request->answered(0));
    for (int i = 0; i < number; ++i)
        QVERIFY(!makeFile(QStringLiteral("long-slow%1.mkv.go").arg(i)).isEmpty());
    for (auto &request : slow) {
        QVERIFY(request->answered(60000));
        QCOMPARE(request->verdict(), int(TaroAvVetter::Passed));
    }
    QCOMPARE(vetter->queue().running(), 0);
    QCOMPARE(vetter->queue().waiting(), 0);
}

void TestVetQueue::turnsAwayOnlyAFlood()
{
    // One file asked by as many requests of one owner as one may have waiting: one more is
    // refused at once, without a child and without lending its thread; another owner is not.
    auto vetter = standInVetter();
    const QString path = makeFile(QStringLiteral("flood-slow.mkv"));
    QVERIFY(!path.isEmpty());
    std::vector<std::unique_ptr<Request>> flood;
    const auto leaveAll = qScopeGuard([&flood] {
        for (auto &request : flood)
            request->leave();
    });
    for (int i = 0; i < TaroAvVetQueue::kOwnerRequests; ++i)
        flood.push_back(std::make_unique<Request>(vetter, kAlice, path));
    QTRY_COMPARE_WITH_TIMEOUT(
        vetter->queue().requestsOf(kAlice), TaroAvVetQueue::kOwnerRequests, 60000);
    CountingHost host;
    {
        const TaroOwnerScope alice(kAlice);
        const TaroLongWait::HostScope scope(&host);
        QElapsedTimer clock;
        clock.start();
        QString why;
        QCOMPARE(vetter->vet(makeFile(QStringLiteral("flood-more.mkv")), {}, &why),
            TaroAvVetter::Busy);
        QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(!why.isEmpty());
        QCOMPARE(host.lent, 0);
    }
    QCOMPARE(vetter->childrenStarted(), 1);
    QVERIFY(!makeFile(QStringLiteral("flood-slow.mkv.go")).isEmpty());
    for (auto &request : flood) {
        QVERIFY(request->answered(20000));
        QCOMPARE(request->verdict(), int(TaroAvVetter::Passed));
    }
    const TaroOwnerScope alice(kAlice);
    QCOMPARE(vetter->vet(makeFile(QStringLiteral("flood-more.mkv")), {}, nullptr),
        TaroAvVetter::Passed);
}

void TestVetQueue::servesAnotherOwnerBesideOnesFullShare()
{
    // Two children at once: Alice's six slow files take one place and wait for it, Bob's
    // file takes the other at once.
    auto vetter = standInVetter();
    std::vector<std::unique_ptr<Request>> slow;
    for (int i = 0; i < kSlowFiles; ++i) {
        const QString path = makeFile(QStringLiteral("share-slow%1.mkv").arg(i));
        slow.push_back(std::make_unique<Request>(vetter, kAlice, path));
    }
    QTRY_COMPARE_WITH_TIMEOUT(vetter->queue().requestsOf(kAlice), kSlowFiles, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(vetter->childrenStarted(), kStandInPlaces - 1, 20000);
    // Each request enters before it asks for a place: the last may still be on its way.
    QTRY_COMPARE_WITH_TIMEOUT(
        vetter->queue().waiting(), kSlowFiles - (kStandInPlaces - 1), 20000);
    const QString other = makeFile(QStringLiteral("share-other.mkv"));
    Request bob(vetter, kBob, other);
    QVERIFY2(bob.answered(20000), "Bob's file waited behind Alice's");
    QCOMPARE(bob.verdict(), int(TaroAvVetter::Passed));
    for (auto &request : slow)
        QVERIFY(!request->answered(0));
}

void TestVetQueue::leavesNothingCountedWhenClientsLeave()
{
    auto vetter = standInVetter();
    std::vector<std::unique_ptr<Request>> requests;
    for (int i = 0; i < kSlowFiles; ++i) {
        const QString path = makeFile(QStringLiteral("left-slow%1.mkv").arg(i));
        // Two requests of each file: one runs its child, the other waits for it.
        requests.push_back(std::make_unique<Request>(vetter, kAlice, path));
        requests.push_back(std::make_unique<Request>(vetter, kAlice, path));
    }
    // Whatever fails, every client leaves before any is waited for: a child goes on while
    // another request of its file waits.
    const auto leaveAll = qScopeGuard([&requests] {
        for (auto &request : requests)
            request->leave();
    });
    QTRY_COMPARE_WITH_TIMEOUT(vetter->queue().requestsOf(kAlice), 2 * kSlowFiles, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(vetter->childrenStarted(), kStandInPlaces - 1, 20000);
    for (auto &request : requests)
        request->leave();
    for (auto &request : requests) {
        QVERIFY(request->answered(10000));
        QCOMPARE(request->verdict(), int(TaroAvVetter::Undecided));
    }
    QCOMPARE(vetter->queue().requestsOf(kAlice), 0);
    QCOMPARE(vetter->queue().running(), 0);
    QCOMPARE(vetter->queue().waiting(), 0);
    // Alice's next files are vetted as before.
    std::vector<std::unique_ptr<Request>> again;
    for (int i = 0; i < kSlowFiles; ++i) {
        const QString path = makeFile(QStringLiteral("left-again%1.mkv").arg(i));
        again.push_back(std::make_unique<Request>(vetter, kAlice, path));
    }
    for (auto &request : again) {
        QVERIFY(request->answered(20000));
        QCOMPARE(request->verdict(), int(TaroAvVetter::Passed));
    }
}

void TestVetQueue::lendsItsThreadOnlyWhileItWaits()
{
    auto vetter = standInVetter();
    const QString path = makeFile(QStringLiteral("lent.mkv"));
    CountingHost host;
    {
        const TaroLongWait::HostScope scope(&host);
        QCOMPARE(vetter->vet(path, {}, nullptr), TaroAvVetter::Passed);
        QCOMPARE(host.lent, 1);
        QCOMPARE(host.reclaimed, 1);
        // Known now: answered without a wait.
        QCOMPARE(vetter->vet(path, {}, nullptr), TaroAvVetter::Passed);
        QCOMPARE(host.lent, 1);
    }
}

TARO_TEST_MAIN(TestVetQueue)
#include "tst_vetqueue.moc"
