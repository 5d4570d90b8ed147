#include "core/tarocorelogger.h"
#include "core/tarologger.h"
#include "platform/taroexitdeadline.h"
#include "platform/tarosignalwatcher.h"
#include "support/tarotestenv.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <thread>
#include <unistd.h>

namespace {

// The child run of this program: the case to play, and the folder of the files it makes.
const char kCaseVariable[] = "TARO_EXIT_DEADLINE_CASE";
const char kFolderVariable[] = "TARO_EXIT_DEADLINE_FOLDER";
// The words the "words" case says, hex-encoded.
const char kTextVariable[] = "TARO_EXIT_DEADLINE_TEXT";
// What its last words say, and the files they remove.
const char kWords[] = "ended %1 ms after arming, %2 threads left\n";
const char *const kRemoved[] = { "lock", "socket" };
const char kWordsFile[] = "words";
const int kDeadline = 600;
const int kExitCode = 7;
// What a child may take beyond its deadline to be gone: a loaded machine, a sanitizer build.
const int kLateness = 5000;

QString childPath(const char *name)
{
    return QString::fromLocal8Bit(qgetenv(kFolderVariable)) + QLatin1Char('/')
        + QLatin1String(name);
}

TaroExitDeadline::LastWords lastWords(int fd)
{
    TaroExitDeadline::LastWords words;
    words.fd = fd;
    words.text = kWords;
    words.since = QDeadlineTimer::current();
    for (const char *name : kRemoved) {
        const QString path = childPath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            qFatal("can't make %s", qPrintable(path));
        words.removals << QFile::encodeName(path);
    }
    return words;
}

int openWordsFile()
{
    return ::open(QFile::encodeName(childPath(kWordsFile)).constData(),
        O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

[[noreturn]] void stayForever()
{
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}

// As threads stuck writing to a console no one reads leave things: one holds stdio's locks,
// and one waits behind them inside the log, with the log's own lock held.
void holdStdioAndLog()
{
    static TaroCoreLogger logger;
    logger.setEcho(stderr);
    std::atomic<bool> held { false };
    std::thread([&held] {
        ::flockfile(stdout);
        ::flockfile(stderr);
        held = true;
        stayForever();
    }).detach();
    while (!held.load())
        std::this_thread::yield();
    std::thread([] {
        taroLog("test", TaroLogWarning, QStringLiteral("behind stdio's locks"));
    }).detach();
}

// A deadline `ms` after the words' start.
QDeadlineTimer after(const TaroExitDeadline::LastWords &words, int ms)
{
    QDeadlineTimer deadline = words.since;
    deadline += ms;
    return deadline;
}

// Runs a case in the child; returns only when the case does not end the process.
int runChildCase(const QByteArray &name)
{
    if (name == "stuck") {
        // The owner waits on a thread that never leaves: the deadline ends the process.
        const TaroExitDeadline::LastWords words = lastWords(openWordsFile());
        TaroExitDeadline deadline(after(words, kDeadline), kExitCode, words);
        std::thread(stayForever).join();
    } else if (name == "owner ends") {
        const TaroExitDeadline::LastWords words = lastWords(openWordsFile());
        TaroExitDeadline deadline(after(words, 60000), kExitCode, words);
        deadline.endProcess();
    } else if (name == "in time") {
        {
            const TaroExitDeadline::LastWords words = lastWords(openWordsFile());
            TaroExitDeadline deadline(after(words, kDeadline), kExitCode, words);
        }
        // Well past the deadline: a disarmed one ends nothing.
        std::this_thread::sleep_for(std::chrono::milliseconds(3 * kDeadline));
        return 0;
    } else if (name == "stdio and log held") {
        // Its words go to standard error, whose stream is locked; the owner logs a warning and
        // waits behind the locks too.
        holdStdioAndLog();
        const TaroExitDeadline::LastWords words = lastWords(TaroExitDeadline::kStandardError);
        TaroExitDeadline deadline(after(words, kDeadline), kExitCode, words);
        taroLog("test", TaroLogWarning, QStringLiteral("the owner behind stdio's locks"));
        stayForever();
    } else if (name == "owner ends, stdio and log held") {
        holdStdioAndLog();
        const TaroExitDeadline::LastWords words = lastWords(TaroExitDeadline::kStandardError);
        TaroExitDeadline deadline(after(words, 60000), kExitCode, words);
        deadline.endProcess();
    } else if (name == "left to exit" || name == "left to exit, exit stuck") {
        // The owner's end went in time; what its exit still does may wait for good.
        if (name.endsWith("stuck"))
            std::atexit([] { stayForever(); });
        const TaroExitDeadline::LastWords words = lastWords(openWordsFile());
        TaroExitDeadline::leaveToExit(std::unique_ptr<TaroExitDeadline>(
            new TaroExitDeadline(after(words, kDeadline), kExitCode, words)));
        return 0;
    } else if (name == "words") {
        TaroExitDeadline::LastWords words = lastWords(openWordsFile());
        words.text = QByteArray::fromHex(qgetenv(kTextVariable));
        TaroExitDeadline deadline(after(words, 60000), kExitCode, words);
        deadline.endProcess();
    } else if (name == "nowhere to say it") {
        // A descriptor that is not open: nothing is said, the rest is done.
        const TaroExitDeadline::LastWords words = lastWords(1000);
        TaroExitDeadline deadline(after(words, kDeadline), kExitCode, words);
        stayForever();
    } else if (name == "signal while held") {
        // The thread that watches the signals never gets to it: the signal arms the deadline.
        int argc = 1;
        char program[] = "tst_exitdeadline";
        char *argv[] = { program, nullptr };
        QCoreApplication application(argc, argv);
        TaroSignalWatcher watcher(TaroSignalWatcher::Console);
        TaroTerminationDeadline deadline(
            [] { return kDeadline; }, kExitCode, lastWords(openWordsFile()));
        if (!watcher.isWatching() || ::raise(SIGTERM) != 0)
            return 1;
        stayForever();
    } else if (name == "words blocked") {
        // A pipe full and never read: the words wait for good, the deadline does not.
        int pipe[2];
        if (::pipe2(pipe, O_NONBLOCK) != 0)
            return 1;
        const QByteArray block(4096, 'x');
        while (::write(pipe[1], block.constData(), size_t(block.size())) > 0) { }
        if (::fcntl(pipe[1], F_SETFL, 0) != 0)
            return 1;
        const TaroExitDeadline::LastWords words = lastWords(pipe[1]);
        TaroExitDeadline deadline(after(words, kDeadline), kExitCode, words);
        stayForever();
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
    void fillsInTheWords_data();
    void fillsInTheWords();
    void countsThreads();
    void tellsWhenTerminationArrived();
};

void TestExitDeadline::endsProcess_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<int>("exitCode");
    // Where the words go: "file", "stderr", or "" for nowhere to be seen.
    QTest::addColumn<QByteArray>("wordsIn");
    // How long after arming the process may end, at the earliest, in ms.
    QTest::addColumn<int>("atLeast");
    // Threads besides the main one and the deadline's own when the words were said.
    QTest::addColumn<int>("threadsLeft");
    QTest::addColumn<bool>("removed");

    const int wordsDue = kDeadline - TaroExitDeadline::kLastWordsTime;
    QTest::newRow("stuck") << QByteArray("stuck") << kExitCode << QByteArray("file") << wordsDue
                           << 1 << true;
    QTest::newRow("owner ends") << QByteArray("owner ends") << kExitCode << QByteArray("file") << 0
                                << 0 << true;
    QTest::newRow("in time") << QByteArray("in time") << 0 << QByteArray() << 3 * kDeadline << 0
                             << false;
    QTest::newRow("stdio and log held") << QByteArray("stdio and log held") << kExitCode
                                        << QByteArray("stderr") << wordsDue << 2 << true;
    QTest::newRow("owner ends, stdio and log held")
        << QByteArray("owner ends, stdio and log held") << kExitCode << QByteArray("stderr") << 0
        << 2 << true;
    QTest::newRow("words blocked")
        << QByteArray("words blocked") << kExitCode << QByteArray() << kDeadline << 0 << true;
    // Nothing said or removed: the owner's end went in time. An exit that waits for good ends
    // by the deadline, with the deadline's code.
    QTest::newRow("left to exit") << QByteArray("left to exit") << 0 << QByteArray() << 0 << 0
                                  << false;
    QTest::newRow("left to exit, exit stuck") << QByteArray("left to exit, exit stuck") << kExitCode
                                              << QByteArray() << kDeadline << 0 << false;
    QTest::newRow("signal while held") << QByteArray("signal while held") << kExitCode
                                       << QByteArray("file") << wordsDue << 0 << true;
    QTest::newRow("nowhere to say it")
        << QByteArray("nowhere to say it") << kExitCode << QByteArray() << wordsDue << 0 << true;
}

void TestExitDeadline::endsProcess()
{
    QFETCH(QByteArray, name);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, wordsIn);
    QFETCH(int, atLeast);
    QFETCH(int, threadsLeft);
    QFETCH(bool, removed);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString errorPath = dir.filePath(QStringLiteral("stderr"));
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kCaseVariable), QString::fromLatin1(name));
    env.insert(QString::fromLatin1(kFolderVariable), dir.path());
    child.setProcessEnvironment(env);
    child.setStandardOutputFile(QProcess::nullDevice());
    child.setStandardErrorFile(errorPath);
    QElapsedTimer clock;
    clock.start();
    child.start(QCoreApplication::applicationFilePath(), QStringList());
    QVERIFY(child.waitForStarted(10000));
    // A child stuck behind a lock would never end: the wait bounds it.
    QVERIFY2(child.waitForFinished(atLeast + kDeadline + kLateness + 10000),
        qPrintable(QStringLiteral("still running after %1 ms").arg(clock.elapsed())));
    QFile errors(errorPath);
    const QByteArray errorText = errors.open(QIODevice::ReadOnly) ? errors.readAll() : QByteArray();
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QVERIFY2(child.exitCode() == exitCode, errorText.constData());
    QVERIFY2(clock.elapsed() >= atLeast, qPrintable(QString::number(clock.elapsed())));

