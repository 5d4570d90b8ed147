/*
 * Drives the daemon's control interface from the client side: one daemon runs inside the test
 * process, and each D-Bus call goes to it over a peer-to-peer connection on its socket. Replies
 * are compared with the settings, with the daemon's own objects and with registries freshly loaded
 * from storage, so a test sees both the answer and its effect. Signals travel back over the same
 * connection into a recorder, whose list is emptied before the step under test. Daemon,
 * connection, settings and accounts are shared by all tests, so a test that changes server
 * settings puts back the values others rely on. Client and daemon share a thread, which is why the
 * event loop has to run while a call or a signal is awaited.
 */
#include "daemon/tarodaemon.h"
#include "daemon/tarodaemonlogger.h"
#include "core/taroconfig.h"
#include "core/tarosettings.h"
#include "library/tarofileregistry.h"
#include "library/tarouserregistry.h"
#include "net/tarostreamserver.h"
#include "platform/taroplatform.h"
#include "support/tarotestenv.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QtTest>

#include <memory>

#include <unistd.h>

namespace {

// Object paths and interface names go in pairs: a call needs both, and signals are subscribed to
// once per pair.
const char kServer[] = "/server";
const char kUsers[] = "/users";
const char kFiles[] = "/files";
const char kLog[] = "/log";
const char kServerIface[] = "taro.StreamServer";
const char kUsersIface[] = "taro.UserRegistry";
const char kFilesIface[] = "taro.FileRegistry";
const char kLogIface[] = "taro.ServerLog";

int freePort()
{
    return TaroTest::freePort();
}

} // namespace

// Records the signals that reach the peer connection.
class SignalRecorder : public QObject
{
    Q_OBJECT
public:
    // Kept in order of arrival. It grows until init() or a test clears it, so tests that count or
    // compare signals clear it after their own set-up calls.
    QList<QDBusMessage> messages;
    // Log notifications come at any time; they are kept apart.
    QList<QDBusMessage> logMessages;
    // Repeats are kept, so comparing the result with a list checks the number and the order of the
    // signals at once.
    QStringList names() const
    {
        QStringList out;
        for (const QDBusMessage &message : messages)
            out << message.member();
        return out;
    }
    // Gives one argument list for each matching signal, so the size of the result is also the
    // number of times that signal arrived.
    QList<QVariantList> argumentsOf(const QString &member) const
    {
        QList<QVariantList> out;
        for (const QDBusMessage &message : messages) {
            if (message.member() == member)
                out << message.arguments();
        }
        return out;
    }

public Q_SLOTS:
    // Receives the whole message and not its unpacked arguments, so one slot serves signals of any
    // signature. Keeping the log notifications out lets tests demand an exact list, such as the
    // five signals of the binding test, while the daemon goes on logging.
    void record(const QDBusMessage &message)
    {
        if (message.member() == QLatin1String("logAvailable"))
            logMessages << message;
        else
            messages << message;
    }
};

// Qt Test runs the private slots in the order of declaration, and the tests share one daemon.
// Accounts made by one test are still there in the next, so tests use their own account names;
// shared folders are removed by init(). A new test has to leave the server port, the PIN switch
// and the mapping switch as it found them.
class TestControl : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void publishesUnixSocketAddress();
    void admitsOwnAccountRootAndGroupOnly();
    void answersServerFacts();
    void stopsAndStartsWithoutNewSetup();
    void updateConfigWhileStoppedDoesNothing();
    void restoresAndSavesServerPin();
    void setServerPortStoresOnlyValidPorts_data();
    void setServerPortStoresOnlyValidPorts();
    void setAwakePolicyStoresZeroOrOne_data();
    void setAwakePolicyStoresZeroOrOne();
    void settersOnlyWriteSettings();
    void createsLoadsAndListsUsers();
    void refusesAccountsTheRegistryRefuses();
    void renamesUsers();
    void updatesAndRemovesUsers();
    void listsAccessibleFoldersOfUser();
    void createsBindingWithEmptyName();
    void refusesBindingWithTakenName_data();
    void refusesBindingWithTakenName();
    void updatesRenamesAndRemovesBindings();
    void readsLogByAbsoluteNumbers();
    void relaysLogAvailable();
    // Stays last: it empties the log, while the two tests before it read records, among them those
    // written when the server started.
    void changesAndClearsLog();

private:
    QDBusMessage call(const char *path, const char *iface, const char *method,
        const QVariantList &arguments = QVariantList());
    QVariantList ok(const char *path, const char *iface, const char *method,
        const QVariantList &arguments = QVariantList());
    // Routes every signal of one interface at one path into m_signals.
    void listen(const char *path, const char *iface);

    // Owns the daemon under test. Tests also reach into it directly to compare its state with what
    // the control interface reports.
    std::unique_ptr<TaroDaemon> m_daemon;
    // The client end of the control socket, set up once the daemon has published its address.
    std::unique_ptr<QDBusConnection> m_peer;
    SignalRecorder m_signals;
    // Parent of the folders the tests share. It is removed with this object, so no test deletes
    // folders itself.
    QTemporaryDir m_media;
    // The port the server listens on for the whole run, and the value tests write back to the
    // settings after changing them.
    int m_port = 0;
};

// Sends one call and hands back whatever comes, a reply or an error, so callers can check the
// message type themselves. The service name is empty because a peer connection has no bus daemon
// that could route by name. After ten seconds without an answer the result is an error message.
QDBusMessage TestControl::call(
    const char *path, const char *iface, const char *method, const QVariantList &arguments)
{
    QDBusMessage message = QDBusMessage::createMethodCall(
        QString(), QLatin1String(path), QLatin1String(iface), QLatin1String(method));
    message.setArguments(arguments);
    // The daemon's objects live on this thread: wait with the event loop running.
    return m_peer->call(message, QDBus::BlockWithGui, 10000);
}

