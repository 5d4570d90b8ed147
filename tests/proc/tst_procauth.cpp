/*
 * Runs a real server on a loopback port and sends it login and logout commands, checking replies,
 * sessions, log lines and the throttling of failed logins. One hello exchange at the start yields
 * the handshake key, and the helpers use it to seal the credentials and the per-action magic of
 * each request. A successful login returns a sealed session id, which the tests open and look up
 * directly in the server or send on to a small command that needs a session. Server, user registry
 * and handshake key are shared by all tests, so each test starts with the accounts removed and the
 * throttle's clock moved far ahead. Throttle waits are passed by moving that clock, not by
 * sleeping.
 */
#include "core/tarojson.h"
#include "core/tarorsakey.h"
#include "library/tarouserregistry.h"
#include "net/taronetserver.h"
#include "net/taronetsession.h"
#include "net/tarostreamserver.h"
#include "proc/tarologinthrottle.h"
#include "proc/taroprocauth.h"
#include "proc/taroprochandler.h"
#include "proc/taroprochello.h"
#include "support/taronettestclient.h"
#include "support/taroproctestclient.h"
#include "support/tarorecordinglogger.h"
#include "support/tarotestenv.h"

#include <QSize>
#include <QtTest>

#include <atomic>

namespace {

// A command that needs a logged-in client: answers the session's user name.
class WhoAmI : public TaroProcHandler
{
public:
    // The pattern given to the base class is the path this handler answers, so it must match the
    // path the tests post to.
    WhoAmI()
        : TaroProcHandler(QRegularExpression(QStringLiteral("/proc/whoami")))
    {
    }
    // The map carries the request in and the reply out: checkSession reads the session id from it
    // and the user name is added to the same map.
    bool handleAction(const QUrl &, const QString &, QVariantMap &map) override
    {
        const QSharedPointer<TaroNetSession> session = checkSession(map);
        // No error is written here, yet logoutEndsTheSession expects err.session.invalid from this
        // command, so a dead session is reported outside this method.
        if (!session)
            return false;
        // While no accounts exist the session has a null user, and the tests expect an empty name
        // here.
        map.insert(QStringLiteral("user"), session->user().name());
        return true;
    }
};

} // namespace

// Qt Test runs the private slots as tests, calls init() before each one, and feeds a slot from the
// slot of the same name ending in _data, once per row. The fixture members live across all of
// them, so a test that changes the server or adds an account of its own has to undo that before it
// ends.
class TestProcAuth : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void splitsAndChecksCredentials_data();
    void splitsAndChecksCredentials();
    void refusesCredentialsThatDoNotOpen();
    void refusesMagicNotSealedForTheAction_data();
    void refusesMagicNotSealedForTheAction();
    void testsProtocolVersionBeforeCredentials();
    void storesClientFactsInTheSession_data();
    void storesClientFactsInTheSession();
    void answersServerAddresses();
    void logsLoginAndLogoutWithPrintableNames();
    void givesEachLoginItsOwnSession();
    void logoutEndsTheSession();
    void logoutWithoutLiveSessionIsReported_data();
    void logoutWithoutLiveSessionIsReported();
    void logoutSealedForLoginKeepsTheSession();
    void clampsClientNumbers_data();
    void clampsClientNumbers();
    void clampsProtocolVersions_data();
    void clampsProtocolVersions();
    void loginWaitGrowsWithFailures_data();
    void loginWaitGrowsWithFailures();
    void throttlesFailedLoginsWithoutCheckingThem();
    void throttleWaitGrowsToItsLimit();
    void throttleKeepsToOneAddress();
    void throttleForgetsOldFailures();
    void throttledAttemptsAnswerAlike_data();
    void throttledAttemptsAnswerAlike();
    void throttlesNameFromEveryAddress();
    void logsEveryRefusedLogin_data();
    void logsEveryRefusedLogin();

private:
    // A login from another loopback address than 127.0.0.1; the reply map.
    QVariantMap loginFrom(const QString &address, const QString &credentials);

    // Entries in extra are kept only where the helper does not set them itself: action, magic and
    // auth are overwritten, protocol-version is merely defaulted.
    QVariantMap loginRequest(const QString &credentials, const QVariantMap &extra = QVariantMap());
    // magicAction is separate from the action sent, so that a test can seal the magic for the
    // wrong action.
    QVariantMap logoutRequest(const QString &session, const QString &magicAction = "logout");
    // Logs in and returns the opened session id, empty on failure.
    QByteArray login(const QString &credentials, const QVariantMap &extra = QVariantMap(),
        QVariantMap *reply = nullptr);
    // Switches between a registry with three known accounts and an empty one. With an empty
    // registry the server is open and takes any well-formed credentials.
    void setAccounts(bool on);

    TaroUserRegistry *m_users = nullptr;
    TaroStreamServer *m_server = nullptr;
    // Owned by the server through the shared pointer made at registration; this plain pointer is
    // kept only to reach the handler during setup.
    TaroProcAuth *m_auth = nullptr;
    // The throttle's clock (ms); every test starts long after the previous one's failures.
    std::atomic<qint64> m_now { 0 };
    int m_port = 0;
    // The key opened from the hello token. It seals what the tests send and opens the session ids
    // that come back.
    std::unique_ptr<TaroRsaKey> m_handshake;
};

