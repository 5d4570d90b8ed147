/*
 * Checks the server page widget against a fake daemon on a second thread, reached over a private
 * D-Bus socket. The fake answers from fields that a test sets under a mutex and lists the calls it
 * got, so a test can compare both what the page shows and what it asked for, and in which order. A
 * usual test sets the fields, links a page to the fake, refreshes it and waits until the page
 * expects no more answers. The fake is shared, and init puts it back before each data row. The
 * last test runs the real daemon program in its place.
 */
#include "core/tarosettings.h"
#include "manager/taroserverpage.h"
#include "support/tarotestenv.h"
#include "taroserverloginterface.h"
#include "tarostreamserverinterface.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusServer>
#include <QElapsedTimer>
#include <QHostInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMutex>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

// The daemon's "taro.StreamServer" as the test wants it; any method can answer with a D-Bus
// error. Lives on its own thread, as the daemon is another process.
class FakeServer : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "taro.StreamServer")
public:
    // Mutable, so that the const readers can lock it as well. The test's thread and the fake's
    // both use the fields.
    mutable QMutex mutex;
    QString name = QStringLiteral("den"); // guarded by mutex, as every member below
    QString pin;
    QString host = QStringLiteral("192.168.1.20");
    int port = 8888;
    QString extHost = QStringLiteral("203.0.113.7");
    // The page shows 0 as an empty field, as the expected rows of stopsAtFirstFailedCall have it.
    int extPort = 0;
    bool started = true;
    // Name of the one method to be answered with an error; empty when none is to fail.
    QString failing;
    // In the order of arrival. A failing call is listed too, since answer() adds it before it
    // looks at failing.
    QStringList calls;
    // The next getServerName is answered only by answerHeldName(), after what came later.
    bool holdName = false;
    // A reply only while an answer is held; a default message has another type, which is how
    // holdsName() tells the two apart.
    QDBusMessage heldName;
    // Kept by name, because message() and connection() can be used only while a D-Bus call is
    // being handled.
    QString heldConnection;

    // Leaves the list as it is, for polling; takeCalls() is for the final comparison.
    QStringList peekCalls() const
    {
        QMutexLocker locker(&mutex);
        return calls;
    }
    // Reads and empties under one lock, so a call that arrives in between is neither lost nor seen
    // twice.
    QStringList takeCalls()
    {
        QMutexLocker locker(&mutex);
        return std::exchange(calls, QStringList());
    }
    bool holdsName() const
    {
        QMutexLocker locker(&mutex);
        return heldName.type() == QDBusMessage::ReplyMessage;
    }
    // Sends the held answer of getServerName; fake's thread only.
    void answerHeldName()
    {
        QMutexLocker locker(&mutex);
        // The exchange leaves an empty message behind, so holdsName() is false afterwards and the
        // answer can't be sent twice.
        QDBusConnection(heldConnection).send(std::exchange(heldName, QDBusMessage()));
    }

public Q_SLOTS:
    // QtDBus sends the return value first and then the reference parameters, so the caller gets
    // success, name and version in that order.
    bool getServerName(QString &outName, QString &version)
    {
        QMutexLocker locker(&mutex);
        outName = name;
        version = QStringLiteral("1.0");
        // Holds a single call: the flag drops at once and the next call is answered normally.
        // setDelayedReply keeps QtDBus from replying when the slot returns. The reply made here
        // carries the same three values, with the name as it is now, so a later change of name
        // doesn't reach it.
        if (holdName) {
            holdName = false;
            setDelayedReply(true);
            heldName = message().createReply(QVariantList { true, outName, version });
            heldConnection = connection().name();
        }
        return answer(QStringLiteral("getServerName"));
    }
    bool getServerPIN(QString &outPin, bool &use)
    {
        QMutexLocker locker(&mutex);
        outPin = pin;
        use = true;
        return answer(QStringLiteral("getServerPIN"));
    }
    bool getServerAddress(QString &address, int &outPort)
    {
        QMutexLocker locker(&mutex);
        address = host;
        outPort = port;
        return answer(QStringLiteral("getServerAddress"));
    }
    bool getExternalAddress(QString &address, int &outPort, bool &mapping)
    {
        QMutexLocker locker(&mutex);
        address = extHost;
        outPort = extPort;
        mapping = true;
        return answer(QStringLiteral("getExternalAddress"));
    }
    bool isStarted()
    {
        QMutexLocker locker(&mutex);
        // answer() stands first, so the call is listed even when started is false.
        return answer(QStringLiteral("isStarted")) && started;
    }
    void updateConfig()
    {
        QMutexLocker locker(&mutex);
        answer(QStringLiteral("updateConfig"));
    }

