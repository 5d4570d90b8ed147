/*
 * Runs one TaroStreamServer on a local port and compares its answers with exact expected bytes,
 * over raw sockets and through the curl program. The server gets two small handlers before it
 * starts, one for an HTTP path and one for RTSP, and the tests share it until cleanupTestCase.
 * Answers that end the connection are read until the server closes it; answers that keep it are
 * read as one reply, so that more requests can use the same socket. The expected index page is
 * built from the configuration and the server's own name, so the tables can be filled only once
 * the server exists.
 */
#include "core/taroconfig.h"
#include "net/taronethandler.h"
#include "net/taronetrequest.h"
#include "net/taronetresponse.h"
#include "net/taronetserverloop.h"
#include "net/tarostreamserver.h"
#include "support/taronettestclient.h"
#include "support/tarorecordinglogger.h"
#include "support/tarotestenv.h"

#include <QtTest>

#include <atomic>

using TaroNetTest::RawClient;
using TaroNetTest::Reply;

namespace {

// Puts the method name into the body, so a reply shows which request it belongs to: GET gives "GET
// echo", HEAD would give "HEAD echo".
class EchoHandler : public TaroNetHandler
{
public:
    EchoHandler()
        : TaroNetHandler(QRegularExpression(QStringLiteral("/echo")))
    {
    }
    void handleRequest(TaroNetRequest *request, TaroNetResponse *response) override
    {
        // Counted before the answer is written, so a test that has read the reply finds the call
        // already in the count.
        ++calls;
        response->write(request->method() + " echo");
    }
    // Atomic, so a test can read it whichever thread runs the handler. It is not reset between
    // tests: they compare it with a value taken beforehand.
    std::atomic<int> calls { 0 };
};

// Answers every RTSP path; a path naming "own-session" sets its own "Session".
class RtspHandler : public TaroNetHandler
{
public:
    RtspHandler()
        : TaroNetHandler(QStringLiteral("RTSP"), QRegularExpression(QStringLiteral(".*")))
    {
    }
    void handleRequest(TaroNetRequest *request, TaroNetResponse *response) override
    {
        // Other methods get no Public header and no body from here. The CSeq and "Content-Length:
        // 0" in their answers come from the server.
        if (request->method() == "OPTIONS")
            response->setHeader("Public", "OPTIONS, DESCRIBE");
        if (request->url().path().contains(QLatin1String("own-session")))
            response->setHeader("Session", "own");
    }
};

} // namespace

// QtTest runs the private slots in the order of their declaration and calls a slot ending in _data
// first, to fill the table for the test of that name. Each row then runs the test once with a
// connection of its own, while the server and the echo counter carry over.
class TestStreamServer : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void takesIdentityFromOptions();
    void answersExchanges_data();
    void answersExchanges();
    void keepsConnectionAfterIndexPage_data();
    void keepsConnectionAfterIndexPage();
    void curlReusesConnectionForIndexPage_data();
    void curlReusesConnectionForIndexPage();
    void headReachesHandlerWithoutBody();
    void optionsIsAnsweredWithoutHandler();
    void echoesRtspHeaders_data();
    void echoesRtspHeaders();

private:
    QByteArray page() const;

    TaroRecordingLogger m_log;
    TaroStreamServer *m_server = nullptr;
    // Shared with the server, so the test can still read the call counter after registering the
    // handler.
    QSharedPointer<EchoHandler> m_echo;
    // Set from the result of startServer. Clients connect to this port, not to the number given to
    // the server's constructor.
    int m_port = 0;
};

void TestStreamServer::initTestCase()
{
    TaroNetTest::isolateNetwork();
    m_server = new TaroStreamServer(8888, 100);
    // page() holds this version as fixed text, so the two have to change together.
    m_server->setServerVersion(QStringLiteral("3.6.1"));
    m_echo.reset(new EchoHandler);
    m_server->registerHandler(m_echo);
    m_server->registerHandler(QSharedPointer<RtspHandler>::create());
    // Both handlers are registered by now, so no request can arrive before they are in place.
    m_port = TaroNetTest::startServer(m_server);
    QVERIFY(m_port > 0);
}

void TestStreamServer::cleanupTestCase()
{
    // QtTest calls this even after a failed initTestCase. The pointer is then null, which delete
    // accepts, or the server created so far.
    delete m_server;
    m_server = nullptr;
}