void TestProcAuth::initTestCase()
{
    m_users = new TaroUserRegistry(this);
    m_server = new TaroStreamServer(8888, 20, this);
    // A loopback address keeps any request to the pin service on this machine.
    m_server->setPinServiceUrl(QUrl(QStringLiteral("http://127.0.0.1:1/proc")));
    m_server->registerHandler(QSharedPointer<TaroNetHandler>(
        new TaroProcHello(QRegularExpression(QStringLiteral("/proc/hello")), m_users)));
    m_auth = new TaroProcAuth(QRegularExpression(QStringLiteral("/proc/auth")), m_users);
    // Set before the server starts, so that no login is timed by another clock. The lambda reads
    // m_now on each call, which is why adding to m_now is enough to let a wait pass.
    m_auth->loginThrottle().setClock([this] { return m_now.load(); });
    m_server->registerHandler(QSharedPointer<TaroNetHandler>(m_auth));
    m_server->registerHandler(QSharedPointer<TaroNetHandler>(new WhoAmI));
    // The tests talk to the port returned here, not to the one passed to the constructor.
    m_port = TaroNetTest::startServer(m_server);
    QVERIFY(m_port > 0);

    // Hello has to come first: its token holds the key without which no login or logout request
    // can be built.
    const QVariantMap hello
        = TaroProcTest::command(m_port, "/proc/hello", TaroProcTest::helloRequest());
    m_handshake = TaroProcTest::openHelloToken(hello.value("token").toString());
    // The request helpers dereference this pointer unchecked. When initTestCase fails, Qt Test
    // skips the test functions, so a null key does not reach them.
    QVERIFY(m_handshake);
}

void TestProcAuth::cleanupTestCase()
{
    QVERIFY(TaroNetTest::stopServer(m_server));
}

void TestProcAuth::init()
{
    // Tests that need accounts turn them on themselves; all others run against the open server.
    setAccounts(false);
    // Failures are counted per address and per name, and nearly all tests log in from 127.0.0.1.
    // Without this jump, failures left by one test or data row would hold back the next one.
    m_now += TaroLoginThrottle::kForgetAfter + TaroLoginThrottle::kMaxWait;
}

void TestProcAuth::setAccounts(bool on)
{
    // Each account covers a case: bob has an empty password, and carol's password contains the bar
    // that can also serve as separator.
    const QList<QPair<QString, QString>> accounts { { "alice", "secret" }, { "bob", "" },
        { "carol", "pa|ss" } };
    // Only missing accounts are created and only existing ones removed, so calling this twice with
    // the same value changes nothing.
    for (const auto &account : accounts) {
        if (on && m_users->findUser(account.first).isNull())
            QVERIFY(!m_users->createUser(account.first, account.second).isNull());
        if (!on && !m_users->findUser(account.first).isNull())
            QVERIFY(m_users->removeUser(account.first));
    }
    // Also catches an account that a test created and left behind: with accounts off the count
    // must be 0, and one leftover would make it 1. A failure here returns from this helper only,
    // but the running test is still marked as failed.
    QCOMPARE(m_users->userCount(), on ? accounts.size() : 0);
}

QVariantMap TestProcAuth::loginRequest(const QString &credentials, const QVariantMap &extra)
{
    // Starts from the caller's entries so that the inserts below win over them.
    QVariantMap map = extra;
    map.insert("action", "login");
    // A caller's value stays even if it is 0, which the version fallback row depends on; 35 is the
    // version the server reports as its own.
    if (!map.contains("protocol-version"))
        map.insert("protocol-version", 35);
    // The magic is bound to the action it is made for, so a test that changes the action
    // afterwards must replace the magic too.
    map.insert("magic", m_handshake->makeMagicToken("login"));
    map.insert("auth", m_handshake->encryptText(credentials));
    return map;
}

QVariantMap TestProcAuth::logoutRequest(const QString &session, const QString &magicAction)
{
    return { { "action", "logout" }, { "session", session },
        { "magic", m_handshake->makeMagicToken(magicAction) } };
}

QByteArray TestProcAuth::login(
    const QString &credentials, const QVariantMap &extra, QVariantMap *reply)
{
    const QVariantMap answer
        = TaroProcTest::command(m_port, "/proc/auth", loginRequest(credentials, extra));
    // Filled before the error check, so the caller can examine a refused reply as well.
    if (reply)
        *reply = answer;
    if (answer.contains("error"))
        return QByteArray();
    // The token is the session id sealed with the handshake key; what is returned is the plain id,
    // ready for session() or for a later request.
    return m_handshake->decryptText(answer.value("token").toString()).toLatin1();
}

void TestProcAuth::splitsAndChecksCredentials_data()
{
    QTest::addColumn<bool>("accounts");
    QTest::addColumn<QString>("credentials");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("user");

    // A null string stands for success: a reply without an error entry yields an empty string too,
    // and the two compare equal.
    const QString ok;
    const QString required = "err.auth.required";
    const QString badUser = "err.auth.invalid.user";
    const QString badPass = "err.auth.invalid.pass";

    QTest::newRow("accounts, TAB") << true << "alice\tsecret" << ok << "alice";
    QTest::newRow("accounts, bar") << true << "alice|secret" << ok << "alice";
    // A TAB takes precedence over the bar, so this splits into carol and pa|ss. The next row has
    // no TAB, splits at both bars into three parts and is refused.
    QTest::newRow("accounts, TAB and bar") << true << "carol\tpa|ss" << ok << "carol";
    QTest::newRow("accounts, two bars") << true << "carol|pa|ss" << required << "";
    // Exactly two parts are needed: the second TAB adds an empty third part, which is refused
    // although name and password are right.
    QTest::newRow("accounts, two TABs") << true << "alice\tsecret\t" << required << "";
    QTest::newRow("accounts, trailing TAB, password set") << true << "alice\t" << badPass << "";
    // An empty password is a valid one if the account has it; the row above shows the same form
    // failing for alice.
    QTest::newRow("accounts, trailing TAB, empty password") << true << "bob\t" << ok << "bob";
    QTest::newRow("accounts, no separator") << true << "alice" << required << "";
    QTest::newRow("accounts, nothing") << true << "" << required << "";
    QTest::newRow("accounts, name case") << true << "Alice\tsecret" << badUser << "";
    QTest::newRow("accounts, password case") << true << "alice\tSecret" << badPass << "";
    QTest::newRow("accounts, unknown") << true << "mallory\tsecret" << badUser << "";

    QTest::newRow("open, bar") << false << "anyone|whatever" << ok << "";
    QTest::newRow("open, TAB") << false << "anyone\twhatever" << ok << "";
    QTest::newRow("open, trailing TAB") << false << "anyone\t" << ok << "";
    // On an open server even an empty name and an empty password pass, as long as the separator is
    // there.
    QTest::newRow("open, only a TAB") << false << "\t" << ok << "";
    QTest::newRow("open, TAB and bar") << false << "a\tb|c" << ok << "";
    QTest::newRow("open, two bars") << false << "a|b|c" << required << "";
    QTest::newRow("open, no separator") << false << "nobody" << required << "";
    QTest::newRow("open, nothing") << false << "" << required << "";
}

