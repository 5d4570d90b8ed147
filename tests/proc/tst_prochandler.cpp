/*
 * Drives the request and reply cycle that proc commands share through a live server: methods and
 * status codes, body reading and its limits, gzip both ways, the error and magic fields, sessions
 * and the handshake key. TestCommand gives each test a predictable action to call and counts its
 * runs, so a test can also prove that a request never reached the command. Helper calls send
 * well-formed requests, while raw sockets are used where the bytes, their timing or a broken
 * connection matter. One server serves all the tests, so a test that changes its settings has to
 * put them back.
 */
#include "core/tarogzip.h"
#include "core/tarojson.h"
#include "core/tarorsakey.h"
#include "library/tarouserregistry.h"
#include "net/taronetrequest.h"
#include "net/taronetserver.h"
#include "net/taronetserverloop.h"
#include "net/tarostreamserver.h"
#include "proc/taroprochandler.h"
#include "proc/taroprochello.h"
#include "proc/taroprockeys.h"
#include "support/taronettestclient.h"
#include "support/taroproctestclient.h"
#include "support/tarotestenv.h"

#include <QtTest>

using TaroNetTest::Reply;
using TaroProcTest::Headers;

namespace {

// A command for the cycle's own behaviour: "pad" makes a reply of exactly "size" bytes,
// "fail" sets its own error, "decline" handles nothing, "whoami" checks the session.
class TestCommand : public TaroProcHandler
{
public:
    TestCommand()
        : TaroProcHandler(QRegularExpression(QStringLiteral("/proc/test")))
    {
    }

    bool handleAction(const QUrl &url, const QString &action, QVariantMap &map) override
    {
        // Counted before the action is looked at, so a declined action counts too. Tests compare
        // the count before and after a request that must not get this far.
        ++runs;
        if (action == QLatin1String("pad")) {
            const int size = map.value(QStringLiteral("size")).toInt();
            // The empty "pad" goes in before measuring, so that its key and quotes are already
            // counted and each 'p' then adds exactly one byte. For size 1536 the bare reply
            // {"action":"pad","pad":"","size":1536} has 37 bytes, so 1499 letters are added.
            map.insert(QStringLiteral("pad"), QStringLiteral(""));
            // Replies never carry the magic, so it must not be part of the measured size.
            map.remove(TaroProc::kKeyMagic);
            const int bare = TaroJson::toJson(map).size();
            // A size below the bare reply gives no letters rather than a negative count; the reply
            // is then longer than asked for.
            map.insert(QStringLiteral("pad"), QString(qMax(0, size - bare), QLatin1Char('p')));
            return true;
        }
        if (action == QLatin1String("fail")) {
            map.insert(TaroProc::kKeyError, QStringLiteral("err.test"));
            return false;
        }
        if (action == QLatin1String("url")) {
            map.insert(QStringLiteral("url"), url.toString());
            return true;
        }
        // No error is set here when the session is null, yet refusesMissingOrUnknownSession()
        // expects one that tells a missing session from an unknown one.
        if (action == QLatin1String("whoami"))
            return !checkSession(map).isNull();
        // Returning false with no error in the map is what "declines" means; the client then gets
        // err.action.
        return false;
    }

    // Atomic because requests raise it while the test reads it, with no lock between them.
    std::atomic<int> runs { 0 };
};

} // namespace

class TestProcHandler : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void answersHttpLevel_data();
    void answersHttpLevel();
    void expandsOnlyExactGzipEncoding();
    void echoesRequestAlreadyHoldingError();
    void neverRepliesWithMagic();
    void passesRequestUrlToCommand();
    void keyedCommandWithoutActionIsRefusedAsMagic();
    void compressesOnlyLongRepliesForAcceptingClients_data();
    void compressesOnlyLongRepliesForAcceptingClients();
    void readsBodyArrivingInParts_data();
    void readsBodyArrivingInParts();
    void refusesBodyNotWholeByItsDeadline_data();
    void refusesBodyNotWholeByItsDeadline();
    void survivesClientLeavingMidBody();
    void refusesOversizedBodies_data();
    void refusesOversizedBodies();
    void acceptsBodyOfExactlyTheCap();
    void refusesMissingOrUnknownSession_data();
    void refusesMissingOrUnknownSession();
    void makesHandshakeKeyOnceForAllHandlers();

