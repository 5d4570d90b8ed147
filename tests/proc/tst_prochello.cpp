/*
 * Checks the hello command, the handshake in which a client proves itself with a magic sealed for
 * the action, states its protocol version and receives the server's facts and a token holding the
 * handshake key. Requests come from a helper that builds a valid hello, which each test then
 * changes in one respect. The magic is judged before anything else, so a bad one gets no facts,
 * while a wrong version still does. The server and the user registry are shared, and the test of
 * the first key must run before any other request.
 */
#include "core/tarojson.h"
#include "core/tarorsakey.h"
#include "library/tarouserregistry.h"
#include "net/taronetserver.h"
#include "proc/taroprochandler.h"
#include "proc/taroprochello.h"
#include "support/taronettestclient.h"
#include "support/taroproctestclient.h"
#include "support/tarotestenv.h"

#include <QtTest>

using TaroNetTest::Reply;

class TestProcHello : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    // Runs first: nothing in this process may have made the handshake key before it.
    void concurrentFirstHellosShareOneKey();

    void testsProtocolVersion_data();
    void testsProtocolVersion();
    void refusesMagicNotSealedForHello_data();
    void refusesMagicNotSealedForHello();
    void refusesOtherActions();
    void tellsWhetherAccountsAreNeeded();
    void leavesOutEmptyServerVersion();
    void returnsTheSameTokenEveryTime();

private:
    QVariantMap hello(const QVariantMap &extra = QVariantMap());

    TaroUserRegistry *m_users = nullptr;
    TaroNetServer *m_server = nullptr;
    int m_port = 0;
};

void TestProcHello::initTestCase()
{
    m_users = new TaroUserRegistry(this);
    m_server = new TaroNetServer(8888, 20, this);
    // Set so that "server-version" shows up in the replies; leavesOutEmptyServerVersion() uses a
    // second server without it.
    m_server->setServerVersion(QStringLiteral("3.6.1"));
    m_server->registerHandler(QSharedPointer<TaroNetHandler>(
        new TaroProcHello(QRegularExpression(QStringLiteral("/proc/hello")), m_users)));
    m_port = TaroNetTest::startServer(m_server);
    QVERIFY(m_port > 0);
}

void TestProcHello::cleanupTestCase()
{
    QVERIFY(TaroNetTest::stopServer(m_server));
}

QVariantMap TestProcHello::hello(const QVariantMap &extra)
{
    // Sends a hello that is valid unless the extra fields make it otherwise, and returns the
    // parsed reply.
    return TaroProcTest::command(m_port, "/proc/hello", TaroProcTest::helloRequest(extra));
}

void TestProcHello::concurrentFirstHellosShareOneKey()
{
    const int count = 4;
    const QByteArray request = TaroProcTest::requestBytes(
        "POST", "/proc/hello", TaroJson::toJson(TaroProcTest::helloRequest()), {});
    // Every connection holds its request but the last byte, then all last bytes go together.
    std::vector<std::unique_ptr<TaroNetTest::RawClient>> clients;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<TaroNetTest::RawClient>());
        QVERIFY(clients.back()->connectTo(m_port));
        // The command cannot start on a body that lacks a byte, so all four requests wait at the
        // same point while the connections are made.
        QVERIFY(clients.back()->send(request.left(request.size() - 1)));
    }
    // Nothing is read between these writes, so the requests become whole as close together as
    // possible and compete to make the key.
    for (auto &client : clients)
        client->socket().write(request.right(1));
    QStringList tokens;
    for (auto &client : clients) {
        Reply reply;
        // The wait is long because the first hello has to make the key before any reply can come.
        QVERIFY(client->readReply(&reply, 30000));
        QCOMPARE(reply.status, 200);
        const QVariantMap map = TaroJson::fromJson(reply.body).toMap();
        QVERIFY2(!map.contains("error"), qPrintable(map.value("error").toString()));
        tokens << map.value("token").toString();
    }
    // A token holds the key, so two keys made side by side would show up as different tokens.
    for (const QString &token : tokens)
        QCOMPARE(token, tokens.first());

    const auto handshake = TaroProcTest::openHelloToken(tokens.first());
    QVERIFY(handshake);
    // This handler serves no requests. It only gives access to the shared key, to show that the
    // token holds that key and not one of hello's own.
    TaroProcHandler base(QRegularExpression(QStringLiteral("/unused")));
    QCOMPARE(handshake->modulusHex(), base.rsaKey()->modulusHex());
}

