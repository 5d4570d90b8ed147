#include "platform/tarolimitedchild.h"
#include "support/tarotestenv.h"

#include <QElapsedTimer>
#include <QtTest>

#include <csignal>

#include <fcntl.h>
#include <unistd.h>

using Child = TaroLimitedChild;

class TestLimitedChild : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void reportsExitAndOutput();
    void measuresTheChildNotThisProcess();
    void keepsTheEndOfLongOutput();
    void refusesMemoryPastTheAddressSpace();
    void endsWorkPastItsCpuTime();
    void stopsAtTheDeadlineOrWhenCancelled_data();
    void stopsAtTheDeadlineOrWhenCancelled();
    void tellsTheCheckItsProgress();
    void passesNoDescriptorOfOurs();
    void addsToTheEnvironment();
    void reportsAProgramThatCannotRun();
};

namespace {

const QString kShell = QStringLiteral("/bin/sh");

Child::Result shell(const QString &script, const Child::Limits &limits = Child::Limits(),
    const std::function<bool()> &cancelled = {}, const QStringList &environment = {})
{
    return Child::run(kShell, { QStringLiteral("-c"), script }, environment, limits, cancelled);
}

QByteArray describe(const Child::Result &result)
{
    return QStringLiteral(
        "outcome %1, status %2, signal %3, %4 ms CPU, %5 ms, %6 KiB peak, output '%7'")
        .arg(result.outcome)
        .arg(result.exitCode)
        .arg(result.signal)
        .arg(result.cpuMilliseconds)
        .arg(result.wallMilliseconds)
        .arg(result.peakResidentKiB)
        .arg(QString::fromUtf8(result.output))
        .toUtf8();
}

} // namespace

void TestLimitedChild::reportsExitAndOutput()
{
    const Child::Result result = shell(QStringLiteral("echo said; echo wrong >&2; exit 3"));
    QVERIFY2(result.outcome == Child::Exited, describe(result));
    QCOMPARE(result.exitCode, 3);
    QVERIFY2(
        result.output.contains("said\n") && result.output.contains("wrong\n"), describe(result));
}

void TestLimitedChild::measuresTheChildNotThisProcess()
{
    // This process holds far more than the child will: a fork copies all of it, and the
    // figure must not count that copy.
    constexpr qint64 kHeldMiB = 512;
    constexpr qint64 kChildMiB = 100;
    const QByteArray held(int(kHeldMiB * 1024 * 1024), '\1');
    const QString marker = TaroTest::dataRoot() + QStringLiteral("/child-holds-its-memory");
    QFile::remove(marker);
    // Written through, so every page is resident; the marker says so; then it waits to be
    // ended, as a child cut at a bound is, never reporting anything itself.
    const QStringList program { QStringLiteral("-c"),
        QStringLiteral("import sys, time\nb = bytearray(b'\\x01') * (%1 * 1024 * 1024)\n"
                       "open(sys.argv[1], 'w').close()\ntime.sleep(600)")
            .arg(kChildMiB),
        marker };
    Child::Limits limits;
    limits.wallMilliseconds = 300000; // only for a machine too busy to run it at all
    const Child::Result result = Child::run(QStringLiteral("/usr/bin/python3"), program, {}, limits,
        [&marker] { return QFileInfo::exists(marker); });
    QVERIFY2(result.outcome == Child::Cancelled, describe(result));
    QVERIFY2(result.peakResidentKiB >= kChildMiB * 1024, describe(result));
    // The interpreter itself takes some 10 MB.
    QVERIFY2(result.peakResidentKiB < (kChildMiB + 60) * 1024, describe(result));
    QVERIFY(held.at(held.size() - 1) == '\1');
}

void TestLimitedChild::keepsTheEndOfLongOutput()
{
    Child::Limits limits;
    limits.outputBytes = 64;
    // 100 KB, more than a pipe holds: the child must not block on it.
    const Child::Result result
        = shell(QStringLiteral("i=0; while [ $i -lt 10000 ]; do echo 123456789; i=$((i+1)); done; "
                               "echo last"),
            limits);
    QVERIFY2(result.outcome == Child::Exited && result.exitCode == 0, describe(result));
    QCOMPARE(result.output.size(), 64);
    QVERIFY2(result.output.endsWith("123456789\nlast\n"), describe(result));
}

void TestLimitedChild::refusesMemoryPastTheAddressSpace()
{
    Child::Limits limits;
    limits.addressSpaceBytes = qint64(400) * 1024 * 1024;
    const QStringList program { QStringLiteral("-c"),
        QStringLiteral("import sys\ntry:\n    b = bytearray(600 * 1024 * 1024)\nexcept "
                       "MemoryError:\n    print('refused')\n    sys.exit(5)\nprint('took it')") };
    const Child::Result limited
        = Child::run(QStringLiteral("/usr/bin/python3"), program, {}, limits, {});
    QVERIFY2(limited.outcome == Child::Exited && limited.exitCode == 5, describe(limited));
    QVERIFY2(limited.output.contains("refused"), describe(limited));
    // The same without the limit takes it: the limit made the difference.
    const Child::Result free
        = Child::run(QStringLiteral("/usr/bin/python3"), program, {}, Child::Limits(), {});
    QVERIFY2(free.outcome == Child::Exited && free.exitCode == 0, describe(free));
}