private:
    QSharedPointer<TestCommand> m_command;
    TaroUserRegistry *m_users = nullptr;
    TaroStreamServer *m_server = nullptr;
    int m_port = 0;
};

void TestProcHandler::initTestCase()
{
    m_users = new TaroUserRegistry(this);
    // The daemon's server: it lets only GET, HEAD and POST through to handlers.
    m_server = new TaroStreamServer(8888, 20, this);
    // A loopback address keeps the pin service from being looked for outside this machine.
    m_server->setPinServiceUrl(QUrl(QStringLiteral("http://127.0.0.1:1/proc")));
    m_command.reset(new TestCommand);
    m_server->registerHandler(m_command);
    // TestCommand answers without a magic. The hello command stands beside it for the test of a
    // command that demands one.
    m_server->registerHandler(QSharedPointer<TaroNetHandler>(
        new TaroProcHello(QRegularExpression(QStringLiteral("/proc/hello")), m_users)));
    m_port = TaroNetTest::startServer(m_server);
    QVERIFY(m_port > 0);
}

void TestProcHandler::cleanupTestCase()
{
    QVERIFY(TaroNetTest::stopServer(m_server));
}

void TestProcHandler::answersHttpLevel_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QByteArray>("allow");

    // GET and HEAD reach the handler and get a bare 406, unlike a POST that cannot be parsed,
    // whose 406 carries a text.
    QTest::newRow("GET") << QByteArray("GET") << QByteArray() << 406 << QByteArray()
                         << QByteArray();
    QTest::newRow("PUT") << QByteArray("PUT") << QByteArray("{}") << 405 << QByteArray()
                         << QByteArray("OPTIONS,HEAD,GET,POST");
    QTest::newRow("HEAD") << QByteArray("HEAD") << QByteArray() << 406 << QByteArray()
                          << QByteArray();
    // Method names are case-sensitive, so "post" is refused as an unknown method just like PUT,
    // with the list of allowed ones.
    QTest::newRow("lower-case post") << QByteArray("post") << QByteArray("{}") << 405
                                     << QByteArray() << QByteArray("OPTIONS,HEAD,GET,POST");
    QTest::newRow("empty body") << QByteArray("POST") << QByteArray() << 406
                                << QByteArray("JSON Parse Error") << QByteArray();
    QTest::newRow("blank body") << QByteArray("POST") << QByteArray(" \r\n ") << 406
                                << QByteArray("JSON Parse Error") << QByteArray();
    QTest::newRow("not JSON") << QByteArray("POST") << QByteArray("action=pad") << 406
                              << QByteArray("JSON Parse Error") << QByteArray();
    // An array is valid JSON, so it passes the parser but gives no fields. It ends as a missing
    // action with status 200, the same as an empty object.
    QTest::newRow("array") << QByteArray("POST") << QByteArray("[]") << 200
                           << QByteArray("{\"error\":\"err.action\"}") << QByteArray();
    QTest::newRow("empty object") << QByteArray("POST") << QByteArray("{}") << 200
                                  << QByteArray("{\"error\":\"err.action\"}") << QByteArray();
    QTest::newRow("empty action") << QByteArray("POST") << QByteArray("{\"action\":\"\"}") << 200
                                  << QByteArray("{\"action\":\"\",\"error\":\"err.action\"}")
                                  << QByteArray();
    // The replies can be written out as exact text because a QVariantMap keeps its keys sorted:
    // "error" lands between "action" and "n", not at the end.
    QTest::newRow("unknown action")
        << QByteArray("POST") << QByteArray("{\"action\":\"dance\",\"n\":1}") << 200
        << QByteArray("{\"action\":\"dance\",\"error\":\"err.action\",\"n\":1}") << QByteArray();
    QTest::newRow("command's own error")
        << QByteArray("POST") << QByteArray("{\"action\":\"fail\"}") << 200
        << QByteArray("{\"action\":\"fail\",\"error\":\"err.test\"}") << QByteArray();
}

void TestProcHandler::answersHttpLevel()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QByteArray, reply);
    QFETCH(QByteArray, allow);

    const Reply answer = TaroProcTest::send(m_port, method, "/proc/test", body);
    QCOMPARE(answer.status, status);
    QCOMPARE(answer.body, reply);
    if (status == 200)
        QCOMPARE(answer.header("Content-Type"), QByteArray("application/json"));
    if (status == 406)
        QCOMPARE(answer.statusLine, QByteArray("HTTP/1.1 406 Not Acceptable"));
    // A missing header reads as empty, so this also checks that only the 405 rows have an Allow
    // header.
    QCOMPARE(answer.header("Allow"), allow);
}

