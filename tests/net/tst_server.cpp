/*
 * Runs a TaroNetServer on a local port and checks over raw sockets and with curl how it routes,
 * frames, refuses, closes and stops. For each test init builds a fresh server, registers small
 * handlers that echo, hold, stream, throw or stay silent, and keeps pointers to those whose
 * counters a test reads. Handlers run on other threads than the test, so the counters are atomic,
 * and a test waits for a counter or a reply before it takes the next step. cleanup releases a held
 * handler before it deletes the server.
 */
#include "core/tarocancelscope.h"
#include "net/taronethandler.h"
#include "net/taronetrequest.h"
#include "net/taronetresponse.h"
#include "net/taronetserver.h"
#include "net/taronetserverloop.h"
#include "net/taronetsession.h"
#include "support/taronettestclient.h"
#include "support/tarorecordinglogger.h"
#include "support/tarotestenv.h"

#include <QProcess>
#include <QTcpServer>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <stdexcept>

#include <sys/socket.h>

using TaroNetTest::exchangeUntilClosed;
using TaroNetTest::RawClient;
using TaroNetTest::Reply;

namespace {

// The patterns carry no anchors of their own in most tests, because the server itself demands that
// a pattern match the whole path.
QRegularExpression pattern(const char *text)
{
    return QRegularExpression(QString::fromLatin1(text));
}

// Answers with the method, the path and the body it read.
class EchoHandler : public TaroNetHandler
{
public:
    // The default pattern takes "/echo" and anything below it, such as "/echo/one", but not a
    // longer word such as "/echoes".
    explicit EchoHandler(
        const QString &protocol = QStringLiteral("HTTP"), const char *path = "/echo(/.*)?")
        : TaroNetHandler(protocol, pattern(path))
    {
    }
    // Reads the request body to its end before it answers, so the next request on the connection
    // starts at the right byte.
    void handleRequest(TaroNetRequest *request, TaroNetResponse *response) override
    {
        QByteArray body;
        TaroNetInputStream *in = request->inputStream();
        while (!in->atEnd()) {
            const QByteArray piece = in->read(4096);
            // An empty piece can just mean that the bytes haven't arrived yet. The handler waits
            // up to 5 seconds for more, then answers with what it has instead of holding its
            // thread for a stalled client.
            if (piece.isEmpty() && !in->waitForReadyRead(5000))
                break;
            body += piece;
        }
        response->setHeader("X-Method", request->method());
        // Copied only when the request has one, so HTTP answers carry no CSeq header.
        if (!request->header("CSeq").isNull())
            response->setHeader("CSeq", request->header("CSeq"));
        // The space before the body is written even when the body is empty, which is why the
        // expected texts for GET end in a space.
        response->write(request->method() + ' ' + request->url().path().toUtf8() + ' ' + body);
    }
    // Called when the server ends the connection or stops. Tests read the count to see that the
    // handler was told.
    void abort() override { ++aborts; }
    std::atomic<int> aborts { 0 };
};

// Writes N bytes without declaring a length.
class SizedHandler : public TaroNetHandler
{
public:
    SizedHandler()
        : TaroNetHandler(pattern("/sized/(\\d+)"))
    {
    }
    void handleRequest(TaroNetRequest *request, TaroNetResponse *response) override
    {
        // Skips the 7 characters of "/sized/", so "/sized/5000" gives 5000. The pattern lets only
        // digits follow.
        const int size = request->url().path().mid(7).toInt();
        response->write(QByteArray(size, 's'));
    }
};

// Holds the connection until released or aborted; counts how many run at once.
class HoldHandler : public TaroNetHandler
{
public:
    HoldHandler()
        : TaroNetHandler(pattern("/hold"))
    {
    }
    // Counts itself in, notes the highest number of handlers seen at once, then waits. It leaves
    // when the test sets released or when abort was called.
    void handleRequest(TaroNetRequest *, TaroNetResponse *response) override
    {
        const int now = ++running;
        int seen = maxRunning.load();
        // Raises the maximum to this thread's count unless another thread stored a higher one. A
        // failed exchange loads the current value into seen, so with now at 3 the loop ends as
        // soon as seen is 3 or more.
        while (now > seen && !maxRunning.compare_exchange_weak(seen, now)) { }
        // Raised after the maximum, so a test that has seen entered reach a number finds those
        // handlers already counted in maxRunning.
        ++entered;
        while (!released.load() && aborted.load() == 0)
            QThread::msleep(2);
        // Lowered before the answer is written, so a client that has its reply no longer counts as
        // running.
        --running;
        response->write(QByteArray("held"));
    }
    // The count is never lowered: after one abort, later requests to this handler pass straight
    // through.
    void abort() override { ++aborted; }
    std::atomic<int> running { 0 };
    std::atomic<int> maxRunning { 0 };
    std::atomic<int> entered { 0 };
    std::atomic<bool> released { false };
    std::atomic<int> aborted { 0 };
};

// Works until its client is gone (as long media reads ask) or the test releases it.
class WorkHandler : public TaroNetHandler
{
public:
    WorkHandler()
        : TaroNetHandler(pattern("/work"))
    {
    }
    void handleRequest(TaroNetRequest *, TaroNetResponse *response) override
    {
        ++entered;
        // Ends the wait after 60 seconds, so a test that fails before the release doesn't keep the
        // thread for good.
        QDeadlineTimer limit(60000);
        while (!released.load() && !limit.hasExpired()) {
            if (TaroCancelScope::isCancelled()) {
                ++cancelled;
                // Returns without an answer, so one request raises either cancelled or finished,
                // never both.
                return;
            }
            QThread::msleep(2);
        }
        // Also reached when the 60 seconds run out, so tests check the count together with the
        // release they made themselves.
        ++finished;
        response->write(QByteArray("worked"));
    }
    std::atomic<int> entered { 0 };
    std::atomic<int> cancelled { 0 };
    std::atomic<int> finished { 0 };
    std::atomic<bool> released { false };
};

// Streams until its writes fail.
class StreamHandler : public TaroNetHandler
{
public:
    StreamHandler()
        : TaroNetHandler(pattern("/stream"))
    {
    }
    void handleRequest(TaroNetRequest *, TaroNetResponse *response) override
    {
        started = true;
        const QByteArray piece(4096, 'm');
        // The failed write is the only way out of this loop. writesFailed therefore proves that
        // the server broke the stream and that the handler came back from it.
        while (response->write(piece)) { }
        writesFailed = true;
    }
    void abort() override { ++aborts; }
    std::atomic<bool> started { false };
    std::atomic<bool> writesFailed { false };
    std::atomic<int> aborts { 0 };
};

// Answers with the URL the request was read as.
class UrlHandler : public TaroNetHandler
{
public:
    UrlHandler()
        : TaroNetHandler(pattern("/url"))
    {
    }
    void handleRequest(TaroNetRequest *request, TaroNetResponse *response) override
    {
        // Shows the host and port the server filled in, not just the path that stood in the
        // request line.
        response->write(request->url().toEncoded());
    }
};

// Answers with the first group of its pattern, matched against the whole path.
class CaptureHandler : public TaroNetHandler
{
public:
    explicit CaptureHandler(const char *path)
        : TaroNetHandler(pattern(path))
    {
    }
    void handleRequest(TaroNetRequest *request, TaroNetResponse *response) override
    {
        // Matches the path a second time, because the handler gets the request but not the groups
        // found while routing. matchPath follows the same whole-path rule as the router.
        response->write(matchPath(request->url().path()).captured(1).toUtf8());
    }
};

// Throws before anything is written, so no head has gone out yet and the server is still free to
// choose the status.
class ThrowingHandler : public TaroNetHandler
{
public:
    ThrowingHandler()
        : TaroNetHandler(pattern("/throw"))
    {
    }
    void handleRequest(TaroNetRequest *, TaroNetResponse *) override
    {
        throw std::runtime_error("handler failed");
    }
};

// Overrides nothing, so a request to it runs the handleRequest of the base class and leaves the
// response to the server.
class SilentHandler : public TaroNetHandler
{
public:
    SilentHandler()
        : TaroNetHandler(pattern("/silent"))
    {
    }
};

// Answers with its own name, so a test can tell from the body which of several matching handlers
// was chosen.
class NamedHandler : public TaroNetHandler
{
public:
    NamedHandler(const QString &protocol, const char *path, const QByteArray &name)
        : TaroNetHandler(protocol, pattern(path))
        , name(name)
    {
    }
    void handleRequest(TaroNetRequest *, TaroNetResponse *response) override
    {
        response->write(name);
    }
    const QByteArray name;
};

} // namespace