void TestProcAuth::splitsAndChecksCredentials()
{
    QFETCH(bool, accounts);
    QFETCH(QString, credentials);
    QFETCH(QString, error);
    QFETCH(QString, user);
    setAccounts(accounts);

    QVariantMap reply;
    const QByteArray id = login(credentials, QVariantMap(), &reply);
    // The error alone decides what else the reply may hold: token and local port appear on success
    // only.
    QCOMPARE(reply.value("error").toString(), error);
    // Refused logins still hear the server's facts, but get no session.
    QCOMPARE(reply.value("server-access").toString(), accounts ? "private" : "public");
    QCOMPARE(reply.value("server-protocol-version").toInt(), 35);
    // The magic sent with the request must not come back in the reply.
    QVERIFY(!reply.contains("magic"));
    QCOMPARE(reply.contains("token"), error.isEmpty());
    QCOMPARE(reply.contains("server-local-port"), error.isEmpty());
    if (!error.isEmpty())
        return;

    QCOMPARE(id.size(), 16);
    const QSharedPointer<TaroNetSession> session = m_server->session(id);
    QVERIFY(session);
    // A login on the open server gets a session with a null user, whatever name was sent.
    QCOMPARE(session->user().isNull(), !accounts);
    QCOMPARE(session->user().name(), user);
    // Uses the id in a separate request, which shows that the session works for another command
    // and not just that it is stored.
    const QVariantMap who
        = TaroProcTest::command(m_port, "/proc/whoami", { { "action", "who" }, { "session", id } });
    QCOMPARE(who.value("user").toString(), user);
    QVERIFY(!who.contains("error"));
}

void TestProcAuth::refusesCredentialsThatDoNotOpen()
{
    // The server is open here, so a readable a|b would log in; the refusal can only come from the
    // auth value not opening.
    const QList<QString> sealed {
        QString(),
        QStringLiteral("not base64 at all"),
        // Sealed for the daemon key, not the handshake key.
        TaroProcTest::daemonPublicKey()->encryptText(QStringLiteral("a|b")),
    };
    for (const QString &auth : sealed) {
        QVariantMap request = loginRequest(QString());
        request.insert("auth", auth);
        const QVariantMap reply = TaroProcTest::command(m_port, "/proc/auth", request);
        QCOMPARE(reply.value("error").toString(), QStringLiteral("err.auth.required"));
    }
    // A missing auth entry must give the same error as an unreadable one.
    QVariantMap request = loginRequest(QString());
    request.remove("auth");
    QCOMPARE(TaroProcTest::command(m_port, "/proc/auth", request).value("error").toString(),
        QStringLiteral("err.auth.required"));
}

void TestProcAuth::refusesMagicNotSealedForTheAction_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("magic");

    // 0 none, 1 sealed for another action, 2 sealed with the daemon key, 3 right one.
    QTest::newRow("login, none") << "login" << 0;
    QTest::newRow("login, for logout") << "login" << 1;
    QTest::newRow("login, daemon key") << "login" << 2;
    QTest::newRow("no action") << "" << 3;
    QTest::newRow("unknown action, its own magic") << "dance" << 3;
}

void TestProcAuth::refusesMagicNotSealedForTheAction()
{
    QFETCH(QString, action);
    QFETCH(int, magic);

    QVariantMap request = loginRequest("a|b");
    request.insert("action", action);
    request.remove("magic");
    if (magic == 1)
        request.insert("magic", m_handshake->makeMagicToken("logout"));
    else if (magic == 2)
        request.insert("magic", TaroProcTest::daemonPublicKey()->makeMagicToken(action));
    else if (magic == 3)
        request.insert("magic", m_handshake->makeMagicToken(action));
    // Without this the request would carry an empty action instead of none. The magic inserted
    // above is then sealed for the empty string.
    if (action.isEmpty())
        request.remove("action");

    const QVariantMap reply = TaroProcTest::command(m_port, "/proc/auth", request);
    // The magic is tested before the action is looked up: for dance it opens, so the error becomes
    // err.action, while the other rows stop at err.magic.
    const bool magicOpens = action == "dance";
    QCOMPARE(reply.value("error").toString(),
        magicOpens ? QStringLiteral("err.action") : QStringLiteral("err.magic"));
    // This refusal comes before any server facts are added, unlike a refused login with a good
    // magic, which still carries server-name.
    QVERIFY(!reply.contains("server-name"));
    QVERIFY(!reply.contains("token"));
}

void TestProcAuth::testsProtocolVersionBeforeCredentials()
{
    QVariantMap reply;
    // The credentials would pass on the open server, so the version is the only reason for the
    // refusal.
    QVERIFY(login("a|b", { { "protocol-version", 3 } }, &reply).isEmpty());
    QCOMPARE(reply.value("error").toString(), QStringLiteral("err.protocol.old"));
    QVERIFY(reply.contains("server-name"));
    // One above the server's own 35 is already too new, while 35 itself is what ordinary logins
    // send.
    QVERIFY(login("a|b", { { "protocol-version", 36 } }, &reply).isEmpty());
    QCOMPARE(reply.value("error").toString(), QStringLiteral("err.protocol.new"));
    // Credentials are not even looked at before the version passes.
    QVERIFY(login("nothing", { { "protocol-version", 2 } }, &reply).isEmpty());
    QCOMPARE(reply.value("error").toString(), QStringLiteral("err.protocol.old"));
    // The flag lifts the limit, so a version of 100 gets a session.
    QVERIFY(!login("a|b", { { "protocol-version", 100 }, { "ignore-protocol-version", true } })
                 .isEmpty());
}