void TestProcHandler::expandsOnlyExactGzipEncoding()
{
    const QByteArray json("{\"action\":\"url\",\"n\":7}");
    const QByteArray packed = gzipCompress(json.constData(), json.size());

    Reply reply = TaroProcTest::send(
        m_port, "POST", "/proc/test", packed, { { "Content-Encoding", "gzip" } });
    QCOMPARE(reply.status, 200);
    // Getting "n" back proves that the packed body was expanded and parsed, not merely accepted.
    const QVariantMap map = TaroJson::fromJson(reply.body).toMap();
    QCOMPARE(map.value("n").toInt(), 7);
    QVERIFY(!map.contains("error"));

    // The encoding's name is matched exactly. With "GZIP" the body is not expanded, and packed
    // bytes are no JSON.
    reply = TaroProcTest::send(
        m_port, "POST", "/proc/test", packed, { { "Content-Encoding", "GZIP" } });
    QCOMPARE(reply.status, 406);
    QCOMPARE(reply.body, QByteArray("JSON Parse Error"));

    // Plain JSON announced as gzip does not expand and is refused the same way.
    reply = TaroProcTest::send(
        m_port, "POST", "/proc/test", json, { { "Content-Encoding", "gzip" } });
    QCOMPARE(reply.status, 406);
    QCOMPARE(reply.body, QByteArray("JSON Parse Error"));
}

void TestProcHandler::echoesRequestAlreadyHoldingError()
{
    const int before = m_command->runs;
    // Had the command run, "pad" would have added a field and raised the count. The reply must
    // instead be the request itself, nested values included, less the magic.
    QVariantMap request { { "action", "pad" }, { "size", 400 }, { "error", "err.mine" },
        { "magic", "abc" }, { "nested", QVariantMap { { "a", QVariantList { 1, "two" } } } } };
    const QVariantMap reply = TaroProcTest::command(m_port, "/proc/test", request);
    request.remove("magic");
    QCOMPARE(reply, request);
    QCOMPARE(m_command->runs.load(), before);
}

void TestProcHandler::neverRepliesWithMagic()
{
    const QVariantMap reply = TaroProcTest::command(
        m_port, "/proc/test", { { "action", "url" }, { "magic", "sealed?" } });
    // An empty map would pass both checks that follow, so a reply has to be there first.
    QVERIFY(!reply.isEmpty());
    QVERIFY(!reply.contains("magic"));
    QVERIFY(!reply.contains("error"));
}

void TestProcHandler::passesRequestUrlToCommand()
{
    const Reply reply = TaroProcTest::send(m_port, "POST", "/proc/test?x=1", "{\"action\":\"url\"}",
        { { "Host", QByteArray("127.0.0.1:") + QByteArray::number(m_port) } });
    QCOMPARE(reply.status, 200);
    const QUrl url(TaroJson::fromJson(reply.body).toMap().value("url").toString());
    // The query is not part of the path, so "/proc/test?x=1" still finds the handler registered
    // for "/proc/test".
    QCOMPARE(url.path(), QStringLiteral("/proc/test"));
    QCOMPARE(url.host(), QStringLiteral("127.0.0.1"));
}

void TestProcHandler::keyedCommandWithoutActionIsRefusedAsMagic()
{
    // The magic is still in the request; only the action is gone. TestCommand answers the same
    // lack with err.action, but where a magic is demanded it is judged first, and it cannot fit an
    // action that is not there.
    QVariantMap request = TaroProcTest::helloRequest();
    request.remove("action");
    QVariantMap reply = TaroProcTest::command(m_port, "/proc/hello", request);
    QCOMPARE(reply.value("error").toString(), QStringLiteral("err.magic"));
    QVERIFY(!reply.contains("magic"));

    reply = TaroProcTest::command(m_port, "/proc/hello", QVariantMap());
    // The whole map is compared: an empty request gets the error and nothing else.
    QCOMPARE(reply, (QVariantMap { { "error", "err.magic" } }));
}