// Qt Test calls init and cleanup around every test and around every row of a table, so each row
// starts with a new server, new handlers and an empty log.
class TestServer : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { TaroNetTest::isolateNetwork(); }
    void init();
    void cleanup();

    void servesTwoRequestsOnOneConnection();
    void framesBodiesByVersion_data();
    void framesBodiesByVersion();
    void answersUnknownPathWith404AndCloses();
    void endsWorkForClientThatClosed_data();
    void endsWorkForClientThatClosed();
    void answersHalfClosedClientInFull_data();
    void answersHalfClosedClientInFull();
    void answersMalformedHeadsWith400_data();
    void answersMalformedHeadsWith400();
    void answersUnknownCodingWith501_data();
    void answersUnknownCodingWith501();
    void sendsContinueBeforeBody();
    void takesHostPortOrListeningPort();
    void routesByProtocolPrefix();
    void routesWholePathNewestFirst();
    void routesOnlyPathsMatchedToTheirEnd_data();
    void routesOnlyPathsMatchedToTheirEnd();
    void refusesEncodedLineEndsAfterPath_data();
    void refusesEncodedLineEndsAfterPath();
    void closingAnswersSayClose_data();
    void closingAnswersSayClose();
    void replacesHandlerWithSameProtocolAndPattern();
    void completesResponseOfSilentHandler();
    void answersThrowingHandlerWith503();
    void closesIdleKeptAliveConnection();
    void answers503WhileSuspended_data();
    void answers503WhileSuspended();
    void answers503ToSilentClientWithoutHoldingLoop();
    void stopKeepsSuspension();
    void servesHalfTheLimitAtOnceWithout503_data();
    void servesHalfTheLimitAtOnceWithout503();
    void stopAbortsInFlightHandlersAndDrainsPool();
    void reportsFailedListen_data();
    void reportsFailedListen();
    void startsOnDefaultPort();
    void stopWhenNotListeningDoesNothing();
    void isStoppedOnceItsSessionsAreLetGo();
    void agreesWithCurl();

private:
    // Builds a whole request head. Text passed as extra must be complete header lines, each ending
    // in CR LF, because the blank line that ends the head follows it directly.
    QByteArray get(const QByteArray &path, const QByteArray &version = "HTTP/1.1",
        const QByteArray &extra = QByteArray())
    {
        return "GET " + path + ' ' + version + "\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
    }

    // Suspend and resume are messages to the loop thread: probe until they took effect.
    bool waitUntilBusy(bool busy)
    {
        QDeadlineTimer deadline(5000);
        while (!deadline.hasExpired()) {
            RawClient probe;
            // No handler takes "/probe", so the answer is 503 while suspended and 404 otherwise.
            // Both close the connection, so the read below ends in either state.
            if (probe.connectTo(m_port) && probe.send(get("/probe"))) {
                const bool refused = probe.readUntilClosed().contains(" 503 ");
                if (refused == busy)
                    return true;
            }
            // Waits with the event loop running, so messages queued for this thread are still
            // handled between two probes.
            QTest::qWait(5);
        }
        return false;
    }

    // Created before the server and deleted after it, so it is there for what the server logs
    // while it is being destroyed.
    TaroRecordingLogger *m_log = nullptr;
    TaroNetServer *m_server = nullptr;
    // The port the server really listens on, as startServer returned it. It need not be the 8888
    // passed to the constructor.
    int m_port = 0;
    // The registry shares these handlers. The pointers kept here let a test read the counters
    // while the server works and after it has stopped.
    QSharedPointer<EchoHandler> m_echo;
    QSharedPointer<HoldHandler> m_hold;
    QSharedPointer<WorkHandler> m_work;
    QSharedPointer<StreamHandler> m_stream;
};

void TestServer::init()
{
    m_log = new TaroRecordingLogger;
    // 8888 is the port start would use if it were given 0, and 100 is the connection limit.
    m_server = new TaroNetServer(8888, 100);
    // An idle connection lasts about 11 such slices, here 55 seconds, so kept connections don't
    // close in the middle of a slow test. closesIdleKeptAliveConnection shortens the slice for its
    // own purpose.
    m_server->loop()->setIdleWaitSlice(5000);
    m_echo.reset(new EchoHandler);
    m_hold.reset(new HoldHandler);
    m_stream.reset(new StreamHandler);
    m_server->registerHandler(m_echo);
    m_server->registerHandler(QSharedPointer<SizedHandler>::create());
    m_server->registerHandler(m_hold);
    m_work.reset(new WorkHandler);
    m_server->registerHandler(m_work);
    m_server->registerHandler(m_stream);
    m_server->registerHandler(QSharedPointer<ThrowingHandler>::create());
    m_server->registerHandler(QSharedPointer<UrlHandler>::create());
    m_server->registerHandler(QSharedPointer<SilentHandler>::create());
    // A separate object for RTSP, not m_echo, so the abort count of m_echo speaks for HTTP
    // connections only.
    m_server->registerHandler(
        QSharedPointer<EchoHandler>::create(QStringLiteral("RTSP"), "/echo(/.*)?"));
    m_port = TaroNetTest::startServer(m_server);
    // When this fails, Qt Test skips the test itself, so no test runs against port 0.
    QVERIFY(m_port > 0);
}

void TestServer::cleanup()
{
    // A handler still waiting for its release would hold up the end of the server, so it is let go
    // first.
    if (m_hold)
        m_hold->released = true;
    // Goes before the handlers and the log are let go, since the server may still call both while
    // it shuts down.
    delete m_server;
    m_server = nullptr;
    m_echo.reset();
    m_hold.reset();
    m_stream.reset();
    delete m_log;
    m_log = nullptr;
}