Q_SIGNALS:
    void stateChanged();
    void portMappingUpdated();
    void serverPinUpdated();

private:
    // Lists the call and sends the error reply when this method is the failing one. The slots call
    // it with the mutex held, and the mutex is not recursive, so it must not lock again.
    bool answer(const QString &method)
    {
        calls << method;
        if (method != failing)
            return true;
        // This also marks the call as replied to, so QtDBus doesn't send the slot's own return
        // values after the error.
        sendErrorReply(QDBusError::NoReply, QStringLiteral("no reply"));
        return false;
    }
};

// Creates the bus server and the fake on the second thread: the host is moved there first and
// open() then runs there, so the objects it makes belong to that thread and handle their calls on
// it.
class FakeHost : public QObject
{
    Q_OBJECT
public:
    // Null until open() has run; afterwards owned by this host.
    FakeServer *server = nullptr;
    // Raised on the fake's thread and read on the test's, hence atomic.
    QAtomicInt connections = 0;
    QString address;

public Q_SLOTS:
    void open(const QString &folder)
    {
        server = new FakeServer;
        server->setParent(this);
        auto *dbus
            = new QDBusServer(QStringLiteral("unix:path=") + folder + QStringLiteral("/bus"), this);
        dbus->setAnonymousAuthenticationAllowed(true);
        // With this host as context the handler runs on the fake's thread. Each client link gets
        // the same server object, so calls from several links land in one list.
        connect(dbus, &QDBusServer::newConnection, this, [this](const QDBusConnection &conn) {
            // registerObject isn't const, so it needs a copy; copies of a QDBusConnection stand
            // for the same link.
            QDBusConnection c(conn);
            c.registerObject(QStringLiteral("/server"), server,
                QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals);
            // Counted only after the object is registered, so a client that sees the new count can
            // count on being answered.
            connections.ref();
        });
        address = dbus->address();
    }
};

namespace {
struct Look
{
    QString status;
    QString button;
    bool enabled;
};
} // namespace

// All tests share one FakeHost and its thread, so a test must lock the fake's mutex before it sets
// a field. Each test makes its own page and, where it needs the fake, its own link.
class TestServerPage : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void groupsTwelveCharacterPins_data();
    void groupsTwelveCharacterPins();
    void stopsAtFirstFailedCall_data();
    void stopsAtFirstFailedCall();
    void showsNotRunningWithoutProxy();
    void setsFiveLooks_data();
    void setsFiveLooks();
    void animatesFramesInOrder();
    void checkInfoAsksBeforeReading();
    void refreshesOnDaemonSignals();
    void earlierAnswerAfterLaterRefreshIsDropped();
    void followsRealDaemon();

