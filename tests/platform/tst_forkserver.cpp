/*
 * Runs a fork server against real processes and reads /proc to check what became of them. The same
 * executable plays three parts, chosen in main() by its sole argument: the test run, the server
 * whose children call work(), and a client that owns a server until it is killed. A test sends a
 * text request through run(), work() carries it out in a forked child, and the child's output and
 * verdict come back as a Result. Children print their own process numbers, so a test can tell
 * whether two requests shared one. The servers belong to the single tests, so no counts or
 * children carry over.
 */
#include "platform/taroforkserver.h"
#include "support/tarotestenv.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>
#include <thread>

#include <unistd.h>

using Child = TaroLimitedChild;

namespace {

const char kServeSwitch[] = "-serve";
const char kClientSwitch[] = "-client";
constexpr qint64 kMiB = 1024 * 1024;

// The high-water mark of this process's resident size, in KiB.
long long ownPeakKiB()
{
    // The line looks like "VmHWM:   1234 kB": mid(6) drops the label, trimming drops the blanks,
    // and the first word left is 1234. A file that can't be opened or lacks the line gives -1.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// What the children of this program's server do with a request: "exit N", "print TEXT",
// "sleep MS", "spin", "alloc MB" (exit 3 when it can't), "touch MB" (then sleeps), "fds",
// "grow MB" (touches that much, lets it go and says its process and peak), "burn MS" (that
// much CPU, then says its process).
int work(const QByteArray &request)
{
    // "alloc 16" gives the verb "alloc" and the number 16. value() yields an empty text for a
    // missing word, so a request without a number counts as 0.
    const QList<QByteArray> words = request.split(' ');
    const QByteArray verb = words.value(0);
    const long long number = words.value(1).toLongLong();
    if (verb == "exit")
        return int(number);
    if (verb == "print") {
        // Takes everything past "print ", so a text with spaces stays whole: "print said 3" prints
        // "said 3".
        std::printf("%s\n", request.mid(6).constData());
        // Standard output is buffered when it isn't a terminal, standard error is not. Without the
        // flush the parent line could come first, and the test expects the output to start with
        // the text.
        std::fflush(stdout);
        std::fprintf(stderr, "parent %d\n", int(::getppid()));
        return 0;
    }
    if (verb == "sleep") {
        ::usleep(useconds_t(number * 1000));
        return 0;
    }
    if (verb == "spin") {
        // Volatile keeps the compiler from dropping the loop. Nothing in here ends it: a bound or
        // a cancel from outside must.
        volatile unsigned long long counter = 0;
        for (;;)
            counter = counter + 1;
    }
    if (verb == "alloc" || verb == "touch") {
        char *block = static_cast<char *>(std::malloc(size_t(number * kMiB)));
        if (!block)
            return 3;
        // Memory from malloc takes up address space at once but becomes resident only when
        // written. One byte in each 4096 is enough to bring in each page of that size.
        for (long long i = 0; i < number * kMiB; i += 4096)
            block[i] = 1;
        // Stays for a minute with the memory resident, so a check made at intervals has time to
        // see it.
        if (verb == "touch")
            ::usleep(60 * 1000 * 1000);
        std::free(block);
        return 0;
    }
    if (verb == "grow") {
        std::vector<char> block(size_t(number * kMiB));
        for (size_t i = 0; i < block.size(); i += 4096)
            block[i] = 1;
        // Assigning an empty vector gives the buffer up, where clear() would keep its capacity.
        // The peak is read afterwards and still shows the buffer, as a high-water mark doesn't
        // fall when memory is freed.
        block = std::vector<char>();
        std::printf("pid %d peak %lld\n", int(::getpid()), ownPeakKiB());
        return 0;
    }
    if (verb == "burn") {
        const clock_t start = std::clock();
        volatile unsigned long long counter = 0;
        // std::clock() counts the CPU time of the whole process, which may have served earlier
        // requests. Only the difference from the start is this request's own, and time spent
        // waiting for a processor doesn't count.
        while ((std::clock() - start) * 1000 / CLOCKS_PER_SEC < number)
            counter = counter + 1;
        std::printf("pid %d\n", int(::getpid()));
        return 0;
    }
    if (verb == "fds") {
        std::printf("%d\n", int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::System).size()));
        return 0;
    }
    // An unknown verb gets a status that no test expects, so a mistyped request shows up as a
    // failure.
    return 99;
}