void TestServer::servesTwoRequestsOnOneConnection()
{
    RawClient client;
    QVERIFY(client.connectTo(m_port));
    // Both requests leave in one send. The second already waits in the socket while the first is
    // answered, and must be neither lost nor read as a body.
    QVERIFY(client.send(get("/echo/one") + get("/echo/two")));
    Reply first;
    Reply second;
    QVERIFY(client.readReply(&first));
    QVERIFY(client.readReply(&second));
    // The chunk size E is 14: "GET", a space, the 9 characters of "/echo/one" and the final space.
    QCOMPARE(first.raw,
        QByteArray("HTTP/1.1 200 OK\r\nX-Method: GET\r\n"
                   "Transfer-Encoding: chunked\r\n\r\nE\r\nGET /echo/one \r\n"
                   "0\r\n\r\n"));
    QCOMPARE(second.body, QByteArray("GET /echo/two "));
    QCOMPARE(client.socket().state(), QAbstractSocket::ConnectedState);

    // A request body is read by the handler, and the next request follows it.
    QVERIFY(client.send("POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello" + get("/echo/3")));
    QVERIFY(client.readReply(&first));
    QCOMPARE(first.body, QByteArray("POST /echo hello"));
    QVERIFY(client.readReply(&second));
    QCOMPARE(second.body, QByteArray("GET /echo/3 "));
    // A chunked request body too.
    QVERIFY(client.send("POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
    QVERIFY(client.readReply(&first));
    // The two chunks of 3 and 2 bytes reach the handler as one body, without their size lines.
    QCOMPARE(first.body, QByteArray("POST /echo abcde"));
}

void TestServer::framesBodiesByVersion_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("expectedHead");
    QTest::addColumn<QByteArray>("framing");
    QTest::addColumn<bool>("stays");

    // A chunk holds up to 2048 bytes, 800 in hexadecimal. The 5000 bytes make two full chunks and
    // a rest of 904, which is 388 in hexadecimal.
    const QByteArray chunk = "800\r\n" + QByteArray(2048, 's') + "\r\n";
    QTest::newRow("HTTP/1.1 chunked in 800 chunks")
        << QByteArray("GET /sized/5000 HTTP/1.1\r\n\r\n")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
        << chunk + chunk + "388\r\n" + QByteArray(904, 's') + "\r\n0\r\n\r\n"
        << true;
    QTest::newRow("HTTP/1.0 collected")
        << QByteArray("GET /sized/3000 HTTP/1.0\r\n\r\n")
        << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 3000\r\n\r\n") << QByteArray(3000, 's')
        << false;
    // The request asks for keep-alive, but the handler declares no Connection header of its own,
    // so the answer stays an ordinary HTTP/1.0 one and the connection closes.
    QTest::newRow("HTTP/1.0 keep-alive collected")
        << QByteArray("GET /sized/10 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
        << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n") << QByteArray(10, 's')
        << false;
    QTest::newRow("HTTP/1.1 close")
        << QByteArray("GET /sized/2 HTTP/1.1\r\nConnection: close\r\n\r\n")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
                      "Connection: close\r\n\r\n")
        << QByteArray("2\r\nss\r\n0\r\n\r\n") << false;
    // The length 17 is "DESCRIBE" with 8 characters, a space, "/echo/m" with 7 and the final
    // space.
    QTest::newRow("RTSP collected")
        << QByteArray("DESCRIBE /echo/m RTSP/1.0\r\nCSeq: 7\r\n\r\n")
        << QByteArray(
               "RTSP/1.0 200 OK\r\nX-Method: DESCRIBE\r\nCSeq: 7\r\nContent-Length: 17\r\n\r\n")
        << QByteArray("DESCRIBE /echo/m ") << true;
}

void TestServer::framesBodiesByVersion()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, expectedHead);
    QFETCH(QByteArray, framing);
    QFETCH(bool, stays);
    RawClient client;
    QVERIFY(client.connectTo(m_port));
    QVERIFY(client.send(request));
    Reply reply;
    QVERIFY(client.readReply(&reply));
    QCOMPARE(reply.raw, expectedHead + framing);
    // When the connection stays, the same request must give the same bytes again, which shows that
    // nothing of the first answer was left over. Otherwise the server has to close it.
    if (stays) {
        QVERIFY(client.send(request));
        QVERIFY(client.readReply(&reply));
        QCOMPARE(reply.raw, expectedHead + framing);
    } else {
        QVERIFY(client.waitClosed());
    }
}

