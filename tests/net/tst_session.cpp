#include "core/taroreleaser.h"
#include "library/tarouserregistry.h"
#include "net/taronetconfiglink.h"
#include "net/taronethandler.h"
#include "net/taronetserver.h"
#include "net/taronetsession.h"
#include "net/taronetsessiondata.h"
#include "support/taronettestclient.h"
#include "support/tarorecordinglogger.h"
#include "support/tarotestenv.h"

#include <QMutex>
#include <QSemaphore>
#include <QThread>
#include <QTimer>
#include <QtTest>

namespace {

// Returned by fakeNow, which is handed over as a plain function and so can't carry a time of its
// own. The value outlives a test, so each test that installs fakeNow first sets a start time here.
QDateTime g_now;
QDateTime fakeNow()
{
    return g_now;
}

// Counts its own destructions in an int that belongs to the test. The int must outlive every
// holder of the object, since the destructor writes through the pointer.
class Kept : public TaroNetSessionData
{
public:
    explicit Kept(int *destroyed)
        : m_destroyed(destroyed)
    {
    }
    ~Kept() override { ++*m_destroyed; }

private:
    int *m_destroyed;
};

// A session's data whose end waits, as a media's end waits for its threads: until the test
// lets it go on, or a deadline that fails the test.
class HeldEnd : public TaroNetSessionData
{
public:
    HeldEnd(QSemaphore *goOn, QList<QThread *> *endedOn, QMutex *mutex)
        : m_goOn(goOn)
        , m_endedOn(endedOn)
        , m_mutex(mutex)
    {
    }
    ~HeldEnd() override
    {
        // Takes one permit per object, or gives up after the limit. The result is ignored, so the
        // thread is noted either way and a forgotten permit makes the test slow instead of hanging
        // it. The mutex is locked only after the wait, so a waiting destructor doesn't keep the
        // test from looking at the list.
        m_goOn->tryAcquire(1, kHeldEndLimit);
        QMutexLocker lock(m_mutex);
        m_endedOn->append(QThread::currentThread());
    }
    // In milliseconds. The test's own wait for the releaser uses the same limit.
    static const int kHeldEndLimit = 60000;

private:
    QSemaphore *m_goOn;
    QList<QThread *> *m_endedOn;
    QMutex *m_mutex;
};

// What the router and the LAN were last told: a mapping or an announcement stands from its
// update until one made without it.
class FakeNetConfig : public TaroNetConfigLink
{
public:
    using TaroNetConfigLink::TaroNetConfigLink;
    QVariantMap settings() const override { return {}; }
    void setLocalAddress(const QHostAddress &) override { }
    QHostAddress localAddress() const override { return {}; }
    void start() override { }
    void stop() override { }
    // Clearing resets only the count. What the router was told, `mapped`, stays as it was until
    // the next updatePortMappings(), so a clear without an update leaves the mapping standing.
    void clearPortMappings() override { m_mappings = 0; }
    bool addPortMapping(const QString &, int, bool) override
    {
        ++m_mappings;
        return true;
    }
    bool updatePortMappings(bool) override
    {
        // With one mapping added this gives true; after a clear and no new mapping the count is 0
        // and it gives false, which is how a withdrawal looks here.
        mapped = m_mappings > 0;
        ++updates;
        return true;
    }
    QHostAddress mappedInternalAddress() const override { return {}; }
    QHostAddress mappedExternalAddress() const override { return {}; }
    void clearDiscoveryServices() override { m_services = 0; }
    bool addDiscoveryService(const QString &, const QString &, int) override
    {
        ++m_services;
        return true;
    }
    bool updateDiscovery(bool) override
    {
        announced = m_services > 0;
        ++updates;
        return true;
    }

