/*
 * Drives the daemon's own `-vet` mode through a vetter that keeps one server process and has it
 * fork the children that open the media. The tests give it fresh copies of generated clips and
 * hostile shapes, then compare its verdicts and counters with what /proc says of the server and
 * its children. A vetter starts its server at the first new file, so a test vets an ordinary clip
 * before it notes the server's pid. From then on that pid is the reference: it must stay through
 * refusals and departed clients, change after a kill, and end with the vetter.
 */
#include "av/taroavchildvetter.h"
#include "platform/tarolimitedchild.h"
#include "support/taromediafixtures.h"
#include "support/tarorecordinglogger.h"
#include "support/tarosmalldisk.h"
#include "support/tarotestenv.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>

#include <csignal>

#include <unistd.h>

using namespace TaroMediaFixtures;

namespace {

// The vetter the daemon installs: its children forked by a server started once.
std::shared_ptr<TaroAvChildVetter> servedVetter()
{
    // A new vetter for each call, so the counters a test compares start at zero, whatever ran
    // before it.
    auto vetter = std::make_shared<TaroAvChildVetter>(
        QStringLiteral(PLUME_DAEMON_PATH), QStringList { QStringLiteral("-vet") });
    vetter->setForkServer(true);
    return vetter;
}

// Shapes made by the hostile media script, in a folder of this run.
QString makeShape(const QString &name)
{
    const QString folder = TaroTest::dataRoot() + QStringLiteral("/shapes");
    const QString path = folder + QLatin1Char('/') + name;
    // A shape made earlier in the run is taken as it is: falling-cues.mkv serves several tests and
    // is generated once.
    if (QFileInfo::exists(path))
        return path;
    const ToolRun run = runTool(QStringLiteral("python3"),
        QStringList {
            QStringLiteral(PLUME_TEST_SOURCE_DIR "/tests/proc/hostile_shapes.py"), folder, name },
        600000);
    // The script's output goes to the log and the caller gets an empty path, which it must check
    // before vetting.
    if (run.exitCode != 0) {
        qWarning() << "hostile_shapes.py:" << run.out << run.err;
        return QString();
    }
    return path;
}

// A copy of `source` under a name of its own: a file new to any vetter.
QString copyOf(const QString &source, const QString &name)
{
    const QString path = TaroTest::dataRoot() + QLatin1Char('/') + name;
    // QFile::copy never overwrites, so a copy left under this name would make it fail.
    QFile::remove(path);
    return QFile::copy(source, path) ? path : QString();
}

// Fields of /proc/<pid>/stat after the command name; empty when it is gone.
QList<QByteArray> statOf(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return {};
    const QByteArray fields = stat.readAll();
    // The command name stands in parentheses and may itself hold spaces or a ')', so the cut is
    // made after the last one. "42 (a b) S 7 ..." becomes "S", "7", ...: index 0 is the state,
    // index 1 the parent's pid.
    return fields.mid(fields.lastIndexOf(')') + 2).split(' ');
}

// The processes whose parent is `parent`, zombies aside.
QList<qint64> childrenOf(qint64 parent)
{
    QList<qint64> found;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        // /proc also lists folders that aren't processes, such as "self" and "sys"; their names
        // don't parse as a number.
        if (!number)
            continue;
        const QList<QByteArray> after = statOf(pid);
        // A process may end between the listing and this read. value() then gives an empty array,
        // which reads as parent 0 and matches no real pid asked for.
        if (after.value(1).toLongLong() == parent && after.value(0) != "Z")
            found << pid;
    }
    return found;
}

// A zombie counts as ended: a killed process keeps its /proc entry until its parent waits for it,
// and a test polling for its end would depend on that moment.
bool running(qint64 pid)
{
    const QList<QByteArray> after = statOf(pid);
    return !after.isEmpty() && after.value(0) != "Z";
}