void TestServer::answersUnknownPathWith404AndCloses()
{
    // The answer is compared up to the close, so the check covers the head, the empty body and the
    // end of the connection at once.
    QCOMPARE(exchangeUntilClosed(m_port, get("/nowhere")),
        QByteArray("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));

    // A pattern that matches only a prefix of the path does not route it.
    RawClient partial;
    QVERIFY(partial.connectTo(m_port));
    // HoldHandler knows only "/hold". If it took this path, it would wait for a release and the
    // reply wouldn't come.
    QVERIFY(partial.send(get("/hold/more")));
    Reply reply;
    QVERIFY(partial.readReply(&reply));
    QCOMPARE(reply.status, 404);
}

// A refusal uses the version of the request when one could be read, else HTTP/1.0. Each row
// therefore names its own expected status line.
void TestServer::answersMalformedHeadsWith400_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("expected");
    const QByteArray bad11
        = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    const QByteArray bad10
        = "HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    QTest::newRow("header without colon")
        << QByteArray("GET /echo HTTP/1.1\r\nNoColon\r\n\r\n") << bad11;
    QTest::newRow("bare LF in header")
        << QByteArray("GET /echo HTTP/1.1\r\nA: 1\nB: 2\r\n\r\n") << bad11;
    QTest::newRow("missing version") << QByteArray("GET /echo\r\n\r\n") << bad10;
    // A negative length is refused, and the answer keeps the RTSP version because the request line
    // itself was well formed.
    QTest::newRow("bad length") << QByteArray("POST /echo RTSP/1.0\r\nContent-Length: -4\r\n\r\n")
                                << QByteArray("RTSP/1.0 400 Bad Request\r\nContent-Length: 0\r\n"
                                              "Connection: close\r\n\r\n");
    // The header line is 3003 characters long with its name, more than the server accepts for one
    // line.
    QTest::newRow("header line too long") << "GET /echo HTTP/1.1\r\nX: " + QByteArray(3000, 'x')
            + "\r\n\r\n" << bad11;
    // With 4 and 40 both declared, nobody can say where the body ends and the next request starts,
    // so neither value is used.
    QTest::newRow("two different lengths")
        << QByteArray("POST /echo HTTP/1.1\r\nContent-Length: 4\r\nContent-Length: 40\r\n\r\ndata")
        << bad11;
    // Answered as HTTP/1.0 although the text says HTTP/1.1: without CR LF no request line was
    // recognised to take the version from.
    QTest::newRow("bare LF line ends")
        << QByteArray("POST /echo HTTP/1.1\nHost: a\nContent-Length: 4\n\ndata") << bad10;
    // The coding header is refused even though it is empty and oddly spaced. It isn't skipped in
    // favour of the valid length beside it.
    QTest::newRow("empty coding, blank before the colon")
        << QByteArray("POST /echo HTTP/1.1\r\nTransfer-Encoding :\r\nContent-Length: 4\r\n\r\ndata")
        << bad11;
    // Both words are known here and only their order is wrong, so this is a malformed head with
    // 400 and not an unknown coding with 501.
    QTest::newRow("chunked not last")
        << QByteArray("POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n")
        << bad11;
}

// One unknown word in the list is enough for 501, wherever it stands. "xchunked" shows that the
// word is compared as a whole and not searched for "chunked".
void TestServer::answersUnknownCodingWith501_data()
{
    QTest::addColumn<QByteArray>("coding");
    QTest::newRow("chunked, identity") << QByteArray("chunked, identity");
    QTest::newRow("xchunked") << QByteArray("xchunked");
    QTest::newRow("gzip, chunked") << QByteArray("gzip, chunked");
}

void TestServer::answersUnknownCodingWith501()
{
    QFETCH(QByteArray, coding);
    // A valid length is sent along to show that the server doesn't fall back on it. It closes
    // instead, so "data" is never taken for the start of another request.
    QCOMPARE(exchangeUntilClosed(m_port,
                 "POST /echo HTTP/1.1\r\nTransfer-Encoding: " + coding
                     + "\r\nContent-Length: 4\r\n\r\ndata"),
        QByteArray(
            "HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
}

void TestServer::answersMalformedHeadsWith400()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, expected);
    // Equality up to the close also proves that the bytes after a bad head bring no second answer.
    QCOMPARE(exchangeUntilClosed(m_port, request), expected);
}

void TestServer::sendsContinueBeforeBody()
{
    RawClient client;
    QVERIFY(client.connectTo(m_port));
    // The body is held back, as a client does that waits for leave to send. The capital C shows
    // that the value is matched without regard to case.
    QVERIFY(
        client.send("POST /echo HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 4\r\n\r\n"));
    QByteArray interim;
    // 25 is the length of the interim answer with its blank line. TCP may deliver it in pieces, so
    // the loop gathers until all have come or 5 seconds pass in silence.
    while (interim.size() < 25 && client.socket().waitForReadyRead(5000))
        interim += client.socket().readAll();
    QCOMPARE(interim, QByteArray("HTTP/1.1 100 Continue\r\n\r\n"));
    QVERIFY(client.send("data"));
    Reply reply;
    QVERIFY(client.readReply(&reply));
    QCOMPARE(reply.body, QByteArray("POST /echo data"));
}

// A Host header without a port gets the port the server listens on, and one that names a port
// keeps it. The URL a handler sees is therefore always complete here.
void TestServer::takesHostPortOrListeningPort()
{
    RawClient client;
    QVERIFY(client.connectTo(m_port));
    QVERIFY(client.send("GET /url?a=1 HTTP/1.1\r\nHost: media.local\r\n\r\n"
                        "GET /url HTTP/1.1\r\nHost: media.local:9999\r\n\r\n"));
    Reply reply;
    QVERIFY(client.readReply(&reply));
    QCOMPARE(reply.body, "http://media.local:" + QByteArray::number(m_port) + "/url?a=1");
    QVERIFY(client.readReply(&reply));
    QCOMPARE(reply.body, QByteArray("http://media.local:9999/url"));
}

void TestServer::routesByProtocolPrefix()
{
    // The two handlers share one pattern and differ only in protocol, so the second registration
    // doesn't replace the first.
    m_server->registerHandler(QSharedPointer<NamedHandler>::create(
        QStringLiteral("RTSP"), "/media/\\d+", QByteArray("rtsp")));
    m_server->registerHandler(QSharedPointer<NamedHandler>::create(
        QStringLiteral("HTTP"), "/media/\\d+", QByteArray("http")));

    RawClient client;
    QVERIFY(client.connectTo(m_port));
    // The target is a whole URL. Routing uses only its path, "/media/1".
    QVERIFY(client.send("OPTIONS rtsp://127.0.0.1/media/1 RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
    Reply reply;
    QVERIFY(client.readReply(&reply));
    QCOMPARE(reply.raw, QByteArray("RTSP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nrtsp"));
    // An HTTP request follows an RTSP one on the same connection: the handler is chosen anew for
    // each request from its own protocol word.
    QVERIFY(client.send("OPTIONS /media/2 HTTP/1.1\r\n\r\n"));
    QVERIFY(client.readReply(&reply));
    QCOMPARE(reply.body, QByteArray("http"));
    // Protocol words are matched case-sensitively.
    QVERIFY(client.send("GET /media/3 http/1.1\r\n\r\n"));
    QVERIFY(client.readReply(&reply));
    QCOMPARE(reply.status, 404);
}

void TestServer::routesWholePathNewestFirst()
{
    auto older = QSharedPointer<NamedHandler>::create(QStringLiteral("HTTP"), "/a/.*", "older");
    auto newer = QSharedPointer<NamedHandler>::create(QStringLiteral("HTTP"), "/a/b.*", "newer");
    m_server->registerHandler(older);
    m_server->registerHandler(newer);
    // Both patterns match "/a/bc", and the one registered last wins. "/a/x" on the next line fits
    // only the older one.
    QCOMPARE(m_server->matchHandler(QStringLiteral("HTTP/1.1"), QStringLiteral("/a/bc")), newer);
    QCOMPARE(m_server->matchHandler(QStringLiteral("HTTP/1.0"), QStringLiteral("/a/x")), older);
    QVERIFY(!m_server->matchHandler(QStringLiteral("RTSP/1.0"), QStringLiteral("/a/x")));
    // The pattern would fit the end of this path, but a match must also begin at the first
    // character.
    QVERIFY(!m_server->matchHandler(QStringLiteral("HTTP/1.1"), QStringLiteral("/x/a/bc")));
    // findHandler compares the pattern itself and matches no path, so "/a/.+" finds nothing
    // although it would take nearly the same paths as "/a/.*".
    QCOMPARE(m_server->findHandler(QStringLiteral("HTTP/1.1"), pattern("/a/.*")), older);
    QVERIFY(!m_server->findHandler(QStringLiteral("HTTP/1.1"), pattern("/a/.+")));
    // Registering a handler also tells it which server it belongs to.
    QCOMPARE(older->server(), m_server);
    QVERIFY(m_server->removeHandler(QStringLiteral("HTTP"), pattern("/a/b.*")));
    // The second removal finds nothing and returns false. After it "/a/bc" falls back to the older
    // handler.
    QVERIFY(!m_server->removeHandler(QStringLiteral("HTTP"), pattern("/a/b.*")));
    QCOMPARE(m_server->matchHandler(QStringLiteral("HTTP/1.1"), QStringLiteral("/a/bc")), older);
}

void TestServer::routesOnlyPathsMatchedToTheirEnd_data()
{
    QTest::addColumn<QString>("regex");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("routed");
    QTest::addColumn<QString>("group");
    // In a regular expression "$" also matches just before a final LF, so "/Movies/a.mkv" with an
    // LF behind it would pass if the server didn't check that the match reaches the real end.
    const QString file = QStringLiteral("/Movies/a\\.mkv$");
    const QString group = QStringLiteral("/Movies/(.+)$");
    QTest::newRow("exact path") << file << "/Movies/a.mkv" << true << QString();
    QTest::newRow("final LF after $") << file << "/Movies/a.mkv\n" << false << QString();
    QTest::newRow("final CR LF after $") << file << "/Movies/a.mkv\r\n" << false << QString();
    QTest::newRow("final CR after $") << file << "/Movies/a.mkv\r" << false << QString();
    QTest::newRow("group, exact") << group << "/Movies/a.mkv" << true << "a.mkv";
    QTest::newRow("group, final LF") << group << "/Movies/a.mkv\n" << false << QString();
    QTest::newRow("group, final CR LF") << group << "/Movies/a.mkv\r\n" << false << QString();
    // Without an anchor this pattern would match at the start of the path. It isn't routed,
    // because "/a.mkv" is left over.
    QTest::newRow("prefix of the path") << "/Movies"
                                        << "/Movies/a.mkv" << false << QString();
    QTest::newRow("inner piece of the path") << "Movies"
                                             << "/Movies/a.mkv" << false << QString();
    // The whole path decides, not the first alternative that matches a part of it.
    QTest::newRow("longer alternative") << "/a|/a/(b)"
                                        << "/a/b" << true << "b";
}

void TestServer::routesOnlyPathsMatchedToTheirEnd()
{
    QFETCH(QString, regex);
    QFETCH(QString, path);
    QFETCH(bool, routed);
    QFETCH(QString, group);
    // The temporary Latin-1 text lives until the end of this statement, and pattern copies it into
    // a QString before that.
    auto handler = QSharedPointer<NamedHandler>::create(
        QStringLiteral("HTTP"), regex.toLatin1().constData(), QByteArray("x"));
    m_server->registerHandler(handler);
    const QSharedPointer<TaroNetHandler> found
        = m_server->matchHandler(QStringLiteral("HTTP/1.1"), path);
    QCOMPARE(found == handler, routed);
    // The router and the handler must agree on every path, since a handler takes its groups from
    // matchPath after the router has chosen it.
    QCOMPARE(handler->matchPath(path).hasMatch(), routed);
    if (routed)
        QCOMPARE(handler->matchPath(path).captured(1), group);
}

void TestServer::refusesEncodedLineEndsAfterPath_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("plain") << QByteArray("/Movies/a.mkv") << 200 << QByteArray("a.mkv");
    QTest::newRow("%0A") << QByteArray("/Movies/a.mkv%0A") << 404 << QByteArray();
    QTest::newRow("%0D%0A") << QByteArray("/Movies/a.mkv%0D%0A") << 404 << QByteArray();
    QTest::newRow("%0a") << QByteArray("/Movies/a.mkv%0a") << 404 << QByteArray();
    // One decoding turns %25 into a percent sign, so the path ends in the plain text "%0A". That
    // isn't ".mkv", hence 404. A second decoding would make a line feed of it.
    QTest::newRow("%250A, decoded once") << QByteArray("/Movies/a.mkv%250A") << 404 << QByteArray();
    // A per-session media path, as the media handlers register them.
    QTest::newRow("session path") << QByteArray("/s/4821/Movies/a.(_m_k_v_).m3u8") << 200
                                  << QByteArray("/Movies/a.(_m_k_v_).m3u8");
    // The pattern for this path ends in ".+". A dot doesn't match a line feed, so the match stops
    // before it and the path isn't covered to its end.
    QTest::newRow("session path, %0A")
        << QByteArray("/s/4821/Movies/a.(_m_k_v_).m3u8%0A") << 404 << QByteArray();
    QTest::newRow("session path, %0D%0A")
        << QByteArray("/s/4821/Movies/a.(_m_k_v_).m3u8%0D%0A") << 404 << QByteArray();
}

void TestServer::refusesEncodedLineEndsAfterPath()
{
    QFETCH(QByteArray, target);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    // Both handlers return their first group, so for "/Movies/a.mkv" the body is "a.mkv", and for
    // the session path it is everything after the number.
    m_server->registerHandler(QSharedPointer<CaptureHandler>::create("/Movies/(.+\\.mkv)$"));
    m_server->registerHandler(QSharedPointer<CaptureHandler>::create("/s/4821(/.+)"));
    RawClient client;
    QVERIFY(client.connectTo(m_port));
    QVERIFY(client.send(get(target)));
    Reply reply;
    QVERIFY(client.readReply(&reply));
    QCOMPARE(reply.status, status);
    QCOMPARE(reply.body, body);
}

void TestServer::closingAnswersSayClose_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QTest::newRow("no handler for the path") << get("/nowhere") << 404;
    QTest::newRow("client asked to close")
        << get("/echo", "HTTP/1.1", "Connection: close\r\n") << 200;
    QTest::newRow("throwing handler") << get("/throw") << 503;
    // An unknown protocol word is no syntax error. The head is read normally and simply finds no
    // handler, so the status is 404 and not 400.
    QTest::newRow("unknown protocol word") << QByteArray("GET /echo FOO/1.0\r\n\r\n") << 404;
    QTest::newRow("RTSP without handler") << QByteArray("DESCRIBE /none RTSP/1.0\r\n\r\n") << 404;
    QTest::newRow("malformed head") << QByteArray("GET /echo HTTP/1.1\r\nNoColon\r\n\r\n") << 400;
}

void TestServer::closingAnswersSayClose()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    RawClient client;
    QVERIFY(client.connectTo(m_port));
    QVERIFY(client.send(request));
    Reply reply;
    QVERIFY(client.readReply(&reply));
    QCOMPARE(reply.status, status);
    // The client has to be told before it happens. A close without this header could look like a
    // broken connection to a client that meant to send more.
    QCOMPARE(reply.header("Connection"), QByteArray("close"));
    QVERIFY(client.waitClosed());
}

