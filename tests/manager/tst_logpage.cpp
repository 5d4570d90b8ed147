/*
 * Runs the manager's log page against a log daemon and checks which D-Bus calls the page makes,
 * which lines and level it shows, and where it will read next. Most cases use a fake that lives on
 * a second thread behind a peer D-Bus server; a case sets the fake's records under its mutex, lets
 * the page refresh or hands it a notification, waits until the page is no longer waiting, then
 * compares the recorded calls. One case starts a real daemon instead, and a few need no daemon at
 * all. The fake is shared by the whole run, so it is reset before each case, while each case
 * builds its own page and links.
 */
#include "core/tarosettings.h"
#include "manager/tarologpage.h"
#include "manager/tarologwidget.h"
#include "managertestkit.h"
#include "support/tarotestenv.h"
#include "taroserverloginterface.h"

#include <QApplication>
#include <QComboBox>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusServer>
#include <QMutex>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

namespace {
// Stands between records in a getLog answer, with none after the last one, so a single record
// comes without it.
const char kRecordSeparator = '\x1e';

// The view's lines without the platform's own warnings (tag "ui"), which vary by platform.
QList<QByteArray> shownLines(TaroLogPage &page)
{
    QList<QByteArray> lines;
    for (const QByteArray &line : page.logView()->lines()) {
        // The tag is the third tab-separated field: "I\t12:00:00\tnet\trecord 0" gives "net". A
        // line with fewer fields gives an empty value and is kept.
        if (line.split('\t').value(2) != "ui")
            lines << line;
    }
    return lines;
}
} // namespace

// The daemon's "taro.ServerLog" as the test wants it: numbered records, a level, and an
// answer or a D-Bus error on demand. Lives on its own thread, as the daemon is another process.
class FakeLog : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "taro.ServerLog")
public:
    // Slots run on the host's thread while the cases read and write from the test thread. It is
    // mutable so that the const peekCalls() can lock it.
    mutable QMutex mutex;
    // Index of the oldest record held. Record i of the list has index top + i, and top +
    // records.size() is the index the next new record would get.
    uint top = 0; // guarded by mutex
    QList<QByteArray> records; // guarded by mutex
    // What a new page's combo shows first: a page's first refresh moves it, and sends the
    // level back, only where a case sets another. Guarded by mutex.
    int level = 1;
    bool silent = false; // guarded by mutex
    // Calls in order of arrival, written as text such as "getLog 120 10", so a case can compare
    // both arguments and order.
    QStringList calls; // guarded by mutex

    // Replaces the whole log with count records starting at index first. Each text carries its own
    // index, so a case can tell which record it sees. No signal is sent: the page learns of the
    // change only through a notification or a refresh.
    void hold(uint first, int count)
    {
        QMutexLocker locker(&mutex);
        top = first;
        records.clear();
        for (int i = 0; i < count; ++i)
            records << "I\t12:00:00\tnet\trecord " + QByteArray::number(first + i);
    }
    // Leaves the list in place, which makes it fit for polling with QTRY_COMPARE; takeCalls()
    // would empty the list at the first try.
    QStringList peekCalls() const
    {
        QMutexLocker locker(&mutex);
        return calls;
    }
    QStringList takeCalls()
    {
        QMutexLocker locker(&mutex);
        // Reads and empties under one lock, so a call arriving from the other thread lands either
        // in this result or in the next one.
        return std::exchange(calls, QStringList());
    }
    void setSilent(bool on)
    {
        QMutexLocker locker(&mutex);
        silent = on;
    }