private:
    QDBusConnection connectFake();
    // Gives null when the page has no child of that name and type.
    template <typename T> T *child(QObject *page, const char *name)
    {
        return page->findChild<T *>(QLatin1String(name));
    }
    // The page once every answer it waits for has come.
    static bool settled(const TaroServerPage &page)
    {
        return QTest::qWaitFor([&page] { return !page.waitsForDaemon(); }, 10000);
    }
    // The calls the fake saw: the facts in the order they were asked, the state apart (asked
    // beside them, not after them); `asked` tells whether it was.
    QStringList takeFactCalls(bool *asked)
    {
        // Example: getServerName, isStarted, getServerPIN gives the two facts and sets asked. A
        // state asked twice, or not at all, leaves it false.
        QStringList calls = m_host->server->takeCalls();
        *asked = calls.removeAll(QStringLiteral("isStarted")) == 1;
        return calls;
    }
    QString text(QObject *page, const char *name)
    {
        // Line edits are tried first and labels after them, so the name has to be that of one of
        // the two.
        if (auto *edit = child<QLineEdit>(page, name))
            return edit->text();
        return child<QLabel>(page, name)->text();
    }

    // Without blanks: a D-Bus address would need them escaped.
    QTemporaryDir m_dir { QDir::tempPath() + QStringLiteral("/taro-fake-XXXXXX") };
    QThread m_thread;
    // Has no parent, since Qt moves only parentless objects to another thread; cleanupTestCase
    // asks for its deletion.
    FakeHost *m_host = nullptr;
    // Makes each link's name new ("server-0", "server-1"), because QtDBus hands back the existing
    // link when a name is used again.
    int m_connectionCount = 0;
};

void TestServerPage::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_host = new FakeHost;
    m_host->moveToThread(&m_thread);
    m_thread.start();
    // Blocks until open() has finished on the other thread, so address and server can be read
    // right after it. The thread must already be running, or this would wait forever.
    QMetaObject::invokeMethod(
        m_host, "open", Qt::BlockingQueuedConnection, Q_ARG(QString, m_dir.path()));
    QVERIFY(!m_host->address.isEmpty());
}

// Resets what a test may have changed, under one lock. The addresses and the port aren't reset, as
// no test here sets them.
void TestServerPage::init()
{
    QMutexLocker locker(&m_host->server->mutex);
    m_host->server->failing.clear();
    m_host->server->pin.clear();
    m_host->server->extPort = 0;
    m_host->server->started = true;
    m_host->server->calls.clear();
    m_host->server->name = QStringLiteral("den");
    m_host->server->holdName = false;
    m_host->server->heldName = QDBusMessage();
}

void TestServerPage::cleanupTestCase()
{
    // The host lives on the other thread, so its deletion is queued there and not done from this
    // one.
    QMetaObject::invokeMethod(m_host, "deleteLater");
    m_thread.quit();
    // Qt ends the program when a QThread is destroyed while still running, so the thread must be
    // over before m_thread goes.
    m_thread.wait();
}

QDBusConnection TestServerPage::connectFake()
{
    // Taken before connecting, since the handler on the other thread may count the new link at
    // once.
    const int before = m_host->connections.loadAcquire();
    QDBusConnection conn = QDBusConnection::connectToPeer(
        m_host->address, QStringLiteral("server-%1").arg(m_connectionCount++));
    // The client can be connected before the fake's thread has registered its object, and a call
    // sent in that gap would find nothing at "/server". A link that failed is returned as it is.
    if (conn.isConnected())
        if (!QTest::qWaitFor([&] { return m_host->connections.loadAcquire() > before; }, 5000))
            qWarning("the fake daemon saw no connection");
    return conn;
}

void TestServerPage::groupsTwelveCharacterPins_data()
{
    QTest::addColumn<QString>("pin");
    QTest::addColumn<QString>("shown");
    QTest::newRow("11") << "ABCDEFGHIJK"
                        << "ABCDEFGHIJK";
    // Only a length of exactly 12 is split into fours; the rows with 11 and 13 characters come out
    // unchanged.
    QTest::newRow("12") << "ABCDEFGHIJKL"
                        << "ABCD EFGH IJKL";
    QTest::newRow("13") << "ABCDEFGHIJKLM"
                        << "ABCDEFGHIJKLM";
    QTest::newRow("empty") << ""
                           << "";
}