// Builds the index page the server is expected to send. It asks m_server for its name, so it works
// only between initTestCase and cleanupTestCase; QtTest calls the _data functions within that
// span.
QByteArray TestStreamServer::page() const
{
    const QString model = TaroConfig::option("dev.model.name");
    const QString url = TaroConfig::option("dev.manufacturer.url");
    // A single arg() call with three values replaces all markers in one pass: the model fills %1
    // in title and heading, the URL fills %3 as link target and link text. A percent sign inside a
    // value is therefore not taken for a marker.
    return QStringLiteral("<html><head><title>%1</title></head><body><h3><center>%1 [%2] v3.6.1"
                          "</center></h3><h4><center><a href=\"%3\">%3</a></center></h4>"
                          "</body></html>")
        .arg(model, m_server->serverName(), url)
        .toUtf8();
}

void TestStreamServer::takesIdentityFromOptions()
{
    QCOMPARE(m_server->serviceName(), TaroConfig::option("dev.service"));
    QCOMPARE(m_server->property("upnp-domain-name").toString(), TaroConfig::option("dev.domain"));
    QCOMPARE(m_server->property("upnp-manufacturer-name").toString(),
        TaroConfig::option("dev.manufacturer.name"));
    QCOMPARE(m_server->property("upnp-manufacturer-url").toString(),
        TaroConfig::option("dev.manufacturer.url"));
    QCOMPARE(
        m_server->property("upnp-model-name").toString(), TaroConfig::option("dev.model.name"));
    QCOMPARE(
        m_server->property("upnp-model-desc").toString(), TaroConfig::option("dev.model.desc"));
    QCOMPARE(m_server->property("upnp-bonjour-mapping").toString(),
        TaroConfig::option("dev.bonjour.mapping"));
    // The comparisons above would also hold if both sides were empty. This one ties the model name
    // to a fixed text, since page() puts it right before the bracket.
    QVERIFY(page().contains("Plume Server ["));
}

