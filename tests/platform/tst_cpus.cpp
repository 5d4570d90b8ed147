/*
 * Checks how many CPUs and how much memory a process may use on Linux: the affinity mask, the
 * control group limits, and figures read from /proc text. Most tests are tables: a _data slot
 * fills rows, and the slot it is named after runs once per row. The parser tests pass text
 * straight in, while the group lookups get a fake root in a temporary folder, with its own mount
 * table, group list and limit files. A few checks also ask the real machine, so they compare
 * against bounds or values worked out at run time. The affinity test narrows the real mask of the
 * thread that runs the tests and has to put it back.
 */
#include "platform/tarocpus.h"
#include "platform/taromemory.h"
#include "support/tarotestenv.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <sched.h>

#include <atomic>

namespace {

// The calling thread's affinity mask, kept to be put back.
struct Mask
{
    cpu_set_t set;
    // Stays false unless the kernel filled `set`; the mask must not be used or put back before
    // this is checked.
    bool ok = false;
};

Mask currentMask()
{
    Mask mask;
    CPU_ZERO(&mask.set);
    // Pid 0 means the calling thread, not the whole process. The call fails if the kernel's own
    // mask is larger than `cpu_set_t`.
    mask.ok = sched_getaffinity(0, sizeof(mask.set), &mask.set) == 0;
    return mask;
}

// The first `count` CPUs of `from`.
cpu_set_t firstCpus(const cpu_set_t &from, int count)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // Goes by CPU number because the allowed ones need not start at 0 or be adjacent: from {2, 5,
    // 7} a count of 2 gives {2, 5}. If `from` holds fewer than `count`, the loop runs to the end
    // and the result is all of `from`.
    for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&set) < count; ++cpu) {
        if (CPU_ISSET(cpu, &from))
            CPU_SET(cpu, &set);
    }
    return set;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    // Opening a file for writing does not create its folders, and the fixtures lie several levels
    // deep.
    if (!QDir().mkpath(QFileInfo(path).path()))
        return false;
    QFile file(path);
    // Empty `bytes` still succeed and leave an empty file, since 0 bytes written equals size 0.
    // The "no group list" row depends on that.
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A mount table of a machine with the unified hierarchy alone.
const QByteArray kUnifiedMounts = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                                  "30 22 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 "
                                  "cgroup2 rw,nsdelegate,memory_recursiveprot\n";
// One of a machine with the v1 hierarchies (the CPU controller with cpuacct) and an empty
// unified one beside them.
const QByteArray kLegacyMounts
    = "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
      "32 31 0:29 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
      "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
      "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

} // namespace

// Qt Test finds the tests through the private slots and pairs each with its table by name, so
// renaming a slot means renaming its _data slot too.
class TestCpus : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void countsTheAffinityMask_data();
    void countsTheAffinityMask();
    void readsCpuMax_data();
    void readsCpuMax();
    void readsCfsQuota_data();
    void readsCfsQuota();
    void findsTheGroupQuota_data();
    void findsTheGroupQuota();
    void machineWithoutGroupFilesHasNoQuota();
    void readsMemTotal_data();
    void readsMemTotal();
    void readsTheAnonymousResidentSize_data();
    void readsTheAnonymousResidentSize();
    void findsTheGroupMemoryLimit_data();
    void findsTheGroupMemoryLimit();
};

void TestCpus::countsTheAffinityMask_data()
{
    QTest::addColumn<int>("cpus");
    QTest::newRow("one") << 1;
    QTest::newRow("two") << 2;
}