// Returns the reply's arguments for direct comparison. An error becomes a one-element list with a
// marker text, so a comparison with the expected values fails, and the warning says which method
// failed and why.
QVariantList TestControl::ok(
    const char *path, const char *iface, const char *method, const QVariantList &arguments)
{
    const QDBusMessage reply = call(path, iface, method, arguments);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        qWarning() << method << reply.errorName() << reply.errorMessage();
        return { QStringLiteral("no reply") };
    }
    return reply.arguments();
}

void TestControl::listen(const char *path, const char *iface)
{
    // The empty signal name matches every signal of the interface, so a newly added signal is
    // recorded without a change here. The slot is given in string form because this overload looks
    // it up by signature.
    QVERIFY(m_peer->connect(QString(), QLatin1String(path), QLatin1String(iface), QString(),
        &m_signals, SLOT(record(QDBusMessage))));
}

// The order matters: environment and settings are in place before the daemon is built, the server
// listens before the client connects, and the subscriptions are made before the first test
// triggers a signal.
void TestControl::initTestCase()
{
    // Replaces the wait with a fixed sleep of ten milliseconds, whatever value is passed in.
    setCpuClockWait([](int) { QThread::msleep(10); });
    // A PIN service that refuses every connection: registrations fail at once, on loopback.
    qputenv("PLUME_PIN_URL", QByteArray("http://127.0.0.1:") + QByteArray::number(freePort()));
    // Chosen at run time, so that the test does not depend on a fixed port being unused on the
    // machine.
    m_port = freePort();
    {
        // The inner scope ends this settings object before the daemon is built and reads the same
        // keys.
        TaroSettings settings;
        settings.setValue(QStringLiteral("server/port"), m_port);
        // No router or PIN service to talk to here.
        settings.setValue(QStringLiteral("server/use.auto.map"), false);
        settings.setValue(QStringLiteral("server/use.pin"), false);
        settings.setValue(QStringLiteral("server/pin"), QStringLiteral("4321"));
    }
    // Static storage keeps the argument strings alive for as long as the daemon may refer to them.
    // The closing null pointer is not part of the count of 1.
    static char program[] = "PlumeDaemon";
    static char *argv[] = { program, nullptr };
    m_daemon.reset(new TaroDaemon(1, argv, nullptr));
    m_daemon->startServer();
    // startServer() returns before the server is known to listen, so this waits with the event
    // loop running.
    QTRY_VERIFY_WITH_TIMEOUT(m_daemon->server()->isListening(), 10000);
    // A short interval lets the log notification test see its signal soon.
    m_daemon->log()->setNotifyInterval(20);

    // Nothing in this test writes this key: the daemon stores its address there, so it can be read
    // once the daemon has started.
    const QString address = TaroSettings().value(QStringLiteral("server/dbus")).toString();
    // The connection name is needed again in cleanupTestCase() to close the connection.
    m_peer.reset(new QDBusConnection(QDBusConnection::connectToPeer(address, "control")));
    QVERIFY2(m_peer->isConnected(), qPrintable(m_peer->lastError().message()));
    listen(kServer, kServerIface);
    listen(kUsers, kUsersIface);
    listen(kFiles, kFilesIface);
    listen(kLog, kLogIface);
    QVERIFY(m_media.isValid());
}

// The client side goes first, so that no connection is left open to a daemon that is being
// destroyed.
void TestControl::cleanupTestCase()
{
    QDBusConnection::disconnectFromPeer(QStringLiteral("control"));
    m_peer.reset();
    m_daemon.reset();
}

// Removes folders through the control interface, so the daemon's own registry is what changes. The
// list of names is a copy taken before the loop starts, which allows removing entries while
// walking it. Accounts are not touched.
void TestControl::init()
{
    // Every test starts without shared folders.
    for (const QString &name : m_daemon->fileRegistry()->bindings().isEmpty()
            ? QStringList()
            : ok(kFiles, kFilesIface, "listBindings").value(0).toStringList())
        ok(kFiles, kFilesIface, "removeBinding", { name });
    // Comes last because the removals above send signals too, which would otherwise count towards
    // the test that follows. The log notifications are left alone.
    m_signals.messages.clear();
}

// The address has to name a socket in the file system, and the folder holding it has to be closed
// to other accounts: an empty permission set after masking means that none of the three bits for
// others is set.
void TestControl::publishesUnixSocketAddress()
{
    const QString address = TaroSettings().value(QStringLiteral("server/dbus")).toString();
    QVERIFY2(address.startsWith(QStringLiteral("unix:path=")), qPrintable(address));
    QVERIFY(!address.contains(QStringLiteral("tcp:")));
    const QString folder = dataFolder() + QStringLiteral("/run");
    QFileInfo info(folder);
    QVERIFY(info.isDir());
    // Owner and group only.
    QCOMPARE(info.permissions() & (QFile::ReadOther | QFile::WriteOther | QFile::ExeOther),
        QFile::Permissions());
    QVERIFY(QFileInfo::exists(folder + QStringLiteral("/control")));
}

// The first argument is the caller's user id, the second the group whose members are let in. The
// first two checks pass an unrelated group, 12345, to show that the own account and root get in by
// user id alone.
void TestControl::admitsOwnAccountRootAndGroupOnly()
{
    const uint ownGroup = uint(::getegid());
    QVERIFY(TaroDaemon::admitsControlPeer(uint(::geteuid()), 12345));
    QVERIFY(TaroDaemon::admitsControlPeer(0, 12345));
    // "nobody" is in none of these groups.
    QVERIFY(!TaroDaemon::admitsControlPeer(65534, ownGroup == 65534 ? 0 : ownGroup));
    QVERIFY(TaroDaemon::admitsControlPeer(65534, 65534));
    // A high user id is refused although the group given is the test's own: the group counts for
    // its members, not for anyone who names it.
    QVERIFY(!TaroDaemon::admitsControlPeer(4000000, ownGroup));
}

