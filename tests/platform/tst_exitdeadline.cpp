#include "platform/taroexitdeadline.h"
#include "platform/tarosignalwatcher.h"
#include "support/tarotestenv.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QtTest>

#include <csignal>
#include <cstdio>
#include <thread>

namespace {

// The child run of this program: the case to play, and the file its last words write.
const char kCaseVariable[] = "TARO_EXIT_DEADLINE_CASE";
const char kWordsVariable[] = "TARO_EXIT_DEADLINE_WORDS";
const int kDeadline = 300;
const int kExitCode = 7;
// What a child may take beyond its deadline to be gone: a loaded machine, a sanitizer build.
const int kLateness = 5000;

void writeWords(const QByteArray &words)
{
    QFile file(QString::fromLocal8Bit(qgetenv(kWordsVariable)));
    if (file.open(QIODevice::WriteOnly))
        file.write(words);
}

// Runs a case in the child; returns only when the case does not end the process.
int runChildCase(const QByteArray &name)
{
    if (name == "stuck") {
        // The owner waits on a thread that never leaves: the deadline ends the process.
        TaroExitDeadline deadline(QDeadlineTimer(kDeadline), kExitCode, [] {
            // The main thread and the stuck one at least; a sanitizer may have its own.
            writeWords(TaroExitDeadline::otherThreadCount() >= 2 ? "deadline" : "threads?");
        });
        std::thread([] {
            for (;;)
                std::this_thread::sleep_for(std::chrono::seconds(1));
        }).join();
    } else if (name == "owner ends") {
        TaroExitDeadline deadline(QDeadlineTimer(60000), kExitCode, [] { writeWords("owner"); });
        deadline.endProcess();
    } else if (name == "in time") {
        {
            TaroExitDeadline deadline(
                QDeadlineTimer(kDeadline), kExitCode, [] { writeWords("deadline"); });
        }
        // Well past the deadline: a disarmed one ends nothing.
        std::this_thread::sleep_for(std::chrono::milliseconds(3 * kDeadline));
        return 0;
    }
    return 1;
}

} // namespace

class TestExitDeadline : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void endsProcess_data();
    void endsProcess();
    void tellsWhenTerminationArrived();
};

void TestExitDeadline::endsProcess_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("words");
    QTest::addColumn<int>("atLeast");

    QTest::newRow("stuck") << QByteArray("stuck") << kExitCode << QByteArray("deadline")
                           << kDeadline;
    QTest::newRow("owner ends") << QByteArray("owner ends") << kExitCode << QByteArray("owner")
                                << 0;
    QTest::newRow("in time") << QByteArray("in time") << 0 << QByteArray() << 3 * kDeadline;
}

void TestExitDeadline::endsProcess()
{
    QFETCH(QByteArray, name);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, words);
    QFETCH(int, atLeast);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString wordsPath = dir.filePath(QStringLiteral("words"));
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kCaseVariable), QString::fromLatin1(name));
    env.insert(QString::fromLatin1(kWordsVariable), wordsPath);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    QElapsedTimer clock;
    clock.start();
    child.start(QCoreApplication::applicationFilePath(), QStringList());
    QVERIFY(child.waitForStarted(10000));
    QVERIFY(child.waitForFinished(atLeast + kLateness + 10000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), exitCode);
    QVERIFY2(clock.elapsed() >= atLeast, qPrintable(QString::number(clock.elapsed())));
    QFile said(wordsPath);
    QCOMPARE(said.open(QIODevice::ReadOnly) ? said.readAll() : QByteArray(), words);
}

void TestExitDeadline::tellsWhenTerminationArrived()
{
    QVERIFY(TaroSignalWatcher::terminationArrival().isForever());
    TaroSignalWatcher watcher(TaroSignalWatcher::Console);
    QVERIFY(watcher.isWatching());
    QSignalSpy asked(&watcher, &TaroSignalWatcher::terminationRequested);
    const QDeadlineTimer sent = QDeadlineTimer::current();
    QVERIFY(::raise(SIGTERM) == 0);
    const QDeadlineTimer back = QDeadlineTimer::current();
    // Taken in the handler, before the watcher's thread hears of it.
    const QDeadlineTimer arrival = TaroSignalWatcher::terminationArrival();
    QVERIFY(!arrival.isForever());
    QVERIFY(arrival.deadlineNSecs() >= sent.deadlineNSecs());
    QVERIFY(arrival.deadlineNSecs() <= back.deadlineNSecs());
    QVERIFY(asked.wait(10000));
    // The first one counts.
    QVERIFY(::raise(SIGTERM) == 0);
    QCOMPARE(TaroSignalWatcher::terminationArrival().deadlineNSecs(), arrival.deadlineNSecs());
}

int main(int argc, char **argv)
{
    const QByteArray childCase = qgetenv(kCaseVariable);
    if (!childCase.isEmpty())
        return runChildCase(childCase);
    TaroTest::prepareEnvironment();
    QCoreApplication app(argc, argv);
    TestExitDeadline tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_exitdeadline.moc"