public Q_SLOTS:
    // Returns the index to ask for next, with the records in logs as a second D-Bus output. A
    // negative rows asks for all that is held. With 10001 records from index 50, a request for
    // 9931 rows from 120 ends at 10051, which is also the answer.
    uint getLog(uint idx, int rows, QByteArray &logs)
    {
        QMutexLocker locker(&mutex);
        calls << QStringLiteral("getLog %1 %2").arg(idx).arg(rows);
        // The call is already recorded here, so a refused one still shows up in calls. The 0 is
        // not sent, as the error reply takes the place of the normal one.
        if (refuse())
            return 0;
        // Signed 64-bit values let the sums below pass the range of uint and let count drop below
        // zero before it is clamped.
        qint64 start = idx;
        qint64 count = rows;
        if (rows < 0) {
            start = top;
            count = records.size();
        } else if (idx < top) {
            // The range begins before the oldest record, so the dropped part is cut off. With top
            // 50, a request for 20 rows from 40 becomes 10 rows from 50; one for 5 rows becomes
            // -5, which the clamp below turns into 0.
            start = top;
            count -= top - idx;
        }
        const qint64 end = qint64(top) + records.size();
        // A start past the end yields no records and the real end: a log of 4 records from 0 that
        // is asked from 500 answers 4. A start equal to the end goes on and gives zero rows.
        if (start > end)
            return uint(end);
        count = qMax<qint64>(qMin(count, end - start), 0);
        logs = QList<QByteArray>(records.mid(int(start - top), int(count))).join(kRecordSeparator);
        return uint(start + count);
    }
    int getLogLevel()
    {
        QMutexLocker locker(&mutex);
        calls << QStringLiteral("getLogLevel");
        // The result can be ignored: once an error reply has gone out, the level returned below is
        // not sent.
        refuse();
        return level;
    }
    // Answers even when silent is set, so a setLogLevel sent to a silent daemon would still be
    // recorded and change the level.
    bool setLogLevel(int value)
    {
        QMutexLocker locker(&mutex);
        calls << QStringLiteral("setLogLevel %1").arg(value);
        level = value;
        return true;
    }
    // Also puts numbering back to 0, so the next record counts as the first of a new log.
    bool clearLog()
    {
        QMutexLocker locker(&mutex);
        calls << QStringLiteral("clearLog");
        records.clear();
        top = 0;
        return true;
    }

Q_SIGNALS:
    void logAvailable(uint top, int rows);

private:
    // Must be called with the mutex held, since it reads silent without locking and a second lock
    // would deadlock. It must also run inside a D-Bus call, because the error goes out as the
    // reply to the current message.
    bool refuse()
    {
        if (silent)
            sendErrorReply(QDBusError::NoReply, QStringLiteral("silent"));
        return silent;
    }
};

// A peer D-Bus server on its own thread with the fake at "/log" on every connection.
class FakeHost : public QObject
{
    Q_OBJECT
public:
    FakeLog *log = nullptr;
    // Counts links on which the log object is ready. Atomic, because the host's thread raises it
    // while the test thread polls it in connect().
    QAtomicInt connections = 0;
    QString address;

public Q_SLOTS:
    // Has to run on the host's thread, so that the fake, the server and their event handling all
    // live there. The address is written before the blocking call in initTestCase() returns, so
    // the test thread can read it without a lock.
    void open(const QString &folder)
    {
        log = new FakeLog;
        log->setParent(this);
        auto *server
            = new QDBusServer(QStringLiteral("unix:path=") + folder + QStringLiteral("/bus"), this);
        server->setAnonymousAuthenticationAllowed(true);
        connect(server, &QDBusServer::newConnection, this, [this](const QDBusConnection &conn) {
            // registerObject() is not const, so it needs a copy; the copy refers to the same
            // connection.
            QDBusConnection c(conn);
            c.registerObject(QStringLiteral("/log"), log,
                QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals);
            // Raised only after the object is registered, as connect() takes the new count to mean
            // that "/log" can be called.
            connections.ref();
        });
        address = server->address();
        if (address.isEmpty())
            qWarning("fake daemon: %s", qPrintable(server->lastError().message()));
    }
};

// Holds one fake host for all cases and the helpers that keep them in step with it. Cases that use
// the fake open links through connect(), and wait with settled() before they look at the page or
// change the records.
class TestLogPage : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void fetchesWhatNotificationsAnnounce_data();
    void fetchesWhatNotificationsAnnounce();
    void firstShowFetchesAllAfterSeparator();
    void clearStartsAgainAtZero();
    void levelZeroWithoutDebugItem();
    void offersDebugItemWhenAsked();
    void refreshSendsLevelOnlyWhenItemMoves_data();
    void refreshSendsLevelOnlyWhenItemMoves();
    void realDaemonLogsAtShownLevel_data();
    void realDaemonLogsAtShownLevel();
    void userChoiceSetsDaemonLevel();
    void silentDaemonThenAnsweringAgain();
    void restartedDaemonIsReadFromItsStart();
    void followsNotificationsOverTheLink();
    void savesThroughTheDialog();