// The path of the running test program, used for server and client alike, which is how work() gets
// into the server. A QCoreApplication must exist before the call.
QString self()
{
    return QFile::decodeName(QFile::encodeName(QCoreApplication::applicationFilePath()));
}

// Makes a server object that starts its process only with the first run(). With the default of 1
// each request gets a fresh child; tests about reuse pass a larger number.
std::unique_ptr<TaroForkServer> forkServer(int requestsPerChild = 1)
{
    auto server = std::make_unique<TaroForkServer>(
        self(), QStringList { QLatin1String(kServeSwitch) }, QStringList());
    server->setRequestsPerChild(requestsPerChild);
    return server;
}

// The process a "grow" or "burn" request ran in, as it said.
qint64 saidPid(const Child::Result &result)
{
    // From "pid 4711 peak 900" it takes 4711. A "burn" ends its line right after the number, so
    // the line end is still there after the split and has to be trimmed. No "pid " at all gives
    // -1.
    const int at = result.output.indexOf("pid ");
    return at < 0 ? -1 : result.output.mid(at + 4).split(' ').value(0).trimmed().toLongLong();
}

// The peak a "grow" request said, in KiB.
qint64 saidPeakKiB(const Child::Result &result)
{
    const int at = result.output.indexOf("peak ");
    return at < 0 ? -1 : result.output.mid(at + 5).trimmed().toLongLong();
}

// Bounds that the short requests stay well within: 30 s of CPU and 120 s of wall time. A "sleep
// 600000" would run into the wall time, so tests that use it end it earlier by other means.
Child::Limits everyday()
{
    Child::Limits limits;
    limits.addressSpaceBytes = 0;
    limits.cpuSeconds = 30;
    limits.wallMilliseconds = 120000;
    return limits;
}

// The child's output is filled in last: a "%1" inside it would otherwise be taken for a place
// marker by a later arg().
QByteArray describe(const Child::Result &result)
{
    return QStringLiteral("outcome %1, status %2, signal %3, %4 ms CPU, %5 ms, %6 KiB peak, '%7'")
        .arg(result.outcome)
        .arg(result.exitCode)
        .arg(result.signal)
        .arg(result.cpuMilliseconds)
        .arg(result.wallMilliseconds)
        .arg(result.peakResidentKiB)
        .arg(QString::fromUtf8(result.output))
        .toUtf8();
}

// The processes whose parent is `parent`.
QList<qint64> childrenOf(qint64 parent)
{
    QList<qint64> found;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        // /proc also holds names such as "self", which are no numbers and are passed over. So is a
        // process that ended between the listing and the opening of its file.
        const qint64 pid = entry.toLongLong(&number);
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!number || !stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray fields = stat.readAll();
        // The line reads "42 (name) S 17 ...", and the name may itself hold spaces and
        // parentheses. Splitting starts behind the last ')', so item 0 is the state and item 1 the
        // parent, here 17. Zombies are still listed, so an empty result means that ended children
        // were reaped as well.
        const QList<QByteArray> after = fields.mid(fields.lastIndexOf(')') + 2).split(' ');
        if (after.value(1).toLongLong() == parent)
            found << pid;
    }
    return found;
}

// Alive and not a zombie.
bool running(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray fields = stat.readAll();
    // The state letter stands two characters past the last ')'. A process that ended but wasn't
    // reaped still has its file, with the state Z, and counts as gone here.
    return fields.mid(fields.lastIndexOf(')') + 2, 1) != "Z";
}

