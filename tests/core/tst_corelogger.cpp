/*
 * Checks the in-memory record log: how calls become records, how records are numbered and trimmed,
 * how they reach a file or an echo stream, and which logger receives process-wide calls. Apart
 * from the hand-over test, which brings its own logger class, the tests build a fresh
 * TaroCoreLogger, feed it directly, through taroLog or through Qt's message functions, and read
 * the result back with readLines and logInfo. A record is a tab-separated line of level letter,
 * time, tag, message and, once folded, a repeat count. Stored settings outlive a logger, so the
 * "log" group is removed before each test.
 */
#include "daemon/tarodaemonlogger.h"
#include "core/tarocorelogger.h"
#include "core/tarosettings.h"
#include "support/tarotestenv.h"

#include <QtTest>

#include <cstdio>

extern "C" {
#include <libavutil/log.h>
}

namespace {

// One log call as table data, fed to the logger in list order.
struct Entry
{
    // Kept as a plain int so that a row can hold a number outside the named levels, such as 7; it
    // is cast only at the call.
    int level;
    QByteArray tag;
    QByteArray message;
};

// A record with its time field replaced by "T", so records compare whatever the clock says.
QByteArray withoutTime(const QByteArray &record)
{
    // The time is field 1: "I\t12:00:01\tt\tm\t3" becomes "I\tT\tt\tm\t3".
    QList<QByteArray> fields = record.split('\t');
    // A record without a tab has no field 1 to overwrite and is returned unchanged.
    if (fields.size() > 1)
        fields[1] = "T";
    return fields.join('\t');
}

// Asks with -1 rows, which yields the whole log whatever the index. An empty log leaves the list
// as it was, so the caller gets an empty list.
QList<QByteArray> allRecords(const TaroCoreLogger &logger)
{
    QList<QByteArray> out;
    logger.readLines(0, -1, out);
    return out;
}

// Fills `logger` with "m0", "m1", ... until `count` records were appended.
void fill(TaroCoreLogger &logger, int count)
{
    // The running number makes neighbouring messages differ. With equal messages the records would
    // fold, and the log would hold fewer than `count`.
    for (int i = 0; i < count; ++i)
        logger.log("t", TaroLogInfo, "m" + QByteArray::number(i));
}

QByteArray messageOf(const QByteArray &record)
{
    // Field 3 is the message; a repeat count would sit in field 4 and is left out. Tabs inside
    // messages are stored as spaces, so splitting cannot cut a message short. A malformed record
    // gives an empty array instead of an index error.
    return record.split('\t').value(3);
}

} // namespace

// Lets a whole list of calls travel through a QVariant, which the test table needs for its
// "entries" column. The macro has to stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(QList<Entry>)

class TestCoreLogger : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void foldsRepeatedRecords_data();
    void foldsRepeatedRecords();
    void writesTimeAsHoursMinutesSeconds();
    void dropsRecordsBelowThreshold();
    void trimsFiftyOldestPastCapacity();
    void readsLinesByAbsoluteNumber_data();
    void readsLinesByAbsoluteNumber();
    void readsEmptyLog();
    void adoptsOtherRecordsInFront();
    void clearRestartsNumbering();
    void savesEmptyLogAsByteOrderMarkOnly();
    void savesRecordsOnePerLine();
    void reportsUnwritableLogFile();
    void routesQtMessages_data();
    void routesQtMessages();
    void newestLoggerIsActive();
    void takingOutWaitsForCallsInside();
    void echoesKeptWarningsAndErrors();
    void setsMediaLogLevel_data();
    void setsMediaLogLevel();
};

// Qt Test runs this before each test function and each data row, so a flag stored by one row of
// setsMediaLogLevel cannot reach the next.
void TestCoreLogger::init()
{
    TaroSettings().remove(QStringLiteral("log"));
}