private:
    QDBusConnection connect(const QString &name);
    // A notification of the daemon's log, and the page once it has fetched what it asks for.
    void fetch(TaroLogPage &page, uint top, int rows)
    {
        // The page lives on this thread, so the slot runs at once and any request is already
        // pending when settled() first looks.
        QMetaObject::invokeMethod(&page, "refreshLog", Q_ARG(uint, top), Q_ARG(int, rows));
        QVERIFY(settled(page));
    }
    // The page once every answer it waits for has come.
    static bool settled(const TaroLogPage &page)
    {
        // Waiting here runs the event loop, which the replies need to reach the page. Gives false
        // if the page still waits after 10 seconds.
        return QTest::qWaitFor([&page] { return !page.waitsForDaemon(); }, 10000);
    }

    // Without blanks: a D-Bus address would need them escaped.
    QTemporaryDir m_dir { QDir::tempPath() + QStringLiteral("/taro-fake-XXXXXX") };
    QThread m_thread;
    FakeHost *m_host = nullptr;
    // Grows over the whole run and is not reset between cases, so each link gets a name of its
    // own.
    int m_connectionCount = 0;
};

// The host has no parent, as an object with a parent cannot be moved to another thread. The thread
// must be started before the blocking call, which waits for that thread's event loop to run
// open().
void TestLogPage::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_host = new FakeHost;
    m_host->moveToThread(&m_thread);
    m_thread.start();
    QMetaObject::invokeMethod(
        m_host, "open", Qt::BlockingQueuedConnection, Q_ARG(QString, m_dir.path()));
    QVERIFY(!m_host->address.isEmpty());
}

void TestLogPage::init()
{
    // hold() locks the mutex itself, so it has to come before the locker below; called under it,
    // it would deadlock.
    m_host->log->hold(0, 0);
    QMutexLocker locker(&m_host->log->mutex);
    m_host->log->level = 1;
    m_host->log->silent = false;
    m_host->log->calls.clear();
}

void TestLogPage::cleanup()
{
    // Goes through the names of earlier cases as well; disconnecting a name that is already gone
    // does nothing.
    for (int i = 0; i < m_connectionCount; ++i)
        QDBusConnection::disconnectFromPeer(QStringLiteral("log-%1").arg(i));
}

void TestLogPage::cleanupTestCase()
{
    // The host and its children live on the other thread, so their deletion is requested there.
    // The wait below matters because a QThread must not be destroyed while it runs.
    QMetaObject::invokeMethod(m_host, "deleteLater");
    m_thread.quit();
    m_thread.wait();
}

QDBusConnection TestLogPage::connect(const QString &)
{
    // Taken before connecting, so a link that the host accepts very quickly still counts as new.
    // The client side can be connected before the host has registered "/log", and a call sent in
    // that gap would find no object; hence the wait.
    const int before = m_host->connections.loadAcquire();
    QDBusConnection conn = QDBusConnection::connectToPeer(
        m_host->address, QStringLiteral("log-%1").arg(m_connectionCount++));
    if (conn.isConnected())
        if (!QTest::qWaitFor([&] { return m_host->connections.loadAcquire() > before; }, 5000))
            qWarning("the fake daemon saw no connection");
    return conn;
}

// first is how many records the page has read, held and count describe the log afterwards, and top
// and rows are the notification. An empty call means that no request may go out.
void TestLogPage::fetchesWhatNotificationsAnnounce_data()
{
    QTest::addColumn<int>("first");
    QTest::addColumn<uint>("held");
    QTest::addColumn<int>("count");
    QTest::addColumn<uint>("top");
    QTest::addColumn<int>("rows");
    QTest::addColumn<QString>("call");
    QTest::addColumn<uint>("next");
    // The page first read all the daemon held: 120 records (0..119), or a full log.
    QTest::newRow("ten more") << 120 << 0u << 130 << 0u << 130 << "getLog 120 10" << 130u;
    QTest::newRow("nothing new") << 120 << 0u << 120 << 0u << 120 << "" << 120u;
    // The announced end, 0 + 100, lies below the page's next index 120. That can only be a new
    // numbering, so the page is expected to read from 0 again.
    QTest::newRow("restarted, fewer") << 120 << 0u << 120 << 0u << 100 << "getLog 0 100" << 100u;
    // The announced end is 50 + 10001 = 10051. From 120 on, that leaves 10051 - 120 = 9931 rows,
    // although the oldest 50 records are gone.
    QTest::newRow("oldest dropped")
        << 120 << 50u << 10001 << 50u << 10001 << "getLog 120 9931" << 10051u;
    QTest::newRow("full log, one more")
        << 10050 << 50u << 10001 << 50u << 10001 << "getLog 10050 1" << 10051u;
    // 50 + 10000 is exactly the next index 10050: records were dropped at the front but none
    // added, so there is nothing to fetch.
    QTest::newRow("at next") << 10050 << 50u << 10000 << 50u << 10000 << "" << 10050u;
}