// Measures everything into locals while the mask is narrowed, restores the mask, and only then
// compares the results. QVERIFY and QCOMPARE return from the function on failure, so a check
// placed before the restore could leave later tests running on one or two CPUs.
void TestCpus::countsTheAffinityMask()
{
    QFETCH(int, cpus);
    const Mask before = currentMask();
    QVERIFY(before.ok);
    const int available = CPU_COUNT(&before.set);
    // A machine of one processor can't be held to two: the mask then holds its one.
    const int expected = qMin(cpus, available);
    // Chosen from the CPUs the thread already has, as the kernel refuses a mask without a single
    // permitted CPU.
    const cpu_set_t held = firstCpus(before.set, cpus);
    QCOMPARE(sched_setaffinity(0, sizeof(held), &held), 0);

    const int affinity = affinityCpuCount();
    const int usable = usableCpuCount();
    // New threads inherit the mask, and count it too.
    std::atomic<int> inThread { -1 };
    // Created after the mask is set, because a thread takes its creator's mask at creation.
    // `inThread` stays -1 if the thread never gets to store a count.
    QThread *thread = QThread::create([&inThread] { inThread = usableCpuCount(); });
    thread->start();
    // The wait is bounded so that a hung thread fails the test through `ended` instead of blocking
    // the run.
    const bool ended = thread->wait(60000);
    delete thread;
    QCOMPARE(sched_setaffinity(0, sizeof(before.set), &before.set), 0);

    QVERIFY(ended);
    QCOMPARE(affinity, expected);
    // The machine running the test may itself have a group quota, which then caps the count: a
    // mask of 2 with a quota of 1 gives 1. A quota of 0 means none and must not enter the minimum.
    const int quota = cgroupCpuLimit();
    const int expectedUsable = quota > 0 ? qMin(expected, quota) : expected;
    QCOMPARE(usable, expectedUsable);
    QCOMPARE(inThread.load(), expectedUsable);
    // With the mask put back, the whole mask counts again.
    QCOMPARE(affinityCpuCount(), available);
}

// The text is "quota period", both in microseconds, and the result is quota divided by period,
// rounded up: 150000 / 100000 is 1.5 and gives 2. A result of 0 stands for no limit, and text that
// can't be read gives the same.
void TestCpus::readsCpuMax_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("cpus");
    QTest::newRow("no quota") << QByteArray("max 100000\n") << 0;
    QTest::newRow("no quota, no period") << QByteArray("max\n") << 0;
    QTest::newRow("two CPUs") << QByteArray("200000 100000\n") << 2;
    QTest::newRow("one and a half rounds up") << QByteArray("150000 100000\n") << 2;
    QTest::newRow("half a CPU is one") << QByteArray("50000 100000\n") << 1;
    QTest::newRow("another period") << QByteArray("300000 50000") << 6;
    // With no period the kernel's default of 100000 applies, so 400000 gives 4.
    QTest::newRow("the period left out") << QByteArray("400000") << 4;
    QTest::newRow("empty") << QByteArray() << 0;
    QTest::newRow("not a number") << QByteArray("lots 100000") << 0;
    // A period of zero has to be caught before the division.
    QTest::newRow("no period") << QByteArray("100000 0") << 0;
    QTest::newRow("a bad period") << QByteArray("100000 often") << 0;
}

void TestCpus::readsCpuMax()
{
    QFETCH(QByteArray, text);
    QFETCH(int, cpus);
    QCOMPARE(cpuMaxLimit(text), cpus);
}

// The older hierarchy keeps quota and period in two files and writes -1 for no quota. Rounding is
// the same as for cpu.max: 250000 / 100000 is 2.5 and gives 3.
void TestCpus::readsCfsQuota_data()
{
    QTest::addColumn<QByteArray>("quota");
    QTest::addColumn<QByteArray>("period");
    QTest::addColumn<int>("cpus");
    QTest::newRow("no quota") << QByteArray("-1\n") << QByteArray("100000\n") << 0;
    QTest::newRow("two CPUs") << QByteArray("200000\n") << QByteArray("100000\n") << 2;
    QTest::newRow("two and a half round up")
        << QByteArray("250000\n") << QByteArray("100000\n") << 3;
    QTest::newRow("a tenth is one") << QByteArray("10000") << QByteArray("100000") << 1;
    QTest::newRow("unreadable") << QByteArray() << QByteArray() << 0;
    // Unlike cpu.max, a missing period is not replaced by a default here: the quota alone gives 0.
    QTest::newRow("no period") << QByteArray("200000") << QByteArray() << 0;
}

void TestCpus::readsCfsQuota()
{
    QFETCH(QByteArray, quota);
    QFETCH(QByteArray, period);
    QFETCH(int, cpus);
    QCOMPARE(cfsQuotaLimit(quota, period), cpus);
}