void TestCoreLogger::foldsRepeatedRecords_data()
{
    QTest::addColumn<QList<Entry>>("entries");
    QTest::addColumn<QByteArrayList>("expected");

    QTest::newRow("tab becomes space")
        << QList<Entry> { { 2, "t", "a\tb" } } << QByteArrayList { "I\tT\tt\ta b" };
    // Three equal calls leave one record with the count 3 as its fifth field; a single call writes
    // no count at all.
    QTest::newRow("three repeats fold with count") << QList<Entry> { { 2, "t", "m" },
        { 2, "t", "m" }, { 2, "t", "m" } } << QByteArrayList { "I\tT\tt\tm\t3" };
    QTest::newRow("other level letter starts a record") << QList<Entry> { { 2, "t", "m" },
        { 3, "t", "m" } } << QByteArrayList { "I\tT\tt\tm", "W\tT\tt\tm" };
    // Folding compares the written letter, not the number: 2 and 7 both give "I", so the second
    // call only raises the count to 2.
    QTest::newRow("levels 2 and 7 both write I and fold")
        << QList<Entry> { { 2, "t", "m" }, { 7, "t", "m" } } << QByteArrayList { "I\tT\tt\tm\t2" };
    QTest::newRow("other tag starts a record") << QList<Entry> { { 2, "a", "m" }, { 2, "b", "m" } }
                                               << QByteArrayList { "I\tT\ta\tm", "I\tT\tb\tm" };
    QTest::newRow("empty message never folds") << QList<Entry> { { 4, "t", "" }, { 4, "t", "" } }
                                               << QByteArrayList { "E\tT\tt\t", "E\tT\tt\t" };
    // The third call equals the first but not the newest record "n", so it starts a new one. The
    // fourth then folds into that, giving the count 2.
    QTest::newRow("only the newest record folds")
        << QList<Entry> { { 2, "t", "m" }, { 2, "t", "n" }, { 2, "t", "m" }, { 2, "t", "m" } }
        << QByteArrayList { "I\tT\tt\tm", "I\tT\tt\tn", "I\tT\tt\tm\t2" };
    // "a\tb" is turned into "a b" first and so equals the stored message.
    QTest::newRow("tabs replaced before comparing") << QList<Entry> { { 1, "t", "a b" },
        { 1, "t", "a\tb" } } << QByteArrayList { "V\tT\tt\ta b\t2" };
    QTest::newRow("letters D V I W E")
        << QList<Entry> { { 1, "t", "1" }, { 2, "t", "2" }, { 3, "t", "3" }, { 4, "t", "4" } }
        << QByteArrayList { "V\tT\tt\t1", "I\tT\tt\t2", "W\tT\tt\t3", "E\tT\tt\t4" };
}

void TestCoreLogger::foldsRepeatedRecords()
{
    QFETCH(QList<Entry>, entries);
    QFETCH(QByteArrayList, expected);
    TaroCoreLogger logger;
    for (const Entry &e : entries)
        logger.log(e.tag, TaroLogLevel(e.level), e.message);
    QByteArrayList records;
    for (const QByteArray &record : allRecords(logger))
        records << withoutTime(record);
    QCOMPARE(records, expected);
    // Starts at -1 so that a logInfo which never wrote the value could not pass by chance.
    int rows = -1;
    // The return value is the absolute number of the oldest kept record, 0 while nothing was
    // trimmed. `rows` counts records after folding, so three folded calls count as one.
    QCOMPARE(logger.logInfo(&rows), 0u);
    QCOMPARE(rows, expected.size());
}

void TestCoreLogger::writesTimeAsHoursMinutesSeconds()
{
    TaroCoreLogger logger;
    logger.log("t", TaroLogInfo, "m");
    const QByteArray time = allRecords(logger).value(0).split('\t').value(1);
    // Two digits are required in each part: "09:05:00" matches, "9:05:00" and "24:00:00" do not.
    // If nothing was logged, the empty text fails as well.
    QVERIFY2(QRegularExpression(QStringLiteral("^([01]\\d|2[0-3]):[0-5]\\d:[0-5]\\d$"))
                 .match(QString::fromLatin1(time))
                 .hasMatch(),
        time.constData());
}

void TestCoreLogger::dropsRecordsBelowThreshold()
{
    TaroCoreLogger logger;
    // The default threshold is verbose, which is why the debug record on the next line is already
    // dropped.
    QCOMPARE(logger.level(), int(TaroLogVerbose));
    logger.log("t", TaroLogDebug, "dropped");
    logger.setLevel(TaroLogWarning);
    logger.log("t", TaroLogInfo, "dropped");
    // A number below the named levels is simply under the threshold and is dropped too.
    logger.log("t", TaroLogLevel(-1), "dropped");
    logger.log("t", TaroLogWarning, "kept");
    const QList<QByteArray> records = allRecords(logger);
    // The threshold is inclusive: the warning equals the level set above and stays, while the
    // three lower calls leave no trace.
    QCOMPARE(records.size(), 1);
    QCOMPARE(messageOf(records.first()), QByteArray("kept"));
}