// In the replies with several values the first one is the success flag and the facts follow, so
// the indexes below start at 1.
void TestControl::answersServerFacts()
{
    QCOMPARE(ok(kServer, kServerIface, "isStarted"), QVariantList { true });
    const QVariantList name = ok(kServer, kServerIface, "getServerName");
    QCOMPARE(name.size(), 3);
    QCOMPARE(name.at(0), QVariant(true));
    QCOMPARE(name.at(1).toString(), m_daemon->server()->serverName());
    QCOMPARE(name.at(2).toString(), TaroConfig::appVersionText(false));

    const QVariantList address = ok(kServer, kServerIface, "getServerAddress");
    QCOMPARE(address.size(), 3);
    QCOMPARE(address.at(0), QVariant(true));
    QCOMPARE(address.at(2), QVariant(m_port));

    const QVariantList external = ok(kServer, kServerIface, "getExternalAddress");
    QCOMPARE(external.size(), 4);
    QCOMPARE(external.at(0), QVariant(true));
    // With mapping off no external address is known. The text is empty, yet the call succeeds and
    // still gives the configured port.
    QCOMPARE(external.at(1).toString(), QString());
    QCOMPARE(external.at(2), QVariant(m_port));
    QCOMPARE(external.at(3), QVariant(false));

    // The stored PIN is restored once the server listens.
    const QVariantList pin = ok(kServer, kServerIface, "getServerPIN");
    // The last value is the PIN switch from the settings, not a sign that a PIN exists: the PIN is
    // given here although its use is off.
    QCOMPARE(pin, (QVariantList { true, "4321", false }));
}

// A stop and start must reuse the same server and registry objects. Both pointers are taken
// beforehand and compared at the end, since code elsewhere may hold them.
void TestControl::stopsAndStartsWithoutNewSetup()
{
    TaroNetServer *server = m_daemon->server();
    TaroUserRegistry *users = m_daemon->userRegistry();
    QCOMPARE(ok(kServer, kServerIface, "stop"), QVariantList { true });
    QVERIFY(!m_daemon->isStarted());
    // The started flag drops at once, while closing the listener and delivering the signals take
    // further turns of the event loop, hence the waits.
    QTRY_VERIFY(!server->isListening());
    QTRY_VERIFY(m_signals.names().contains(QStringLiteral("stateChanged")));
    QVERIFY(m_signals.names().contains(QStringLiteral("aboutToStop")));
    QCOMPARE(ok(kServer, kServerIface, "isStarted"), QVariantList { false });
    // Stopping again changes nothing.
    QCOMPARE(ok(kServer, kServerIface, "stop"), QVariantList { true });

    // The stop has already recorded a stateChanged. Without clearing, the wait below would be met
    // by that old signal.
    m_signals.messages.clear();
    const QVariantList started = ok(kServer, kServerIface, "start");
    // Just the number of values is checked here; that the start worked is shown by the wait for
    // the listener.
    QCOMPARE(started.size(), 1);
    QTRY_VERIFY(server->isListening());
    QTRY_VERIFY(m_signals.names().contains(QStringLiteral("stateChanged")));
    QCOMPARE(ok(kServer, kServerIface, "isStarted"), QVariantList { true });
    QCOMPARE(m_daemon->server(), server);
    QCOMPARE(m_daemon->userRegistry(), users);
    QCOMPARE(server->serverPort(), m_port);

    QList<QByteArray> records;
    // Reads from record 0 with a count of -1, which means up to the end. The version line belongs
    // to the one-time set-up, so after two starts there must still be a single one.
    m_daemon->log()->readLines(0, -1, records);
    int versionLines = 0;
    for (const QByteArray &record : records)
        versionLines += record.contains("server daemon version") ? 1 : 0;
    QCOMPARE(versionLines, 1);
}

// Auto discovery serves as the sign that a configuration pass has run: it goes off with the stop,
// has to stay off after updateConfig, and comes back after the start.
void TestControl::updateConfigWhileStoppedDoesNothing()
{
    TaroNetServer *server = m_daemon->server();
    m_daemon->stopServer();
    QTRY_VERIFY(!server->isListening());
    // Discovery must be seen off before the call, or the check after it could not tell whether the
    // call had turned it on.
    QTRY_VERIFY(!server->isAutoDiscoveryOn());
    QCOMPARE(call(kServer, kServerIface, "updateConfig").type(), QDBusMessage::ReplyMessage);
    QVERIFY(!server->isAutoDiscoveryOn());

    // Once listening again, the configuration pass runs; mapping stays off as configured.
    m_daemon->startServer();
    QTRY_VERIFY(server->isAutoDiscoveryOn());
    QVERIFY(!server->isPortMappingOn());
    QCOMPARE(call(kServer, kServerIface, "updateConfig").type(), QDBusMessage::ReplyMessage);
    QVERIFY(!server->isPortMappingOn());
}