void TestServer::replacesHandlerWithSameProtocolAndPattern()
{
    auto first = QSharedPointer<NamedHandler>::create(QStringLiteral("HTTP"), "/same", "first");
    auto middle = QSharedPointer<NamedHandler>::create(QStringLiteral("HTTP"), "/s.*", "middle");
    auto second = QSharedPointer<NamedHandler>::create(QStringLiteral("HTTP"), "/same", "second");
    // A weak pointer watches the first handler without keeping it alive.
    QWeakPointer<NamedHandler> watch = first;
    m_server->registerHandler(first);
    m_server->registerHandler(middle);
    m_server->registerHandler(second);
    // Drops the test's own reference, so only the registry could still hold the handler.
    first.reset();
    QVERIFY(watch.isNull()); // the registry let go of the replaced handler
    // "/s.*" also matches this path and was registered after the first handler. The replacement
    // wins over it, so it counts as the newest and doesn't inherit the old place.
    QCOMPARE(m_server->matchHandler(QStringLiteral("HTTP/1.1"), QStringLiteral("/same")), second);
}

void TestServer::completesResponseOfSilentHandler()
{
    RawClient client;
    QVERIFY(client.connectTo(m_port));
    QVERIFY(client.send(get("/silent")));
    Reply reply;
    QVERIFY(client.readReply(&reply));
    // The server finishes the response on behalf of the handler: the default status, chunked
    // framing and just the closing chunk.
    QCOMPARE(
        reply.raw, QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"));
    // The same connection then takes an HTTP/1.0 request, whose empty answer gets a length of 0
    // and ends the connection.
    QVERIFY(client.send(get("/silent", "HTTP/1.0")));
    QCOMPARE(client.readUntilClosed(), QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"));
}

void TestServer::answersThrowingHandlerWith503()
{
    QCOMPARE(exchangeUntilClosed(m_port, get("/throw")),
        QByteArray("HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n"
                   "Content-Length: 0\r\n\r\n"));
    // The log entry is written on another thread and can arrive after the answer, so the check
    // repeats. value(0) gives an empty text while the list has no entry.
    QTRY_VERIFY(m_log->messages("net-handler")
                    .value(0)
                    .startsWith(QStringLiteral("handler error, socket = ")));
}

void TestServer::closesIdleKeptAliveConnection()
{
    // Shortens the wait from 5000 ms to 40 ms for each slice, so the idle close comes within about
    // half a second.
    m_server->loop()->setIdleWaitSlice(40);
    RawClient client;
    QVERIFY(client.connectTo(m_port));
    QVERIFY(client.send(get("/echo")));
    Reply reply;
    QVERIFY(client.readReply(&reply));
    QElapsedTimer clock;
    clock.start();
    // Finishing a request normally doesn't call abort. The count rises only when the idle
    // connection is ended below.
    QCOMPARE(m_echo->aborts.load(), 0);
    QVERIFY(client.waitClosed(5000));
    // 11 slices of 40 ms make 440 ms. The 50 ms taken off allow for the clock starting only after
    // the reply was read, so at least 390 ms must have passed.
    QVERIFY2(clock.elapsed() >= 11 * 40 - 50, qPrintable(QString::number(clock.elapsed())));
    QTRY_COMPARE(m_echo->aborts.load(), 1);
}

void TestServer::answers503WhileSuspended_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("version");
    // Only the request line is sent, without the blank line that ends a head: a busy answer needs
    // no more than the version in that line.
    QTest::newRow("HTTP/1.1") << QByteArray("GET / HTTP/1.1\r\n") << QByteArray("HTTP/1.1");
    QTest::newRow("RTSP/1.0") << QByteArray("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n")
                              << QByteArray("RTSP/1.0");
    // Two words carry no version, so the answer falls back to HTTP/1.0.
    QTest::newRow("two words") << QByteArray("GET /\r\n") << QByteArray("HTTP/1.0");
}

void TestServer::answers503WhileSuspended()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, version);
    m_server->suspend();
    QVERIFY(waitUntilBusy(true));
    // Nothing is routed while suspended, so even "/", which has no handler, gets 503 and not 404.
    QCOMPARE(exchangeUntilClosed(m_port, request),
        version + " 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");

    m_server->resume();
    QVERIFY(waitUntilBusy(false));
    RawClient served;
    QVERIFY(served.connectTo(m_port));
    QVERIFY(served.send(get("/echo")));
    Reply reply;
    QVERIFY(served.readReply(&reply));
    QCOMPARE(reply.status, 200);
}