    bool mapped = false;
    bool announced = false;
    // Counts mapping and discovery updates together, so withdrawing both adds 2.
    int updates = 0;

private:
    int m_mappings = 0;
    int m_services = 0;
};

// Notes, as its session lets it go, whether the network still holds the server's name.
class NotesNetwork : public TaroNetSessionData
{
public:
    NotesNetwork(const FakeNetConfig *config, QStringList *notes)
        : m_config(config)
        , m_notes(notes)
    {
    }
    ~NotesNetwork() override
    {
        // Reads the link while the session data is being destroyed, so the link must still exist
        // then. Anything still standing is noted ahead of "released"; a list with "released" alone
        // means both were withdrawn earlier.
        if (m_config->mapped)
            m_notes->append(QStringLiteral("mapping"));
        if (m_config->announced)
            m_notes->append(QStringLiteral("announcement"));
        m_notes->append(QStringLiteral("released"));
    }

private:
    const FakeNetConfig *m_config;
    QStringList *m_notes;
};

// Makes a new object on each call. Two calls with equal arguments give handlers that are equal in
// protocol and pattern but can be told apart by pointer, which the replacement test needs.
QSharedPointer<TaroNetHandler> handler(const QString &protocol, const QString &pattern)
{
    return QSharedPointer<TaroNetHandler>::create(protocol, QRegularExpression(pattern));
}

} // namespace

class TestSession : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { TaroNetTest::isolateNetwork(); }
    // Qt Test runs this after every test function, also when a failed check has returned early, so
    // the fake time can't leak into the next test.
    void cleanup() { TaroNetSession::setClock(nullptr); }

    void drawsSixteenDigitIdsOnce();
    void expiresAfterTimeoutInWholeSeconds_data();
    void expiresAfterTimeoutInWholeSeconds();
    void sweepRemovesIdleSessionsAndLogsUser();
    void lapsedSessionsEndOffTheMainThread_data();
    void lapsedSessionsEndOffTheMainThread();
    void lookupRenewsAndUnknownIdIsNull();
    void closeLeavesHoldersWorking();
    void keepsProperties();
    void keepsNamedMutexes();
    void storesDataOnlyWhenChanged();
    void replacesHandlerWithSameProtocolAndPattern();
    void prunesDeadHandlers();
    void drawsHandlerUrisNoHandlerServes();
    void stopDropsSessions();
    void stopWithdrawsFromTheNetworkBeforeReleasingSessions_data();
    void stopWithdrawsFromTheNetworkBeforeReleasingSessions();

private:
    // Shared by the whole test object, so a test clears it before the step whose lines it wants to
    // compare.
    TaroRecordingLogger m_log;
};

void TestSession::drawsSixteenDigitIdsOnce()
{
    TaroNetServer server(8888, 10);
    QSet<QByteArray> seen;
    // Four groups of four digits. They are captured so that the first digit of each can be
    // checked: an id such as 1234 0567 8123 4567 has the right length but fails on its second
    // group.
    const QRegularExpression digits(QStringLiteral("^(\\d{4})(\\d{4})(\\d{4})(\\d{4})$"));
    for (int i = 0; i < 3000; ++i) {
        const QSharedPointer<TaroNetSession> session = server.createSession();
        const QByteArray id = session->id();
        const QRegularExpressionMatch match = digits.match(QString::fromLatin1(id));
        QVERIFY2(match.hasMatch(), id.constData());
        for (int group = 1; group <= 4; ++group)
            QVERIFY2(match.captured(group).at(0) != QLatin1Char('0'), id.constData());
        // The server keeps the earlier sessions while this loop runs, so a repeated id would make
        // two live sessions share one key.
        QVERIFY(!seen.contains(id));
        seen.insert(id);
        QCOMPARE(server.session(id), session);
        QCOMPARE(session->server(), &server);
        QCOMPARE(session->timeout(), 600);
        QVERIFY(session->user().isNull());
    }
}

// Idle time counts in whole seconds and must be more than 600. 600900 ms is cut to 600 s and
// stays, while 601000 ms is 601 s and expires.
void TestSession::expiresAfterTimeoutInWholeSeconds_data()
{
    QTest::addColumn<qint64>("idleMsecs");
    QTest::addColumn<bool>("expired");
    QTest::newRow("599 s") << qint64(599000) << false;
    QTest::newRow("exactly 600 s") << qint64(600000) << false;
    QTest::newRow("600.9 s") << qint64(600900) << false;
    QTest::newRow("601 s") << qint64(601000) << true;
}