// Off the test's thread: true once `condition` holds, false past `milliseconds`.
bool waitFor(const std::function<bool()> &condition, int milliseconds)
{
    QElapsedTimer clock;
    clock.start();
    // The condition is asked before the clock, so one that already holds passes whatever the time
    // allowed. The QTRY macros aren't used for this because they report a failure to the test,
    // which belongs on its own thread.
    while (!condition()) {
        if (clock.elapsed() > milliseconds)
            return false;
        QThread::msleep(10);
    }
    return true;
}

int threadsOf(qint64 pid)
{
    // The kernel keeps one directory per thread under task, so their number is the thread count.
    return QDir(QStringLiteral("/proc/%1/task").arg(pid))
        .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
        .size();
}

// The client run apart: starts a server, gives it work that lasts, and says the server's
// process once it runs; then waits to be killed.
int client()
{
    TaroForkServer server(self(), { QLatin1String(kServeSwitch) }, {});
    // run() returns only when the request is over, so it gets a thread of its own while this one
    // looks for the server's process.
    std::thread worker([&server] { server.run("sleep 600000", everyday(), {}); });
    // The process number is 0 until the server has started.
    while (server.serverProcess() == 0)
        ::usleep(10000);
    std::printf("server %lld\n", server.serverProcess());
    // Standard output is a pipe to the test here, so the line would stay in the buffer while
    // join() waits, and the test would never read it.
    std::fflush(stdout);
    worker.join();
    return 0;
}

} // namespace

// Has no fields: what a test needs it makes itself. A slot ending in _data fills the table for the
// slot of the same name, which then runs once per row.
class TestForkServer : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void runsEachRequestInAChildOfOneServer();
    void holdsEachChildToItsBounds_data();
    void holdsEachChildToItsBounds();
    void endsAChildWhenCancelled();
    void passesNoDescriptorOfOurs();
    void startsTheServerAgainWhenItFails_data();
    void startsTheServerAgainWhenItFails();
    void reportsAServerThatCannotRun();
    void leavesNoProcessWhenItsOwnerIsKilled_data();
    void leavesNoProcessWhenItsOwnerIsKilled();
    void takesRequestsOneAfterTheOtherInAChild();
    void countsEachRequestsPeakFromItsOwnStart();
    void boundsEachRequestsCpuInAChildThatWorkedBefore();
    void givesNoFurtherRequestToAChildThatFailedOrWasEnded_data();
    void givesNoFurtherRequestToAChildThatFailedOrWasEnded();
    void endsAChildThatWaitsIdle();
};

void TestForkServer::runsEachRequestInAChildOfOneServer()
{
    auto server = forkServer();
    QCOMPARE(server->serversStarted(), 0);
    QSet<QByteArray> parents;
    constexpr int kRequests = 20;
    for (int i = 0; i < kRequests; ++i) {
        const Child::Result result
            = server->run("print said " + QByteArray::number(i), everyday(), {});
        QVERIFY2(result.outcome == Child::Exited && result.exitCode == 0, describe(result));
        QVERIFY2(result.output.startsWith("said " + QByteArray::number(i) + "\n"),
            describe(result));
        // The output holds standard error too, where each child names its parent. Twenty children
        // that leave one entry in the set had the same parent.
        parents << result.output.mid(result.output.indexOf("parent "));
    }
    QCOMPARE(server->serversStarted(), 1);
    // Every child is the server's own.
    QCOMPARE(parents.size(), 1);
    QCOMPARE(*parents.begin(), "parent " + QByteArray::number(server->serverProcess()) + "\n");
    // A fork copies only the calling thread. A lock held by any other thread would stay locked in
    // the child for good, so the server must have no second thread.
    QCOMPARE(threadsOf(server->serverProcess()), 1);
    const Child::Result status = server->run("exit 7", everyday(), {});
    QVERIFY2(status.outcome == Child::Exited && status.exitCode == 7, describe(status));
}