    QFile wordsFile(dir.filePath(QLatin1String(kWordsFile)));
    const QByteArray fileText
        = wordsFile.open(QIODevice::ReadOnly) ? wordsFile.readAll() : QByteArray();
    const QByteArray said = wordsIn == "file" ? fileText : wordsIn == "stderr" ? errorText : "";
    const QRegularExpression pattern(QStringLiteral("ended (\\d+) ms after arming, (\\d+) "
                                                    "threads left\\n"));
    const QRegularExpressionMatch words = pattern.match(QString::fromLatin1(said));
    if (wordsIn.isEmpty()) {
        QVERIFY2(!pattern.match(QString::fromLatin1(fileText + errorText)).hasMatch(),
            fileText.constData());
    } else {
        QVERIFY2(words.hasMatch(), said.constData());
        // Said once, whole.
        QCOMPARE(said.count("ended "), 1);
        const int took = words.captured(1).toInt();
        QVERIFY2(took >= atLeast && took < atLeast + kLateness, qPrintable(words.captured(0)));
        QCOMPARE(words.captured(2).toInt(), threadsLeft);
    }
    for (const char *file : kRemoved)
        QCOMPARE(QFile::exists(dir.filePath(QLatin1String(file))), !removed);
}

void TestExitDeadline::fillsInTheWords_data()
{
    QTest::addColumn<QByteArray>("text");
    // What is said: "T" stands for the milliseconds since arming, "N" for the threads left
    // (none: only the main thread and the deadline's own run).
    QTest::addColumn<QByteArray>("said");

    const int most = TaroExitDeadline::kMaxWords;
    QTest::newRow("both fields") << QByteArray("a%1b%2c%1") << QByteArray("aTbNcT");
    QTest::newRow("other percents") << QByteArray("100% %3 %%1 %") << QByteArray("100% %3 %T %");
    QTest::newRow("a field alone") << QByteArray("%2") << QByteArray("N");
    QTest::newRow("at the limit") << QByteArray(most, 'x') << QByteArray(most, 'x');
    QTest::newRow("past the limit") << QByteArray(most + 100, 'x') << QByteArray(most, 'x');
    QTest::newRow("a field across the limit")
        << QByteArray(most - 1, 'x') + "%1" << QByteArray(most - 1, 'x') + 'T';
}