void TestSession::expiresAfterTimeoutInWholeSeconds()
{
    QFETCH(qint64, idleMsecs);
    QFETCH(bool, expired);
    g_now = QDateTime(QDate(2024, 5, 1), QTime(12, 0));
    // The clock must be in place before the session is built, because the constructor stamps the
    // last access from it. The session has no server here and still goes by the 600 s limit.
    TaroNetSession::setClock(fakeNow);
    TaroNetSession session(nullptr, "1234123412341234");
    QCOMPARE(session.lastAccess(), g_now);
    QCOMPARE(session.isExpired(g_now.addMSecs(idleMsecs)), expired);
}

// Three sessions start at 0 s. `active` is looked up at 300 s and `named` at 600 s, so at the
// sweep at 850 s they have been idle 550 s and 250 s, and only `anonymous` with 850 s goes.
void TestSession::sweepRemovesIdleSessionsAndLogsUser()
{
    TaroUserRegistry users;
    const TaroUser alice = users.createUser(QStringLiteral("alice"), QStringLiteral("secret"));
    QVERIFY(!alice.isNull());

    g_now = QDateTime(QDate(2024, 5, 1), QTime(12, 0));
    TaroNetSession::setClock(fakeNow);
    TaroNetServer server(8888, 10);
    const QByteArray named = server.createSession()->id();
    // The lookup returns the stored session, so the user set through it is the one the sweep later
    // logs. Sessions without a user are logged as 'anonymous'.
    server.session(named)->setUser(alice);
    const QByteArray anonymous = server.createSession()->id();
    const QByteArray active = server.createSession()->id();

    g_now = g_now.addSecs(300);
    QVERIFY(server.session(active)); // a client that keeps sending commands
    g_now = g_now.addSecs(300);
    m_log.clear();
    server.expireSessions(); // 600 s idle is not more than the timeout
    QVERIFY(m_log.messages("net-server").isEmpty());
    QVERIFY(server.session(named)); // renewed here
    g_now = g_now.addSecs(250);
    server.expireSessions();
    QVERIFY(!server.session(anonymous)); // 850 s idle
    // These two lookups are more than checks: they renew both sessions at 850 s. That is why a
    // further 601 s is needed, and enough, to make both lapse together.
    QVERIFY(server.session(named));
    QVERIFY(server.session(active));
    QCOMPARE(m_log.messages("net-server"),
        QStringList { QStringLiteral("remove expired session for 'anonymous'") });
    g_now = g_now.addSecs(601);
    m_log.clear();
    server.expireSessions();
    QVERIFY(!server.session(named));
    QVERIFY(!server.session(active));
    QStringList lines = m_log.messages("net-server");
    // Sorted so that the check doesn't depend on the order in which the sweep meets the sessions.
    lines.sort();
    QCOMPARE(lines,
        QStringList({ QStringLiteral("remove expired session for 'alice'"),
            QStringLiteral("remove expired session for 'anonymous'") }));

    auto *timer = server.findChild<QTimer *>(QStringLiteral("expiryTimer"));
    QVERIFY(timer);
    QCOMPARE(timer->interval(), 60000);
    // The server was never started, so its timer doesn't run and only the explicit
    // expireSessions() calls above can have removed anything.
    QVERIFY(!timer->isActive());
}

void TestSession::lookupRenewsAndUnknownIdIsNull()
{
    g_now = QDateTime(QDate(2024, 5, 1), QTime(12, 0));
    TaroNetSession::setClock(fakeNow);
    TaroNetServer server(8888, 10);
    const QSharedPointer<TaroNetSession> session = server.createSession();
    const QDateTime created = session->created();
    // Any step other than zero will do: it makes the renewed last access differ from the creation
    // time, which a lookup must leave alone.
    g_now = g_now.addSecs(42);
    QCOMPARE(server.session(session->id()), session);
    QCOMPARE(session->lastAccess(), g_now);
    QCOMPARE(session->created(), created);
    QVERIFY(!server.session("0000000000000000"));
    QVERIFY(!server.session(QByteArray()));
}

void TestSession::closeLeavesHoldersWorking()
{
    TaroNetServer server(8888, 10);
    const QSharedPointer<TaroNetSession> session = server.createSession();
    session->setProperty("media-path", QStringLiteral("/v/a.mkv"));
    // Closing takes the session out of the server's lookup but doesn't destroy it. The shared
    // pointer held here keeps it and its properties alive, as a request still being answered
    // would.
    session->close();
    QVERIFY(!server.session(session->id()));
    QCOMPARE(session->property("media-path").toString(), QStringLiteral("/v/a.mkv"));
}