// A zero leaves that bound out of the row, so each row meets one bound alone. The exit code is
// compared only for children that exited; the -1 in the other rows is a filler.
void TestForkServer::holdsEachChildToItsBounds_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<qint64>("addressSpaceMiB");
    QTest::addColumn<int>("cpuSeconds");
    QTest::addColumn<qint64>("wallMilliseconds");
    QTest::addColumn<qint64>("residentMiB");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<int>("exitCode");
    // A sanitized program maps terabytes: no address-space row there.
    QTest::newRow("address space") << QByteArray("alloc 2048") << qint64(1024) << 0 << qint64(0)
                                   << qint64(0) << int(Child::Exited) << 3;
    QTest::newRow("CPU") << QByteArray("spin") << qint64(0) << 1 << qint64(0) << qint64(0)
                         << int(Child::Signalled) << -1;
    QTest::newRow("wall") << QByteArray("sleep 600000") << qint64(0) << 0 << qint64(300)
                          << qint64(0) << int(Child::TimedOut) << -1;
    // Touches four times the 64 MiB it may keep resident, then stays there until it is ended.
    QTest::newRow("resident") << QByteArray("touch 256") << qint64(0) << 0 << qint64(0)
                              << qint64(64) << int(Child::Signalled) << -1;
}

void TestForkServer::holdsEachChildToItsBounds()
{
    QFETCH(QByteArray, request);
    QFETCH(qint64, addressSpaceMiB);
    QFETCH(int, cpuSeconds);
    QFETCH(qint64, wallMilliseconds);
    QFETCH(qint64, residentMiB);
    QFETCH(int, outcome);
    QFETCH(int, exitCode);
#if defined(__SANITIZE_ADDRESS__)
    // The row then asks for something that fits: 16 MiB without an address-space bound, ending
    // with status 0. The expected outcome stays Exited.
    if (addressSpaceMiB > 0)
        addressSpaceMiB = 0, request = "alloc 16", exitCode = 0;
#endif
    auto server = forkServer();
    Child::Limits limits;
    limits.addressSpaceBytes = addressSpaceMiB * kMiB;
    limits.cpuSeconds = cpuSeconds;
    limits.wallMilliseconds = wallMilliseconds;
    limits.residentBytes = residentMiB * kMiB;
    const Child::Result result = server->run(request, limits, {});
    QVERIFY2(result.outcome == outcome, describe(result));
    if (outcome == Child::Exited)
        QVERIFY2(result.exitCode == exitCode, describe(result));
    if (cpuSeconds > 0) {
        // A process past its soft CPU limit gets SIGXCPU, past the hard one SIGKILL, so either
        // shows that the limit ended it.
        QVERIFY2(result.signal == SIGXCPU || result.signal == SIGKILL, describe(result));
        // The kernel holds the limit to tick-sampled time, which runs ahead of the precise
        // figure wait4 reports on a busy machine: as the per-program child's test does.
        QVERIFY2(result.cpuMilliseconds >= 500, describe(result));
    }
    if (residentMiB > 0) {
        QVERIFY2(result.signal == SIGKILL, describe(result));
        // Both sides are in bytes: for 64 MiB the reported peak must be above 65536 KiB. That
        // shows the child was ended for what it really held.
        QVERIFY2(result.peakResidentKiB * 1024 > residentMiB * kMiB, describe(result));
    }
    // The server is unharmed: the next request passes in a child of the same one.
    const Child::Result next = server->run("alloc 16", everyday(), {});
    QVERIFY2(next.outcome == Child::Exited && next.exitCode == 0, describe(next));
    QCOMPARE(server->serversStarted(), 1);
    // This server gives each child one request, so none may linger. Zombies would be listed too,
    // so this also checks that the server reaped them.
    QTRY_COMPARE_WITH_TIMEOUT(childrenOf(server->serverProcess()), QList<qint64>(), 5000);
}