void TestServerPage::groupsTwelveCharacterPins()
{
    QFETCH(QString, pin);
    QFETCH(QString, shown);
    {
        // Held only while the pin is set: the fake's slots take the same lock, and waiting for
        // their answers with it held would block them.
        QMutexLocker locker(&m_host->server->mutex);
        m_host->server->pin = pin;
    }
    TaroServerPage page;
    page.init(connectFake());
    page.refresh();
    QVERIFY(settled(page));
    QCOMPARE(text(&page, "edit_pin"), shown);
}

void TestServerPage::stopsAtFirstFailedCall_data()
{
    QTest::addColumn<QString>("failing");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QStringList>("fields");
    QTest::addColumn<QString>("status");
    // The state is asked beside the facts, whichever of them fails.
    const QStringList all { "getServerName", "getServerPIN", "getServerAddress",
        "getExternalAddress" };
    // The pin 123456789ABC has 12 characters, so it shows in groups of four.
    QTest::newRow("none") << QString() << all
                          << QStringList { "den", "1234 5678 9ABC", "192.168.1.20", "8888",
                                 "203.0.113.7", "" }
                          << "Server is Started.";
    // When the first fact fails the other three are never asked and no field keeps a value, yet
    // the state is still shown.
    QTest::newRow("getServerName")
        << "getServerName" << QStringList { "getServerName" }
        << QStringList { "", "", "", "", "", "" } << "Server is Started.";
    // The name had been answered before the failure, so it stays.
    QTest::newRow("getServerPIN") << "getServerPIN"
                                  << QStringList { "getServerName", "getServerPIN" }
                                  << QStringList { "den", "", "", "", "", "" }
                                  << "Server is Started.";
    // The last fact fails after all four were asked, so only the two external fields stay empty.
    QTest::newRow("getExternalAddress")
        << "getExternalAddress" << all
        << QStringList { "den", "1234 5678 9ABC", "192.168.1.20", "8888", "", "" }
        << "Server is Started.";
    // The other way round: without an answer about the state the page says Not Running, but the
    // facts are filled in.
    QTest::newRow("isStarted") << "isStarted" << all
                               << QStringList { "den", "1234 5678 9ABC", "192.168.1.20", "8888",
                                      "203.0.113.7", "" }
                               << "Server is Not Running.";
}

void TestServerPage::stopsAtFirstFailedCall()
{
    QFETCH(QString, failing);
    QFETCH(QStringList, calls);
    QFETCH(QStringList, fields);
    QFETCH(QString, status);
    {
        QMutexLocker locker(&m_host->server->mutex);
        m_host->server->failing = failing;
        m_host->server->pin = QStringLiteral("123456789ABC");
    }
    TaroServerPage page;
    page.init(connectFake());
    // Stale values are emptied too.
    for (const char *name :
        { "edit_name", "edit_pin", "edit_host", "edit_port", "edit_ext_host", "edit_ext_port" })
        child<QLineEdit>(&page, name)->setText(QStringLiteral("stale"));
    page.refresh();
    QVERIFY(settled(page));
    bool stateAsked = false;
    // The state is taken out first, as its place among the facts isn't fixed; the facts themselves
    // must match in order and number.
    QCOMPARE(takeFactCalls(&stateAsked), calls);
    QVERIFY(stateAsked);
    // The outer brackets keep the macro from taking the commas inside the braces as its own.
    QCOMPARE(
        (QStringList { text(&page, "edit_name"), text(&page, "edit_pin"), text(&page, "edit_host"),
            text(&page, "edit_port"), text(&page, "edit_ext_host"), text(&page, "edit_ext_port") }),
        fields);
    QCOMPARE(text(&page, "label_status"), status);
}