// Runs the registration three times, with the restored PIN, an empty one and a new one, and looks
// at the stored PIN after each. The stored value remains 5555 afterwards; later tests check just
// the PIN switch.
void TestControl::restoresAndSavesServerPin()
{
    TaroStreamServer *server = m_daemon->server();
    QTRY_VERIFY(server->isListening());
    // Has to be on before updateConfig is called, because the configuration pass registers a PIN
    // only when its use is enabled.
    TaroSettings().setValue(QStringLiteral("server/use.pin"), true);
    const auto registerOnce = [this] {
        // Signals pile up over the three runs, so the wait is for one more than before: with one
        // recorded so far, it ends at two. Waiting for the signal matters because the call returns
        // before the registration has finished.
        const int before = m_signals.argumentsOf(QStringLiteral("serverPinUpdated")).size();
        QCOMPARE(call(kServer, kServerIface, "updateConfig").type(), QDBusMessage::ReplyMessage);
        QTRY_COMPARE_WITH_TIMEOUT(
            m_signals.argumentsOf(QStringLiteral("serverPinUpdated")).size(), before + 1, 10000);
    };

    // Without mapping the registration starts at once; it fails and keeps the PIN.
    registerOnce();
    QCOMPARE(TaroSettings().value(QStringLiteral("server/pin")).toString(), QStringLiteral("4321"));

    // An empty PIN is never stored over the last known one.
    server->setServerPin(QString());
    registerOnce();
    QCOMPARE(TaroSettings().value(QStringLiteral("server/pin")).toString(), QStringLiteral("4321"));

    // A new PIN is saved after the registration pass.
    server->setServerPin(QStringLiteral("5555"));
    registerOnce();
    QCOMPARE(TaroSettings().value(QStringLiteral("server/pin")).toString(), QStringLiteral("5555"));
    // The reply follows the server's current PIN, and its last value is true while the switch is
    // on.
    QCOMPARE(ok(kServer, kServerIface, "getServerPIN"), (QVariantList { true, "5555", true }));
    // Off again, so that configuration passes in later tests do not register.
    TaroSettings().setValue(QStringLiteral("server/use.pin"), false);
}

// Covers both ends of the valid range, 1 and 65535, and the values just outside, 0 and 65536,
// besides a negative one.
void TestControl::setServerPortStoresOnlyValidPorts_data()
{
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("stored");
    QTest::newRow("9000") << 9000 << true;
    QTest::newRow("1") << 1 << true;
    QTest::newRow("65535") << 65535 << true;
    QTest::newRow("0") << 0 << false;
    QTest::newRow("65536") << 65536 << false;
    QTest::newRow("-1") << -1 << false;
}

// For 9000 the reply is true and the setting and the reported address become 9000, while the
// listener stays on m_port. For 0 the reply is false and the setting is still m_port.
void TestControl::setServerPortStoresOnlyValidPorts()
{
    QFETCH(int, port);
    QFETCH(bool, stored);
    QTRY_VERIFY(m_daemon->server()->isListening());
    QCOMPARE(ok(kServer, kServerIface, "setServerPort", { port }), QVariantList { stored });
    const int expected = stored ? port : m_port;
    QCOMPARE(TaroSettings().value(QStringLiteral("server/port")).toInt(), expected);
    // The running server stays on its port; the address reports the configured one.
    QCOMPARE(m_daemon->server()->serverPort(), m_port);
    const QVariantList address = ok(kServer, kServerIface, "getServerAddress");
    QCOMPARE(address.value(2), QVariant(expected));
    // Each row starts from m_port: a refused row expects to find that value unchanged.
    TaroSettings().setValue(QStringLiteral("server/port"), m_port);
}

// Any value other than 0 counts as 1, negative ones included.
void TestControl::setAwakePolicyStoresZeroOrOne_data()
{
    QTest::addColumn<int>("policy");
    QTest::addColumn<int>("stored");
    QTest::newRow("2 is 1") << 2 << 1;
    QTest::newRow("1") << 1 << 1;
    QTest::newRow("-5 is 1") << -5 << 1;
    QTest::newRow("0") << 0 << 0;
}

// Unlike the port, the policy reaches the running server at once, so it is checked in the
// settings, in the server and in the reply of the getter. The call succeeds even when the value is
// changed on the way, as with 2 stored as 1.
void TestControl::setAwakePolicyStoresZeroOrOne()
{
    QFETCH(int, policy);
    QFETCH(int, stored);
    QCOMPARE(ok(kServer, kServerIface, "setAwakePolicy", { policy }), QVariantList { true });
    QCOMPARE(TaroSettings().value(QStringLiteral("server/awake.policy")), QVariant(stored));
    QCOMPARE(m_daemon->server()->awakePolicy(), stored);
    QCOMPARE(ok(kServer, kServerIface, "getAwakePolicy"), (QVariantList { true, stored }));
}

// The getters report the new switches at once because they read the settings. The server's mapping
// stays off, since no configuration pass has run in between.
void TestControl::settersOnlyWriteSettings()
{
    QCOMPARE(ok(kServer, kServerIface, "enableServerPIN", { true }), QVariantList { true });
    QCOMPARE(TaroSettings().value(QStringLiteral("server/use.pin")).toBool(), true);
    QCOMPARE(ok(kServer, kServerIface, "getServerPIN").value(2), QVariant(true));
    QCOMPARE(ok(kServer, kServerIface, "enablePortMapping", { true }), QVariantList { true });
    QCOMPARE(ok(kServer, kServerIface, "getExternalAddress").value(3), QVariant(true));
    QVERIFY(!m_daemon->server()->isPortMappingOn());

    // Both switches go back to off, the state set up in initTestCase().
    QCOMPARE(ok(kServer, kServerIface, "enableServerPIN", { false }), QVariantList { true });
    QCOMPARE(ok(kServer, kServerIface, "enablePortMapping", { false }), QVariantList { true });
    QCOMPARE(TaroSettings().value(QStringLiteral("server/use.pin")).toBool(), false);
    QCOMPARE(TaroSettings().value(QStringLiteral("server/use.auto.map")).toBool(), false);
}