void TestCoreLogger::trimsFiftyOldestPastCapacity()
{
    TaroCoreLogger logger;
    // Fills the log exactly to its capacity, m0 to m10049, which must not trim anything yet.
    fill(logger, TaroCoreLogger::kCapacity);
    int rows = 0;
    QCOMPARE(logger.logInfo(&rows), 0u);
    QCOMPARE(rows, 10050);

    logger.log("t", TaroLogInfo, "m10050");
    // The 10051st record drops the 50 oldest in one go: 10051 - 50 leaves 10001 rows, and the
    // oldest one now has the absolute number 50. Numbers are not reassigned, so a reader can go on
    // from the number it last got.
    QCOMPARE(logger.logInfo(&rows), 50u);
    QCOMPARE(rows, 10001);
    const QList<QByteArray> records = allRecords(logger);
    QCOMPARE(messageOf(records.first()), QByteArray("m50"));
    QCOMPARE(messageOf(records.last()), QByteArray("m10050"));

    // A repeat of the newest record folds and does not count against the capacity.
    logger.log("t", TaroLogInfo, "m10050");
    QCOMPARE(logger.logInfo(&rows), 50u);
    QCOMPARE(rows, 10001);
}

// `next` is the number a reader would ask for in its following call, `copied` the records
// delivered now, and `first` the message of the first of them.
void TestCoreLogger::readsLinesByAbsoluteNumber_data()
{
    QTest::addColumn<uint>("index");
    QTest::addColumn<int>("rows");
    QTest::addColumn<uint>("next");
    QTest::addColumn<int>("copied");
    QTest::addColumn<QByteArray>("first");

    // The log below holds m50 .. m10050 with top 50.
    QTest::newRow("dropped records count against the request")
        << 20u << 100 << 120u << 70 << QByteArray("m50");
    // Numbers 0 to 49 are all gone, so nothing is copied, yet the reader moves on to 50, where the
    // kept records begin.
    QTest::newRow("every dropped record asked for") << 0u << 50 << 50u << 0 << QByteArray();
    // With -1 the index is ignored, even one past the end, and `next` is one past the newest
    // record, m10050.
    QTest::newRow("rows -1 gives the whole log")
        << 12345u << -1 << 10051u << 10001 << QByteArray("m50");
    QTest::newRow("rows 0 returns the index") << 60u << 0 << 60u << 0 << QByteArray();
    QTest::newRow("inside the log") << 100u << 5 << 105u << 5 << QByteArray("m100");
    // Of the range 10040 to 10139 only 10040 to 10050 exist, which makes 11 records.
    QTest::newRow("cut at the end") << 10040u << 100 << 10051u << 11 << QByteArray("m10040");
    QTest::newRow("index at the end") << 10051u << 10 << 10051u << 0 << QByteArray();
    // An index past the end is pulled back to the end, 10051, so the reader sees the next record
    // that arrives.
    QTest::newRow("index past the end") << 20000u << 10 << 10051u << 0 << QByteArray();
    // Near the top of the uint range the answer is different: the reader is sent to the oldest
    // kept record, 50, instead of the end.
    QTest::newRow("index far beyond") << 0xFFFFFFF0u << 10 << 50u << 0 << QByteArray();
}

void TestCoreLogger::readsLinesByAbsoluteNumber()
{
    QFETCH(uint, index);
    QFETCH(int, rows);
    QFETCH(uint, next);
    QFETCH(int, copied);
    QFETCH(QByteArray, first);

    TaroCoreLogger logger;
    // One record over capacity triggers the trim, so the messages m50 to m10050 match their
    // absolute numbers.
    fill(logger, TaroCoreLogger::kCapacity + 1);
    QCOMPARE(logger.logInfo(), 50u);

    // A marker that tells two outcomes apart: readLines must leave the list alone when it has
    // nothing to copy, and must replace its content, not append to it, when it has.
    const QList<QByteArray> untouched { "untouched" };
    QList<QByteArray> out = untouched;
    QCOMPARE(logger.readLines(index, rows, out), next);
    if (copied == 0) {
        QCOMPARE(out, untouched);
    } else {
        QCOMPARE(out.size(), copied);
        QCOMPARE(messageOf(out.first()), first);
    }
}

void TestCoreLogger::readsEmptyLog()
{
    TaroCoreLogger logger;
    QList<QByteArray> out;
    QCOMPARE(logger.readLines(0, -1, out), 0u);
    QCOMPARE(logger.readLines(0, 10, out), 0u);
    // An index of 5 on an empty log comes back as 0, so a reader holding an old number starts
    // over.
    QCOMPARE(logger.readLines(5, 10, out), 0u);
    QVERIFY(out.isEmpty());
}