// CPU seconds of a process and of the children it waited for.
double cpuOf(qint64 pid)
{
    const QList<QByteArray> after = statOf(pid);
    qint64 ticks = 0;
    // Counted from the state at index 0, these are the user and system ticks of the process, then
    // the same two for its waited-for children. With 100 ticks a second, 150 ticks in all make 1.5
    // s.
    for (int field = 11; field <= 14; ++field)
        ticks += after.value(field).toLongLong();
    return double(ticks) / double(::sysconf(_SC_CLK_TCK));
}

} // namespace

// Qt Test runs initTestCase first, then the tests in the order declared here; a slot ending in
// _data fills the rows for the test of the same name, which runs once per row.
class TestVetAhead : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void vetsNewFilesWithoutStartingAProgramForEach();
    void holdsEachForkedChildToTheSameBounds();
    void endsTheForkedChildWhenItsClientLeaves();
    void endsTheServerWithTheVetter();
    void vetsAgainWhenTheServerDies_data();
    void vetsAgainWhenTheServerDies();
    void vetsWithoutATemporaryFolder_data();
    void vetsWithoutATemporaryFolder();
};

// A non-empty string is the error. If this fails, Qt Test runs none of the tests, so no small disk
// is mounted without it.
void TestVetAhead::initTestCase()
{
    const QString mounts = TaroSmallDisk::enterPrivateMounts();
    QVERIFY2(mounts.isEmpty(), qPrintable(mounts));
}

void TestVetAhead::vetsNewFilesWithoutStartingAProgramForEach()
{
    const QString clip = videoAudioClip(QStringLiteral("mp4"));
    QVERIFY(!clip.isEmpty());
    // What a program started for one file costs: its start and the vetting.
    const QString once = copyOf(clip, QStringLiteral("served-once.mp4"));
    // Never asked to vet: it only supplies the limits, so the program run directly below is held
    // to the same ones and its CPU can be read from the result.
    auto started = std::make_shared<TaroAvChildVetter>(
        QStringLiteral(PLUME_DAEMON_PATH), QStringList { QStringLiteral("-vet") });
    TaroLimitedChild::Result alone = TaroLimitedChild::run(QStringLiteral(PLUME_DAEMON_PATH),
        { QStringLiteral("-vet"), once }, TaroAvChildVetter::childEnvironment(),
        started->limits(), {});
    QCOMPARE(alone.outcome, TaroLimitedChild::Exited);
    QCOMPARE(alone.exitCode, TaroAvChildVetter::kExitPassed);

    auto vetter = servedVetter();
    // Nothing runs before the first new file.
    QCOMPARE(vetter->programsStarted(), 0);
    QCOMPARE(vetter->serverProcess(), qint64(0));
    QString why;
    QCOMPARE(vetter->vet(copyOf(clip, QStringLiteral("served-first.mp4")), {}, &why),
        TaroAvVetter::Passed);
    const qint64 server = vetter->serverProcess();
    QVERIFY(server > 0);
    // One entry under task means one thread. fork() copies only the calling thread, so a lock held
    // by another one would stay locked in the child for good.
    QCOMPARE(QDir(QStringLiteral("/proc/%1/task").arg(server))
                 .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                 .size(),
        1);
    // Taken after the first file, which leaves the server's own start out of the average. CPU of a
    // child still alive from that file is added later, so the average can only err upwards.
    const double serverStart = cpuOf(server);
    constexpr int kFiles = 12;
    QStringList copies;
    for (int i = 0; i < kFiles; ++i) {
        copies << copyOf(clip, QStringLiteral("served-next%1.mp4").arg(i));
        QCOMPARE(vetter->vet(copies.last(), {}, &why), TaroAvVetter::Passed);
    }
    // Every file was vetted in a child forked by the one server, several by one child: one
    // program started; the children end once idle, their CPU counted in the server's.
    QCOMPARE(vetter->childrenStarted(), kFiles + 1);
    // childrenStarted rises with each vetting handed to a child, 13 here, while childProcesses
    // counts real processes: fewer than 13 means at least one child took two files.
    QCOMPARE(vetter->programsStarted(), 1);
    QCOMPARE(vetter->serverProcess(), server);
    QVERIFY2(vetter->childProcesses() >= 1 && vetter->childProcesses() < kFiles + 1,
        qPrintable(QString::number(vetter->childProcesses())));
    // A child's CPU is added to the server's figures when the server waits for it; a reading taken
    // while children live would miss their work and make a file look too cheap.
    QTRY_VERIFY_WITH_TIMEOUT(childrenOf(server).isEmpty(), 30000);
    // Each costs far less than a program started for it.
    const double perFile = (cpuOf(server) - serverStart) / kFiles;
    const double programStart = alone.cpuMilliseconds / 1000.0;
    qInfo("CPU of a vetting: %.3f s in a forked child, %.3f s in a program of its own", perFile,
        programStart);
    // Half is the margin: if a program of its own takes 0.40 s, a file through the server must
    // average under 0.20 s.
    QVERIFY2(perFile < programStart / 2,
        qPrintable(QStringLiteral("%1 s a file, %2 s a program").arg(perFile).arg(programStart)));
    // A known file takes no child.
    QCOMPARE(vetter->vet(copies.first(), {}, &why), TaroAvVetter::Passed);
    QCOMPARE(vetter->childrenStarted(), kFiles + 1);
}