void TestControl::createsLoadsAndListsUsers()
{
    QCOMPARE(ok(kUsers, kUsersIface, "hasUser", { "ann" }), QVariantList { false });
    QCOMPARE(
        ok(kUsers, kUsersIface, "createUser", { "ann", "pw-a", "first" }), QVariantList { true });
    QCOMPARE(
        ok(kUsers, kUsersIface, "createUser", { "bob", "pw-b", "second" }), QVariantList { true });
    // Signals may come after the replies, so the full list is awaited. Comparing it whole also
    // checks that they come in the order of the calls.
    QTRY_COMPARE(m_signals.argumentsOf(QStringLiteral("userCreated")),
        (QList<QVariantList> { { "ann" }, { "bob" } }));
    QCOMPARE(ok(kUsers, kUsersIface, "hasUser", { "ann" }), QVariantList { true });
    // Account names are case-sensitive.
    QCOMPARE(ok(kUsers, kUsersIface, "hasUser", { "Ann" }), QVariantList { false });

    const QStringList names = ok(kUsers, kUsersIface, "listUsers").value(0).toStringList();
    QVERIFY(names.contains(QStringLiteral("ann")) && names.contains(QStringLiteral("bob")));
    const QVariantList info = ok(kUsers, kUsersIface, "listUsersInfo");
    QCOMPARE(info.size(), 3);
    // Names and comments are parallel lists: the comment of an account stands at the index of its
    // name, which is how the one for bob is found below.
    QCOMPARE(info.at(1).toStringList(), names);
    const QStringList comments = info.at(2).toStringList();
    QCOMPARE(comments.at(names.indexOf(QStringLiteral("bob"))), QStringLiteral("second"));

    QCOMPARE(
        ok(kUsers, kUsersIface, "loadUser", { "ann" }), (QVariantList { true, "pw-a", "first" }));
    // An unknown account still gives all three values, with the flag false and empty texts, so a
    // client can unpack the reply the same way.
    QCOMPARE(ok(kUsers, kUsersIface, "loadUser", { "nobody" }),
        (QVariantList { false, QString(), QString() }));
    QCOMPARE(ok(kUsers, kUsersIface, "loadUserComment", { "bob" }), QVariantList { "second" });
    QCOMPARE(ok(kUsers, kUsersIface, "loadUserComment", { "nobody" }), QVariantList { "" });

    // Saved: a fresh registry reads both accounts back.
    TaroUserRegistry reread;
    reread.load();
    QCOMPARE(reread.findUser(QStringLiteral("ann")).password(), QStringLiteral("pw-a"));
}

// Covers a name already taken, an empty name and changes to an unknown account, each both refused
// and silent.
void TestControl::refusesAccountsTheRegistryRefuses()
{
    ok(kUsers, kUsersIface, "createUser", { "carl", "pw", "" });
    // Drops the signal of the successful creation above, as the test ends by demanding that none
    // was recorded.
    m_signals.messages.clear();
    QCOMPARE(ok(kUsers, kUsersIface, "createUser", { "carl", "other", "again" }),
        QVariantList { false });
    QCOMPARE(ok(kUsers, kUsersIface, "createUser", { "", "pw", "" }), QVariantList { false });
    QCOMPARE(ok(kUsers, kUsersIface, "createUserAccess", { "carl", "pw", "", QStringList() }),
        QVariantList { false });
    QCOMPARE(ok(kUsers, kUsersIface, "updateUser", { "nobody", "pw", "" }), QVariantList { false });
    QCOMPARE(ok(kUsers, kUsersIface, "updateUserAccess", { "nobody", "pw", "", QStringList() }),
        QVariantList { false });
    // A password too long to be sealed with the daemon's key is refused.
    const QString tooLong(400, QLatin1Char('x'));
    QCOMPARE(
        ok(kUsers, kUsersIface, "updateUser", { "carl", tooLong, "" }), QVariantList { false });
    // The first password is still there, so neither the second creation nor the refused update has
    // changed the account.
    QCOMPARE(ok(kUsers, kUsersIface, "loadUser", { "carl" }).value(1), QVariant("pw"));
    QCOMPARE(ok(kUsers, kUsersIface, "hasUser", { "" }), QVariantList { false });
    // A signal that must not come cannot be awaited, so a stray one is given 50 milliseconds to
    // arrive.
    QTest::qWait(50);
    QVERIFY2(m_signals.messages.isEmpty(), qPrintable(m_signals.names().join(',')));
}

// A taken new name and an unknown old name are refused. Renaming an account to its own name
// succeeds and is signalled like any other rename.
void TestControl::renamesUsers()
{
    ok(kUsers, kUsersIface, "createUser", { "dora", "pw", "" });
    ok(kUsers, kUsersIface, "createUser", { "emil", "pw", "" });
    m_signals.messages.clear();
    QCOMPARE(ok(kUsers, kUsersIface, "renameUser", { "dora", "emil" }), QVariantList { false });
    QCOMPARE(ok(kUsers, kUsersIface, "renameUser", { "nobody", "x" }), QVariantList { false });
    QCOMPARE(ok(kUsers, kUsersIface, "renameUser", { "dora", "dora" }), QVariantList { true });
    QTRY_COMPARE(m_signals.argumentsOf(QStringLiteral("userRenamed")),
        (QList<QVariantList> { { "dora", "dora" } }));
    QCOMPARE(ok(kUsers, kUsersIface, "renameUser", { "dora", "dana" }), QVariantList { true });
    QTRY_COMPARE(m_signals.argumentsOf(QStringLiteral("userRenamed")).size(), 2);
    QCOMPARE(m_signals.argumentsOf(QStringLiteral("userRenamed")).at(1),
        (QVariantList { "dora", "dana" }));
    QCOMPARE(ok(kUsers, kUsersIface, "hasUser", { "dana" }), QVariantList { true });
    QCOMPARE(ok(kUsers, kUsersIface, "hasUser", { "dora" }), QVariantList { false });
}