void TestServer::answers503ToSilentClientWithoutHoldingLoop()
{
    // Long enough that an answer held behind the silent client's could not pass for a prompt
    // one on a loaded machine.
    constexpr int kBusyAnswerWaitMs = 3000;
    // Limits how long a busy answer waits for the client's request line, so that the version can
    // be taken from it.
    m_server->loop()->setBusyAnswerWait(kBusyAnswerWaitMs);
    m_server->suspend();
    QVERIFY(waitUntilBusy(true));
    // This client connects and sends nothing at all, so its answer has to wait for the limit set
    // above.
    RawClient silent;
    QVERIFY(silent.connectTo(m_port));
    // While the silent client waits for its answer, others are answered at once.
    QElapsedTimer clock;
    clock.start();
    QVERIFY(exchangeUntilClosed(m_port, "GET / HTTP/1.1\r\n\r\n").startsWith("HTTP/1.1 503 "));
    // If answers were given one after the other, this one would come only after the silent
    // client's 3000 ms had run out.
    QVERIFY2(clock.elapsed() < kBusyAnswerWaitMs, qPrintable(QString::number(clock.elapsed())));
    // No request line ever came, so the silent client is answered as HTTP/1.0.
    QCOMPARE(silent.readUntilClosed(),
        QByteArray("HTTP/1.0 503 Service Unavailable\r\nContent-Length: 0\r\n"
                   "Connection: close\r\n\r\n"));
}

void TestServer::stopKeepsSuspension()
{
    m_server->suspend();
    QVERIFY(TaroNetTest::stopServer(m_server));
    // The spy exists before start is called, so the signal can't be missed.
    QSignalSpy started(m_server, &TaroNetServer::serverStarted);
    m_server->start(m_port, QHostAddress::LocalHost);
    QVERIFY(started.wait(5000));
    // An empty text means that the server is listening; a failed start would carry its error here.
    QCOMPARE(started.first().first().toString(), QString());
    // No wait for the busy state is needed here: the suspension was set before the stop and must
    // hold from the first connection after the restart.
    QVERIFY(exchangeUntilClosed(m_port, get("/echo"))
                .startsWith("HTTP/1.1 503 Service Unavailable\r\n"));
    m_server->resume();
    QVERIFY(waitUntilBusy(false));
    RawClient served;
    QVERIFY(served.connectTo(m_port));
    QVERIFY(served.send(get("/echo")));
    Reply reply;
    QVERIFY(served.readReply(&reply));
    QCOMPARE(reply.status, 200);
}

// Half the limit runs at once and the rest waits without being refused: with a limit of 8, 4 of 6
// connections run, and with 100, 50 of 51.
void TestServer::servesHalfTheLimitAtOnceWithout503_data()
{
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("connections");
    QTest::newRow("limit 8, 6 connections") << 8 << 6;
    QTest::newRow("limit 100, 51 connections") << 100 << 51;
}

void TestServer::servesHalfTheLimitAtOnceWithout503()
{
    QFETCH(int, limit);
    QFETCH(int, connections);
    TaroNetServer server(8888, limit);
    // One test host plays every client.
    server.loop()->setAddressLimit(connections);
    server.loop()->setAddressThreadShare(connections);
    auto hold = QSharedPointer<HoldHandler>::create();
    server.registerHandler(hold);
    const int port = TaroNetTest::startServer(&server);
    QVERIFY(port > 0);

    QList<RawClient *> clients;
    for (int i = 0; i < connections; ++i) {
        auto *client = new RawClient;
        clients << client;
        QVERIFY(client->connectTo(port));
        // Each connection gives its thread back after its answer.
        QVERIFY(client->send("GET /hold HTTP/1.1\r\nConnection: close\r\n\r\n"));
    }
    // Waits until half the limit is inside the handler. The other connections are already open but
    // have no thread yet.
    QTRY_COMPARE(hold->entered.load(), limit / 2);
    // Gives a connection above the half time to enter wrongly before the maximum is read.
    QTest::qWait(100);
    QCOMPARE(hold->maxRunning.load(), limit / 2);
    QVERIFY(server.loop()->hasActiveRunners());
    // From here on handlers return at once. Their connections close, and the threads set free take
    // the connections that waited.
    hold->released = true;
    for (RawClient *client : qAsConst(clients)) {
        Reply reply;
        QVERIFY(client->readReply(&reply));
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.body, QByteArray("held"));
    }
    // Every connection reached the handler in the end, so those that waited were served and not
    // dropped.
    QCOMPARE(hold->entered.load(), connections);
    qDeleteAll(clients);
}

// Stops the server while three kinds of connection are open: one blocked in a write, one waiting
// inside its handler and one idle after its answer.
void TestServer::stopAbortsInFlightHandlersAndDrainsPool()
{
    RawClient streaming;
    QVERIFY(streaming.connectTo(m_port));
    streaming.socket().setReadBufferSize(4096); // stop reading, so the writer blocks
    QVERIFY(streaming.send(get("/stream")));
    RawClient holding;
    QVERIFY(holding.connectTo(m_port));
    QVERIFY(holding.send(get("/hold")));
    RawClient idle;
    QVERIFY(idle.connectTo(m_port));
    QVERIFY(idle.send(get("/echo")));
    Reply reply;
    QVERIFY(idle.readReply(&reply));
    QTRY_VERIFY(m_stream->started.load());
    QTRY_COMPARE(m_hold->entered.load(), 1);
    // Gives the stream time to fill the socket buffers, so its handler is likely to be blocked in
    // a write when the stop comes.
    QTest::qWait(50);

    QSignalSpy aboutToStop(m_server, &TaroNetServer::aboutToStop);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(TaroNetTest::stopServer(m_server));
    // The idle connection waits in slices of 5000 ms. Staying below 3000 shows that the stop
    // interrupts such a wait and doesn't sit it out.
    QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(aboutToStop.count(), 1);
    QVERIFY(!m_server->isListening());
    // The blocked write came back with a failure, so the streaming handler left its loop and gave
    // its thread back.
    QVERIFY(m_stream->writesFailed.load());
    QVERIFY(m_stream->aborts.load() >= 1);
    QVERIFY(m_hold->aborted.load() >= 1);
    QCOMPARE(m_echo->aborts.load(), 1); // its connection ended by the stop
    QVERIFY(!m_server->loop()->hasActiveRunners());
    QVERIFY(m_log->contains(QStringLiteral("server is stopped")));
    QVERIFY(idle.waitClosed(5000));
    // waitForDisconnected returns false for a socket that is already disconnected, so the state is
    // checked as well.
    QVERIFY(holding.socket().waitForDisconnected(5000)
        || holding.socket().state() == QAbstractSocket::UnconnectedState);
    // The port itself is closed too: a new client can't connect at all, where a suspended server
    // would accept it and answer 503.
    RawClient refused;
    QVERIFY(!refused.connectTo(m_port, 1000));
}