void TestLogPage::fetchesWhatNotificationsAnnounce()
{
    QFETCH(int, first);
    QFETCH(uint, held);
    QFETCH(int, count);
    QFETCH(uint, top);
    QFETCH(int, rows);
    QFETCH(QString, call);
    QFETCH(uint, next);
    m_host->log->hold(0, first);
    TaroLogPage page;
    page.init(connect(QString()));
    page.refresh();
    QVERIFY(settled(page));
    QCOMPARE(m_host->log->takeCalls(), (QStringList { "getLogLevel", "getLog 0 -1" }));
    QCOMPARE(page.nextIndex(), uint(first));
    // Changed only once the first read is over; otherwise that read could already return the new
    // records.
    m_host->log->hold(held, count);
    fetch(page, top, rows);
    // Compares the full list, so an extra request fails the case as much as a wrong one.
    QCOMPARE(m_host->log->takeCalls(), call.isEmpty() ? QStringList() : QStringList { call });
    QCOMPARE(page.nextIndex(), next);
}

void TestLogPage::firstShowFetchesAllAfterSeparator()
{
    m_host->log->hold(0, 120);
    TaroLogPage page;
    // Logged by the test process itself before the page has a link. It must appear above the
    // separator, with the daemon's records below it.
    taroLog("app", TaroLogInfo, QStringLiteral("manager line"));
    page.init(connect(QString()));
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    QVERIFY(settled(page));
    QCOMPARE(m_host->log->takeCalls(), (QStringList { "getLogLevel", "getLog 0 -1" }));
    const QList<QByteArray> lines = shownLines(page);
    QCOMPARE(lines.size(), 1 + 1 + 120);
    QVERIFY(lines.at(0).endsWith("\tapp\tmanager line"));
    QVERIFY(lines.at(1).endsWith("\t---\t" + QByteArray(40, '-')));
    QCOMPARE(lines.at(2), QByteArray("I\t12:00:00\tnet\trecord 0"));
    QCOMPARE(lines.last(), QByteArray("I\t12:00:00\tnet\trecord 119"));
    QCOMPARE(page.nextIndex(), 120u);
}

void TestLogPage::clearStartsAgainAtZero()
{
    m_host->log->hold(0, 40);
    TaroLogPage page;
    page.init(connect(QString()));
    page.refresh();
    QVERIFY(settled(page));
    QCOMPARE(page.nextIndex(), 40u);
    m_host->log->takeCalls();
    page.findChild<QPushButton *>(QStringLiteral("btn_clear"))->click();
    // Checked straight after the click, without waiting: the page has to empty itself before the
    // daemon answers.
    QVERIFY(page.logView()->lines().isEmpty());
    QCOMPARE(page.nextIndex(), 0u);
    // Staying fetched is what makes the next notification ask for just its range, "getLog 0 5",
    // and add no second separator: the view then holds exactly 5 lines.
    QVERIFY(page.hasFetched());
    QTRY_COMPARE(m_host->log->peekCalls(), QStringList { "clearLog" });
    m_host->log->takeCalls();
    // Must follow the arrival of clearLog, since the fake's clearLog() would otherwise wipe these
    // records.
    m_host->log->hold(0, 5);
    fetch(page, 0, 5);
    QCOMPARE(m_host->log->takeCalls(), QStringList { "getLog 0 5" });
    QCOMPARE(page.logView()->lines().size(), 5);
    QCOMPARE(page.nextIndex(), 5u);
}