// The second removal finds no account: it answers false and sends nothing, so exactly two signals
// are expected after three successful or failed changes and one load.
void TestControl::updatesAndRemovesUsers()
{
    ok(kUsers, kUsersIface, "createUser", { "fred", "pw", "old" });
    m_signals.messages.clear();
    QCOMPARE(
        ok(kUsers, kUsersIface, "updateUser", { "fred", "new-pw", "new" }), QVariantList { true });
    QCOMPARE(
        ok(kUsers, kUsersIface, "loadUser", { "fred" }), (QVariantList { true, "new-pw", "new" }));
    QCOMPARE(ok(kUsers, kUsersIface, "removeUser", { "fred" }), QVariantList { true });
    QCOMPARE(ok(kUsers, kUsersIface, "removeUser", { "fred" }), QVariantList { false });
    QTRY_COMPARE(m_signals.names(),
        (QStringList { QStringLiteral("userUpdated"), QStringLiteral("userRemoved") }));
    QCOMPARE(m_signals.messages.at(1).arguments(), QVariantList { "fred" });
}

// Four folders cover the cases: open to all accounts, closed, and two naming just hans. For gina
// this gives Open alone; for hans it gives Mine, Open and Others, in alphabetical order and not in
// the order of creation.
void TestControl::listsAccessibleFoldersOfUser()
{
    QDir(m_media.path()).mkpath(QStringLiteral("open"));
    QDir(m_media.path()).mkpath(QStringLiteral("mine"));
    QDir(m_media.path()).mkpath(QStringLiteral("closed"));
    QDir(m_media.path()).mkpath(QStringLiteral("others"));
    const QString root = m_media.path() + QLatin1Char('/');
    ok(kUsers, kUsersIface, "createUser", { "gina", "pw", "" });
    ok(kUsers, kUsersIface, "createUser", { "hans", "pw", "" });
    QCOMPARE(ok(kFiles, kFilesIface, "createBinding",
                 { "Open", "video", root + "open", true, QStringList() }),
        QVariantList { true });
    QCOMPARE(ok(kFiles, kFilesIface, "createBinding",
                 { "Closed", "video", root + "closed", false, QStringList() }),
        QVariantList { true });
    QCOMPARE(ok(kFiles, kFilesIface, "createBinding",
                 { "Others", "audio", root + "others", true, QStringList { "hans" } }),
        QVariantList { true });
    QCOMPARE(ok(kFiles, kFilesIface, "createBinding",
                 { "Mine", "image", root + "mine", true, QStringList { "hans" } }),
        QVariantList { true });

    // Open folders are listed besides those naming the account; closed ones never.
    QVariantList access = ok(kUsers, kUsersIface, "loadUserAccess", { "gina" });
    QCOMPARE(access, (QVariantList { true, "pw", QString(), QStringList { "Open" } }));
    access = ok(kUsers, kUsersIface, "loadUserAccess", { "hans" });
    QCOMPARE(access.value(3).toStringList(), (QStringList { "Mine", "Open", "Others" }));

    // Allowed on "Mine" only: withdrawn from the open folder too.
    QCOMPARE(
        ok(kUsers, kUsersIface, "updateUserAccess", { "gina", "pw", "c", QStringList { "Mine" } }),
        QVariantList { true });
    access = ok(kUsers, kUsersIface, "loadUserAccess", { "gina" });
    QCOMPARE(access, (QVariantList { true, "pw", "c", QStringList { "Mine" } }));
    // Taking Open away from gina must not close it for anybody else: hans keeps the same three
    // folders.
    access = ok(kUsers, kUsersIface, "loadUserAccess", { "hans" });
    QCOMPARE(access.value(3).toStringList(), (QStringList { "Mine", "Open", "Others" }));
    QCOMPARE(ok(kUsers, kUsersIface, "loadUserAccess", { "nobody" }),
        (QVariantList { false, QString(), QString(), QStringList() }));

    // The list given at creation is complete as well: ida gets Others and not Open, although that
    // folder was open when it was created.
    QCOMPARE(
        ok(kUsers, kUsersIface, "createUserAccess", { "ida", "pw", "", QStringList { "Others" } }),
        QVariantList { true });
    QCOMPARE(ok(kUsers, kUsersIface, "loadUserAccess", { "ida" }).value(3).toStringList(),
        QStringList { "Others" });
    // The same access seen from the folder's side: the fifth value lists the accounts, and ida has
    // joined hans without replacing him.
    QCOMPARE(ok(kFiles, kFilesIface, "loadBindingAccess", { "Others" }).value(4).toStringList(),
        (QStringList { "hans", "ida" }));
}

// The name comes from the last component of the path. The signal carries the name as the caller
// sent it, which is empty, so a listener has to read the list again to learn the real one.
void TestControl::createsBindingWithEmptyName()
{
    QDir(m_media.path()).mkpath(QStringLiteral("Holiday Films"));
    const QString path = m_media.path() + QStringLiteral("/Holiday Films");
    QCOMPARE(ok(kFiles, kFilesIface, "createBinding", { "", "video", path, true, QStringList() }),
        QVariantList { true });
    QTRY_COMPARE(m_signals.argumentsOf(QStringLiteral("bindingCreated")),
        (QList<QVariantList> { { QString() } }));
    QCOMPARE(ok(kFiles, kFilesIface, "hasBinding", { "Holiday Films" }), QVariantList { true });
    QCOMPARE(ok(kFiles, kFilesIface, "loadBinding", { "Holiday Films" }),
        (QVariantList { true, "video", path }));
    QCOMPARE(ok(kFiles, kFilesIface, "loadBinding", { "Missing" }),
        (QVariantList { false, QString(), QString() }));
    ok(kFiles, kFilesIface, "removeBinding", { "Holiday Films" });
}