void TestLimitedChild::endsWorkPastItsCpuTime()
{
    Child::Limits limits;
    limits.cpuSeconds = 1;
    limits.wallMilliseconds = 120000; // only for a machine too busy to run it at all
    // The kernel samples the time it counts against the limit: a little under one second.
    const Child::Result result = shell(QStringLiteral("while :; do :; done"), limits);
    QVERIFY2(result.outcome == Child::Signalled, describe(result));
    QVERIFY2(result.signal == SIGXCPU || result.signal == SIGKILL, describe(result));
    QVERIFY2(result.cpuMilliseconds >= 500 && result.cpuMilliseconds < 2500, describe(result));
}

void TestLimitedChild::stopsAtTheDeadlineOrWhenCancelled_data()
{
    QTest::addColumn<bool>("cancel");
    QTest::newRow("deadline") << false;
    QTest::newRow("cancelled") << true;
}

void TestLimitedChild::stopsAtTheDeadlineOrWhenCancelled()
{
    QFETCH(bool, cancel);
    Child::Limits limits;
    if (!cancel)
        limits.wallMilliseconds = 300;
    QElapsedTimer clock;
    clock.start();
    qint64 cancelledAt = -1;
    auto cancelled = [&] {
        if (cancel && cancelledAt < 0 && clock.elapsed() >= 300)
            cancelledAt = clock.elapsed();
        return cancelledAt >= 0;
    };
    // The grandchild would hold the output pipe open: exec makes the shell the sleeper.
    const Child::Result result = shell(QStringLiteral("exec sleep 60"), limits, cancelled);
    const qint64 took = clock.elapsed();
    QVERIFY2(result.outcome == (cancel ? Child::Cancelled : Child::TimedOut), describe(result));
    QVERIFY2(took >= 300 && took < 2300, describe(result));
    if (cancel)
        QVERIFY2(took - cancelledAt < 2000, describe(result));
}

void TestLimitedChild::tellsTheCheckItsProgress()
{
    // Cancelled by what it has worked: its CPU time as the check sees it grows with its work,
    // and never runs ahead of the wall time or of what the kernel counts at its end.
    Child::Limits limits;
    limits.wallMilliseconds = 120000; // only for a machine too busy to run it at all
    Child::Progress last;
    qint64 looks = 0;
    const Child::Result result = Child::run(kShell,
        { QStringLiteral("-c"), QStringLiteral("while :; do :; done") }, {}, limits,
        [&](const Child::Progress &progress) {
            ++looks;
            last = progress;
            return progress.cpuMilliseconds >= 300;
        });
    QVERIFY2(result.outcome == Child::Cancelled, describe(result));
    QVERIFY(looks > 1);
    QVERIFY2(last.cpuMilliseconds >= 300, qPrintable(QString::number(last.cpuMilliseconds)));
    QVERIFY(last.cpuMilliseconds <= result.cpuMilliseconds);
    QVERIFY(last.wallMilliseconds <= result.wallMilliseconds);
    QVERIFY(last.cpuMilliseconds <= last.wallMilliseconds + 100);
    QCOMPARE(Child::cpuMillisecondsOf(0x7fffffff), qint64(-1));
}

void TestLimitedChild::passesNoDescriptorOfOurs()
{
    // One left without close-on-exec, as a library might.
    const QByteArray name = QFile::encodeName(TaroTest::dataRoot() + "/descriptor-of-ours");
    const int open = ::open(name.constData(), O_CREAT | O_RDWR, 0600);
    QVERIFY(open > STDERR_FILENO);
    const Child::Result result = Child::run(QStringLiteral("/bin/ls"),
        { QStringLiteral("-l"), QStringLiteral("/proc/self/fd/") }, {}, Child::Limits(), {});
    ::close(open);
    QVERIFY2(result.outcome == Child::Exited && result.exitCode == 0, describe(result));
    QVERIFY2(result.output.contains(" 2 -> "), describe(result));
    QVERIFY2(!result.output.contains("descriptor-of-ours"), describe(result));
}

void TestLimitedChild::addsToTheEnvironment()
{
    qputenv("PLUME_LIMITED_KEPT", "kept");
    qputenv("PLUME_LIMITED_REPLACED", "old");
    const Child::Result result
        = shell(QStringLiteral("echo $PLUME_LIMITED_KEPT $PLUME_LIMITED_REPLACED $PLUME_ADDED"),
            Child::Limits(), {}, { "PLUME_LIMITED_REPLACED=new", "PLUME_ADDED=added" });
    QCOMPARE(result.output, QByteArray("kept new added\n"));
}

void TestLimitedChild::reportsAProgramThatCannotRun()
{
    const Child::Result result = Child::run(
        TaroTest::dataRoot() + QStringLiteral("/no-such-program"), {}, {}, Child::Limits(), {});
    QVERIFY2(result.outcome == Child::NotStarted, describe(result));
}

TARO_TEST_MAIN(TestLimitedChild)
#include "tst_limitedchild.moc"