// Holds the exchanges that end the connection: the client asks for it, HTTP/1.0 does so by
// default, or the request is refused. The order of the headers is part of the expected text and
// differs between answers: PUT of / has Content-Length before Connection, PUT of /echo has them
// the other way round.
void TestStreamServer::answersExchanges_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray body = page();
    // A chunk starts with its size in hexadecimal. number() gives lower-case digits while the
    // server sends capitals, so a page of 300 bytes is announced as 12C.
    const QByteArray hexSize = QByteArray::number(body.size(), 16).toUpper();
    const QByteArray allow = "Allow: OPTIONS,HEAD,GET,POST\r\n";

    // The page travels as one chunk: size, line break, page, line break, then the chunk of size
    // zero that ends the body. HTTP/1.1 keeps connections by default, so the answer has to say
    // that this one closes.
    QTest::newRow("GET / on HTTP/1.1 asking to close: chunked page, then close")
        << QByteArray("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        << "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + hexSize
            + "\r\n" + body + "\r\n0\r\n\r\n";
    // HTTP/1.0 knows no chunks, so the answer carries the length in decimal. It needs no
    // Connection header, as closing is the default there.
    QTest::newRow("GET / on HTTP/1.0: length") << QByteArray("GET / HTTP/1.0\r\n\r\n")
                                               << "HTTP/1.0 200 OK\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    QTest::newRow("POST / on HTTP/1.0")
        << QByteArray("POST / HTTP/1.0\r\nContent-Length: 0\r\n\r\n")
        << "HTTP/1.0 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n"
            + body;
    // The target names scheme and host as well; the server has to reduce it to the path / to find
    // the index page.
    QTest::newRow("GET of an absolute target for /")
        << QByteArray("GET http://127.0.0.1/ HTTP/1.0\r\n\r\n")
        << "HTTP/1.0 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n"
            + body;
    // The headers match those of the GET answer, but no chunk follows, not even the one of size
    // zero.
    QTest::newRow("HEAD / on HTTP/1.1 asking to close: head only")
        << QByteArray("HEAD / HTTP/1.1\r\nConnection: close\r\n\r\n")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
    QTest::newRow("HEAD / on HTTP/1.0: head with length")
        << QByteArray("HEAD / HTTP/1.0\r\n\r\n")
        << "HTTP/1.0 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
    QTest::newRow("OPTIONS / asking to close")
        << QByteArray("OPTIONS / HTTP/1.1\r\nConnection: close\r\n\r\n")
                               << "HTTP/1.1 200 OK\r\n" + allow
            + "Content-Length: 0\r\nConnection: close\r\n\r\n";
    // The value keep-alive alone keeps an HTTP/1.0 connection, as a row of
    // keepsConnectionAfterIndexPage shows. With a second token beside it the server closes and
    // leaves keep-alive out of its answer.
    QTest::newRow("GET / on HTTP/1.0 listing keep-alive with another token")
        << QByteArray("GET / HTTP/1.0\r\nConnection: keep-alive, foo\r\n\r\n")
        << "HTTP/1.0 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n"
            + body;
    QTest::newRow("PUT /") << QByteArray("PUT / HTTP/1.1\r\nContent-Length: 0\r\n\r\n")
                           << "HTTP/1.1 405 Method Not Allowed\r\n" + allow
            + "Content-Length: 0\r\nConnection: close\r\n\r\n";
    // The client did not ask to close, and HTTP/1.1 would keep the connection, but a refused
    // method ends it.
    QTest::newRow("PUT of a handler's path") << QByteArray("PUT /echo HTTP/1.1\r\n\r\n")
                                             << "HTTP/1.1 405 Method Not Allowed\r\n" + allow
            + "Connection: close\r\nContent-Length: 0\r\n\r\n";
    // Method names are case-sensitive, so get is refused like PUT and does not reach the handler
    // as GET.
    QTest::newRow("method in lower case") << QByteArray("get /echo HTTP/1.1\r\n\r\n")
                                          << "HTTP/1.1 405 Method Not Allowed\r\n" + allow
            + "Connection: close\r\nContent-Length: 0\r\n\r\n";
    QTest::newRow("unknown path") << QByteArray("GET /nowhere HTTP/1.1\r\n\r\n")
                                  << QByteArray("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n"
                                                "Connection: close\r\n\r\n");
    // The status line repeats the version the client sent, even one the server does not speak. A
    // known protocol word with another version number gives 505; a word that is not known, such as
    // FOO or the lower-case http, gives 400.
    QTest::newRow("HTTP/2.0") << QByteArray("GET / HTTP/2.0\r\n\r\n")
                              << QByteArray("HTTP/2.0 505 HTTP Version Not Supported\r\n"
                                            "Connection: close\r\nContent-Length: 0\r\n\r\n");
    QTest::newRow("RTSP/2.0") << QByteArray("OPTIONS * RTSP/2.0\r\nCSeq: 1\r\n\r\n")
                              << QByteArray("RTSP/2.0 505 RTSP Version Not Supported\r\n"
                                            "Connection: close\r\nContent-Length: 0\r\n\r\n");
    QTest::newRow("unknown protocol word")
        << QByteArray("GET / FOO/1.0\r\n\r\n")
        << QByteArray("FOO/1.0 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    QTest::newRow("lower-case version") << QByteArray("GET / http/1.1\r\n\r\n")
                                        << QByteArray("http/1.1 400 Bad Request\r\nContent-Length: "
                                                      "0\r\nConnection: close\r\n\r\n");
}

void TestStreamServer::answersExchanges()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, expected);
    RawClient client;
    QVERIFY(client.connectTo(m_port));
    QVERIFY(client.send(request));
    // Everything received up to the close is compared, so extra bytes after the expected answer
    // fail the test too.
    QCOMPARE(client.readUntilClosed(), expected);
    // Every answer of this table ends its connection: the server closed it, not the time-out.
    QCOMPARE(client.socket().state(), QAbstractSocket::UnconnectedState);
}