void TestProcAuth::storesClientFactsInTheSession_data()
{
    QTest::addColumn<QVariantMap>("facts");
    QTest::addColumn<int>("clientVersion");
    QTest::addColumn<QSize>("screen");
    QTest::addColumn<QVariant>("android");

    // An invalid variant means that the session must not have the property at all, which differs
    // from having it with the value 0.
    const QVariant none;
    // The larger number becomes the width: 480 by 800 is stored as 800 by 480. That equals the
    // fallback size, so the clamping rows are the ones that tell a swap from a fallback.
    QTest::newRow("portrait") << QVariantMap { { "screen-width", 480 }, { "screen-height", 800 } }
                              << 35 << QSize(800, 480) << none;
    QTest::newRow("landscape") << QVariantMap { { "screen-width", 1920 },
        { "screen-height", 1080 } }
                               << 35 << QSize(1920, 1080) << none;
    // The size is used as a pair: if either side is missing or 0, both are replaced by 800 by 480,
    // and the side that was given is dropped.
    QTest::newRow("height missing")
        << QVariantMap { { "screen-width", 1920 } } << 35 << QSize(800, 480) << none;
    QTest::newRow("width 0") << QVariantMap { { "screen-width", 0 }, { "screen-height", 600 } }
                             << 35 << QSize(800, 480) << none;
    // An android-sdk above 0 marks the client as Android even if its platform entry says
    // otherwise.
    QTest::newRow("android-sdk wins")
        << QVariantMap { { "android-sdk", 17 }, { "platform", "ios" }, { "platform-version", 12 } }
        << 35 << QSize(800, 480) << QVariant(17);
    QTest::newRow("platform Android, version 16")
        << QVariantMap { { "platform", "Android" }, { "platform-version", 16 } } << 35
        << QSize(800, 480) << QVariant(16);
    // The platform name is compared without regard to case. Text that is not a whole number gives
    // version 0, but the client still counts as Android.
    QTest::newRow("platform ANDROID, version text 4.2")
        << QVariantMap { { "platform", "ANDROID" }, { "platform-version", "4.2" } } << 35
        << QSize(800, 480) << QVariant(0);
    // A value of 0 counts as not given, so the platform entries decide and the result is 19.
    QTest::newRow("android-sdk 0, platform android") << QVariantMap { { "android-sdk", 0 },
        { "platform", "android" }, { "platform-version", 19 } }
                                                     << 35 << QSize(800, 480) << QVariant(19);
    QTest::newRow("platform android, no version")
        << QVariantMap { { "platform", "android" } } << 35 << QSize(800, 480) << QVariant(0);
    QTest::newRow("other platform")
        << QVariantMap { { "platform", "ios" }, { "platform-version", 16 } } << 35
        << QSize(800, 480) << none;
    // A protocol-version of 0 counts as not given too, and the older entry named version is used;
    // 10 lies in the accepted range.
    QTest::newRow("version fallback")
        << QVariantMap { { "protocol-version", 0 }, { "version", 10 } } << 10 << QSize(800, 480)
        << none;
}

void TestProcAuth::storesClientFactsInTheSession()
{
    QFETCH(QVariantMap, facts);
    QFETCH(int, clientVersion);
    QFETCH(QSize, screen);
    QFETCH(QVariant, android);

    const QByteArray id = login("a|b", facts);
    // Checked first so that a refused login fails here and not in the session lookup.
    QCOMPARE(id.size(), 16);
    const QSharedPointer<TaroNetSession> session = m_server->session(id);
    QVERIFY(session);
    QCOMPARE(session->property("client-version").toInt(), clientVersion);
    QCOMPARE(session->property("screen-size").toSize(), screen);
    QCOMPARE(session->property("platform-android"), android);
}

void TestProcAuth::answersServerAddresses()
{
    QVariantMap reply;
    QVERIFY(!login("a|b", QVariantMap(), &reply).isEmpty());
    QCOMPARE(
        reply.value("server-local-address").toString(), m_server->internalAddress().toString());
    QCOMPARE(reply.value("server-local-port").toInt(), m_port);
    // External address and pin are reported only once they are set, so their entries must be
    // absent on a fresh server.
    QVERIFY(!reply.contains("server-external-address"));
    QVERIFY(!reply.contains("server-external-port"));
    QVERIFY(!reply.contains("server-pin"));

    // A documentation address: the value is only reported, never contacted.
    m_server->setExternalAddress(QHostAddress(QStringLiteral("203.0.113.7")));
    QVERIFY(!login("a|b", QVariantMap(), &reply).isEmpty());
    QCOMPARE(reply.value("server-external-address").toString(), QStringLiteral("203.0.113.7"));
    QCOMPARE(reply.value("server-external-port").toInt(), m_server->externalPort());
    // The server is shared with the other tests, and this one expects both values to be unset at
    // its start, so they are cleared again here and below.
    m_server->setExternalAddress(QHostAddress());

    m_server->setServerPin(QStringLiteral("4711"));
    QVERIFY(!login("a|b", QVariantMap(), &reply).isEmpty());
    QCOMPARE(reply.value("server-pin").toString(), QStringLiteral("4711"));
    m_server->setServerPin(QString());
}