void TestServerPage::showsNotRunningWithoutProxy()
{
    // Not given a link yet, so the refresh below has no daemon to ask.
    TaroServerPage page;
    QCOMPARE(text(&page, "label_status"), QStringLiteral("Server is stopped."));
    child<QLineEdit>(&page, "edit_name")->setText(QStringLiteral("stale"));
    page.refresh();
    // Read without waiting: with nothing to ask, the page is done when refresh() returns.
    QCOMPARE(text(&page, "edit_name"), QString());
    QCOMPARE(text(&page, "label_status"), QStringLiteral("Server is Not Running."));
    QVERIFY(child<QPushButton>(&page, "btn_switch")->isEnabled());
    QCOMPARE(child<QPushButton>(&page, "btn_switch")->text(), QStringLiteral("Start Server"));

    // A link that is down: every call fails.
    page.init(QDBusConnection::connectToPeer(
        QStringLiteral("unix:path=") + m_dir.filePath(QStringLiteral("none")),
        QStringLiteral("nowhere")));
    page.refresh();
    QCOMPARE(text(&page, "label_status"), QStringLiteral("Server is Not Running."));
    // QtDBus keeps a link under its name until it is told to drop it.
    QDBusConnection::disconnectFromPeer(QStringLiteral("nowhere"));
}

void TestServerPage::setsFiveLooks_data()
{
    QTest::addColumn<bool>("ok");
    QTest::addColumn<bool>("busy");
    QTest::addColumn<bool>("started");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("button");
    QTest::addColumn<bool>("enabled");
    // The frame shown, from 0 on, or -1 for the idle picture.
    QTest::addColumn<int>("picture");
    QTest::addColumn<bool>("animating");
    // Started and not busy is enough: ok is false here and the page still shows a running server.
    QTest::newRow("started") << false << false << true << "Server is Started."
                             << "Stop Server" << true << -1 << true;
    // Busy locks the button. The first frame is shown, but it stands still until the start is
    // done.
    QTest::newRow("starting") << true << true << true << "Server is Starting..."
                              << "Stop Server" << false << 0 << false;
    QTest::newRow("stopped") << true << false << false << "Server is Stopped."
                             << "Start Server" << true << -1 << false;
    QTest::newRow("stopping") << true << true << false << "Server is Stopping..."
                              << "Start Server" << false << -1 << false;
    QTest::newRow("not running") << false << false << false << "Server is Not Running."
                                 << "Start Server" << true << -1 << false;
    // Without ok the state stays Not Running even when busy; busy only locks the button.
    QTest::newRow("not running, busy") << false << true << false << "Server is Not Running."
                                       << "Start Server" << false << -1 << false;
}

void TestServerPage::setsFiveLooks()
{
    QFETCH(bool, ok);
    QFETCH(bool, busy);
    QFETCH(bool, started);
    QFETCH(QString, status);
    QFETCH(QString, button);
    QFETCH(bool, enabled);
    QFETCH(int, picture);
    QFETCH(bool, animating);
    TaroServerPage page;
    // A minute between frames, far longer than the test, so frame() stays 0 and the picture is the
    // one set by updateState.
    page.setAnimationInterval(60000);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    // Comes after show(), because showing the page refreshes it and would replace the state under
    // test.
    page.updateState(ok, busy, started);
    QCOMPARE(text(&page, "label_status"), status);
    QCOMPARE(child<QPushButton>(&page, "btn_switch")->text(), button);
    QCOMPARE(child<QPushButton>(&page, "btn_switch")->isEnabled(), enabled);
    // The check button works in each of the looks, and the status icon is never enabled.
    QVERIFY(child<QPushButton>(&page, "btn_check")->isEnabled());
    QVERIFY(!child<QPushButton>(&page, "icon_status")->isEnabled());
    QCOMPARE(page.shownPicture(), picture);
    QCOMPARE(page.isAnimating(), animating);
    QCOMPARE(page.frame(), 0);

    // A busy stop while animating stops at once and shows the idle picture.
    page.updateState(true, false, true);
    QVERIFY(page.isAnimating());
    page.updateState(true, true, false);
    QVERIFY(!page.isAnimating());
    QCOMPARE(page.shownPicture(), -1);
}