// Ordinary clips alternate with the refused files, so each refusal is followed by proof that the
// server can still fork a working child, except the last, after which only its pid is compared.
void TestVetAhead::holdsEachForkedChildToTheSameBounds()
{
    // Refused through a forked child as through a program of its own: the shape's index takes
    // more than the address space allows, another takes more than its CPU time, a file FFmpeg
    // can't read is refused; the next ordinary file still passes, from the same server.
    const QString memory = makeShape(QStringLiteral("sample-counts.mp4"));
    QVERIFY(!memory.isEmpty());
    const QString cpu = makeShape(QStringLiteral("falling-cues.mkv"));
    QVERIFY(!cpu.isEmpty());
    const QString garbage = TaroTest::dataRoot() + QStringLiteral("/served-garbage.mp4");
    QFile file(garbage);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(file.write(QByteArray(4096, 'x')) == 4096);
    // Closed before the vetting so that all 4096 bytes are in the file and not in QFile's buffer.
    file.close();
    const QString clip = videoAudioClip(QStringLiteral("mkv"));
    auto vetter = servedVetter();
    // Made before the first vetting, because the count of " passed: " messages at the end needs
    // all of them.
    TaroRecordingLogger log;
    QString why;
    QCOMPARE(vetter->vet(copyOf(clip, QStringLiteral("served-bounds.mkv")), {}, &why),
        TaroAvVetter::Passed);
    const qint64 server = vetter->serverProcess();
    QCOMPARE(vetter->vet(memory, {}, &why), TaroAvVetter::Failed);
    QVERIFY2(!why.isEmpty(), "no reason given");
    QCOMPARE(vetter->vet(copyOf(clip, QStringLiteral("served-after-memory.mkv")), {}, &why),
        TaroAvVetter::Passed);
    QCOMPARE(vetter->vet(copyOf(cpu, QStringLiteral("served-cpu.mkv")), {}, &why),
        TaroAvVetter::Failed);
    QVERIFY2(why.contains(QStringLiteral("past its bounds")), qPrintable(why));
    QCOMPARE(vetter->vet(copyOf(clip, QStringLiteral("served-after-cpu.mkv")), {}, &why),
        TaroAvVetter::Passed);
    QCOMPARE(vetter->vet(garbage, {}, &why), TaroAvVetter::Failed);
    // Three clips and three refused files make six; a refusal takes a child just as a pass does.
    QCOMPARE(vetter->childrenStarted(), 6);
    QCOMPARE(vetter->programsStarted(), 1);
    QCOMPARE(vetter->serverProcess(), server);
    // Each child measured for what it took itself.
    const QStringList passed = log.messages("av-vet").filter(QStringLiteral(" passed: "));
    QVERIFY2(passed.size() == 3, qPrintable(log.messages("av-vet").join('\n')));
}