void TestProcHello::testsProtocolVersion_data()
{
    QTest::addColumn<QVariantMap>("request");
    QTest::addColumn<QString>("error");

    // An invalid variant marks a field that the request must not have, which is different from
    // sending 0 or an empty value.
    const QVariant absent;
    QTest::newRow("neither version")
        << QVariantMap { { "protocol-version", absent } } << QStringLiteral("err.protocol.old");
    QTest::newRow("3") << QVariantMap { { "protocol-version", 3 } }
                       << QStringLiteral("err.protocol.old");
    // 4 and 35 are the ends of the accepted range: 3 is too old and 36 too new.
    QTest::newRow("4") << QVariantMap { { "protocol-version", 4 } } << QString();
    QTest::newRow("35") << QVariantMap { { "protocol-version", 35 } } << QString();
    QTest::newRow("36") << QVariantMap { { "protocol-version", 36 } }
                        << QStringLiteral("err.protocol.new");
    QTest::newRow("100") << QVariantMap { { "protocol-version", 100 } }
                         << QStringLiteral("err.protocol.new");
    // The flag lifts both limits and also excuses a missing version, but only when it is true.
    QTest::newRow("100, ignored") << QVariantMap { { "protocol-version", 100 },
        { "ignore-protocol-version", true } }
                                  << QString();
    QTest::newRow("neither, ignored")
        << QVariantMap { { "protocol-version", absent }, { "ignore-protocol-version", true } }
        << QString();
    QTest::newRow("3, ignore false")
        << QVariantMap { { "protocol-version", 3 }, { "ignore-protocol-version", false } }
        << QStringLiteral("err.protocol.old");
    // "version" stands in when "protocol-version" is missing, 0 or not a number, and has to keep
    // to the same limits.
    QTest::newRow("version 10 alone")
        << QVariantMap { { "protocol-version", absent }, { "version", 10 } } << QString();
    QTest::newRow("protocol-version 0, version 10")
        << QVariantMap { { "protocol-version", 0 }, { "version", 10 } } << QString();
    QTest::newRow("protocol-version not a number, version 10")
        << QVariantMap { { "protocol-version", "many" }, { "version", 10 } } << QString();
    // A usable "protocol-version" decides alone: 36 is refused although the 10 beside it would
    // pass.
    QTest::newRow("protocol-version wins over version") << QVariantMap { { "protocol-version", 36 },
        { "version", 10 } } << QStringLiteral("err.protocol.new");
    QTest::newRow("version 2 alone") << QVariantMap { { "protocol-version", absent },
        { "version", 2 } } << QStringLiteral("err.protocol.old");
}

void TestProcHello::testsProtocolVersion()
{
    QFETCH(QVariantMap, request);
    QFETCH(QString, error);

    QVariantMap extra;
    for (auto it = request.cbegin(); it != request.cend(); ++it) {
        if (it.value().isValid())
            extra.insert(it.key(), it.value());
    }
    QVariantMap sent = TaroProcTest::helloRequest(extra);
    // Leaving the field out of the extras is not enough, as the helper's request may bring a
    // version of its own.
    if (!request.value("protocol-version").isValid() && request.contains("protocol-version"))
        sent.remove("protocol-version");
    const QVariantMap reply = TaroProcTest::command(m_port, "/proc/hello", sent);

    QCOMPARE(reply.value("error").toString(), error);
    // A token comes exactly when there is no error, so a refused client gets none.
    QCOMPARE(reply.contains("token"), error.isEmpty());
    // The facts go to refused clients too.
    QCOMPARE(reply.value("server-name").toString(), m_server->serverName());
    QCOMPARE(reply.value("server-access").toString(), QStringLiteral("public"));
    QCOMPARE(reply.value("server-version").toString(), QStringLiteral("3.6.1"));
    QCOMPARE(reply.value("server-protocol-version").toInt(), 35);
    QVERIFY(!reply.contains("magic"));
    // Whatever the request added must come back unchanged, in refused replies as well.
    for (auto it = extra.cbegin(); it != extra.cend(); ++it)
        QCOMPARE(reply.value(it.key()), it.value());
    if (error.isEmpty())
        QVERIFY(TaroProcTest::openHelloToken(reply.value("token").toString()));
}