// All three rows end up as Taken: a leading slash is dropped, and an empty name is taken from the
// path other/Taken.
void TestControl::refusesBindingWithTakenName_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("same name") << QStringLiteral("Taken");
    QTest::newRow("leading slash") << QStringLiteral("/Taken");
    QTest::newRow("empty name, same last component") << QString();
}

void TestControl::refusesBindingWithTakenName()
{
    QFETCH(QString, name);
    const QString root = m_media.path() + QLatin1Char('/');
    QDir(m_media.path()).mkpath(QStringLiteral("Taken"));
    QDir(m_media.path()).mkpath(QStringLiteral("other/Taken"));
    ok(kUsers, kUsersIface, "createUser", { "kim", "pw", "" });
    QCOMPARE(ok(kFiles, kFilesIface, "createBinding",
                 { "Taken", "video", root + "Taken", true, QStringList() }),
        QVariantList { true });
    // Waits for the signal of the first creation, so that clearing the list afterwards really
    // removes it.
    QTRY_COMPARE(m_signals.argumentsOf(QStringLiteral("bindingCreated")).size(), 1);
    m_signals.messages.clear();

    // Adding under a taken name must not overwrite the folder's path, type or access.
    QCOMPARE(ok(kFiles, kFilesIface, "createBinding",
                 { name, "audio", root + "other/Taken", false, QStringList { "kim" } }),
        QVariantList { false });
    // Type, path, access flag and accounts all differ in the refused call, so any part of it
    // written over the folder would show here.
    QCOMPARE(ok(kFiles, kFilesIface, "loadBindingAccess", { "Taken" }),
        (QVariantList { true, "video", root + "Taken", true, QStringList() }));
    QCOMPARE(
        ok(kFiles, kFilesIface, "listBindings").value(0).toStringList(), QStringList { "Taken" });
    // The users are loaded first because the folder registry is given them. The fresh pair shows
    // that the stored data, and not just the daemon's memory, is unchanged.
    TaroUserRegistry users;
    users.load();
    TaroFileRegistry reread(&users);
    reread.load();
    QCOMPARE(reread.bindings().size(), 1);
    QCOMPARE(reread.bindings().first().realPath(), root + QStringLiteral("Taken"));
    QTest::qWait(50);
    // Filtering by name leaves out signals about the account made for this test.
    QCOMPARE(m_signals.names().filter(QStringLiteral("binding")), QStringList());
    // The test runs once per row, and init() does not remove accounts.
    ok(kUsers, kUsersIface, "removeUser", { "kim" });
}

// Mixes accepted and refused changes and compares the signals at the end, which shows that each
// accepted change sends one and each refused change none.
void TestControl::updatesRenamesAndRemovesBindings()
{
    const QString root = m_media.path() + QLatin1Char('/');
    QDir(m_media.path()).mkpath(QStringLiteral("one"));
    QDir(m_media.path()).mkpath(QStringLiteral("two"));
    ok(kUsers, kUsersIface, "createUser", { "jan", "pw", "" });
    ok(kFiles, kFilesIface, "createBinding", { "One", "video", root + "one", true, QStringList() });
    ok(kFiles, kFilesIface, "createBinding", { "Two", "audio", root + "two", true, QStringList() });
    m_signals.messages.clear();

    const QVariantList info = ok(kFiles, kFilesIface, "listBindingsInfo");
    QCOMPARE(info.size(), 4);
    // Names, types and paths are parallel lists, so the same index in each describes one folder.
    QCOMPARE(info.at(1).toStringList(), (QStringList { "One", "Two" }));
    QCOMPARE(info.at(2).toStringList(), (QStringList { "video", "audio" }));
    QCOMPARE(info.at(3).toStringList(), (QStringList { root + "one", root + "two" }));
    QCOMPARE(ok(kFiles, kFilesIface, "listBindings").value(0).toStringList(),
        (QStringList { "One", "Two" }));

    // Points One at the folder Two already shares: paths may repeat, names may not.
    QCOMPARE(ok(kFiles, kFilesIface, "updateBinding",
                 { "One", "image", root + "two", false, QStringList { "jan" } }),
        QVariantList { true });
    // A list naming an account turns access on whatever the flag said.
    QCOMPARE(ok(kFiles, kFilesIface, "loadBindingAccess", { "One" }),
        (QVariantList { true, "image", root + "two", true, QStringList { "jan" } }));
    // With an empty account list the flag decides, so this folder ends up closed.
    QCOMPARE(ok(kFiles, kFilesIface, "updateBinding",
                 { "Two", "audio", root + "two", false, QStringList() }),
        QVariantList { true });
    QCOMPARE(ok(kFiles, kFilesIface, "loadBindingAccess", { "Two" }),
        (QVariantList { true, "audio", root + "two", false, QStringList() }));
    QCOMPARE(ok(kFiles, kFilesIface, "updateBinding",
                 { "Missing", "image", root, false, QStringList() }),
        QVariantList { false });

    QCOMPARE(ok(kFiles, kFilesIface, "renameBinding", { "One", "Two" }), QVariantList { false });
    QCOMPARE(ok(kFiles, kFilesIface, "renameBinding", { "Missing", "X" }), QVariantList { false });
    QCOMPARE(ok(kFiles, kFilesIface, "renameBinding", { "One", "One" }), QVariantList { true });
    QCOMPARE(ok(kFiles, kFilesIface, "renameBinding", { "One", "First" }), QVariantList { true });
    // A leading slash is ignored when looking up the folder, so this removes Two, and the plain
    // name is no longer found afterwards.
    QCOMPARE(ok(kFiles, kFilesIface, "removeBinding", { "/Two" }), QVariantList { true });
    QCOMPARE(ok(kFiles, kFilesIface, "removeBinding", { "Two" }), QVariantList { false });
    // Two updates, two renames and one removal make five; the four refused calls add nothing.
    QTRY_COMPARE(m_signals.messages.size(), 5);
    QCOMPARE(m_signals.names(),
        (QStringList { "bindingUpdated", "bindingUpdated", "bindingRenamed", "bindingRenamed",
            "bindingRemoved" }));
    QCOMPARE(m_signals.messages.at(2).arguments(), (QVariantList { "One", "One" }));
    QCOMPARE(m_signals.messages.at(3).arguments(), (QVariantList { "One", "First" }));
    // The removal signal, too, carries the name as it was sent, slash included.
    QCOMPARE(m_signals.messages.at(4).arguments(), QVariantList { "/Two" });
    QCOMPARE(
        ok(kFiles, kFilesIface, "listBindings").value(0).toStringList(), QStringList { "First" });

    // Saved: the settings file holds the renamed binding only.
    TaroUserRegistry users;
    users.load();
    TaroFileRegistry reread(&users);
    reread.load();
    QCOMPARE(reread.bindings().size(), 1);
    QCOMPARE(reread.bindings().first().name(), QStringLiteral("First"));
    ok(kFiles, kFilesIface, "removeBinding", { "First" });
}