void TestSession::keepsProperties()
{
    TaroNetSession session(nullptr, "1111222233334444");
    // The second argument is returned only when the name is absent. An invalid value that was
    // stored counts as present, so the check below gets that invalid value and not 7.
    QCOMPARE(session.property("absent", 7).toInt(), 7);
    QVERIFY(!session.hasProperty("absent"));
    session.setProperty("invalid", QVariant());
    QVERIFY(session.hasProperty("invalid"));
    QVERIFY(!session.property("invalid", 7).isValid());
    session.setProperty("screen-size", QSize(640, 480));
    QCOMPARE(session.property("screen-size").toSize(), QSize(640, 480));
    // Removing a name that isn't there does nothing, so callers needn't ask first.
    session.removeProperty("absent");
    session.removeProperty("screen-size");
    QVERIFY(!session.hasProperty("screen-size"));
    QVERIFY(session.hasProperty("invalid"));
}

void TestSession::keepsNamedMutexes()
{
    TaroNetSession session(nullptr, "1111222233334444");
    // The mutex is made on first request and found again by name. Were a new one returned each
    // time, two threads asking for "media" would lock different mutexes and not exclude each
    // other.
    QMutex *first = session.mutex("media");
    QVERIFY(first);
    QCOMPARE(session.mutex("media"), first);
    QVERIFY(session.mutex("search") != first);
}

void TestSession::storesDataOnlyWhenChanged()
{
    // Declared outside the block because the session's destructor still counts into it.
    int destroyed = 0;
    {
        TaroNetSession session(nullptr, "1111222233334444");
        // Null data leaves no entry, so hasData() being true means there is an object behind the
        // name.
        session.setData("search", QSharedPointer<TaroNetSessionData>());
        QVERIFY(!session.hasData("search"));
        QSharedPointer<TaroNetSessionData> kept(new Kept(&destroyed));
        session.setData("search", kept);
        QVERIFY(session.hasData("search"));
        QCOMPARE(session.data("search"), kept);
        session.setData("search", kept); // the same object: nothing changes
        // Drops the test's own reference, leaving the session's as the last. A count still at 0
        // shows that storing the same object again didn't release it.
        kept.reset();
        QCOMPARE(destroyed, 0);
        session.setData("search", QSharedPointer<TaroNetSessionData>(new Kept(&destroyed)));
        QCOMPARE(destroyed, 1); // the replaced object went with its last reference
        QVERIFY(!session.data("absent"));
    }
    QCOMPARE(destroyed, 2); // the session's own goes with the session
}

// `first` and `second` are equal in protocol and pattern, so the second takes the first one's
// place. `other` shares the pattern but not the protocol and stays, which keeps the count at 2.
void TestSession::replacesHandlerWithSameProtocolAndPattern()
{
    TaroNetServer server(8888, 10);
    const QSharedPointer<TaroNetSession> session = server.createSession();
    const auto first = handler(QStringLiteral("HTTP"), QStringLiteral("/1234(/.+)"));
    const auto other = handler(QStringLiteral("RTSP"), QStringLiteral("/1234(/.+)"));
    const auto second = handler(QStringLiteral("HTTP"), QStringLiteral("/1234(/.+)"));
    session->addHandler(first);
    session->addHandler(other);
    QCOMPARE(session->handlerCount(), 2);
    // Adding a handler to a session also registers it with the session's server, which is why
    // matchHandler() finds it below.
    QCOMPARE(first->server(), &server);
    session->addHandler(second);
    QCOMPARE(session->handlerCount(), 2);
    // Requests name the protocol with its version, handlers without: "HTTP/1.1" finds the handler
    // made for "HTTP".
    QCOMPARE(server.matchHandler(QStringLiteral("HTTP/1.1"), QStringLiteral("/1234/x")), second);
    QCOMPARE(server.matchHandler(QStringLiteral("RTSP/1.0"), QStringLiteral("/1234/x")), other);
    // The replaced handler is no longer registered: only the new one serves the pattern.
    QVERIFY(server.removeHandler(QStringLiteral("HTTP"), second->pathPattern()));
    QVERIFY(!server.matchHandler(QStringLiteral("HTTP/1.1"), QStringLiteral("/1234/x")));
}