void TestCoreLogger::adoptsOtherRecordsInFront()
{
    TaroCoreLogger early;
    early.log("t", TaroLogInfo, "early 1");
    early.log("t", TaroLogInfo, "early 2");
    TaroCoreLogger later;
    later.log("t", TaroLogInfo, "later");
    // Records taken over go in front of the logger's own, which keeps the history in time order if
    // the other logger was filled earlier.
    later.adoptLines(&early);

    QList<QByteArray> messages;
    for (const QByteArray &record : allRecords(later))
        messages << messageOf(record);
    QCOMPARE(messages, (QList<QByteArray> { "early 1", "early 2", "later" }));
    // The numbering still starts at 0, now with the first adopted record.
    QCOMPARE(later.logInfo(), 0u);
    // The other logger keeps its records until it is cleared.
    int rows = 0;
    early.logInfo(&rows);
    QCOMPARE(rows, 2);
}

void TestCoreLogger::clearRestartsNumbering()
{
    TaroCoreLogger logger;
    // Overfilled on purpose: the oldest number is 50 by now, so the check below can tell a real
    // restart from a log that was merely emptied.
    fill(logger, TaroCoreLogger::kCapacity + 1);
    logger.clear();
    int rows = -1;
    QCOMPARE(logger.logInfo(&rows), 0u);
    QCOMPARE(rows, 0);
    logger.log("t", TaroLogInfo, "again");
    QList<QByteArray> out;
    // The next number is 1, so the new record got number 0.
    QCOMPARE(logger.readLines(0, 10, out), 1u);
}

void TestCoreLogger::savesEmptyLogAsByteOrderMarkOnly()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("log.txt"));
    QFile old(path);
    QVERIFY(old.open(QIODevice::WriteOnly));
    // Longer than the three bytes expected later; if saving did not truncate the file, the rest of
    // this text would show up.
    old.write("an older log that must go");
    old.close();

    TaroCoreLogger logger;
    QVERIFY(logger.saveToFile(path));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The UTF-8 byte order mark is written even without records.
    QCOMPARE(file.readAll(), QByteArray("\xEF\xBB\xBF"));
}

void TestCoreLogger::savesRecordsOnePerLine()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("log.txt"));
    TaroCoreLogger logger;
    logger.log("t", TaroLogInfo, "first");
    logger.log("u", TaroLogError, "Grüße");
    QVERIFY(logger.saveToFile(path));

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    QVERIFY(bytes.startsWith("\xEF\xBB\xBF"));
    // Skips the three mark bytes. The last record ends with a newline too, so splitting two
    // records gives three parts, the last one empty.
    const QList<QByteArray> lines = bytes.mid(3).split('\n');
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines.at(2), QByteArray());
    QCOMPARE(withoutTime(lines.at(0)), QByteArray("I\tT\tt\tfirst"));
    // The literal is split before the final "e" because a hex escape takes in all hex digits that
    // follow: "\x9Fe" would be read as one oversized character.
    QCOMPARE(withoutTime(lines.at(1)),
        QByteArray("E\tT\tu\tGr\xC3\xBC\xC3\x9F"
                   "e"));
}

void TestCoreLogger::reportsUnwritableLogFile()
{
    QTemporaryDir dir;
    // The parent folders do not exist, and saving must not create them.
    const QString path = dir.filePath(QStringLiteral("no/such/folder/log.txt"));
    TaroCoreLogger logger;
    QVERIFY(!logger.saveToFile(path));
    QVERIFY(!QFile::exists(path));
    const QList<QByteArray> records = allRecords(logger);
    // A failed save is reported twice: by the return value, and as an error record under the tag
    // "sys" in the same log that could not be saved.
    QCOMPARE(records.size(), 1);
    QCOMPARE(withoutTime(records.first()), "E\tT\tsys\tcan't save log file : " + path.toUtf8());
}

void TestCoreLogger::routesQtMessages_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("text");
    // An empty value means that the message must not be logged.
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("debug") << int(QtDebugMsg) << "d" << QByteArray("D\tT\tsys\td");
    QTest::newRow("warning") << int(QtWarningMsg) << "w" << QByteArray("W\tT\tsys\tw");
    QTest::newRow("critical") << int(QtCriticalMsg) << "c" << QByteArray("E\tT\tsys\tc");
    QTest::newRow("info is dropped") << int(QtInfoMsg) << "i" << QByteArray();
    QTest::newRow("pixmap warning is dropped")
        << int(QtWarningMsg) << "QPixmap: Cannot create a QPixmap when no GUI is being used"
        << QByteArray();
    QTest::newRow("other pixmap text is kept") << int(QtWarningMsg) << "QPixmap: something else"
                                               << QByteArray("W\tT\tsys\tQPixmap: something else");
}