void TestForkServer::endsAChildWhenCancelled()
{
    auto server = forkServer();
    // Gets the server running first, so the thread below has a process whose children it can look
    // for.
    QVERIFY(server->run("exit 0", everyday(), {}).outcome == Child::Exited);
    std::atomic<bool> gone { false };
    std::atomic<qint64> worker { 0 };
    QElapsedTimer clock;
    std::unique_ptr<QThread> leaving(QThread::create([&] {
        // Cancels only once the child exists, so it is a request under way that is cancelled, not
        // one still waiting to start. The clock starts at that moment and measures the cancelling
        // alone.
        waitFor([&] { return childrenOf(server->serverProcess()).size() == 1; }, 30000);
        worker = childrenOf(server->serverProcess()).value(0);
        clock.start();
        gone = true;
    }));
    leaving->start();
    const Child::Result result
        = server->run("sleep 600000", everyday(), [&gone] { return gone.load(); });
    // The thread must be over before the clock it started is read.
    QVERIFY(leaving->wait(60000));
    QVERIFY2(result.outcome == Child::Cancelled, describe(result));
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(worker.load() > 0);
    QTRY_VERIFY_WITH_TIMEOUT(!running(worker.load()), 5000);
    QCOMPARE(server->serversStarted(), 1);
}

void TestForkServer::passesNoDescriptorOfOurs()
{
    // Held open here, never the child's.
    QFile held(QCoreApplication::applicationFilePath());
    QVERIFY(held.open(QIODevice::ReadOnly));
    auto server = forkServer();
    const Child::Result result = server->run("fds", everyday(), {});
    QVERIFY2(result.outcome == Child::Exited && result.exitCode == 0, describe(result));
    // Standard input, output and error, and perhaps the listing's own.
    const int open = result.output.trimmed().toInt();
    QVERIFY2(open == 3 || open == 4, describe(result));
}

void TestForkServer::startsTheServerAgainWhenItFails_data()
{
    // A killed server can be noticed by its end, but a stopped one is still alive and merely
    // silent. Only the time allowed for an answer gives it away.
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("midWork");
    QTest::newRow("killed while idle") << int(SIGKILL) << false;
    QTest::newRow("killed with a child at work") << int(SIGKILL) << true;
    QTest::newRow("stopped with a child at work") << int(SIGSTOP) << true;
    QTest::newRow("stopped before a request") << int(SIGSTOP) << false;
}

void TestForkServer::startsTheServerAgainWhenItFails()
{
    QFETCH(int, signal);
    QFETCH(bool, midWork);
    auto server = forkServer();
    // A hung server is given this long to answer.
    server->setAnswerMilliseconds(2000);
    QVERIFY(server->run("exit 0", everyday(), {}).outcome == Child::Exited);
    const qint64 first = server->serverProcess();
    QVERIFY(first > 0);
    std::unique_ptr<QThread> failing(QThread::create([&] {
        if (midWork)
            waitFor([&] { return childrenOf(first).size() == 1; }, 30000);
        ::kill(pid_t(first), signal);
    }));
    // Without work the signal must have been sent before the request is made. With work it has to
    // come during run(), so the thread is started just before and waits for the child to appear.
    if (!midWork) {
        failing->start();
        QVERIFY(failing->wait(60000));
    }
    QElapsedTimer clock;
    clock.start();
    if (midWork)
        failing->start();
    // The work is done by the next server: its verdict comes, not a hang.
    // Long enough for the failure to come while the child works.
    const Child::Result result = server->run("sleep 3000", everyday(), {});
    QVERIFY(failing->wait(60000));
    QVERIFY2(result.outcome == Child::Exited && result.exitCode == 0, describe(result));
    QVERIFY2(clock.elapsed() < 30000, qPrintable(QString::number(clock.elapsed())));
    // One start for the first request and one after the failure; more would mean that a healthy
    // server was given up.
    QCOMPARE(server->serversStarted(), 2);
    QVERIFY(server->serverProcess() != first);
    // The failed one and its child are gone.
    QTRY_VERIFY_WITH_TIMEOUT(!running(first), 5000);
}