void TestLogPage::levelZeroWithoutDebugItem()
{
    // Set before the page is built, because the combo's items are chosen at construction.
    TaroSettings().setValue(QStringLiteral("log/debug.with.love"), false);
    {
        QMutexLocker locker(&m_host->log->mutex);
        m_host->log->level = 0;
    }
    TaroLogPage page;
    auto *combo = page.findChild<QComboBox *>(QStringLiteral("combo_level"));
    QCOMPARE(combo->count(), 4);
    QCOMPARE(combo->itemText(0), QStringLiteral("Verbose"));
    // Another item is current first, so showing level 0 moves the combo.
    combo->blockSignals(true);
    // Index 3 is Error, level 4: without the Debug item, an index is one below its level. Signals
    // are blocked so that this does not pass for a user's choice.
    combo->setCurrentIndex(3);
    combo->blockSignals(false);
    page.init(connect(QString()));
    page.refresh();
    QVERIFY(settled(page));
    QCOMPARE(combo->currentIndex(), 0);
    QVERIFY(combo->isEnabled());
    QCOMPARE(page.logView()->minLevel(), 1);
    // The combo moved: the level it shows is sent, and the daemon logs at it.
    QTRY_COMPARE(
        m_host->log->peekCalls(), (QStringList { "getLogLevel", "setLogLevel 1", "getLog 0 -1" }));
    // Locked only after the polling above, as peekCalls() takes the same mutex and so do the
    // fake's slots.
    QMutexLocker locker(&m_host->log->mutex);
    QCOMPARE(m_host->log->level, 1);
}

// before and shown are levels, the combo's item data, not indexes. The daemon's level 0 without a
// Debug item is shown as 1: coming from 3 the combo moves and 1 is sent, coming from 1 it stays
// and nothing is sent.
void TestLogPage::refreshSendsLevelOnlyWhenItemMoves_data()
{
    QTest::addColumn<bool>("debugItem");
    QTest::addColumn<int>("daemon");
    QTest::addColumn<bool>("silent");
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("shown");
    QTest::addColumn<QStringList>("sent");
    QTest::newRow("another item") << false << 4 << false << 1 << 4
                                  << QStringList { "setLogLevel 4" };
    QTest::newRow("a level without item")
        << false << 0 << false << 3 << 1 << QStringList { "setLogLevel 1" };
    QTest::newRow("the Debug item")
        << true << 0 << false << 2 << 0 << QStringList { "setLogLevel 0" };
    QTest::newRow("the same item") << false << 3 << false << 3 << 3 << QStringList();
    // The item shown stays: nothing is sent, though the daemon logs at 0.
    QTest::newRow("the same item for a level without item")
        << false << 0 << false << 1 << 1 << QStringList();
    // A daemon that does not answer is sent nothing.
    QTest::newRow("no answer") << false << 3 << true << 3 << 1 << QStringList();
}

void TestLogPage::refreshSendsLevelOnlyWhenItemMoves()
{
    QFETCH(bool, debugItem);
    QFETCH(int, daemon);
    QFETCH(bool, silent);
    QFETCH(int, before);
    QFETCH(int, shown);
    QFETCH(QStringList, sent);
    TaroSettings().setValue(QStringLiteral("log/debug.with.love"), debugItem);
    {
        QMutexLocker locker(&m_host->log->mutex);
        m_host->log->level = daemon;
        m_host->log->silent = silent;
    }
    TaroLogPage page;
    // The page has read the setting by now; removing it keeps the Debug item out of later cases.
    TaroSettings().remove(QStringLiteral("log/debug.with.love"));
    auto *combo = page.findChild<QComboBox *>(QStringLiteral("combo_level"));
    {
        const QSignalBlocker blocker(combo);
        combo->setCurrentIndex(combo->findData(before));
    }
    page.init(connect(QString()));
    page.refresh();
    QVERIFY(settled(page));
    QCOMPARE(combo->currentData().toInt(), shown);
    QCOMPARE(combo->isEnabled(), !silent);
    // Clear goes out after all the refresh sent: what comes before it is what it sent.
    page.findChild<QPushButton *>(QStringLiteral("btn_clear"))->click();
    // Messages on one link arrive in order, so once clearLog is seen, a setLogLevel sent earlier
    // must be in the list too. This lets the cases that expect nothing end without a fixed delay.
    QTRY_VERIFY(m_host->log->peekCalls().contains(QStringLiteral("clearLog")));
    QStringList calls = m_host->log->takeCalls();
    calls = calls.mid(0, calls.indexOf(QStringLiteral("clearLog")));
    QCOMPARE(calls.filter(QStringLiteral("setLogLevel")), sent);
}

