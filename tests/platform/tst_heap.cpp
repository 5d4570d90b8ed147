#include "platform/taroheap.h"
#include "support/tarotestenv.h"

#include <QFile>
#include <QtTest>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr qint64 kMiB = 1024 * 1024;
// Below glibc's threshold for blocks of their own mapping: taken from the thread's arena, as
// the many small buffers of a probe are.
constexpr size_t kBlock = 64 * 1024;
constexpr qint64 kFreed = 200 * kMiB;
// What may stay resident of it: far less than what the allocator keeps without the call.
constexpr qint64 kKept = 50 * kMiB;

// Resident memory of the process, from /proc/self/statm.
qint64 residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields.at(1).toLongLong() * ::sysconf(_SC_PAGESIZE) : -1;
}

} // namespace

class TestHeap : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void returnsWhatOtherThreadsFreed();
    void largeBlocksGoBackAsTheyAreFreed();
};

void TestHeap::returnsWhatOtherThreadsFreed()
{
    const qint64 before = residentBytes();
    QVERIFY(before > 0);
    void *pin = nullptr;
    std::thread worker([&pin] {
        std::vector<void *> blocks;
        // Sized at once: a list buffer freed as it grew would take the pin below the blocks.
        blocks.reserve(size_t(kFreed / qint64(kBlock)));
        for (qint64 taken = 0; taken < kFreed; taken += qint64(kBlock)) {
            void *block = std::malloc(kBlock);
            std::memset(block, 1, kBlock);
            blocks.push_back(block);
        }
        // A block that lives on above the freed ones, as a long-lived buffer does: freeing
        // below it gives nothing back by itself.
        pin = std::malloc(64);
        for (void *block : blocks)
            std::free(block);
    });
    worker.join();
    const qint64 held = residentBytes();
    QVERIFY2(held - before > kFreed - kKept,
        qPrintable(QStringLiteral("the freed blocks are no longer held: %1 MiB before, %2 after")
                       .arg(before / kMiB)
                       .arg(held / kMiB)));

    returnFreeHeap();
    const qint64 after = residentBytes();
    std::free(pin);
    QVERIFY2(after - before < kKept,
        qPrintable(QStringLiteral("%1 MiB before, %2 MiB with the freed blocks, %3 MiB after")
                       .arg(before / kMiB)
                       .arg(held / kMiB)
                       .arg(after / kMiB)));
}

// Pictures and segments of a stream that ended, freed while a later buffer lives on: with the
// bound fixed they go back at once, though a bigger block freed before would have raised
// glibc's own bound past them. A sanitizer's allocator maps such blocks apart anyway and keeps
// at most its quarantine (256 MiB) of them.
void TestHeap::largeBlocksGoBackAsTheyAreFreed()
{
    constexpr int kBound = 1024 * 1024;
    constexpr size_t kPicture = 3 * 1024 * 1024;
    constexpr size_t kFirst = 8 * 1024 * 1024;
    constexpr qint64 kLargeFreed = 480 * kMiB;
    mapLargeBlocksApart(kBound);
    const qint64 before = residentBytes();
    QVERIFY(before > 0);
    void *pin = nullptr;
    qint64 held = 0;
    std::thread worker([&] {
        std::free(std::memset(std::malloc(kFirst), 1, kFirst));
        std::vector<void *> blocks;
        blocks.reserve(size_t(kLargeFreed / qint64(kPicture)));
        for (qint64 taken = 0; taken < kLargeFreed; taken += qint64(kPicture))
            blocks.push_back(std::memset(std::malloc(kPicture), 1, kPicture));
        pin = std::malloc(64);
        held = residentBytes();
        for (void *block : blocks)
            std::free(block);
    });
    worker.join();
    const qint64 after = residentBytes();
    std::free(pin);
    QVERIFY2(held - before > kLargeFreed - kKept,
        qPrintable(QStringLiteral("the blocks were not held: %1 MiB before, %2 with them")
                       .arg(before / kMiB)
                       .arg(held / kMiB)));
    QVERIFY2(held - after > kLargeFreed / 4,
        qPrintable(QStringLiteral("%1 MiB before, %2 MiB with the blocks, %3 MiB once freed")
                       .arg(before / kMiB)
                       .arg(held / kMiB)
                       .arg(after / kMiB)));
}

TARO_TEST_MAIN(TestHeap)
#include "tst_heap.moc"