void TestCoreLogger::routesQtMessages()
{
    QFETCH(int, type);
    QFETCH(QString, text);
    QFETCH(QByteArray, expected);

    TaroCoreLogger logger;
    // Needed for the debug row, as the default threshold would drop it. It also shows that the
    // info row is dropped by the routing and not by the threshold.
    logger.setLevel(TaroLogDebug);
    const QByteArray latin = text.toUtf8();
    switch (type) {
    case QtDebugMsg:
        // The text goes in as an argument, not as the format, so a percent sign in it would do no
        // harm. The logger is not passed along: the message has to find the active one.
        qDebug("%s", latin.constData());
        break;
    case QtWarningMsg:
        qWarning("%s", latin.constData());
        break;
    case QtCriticalMsg:
        qCritical("%s", latin.constData());
        break;
    case QtInfoMsg:
        qInfo("%s", latin.constData());
        break;
    }
    const QList<QByteArray> records = allRecords(logger);
    if (expected.isEmpty()) {
        QVERIFY(records.isEmpty());
    } else {
        QCOMPARE(records.size(), 1);
        QCOMPARE(withoutTime(records.first()), expected);
    }
}

void TestCoreLogger::newestLoggerIsActive()
{
    // Holds only if the loggers of earlier tests gave up the active role when they were destroyed.
    QVERIFY(!activeLogger());
    {
        TaroCoreLogger first;
        // Constructing a logger is enough to make it the active one.
        QCOMPARE(activeLogger(), &first);
        {
            TaroCoreLogger second;
            QCOMPARE(activeLogger(), &second);
        }
        // An older logger is not reinstated.
        QVERIFY(!activeLogger());
        // With no active logger the call is discarded; the older logger still exists but receives
        // nothing, as its row count of 0 shows.
        taroLog("t", TaroLogError, QStringLiteral("nobody listens"));
        int rows = -1;
        first.logInfo(&rows);
        QCOMPARE(rows, 0);
    }
    QVERIFY(!activeLogger());
}

// A logger that holds a call inside `log` until the test lets it go.
class HoldingLogger : public TaroLogger
{
public:
    // Runs on the caller's thread. "hold" parks that thread until the test releases it, "nested"
    // only leaves a mark, and other messages are ignored.
    void log(const QByteArray &, TaroLogLevel, const QByteArray &message) override
    {
        // Tested first and left at once, because this call comes from within the "hold" call on
        // the same thread; blocking here would hang it for good.
        if (message == "nested") {
            nested.storeRelease(true);
            return;
        }
        if (message != "hold")
            return;
        // Tells the test that the thread is inside; only from then on does taking the logger out
        // have a call to wait for.
        inside.release();
        leave.acquire();
        // Like a Qt message raised while logging: back in while the take-out waits.
        taroLog("t", TaroLogInfo, QStringLiteral("nested"));
        // Set last, after the nested call has come back, so a true value means the whole call ran
        // to its end on a living object.
        alive.storeRelease(true);
    }

    QSemaphore inside;
    QSemaphore leave;
    // Atomic because the logging thread writes these flags while the test thread reads them.
    QAtomicInteger<bool> nested { false };
    QAtomicInteger<bool> alive { false };
};

// Three threads take part: the caller sits inside the logger, the owner tries to take it out, and
// the test thread steers both with semaphores. The rule shown is that resetActiveLogger returns
// only after running calls have left, so the logger can be deleted right after it.
void TestCoreLogger::takingOutWaitsForCallsInside()
{
    auto *logger = new HoldingLogger;
    setActiveLogger(logger);
    QThread *caller = QThread::create([] { taroLog("t", TaroLogInfo, QStringLiteral("hold")); });
    caller->start();
    // Without this wait the owner might take the logger out before the call had begun, and the
    // test would prove nothing.
    QVERIFY(logger->inside.tryAcquire(1, 30000));

    QSemaphore takenOut;
    QThread *owner = QThread::create([logger, &takenOut] {
        resetActiveLogger(logger);
        takenOut.release();
    });
    owner->start();
    // While a call is inside the logger, it is still in use and must not be destroyed.
    QVERIFY(!takenOut.tryAcquire(1, 300));
    // Both states are allowed while the take-out waits: the pointer may be cleared already or
    // still name this logger. A different logger would be wrong.
    QVERIFY(!activeLogger() || activeLogger() == logger);
    logger->leave.release();
    QVERIFY(takenOut.tryAcquire(1, 30000));
    QVERIFY(logger->alive.loadAcquire());
    // The nested call must get through to the logger although the take-out is under way; it is
    // neither dropped nor blocked.
    QVERIFY(logger->nested.loadAcquire());
    QVERIFY(!activeLogger());
    // Done before joining the caller thread on purpose: that thread may still be returning from
    // taroLog, but must not touch the logger any more.
    delete logger;
    QVERIFY(caller->wait(30000));
    QVERIFY(owner->wait(30000));
    delete caller;
    delete owner;
}