void TestForkServer::reportsAServerThatCannotRun()
{
    TaroForkServer server(TaroTest::dataRoot() + QStringLiteral("/no-such-program"), {}, {});
    QElapsedTimer clock;
    clock.start();
    const Child::Result result = server.run("exit 0", everyday(), {});
    // A program that can't be started gives its own verdict, soon and without endless new
    // attempts, and doesn't count as a started server.
    QVERIFY2(result.outcome == Child::NotStarted, describe(result));
    QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(server.serversStarted(), 0);
}

void TestForkServer::leavesNoProcessWhenItsOwnerIsKilled_data()
{
    QTest::addColumn<int>("signal");
    // SIGKILL can't be caught, so no destructor or handler in the owner can do the cleaning up:
    // server and child have to go without its help.
    QTest::newRow("SIGKILL") << int(SIGKILL);
    QTest::newRow("SIGTERM") << int(SIGTERM);
}

void TestForkServer::leavesNoProcessWhenItsOwnerIsKilled()
{
    QFETCH(int, signal);
    QProcess owner;
    owner.start(self(), { QLatin1String(kClientSwitch) });
    QVERIFY(owner.waitForStarted(30000));
    QTRY_VERIFY_WITH_TIMEOUT(owner.canReadLine(), 60000);
    const QByteArray said = owner.readLine().trimmed();
    QVERIFY2(said.startsWith("server "), said.constData());
    // The line reads "server 4711", and the number begins at position 7.
    const qint64 serverPid = said.mid(7).toLongLong();
    // Kills the owner only when the server has a child at work, so that both levels below it are
    // put to the test.
    QTRY_VERIFY_WITH_TIMEOUT(childrenOf(serverPid).size() == 1, 30000);
    const qint64 worker = childrenOf(serverPid).value(0);
    ::kill(pid_t(owner.processId()), signal);
    QVERIFY(owner.waitForFinished(30000));
    QTRY_VERIFY_WITH_TIMEOUT(!running(serverPid) && !running(worker), 5000);
}

void TestForkServer::takesRequestsOneAfterTheOtherInAChild()
{
    constexpr int kPerChild = 5;
    auto server = forkServer(kPerChild);
    QList<qint64> pids;
    // Eleven requests at five per child: 0 to 4 go to the first child, 5 to 9 to the second, 10 to
    // the third. In the check below, i / 5 * 5 is the first request of the same child: 7 gives 5.
    for (int i = 0; i < 2 * kPerChild + 1; ++i) {
        const Child::Result result = server->run("burn 1", everyday(), {});
        QVERIFY2(result.outcome == Child::Exited && result.exitCode == 0, describe(result));
        // Each request's output is its own.
        QVERIFY2(result.output.count("pid ") == 1, describe(result));
        pids << saidPid(result);
    }
    // A child takes as many as it may, then a fresh one follows.
    for (int i = 0; i < pids.size(); ++i)
        QCOMPARE(pids.at(i), pids.at(i / kPerChild * kPerChild));
    QVERIFY(pids.at(0) != pids.at(kPerChild));
    QVERIFY(pids.at(kPerChild) != pids.at(2 * kPerChild));
    QCOMPARE(server->serversStarted(), 1);
    QCOMPARE(server->childrenForked(), 3);
    // Another address space: another child.
    Child::Limits other = everyday();
    // The third child has done one of its five requests and could take more, so only the different
    // limit can be the reason for another process.
    other.addressSpaceBytes = 8192 * kMiB;
    const Child::Result apart = server->run("burn 1", other, {});
    QVERIFY2(apart.outcome == Child::Exited, describe(apart));
    QVERIFY(saidPid(apart) != pids.last());
}

