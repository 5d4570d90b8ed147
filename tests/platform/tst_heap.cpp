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

TARO_TEST_MAIN(TestHeap)
#include "tst_heap.moc"