void TestCpus::findsTheGroupQuota_data()
{
    QTest::addColumn<QByteArray>("mounts");
    QTest::addColumn<QByteArray>("groups");
    // Fixture files: path below the root, then its content.
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<int>("cpus");

    // `unit` lies inside `slice`, so the rows can set a limit on the group itself and on its
    // parent. Both end in a slash so that a file name can be appended directly.
    const QString unit = QStringLiteral("sys/fs/cgroup/system.slice/plume.service/");
    const QString slice = QStringLiteral("sys/fs/cgroup/system.slice/");
    // The parent's "max" counts as no limit; taken as a plain 0 it would win the minimum over the
    // service's 2.
    QTest::newRow("v2, the service's own quota")
        << kUnifiedMounts << QByteArray("0::/system.slice/plume.service\n")
        << QStringList { unit + "cpu.max", "200000 100000\n", slice + "cpu.max", "max 100000\n" }
        << 2;
    // A parent's quota binds its children as well: the service has 4, the slice 1.5 rounded up to
    // 2, and the smaller one counts.
    QTest::newRow("v2, a smaller quota above it")
        << kUnifiedMounts << QByteArray("0::/system.slice/plume.service\n")
        << QStringList { unit + "cpu.max", "400000 100000\n", slice + "cpu.max", "150000 100000\n" }
        << 2;
    QTest::newRow("v2, no quota anywhere")
        << kUnifiedMounts << QByteArray("0::/system.slice/plume.service\n")
        << QStringList { unit + "cpu.max", "max 100000\n", slice + "cpu.max", "max 100000\n" } << 0;
    QTest::newRow("v2, a group without the CPU controller")
        << kUnifiedMounts << QByteArray("0::/system.slice/plume.service\n")
        << QStringList { unit + "cgroup.procs", "1\n" } << 0;
    // A container: the mount shows its own group at the mount point.
    QTest::newRow("v2, a container's group at the mount point")
        << QByteArray("30 22 0:26 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n")
        << QByteArray("0::/docker/abc\n")
        << QStringList { "sys/fs/cgroup/cpu.max", "100000 100000\n" } << 1;
    QTest::newRow("v2, a namespace that shows its group as the root")
        << kUnifiedMounts << QByteArray("0::/\n")
        << QStringList { "sys/fs/cgroup/cpu.max", "300000 100000\n" } << 3;
    // The group's path does not start with the mount's root, so it can't be mapped below the
    // mount; the quota at the mount point is expected instead.
    QTest::newRow("v2, a group the mount does not show")
        << QByteArray("30 22 0:26 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n")
        << QByteArray("0::/elsewhere\n")
        << QStringList { "sys/fs/cgroup/cpu.max", "100000 100000\n" } << 1;
    // The mount table writes a space as the octal escape \040, which must be decoded before the
    // folder "cgroup x" can be found. The quota of 0.7 CPUs gives 1.
    QTest::newRow("v2, an escaped mount point")
        << QByteArray("30 22 0:26 / /sys/fs/cgroup\\040x rw - cgroup2 cgroup2 rw\n")
        << QByteArray("0::/a\n") << QStringList { "sys/fs/cgroup x/a/cpu.max", "70000 100000\n" }
        << 1;
    const QString cpuV1 = QStringLiteral("sys/fs/cgroup/cpu,cpuacct/docker/abc/");
    QTest::newRow("v1, the CPU controller's quota")
        << kLegacyMounts
        << QByteArray("12:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n0::/docker/abc\n")
        << QStringList { cpuV1 + "cpu.cfs_quota_us", "150000\n", cpuV1 + "cpu.cfs_period_us",
               "100000\n" }
        << 2;
    QTest::newRow("v1, no quota") << kLegacyMounts
                                  << QByteArray("4:cpu,cpuacct:/docker/abc\n0::/docker/abc\n")
                                  << QStringList { cpuV1 + "cpu.cfs_quota_us", "-1\n",
                                         cpuV1 + "cpu.cfs_period_us", "100000\n" }
                                  << 0;
    // The quota files exist, but under the memory hierarchy, and the group list has no line for
    // the CPU controller, so they must not count.
    QTest::newRow("v1, a quota of another controller's group is not read")
        << kLegacyMounts << QByteArray("12:memory:/docker/abc\n0::/\n")
        << QStringList { "sys/fs/cgroup/memory/docker/abc/cpu.cfs_quota_us", "100000\n",
               "sys/fs/cgroup/memory/docker/abc/cpu.cfs_period_us", "100000\n" }
        << 0;
    // The table now has two cgroup2 mounts, and only the added one holds a cpu.max. The v1 quota
    // gives 4 and this one 3, so a search that stopped at the first cgroup2 mount would answer 4.
    QTest::newRow("both hierarchies, the smaller quota")
        << kLegacyMounts + "42 31 0:39 / /sys/fs/cgroup/v2 rw - cgroup2 cgroup2 rw\n"
        << QByteArray("4:cpu,cpuacct:/docker/abc\n0::/docker/abc\n")
        << QStringList { cpuV1 + "cpu.cfs_quota_us", "400000\n", cpuV1 + "cpu.cfs_period_us",
               "100000\n", "sys/fs/cgroup/v2/docker/abc/cpu.max", "300000 100000\n" }
        << 3;
    // A quota lies at the mount point, yet without a group list the process belongs to no known
    // group, so the answer is 0. Compare the row with a group the mount does not show, which gives
    // 1.
    QTest::newRow("no group list")
        << kUnifiedMounts << QByteArray()
        << QStringList { "sys/fs/cgroup/cpu.max", "100000 100000\n" } << 0;
}