void TestCoreLogger::echoesKeptWarningsAndErrors()
{
    // A nameless file that disappears when it is closed.
    FILE *echo = std::tmpfile();
    QVERIFY(echo);
    {
        TaroCoreLogger logger;
        logger.setLevel(TaroLogInfo);
        logger.setEcho(echo);
        taroLog("net", TaroLogDebug, QStringLiteral("dropped"));
        taroLog("net", TaroLogInfo, QStringLiteral("kept, not echoed"));
        taroLog("net", TaroLogWarning, QStringLiteral("a warning"));
        taroLog("daemon", TaroLogError, QStringLiteral("an\terror"));
        // A null stream turns the echo off, so the error that follows goes to the log alone.
        logger.setEcho(nullptr);
        taroLog("daemon", TaroLogError, QStringLiteral("not echoed"));
    }
    // Moves back to the start; C also demands a repositioning between writing to a stream and
    // reading from it.
    std::rewind(echo);
    QByteArray echoed(256, '\0');
    // Shrinks the buffer to the bytes really read, so the comparison sees no padding.
    echoed.resize(int(std::fread(echoed.data(), 1, size_t(echoed.size()), echo)));
    std::fclose(echo);
    // Echoed lines have their own form, "letter tag: message", without a time. The info record was
    // kept but not echoed, and the tab arrives as a space.
    QCOMPARE(echoed, QByteArray("W net: a warning\nE daemon: an error\n"));
}

void TestCoreLogger::setsMediaLogLevel_data()
{
    QTest::addColumn<QVariant>("flag");
    QTest::addColumn<int>("level");
    QTest::addColumn<int>("avLevel");

    // Without the flag, or with it set to false, FFmpeg is held at panic whatever level the logger
    // has.
    QTest::newRow("flag absent, debug") << QVariant() << 0 << AV_LOG_PANIC;
    QTest::newRow("flag false, info") << QVariant(false) << 2 << AV_LOG_PANIC;
    QTest::newRow("flag true, debug") << QVariant(true) << 0 << AV_LOG_DEBUG;
    QTest::newRow("flag true, verbose") << QVariant(true) << 1 << AV_LOG_VERBOSE;
    QTest::newRow("flag true, info") << QVariant(true) << 2 << AV_LOG_INFO;
    QTest::newRow("flag true, warning") << QVariant(true) << 3 << AV_LOG_WARNING;
    QTest::newRow("flag true, error") << QVariant(true) << 4 << AV_LOG_ERROR;
    // Level 7 matches no FFmpeg level, so the value set beforehand, AV_LOG_QUIET, must survive.
    QTest::newRow("flag true, out of range keeps FFmpeg's level")
        << QVariant(true) << 7 << AV_LOG_QUIET;
}

void TestCoreLogger::setsMediaLogLevel()
{
    QFETCH(QVariant, flag);
    QFETCH(int, level);
    QFETCH(int, avLevel);

    // An invalid variant stands for a key that is not stored at all, which differs from a stored
    // false.
    if (flag.isValid())
        TaroSettings().setValue(QStringLiteral("log/debug.with.love"), flag);
    // A starting value that no valid level maps to, so an untouched level can be told from one
    // that was set.
    av_log_set_level(AV_LOG_QUIET);
    TaroCoreLogger logger;
    // Connected before setLevel, so that the change made there is carried over to FFmpeg.
    followLevelInMediaLog(&logger); // as the daemon wires its loggers
    logger.setLevel(level);
    QCOMPARE(logger.level(), level);
    QCOMPARE(av_log_get_level(), avLevel);
}

TARO_TEST_MAIN(TestCoreLogger)
#include "tst_corelogger.moc"