void TestServer::reportsFailedListen_data()
{
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("error");
    // -1 stands for a port that the test occupies itself. The error text then comes from the
    // system, so the empty text means that any message will do.
    QTest::newRow("port in use") << -1 << QString();
    // Cut to 16 bits, 65616 would become 80. The row makes sure that the number is refused and not
    // shortened to another valid port.
    QTest::newRow("port above 65535") << 65536 + 80 << QStringLiteral("invalid port 65616");
    QTest::newRow("negative port") << -5 << QStringLiteral("invalid port -5");
}

void TestServer::reportsFailedListen()
{
    QFETCH(int, port);
    QFETCH(QString, error);
    TaroNetServer server(8888, 10);
    QTcpServer blocker;
    if (port == -1) {
        // Port 0 lets the system choose a free one. The blocker keeps it until the end of the
        // test, so the server can't take it.
        QVERIFY(blocker.listen(QHostAddress::LocalHost, 0));
        port = blocker.serverPort();
    }
    QSignalSpy started(&server, &TaroNetServer::serverStarted);
    QSignalSpy changed(&server, &TaroNetServer::stateChanged);
    server.start(port, QHostAddress::LocalHost);
    QVERIFY(started.wait(5000));
    const QString reported = started.first().first().toString();
    QVERIFY(!reported.isEmpty());
    if (!error.isEmpty())
        QCOMPARE(reported, error);
    // Exactly one message is expected, with the same text that the signal carried.
    QCOMPARE(m_log->messages("net-server").filter(QStringLiteral("server fails to start")),
        QStringList { QStringLiteral("server fails to start, error = %1").arg(reported) });
    // The server never began to listen, so its state didn't change and no such signal may be sent.
    QCOMPARE(changed.count(), 0);
    QVERIFY(!server.isListening());
}

void TestServer::startsOnDefaultPort()
{
    // The probe finds a free port and closes it at the end of its block, before the server needs
    // it. The number has to outlive that block.
    int port;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    TaroNetServer server(port, 10);
    QSignalSpy started(&server, &TaroNetServer::serverStarted);
    // 0 means the port given to the constructor, not one chosen by the system.
    server.start(0, QHostAddress::LocalHost);
    QVERIFY(started.wait(5000));
    QCOMPARE(started.first().first().toString(), QString());
    QCOMPARE(server.serverPort(), port);
    QCOMPARE(server.externalPort(), port);
    QVERIFY(m_log->contains(QStringLiteral("server is listening on port: %1").arg(port)));
    QVERIFY(m_log->contains(QStringLiteral("server is started")));
}

void TestServer::stopWhenNotListeningDoesNothing()
{
    TaroNetServer server(8888, 10);
    QSignalSpy aboutToStop(&server, &TaroNetServer::aboutToStop);
    QSignalSpy changed(&server, &TaroNetServer::stateChanged);
    server.stop();
    // Runs the event loop for a moment, so that a signal sent late from another thread would be
    // counted below.
    QTest::qWait(50);
    QCOMPARE(aboutToStop.count(), 0);
    QCOMPARE(changed.count(), 0);
    QCOMPARE(server.externalPort(), 0);
}

// The loop closes the port on its own thread before the main thread hears of the stop and lets
// the sessions go: one who waits for the stop to end (the daemon's end) waits for that too.
void TestServer::isStoppedOnceItsSessionsAreLetGo()
{
    // The weak pointer shows when the session ends without extending its life. From here on only
    // the server side keeps it.
    QWeakPointer<TaroNetSession> session = m_server->createSession().toWeakRef();
    QVERIFY(!session.isNull());
    QVERIFY(!m_server->isStopped());
    m_server->stop();
    // No event is handled on this thread meanwhile: the stop is not heard here yet.
    QDeadlineTimer closed(10000);
    // Sleeps without running the event loop. A wait such as QTest::qWait would deliver the stop to
    // this thread and destroy the state that is checked next.
    while (m_server->isListening() && !closed.hasExpired())
        QThread::msleep(1);
    QVERIFY(!m_server->isListening());
    QVERIFY2(!m_server->isStopped(), "stopped before its sessions were let go");
    QVERIFY(!session.isNull());
    // This wait does run the event loop, so the main thread hears of the stop, lets the session go
    // and only then reports itself stopped.
    QTRY_VERIFY_WITH_TIMEOUT(m_server->isStopped(), 10000);
    QVERIFY(session.isNull());
}