void TestCpus::findsTheGroupQuota()
{
    QFETCH(QByteArray, mounts);
    QFETCH(QByteArray, groups);
    QFETCH(QStringList, files);
    QFETCH(int, cpus);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString tables = root.path() + QStringLiteral("/proc/self/");
    QVERIFY(writeFile(tables + QStringLiteral("mountinfo"), mounts));
    QVERIFY(writeFile(tables + QStringLiteral("cgroup"), groups));
    // The list alternates path and content, hence the step of two.
    for (int i = 0; i + 1 < files.size(); i += 2)
        QVERIFY(writeFile(root.path() + QLatin1Char('/') + files.at(i), files.at(i + 1).toUtf8()));
    // The mount tables name absolute paths such as /sys/fs/cgroup; the last argument is the folder
    // these are looked up under, which keeps the real machine's groups out of the result.
    QCOMPARE(cgroupCpuLimit(tables + QStringLiteral("cgroup"), tables + QStringLiteral("mountinfo"),
                 root.path()),
        cpus);
}

void TestCpus::machineWithoutGroupFilesHasNoQuota()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    QCOMPARE(cgroupCpuLimit(root.path() + QStringLiteral("/cgroup"),
                 root.path() + QStringLiteral("/mountinfo"), root.path()),
        0);
    // These two ask the real machine: whatever its limits, at least one CPU is usable, and no more
    // than the mask allows.
    QVERIFY(usableCpuCount() >= 1);
    QVERIFY(usableCpuCount() <= qMax(1, affinityCpuCount()));
}

// The kernel gives the figure in units of 1024 bytes. The first row comes to 25158496256 bytes,
// too much for 32 bits, so the value is widened before it is multiplied.
void TestCpus::readsMemTotal_data()
{
    QTest::addColumn<QByteArray>("memInfo");
    QTest::addColumn<qint64>("bytes");
    QTest::newRow("machine") << QByteArray("MemTotal:       24568844 kB\nMemFree: 1 kB\n")
                             << qint64(24568844) * 1024;
    QTest::newRow("not first") << QByteArray("Foo: 1 kB\nMemTotal: 2048 kB\n")
                               << qint64(2048 * 1024);
    QTest::newRow("none") << QByteArray("MemFree: 1 kB\n") << qint64(0);
    QTest::newRow("not a number") << QByteArray("MemTotal: lots kB\n") << qint64(0);
    QTest::newRow("empty") << QByteArray() << qint64(0);
}

void TestCpus::readsMemTotal()
{
    QFETCH(QByteArray, memInfo);
    QFETCH(qint64, bytes);
    QCOMPARE(memInfoTotal(memInfo), bytes);
}

// The anonymous part alone is wanted: of the 90000 kB resident, 61440 are anonymous and 28560 come
// from files, so the answer is 61440 * 1024 = 62914560.
void TestCpus::readsTheAnonymousResidentSize_data()
{
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<qint64>("bytes");
    QTest::newRow("process") << QByteArray("Name:\tPlumeDaemon\nVmRSS:\t  90000 kB\nRssAnon:\t"
                                           "   61440 kB\nRssFile:\t   28560 kB\n")
                             << qint64(61440) * 1024;
    QTest::newRow("none") << QByteArray("VmRSS: 1 kB\nRssFile: 1 kB\n") << qint64(0);
    QTest::newRow("empty") << QByteArray() << qint64(0);
}