// The vetting runs on a second thread, and its client "leaves" when the callback given to vet()
// starts returning true.
void TestVetAhead::endsTheForkedChildWhenItsClientLeaves()
{
    const QString slow = makeShape(QStringLiteral("falling-cues.mkv"));
    QVERIFY(!slow.isEmpty());
    const QString clip = videoAudioClip(QStringLiteral("mp4"));
    auto vetter = servedVetter();
    QCOMPARE(vetter->vet(copyOf(clip, QStringLiteral("served-leave.mp4")), {}, nullptr),
        TaroAvVetter::Passed);
    const qint64 server = vetter->serverProcess();
    std::atomic<bool> gone { false };
    std::atomic<int> verdict { -1 };
    const QString copy = copyOf(slow, QStringLiteral("served-leave-cues.mkv"));
    std::unique_ptr<QThread> request(QThread::create([&] {
        verdict = vetter->vet(
            copy, [&gone] { return gone.load(); }, nullptr);
    }));
    // A failed check returns from the test at once. The thread uses these locals by reference, so
    // the guard, declared after them and thus run first, makes it stop and waits for it before
    // they are destroyed.
    const auto leave = qScopeGuard([&] {
        gone = true;
        request->wait();
    });
    request->start();
    QTRY_COMPARE_WITH_TIMEOUT(childrenOf(server).size(), 1, 20000);
    const qint64 working = childrenOf(server).value(0);
    // Still busy half a second on, so what follows interrupts real work and not a vetting that was
    // about to end.
    QVERIFY(!request->wait(500));
    QElapsedTimer clock;
    clock.start();
    gone = true;
    QVERIFY(request->wait(20000));
    // The wait above allows 20 s but 5 s is the bound, so a slow end fails with its time in the
    // message.
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    // Neither passed nor failed: a client that left says nothing about the file.
    QCOMPARE(verdict.load(), int(TaroAvVetter::Undecided));
    QTRY_VERIFY_WITH_TIMEOUT(!running(working), 5000);
    // The server stays for the next file.
    QCOMPARE(vetter->serverProcess(), server);
    QVERIFY(running(server));
}

void TestVetAhead::endsTheServerWithTheVetter()
{
    const QString clip = videoAudioClip(QStringLiteral("mp4"));
    auto vetter = servedVetter();
    QCOMPARE(vetter->vet(copyOf(clip, QStringLiteral("served-end.mp4")), {}, nullptr),
        TaroAvVetter::Passed);
    const qint64 server = vetter->serverProcess();
    QVERIFY(running(server));
    QElapsedTimer clock;
    clock.start();
    // Drops the test's reference, so the clock covers the vetter's destruction, which must not
    // hang on an idle server.
    vetter.reset();
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    QTRY_VERIFY_WITH_TIMEOUT(!running(server), 5000);
}

void TestVetAhead::vetsAgainWhenTheServerDies_data()
{
    QTest::addColumn<QString>("shape"); // vetted while the server is killed
    QTest::addColumn<int>("verdict");
    QTest::newRow("killed while idle") << QString() << int(TaroAvVetter::Passed);
    // The shape is still refused when vetted again, since it goes past its bounds under any
    // server; Failed here is the file's own verdict, not a report of the kill.
    QTest::newRow("killed mid-vetting")
        << QStringLiteral("falling-cues.mkv") << int(TaroAvVetter::Failed);
}