void TestExitDeadline::fillsInTheWords()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, said);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kCaseVariable), QStringLiteral("words"));
    env.insert(QString::fromLatin1(kFolderVariable), dir.path());
    env.insert(QString::fromLatin1(kTextVariable), QString::fromLatin1(text.toHex()));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(), QStringList());
    QVERIFY(child.waitForStarted(10000));
    QVERIFY(child.waitForFinished(kLateness + 10000));
    QCOMPARE(child.exitCode(), kExitCode);
    QFile words(dir.filePath(QLatin1String(kWordsFile)));
    QVERIFY(words.open(QIODevice::ReadOnly));
    const QByteArray got = words.readAll();
    QString pattern = QRegularExpression::escape(QString::fromLatin1(said));
    pattern.replace(QLatin1Char('T'), QStringLiteral("\\d+"));
    pattern.replace(QLatin1Char('N'), QStringLiteral("0"));
    const QRegularExpression expected(QRegularExpression::anchoredPattern(pattern));
    QVERIFY2(expected.match(QString::fromLatin1(got)).hasMatch(), got.constData());
    QVERIFY2(got.size() <= TaroExitDeadline::kMaxWords, qPrintable(QString::number(got.size())));
}

void TestExitDeadline::countsThreads()
{
    const int before = TaroExitDeadline::otherThreadCount();
    QVERIFY(before >= 0);
    std::atomic<bool> leave { false };
    std::vector<std::thread> threads;
    for (int i = 0; i < 40; ++i)
        threads.emplace_back([&leave] {
            while (!leave.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    QCOMPARE(TaroExitDeadline::otherThreadCount(), before + 40);
    leave = true;
    for (std::thread &thread : threads)
        thread.join();
    QCOMPARE(TaroExitDeadline::otherThreadCount(), before);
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