void TestLogPage::realDaemonLogsAtShownLevel_data()
{
    QTest::addColumn<int>("cameBackAt");
    QTest::addColumn<int>("shown");
    // The user chose Error before the daemon went.
    QTest::newRow("at 0, which has no item") << 0 << 1;
    QTest::newRow("at Warning") << 3 << 3;
    QTest::newRow("at Error, as chosen") << 4 << 4;
}

void TestLogPage::realDaemonLogsAtShownLevel()
{
    QFETCH(int, cameBackAt);
    QFETCH(int, shown);
    TaroSettings().setValue(QStringLiteral("log/debug.with.love"), false);
    OwnDaemon daemon("tst-logpage-daemon");
    QVERIFY(daemon.start());
    // Asks the daemon directly, past the page. It takes the connection anew at each call, so it
    // also works after the restart. A failed call gives -1, which matches no level.
    const auto levelOnDaemon = [&daemon] {
        TaroServerLogInterface reader(QString(), QStringLiteral("/log"), daemon.connection());
        const QDBusReply<int> level = reader.getLogLevel();
        return level.isValid() ? level.value() : -1;
    };
    TaroLogPage page;
    page.init(daemon.connection());
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    QVERIFY(settled(page));
    auto *combo = page.findChild<QComboBox *>(QStringLiteral("combo_level"));
    combo->setCurrentIndex(combo->findData(int(TaroLogError)));
    QTRY_COMPARE(levelOnDaemon(), int(TaroLogError));

    // The daemon comes back at another level (its settings lost, say), on a new link; the
    // page is shown again.
    page.hide();
    daemon.stop();
    // Written while the daemon is down, so that it starts at this level; the check after the start
    // confirms it.
    TaroSettings().setValue(QStringLiteral("log/level"), cameBackAt);
    QVERIFY(daemon.start());
    QCOMPARE(levelOnDaemon(), cameBackAt);
    page.init(daemon.connection());
    page.show();
    QVERIFY(settled(page));
    // The combo still stood at Error, 4. A daemon back at 0 moves it to 1, and that 1 is sent; one
    // back at 3 moves it to 3; one back at 4 leaves it alone, and both sides agree already.
    QCOMPARE(combo->currentData().toInt(), shown);
    QTRY_COMPARE(levelOnDaemon(), shown);
}

void TestLogPage::offersDebugItemWhenAsked()
{
    TaroSettings().setValue(QStringLiteral("log/debug.with.love"), true);
    TaroLogPage page;
    TaroSettings().remove(QStringLiteral("log/debug.with.love"));
    auto *combo = page.findChild<QComboBox *>(QStringLiteral("combo_level"));
    QCOMPARE(combo->count(), 5);
    const QStringList texts { "Debug", "Verbose", "Info", "Warning", "Error" };
    const QList<QColor> colours { Qt::darkGray, Qt::darkGreen, Qt::black, Qt::magenta, Qt::red };
    for (int i = 0; i < 5; ++i) {
        QCOMPARE(combo->itemText(i), texts.at(i));
        // With the Debug item present, index and level are equal, from 0 for Debug to 4 for Error.
        QCOMPARE(combo->itemData(i).toInt(), i);
        QCOMPARE(combo->itemData(i, Qt::ForegroundRole).value<QBrush>().color(), colours.at(i));
    }
}

void TestLogPage::userChoiceSetsDaemonLevel()
{
    TaroLogPage page;
    page.init(connect(QString()));
    page.refresh();
    QVERIFY(settled(page));
    m_host->log->takeCalls();
    auto *combo = page.findChild<QComboBox *>(QStringLiteral("combo_level"));
    // Signals are left on here, so the change acts like a user's choice. The view's filter must
    // follow at once, while the call to the daemon may arrive later.
    combo->setCurrentIndex(combo->findData(3));
    QCOMPARE(page.logView()->minLevel(), 3);
    QTRY_COMPARE(m_host->log->peekCalls(), QStringList { "setLogLevel 3" });
}