void TestServerPage::animatesFramesInOrder()
{
    TaroServerPage page;
    // The loop below looks about every 2 ms, so with 60 ms per frame it doesn't miss one.
    page.setAnimationInterval(60);
    QList<int> shown;
    page.updateState(true, false, true);
    // Started: the picture stays until the first frame is due.
    QCOMPARE(page.shownPicture(), -1);
    int last = page.shownPicture();
    QElapsedTimer clock;
    clock.start();
    // Collects six changes, about 6 * 60 = 360 ms; the 10 s limit only keeps a still picture from
    // hanging the test.
    while (shown.size() < 6 && clock.elapsed() < 10000) {
        QTest::qWait(2);
        if (page.shownPicture() != last) {
            last = page.shownPicture();
            shown << last;
        }
    }
    // Five frames, 0 to 4. The first one due is 1, and after 4 the row starts again at 0.
    QCOMPARE(shown, (QList<int> { 1, 2, 3, 4, 0, 1 }));
    // A timer of someone else's changes nothing.
    page.updateState(true, false, false);
    // The page was stopped just before, so its own timer can't move the frame between the two
    // readings.
    const int frame = page.frame();
    // The page has to compare the id with its own timer's, as a timer event may reach it for
    // another timer.
    QTimerEvent foreign(12345);
    QApplication::sendEvent(&page, &foreign);
    QCOMPARE(page.frame(), frame);
}

void TestServerPage::checkInfoAsksBeforeReading()
{
    TaroServerPage page;
    // The page and the proxy share this link, and messages on one link arrive in the order sent.
    // With two links updateConfig could arrive after the first fact was read.
    const QDBusConnection conn = connectFake();
    page.init(conn);
    // As the application does: the daemon's updateConfig on the same link.
    TaroStreamServerInterface proxy(QString(), QStringLiteral("/server"), conn);
    // Runs directly inside the signal, so updateConfig has been sent before the page goes on to
    // ask for the facts.
    connect(&page, &TaroServerPage::serverCheckRequest, &proxy, [&proxy] { proxy.updateConfig(); });
    QSignalSpy checks(&page, &TaroServerPage::serverCheckRequest);
    QSignalSpy switches(&page, &TaroServerPage::serverSwitchRequest);
    child<QPushButton>(&page, "btn_check")->click();
    QCOMPARE(checks.count(), 1);
    QCOMPARE(switches.count(), 0);
    QVERIFY(settled(page));
    bool stateAsked = false;
    // updateConfig has to lead the list, or the page might show values from before the daemon read
    // its settings again.
    QCOMPARE(takeFactCalls(&stateAsked),
        (QStringList { "updateConfig", "getServerName", "getServerPIN", "getServerAddress",
            "getExternalAddress" }));
    QVERIFY(stateAsked);
    child<QPushButton>(&page, "btn_switch")->click();
    QCOMPARE(switches.count(), 1);
    // The switch button only emits its signal; the page itself sends the daemon nothing.
    QCOMPARE(m_host->server->takeCalls(), QStringList());
}