void TestCpus::readsTheAnonymousResidentSize()
{
    QFETCH(QByteArray, status);
    QFETCH(qint64, bytes);
    QCOMPARE(statusAnonymousBytes(status), bytes);
    // Read from the running test, which surely has some heap and stack in memory; 0 would mean
    // that the live figure was not found.
    QVERIFY(anonymousResidentBytes() > 0);
}

// The same lookup as for the quota, but in bytes and with the memory controller's files; 0 again
// means no limit.
void TestCpus::findsTheGroupMemoryLimit_data()
{
    QTest::addColumn<QByteArray>("mounts");
    QTest::addColumn<QByteArray>("groups");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<qint64>("bytes");
    const QString unit = QStringLiteral("sys/fs/cgroup/system.slice/plume.service/");
    const QString slice = QStringLiteral("sys/fs/cgroup/system.slice/");
    // 2 GiB is one more than a 32-bit signed integer holds, so a narrower type along the way would
    // show here.
    QTest::newRow("v2 unit") << kUnifiedMounts << QByteArray("0::/system.slice/plume.service\n")
                             << QStringList { unit + "memory.max", "2147483648\n" }
                             << qint64(2147483648);
    QTest::newRow("v2 max") << kUnifiedMounts << QByteArray("0::/system.slice/plume.service\n")
                            << QStringList { unit + "memory.max", "max\n" } << qint64(0);
    // As with quotas, the parent's smaller limit wins: 1 GiB on the slice against 2 GiB on the
    // service.
    QTest::newRow("v2 slice smaller")
        << kUnifiedMounts << QByteArray("0::/system.slice/plume.service\n")
        << QStringList { unit + "memory.max", "2147483648\n", slice + "memory.max", "1073741824\n" }
        << qint64(1073741824);
    const QString memoryV1 = QStringLiteral("sys/fs/cgroup/memory/docker/abc/");
    QTest::newRow("v1 limit") << kLegacyMounts << QByteArray("4:memory:/docker/abc\n0::/\n")
                              << QStringList { memoryV1 + "memory.limit_in_bytes", "536870912\n" }
                              << qint64(536870912);
    // The v1 file has no word for "no limit" and shows a huge number instead: 2^63 - 4096, the
    // largest signed 64-bit value rounded down to a 4096-byte page. It parses as a valid number,
    // so it has to be recognised by its size.
    QTest::newRow("v1 no limit") << kLegacyMounts << QByteArray("4:memory:/docker/abc\n0::/\n")
                                 << QStringList { memoryV1 + "memory.limit_in_bytes",
                                        "9223372036854771712\n" }
                                 << qint64(0);
    // The limit file sits in the CPU controller's hierarchy, and the group list has no memory
    // line, so it is ignored.
    QTest::newRow("v1 cpu group is not memory")
        << kLegacyMounts << QByteArray("3:cpu,cpuacct:/docker/abc\n0::/\n")
        << QStringList { "sys/fs/cgroup/cpu,cpuacct/docker/abc/memory.limit_in_bytes",
               "536870912\n" }
        << qint64(0);
}

void TestCpus::findsTheGroupMemoryLimit()
{
    QFETCH(QByteArray, mounts);
    QFETCH(QByteArray, groups);
    QFETCH(QStringList, files);
    QFETCH(qint64, bytes);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString tables = root.path() + QStringLiteral("/proc/self/");
    QVERIFY(writeFile(tables + QStringLiteral("mountinfo"), mounts));
    QVERIFY(writeFile(tables + QStringLiteral("cgroup"), groups));
    for (int i = 0; i + 1 < files.size(); i += 2)
        QVERIFY(writeFile(root.path() + QLatin1Char('/') + files.at(i), files.at(i + 1).toUtf8()));
    QCOMPARE(cgroupMemoryLimit(tables + QStringLiteral("cgroup"),
                 tables + QStringLiteral("mountinfo"), root.path()),
        bytes);
    // Asks the real machine, where some memory must be usable whether or not a group limit is set.
    QVERIFY(usableMemoryBytes() > 0);
}

TARO_TEST_MAIN(TestCpus)
#include "tst_cpus.moc"