void TestProcAuth::logsLoginAndLogoutWithPrintableNames()
{
    TaroRecordingLogger log;
    const QByteArray open = login("some\x1ename|pw");
    QVERIFY(!open.isEmpty());
    // On the open server the name sent is not logged at all; the session has no user and appears
    // as anonymous.
    QCOMPARE(log.messages("proc-auth"), QStringList { "user 'anonymous' login" });
    QVERIFY(!TaroProcTest::command(m_port, "/proc/auth", logoutRequest(open)).contains("error"));
    QCOMPARE(log.messages("proc-auth").last(), QStringLiteral("user 'anonymous' logout"));

    setAccounts(true);
    const QString odd = QStringLiteral("eve\x1e"
                                       "x\ny\x7fz");
    // This fourth account is unknown to setAccounts, so it has to be added after that call and
    // removed again by this test.
    QVERIFY(!m_users->createUser(odd, QStringLiteral("pw")).isNull());
    log.clear();
    const QByteArray id = login(odd + "\tpw");
    QVERIFY(!id.isEmpty());
    QVERIFY(!TaroProcTest::command(m_port, "/proc/auth", logoutRequest(id)).contains("error"));
    // Each control character becomes one question mark: the 0x1e, the line feed and the 0x7f give
    // eve?x?y?z. A line feed kept as it is would split the log entry in two.
    QCOMPARE(log.messages("proc-auth"),
        (QStringList { "user 'eve?x?y?z' login", "user 'eve?x?y?z' logout" }));

    // A refused login is logged with the name as printable; a refused logout is not.
    log.clear();
    QVERIFY(login(odd + "\twrong").isEmpty());
    // The id was already logged out above, so this second logout is refused.
    QVERIFY(TaroProcTest::command(m_port, "/proc/auth", logoutRequest(id)).contains("error"));
    QCOMPARE(log.messages("proc-auth"),
        QStringList { "user 'eve?x?y?z' login refused from 127.0.0.1: wrong password" });
    // If the account stayed, the user count checked before the next test would be 1 instead of 0.
    QVERIFY(m_users->removeUser(odd));
}

void TestProcAuth::givesEachLoginItsOwnSession()
{
    const QByteArray first = login("a|b");
    const QByteArray second = login("a|b");
    QCOMPARE(first.size(), 16);
    QCOMPARE(second.size(), 16);
    QVERIFY(first != second);
    // An id consists of 16 decimal digits, so it survives the conversion to Latin-1 and back
    // unchanged.
    for (const char c : first + second)
        QVERIFY(c >= '0' && c <= '9');
    QVERIFY(m_server->session(first));
    QVERIFY(m_server->session(second));
}

void TestProcAuth::logoutEndsTheSession()
{
    const QByteArray id = login("a|b");
    // A second session from the same credentials shows that logout goes by id and not by user.
    const QByteArray other = login("a|b");
    QVERIFY(!id.isEmpty());
    const QVariantMap who { { "action", "who" }, { "session", id } };
    // Proves that the id works before the logout, so the later refusal is due to the logout alone.
    QVERIFY(!TaroProcTest::command(m_port, "/proc/whoami", who).contains("error"));

    const QVariantMap reply = TaroProcTest::command(m_port, "/proc/auth", logoutRequest(id));
    QVERIFY(!reply.contains("error"));
    // The logout reply names the session that was ended.
    QCOMPARE(reply.value("session").toString(), QString::fromLatin1(id));
    QVERIFY(!m_server->session(id));
    QCOMPARE(TaroProcTest::command(m_port, "/proc/whoami", who).value("error").toString(),
        QStringLiteral("err.session.invalid"));
    // Only that session ended.
    QVERIFY(m_server->session(other));
}

void TestProcAuth::logoutWithoutLiveSessionIsReported_data()
{
    QTest::addColumn<QVariant>("session");
    QTest::addColumn<QString>("error");

    QTest::newRow("absent") << QVariant() << "err.session.none";
    QTest::newRow("empty") << QVariant("") << "err.session.none";
    // It has the form of a real id, 16 digits, so it is refused for not being found and not for
    // its shape.
    QTest::newRow("never given out") << QVariant("1000100010001000") << "err.session.invalid";
}

void TestProcAuth::logoutWithoutLiveSessionIsReported()
{
    QFETCH(QVariant, session);
    QFETCH(QString, error);
    QVariantMap request = logoutRequest(QString());
    // Starts without a session entry; an invalid variant in the row leaves it that way, while an
    // empty string is sent as such.
    request.remove("session");
    if (session.isValid())
        request.insert("session", session);
    const QVariantMap reply = TaroProcTest::command(m_port, "/proc/auth", request);
    QCOMPARE(reply.value("error").toString(), error);
}

void TestProcAuth::logoutSealedForLoginKeepsTheSession()
{
    const QByteArray id = login("a|b");
    QVERIFY(!id.isEmpty());
    const QVariantMap reply
        = TaroProcTest::command(m_port, "/proc/auth", logoutRequest(id, "login"));
    QCOMPARE(reply.value("error").toString(), QStringLiteral("err.magic"));
    // The refused magic must stop the command before the session is touched.
    QVERIFY(m_server->session(id));
}