void TestVetAhead::vetsAgainWhenTheServerDies()
{
    QFETCH(QString, shape);
    QFETCH(int, verdict);
    const QString clip = videoAudioClip(QStringLiteral("mp4"));
    auto vetter = servedVetter();
    QCOMPARE(vetter->vet(copyOf(clip, QStringLiteral("served-dies.mp4")), {}, nullptr),
        TaroAvVetter::Passed);
    const qint64 server = vetter->serverProcess();
    // Either way the file is a fresh copy. If the shape couldn't be made, copying from an empty
    // path fails too, so one check covers both.
    const QString path = shape.isEmpty()
        ? copyOf(clip, QStringLiteral("served-after-death.mp4"))
        : copyOf(makeShape(shape), QStringLiteral("served-dies-") + shape);
    QVERIFY(!path.isEmpty());
    // The idle row kills before the request starts, so vet() meets a server already dead; the
    // other row starts the request first and kills once a child is at work.
    if (shape.isEmpty())
        QCOMPARE(::kill(pid_t(server), SIGKILL), 0);
    std::atomic<int> got { -1 };
    QString why;
    std::unique_ptr<QThread> request(
        QThread::create([&] { got = vetter->vet(path, {}, &why); }));
    request->start();
    if (!shape.isEmpty()) {
        QTRY_COMPARE_WITH_TIMEOUT(childrenOf(server).size(), 1, 20000);
        QCOMPARE(::kill(pid_t(server), SIGKILL), 0);
    }
    // Vetted again by the next server: a verdict, no hang.
    QVERIFY(request->wait(300000));
    // `why` is written by the other thread and may be read here because the wait above has ended
    // it.
    QVERIFY2(got.load() == verdict, qPrintable(why));
    // The server that was killed and the one that replaced it: a single retry, not a series.
    QCOMPARE(vetter->programsStarted(), 2);
    QVERIFY(vetter->serverProcess() != server);
    QTRY_VERIFY_WITH_TIMEOUT(!running(server), 5000);
}

void TestVetAhead::vetsWithoutATemporaryFolder_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("missing folder") << QStringLiteral("missing");
    QTest::newRow("read-only folder") << QStringLiteral("read-only");
    QTest::newRow("full folder") << QStringLiteral("full");
}

void TestVetAhead::vetsWithoutATemporaryFolder()
{
    // The server takes its files through a socket: nothing is made on any disk.
    QFETCH(QString, kind);
    const QString clip = videoAudioClip(QStringLiteral("mp4"));
    const QString folder = TaroTest::dataRoot() + QStringLiteral("/tmp-") + kind;
    TaroSmallDisk disk;
    // For "missing" nothing is mounted or created, so TMPDIR names a folder that doesn't exist.
    if (kind != QLatin1String("missing")) {
        QString failed = disk.mount(folder, 1024 * 1024);
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
        failed = kind == QLatin1String("full") ? disk.fill() : disk.setReadOnly(true);
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
    }
    const QByteArray before = qgetenv("TMPDIR");
    // Runs on a failed check as well, so the next row doesn't inherit this row's folder.
    const auto restore = qScopeGuard([before] { qputenv("TMPDIR", before); });
    // Set before the vetter is made, so its server, started at the first file, comes after the
    // change.
    qputenv("TMPDIR", QFile::encodeName(folder));
    auto vetter = servedVetter();
    for (int i = 0; i < 3; ++i) {
        const QString copy = copyOf(clip, QStringLiteral("served-%1-%2.mp4").arg(kind).arg(i));
        QCOMPARE(vetter->vet(copy, {}, nullptr), TaroAvVetter::Passed);
    }
    QCOMPARE(vetter->childrenStarted(), 3);
    QCOMPARE(vetter->programsStarted(), 1);
    // Ended before the folder is listed, so the check sees what remains once the vetter has gone.
    // Only directories are listed, which leaves out any plain file that filled the disk.
    vetter.reset();
    if (kind == QLatin1String("full"))
        QCOMPARE(QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList());
}

// The Q_OBJECT class is defined in this .cpp, so moc's output has to be included after it.
TARO_TEST_MAIN(TestVetAhead)
#include "tst_vetahead.moc"