void TestForkServer::countsEachRequestsPeakFromItsOwnStart()
{
    QStringList environment;
#if defined(__SANITIZE_ADDRESS__)
    // Freed at once rather than held in quarantine, as a Release child's large blocks are.
    QByteArray options = qgetenv("ASAN_OPTIONS");
    environment << QString::fromLatin1("ASAN_OPTIONS=" + options
        + (options.isEmpty() ? "" : ":") + "quarantine_size_mb=0");
#endif
    // Built here and not by forkServer(), which passes no environment.
    auto server = std::make_unique<TaroForkServer>(
        self(), QStringList { QLatin1String(kServeSwitch) }, environment);
    server->setRequestsPerChild(8);
    constexpr qint64 kLargeMiB = 160;
    constexpr qint64 kSmallMiB = 8;
    // The order matters: small, large, small in one child. The last would show the large one's
    // peak if the mark weren't set back between requests.
    const Child::Result small = server->run("grow " + QByteArray::number(kSmallMiB), everyday(), {});
    const Child::Result large = server->run("grow " + QByteArray::number(kLargeMiB), everyday(), {});
    const Child::Result after = server->run("grow " + QByteArray::number(kSmallMiB), everyday(), {});
    for (const Child::Result *result : { &small, &large, &after })
        QVERIFY2(result->outcome == Child::Exited && result->exitCode == 0, describe(*result));
    QCOMPARE(saidPid(large), saidPid(small));
    QCOMPARE(saidPid(after), saidPid(small));
    // The large one is judged by itself, and what it took counts for no later request.
    QVERIFY2(saidPeakKiB(large) >= kLargeMiB * 1024, describe(large));
    // Half of 160 MiB is 81920 KiB, ample for 8 MiB and the program itself, yet far below what the
    // large request left. The next line asks the same of the figure the server reports.
    QVERIFY2(saidPeakKiB(after) < kLargeMiB * 1024 / 2, describe(after));
    QVERIFY2(after.peakResidentKiB < kLargeMiB * 1024 / 2, describe(after));
}

void TestForkServer::boundsEachRequestsCpuInAChildThatWorkedBefore()
{
    auto server = forkServer(8);
    Child::Limits limits = everyday();
    limits.cpuSeconds = 1;
    // Together past the bound, each well within it.
    QList<qint64> pids;
    for (int i = 0; i < 3; ++i) {
        // Three times 600 ms make 1800 ms in one process against a bound of 1 s. A limit set once
        // per child would end the second request.
        const Child::Result result = server->run("burn 600", limits, {});
        QVERIFY2(result.outcome == Child::Exited && result.exitCode == 0, describe(result));
        // A count carried over would show about 1200 ms at the second request. The lower bound
        // leaves room for clocks that don't quite agree.
        QVERIFY2(result.cpuMilliseconds >= 500 && result.cpuMilliseconds < 1000, describe(result));
        pids << saidPid(result);
    }
    QCOMPARE(pids.at(1), pids.at(0));
    QCOMPARE(pids.at(2), pids.at(0));
    // The cancel check weighs what this request took, not the child's earlier ones.
    qint64 seen = 0;
    const Child::Result idle = server->run("sleep 300", limits,
        [&seen](const Child::Progress &progress) {
            // Sleeping takes hardly any CPU, while the three requests before took about 1800 ms.
            // The highest figure seen tells whether those were counted in.
            seen = qMax(seen, progress.cpuMilliseconds);
            return false;
        });
    QVERIFY2(idle.outcome == Child::Exited && idle.exitCode == 0, describe(idle));
    QVERIFY2(seen < 500, qPrintable(QString::number(seen)));
    // Past it: ended as a child of its own would be, its own CPU told.
    const Child::Result spun = server->run("spin", limits, {});
    QVERIFY2(spun.outcome == Child::Signalled, describe(spun));
    QVERIFY2(spun.signal == SIGXCPU || spun.signal == SIGKILL, describe(spun));
    // With the earlier 1800 ms added, the figure would be about 2700 at the least, so the upper
    // bound catches a count that includes them.
    QVERIFY2(spun.cpuMilliseconds >= 900 && spun.cpuMilliseconds < 2500, describe(spun));
    // The next one runs in a fresh child.
    const Child::Result next = server->run("burn 1", limits, {});
    QVERIFY2(next.outcome == Child::Exited && next.exitCode == 0, describe(next));
    // That was the fifth of eight requests, so the child is replaced because it was ended, not
    // because its count was used up.
    QVERIFY(saidPid(next) != pids.at(0));
}