void TestServerPage::refreshesOnDaemonSignals()
{
    TaroServerPage page;
    page.init(connectFake());
    const QStringList all { "getServerName", "getServerPIN", "getServerAddress",
        "getExternalAddress" };
    for (const char *signal : { "stateChanged", "portMappingUpdated", "serverPinUpdated" }) {
        // The calls of the refresh before have all been answered: only this signal's are seen.
        QVERIFY(settled(page));
        // Empties the list just before the signal, so the calls compared below belong to this
        // signal alone.
        m_host->server->takeCalls();
        // Queued, so the signal is emitted on the fake's thread, to which the exported object
        // belongs.
        QMetaObject::invokeMethod(m_host->server, signal, Qt::QueuedConnection);
        // One full refresh: every fact in order, and the state beside them.
        QTRY_VERIFY2_WITH_TIMEOUT(m_host->server->peekCalls().contains(all.last()),
            qPrintable(QLatin1String(signal) + QStringLiteral(": ")
                + m_host->server->peekCalls().join(QLatin1Char(' '))),
            10000);
        // Waiting for settled() alone would not do, since it also holds before the signal arrives.
        // The last fact being asked proves that the refresh is under way.
        QVERIFY(settled(page));
        bool stateAsked = false;
        QCOMPARE(takeFactCalls(&stateAsked), all);
        QVERIFY(stateAsked);
    }
    // Shown twice: two full refreshes.
    QVERIFY(settled(page));
    m_host->server->takeCalls();
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    page.hide();
    page.show();
    QVERIFY(settled(page));
    // Counts the first fact, which each refresh asks even when a later one overtakes it; the other
    // facts may then be asked only once.
    QCOMPARE(m_host->server->takeCalls().count(QStringLiteral("getServerName")), 2);
}

void TestServerPage::earlierAnswerAfterLaterRefreshIsDropped()
{
    TaroServerPage page;
    const QDBusConnection conn = connectFake();
    page.init(conn);
    {
        QMutexLocker locker(&m_host->server->mutex);
        m_host->server->name = QStringLiteral("before");
        // Applies to the next getServerName only, so the first refresh is held and the second is
        // answered at once.
        m_host->server->holdName = true;
    }
    page.refresh();
    // The reply with "before" must be made up before the name changes, or the late answer would
    // carry "after" and the test could not tell the two apart.
    QTRY_VERIFY(m_host->server->holdsName());
    {
        QMutexLocker locker(&m_host->server->mutex);
        m_host->server->name = QStringLiteral("after");
    }
    page.refresh();
    // The page must not go on waiting for the first refresh, whose answer is still held at this
    // point.
    QVERIFY(settled(page));
    QCOMPARE(text(&page, "edit_name"), QStringLiteral("after"));

    // The first refresh's answer comes last: it shows nothing and asks nothing more.
    m_host->server->takeCalls();
    // Blocks until the reply has been handed to the link, so the call made after it is answered
    // later than the held one.
    QMetaObject::invokeMethod(
        m_host->server, [this] { m_host->server->answerHeldName(); }, Qt::BlockingQueuedConnection);
    // Answers come in the order sent: once a later one has come, the held one came before it.
    TaroStreamServerInterface proxy(QString(), QStringLiteral("/server"), conn);
    const QDBusPendingCall after = proxy.isStarted();
    QTRY_VERIFY(after.isFinished());
    // Handles what is still queued for the page, so a late answer that it did act on would show in
    // the checks below.
    QCoreApplication::sendPostedEvents();
    QVERIFY(!page.waitsForDaemon());
    QCOMPARE(text(&page, "edit_name"), QStringLiteral("after"));
    // The one call is this test's own. Had the page followed the old answer, getServerPIN would be
    // listed too.
    QCOMPARE(m_host->server->takeCalls(), QStringList { "isStarted" });
}