// Records are addressed by running numbers: getLogInfo gives the number of the first one held and
// how many there are, and getLog gives the number to continue from along with the text. With a
// first number of 40 and 10 rows, the next record to come is number 50.
void TestControl::readsLogByAbsoluteNumbers()
{
    const QVariantList info = ok(kLog, kLogIface, "getLogInfo");
    QCOMPARE(info.size(), 3);
    QCOMPARE(info.at(0), QVariant(true));
    const uint top = info.at(1).toUInt();
    const int rows = info.at(2).toInt();
    // Reading two records below needs at least two to be there.
    QVERIFY(rows >= 2);

    // A count of 0 reads nothing and returns the start number unchanged.
    QCOMPARE(
        ok(kLog, kLogIface, "getLog", { top + 1, 0 }), (QVariantList { top + 1, QByteArray() }));
    const uint end = top + uint(rows);
    const QVariantList past = ok(kLog, kLogIface, "getLog", { end + 1000, 5 });
    QCOMPARE(past.value(1).toByteArray(), QByteArray());
    // Not an exact comparison, since the daemon may have logged more after getLogInfo answered. A
    // start far past the end comes back as a number the reader can go on from.
    QVERIFY(past.value(0).toUInt() >= end);

    const QVariantList two = ok(kLog, kLogIface, "getLog", { top, 2 });
    QCOMPARE(two.value(0).toUInt(), top + 2);
    const QByteArray bytes = two.value(1).toByteArray();
    // The separator stands between records and not after each, so two records hold exactly one.
    QCOMPARE(bytes.count('\x1e'), 1);
    QVERIFY(!bytes.startsWith('\x1e') && !bytes.endsWith('\x1e'));

    const QByteArray all = ok(kLog, kLogIface, "getLog", { top, -1 }).value(1).toByteArray();
    QVERIFY(all.contains(
        "\tdaemon\tserver daemon version v" + TaroConfig::appVersionText(true).toUtf8()));
    QVERIFY(all.contains("server is started"));
}

// A notification carries a start number and a count. With 12 and 2 the end is 14, so the newest
// record is number 13. Both records have the same text, so it does not matter whether the
// notification covers one or both.
void TestControl::relaysLogAvailable()
{
    taroLog("test", TaroLogWarning, QStringLiteral("a record for the reader"));
    // init() does not empty this list, so notifications from earlier tests are dropped here.
    m_signals.logMessages.clear();
    taroLog("test", TaroLogWarning, QStringLiteral("a record for the reader"));
    QTRY_VERIFY(!m_signals.logMessages.isEmpty());
    const QVariantList arguments = m_signals.logMessages.last().arguments();
    QCOMPARE(arguments.size(), 2);
    // The exact types matter to clients: an unsigned record number and a signed count.
    QCOMPARE(arguments.at(0).userType(), int(QMetaType::UInt));
    QCOMPARE(arguments.at(1).userType(), int(QMetaType::Int));
    const uint end = arguments.at(0).toUInt() + uint(arguments.at(1).toInt());
    const QByteArray last = ok(kLog, kLogIface, "getLog", { end - 1, 1 }).value(1).toByteArray();
    QVERIFY2(last.contains("a record for the reader"), last.constData());
}

// The level has to reach both the getter and the settings; it is set to 1 before the log is
// cleared. Clearing restarts the numbering at 0, so a reader's old position no longer fits, and it
// must not leave a record of its own, as the row count is expected to be 0.
void TestControl::changesAndClearsLog()
{
    QCOMPARE(ok(kLog, kLogIface, "setLogLevel", { 3 }), QVariantList { true });
    QCOMPARE(ok(kLog, kLogIface, "getLogLevel"), QVariantList { 3 });
    QCOMPARE(TaroSettings().value(QStringLiteral("log/level")).toInt(), 3);
    QCOMPARE(ok(kLog, kLogIface, "setLogLevel", { 1 }), QVariantList { true });
    QCOMPARE(ok(kLog, kLogIface, "clearLog"), QVariantList { true });
    QCOMPARE(ok(kLog, kLogIface, "getLogInfo"), (QVariantList { true, 0u, 0 }));
}

// The generated moc code is included at the end because classes with Q_OBJECT are defined in this
// source file and not in a header; it needs their full definitions.
TARO_TEST_MAIN(TestControl)
#include "tst_control.moc"