// The session doesn't keep its handlers alive. Once the server has let go and `gone` is reset, the
// dead entry still counts as 1; adding another handler clears it out first, so the count is 1
// again and not 2.
void TestSession::prunesDeadHandlers()
{
    TaroNetServer server(8888, 10);
    const QSharedPointer<TaroNetSession> session = server.createSession();
    auto gone = handler(QStringLiteral("HTTP"), QStringLiteral("/1111(/.+)"));
    session->addHandler(gone);
    QVERIFY(server.removeHandler(QStringLiteral("HTTP"), gone->pathPattern()));
    gone.reset();
    QCOMPARE(session->handlerCount(), 1);
    session->addHandler(handler(QStringLiteral("HTTP"), QStringLiteral("/2222(/.+)")));
    QCOMPARE(session->handlerCount(), 1);
}

void TestSession::drawsHandlerUrisNoHandlerServes()
{
    TaroNetServer server(8888, 10);
    const QSharedPointer<TaroNetSession> session = server.createSession();
    // Every path that starts with a 1 is taken: those draws must be repeated.
    server.registerHandler(handler(QStringLiteral("HTTP"), QStringLiteral("/1\\d+")));
    // Twelve digits in three groups, none starting with 0.
    const QRegularExpression shape(QStringLiteral("^/[1-9]\\d{3}[1-9]\\d{3}[1-9]\\d{3}$"));
    QSet<QString> seen;
    for (int i = 0; i < 300; ++i) {
        const QString uri = session->newHandlerUri(QStringLiteral("HTTP/1.1"));
        QVERIFY2(shape.match(uri).hasMatch(), qPrintable(uri));
        QVERIFY2(!uri.startsWith(QLatin1String("/1")), qPrintable(uri));
        seen.insert(uri);
    }
    // Leaves room for a few chance repeats, since the drawn URIs are not registered here and so
    // nothing rules out drawing one again.
    QVERIFY(seen.size() > 290);
    // Another protocol is not served by that handler.
    bool sawOne = false;
    // Stops at the first URI that starts with a 1. Up to 300 tries make it very unlikely that none
    // turns up by chance.
    for (int i = 0; i < 300 && !sawOne; ++i)
        sawOne = session->newHandlerUri(QStringLiteral("RTSP/1.0")).startsWith(QLatin1String("/1"));
    QVERIFY(sawOne);
}

void TestSession::stopDropsSessions()
{
    TaroNetServer server(8888, 10);
    QVERIFY(TaroNetTest::startServer(&server) > 0);
    auto *timer = server.findChild<QTimer *>(QStringLiteral("expiryTimer"));
    QVERIFY(timer->isActive());
    // Holding the session lets the test read its id after the stop; without this pointer the stop
    // would release the last reference.
    const QSharedPointer<TaroNetSession> held = server.createSession();
    const QByteArray id = held->id();
    QVERIFY(TaroNetTest::stopServer(&server));
    QVERIFY(!server.session(id));
    QVERIFY(!timer->isActive());
    QCOMPARE(held->id(), id);
}

void TestSession::stopWithdrawsFromTheNetworkBeforeReleasingSessions_data()
{
    QTest::addColumn<bool>("withdrawnFirst");
    QTest::addColumn<int>("updatesAtStop");
    // The two updates are one for the mapping and one for the announcement. In the other row both
    // are made before the stop, so the stop itself must add none.
    QTest::newRow("mapped and announced") << false << 2;
    // As the daemon's own stop does: telling the network again would answer "done" while the
    // first withdrawal may still be under way.
    QTest::newRow("withdrawn before the stop") << true << 0;
}