void TestForkServer::givesNoFurtherRequestToAChildThatFailedOrWasEnded_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<bool>("cancel");
    // Here the child ends by itself, but a status other than 0 is enough for it to get no more
    // work.
    QTest::newRow("failed") << QByteArray("exit 2") << int(Child::Exited) << false;
    QTest::newRow("cancelled") << QByteArray("sleep 600000") << int(Child::Cancelled) << true;
    QTest::newRow("past its wall time") << QByteArray("sleep 600000") << int(Child::TimedOut)
                                        << false;
    QTest::newRow("past its memory") << QByteArray("touch 256") << int(Child::Signalled) << false;
}

void TestForkServer::givesNoFurtherRequestToAChildThatFailedOrWasEnded()
{
    QFETCH(QByteArray, request);
    QFETCH(int, outcome);
    QFETCH(bool, cancel);
    auto server = forkServer(8);
    const Child::Result first = server->run("burn 1", everyday(), {});
    QVERIFY2(first.outcome == Child::Exited, describe(first));
    const qint64 before = saidPid(first);
    Child::Limits limits = everyday();
    // The expected outcome also chooses the bound: 300 ms against a sleep of ten minutes, or 64
    // MiB against 256 touched. The other rows keep the everyday limits.
    if (outcome == Child::TimedOut)
        limits.wallMilliseconds = 300;
    if (outcome == Child::Signalled)
        limits.residentBytes = 64 * kMiB;
    // Once it has worked a while.
    const Child::Result result = server->run(request, limits,
        [cancel](const Child::Progress &progress) {
            // Returning true cancels. Waiting past 200 ms makes sure that the request is really
            // under way; in the other rows the callback lets it run on.
            return cancel && progress.wallMilliseconds > 200;
        });
    QVERIFY2(result.outcome == outcome, describe(result));
    // Whatever ended it, it was the child that worked before, and it is gone.
    QTRY_VERIFY_WITH_TIMEOUT(!running(before), 5000);
    const Child::Result next = server->run("burn 1", everyday(), {});
    QVERIFY2(next.outcome == Child::Exited && next.exitCode == 0, describe(next));
    QVERIFY(saidPid(next) != before);
    // Only the child is replaced; the server stays the same through all of it.
    QCOMPARE(server->serversStarted(), 1);
}

void TestForkServer::endsAChildThatWaitsIdle()
{
    auto server = forkServer(8);
    const Child::Result result = server->run("burn 1", everyday(), {});
    QVERIFY2(result.outcome == Child::Exited, describe(result));
    const qint64 child = saidPid(result);
    // With seven requests still open to it, the child stays after its first. Nothing is sent now,
    // so it must end for being idle.
    QVERIFY(running(child));
    QTRY_VERIFY_WITH_TIMEOUT(!running(child), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(childrenOf(server->serverProcess()), QList<qint64>(), 5000);
    // The server has no child left here and must fork a new one without being started again by
    // hand.
    const Child::Result next = server->run("burn 1", everyday(), {});
    QVERIFY2(next.outcome == Child::Exited && next.exitCode == 0, describe(next));
}

int main(int argc, char **argv)
{
    // Comes before any application object or test environment is made, so the server and the
    // children forked from it carry none of that.
    if (argc == 2 && std::strcmp(argv[1], kServeSwitch) == 0)
        return TaroForkServer::serve(work);
    if (argc == 2 && std::strcmp(argv[1], kClientSwitch) == 0) {
        // client() asks for the program's own path, which needs the application object.
        QCoreApplication application(argc, argv);
        return client();
    }
    TaroTest::prepareEnvironment();
    QCoreApplication application(argc, argv);
    TestForkServer test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_forkserver.moc"