void TestProcHandler::compressesOnlyLongRepliesForAcceptingClients_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<Headers>("headers");
    QTest::addColumn<bool>("gzipped");

    const Headers accept { { "Accept-Encoding", "gzip" } };
    // The rows sit on both sides of the limit: a reply of 1535 bytes stays plain and one of 1536
    // is packed, provided the client accepts gzip.
    QTest::newRow("1535, accepting") << 1535 << accept << false;
    QTest::newRow("1536, accepting") << 1536 << accept << true;
    QTest::newRow("1536, not saying") << 1536 << Headers() << false;
    QTest::newRow("1535, X-Accept-Encoding")
        << 1535 << Headers { { "X-Accept-Encoding", "gzip" } } << false;
    QTest::newRow("1536, X-Accept-Encoding")
        << 1536 << Headers { { "X-Accept-Encoding", "gzip" } } << true;
    // The header is read as a list of names: gzip counts anywhere in it, but not as a piece of a
    // longer name such as "x-gzip".
    QTest::newRow("1536, gzip in a list")
        << 1536 << Headers { { "Accept-Encoding", "deflate, gzip" } } << true;
    QTest::newRow("1536, only deflate")
        << 1536 << Headers { { "Accept-Encoding", "deflate" } } << false;
    QTest::newRow("1536, gzip as part of a word")
        << 1536 << Headers { { "Accept-Encoding", "x-gzip" } } << false;
}

void TestProcHandler::compressesOnlyLongRepliesForAcceptingClients()
{
    QFETCH(int, size);
    QFETCH(Headers, headers);
    QFETCH(bool, gzipped);

    const QByteArray body = TaroJson::toJson(QVariantMap { { "action", "pad" }, { "size", size } });
    const Reply reply = TaroProcTest::send(m_port, "POST", "/proc/test", body, headers);
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.header("Content-Encoding").isEmpty(), !gzipped);
    // The length must count the bytes as sent, so for a packed reply it is the packed size and not
    // the size asked for.
    QCOMPARE(reply.header("Content-Length").toInt(), reply.body.size());
    // The body is expanded first if it was packed, so the size check holds for every row and
    // confirms that the limit was tested with exactly the intended length.
    const QByteArray json = TaroProcTest::replyBody(reply);
    QCOMPARE(json.size(), size);
    QCOMPARE(TaroJson::fromJson(json).toMap().value("size").toInt(), size);
}

void TestProcHandler::readsBodyArrivingInParts_data()
{
    QTest::addColumn<QByteArray>("bytes");
    const QByteArray body("{\"action\":\"url\",\"part\":\"two\"}");
    QTest::newRow("declared length")
        << TaroProcTest::requestBytes("POST", "/proc/test", body, Headers());
    // The chunk's size is written in hexadecimal: this body has 29 bytes, so its line reads 1d.
    QTest::newRow("chunked") << "POST /proc/test HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Transfer-Encoding: chunked\r\n\r\n"
            + QByteArray::number(body.size(), 16) + "\r\n" + body + "\r\n0\r\n\r\n";
}

void TestProcHandler::readsBodyArrivingInParts()
{
    // With the server's own deadline for the whole body, as every client meets it.
    QCOMPARE(m_server->loop()->bodyTimeout(), TaroNetRequest::kBodyTimeout);
    QFETCH(QByteArray, bytes);
    TaroNetTest::RawClient client;
    QVERIFY(client.connectTo(m_port));
    // The last 12 bytes always include some of the JSON. With a declared length the first part
    // stops inside the "part" key; with chunks, 7 of the 12 bytes are framing and the missing JSON
    // is two"}.
    const int split = bytes.size() - 12;
    QVERIFY(client.send(bytes.left(split)));
    QTest::qWait(300); // the handler must wait for the rest rather than parse what it has
    QVERIFY(client.send(bytes.mid(split)));
    Reply reply;
    QVERIFY(client.readReply(&reply));
    QCOMPARE(reply.status, 200);
    QCOMPARE(
        TaroJson::fromJson(reply.body).toMap().value("part").toString(), QStringLiteral("two"));
}