void TestProcAuth::clampsClientNumbers_data()
{
    QTest::addColumn<QVariantMap>("facts");
    QTest::addColumn<QSize>("screen");
    QTest::addColumn<QVariant>("android");

    const QVariant none;
    const QSize fallback(800, 480);
    // Both sides are cut to the limit of 16384. If 2^40 were merely cut to 32 bits it would become
    // 0 and the fallback size would appear instead.
    QTest::newRow("screen beyond int")
        << QVariantMap { { "screen-width", Q_INT64_C(1) << 40 }, { "screen-height", 1e300 } }
        << QSize(16384, 16384) << none;
    // 2^31 is one more than an int can hold. Wrapped, it would be negative and trigger the
    // fallback; clamped, it gives 16384, and the valid height of 600 is kept.
    QTest::newRow("screen 2^31") << QVariantMap { { "screen-width", Q_INT64_C(2147483648) },
        { "screen-height", 600 } }
                                 << QSize(16384, 600) << none;
    // Wrapping would turn -2147483649 into 2147483647, a large positive height; it has to stay
    // below zero and lead to the fallback.
    QTest::newRow("screen below int")
        << QVariantMap { { "screen-width", -1e300 }, { "screen-height", Q_INT64_C(-2147483649) } }
        << fallback << none;
    // The text nan is no usable number, so the pair falls back although the width of 1024 would be
    // fine by itself.
    QTest::newRow("screen as text")
        << QVariantMap { { "screen-width", "1024" }, { "screen-height", "nan" } } << fallback
        << none;
    // Fractions are rounded, not cut: 1279.6 becomes 1280 and 719.6 becomes 720.
    QTest::newRow("screen fractions")
        << QVariantMap { { "screen-width", 1279.6 }, { "screen-height", 719.6 } }
        << QSize(1280, 720) << none;
    QTest::newRow("android-sdk beyond")
        << QVariantMap { { "android-sdk", Q_INT64_C(1) << 40 } } << fallback << QVariant(1000);
    // The low 32 bits of this value are 17, a believable version. The cap of 1000 shows that the
    // full number was judged.
    QTest::newRow("android-sdk 2^32 + 17")
        << QVariantMap { { "android-sdk", (Q_INT64_C(1) << 32) + 17 } } << fallback
        << QVariant(1000);
    // The text inf does not count as a number, so the platform entries are used just as if
    // android-sdk were missing.
    QTest::newRow("android-sdk text inf") << QVariantMap { { "android-sdk", "inf" },
        { "platform", "android" }, { "platform-version", 16 } }
                                          << fallback << QVariant(16);
    // Negative values end at 0, and the client remains an Android one.
    QTest::newRow("platform-version below int")
        << QVariantMap { { "platform", "android" }, { "platform-version", -1e300 } } << fallback
        << QVariant(0);
    QTest::newRow("platform-version beyond")
        << QVariantMap { { "platform", "android" }, { "platform-version", 1e300 } } << fallback
        << QVariant(1000);
}

void TestProcAuth::clampsClientNumbers()
{
    QFETCH(QVariantMap, facts);
    QFETCH(QSize, screen);
    QFETCH(QVariant, android);

    const QByteArray id = login("a|b", facts);
    QCOMPARE(id.size(), 16);
    const QSharedPointer<TaroNetSession> session = m_server->session(id);
    QVERIFY(session);
    QCOMPARE(session->property("screen-size").toSize(), screen);
    QCOMPARE(session->property("platform-android"), android);
}

void TestProcAuth::clampsProtocolVersions_data()
{
    QTest::addColumn<QVariantMap>("versions");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("clientVersion");

    // Cut to 32 bits this would be 10, which is an accepted version, so it must be compared or
    // clamped at full size. The last column is not read in rows that expect an error.
    QTest::newRow("2^32 + 10 is no 10")
        << QVariantMap { { "protocol-version", (Q_INT64_C(1) << 32) + 10 } } << "err.protocol.new"
        << 0;
    QTest::newRow("beyond every number")
        << QVariantMap { { "protocol-version", 1e300 } } << "err.protocol.new" << 0;
    // A number far below the range is too old; unlike 0 or unreadable text it does not lead to
    // another entry being tried.
    QTest::newRow("below every number")
        << QVariantMap { { "protocol-version", -1e300 } } << "err.protocol.old" << 0;
    QTest::newRow("text nan, version fallback")
        << QVariantMap { { "protocol-version", "nan" }, { "version", 12 } } << "" << 12;
    // Rounds to 35 and is therefore current.
    QTest::newRow("fraction") << QVariantMap { { "protocol-version", 34.6 } } << "" << 35;
    // With the check switched off the value is still stored as an int, so 1e300 ends at INT_MAX.
    QTest::newRow("ignored, beyond")
        << QVariantMap { { "protocol-version", 1e300 }, { "ignore-protocol-version", true } } << ""
        << INT_MAX;
}

void TestProcAuth::clampsProtocolVersions()
{
    QFETCH(QVariantMap, versions);
    QFETCH(QString, error);
    QFETCH(int, clientVersion);

    QVariantMap reply;
    const QByteArray id = login("a|b", versions, &reply);
    QCOMPARE(reply.value("error").toString(), error);
    // A refused login has no id to look up, so the session checks apply to accepted rows only.
    if (!error.isEmpty())
        return;
    const QSharedPointer<TaroNetSession> session = m_server->session(id);
    QVERIFY(session);
    QCOMPARE(session->property("client-version").toInt(), clientVersion);
}

void TestProcAuth::loginWaitGrowsWithFailures_data()
{
    QTest::addColumn<int>("failures");
    QTest::addColumn<qint64>("wait");

    // Up to four failures cost nothing.
    for (int failures = 0; failures < 5; ++failures)
        QTest::addRow("%d", failures) << failures << qint64(0);
    // The fifth failure starts at 1000 ms and each further one doubles it: 2000 at 6, 16000 at 9.
    // Ten would give 32000 and is cut to 30000.
    QTest::newRow("5") << 5 << qint64(1000);
    QTest::newRow("6") << 6 << qint64(2000);
    QTest::newRow("9") << 9 << qint64(16000);
    QTest::newRow("10") << 10 << qint64(30000);
    // The largest count must end at the limit as well, without the doubling overflowing.
    QTest::newRow("int max") << INT_MAX << qint64(30000);
}

void TestProcAuth::loginWaitGrowsWithFailures()
{
    QFETCH(int, failures);
    QFETCH(qint64, wait);
    QCOMPARE(TaroLoginThrottle::waitAfter(failures), wait);
}