void TestProcHello::refusesMagicNotSealedForHello_data()
{
    QTest::addColumn<QVariant>("magic");

    const auto daemon = TaroProcTest::daemonPublicKey();
    TaroRsaKey stranger;
    // A freshly made key stands for a client that sealed its magic for some other server.
    stranger.generate();
    QTest::newRow("missing") << QVariant();
    QTest::newRow("empty") << QVariant(QString());
    // Readable text naming the right action is still refused, because it was not sealed with the
    // daemon's key.
    QTest::newRow("not sealed") << QVariant(QStringLiteral("1234|hello|2026-01-01T10:00:00+0000"));
    QTest::newRow("sealed for login") << QVariant(daemon->makeMagicToken("login"));
    // The action inside the magic is compared with its case, so "HELLO" does not do for "hello".
    QTest::newRow("sealed for HELLO") << QVariant(daemon->makeMagicToken("HELLO"));
    QTest::newRow("another key") << QVariant(stranger.makeMagicToken("hello"));
}

void TestProcHello::refusesMagicNotSealedForHello()
{
    QFETCH(QVariant, magic);
    QVariantMap request = TaroProcTest::helloRequest();
    request.remove("magic");
    // The "missing" row holds an invalid variant and sends no magic field; the "empty" row does
    // send one.
    if (magic.isValid())
        request.insert("magic", magic);

    const QVariantMap reply = TaroProcTest::command(m_port, "/proc/hello", request);
    // The expected reply is the request without its magic and with the error added, since the
    // magic is never sent back.
    request.remove("magic");
    request.insert("error", "err.magic");
    // Nothing ran: no facts, no token.
    QCOMPARE(reply, request);
}

void TestProcHello::refusesOtherActions()
{
    QVariantMap request = TaroProcTest::helloRequest();
    request.insert("action", "greet");
    // The magic is sealed for "greet" to match the action. With the one for "hello" the request
    // would fail on the magic, and the unknown action would never be judged.
    request.insert("magic", TaroProcTest::daemonPublicKey()->makeMagicToken("greet"));
    const QVariantMap reply = TaroProcTest::command(m_port, "/proc/hello", request);
    QCOMPARE(reply.value("error").toString(), QStringLiteral("err.action"));
    QVERIFY(!reply.contains("token"));
}

void TestProcHello::tellsWhetherAccountsAreNeeded()
{
    // The access is worked out anew for each hello: the first account makes the server private,
    // and removing the last makes it public again.
    QCOMPARE(hello().value("server-access").toString(), QStringLiteral("public"));
    QVERIFY(!m_users->createUser(QStringLiteral("alice"), QStringLiteral("secret")).isNull());
    QCOMPARE(hello().value("server-access").toString(), QStringLiteral("private"));
    // This also leaves the shared registry empty, as the tests that expect "public" need it.
    QVERIFY(m_users->removeUser(QStringLiteral("alice")));
    QCOMPARE(hello().value("server-access").toString(), QStringLiteral("public"));
}

void TestProcHello::leavesOutEmptyServerVersion()
{
    // A server of its own, because the shared one has a version set. It lives on the stack and is
    // stopped before the function ends.
    TaroNetServer server(8888, 4);
    server.registerHandler(QSharedPointer<TaroNetHandler>(
        new TaroProcHello(QRegularExpression(QStringLiteral("/proc/hello")), m_users)));
    const int port = TaroNetTest::startServer(&server);
    QVERIFY(port > 0);
    const QVariantMap reply
        = TaroProcTest::command(port, "/proc/hello", TaroProcTest::helloRequest());
    QVERIFY(reply.contains("token"));
    QVERIFY(!reply.contains("server-version"));
    QVERIFY(TaroNetTest::stopServer(&server));
}

void TestProcHello::returnsTheSameTokenEveryTime()
{
    const QVariantMap first = hello();
    // A different protocol version shows that the token does not depend on what the client sent.
    const QVariantMap second = hello({ { "protocol-version", 4 } });
    QVERIFY(!first.value("token").toString().isEmpty());
    QCOMPARE(second.value("token"), first.value("token"));
    const auto key = TaroProcTest::openHelloToken(first.value("token").toString());
    QVERIFY(key);
    // 128 hexadecimal digits of 4 bits each are a modulus of 512 bits.
    QCOMPARE(key->modulusHex().size(), 128);
}

TARO_TEST_MAIN(TestProcHello)
#include "tst_prochello.moc"