// A session's data may wait for its own threads, which may never end; the router's mapping
// and the LAN's announcement are withdrawn before anything waits for them.
void TestSession::stopWithdrawsFromTheNetworkBeforeReleasingSessions()
{
    QFETCH(bool, withdrawnFirst);
    QFETCH(int, updatesAtStop);
    TaroNetServer server(8888, 10);
    FakeNetConfig *config = nullptr;
    // The lambda hands the link to the server and also keeps its address in `config`, so the test
    // can read the state of an object it doesn't own.
    server.setNetConfigFactory([&config](const QVariantMap &, QObject *parent) {
        return config = new FakeNetConfig(parent);
    });
    QVERIFY(TaroNetTest::startServer(&server) > 0);
    server.requestPortMapping();
    server.registerAutoDiscovery();
    QVERIFY(config);
    QVERIFY(config->mapped);
    QVERIFY(config->announced);
    if (withdrawnFirst) {
        server.removePortMapping();
        server.unregisterAutoDiscovery();
    }
    QStringList notes;
    // The pointer from createSession() is a temporary, so after this statement the server holds
    // the session alone and the stop destroys its data. A local copy would delay the note past the
    // check.
    server.createSession()->setData(
        "network", QSharedPointer<TaroNetSessionData>(new NotesNetwork(config, &notes)));
    // Read after the optional withdrawal, so that only updates made by the stop are counted.
    const int updatesBefore = config->updates;
    QVERIFY(TaroNetTest::stopServer(&server));
    QCOMPARE(notes, QStringList { QStringLiteral("released") });
    QCOMPARE(config->updates - updatesBefore, updatesAtStop);
}

void TestSession::lapsedSessionsEndOffTheMainThread_data()
{
    QTest::addColumn<bool>("sweep"); // the sweep, or the stop's removal of every session
    QTest::newRow("lapse") << true;
    QTest::newRow("stop") << false;
}

void TestSession::lapsedSessionsEndOffTheMainThread()
{
    QFETCH(bool, sweep);
    // Many sessions at once, so that ending them one after another on the main thread would show
    // clearly in the time measured.
    const int kSessions = 12;
    g_now = QDateTime(QDate(2024, 5, 1), QTime(12, 0));
    TaroNetSession::setClock(fakeNow);
    TaroReleaser releaser;
    // Installed for the whole process, so it must be taken out again before the local `releaser`
    // goes out of scope.
    TaroReleaser::install(&releaser);
    // These three are declared outside the server's block because the held destructors use them
    // through pointers, on other threads.
    QSemaphore goOn;
    QList<QThread *> endedOn;
    QMutex mutex;
    {
        TaroNetServer server(8888, 10);
        // Sets the timeout to 5 s before any session exists; moving the clock by 6 s then makes
        // all of them lapse.
        server.setSessionTimeout(5, 0);
        for (int i = 0; i < kSessions; ++i) {
            server.createSession()->setData(
                "held", QSharedPointer<TaroNetSessionData>(new HeldEnd(&goOn, &endedOn, &mutex)));
        }
        g_now = g_now.addSecs(6);
        QElapsedTimer clock;
        clock.start();
        if (sweep)
            server.expireSessions();
        else
            server.removeAllSessions();
        // The main thread went on while every session's end still waited.
        QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
        // No permit has been given yet, so no destructor can have finished and all 12 must still
        // be pending.
        QCOMPARE(releaser.pending(), kSessions);
        {
            QMutexLocker lock(&mutex);
            QVERIFY(endedOn.isEmpty());
        }
        // One permit for each session; with fewer, the remaining destructors would wait out their
        // limit.
        goOn.release(kSessions);
        QVERIFY(releaser.waitForIdle(QDeadlineTimer(HeldEnd::kHeldEndLimit)));
    }
    // Read without the mutex, as the releaser is idle and no destructor is left to append.
    QCOMPARE(endedOn.size(), kSessions);
    QVERIFY(!endedOn.contains(QThread::currentThread()));
    TaroReleaser::install(nullptr);

    // Without a releaser, or off the main thread, they end where they are let go.
    TaroNetServer server(8888, 10);
    endedOn.clear();
    server.createSession()->setData(
        "held", QSharedPointer<TaroNetSessionData>(new HeldEnd(&goOn, &endedOn, &mutex)));
    // The permit comes before the removal because the destructor now runs on this same thread.
    // Released afterwards, it would come too late and the call would block until the limit.
    goOn.release(1);
    // This second server has the default timeout of 600 s, so 6 s would not be enough here.
    g_now = g_now.addSecs(601);
    if (sweep)
        server.expireSessions();
    else
        server.removeAllSessions();
    QCOMPARE(endedOn, QList<QThread *> { QThread::currentThread() });
    TaroNetSession::setClock(nullptr);
}

// The test class with Q_OBJECT is declared in this source file, so its moc output has to be
// included here, after the class.
TARO_TEST_MAIN(TestSession)
#include "tst_session.moc"