void TestServer::agreesWithCurl()
{
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(m_port);
    QProcess curl;
    // Both addresses go into one call, so curl can use one connection for them. With -v its trace
    // goes to the error output, and the standard output holds just the two bodies.
    curl.start(QStringLiteral("curl"),
        { QStringLiteral("-sS"), QStringLiteral("-v"), QStringLiteral("--max-time"),
            QStringLiteral("20"), base + QStringLiteral("/sized/5000"),
            base + QStringLiteral("/echo/again") });
    QVERIFY(curl.waitForFinished(30000));
    QCOMPARE(curl.exitCode(), 0);
    QCOMPARE(curl.readAllStandardOutput(), QByteArray(5000, 's') + "GET /echo/again ");
    const QByteArray trace = curl.readAllStandardError();
    // The phrase is curl's own wording for a second request on the same connection, so the trace
    // is printed when it isn't found.
    QVERIFY2(trace.contains("Re-using existing connection"), trace.constData());

    // A body large enough for curl to ask "Expect: 100-continue" first.
    const QByteArray upload(200000, 'u');
    curl.start(QStringLiteral("curl"),
        { QStringLiteral("-sS"), QStringLiteral("-v"), QStringLiteral("--max-time"),
            QStringLiteral("20"), QStringLiteral("-H"), QStringLiteral("Expect: 100-continue"),
            QStringLiteral("--data-binary"), QStringLiteral("@-"),
            base + QStringLiteral("/echo/up") });
    QVERIFY(curl.waitForStarted());
    curl.write(upload);
    // Ends curl's input. "@-" makes it read the upload from there up to the end, so it wouldn't
    // finish without this.
    curl.closeWriteChannel();
    QVERIFY(curl.waitForFinished(30000));
    QCOMPARE(curl.exitCode(), 0);
    QCOMPARE(curl.readAllStandardOutput(), "POST /echo/up " + upload);
    QVERIFY(curl.readAllStandardError().contains("100 Continue"));

    // Discards the body and prints only the status, so the whole output is "404".
    curl.start(QStringLiteral("curl"),
        { QStringLiteral("-sS"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
            QStringLiteral("-w"), QStringLiteral("%{http_code}"), base + QStringLiteral("/none") });
    QVERIFY(curl.waitForFinished(30000));
    QCOMPARE(curl.readAllStandardOutput(), QByteArray("404"));
}

void TestServer::endsWorkForClientThatClosed_data()
{
    QTest::addColumn<QString>("client");
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<bool>("cancelled");
    // What the client reads ahead of its answer.
    QTest::addColumn<QByteArray>("interim");
    const QByteArray none;
    QTest::newRow("closes") << QStringLiteral("close") << QByteArray("HTTP/1.1") << true << none;
    // This is the orderly close an HTTP/1.0 server can't tell from a client that only ended its
    // sending, so the work goes on. A reset is clear in both versions.
    QTest::newRow("closes, HTTP/1.0")
        << QStringLiteral("close") << QByteArray("HTTP/1.0") << false << none;
    QTest::newRow("resets") << QStringLiteral("abort") << QByteArray("HTTP/1.1") << true << none;
    QTest::newRow("resets, HTTP/1.0")
        << QStringLiteral("abort") << QByteArray("HTTP/1.0") << true << none;
    QTest::newRow("waits") << QStringLiteral("wait") << QByteArray("HTTP/1.1") << false << none;
    // Bytes of a next request are no sign of a client gone.
    QTest::newRow("sends its next request")
        << QStringLiteral("pipeline") << QByteArray("HTTP/1.1") << false << none;
    // Only its sending ended: it is told to wait for its answer, which it then gets.
    QTest::newRow("half-closes") << QStringLiteral("shutdown") << QByteArray("HTTP/1.1") << false
                                 << QByteArray("HTTP/1.1 100 Continue\r\n\r\n");
    // An HTTP/1.0 client takes no interim answer: a client that only ended its sending can't
    // be told from one that closed, and both get the answer.
    QTest::newRow("half-closes, HTTP/1.0")
        << QStringLiteral("shutdown") << QByteArray("HTTP/1.0") << false << none;
}

// A request's long work ends once its client closes or resets the connection, and only then:
// the thread is freed for others instead of working for nobody, and a client that only ended
// its sending gets its answer.
void TestServer::endsWorkForClientThatClosed()
{
    QFETCH(QString, client);
    QFETCH(QByteArray, version);
    QFETCH(bool, cancelled);
    QFETCH(QByteArray, interim);
    RawClient raw;
    QVERIFY(raw.connectTo(m_port));
    QVERIFY(raw.send("GET /work " + version + "\r\nHost: x\r\n\r\n"));
    // The client acts only after the handler has begun, so the work under way is what gets
    // cancelled and not a request still waiting.
    QTRY_COMPARE_WITH_TIMEOUT(m_work->entered.load(), 1, 20000);
    if (client == QLatin1String("close")) {
        raw.socket().disconnectFromHost();
    } else if (client == QLatin1String("abort")) {
        // A reset at once, not an orderly end.
        const linger reset { 1, 0 };
        QCOMPARE(::setsockopt(int(raw.socket().socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset,
                     sizeof reset),
            0);
        raw.socket().abort();
    } else if (client == QLatin1String("pipeline")) {
        QVERIFY(raw.send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
    } else if (client == QLatin1String("shutdown")) {
        // Ends only the sending side. The client can still read, which is what sets this row apart
        // from the one that closes.
        QCOMPARE(::shutdown(int(raw.socket().socketDescriptor()), SHUT_WR), 0);
    }
    if (cancelled) {
        QTRY_COMPARE_WITH_TIMEOUT(m_work->cancelled.load(), 1, 20000);
        // The handler left through its cancelled branch, so the work wasn't completed first.
        QCOMPARE(m_work->finished.load(), 0);
        return;
    }
    // Many looks of the handler pass (one each 50 ms) before it is released: none says gone.
    QDeadlineTimer looks(500);
    while (!looks.hasExpired() && m_work->cancelled.load() == 0)
        QThread::msleep(10);
    QCOMPARE(m_work->cancelled.load(), 0);
    m_work->released = true;
    QTRY_COMPARE_WITH_TIMEOUT(m_work->finished.load(), 1, 20000);
    // These clients can't read any more, so for them the finished count is all there is to check.
    if (client == QLatin1String("close") || client == QLatin1String("abort"))
        return;
    if (client == QLatin1String("shutdown")) {
        // The connection ends with the answer: nothing more can come from the client.
        const QByteArray bytes = raw.readUntilClosed(20000);
        // For HTTP/1.1 the interim answer comes first and the real head directly behind it. For
        // HTTP/1.0 interim is empty, so the answer must begin with its own status line.
        QVERIFY2(bytes.startsWith(interim + version + " 200 OK\r\n"), bytes.constData());
        // The whole body, in chunks or behind its length.
        QVERIFY2(bytes.endsWith("\r\n\r\n6\r\nworked\r\n0\r\n\r\n")
                || bytes.endsWith("\r\nContent-Length: 6\r\n\r\nworked"),
            bytes.constData());
        return;
    }
    Reply reply;
    QVERIFY(raw.readReply(&reply));
    QCOMPARE(reply.status, 200);
}

void TestServer::answersHalfClosedClientInFull_data()
{
    QTest::addColumn<QByteArray>("requests");
    QTest::addColumn<QList<int>>("sizes");
    // The sizes list one body per request, in the order of the requests. The test reads exactly
    // that many replies.
    QTest::newRow("a small answer")
        << QByteArray("GET /sized/100 HTTP/1.1\r\nHost: x\r\n\r\n") << QList<int> { 100 };
    // Far more than the sockets hold: most of it waits on the server while the client reads.
    QTest::newRow("a large answer")
        << QByteArray("GET /sized/16777216 HTTP/1.1\r\nHost: x\r\n\r\n") << QList<int> { 16777216 };
    QTest::newRow("two requests, then the end")
        << QByteArray("GET /sized/8388608 HTTP/1.1\r\nHost: x\r\n\r\n"
                      "GET /sized/300 HTTP/1.1\r\nHost: x\r\n\r\n")
        << QList<int> { 8388608, 300 };
    // The head of an answer its handler left empty goes out last, and keeps the connection.
    QTest::newRow("an empty answer, another, then the end") << QByteArray(
        "GET /silent HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /sized/300 HTTP/1.1\r\nHost: x\r\n\r\n") << QList<int> { 0, 300 };
}

// A client that ends its sending after its requests (a script's shutdown, nc -N) gets every
// answer whole, however much of it still waits to be sent when that end is read.
void TestServer::answersHalfClosedClientInFull()
{
    QFETCH(QByteArray, requests);
    QFETCH(QList<int>, sizes);
    RawClient raw;
    QVERIFY(raw.connectTo(m_port));
    QVERIFY(raw.send(requests));
    // The end follows the requests at once, so the server can read it while answers are still to
    // be made or sent.
    QCOMPARE(::shutdown(int(raw.socket().socketDescriptor()), SHUT_WR), 0);
    for (int size : qAsConst(sizes)) {
        Reply reply;
        // A longer wait than usual, since the largest body is 16 MiB.
        QVERIFY(raw.readReply(&reply, 60000));
        QCOMPARE(reply.status, 200);
        // Compared before the content, so an answer cut short shows up as two numbers.
        QCOMPARE(reply.body.size(), size);
        QCOMPARE(reply.body, QByteArray(size, 's'));
    }
    // After the last answer the server closes the connection itself, as no further request can
    // come.
    QVERIFY(raw.waitClosed(20000));
}

TARO_TEST_MAIN(TestServer)
#include "tst_server.moc"
