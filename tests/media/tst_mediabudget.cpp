#include "media/taromediabudget.h"
#include "support/tarotestenv.h"

#include <QtTest>

namespace {

constexpr qint64 kMiB = 1024 * 1024;

} // namespace

class TestMediaBudget : public QObject
{
    Q_OBJECT

private slots:
    void reservationsStayWithinHalfTheMemory_data();
    void reservationsStayWithinHalfTheMemory();
    void aStreamStartingAnewTradesWhatItHeld();
    void theMemoryIsAskedOnceUntilItChanges();
    void reservationsFromManyThreadsAddUp();
};

void TestMediaBudget::reservationsStayWithinHalfTheMemory_data()
{
    QTest::addColumn<qint64>("memory");
    QTest::addColumn<qint64>("running"); // held by the streams running already
    QTest::addColumn<qint64>("asked");
    QTest::addColumn<int>("answer");
    QTest::newRow("room") << 1024 * kMiB << 100 * kMiB << 200 * kMiB
                          << int(TaroMediaBudget::Admitted);
    QTest::newRow("exactly the share")
        << 1024 * kMiB << 312 * kMiB << 200 * kMiB << int(TaroMediaBudget::Admitted);
    QTest::newRow("a byte past the share")
        << 1024 * kMiB << 312 * kMiB + 1 << 200 * kMiB << int(TaroMediaBudget::Busy);
    QTest::newRow("nothing running, the whole share")
        << 1024 * kMiB << qint64(0) << 512 * kMiB << int(TaroMediaBudget::Admitted);
    QTest::newRow("nothing running, more than the share")
        << 1024 * kMiB << qint64(0) << 512 * kMiB + 1 << int(TaroMediaBudget::TooLarge);
    QTest::newRow("more than the share while others run")
        << 1024 * kMiB << 100 * kMiB << 600 * kMiB << int(TaroMediaBudget::TooLarge);
    QTest::newRow("memory unknown lets everything in")
        << qint64(0) << 100 * kMiB << 4096 * kMiB << int(TaroMediaBudget::Admitted);
    QTest::newRow("memory unreadable lets everything in")
        << qint64(-1) << 100 * kMiB << 4096 * kMiB << int(TaroMediaBudget::Admitted);
}

void TestMediaBudget::reservationsStayWithinHalfTheMemory()
{
    QFETCH(qint64, memory);
    QFETCH(qint64, running);
    QFETCH(qint64, asked);
    QFETCH(int, answer);
    TaroMediaBudget budget([memory] { return memory; });
    QCOMPARE(budget.reserve(running),
        memory > 0 && running > memory / 2 ? TaroMediaBudget::TooLarge : TaroMediaBudget::Admitted);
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
    QCOMPARE(budget.reserve(300 * kMiB), TaroMediaBudget::Admitted);
    QCOMPARE(budget.reserve(150 * kMiB), TaroMediaBudget::Admitted);
    // The second stream starts anew larger: what it held is given back first.
    QCOMPARE(budget.reserve(200 * kMiB, 150 * kMiB), TaroMediaBudget::Admitted);
    QCOMPARE(budget.reserved(), 500 * kMiB);
    // Refused, it keeps what it held.
    QCOMPARE(budget.reserve(201 * kMiB + 1, 200 * kMiB), TaroMediaBudget::Busy);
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
    QVERIFY(budget.reserved() <= 1000 * kMiB);
}

TARO_TEST_MAIN(TestMediaBudget)
#include "tst_mediabudget.moc"