void TestStreamServer::keepsConnectionAfterIndexPage_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<bool>("headOnly");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray body = page();
    const QByteArray hexSize = QByteArray::number(body.size(), 16).toUpper();
    const QByteArray chunkedPage = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + hexSize
        + "\r\n" + body + "\r\n0\r\n\r\n";

    QTest::newRow("GET / on HTTP/1.1")
        << QByteArray("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") << false << chunkedPage;
    QTest::newRow("GET / on HTTP/1.1 asking for keep-alive")
        << QByteArray("GET / HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n") << false
        << chunkedPage;
    // As HTTP/1.0 closes by default, the answer has to confirm keep-alive, and it needs the length
    // because the close no longer marks the end of the page.
    QTest::newRow("GET / on HTTP/1.0 with keep-alive")
        << QByteArray("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n") << false
        << "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    // The server has to consume the five bytes of the body. Left unread, they would run into the
    // next request, which would then begin with "helloGET".
    QTest::newRow("POST / with a body") << QByteArray("POST / HTTP/1.1\r\nContent-Length: "
                                                      "5\r\n\r\nhello")
                                        << false << chunkedPage;
    // This answer announces chunks that never come. The headOnly column tells readReply to expect
    // the head alone, so it does not wait for them.
    QTest::newRow("HEAD / on HTTP/1.1")
        << QByteArray("HEAD / HTTP/1.1\r\n\r\n") << true
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    QTest::newRow("OPTIONS /") << QByteArray("OPTIONS / HTTP/1.1\r\n\r\n") << false
                               << QByteArray("HTTP/1.1 200 OK\r\nAllow: OPTIONS,HEAD,GET,POST\r\n"
                                             "Content-Length: 0\r\n\r\n");
}

void TestStreamServer::keepsConnectionAfterIndexPage()
{
    QFETCH(QByteArray, request);
    QFETCH(bool, headOnly);
    QFETCH(QByteArray, expected);
    RawClient client;
    QVERIFY(client.connectTo(m_port));
    QVERIFY(client.send(request));
    Reply reply;
    QVERIFY(client.readReply(&reply, 10000, headOnly));
    // raw is the reply as received, with its chunk sizes; body, used below, is the content without
    // them and can be compared with page() directly.
    QCOMPARE(reply.raw, expected);
    // The same connection serves the next request, the index page and a handler's path alike.
    QVERIFY(client.send("GET / HTTP/1.1\r\n\r\n"));
    QVERIFY(client.readReply(&reply));
    QCOMPARE(reply.body, page());
    QVERIFY(client.send("GET /echo HTTP/1.1\r\n\r\n"));
    QVERIFY(client.readReply(&reply));
    QCOMPARE(reply.body, QByteArray("GET echo"));
    QCOMPARE(client.socket().state(), QAbstractSocket::ConnectedState);
}

void TestStreamServer::curlReusesConnectionForIndexPage_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("lastPath");
    QTest::addColumn<QByteArray>("lastBody");
    // A handler's answer keeps an HTTP/1.1 connection only: the last request shows the index
    // page handed the connection on in a state the next answer can use.
    QTest::newRow("HTTP/1.1") << QStringList() << QStringLiteral("echo")
                              << QByteArray("GET echo");
    // The option -0 makes curl speak HTTP/1.0, and -H adds the header that keeps such a connection
    // open. With an empty lastPath the third request is for the index page again.
    QTest::newRow("HTTP/1.0 with keep-alive")
        << QStringList { QStringLiteral("-0"), QStringLiteral("-H"),
               QStringLiteral("Connection: keep-alive") }
        << QString() << page();
}

void TestStreamServer::curlReusesConnectionForIndexPage()
{
    QFETCH(QStringList, options);
    QFETCH(QString, lastPath);
    QFETCH(QByteArray, lastBody);
    const QString base = QStringLiteral("http://127.0.0.1:%1/").arg(m_port);
    QProcess curl;
    curl.start(QStringLiteral("curl"),
        QStringList { QStringLiteral("-sS"), QStringLiteral("-v"), QStringLiteral("--max-time"),
            QStringLiteral("60") }
            + options + QStringList { base, base, base + lastPath });
    QVERIFY2(curl.waitForStarted(), qPrintable(curl.errorString()));
    // waitForFinished() returns false for a process that has already ended, so a quick curl is
    // accepted by its state. A first transfer that hangs is ended by curl after 60 seconds, within
    // the 90 waited here, and still leaves a trace to show.
    QVERIFY(curl.waitForFinished(90000) || curl.state() == QProcess::NotRunning);
    const QByteArray trace = curl.readAllStandardError();
    QVERIFY2(curl.exitStatus() == QProcess::NormalExit && curl.exitCode() == 0, trace.constData());
    // The trace goes to standard error, so standard output holds just the three bodies, in the
    // order of the URLs.
    QCOMPARE(curl.readAllStandardOutput(), page() + page() + lastBody);
    // Three requests over one connection make two reuses. Both trace checks look for curl's own
    // wording and depend on it.
    QCOMPARE(trace.count("Re-using existing connection"), 2);
    QVERIFY2(!trace.contains("Closing connection"), trace.constData());
}