void TestLogPage::silentDaemonThenAnsweringAgain()
{
    m_host->log->hold(0, 3);
    m_host->log->setSilent(true);
    TaroLogPage page;
    taroLog("app", TaroLogInfo, QStringLiteral("own"));
    page.init(connect(QString()));
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    QVERIFY(settled(page));
    auto *combo = page.findChild<QComboBox *>(QStringLiteral("combo_level"));
    QVERIFY(!combo->isEnabled());
    QVERIFY(!page.hasFetched());
    QCOMPARE(page.nextIndex(), 0u);
    // Once the level request has failed, the refresh stops: no getLog follows.
    QCOMPARE(m_host->log->takeCalls(), QStringList { "getLogLevel" });
    // A failed fetch changes nothing.
    fetch(page, 0, 3);
    QCOMPARE(page.nextIndex(), 0u);
    // Just the manager's own line. The separator is not there yet, as it comes with the first
    // fetch that succeeds.
    QCOMPARE(shownLines(page).size(), 1);
    m_host->log->setSilent(false);
    m_host->log->takeCalls();
    page.hide();
    page.show();
    QTRY_VERIFY(combo->isEnabled());
    QVERIFY(settled(page));
    // Nothing was fetched before, so showing the page again reads the whole log rather than a
    // range.
    QCOMPARE(m_host->log->takeCalls(), (QStringList { "getLogLevel", "getLog 0 -1" }));
    const QList<QByteArray> lines = shownLines(page);
    QCOMPARE(lines.size(), 1 + 1 + 3);
    QVERIFY(lines.at(1).contains("\t---\t"));
    QCOMPARE(page.nextIndex(), 3u);
}

void TestLogPage::restartedDaemonIsReadFromItsStart()
{
    m_host->log->hold(0, 500);
    TaroLogPage page;
    page.init(connect(QString()));
    page.refresh();
    QVERIFY(settled(page));
    QCOMPARE(page.nextIndex(), 500u);
    m_host->log->takeCalls();
    // A new daemon numbers from 0 again; the page kept its next index through the link change.
    m_host->log->hold(0, 4);
    // Only the link is replaced, with no refresh, so the single getLog below comes from the
    // notification. Its end, 4, is below the kept index 500, which sends the page back to 0.
    page.init(connect(QString()));
    fetch(page, 0, 4);
    QCOMPARE(m_host->log->takeCalls(), QStringList { "getLog 0 4" });
    QCOMPARE(page.nextIndex(), 4u);
    QCOMPARE(page.logView()->lines().last(), QByteArray("I\t12:00:00\tnet\trecord 3"));
}

void TestLogPage::followsNotificationsOverTheLink()
{
    m_host->log->hold(0, 2);
    TaroLogPage page;
    page.init(connect(QString()));
    page.refresh();
    QVERIFY(settled(page));
    m_host->log->takeCalls();
    m_host->log->hold(0, 7);
    // Queued to the fake's thread, so the signal is emitted there and reaches the page over D-Bus,
    // unlike in fetch(), which calls the page's slot directly.
    QMetaObject::invokeMethod(
        m_host->log, "logAvailable", Qt::QueuedConnection, Q_ARG(uint, 0), Q_ARG(int, 7));
    QTRY_COMPARE(page.nextIndex(), 7u);
    // The page had read up to 2 and the announced end is 7, so it asks for 5 rows from 2.
    QCOMPARE(m_host->log->takeCalls(), QStringList { "getLog 2 5" });
}

void TestLogPage::savesThroughTheDialog()
{
    QTemporaryDir dir;
    TaroLogPage page;
    page.logView()->appendRecords({ "I\t12:00:00\tnet\tone", "E\t12:00:01\tnet\ttwo" });
    const QString path = dir.filePath(QStringLiteral("saved.txt"));
    QString answer;
    int asked = 0;
    // Stands in for the file dialog. answer is captured by reference: empty at the first click,
    // which acts as a cancelled dialog and must write no file, and the path at the second. A wrong
    // parent also gets an empty name.
    page.setSaveNameAsker([&](QWidget *parent) {
        ++asked;
        return parent == &page ? answer : QString();
    });
    auto *save = page.findChild<QPushButton *>(QStringLiteral("btn_save"));
    save->click();
    QCOMPARE(asked, 1);
    QVERIFY(!QFile::exists(path));
    answer = path;
    save->click();
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The file starts with the UTF-8 byte order mark, and each record ends with a newline, the
    // last one included. The "I" right after \xBF is not a hex digit, so it ends the escape and
    // counts as text.
    QCOMPARE(
        file.readAll(), QByteArray("\xEF\xBB\xBFI\t12:00:00\tnet\tone\nE\t12:00:01\tnet\ttwo\n"));
}

TARO_TEST_MAIN_IMPL(QApplication, TestLogPage)
#include "tst_logpage.moc"