void TestProcAuth::throttlesFailedLoginsWithoutCheckingThem()
{
    setAccounts(true);
    QVariantMap reply;
    // A failure or two of a user who then gets it right costs nothing.
    for (int i = 0; i < 4; ++i)
        QVERIFY(login(i % 2 ? "alice\twrong" : "mallory\tsecret").isEmpty());
    // A success clears the four failures of this address. Otherwise the first failure of the next
    // loop would be the fifth and the rest of that loop would no longer be checked.
    QVERIFY(!login("alice\tsecret").isEmpty());

    // All five are still checked and answered with their own errors, since the wait only begins
    // after the fifth.
    for (int i = 0; i < 5; ++i) {
        QVERIFY(login(i % 2 ? "alice\twrong" : "mallory\tsecret", QVariantMap(), &reply).isEmpty());
        QCOMPARE(reply.value("error").toString(),
            QLatin1String(i % 2 ? "err.auth.invalid.pass" : "err.auth.invalid.user"));
    }

    // The right password is not even looked at while the address waits, and the answers keep
    // the codes clients know.
    QVERIFY(login("alice\tsecret", QVariantMap(), &reply).isEmpty());
    QCOMPARE(reply.value("error").toString(), QStringLiteral("err.auth.invalid.pass"));
    QVERIFY(!reply.contains("token"));
    QVERIFY(reply.contains("server-name"));
    // Nor is the name: an unknown one gets the same answer.
    QVERIFY(login("mallory\tsecret", QVariantMap(), &reply).isEmpty());
    QCOMPARE(reply.value("error").toString(), QStringLiteral("err.auth.invalid.pass"));
    // Splitting comes before the throttle: malformed credentials get their usual error even during
    // the wait.
    QVERIFY(login("alice\tsecret\textra", QVariantMap(), &reply).isEmpty());
    QCOMPARE(reply.value("error").toString(), QStringLiteral("err.auth.required"));
    // The wait after five failures is 1000 ms, so at 999 the right password is still refused.
    m_now += 999;
    QVERIFY(login("alice\tsecret", QVariantMap(), &reply).isEmpty());
    QCOMPARE(reply.value("error").toString(), QStringLiteral("err.auth.invalid.pass"));

    // Refused attempts did not add to the wait; once it is over, a right login clears it all.
    m_now += 1;
    QVERIFY(!login("alice\tsecret").isEmpty());
    // Four more failures and then a success show that the count restarted. Had it stayed at 5, the
    // first of these would have been the sixth and started a wait of 2000 ms.
    for (int i = 0; i < 4; ++i)
        QVERIFY(login("alice\twrong").isEmpty());
    QVERIFY(!login("alice\tsecret").isEmpty());
}

void TestProcAuth::throttleWaitGrowsToItsLimit()
{
    setAccounts(true);
    // Same name and same address each time, so both counts rise together and ask for the same
    // wait.
    for (int i = 0; i < 5; ++i)
        QVERIFY(login("alice\twrong").isEmpty());
    // These are the waits after 5, 6 and so on up to 11 failures. The attempt one millisecond
    // early is refused unchecked and must not add to the count, or the next wait would be longer
    // than listed.
    for (const qint64 wait : { 1000, 2000, 4000, 8000, 16000, 30000, 30000 }) {
        m_now += wait - 1;
        QVERIFY(login("alice\tsecret").isEmpty());
        m_now += 1;
        // Checked again, and wrong again: the next wait is longer.
        QVERIFY(login("alice\twrong").isEmpty());
    }
    m_now += 30000;
    QVERIFY(!login("alice\tsecret").isEmpty());
}

QVariantMap TestProcAuth::loginFrom(const QString &address, const QString &credentials)
{
    TaroNetTest::RawClient client;
    // Binding before connecting sets the address the server sees as the peer. The system must
    // allow binding to the 127.0.0.x address asked for; if that or the connection fails, the
    // result is an empty map.
    if (!client.socket().bind(QHostAddress(address)) || !client.connectTo(m_port))
        return QVariantMap();
    // Sends the same request as login() does, but returns the whole reply map, so the token in it
    // is still sealed.
    const QByteArray body = TaroJson::toJson(loginRequest(credentials));
    TaroNetTest::Reply reply;
    if (!client.send(TaroProcTest::requestBytes("POST", "/proc/auth", body, {}))
        || !client.readReply(&reply) || reply.status != 200)
        return QVariantMap();
    return TaroJson::fromJson(TaroProcTest::replyBody(reply)).toMap();
}

void TestProcAuth::throttleKeepsToOneAddress()
{
    setAccounts(true);
    // Each name fails once only: the address alone is held back.
    for (int i = 0; i < 5; ++i)
        QVERIFY(login(QStringLiteral("guess%1\twrong").arg(i)).isEmpty());
    QVERIFY(login("alice\tsecret").isEmpty());

    // A fresh address with the right password gets in, which shows that neither the name alice nor
    // the server as a whole is held back.
    const QVariantMap reply = loginFrom("127.0.0.2", "alice\tsecret");
    QVERIFY2(reply.contains("token"), qPrintable(reply.value("error").toString()));
    // Its success does not clear the address that failed.
    QVERIFY(login("alice\tsecret").isEmpty());
}

void TestProcAuth::throttleForgetsOldFailures()
{
    setAccounts(true);
    for (int i = 0; i < 4; ++i)
        QVERIFY(login("alice\twrong").isEmpty());
    // Exactly the forget time is enough. If the four failures still counted, the next one would be
    // the fifth and the right password after it would have to wait 1000 ms.
    m_now += TaroLoginThrottle::kForgetAfter;
    // Counted from 1 again: no wait after it.
    QVERIFY(login("alice\twrong").isEmpty());
    QVERIFY(!login("alice\tsecret").isEmpty());
}

void TestProcAuth::throttledAttemptsAnswerAlike_data()
{
    QTest::addColumn<bool>("byName");
    QTest::addColumn<QString>("credentials");

    // Held back by its address (five names failed from it) or by its name (five failures of
    // "alice" or of "mallory", each from another address).
    for (const bool byName : { false, true }) {
        const char *held = byName ? "name" : "address";
        QTest::addRow("%s, right password", held) << byName << "alice\tsecret";
        QTest::addRow("%s, wrong password", held) << byName << "alice\twrong";
        QTest::addRow("%s, unknown name", held) << byName << "mallory\tsecret";
    }
}