void TestProcHandler::refusesBodyNotWholeByItsDeadline_data()
{
    QTest::addColumn<QByteArray>("head");
    // Of the 100 bytes announced only 15 arrive. The chunked row announces the same 100, as
    // hexadecimal 64, and sends 9.
    QTest::newRow("declared length")
        << QByteArray("POST /proc/test HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n"
                      "{\"action\":\"url\"");
    QTest::newRow("chunked") << QByteArray("POST /proc/test HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                           "Transfer-Encoding: chunked\r\n\r\n64\r\n{\"action\"");
}

void TestProcHandler::refusesBodyNotWholeByItsDeadline()
{
    QFETCH(QByteArray, head);
    const int deadline = 600;
    // A short deadline keeps the test quick. It is a setting of the shared server, so it lasts
    // until it is set back.
    m_server->loop()->setBodyTimeout(deadline);
    const int runs = m_command->runs.load();
    TaroNetTest::RawClient client;
    QVERIFY(client.connectTo(m_port));
    QElapsedTimer clock;
    clock.start();
    QVERIFY(client.send(head));
    // A byte now and then keeps every wait for more short; the body as a whole is late.
    Reply reply;
    bool answered = false;
    while (!answered && clock.elapsed() < 20000) {
        // One space goes out roughly every 100 ms. By the deadline of 600 ms about six have been
        // sent, far fewer than the 85 or more still missing, so the body cannot become whole in
        // time.
        client.socket().write(" ");
        answered = client.readReply(&reply, 100);
    }
    const qint64 elapsed = clock.elapsed();
    // Put back before the checks that follow, since a failing check leaves the function at once
    // and later tests would run with the short deadline.
    m_server->loop()->setBodyTimeout(TaroNetRequest::kBodyTimeout);
    QVERIFY(answered);
    QCOMPARE(reply.statusLine, QByteArray("HTTP/1.1 408 Request Timeout"));
    QCOMPARE(reply.header("Connection"), QByteArray("close"));
    QVERIFY(reply.body.isEmpty());
    // The rest of the body may still be on its way and could be taken for a new request, so the
    // connection cannot be used again.
    QVERIFY(client.waitClosed());
    // With the deadline of 600 ms, an answer after 500 to 9999 ms passes. A deadline that started
    // anew with each byte would give a later answer or none.
    QVERIFY2(elapsed >= deadline - 100 && elapsed < 10000, qPrintable(QString::number(elapsed)));
    // A body that is not whole must never reach the command.
    QCOMPARE(m_command->runs.load(), runs);

    // The server stays usable.
    QVERIFY(TaroProcTest::command(m_port, "/proc/test", { { "action", "url" } }).contains("url"));
}

void TestProcHandler::survivesClientLeavingMidBody()
{
    {
        // The block ends the client before the next command is sent, so that command has a
        // connection of its own.
        TaroNetTest::RawClient client;
        QVERIFY(client.connectTo(m_port));
        QVERIFY(client.send("POST /proc/test HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            "Content-Length: 100\r\n\r\n{\"action\":"));
        // The wait for the rest ends at once with the connection.
        client.socket().abort();
    }
    const QVariantMap reply = TaroProcTest::command(m_port, "/proc/test", { { "action", "url" } });
    QVERIFY(reply.contains("url"));
}

void TestProcHandler::refusesOversizedBodies_data()
{
    QTest::addColumn<QByteArray>("request");

    const int cap = TaroProcHandler::kMaxBodySize;
    // One byte over the cap and no body at all: the refusal has to come from the header alone,
    // without waiting for data.
    QTest::newRow("announced length")
        << QByteArray("POST /proc/test HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
               + QByteArray::number(cap + 1) + "\r\n\r\n");
    // This length does not fit into 32 bits, so it must not be cut down to a small or negative
    // number that would pass the cap.
    QTest::newRow("huge announced length")
        << QByteArray("POST /proc/test HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      "Content-Length: 99999999999\r\n\r\n{}");

    // Chunked bodies announce nothing: the cap applies to what arrives.
    const QByteArray chunk(64 * 1024, ' ');
    QByteArray chunked("POST /proc/test HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n");
    // A brace, spaces and a closing brace make valid JSON, so the size is the only reason to
    // refuse it.
    chunked += "1\r\n{\r\n";
    // Counting starts at 1 for the brace already added. The loop stops once the chunks' content is
    // past the cap, before the closing brace.
    for (int sent = 1; sent <= cap; sent += chunk.size())
        chunked += QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n";
    chunked += "1\r\n}\r\n0\r\n\r\n";
    QTest::newRow("chunked") << chunked;

    // A small gzip body whose content expands past the cap.
    const QByteArray json = "{\"action\":\"url\",\"x\":\"" + QByteArray(cap, 'x') + "\"}";
    const QByteArray packed = gzipCompress(json.constData(), json.size(), 9);
    // Makes sure that few bytes travel, so the refusal is about what they expand to.
    QVERIFY(packed.size() < 64 * 1024);
    QTest::newRow("expanding gzip") << TaroProcTest::requestBytes(
        "POST", "/proc/test", packed, { { "Content-Encoding", "gzip" } });
}

void TestProcHandler::refusesOversizedBodies()
{
    QFETCH(QByteArray, request);
    TaroNetTest::RawClient client;
    QVERIFY(client.connectTo(m_port));
    // Written without waiting for all of it to leave, as the server may answer and close while a
    // large body is still being sent.
    client.socket().write(request);
    Reply reply;
    QVERIFY(client.readReply(&reply, 20000));
    QCOMPARE(reply.status, 413);
    QCOMPARE(reply.header("Connection"), QByteArray("close"));
    QVERIFY(reply.body.isEmpty());

    // The server stays usable.
    QCOMPARE(TaroProcTest::command(m_port, "/proc/test", { { "action", "url" } })
                 .value("error")
                 .toString(),
        QString());
}

void TestProcHandler::acceptsBodyOfExactlyTheCap()
{
    const QByteArray head = "{\"action\":\"url\",\"x\":\"";
    const QByteArray tail = "\"}";
    // The filler is the cap less the 21 bytes before it and the 2 after it, which makes the whole
    // body exactly the cap.
    const QByteArray body
        = head + QByteArray(TaroProcHandler::kMaxBodySize - head.size() - tail.size(), 'x') + tail;
    QCOMPARE(body.size(), TaroProcHandler::kMaxBodySize);
    Reply reply = TaroProcTest::send(m_port, "POST", "/proc/test", body);
    QCOMPARE(reply.status, 200);
    QCOMPARE(TaroJson::fromJson(reply.body).toMap().value("x").toString().size(),
        TaroProcHandler::kMaxBodySize - head.size() - tail.size());

    // The same limit holds after expanding: content of exactly the cap is accepted, where the
    // "expanding gzip" row above goes past it and gets 413.
    const QByteArray packed = gzipCompress(body.constData(), body.size());
    reply = TaroProcTest::send(
        m_port, "POST", "/proc/test", packed, { { "Content-Encoding", "gzip" } });
    QCOMPARE(reply.status, 200);
    QVERIFY(!TaroJson::fromJson(reply.body).toMap().contains("error"));
}

void TestProcHandler::refusesMissingOrUnknownSession_data()
{
    QTest::addColumn<QVariantMap>("request");
    QTest::addColumn<QString>("error");

    // An absent session and an empty one are the same error; only an id that was sent but is not
    // known counts as invalid.
    QTest::newRow("absent") << QVariantMap { { "action", "whoami" } }
                            << QStringLiteral("err.session.none");
    QTest::newRow("empty") << QVariantMap { { "action", "whoami" }, { "session", "" } }
                           << QStringLiteral("err.session.none");
    QTest::newRow("never given out")
        << QVariantMap { { "action", "whoami" }, { "session", "1234123412341234" } }
        << QStringLiteral("err.session.invalid");
}

void TestProcHandler::refusesMissingOrUnknownSession()
{
    QFETCH(QVariantMap, request);
    QFETCH(QString, error);
    const QVariantMap reply = TaroProcTest::command(m_port, "/proc/test", request);
    QCOMPARE(reply.value("error").toString(), error);
    // The session comes back as it was sent. In the "absent" row both sides are invalid variants,
    // so nothing was added either.
    QCOMPARE(reply.value("session"), request.value("session"));
}

void TestProcHandler::makesHandshakeKeyOnceForAllHandlers()
{
    // This command is never registered with a server. Comparing the pointers shows that the key
    // belongs to all handlers together and not to each one.
    TestCommand other;
    TaroRsaKey *key = m_command->rsaKey();
    QVERIFY(key);
    QCOMPARE(other.rsaKey(), key);
    // The private half has to be there, since the handlers open what clients seal with the public
    // one.
    QVERIFY(!key->isPublicOnly());
    // 512 bits.
    QCOMPARE(key->modulusHex().size(), 128);
    // RSA output is as long as the modulus: 512 bits are 64 bytes, however short the input, and
    // 128 hexadecimal digits.
    const QByteArray sealed = key->encrypt("x");
    QCOMPARE(sealed.size(), 64);
}

TARO_TEST_MAIN(TestProcHandler)
#include "tst_prochandler.moc"