void TestStreamServer::headReachesHandlerWithoutBody()
{
    const int before = m_echo->calls.load();
    RawClient client;
    QVERIFY(client.connectTo(m_port));
    QVERIFY(client.send("HEAD /echo HTTP/1.1\r\n\r\n"));
    Reply reply;
    QVERIFY(client.readReply(&reply, 10000, true));
    QCOMPARE(reply.raw, QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"));
    QCOMPARE(m_echo->calls.load(), before + 1);
    // Nothing of a body follows: the next answer on the connection starts right away.
    QVERIFY(client.send("GET /echo HTTP/1.1\r\n\r\n"));
    QVERIFY(client.readReply(&reply));
    QCOMPARE(reply.body, QByteArray("GET echo"));

    // "HEAD echo" has 9 bytes: the length is that of the text the handler wrote, although the text
    // itself is not sent.
    QCOMPARE(TaroNetTest::exchangeUntilClosed(m_port, "HEAD /echo HTTP/1.0\r\n\r\n"),
        QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 9\r\n\r\n"));
}

void TestStreamServer::optionsIsAnsweredWithoutHandler()
{
    const int before = m_echo->calls.load();
    RawClient client;
    QVERIFY(client.connectTo(m_port));
    QVERIFY(client.send("OPTIONS /echo HTTP/1.1\r\n\r\n"));
    Reply reply;
    QVERIFY(client.readReply(&reply));
    // On a handler's path the empty answer is chunked and consists of the end chunk alone, whereas
    // OPTIONS of / is answered with "Content-Length: 0".
    QCOMPARE(reply.raw,
        QByteArray("HTTP/1.1 200 OK\r\nAllow: OPTIONS,HEAD,GET,POST\r\n"
                   "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"));
    QCOMPARE(m_echo->calls.load(), before);
}

void TestStreamServer::echoesRtspHeaders_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("expected");
    // Unlike OPTIONS over HTTP, the RTSP one reaches the handler, which sets the Public header.
    // The server's copy of CSeq comes before it.
    QTest::newRow("OPTIONS with CSeq")
        << QByteArray("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n")
        << QByteArray("RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: OPTIONS, DESCRIBE\r\n"
                      "Content-Length: 0\r\n\r\n");
    QTest::newRow("without CSeq") << QByteArray("DESCRIBE /m RTSP/1.0\r\n\r\n")
                                  << QByteArray("RTSP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n");
    QTest::newRow("Session echoed")
        << QByteArray("PLAY /m RTSP/1.0\r\nCSeq: 4\r\nSession: 777\r\n\r\n")
        << QByteArray("RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: 777\r\nContent-Length: 0\r\n\r\n");
    QTest::newRow("handler's own Session wins")
        << QByteArray("PLAY /own-session RTSP/1.0\r\nCSeq: 5\r\nSession: 777\r\n\r\n")
        << QByteArray("RTSP/1.0 200 OK\r\nCSeq: 5\r\nSession: own\r\nContent-Length: 0\r\n\r\n");
    // The CSeq value contains a carriage return without a line feed. Copied into the answer, it
    // could start a header line of its own, so the server refuses the request and repeats none of
    // it.
    QTest::newRow("CSeq with a line break refused")
        << QByteArray("OPTIONS * RTSP/1.0\r\nCSeq: 1\rX-Injected: 1\r\n\r\n")
        << QByteArray("RTSP/1.0 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

void TestStreamServer::echoesRtspHeaders()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, expected);
    RawClient client;
    QVERIFY(client.connectTo(m_port));
    QVERIFY(client.send(request));
    // A refusal closes the connection, so it is read to the end. The other answers leave it open,
    // and waiting for a close would run into the time-out. The spaces make sure that 400 matches
    // as the status code.
    if (expected.contains(" 400 ")) {
        QCOMPARE(client.readUntilClosed(), expected);
        return;
    }
    Reply reply;
    QVERIFY(client.readReply(&reply));
    QCOMPARE(reply.raw, expected);
    QCOMPARE(client.socket().state(), QAbstractSocket::ConnectedState);
}

// The class uses Q_OBJECT inside a .cpp file, so the code moc generates for it has to be included
// here, after the class definition.
TARO_TEST_MAIN(TestStreamServer)
#include "tst_streamserver.moc"