void TestProcAuth::throttledAttemptsAnswerAlike()
{
    QFETCH(bool, byName);
    QFETCH(QString, credentials);
    setAccounts(true);
    // The part before the TAB is the name, used both to collect failures for it and to build the
    // expected log line.
    const QString name = credentials.section('\t', 0, 0);
    for (int i = 0; i < TaroLoginThrottle::kFreeFailures; ++i) {
        if (byName) {
            const QVariantMap reply
                = loginFrom(QStringLiteral("127.0.0.%1").arg(10 + i), name + "\twrong");
            QVERIFY(reply.contains("error"));
        } else {
            QVERIFY(login(QStringLiteral("guess%1\twrong").arg(i)).isEmpty());
        }
    }

    // Created after the preparing failures, so that their log lines do not mix with the single one
    // expected here.
    TaroRecordingLogger log;
    QVariantMap reply;
    QVERIFY(login(credentials, QVariantMap(), &reply).isEmpty());
    // One answer whatever the name and password, and nothing of them was looked at.
    QCOMPARE(reply.value("error").toString(), QStringLiteral("err.auth.invalid.pass"));
    QVERIFY(!reply.contains("token"));
    QVERIFY(reply.contains("server-name"));
    QCOMPARE(log.messages("proc-auth"),
        QStringList { QStringLiteral("user '%1' login refused from 127.0.0.1: too many failures, "
                                     "not checked")
                          .arg(name) });

    // Once the wait is over the credentials are checked again.
    m_now += TaroLoginThrottle::kFirstWait;
    const QByteArray id = login(credentials, QVariantMap(), &reply);
    // Only the right password gets a session now, while the unknown name gets its own error again,
    // in contrast to the uniform answer during the wait.
    QCOMPARE(id.isEmpty(), credentials != "alice\tsecret");
    if (credentials == "mallory\tsecret")
        QCOMPARE(reply.value("error").toString(), QStringLiteral("err.auth.invalid.user"));
}

void TestProcAuth::throttlesNameFromEveryAddress()
{
    setAccounts(true);
    // Guessing one account from many addresses: each address fails once only.
    for (int i = 0; i < TaroLoginThrottle::kFreeFailures; ++i) {
        const QVariantMap reply = loginFrom(
            QStringLiteral("127.0.0.%1").arg(20 + i), QStringLiteral("alice\tguess%1").arg(i));
        QCOMPARE(reply.value("error").toString(), QStringLiteral("err.auth.invalid.pass"));
    }
    // The sixth address is not even checked, nor is the owner's right password.
    QVERIFY(!loginFrom("127.0.0.30", "alice\tsecret").contains("token"));
    QVERIFY(login("alice\tsecret").isEmpty());
    // Other accounts are not held back by it.
    QVERIFY(loginFrom("127.0.0.30", "bob\t").contains("token"));

    // The wait grows with every failure checked, wherever it comes from.
    m_now += TaroLoginThrottle::kFirstWait;
    // An error alone does not show whether this attempt was checked; the longer wait tested next
    // does, since only a checked failure lengthens it.
    QVERIFY(loginFrom("127.0.0.31", "alice\twrong").contains("error"));
    // This was the sixth failure, so the wait is now 2000 ms and 1999 is still too early.
    m_now += TaroLoginThrottle::waitAfter(TaroLoginThrottle::kFreeFailures + 1) - 1;
    QVERIFY(login("alice\tsecret").isEmpty());
    m_now += 1;
    // A right password once the wait is over clears the name.
    QVERIFY(!login("alice\tsecret").isEmpty());
    // One failure short of a wait. Since the success above cleared the name, the right password is
    // accepted directly afterwards.
    for (int i = 0; i < TaroLoginThrottle::kFreeFailures - 1; ++i)
        QVERIFY(loginFrom("127.0.0.32", "alice\twrong").contains("error"));
    QVERIFY(!login("alice\tsecret").isEmpty());
}

void TestProcAuth::logsEveryRefusedLogin_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("credentials");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("line");

    QTest::newRow("unknown name") << "127.0.0.1"
                                  << "mallory\tsecret"
                                  << "err.auth.invalid.user"
                                  << "user 'mallory' login refused from 127.0.0.1: no such user";
    QTest::newRow("wrong password") << "127.0.0.2"
                                    << "alice\twrong"
                                    << "err.auth.invalid.pass"
                                    << "user 'alice' login refused from 127.0.0.2: wrong password";
    // An empty name is well formed, so with accounts present it is looked up, not found, and
    // logged as an empty pair of quotes.
    QTest::newRow("empty name") << "127.0.0.3"
                                << "\tsecret"
                                << "err.auth.invalid.user"
                                << "user '' login refused from 127.0.0.3: no such user";
    QTest::newRow("right password") << "127.0.0.4"
                                    << "alice\tsecret"
                                    << ""
                                    << "";
}

void TestProcAuth::logsEveryRefusedLogin()
{
    QFETCH(QString, address);
    QFETCH(QString, credentials);
    QFETCH(QString, error);
    QFETCH(QString, line);
    setAccounts(true);
    TaroRecordingLogger log;
    // Both ways send the same login request; the second one binds the client to the address
    // expected in the log line.
    const QVariantMap reply = address == "127.0.0.1"
        ? TaroProcTest::command(m_port, "/proc/auth", loginRequest(credentials))
        : loginFrom(address, credentials);
    QCOMPARE(reply.value("error").toString(), error);
    QList<TaroRecordingLogger::Record> refusals;
    for (const TaroRecordingLogger::Record &record : log.records()) {
        // Refusals are logged as warnings. Filtering by tag and level keeps the line of a
        // successful login out of the count.
        if (record.tag == "proc-auth" && record.level == TaroLogWarning)
            refusals.append(record);
    }
    if (line.isEmpty()) {
        QVERIFY(refusals.isEmpty());
        return;
    }
    // One refused login must give exactly one warning, not one for each check it passes through.
    QCOMPARE(refusals.size(), 1);
    QCOMPARE(refusals.first().message, line);
}

TARO_TEST_MAIN(TestProcAuth)
#include "tst_procauth.moc"