void TestServerPage::followsRealDaemon()
{
    // The daemon is another process and finds its port and options in the settings, so they are
    // stored before it starts.
    TaroSettings settings;
    const int port = TaroTest::freePort();
    settings.setValue(QStringLiteral("server/port"), port);
    settings.setValue(QStringLiteral("server/use.auto.map"), false);
    settings.setValue(QStringLiteral("server/use.pin"), false);
    // The daemon writes its bus address here. An old one has to go first, or the wait below would
    // end at once with an address nobody listens on.
    settings.remove(QStringLiteral("server/dbus"));
    // If a check fails and the function returns early, QProcess kills the daemon in its
    // destructor.
    QProcess daemon;
    daemon.setProcessChannelMode(QProcess::ForwardedChannels);
    daemon.start(QStringLiteral(PLUME_DAEMON_PATH), { QStringLiteral("-exec") });
    QVERIFY(daemon.waitForStarted());
    // Makes a new settings object at each try, to see what the other process has written
    // meanwhile.
    QTRY_VERIFY_WITH_TIMEOUT(
        !TaroSettings().value(QStringLiteral("server/dbus")).toString().isEmpty(), 60000);
    QDBusConnection conn = QDBusConnection::connectToPeer(
        TaroSettings().value(QStringLiteral("server/dbus")).toString(), QStringLiteral("real"));
    QVERIFY(conn.isConnected());

    TaroServerPage page;
    page.init(conn);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    QTRY_COMPARE_WITH_TIMEOUT(
        text(&page, "label_status"), QStringLiteral("Server is Started."), 30000);
    // Asks once more now that the server is known to be started, so the fields compared below are
    // from after the start.
    page.refresh();
    QVERIFY(settled(page));
    // Only the part before the first dot: "box.lan" gives "box".
    const QString host = QHostInfo::localHostName().section(QLatin1Char('.'), 0, 0);
    QCOMPARE(text(&page, "edit_name"), host);
    QCOMPARE(text(&page, "edit_port"), QString::number(port));
    // What the daemon knows of its LAN address (none in a namespace with loopback only).
    TaroStreamServerInterface reader(QString(), QStringLiteral("/server"), conn);
    QString lan;
    int configured = 0;
    // Tells only that the call was answered; the address may be empty, and the page must then show
    // an empty field as well.
    QVERIFY(reader.getServerAddress(lan, configured).isValid());
    QCOMPARE(text(&page, "edit_host"), lan);
    QVERIFY(page.isAnimating());

    // The application's stop: busy look, then the daemon's stateChanged brings the result.
    TaroStreamServerInterface proxy(QString(), QStringLiteral("/server"), conn);
    // The same values as the "stopping" row of setsFiveLooks; the page takes this look without
    // asking the daemon.
    page.updateState(true, true, false);
    QCOMPARE(text(&page, "label_status"), QStringLiteral("Server is Stopping..."));
    QVERIFY(!child<QPushButton>(&page, "btn_switch")->isEnabled());
    // A connect, not a spy: the proxy subscribes to the daemon's signal on connectNotify.
    int changed = 0;
    // Counts on the test's own proxy, while the page learns of the change through its own.
    connect(&proxy, &TaroStreamServerInterface::stateChanged, this, [&changed] { ++changed; });
    // The log's notification reaches the generated proxy too (the stop logs a line).
    TaroServerLogInterface log(QString(), QStringLiteral("/log"), conn);
    uint top = 1;
    int rows = 0;
    // top starts at 1 and rows at 0, the opposite of what is expected, so the checks below pass
    // only after a notification has come.
    connect(&log, &TaroServerLogInterface::logAvailable, this, [&](uint t, int r) {
        top = t;
        rows = r;
    });
    // value() waits for the answer; true means that the stop was accepted, and the result is
    // awaited through the status label.
    QVERIFY(proxy.stop().value());
    QTRY_COMPARE_WITH_TIMEOUT(
        text(&page, "label_status"), QStringLiteral("Server is Stopped."), 30000);
    QTRY_VERIFY(changed >= 1);
    QTRY_VERIFY(rows > 0);
    QCOMPARE(top, 0u);
    QVERIFY(child<QPushButton>(&page, "btn_switch")->isEnabled());
    QCOMPARE(child<QPushButton>(&page, "btn_switch")->text(), QStringLiteral("Start Server"));

    proxy.quit();
    // The state is asked first, because waitForFinished returns false for a process that has
    // already ended.
    QVERIFY(daemon.state() == QProcess::NotRunning || daemon.waitForFinished(20000));
    QDBusConnection::disconnectFromPeer(QStringLiteral("real"));
}

// The tests need a QApplication, as they show widgets. The .moc include after this covers the
// Q_OBJECT classes defined in this .cpp file.
TARO_TEST_MAIN_IMPL(QApplication, TestServerPage)
#include "tst_serverpage.moc"
