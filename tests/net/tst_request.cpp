/*
 * Checks how a request object turns raw bytes from a device into a method, URL, headers and body,
 * and how it reports failure. Tests of parsing and framing go through Parsed, whose buffer holds
 * the complete input, so nothing has to wait and the end of the buffer stands for a lost
 * connection. The deadline tests need real waiting, so they read from a loopback socket fed by a
 * second thread. In both cases open() comes first and reads the head, then the body stream is
 * read, and only after that are trailers, timeouts and late aborts checked.
 */
#include "net/taronetrequest.h"
#include "support/tarotestenv.h"

#include <QBuffer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QtTest>

#include <atomic>

namespace {

// A request read from a device that already holds all of `wire`.
struct Parsed
{
    // Declared before the request so that it is destroyed after it: members go in reverse order,
    // and the request was opened on this device.
    QBuffer wire;
    TaroNetRequest request;
    bool ok = false;
    // Opening happens in the constructor, but a refused head is only recorded in ok. The object
    // stays usable, so a test can ask the failed request why it failed.
    explicit Parsed(const QByteArray &bytes)
    {
        wire.setData(bytes);
        wire.open(QIODevice::ReadOnly);
        ok = request.open(&wire);
    }
    // Reads until the stream returns 0 or a negative value. After a failed open() there is no
    // stream, and the result is empty. The 64-byte buffer only sets the step: a longer body takes
    // several reads.
    QByteArray body()
    {
        QByteArray out;
        TaroNetInputStream *stream = request.inputStream();
        char piece[64];
        for (qint64 n; stream && (n = stream->read(piece, sizeof piece)) > 0;)
            out.append(piece, int(n));
        return out;
    }
};

// A client on its own thread that sends `opening` at once, then `piece` every `pause` ms,
// `pieces` times, then `closing`; it stops early once told to or once the connection ends.
class Sender
{
public:
    Sender(quint16 port, const QByteArray &opening, const QByteArray &piece, int pieces, int pause,
        const QByteArray &closing = QByteArray())
        : m_thread(QThread::create([=] {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, port);
            if (!socket.waitForConnected(5000))
                return;
            socket.write(opening);
            for (int i = 0; !m_stop.load() && i < pieces; ++i) {
                // waitForBytesWritten() also returns false when nothing is left to write, so a
                // false result counts as a failure only while bytes are still pending.
                if (!socket.waitForBytesWritten(1000) && socket.bytesToWrite() > 0)
                    return;
                // This wait is the pause between pieces. It normally times out and returns false;
                // true means that the peer has closed the connection, so sending ends before the
                // full pause is over.
                if (socket.waitForDisconnected(pause))
                    return;
                socket.write(piece);
            }
            socket.write(closing);
            socket.waitForBytesWritten(1000);
            // Leaving the lambda destroys the socket and so ends the connection, which the reading
            // side would see as a lost client. The thread therefore holds the connection open
            // until it is told to stop or the peer hangs up, looking at the flag about every 50
            // ms.
            while (!m_stop.load() && socket.state() == QAbstractSocket::ConnectedState)
                socket.waitForDisconnected(50);
        }))
    {
        // Started in the constructor body, when m_stop is already initialised, since the thread
        // reads the flag right away.
        m_thread->start();
    }
    // Covers a test that returns early from a failed QVERIFY, which skips its own call of stop().
    ~Sender() { stop(); }
    // Returns false if the thread has not ended within 5 seconds. A second call does no harm: the
    // flag is already set, and waiting for a finished thread returns true at once.
    bool stop()
    {
        m_stop = true;
        return m_thread->wait(5000);
    }

private:
    // Declared before m_thread, so it is set up before the thread object exists and is destroyed
    // after it.
    std::atomic<bool> m_stop { false };
    QScopedPointer<QThread> m_thread;
};

// Everything the body stream delivers, waiting for each missing part as a command does.
QByteArray readWholeBody(TaroNetInputStream *body)
{
    // readAll() takes only what has arrived so far, so the loop alternates between taking and
    // waiting. The end is tested again before the wait, or the last piece would be followed by a
    // wait for data that never comes. When a wait fails, the bytes gathered so far are returned,
    // so the result can be shorter than the body.
    QByteArray got;
    while (!body->atEnd()) {
        got += body->readAll();
        if (!body->atEnd() && !body->waitForReadyRead(30000))
            break;
    }
    return got;
}

} // namespace

// Qt Test runs each private slot as a test, except that a slot ending in _data fills the table for
// the slot with the same name before the suffix. Such a test runs once per row and builds its
// request anew each time. Rename the two together, or QFETCH finds no columns.
class TestRequest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void parsesHeads_data();
    void parsesHeads();
    void decidesKeepAlive_data();
    void decidesKeepAlive();
    void framesBody_data();
    void framesBody();
    void closesAfterChunkedBodyBesideLength();
    void readsHeaderValues_data();
    void readsHeaderValues();
    void decodesDoubleEncodedTargetOnce_data();
    void decodesDoubleEncodedTargetOnce();
    void readsQueryItemsInAnyCase();
    void takesHostAndPortFromHostHeader_data();
    void takesHostAndPortFromHostHeader();
    void storesTrailersAsHeaders();
    void secondOpenAborts();
    void abortIsFinal();
    void tricklingHeadFailsAtItsDeadline();
    void tricklingBodyFailsAtItsDeadline_data();
    void tricklingBodyFailsAtItsDeadline();
    void readsBodyArrivingInPiecesWithinItsDeadline_data();
    void readsBodyArrivingInPiecesWithinItsDeadline();
};

void TestRequest::parsesHeads_data()
{
    // The two flags tell three outcomes apart: accepted (true, false), malformed (false, true) and
    // connection lost (false, false). An empty method, path or version means that the row does not
    // check that value.
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<bool>("badRequest");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("version");

    // "X-Long: " takes 8 bytes, so these lines are exactly 1023 and 1024 bytes long without their
    // CRLF. They stand on either side of the limit: the first is accepted, the second refused.
    const QByteArray header1023 = "X-Long: " + QByteArray(1023 - 8, 'a');
    const QByteArray header1024 = "X-Long: " + QByteArray(1024 - 8, 'a');
    // "GET " and " HTTP/1.1" take 13 bytes and the slash one more, hence 14. With 1009 letters the
    // request line has 4 + 1010 + 9 = 1023 bytes, and one more letter takes it over the limit.
    const QByteArray target1023 = "/" + QByteArray(1023 - 14, 'p');
    const QByteArray target1024 = "/" + QByteArray(1024 - 14, 'p');
    QByteArray headers100;
    for (int i = 0; i < 100; ++i)
        headers100 += "X-H" + QByteArray::number(i) + ": v\r\n";

    QTest::newRow("plain") << QByteArray("GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n") << true
                           << false << QByteArray("GET") << "/index.html" << QByteArray("HTTP/1.1");
    QTest::newRow("rtsp") << QByteArray("DESCRIBE /m/1 RTSP/1.0\r\nCSeq: 2\r\n\r\n") << true
                          << false << QByteArray("DESCRIBE") << "/m/1" << QByteArray("RTSP/1.0");
    QTest::newRow("one stray empty line")
        << QByteArray("\r\nGET / HTTP/1.1\r\n\r\n") << true << false << QByteArray("GET") << "/"
        << QByteArray("HTTP/1.1");
    // One empty line before the request line is skipped, but a second one makes the request
    // malformed.
    QTest::newRow("two stray empty lines") << QByteArray("\r\n\r\nGET / HTTP/1.1\r\n\r\n") << false
                                           << true << QByteArray() << QString() << QByteArray();
    QTest::newRow("runs of spaces") << QByteArray("GET    /a   HTTP/1.0\r\n\r\n") << true << false
                                    << QByteArray("GET") << "/a" << QByteArray("HTTP/1.0");
    QTest::newRow("missing version") << QByteArray("GET /a\r\n\r\n") << false << true
                                     << QByteArray() << QString() << QByteArray();
    // The head is refused, yet path and version are still compared: what was parsed before the
    // failure stays readable. The header failures below rely on this too.
    QTest::newRow("version without slash") << QByteArray("GET /a HTTP\r\n\r\n") << false << true
                                           << QByteArray() << "/a" << QByteArray("HTTP");
    QTest::newRow("leading blank dropped, two words left")
        << QByteArray(" /a HTTP/1.1\r\n\r\n") << false << true << QByteArray() << QString()
        << QByteArray();
    QTest::newRow("request line of 1023 bytes")
        << "GET " + target1023 + " HTTP/1.1\r\n\r\n"
        << true << false << QByteArray("GET") << QString::fromLatin1(target1023)
        << QByteArray("HTTP/1.1");
    QTest::newRow("request line of 1024 bytes")
        << "GET " + target1024 + " HTTP/1.1\r\n\r\n"
        << false << true << QByteArray() << QString() << QByteArray();
    QTest::newRow("header line of 1023 bytes")
        << "GET / HTTP/1.1\r\n" + header1023 + "\r\n\r\n"
        << true << false << QByteArray("GET") << "/" << QByteArray("HTTP/1.1");
    QTest::newRow("header line of 1024 bytes")
        << "GET / HTTP/1.1\r\n" + header1024 + "\r\n\r\n"
        << false << true << QByteArray("GET") << "/" << QByteArray("HTTP/1.1");
    QTest::newRow("bare LF in a header")
        << QByteArray("GET / HTTP/1.1\r\nA: 1\nB: 2\r\n\r\n") << false << true << QByteArray("GET")
        << "/" << QByteArray("HTTP/1.1");
    QTest::newRow("bare CR in a header")
        << QByteArray("GET / HTTP/1.1\r\nA: 1\rB: 2\r\n\r\n") << false << true << QByteArray("GET")
        << "/" << QByteArray("HTTP/1.1");
    // The explicit size is needed because a QByteArray built from a plain C string would end at
    // the embedded NUL. The 1 taken off is the terminator that the compiler appends to the
    // literal.
    static const char withNul[] = "GET / HTTP/1.1\r\nA: 1\0B\r\n\r\n";
    QTest::newRow("NUL in a header") << QByteArray(withNul, sizeof withNul - 1) << false << true
                                     << QByteArray("GET") << "/" << QByteArray("HTTP/1.1");
    QTest::newRow("bare LF in request line") << QByteArray("GET /a\nX HTTP/1.1\r\n\r\n") << false
                                             << true << QByteArray() << QString() << QByteArray();
    QTest::newRow("bare LF line ends") << QByteArray("GET / HTTP/1.1\nHost: a\n\n") << false << true
                                       << QByteArray() << QString() << QByteArray();
    QTest::newRow("header without colon")
        << QByteArray("GET / HTTP/1.1\r\nNoColon\r\n\r\n") << false << true << QByteArray("GET")
        << "/" << QByteArray("HTTP/1.1");
    QTest::newRow("header without name")
        << QByteArray("GET / HTTP/1.1\r\n: v\r\n\r\n") << false << true << QByteArray("GET") << "/"
        << QByteArray("HTTP/1.1");
    QTest::newRow("100 header lines")
        << "GET / HTTP/1.1\r\n" + headers100 + "\r\n"
        << true << false << QByteArray("GET") << "/" << QByteArray("HTTP/1.1");
    // The loop above builds X-H0 to X-H99, exactly 100 lines, which is still accepted. The added X
    // line is the 101st and makes the request malformed.
    QTest::newRow("101 header lines")
        << "GET / HTTP/1.1\r\n" + headers100 + "X: y\r\n\r\n"
        << false << true << QByteArray("GET") << "/" << QByteArray("HTTP/1.1");
    // A connection that ends early is no fault in the syntax, so badRequest stays false although
    // open() fails.
    QTest::newRow("connection lost in request line")
        << QByteArray("GET / HTT") << false << false << QByteArray() << QString() << QByteArray();
    // Once the request line is complete, the end of the data also ends the headers: the head is
    // accepted without a closing empty line, even though its last header has no CRLF.
    QTest::newRow("connection lost in headers ends them")
        << QByteArray("GET / HTTP/1.1\r\nA: 1\r\nB: 2") << true << false << QByteArray("GET") << "/"
        << QByteArray("HTTP/1.1");
    QTest::newRow("empty connection")
        << QByteArray() << false << false << QByteArray() << QString() << QByteArray();
}

void TestRequest::parsesHeads()
{
    QFETCH(QByteArray, wire);
    QFETCH(bool, ok);
    QFETCH(bool, badRequest);
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(QByteArray, version);

    Parsed parsed(wire);
    QCOMPARE(parsed.ok, ok);
    QCOMPARE(parsed.request.isBadRequest(), badRequest);
    // Whatever the cause, a failed open() leaves the request aborted and without a body stream. A
    // successful one provides a stream even if the request has no body, so callers can use the
    // pointer as the sign of success.
    QCOMPARE(parsed.request.isAborted(), !ok);
    QCOMPARE(parsed.request.inputStream() != nullptr, ok);
    if (!method.isEmpty())
        QCOMPARE(parsed.request.method(), method);
    if (!path.isEmpty())
        QCOMPARE(parsed.request.url().path(), path);
    if (!version.isEmpty())
        QCOMPARE(parsed.request.version(), version);
}

void TestRequest::decidesKeepAlive_data()
{
    // An empty connection value means that the header is not sent, so the version alone decides.
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<QByteArray>("connection");
    QTest::addColumn<bool>("keepAlive");
    QTest::newRow("HTTP/1.1") << QByteArray("HTTP/1.1") << QByteArray() << true;
    QTest::newRow("RTSP/1.0") << QByteArray("RTSP/1.0") << QByteArray() << true;
    QTest::newRow("HTTP/1.0") << QByteArray("HTTP/1.0") << QByteArray() << false;
    // The version is matched with regard to case, so this one does not get the default of
    // HTTP/1.1. The Connection value is matched in any case, as the Keep-Alive and CLOSE rows
    // show.
    QTest::newRow("http/1.1 lower case") << QByteArray("http/1.1") << QByteArray() << false;
    QTest::newRow("HTTP/1.0 keep-alive")
        << QByteArray("HTTP/1.0") << QByteArray("Keep-Alive") << true;
    QTest::newRow("HTTP/1.1 close") << QByteArray("HTTP/1.1") << QByteArray("close") << false;
    QTest::newRow("RTSP/1.0 CLOSE") << QByteArray("RTSP/1.0") << QByteArray("CLOSE") << false;
    QTest::newRow("HTTP/1.0 keep-alive listed with another token")
        << QByteArray("HTTP/1.0") << QByteArray("keep-alive, Upgrade") << false;
    QTest::newRow("HTTP/1.1 close listed with another token")
        << QByteArray("HTTP/1.1") << QByteArray("close, TE") << true;
}

void TestRequest::decidesKeepAlive()
{
    QFETCH(QByteArray, version);
    QFETCH(QByteArray, connection);
    QFETCH(bool, keepAlive);
    QByteArray wire = "GET / " + version + "\r\n";
    if (!connection.isEmpty())
        wire += "Connection: " + connection + "\r\n";
    Parsed parsed(wire + "\r\n");
    QVERIFY(parsed.ok);
    QCOMPARE(parsed.request.keepAlive(), keepAlive);
}

void TestRequest::framesBody_data()
{
    // The bytes NEXT after a body stand for the start of a following request. They must not turn
    // up in the body, which shows that reading stops exactly at the frame's end.
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<QByteArray>("rest");
    // 0: framed; else the status the client is owed before the connection ends.
    QTest::addColumn<int>("refusal");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("declared 10") << QByteArray("Content-Length: 10\r\n")
                                 << QByteArray("0123456789NEXT") << 0 << QByteArray("0123456789");
    QTest::newRow("declared 0") << QByteArray("Content-Length: 0\r\n") << QByteArray("NEXT") << 0
                                << QByteArray();
    // Without a length or a coding the body is empty; it does not run on to the end of the
    // connection.
    QTest::newRow("no length") << QByteArray() << QByteArray("NEXT") << 0 << QByteArray();
    QTest::newRow("length in lower case")
        << QByteArray("content-length: 3\r\n") << QByteArray("abcNEXT") << 0 << QByteArray("abc");
    QTest::newRow("chunked") << QByteArray("Transfer-Encoding: chunked\r\n")
                             << QByteArray("3\r\nabc\r\n0\r\n\r\nNEXT") << 0 << QByteArray("abc");
    QTest::newRow("CHUNKED") << QByteArray("Transfer-Encoding: CHUNKED\r\n")
                             << QByteArray("3\r\nabc\r\n0\r\n\r\nNEXT") << 0 << QByteArray("abc");
    // By the length the body would be the two bytes "3" and CR. The expected "abc" shows that the
    // chunks were decoded instead.
    QTest::newRow("chunked wins over length")
        << QByteArray("Content-Length: 2\r\nTransfer-Encoding: chunked\r\n")
        << QByteArray("3\r\nabc\r\n0\r\n\r\nNEXT") << 0 << QByteArray("abc");
    // Codings this server does not implement leave the body's end unknown to it.
    QTest::newRow("gzip, chunked")
        << QByteArray("Transfer-Encoding: gzip, chunked\r\nContent-Length: 4\r\n")
        << QByteArray("3\r\nabc\r\n0\r\n\r\n") << 501 << QByteArray();
    QTest::newRow("chunked, identity")
        << QByteArray("Transfer-Encoding: chunked, identity\r\nContent-Length: 4\r\n")
        << QByteArray("3\r\nabc\r\n0\r\n\r\n") << 501 << QByteArray();
    // The coding has to match as a whole word; ending in "chunked" is not enough. The
    // Content-Length beside it is no fallback either, as the request is still refused.
    QTest::newRow("xchunked") << QByteArray("Transfer-Encoding: xchunked\r\nContent-Length: 4\r\n")
                              << QByteArray("3\r\nabc\r\n0\r\n\r\n") << 501 << QByteArray();
    // Repeated fields count as one list, so this is refused with 501 just like "gzip, chunked" in
    // a single field. Looking only at the last field would wrongly find plain chunked.
    QTest::newRow("codings in two fields")
        << QByteArray("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n")
        << QByteArray("3\r\nabc\r\n0\r\n\r\n") << 501 << QByteArray();
    QTest::newRow("chunked in two fields")
        << QByteArray("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n")
        << QByteArray("3\r\nabc\r\n0\r\n\r\n") << 400 << QByteArray();
    QTest::newRow("chunked twice") << QByteArray("Transfer-Encoding: chunked, chunked\r\n")
                                   << QByteArray("3\r\nabc\r\n0\r\n\r\n") << 400 << QByteArray();
    QTest::newRow("blanks around chunked")
        << QByteArray("Transfer-Encoding:  chunked \r\n") << QByteArray("3\r\nabc\r\n0\r\n\r\nNEXT")
        << 0 << QByteArray("abc");
    // An empty coding is not the same as an absent one: the request is refused instead of being
    // framed by its length of 4.
    QTest::newRow("empty coding") << QByteArray("Transfer-Encoding:\r\nContent-Length: 4\r\n")
                                  << QByteArray("abcdNEXT") << 400 << QByteArray();
    QTest::newRow("empty list element")
        << QByteArray("Transfer-Encoding: , chunked\r\n") << QByteArray("3\r\nabc\r\n0\r\n\r\n")
        << 400 << QByteArray();
    QTest::newRow("chunked with a parameter")
        << QByteArray("Transfer-Encoding: chunked;q=1\r\n") << QByteArray("3\r\nabc\r\n0\r\n\r\n")
        << 400 << QByteArray();
    // Elsewhere a blank before the colon just becomes part of the header's name. For the two
    // headers that frame the body this would hide them from a lookup by name, and the body's bytes
    // would be taken for the next request, so here the head is refused.
    QTest::newRow("empty coding, blank before the colon")
        << QByteArray("Transfer-Encoding :\r\nContent-Length: 4\r\n") << QByteArray("abcdNEXT")
        << 400 << QByteArray();
    QTest::newRow("chunked, blank before the colon")
        << QByteArray("Transfer-Encoding : chunked\r\n") << QByteArray("3\r\nabc\r\n0\r\n\r\n")
        << 400 << QByteArray();
    QTest::newRow("length, blank before the colon")
        << QByteArray("Content-Length : 3\r\n") << QByteArray("abcNEXT") << 400 << QByteArray();
    // A length has to consist of digits only. Signs, blanks between numbers, letters and an empty
    // value are refused rather than read as 0 or as no length.
    QTest::newRow("letters as length")
        << QByteArray("Content-Length: abc\r\n") << QByteArray() << 400 << QByteArray();
    QTest::newRow("negative length")
        << QByteArray("Content-Length: -1\r\n") << QByteArray() << 400 << QByteArray();
    QTest::newRow("signed length")
        << QByteArray("Content-Length: +5\r\n") << QByteArray() << 400 << QByteArray();
    QTest::newRow("two numbers as length")
        << QByteArray("Content-Length: 1 2\r\n") << QByteArray() << 400 << QByteArray();
    QTest::newRow("empty length") << QByteArray("Content-Length:\r\n") << QByteArray() << 400
                                  << QByteArray();
    // Twenty nines are about 1.0e20, above even the largest unsigned 64-bit value of about 1.8e19.
    // The number must be refused, not wrapped or cut to fit.
    QTest::newRow("length beyond 64 bits") << QByteArray("Content-Length: 99999999999999999999\r\n")
                                           << QByteArray() << 400 << QByteArray();
    // Lengths that differ would let each side of a proxy end the body elsewhere.
    QTest::newRow("same length twice") << QByteArray("Content-Length: 3\r\nContent-Length: 3\r\n")
                                       << QByteArray("abcNEXT") << 0 << QByteArray("abc");
    QTest::newRow("same length twice, names in other cases")
        << QByteArray("Content-Length: 3\r\ncontent-LENGTH: 3\r\n") << QByteArray("abcNEXT") << 0
        << QByteArray("abc");
    QTest::newRow("two different lengths")
        << QByteArray("Content-Length: 3\r\nContent-Length: 4\r\n") << QByteArray("abcdNEXT") << 400
        << QByteArray();
    QTest::newRow("two different lengths, names in other cases")
        << QByteArray("content-length: 30\r\nCONTENT-LENGTH: 3\r\n") << QByteArray("abcNEXT") << 400
        << QByteArray();
    QTest::newRow("different lengths apart")
        << QByteArray("Content-Length: 3\r\nX-A: 1\r\nContent-Length: 0\r\n")
        << QByteArray("abcNEXT") << 400 << QByteArray();
    // Repeated lengths must be written alike: 3 and 03 are the same number but still refused.
    QTest::newRow("the same length written otherwise")
        << QByteArray("Content-Length: 3\r\nContent-Length: 03\r\n") << QByteArray("abcNEXT") << 400
        << QByteArray();
    // The chunked coding would settle where the body ends, but lengths that contradict each other
    // are refused even then.
    QTest::newRow("different lengths beside chunked")
        << QByteArray("Transfer-Encoding: chunked\r\nContent-Length: 3\r\nContent-Length: 4\r\n")
        << QByteArray("3\r\nabc\r\n0\r\n\r\n") << 400 << QByteArray();
    QTest::newRow("one list of equal lengths")
        << QByteArray("Content-Length: 3, 3\r\n") << QByteArray("abcNEXT") << 400 << QByteArray();
}

void TestRequest::framesBody()
{
    QFETCH(QByteArray, headers);
    QFETCH(QByteArray, rest);
    QFETCH(int, refusal);
    QFETCH(QByteArray, body);
    Parsed parsed("POST /up HTTP/1.1\r\n" + headers + "\r\n" + rest);
    // Each refusal sets its own flag, and both are checked in every row, so a 501 must not also
    // count as a bad request, nor the other way round. The body is read only for accepted rows,
    // since a refused request has no stream.
    QCOMPARE(parsed.ok, refusal == 0);
    QCOMPARE(parsed.request.isBadRequest(), refusal == 400);
    QCOMPARE(parsed.request.isUnknownCoding(), refusal == 501);
    if (refusal == 0)
        QCOMPARE(parsed.body(), body);
}

void TestRequest::closesAfterChunkedBodyBesideLength()
{
    // The codings frame the body; a reader on the way that went by the length would see
    // another request in it, so none follows on this connection.
    Parsed parsed("POST /up HTTP/1.1\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "3\r\nabc\r\n0\r\n\r\n");
    QVERIFY(parsed.ok);
    QCOMPARE(parsed.body(), QByteArray("abc"));
    // HTTP/1.1 without a Connection header normally keeps the connection, so false here comes from
    // the two framing headers standing together.
    QVERIFY(!parsed.request.keepAlive());
}

void TestRequest::readsHeaderValues_data()
{
    // Continuation lines lose the blanks at both ends and are joined without a separator: "one", "
    // two  " and "  three" give "onetwothree".
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("value");
    QTest::newRow("continuation with a tab")
        << QByteArray("X-A: one\r\n\ttwo\r\n") << QByteArray("x-a") << QByteArray("onetwo");
    QTest::newRow("continuation with spaces") << QByteArray("X-A: one\r\n   two  \r\n  three\r\n")
                                              << QByteArray("X-A") << QByteArray("onetwothree");
    QTest::newRow("blank continuation adds nothing")
        << QByteArray("X-A: one\r\n \t \r\n") << QByteArray("x-a") << QByteArray("one");
    QTest::newRow("any case") << QByteArray("cOnTeNt-TyPe: text/plain\r\n")
                              << QByteArray("Content-Type") << QByteArray("text/plain");
    QTest::newRow("last of two wins")
        << QByteArray("X-A: 1\r\nx-a: 2\r\n") << QByteArray("X-A") << QByteArray("2");
    // On the header's first line a tab after the colon stays in the value, unlike the tab that
    // starts a continuation line.
    QTest::newRow("tab after colon kept")
        << QByteArray("X-A:\tv\r\n") << QByteArray("x-a") << QByteArray("\tv");
    QTest::newRow("space before colon is part of the name")
        << QByteArray("X-A : v\r\n") << QByteArray("x-a ") << QByteArray("v");
    QTest::newRow("absent") << QByteArray("X-A: v\r\n") << QByteArray("x-b") << QByteArray();
}

void TestRequest::readsHeaderValues()
{
    QFETCH(QByteArray, headers);
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, value);
    Parsed parsed("GET / HTTP/1.1\r\n" + headers + "\r\n");
    QVERIFY(parsed.ok);
    QCOMPARE(parsed.request.header(name), value);
    // QByteArray treats null and empty as equal, so the comparison above would not notice an empty
    // value returned for an absent header. Only isNull() tells the two apart.
    QCOMPARE(parsed.request.header(name).isNull(), value.isNull());
}

void TestRequest::decodesDoubleEncodedTargetOnce_data()
{
    // %25 becomes a percent sign only if two digits or upper-case hex letters follow, and only
    // once: "/a%2520b" gives "/a%20b", not "/a b". In "/100%25" nothing follows, so it stays as
    // sent.
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QString>("path");
    QTest::newRow("encoded percent") << QByteArray("/a%2520b") << QStringLiteral("/a%20b");
    QTest::newRow("encoded percent before upper hex")
        << QByteArray("/f%252Fg") << QStringLiteral("/f%2Fg");
    QTest::newRow("lower-case hex left as sent")
        << QByteArray("/f%252fg") << QStringLiteral("/f%252fg");
    QTest::newRow("percent alone left as sent")
        << QByteArray("/100%25") << QStringLiteral("/100%25");
    QTest::newRow("single encoding") << QByteArray("/a%20b") << QStringLiteral("/a%20b");
}

void TestRequest::decodesDoubleEncodedTargetOnce()
{
    QFETCH(QByteArray, target);
    QFETCH(QString, path);
    Parsed parsed("GET " + target + " HTTP/1.1\r\n\r\n");
    QVERIFY(parsed.ok);
    // The fully encoded form keeps %20 and %2520 distinct. The default form may show decoded
    // characters and would blur how often the target was decoded.
    QCOMPARE(parsed.request.url().path(QUrl::FullyEncoded), path);
}

void TestRequest::readsQueryItemsInAnyCase()
{
    Parsed parsed("GET /q?Page=3&Scale=1.5&Name=a+b&bad=x HTTP/1.1\r\n\r\n");
    QVERIFY(parsed.ok);
    QCOMPARE(parsed.request.url().path(), QStringLiteral("/q"));
    QCOMPARE(parsed.request.queryInt(QStringLiteral("page"), -1), 3);
    QCOMPARE(parsed.request.queryInt(QStringLiteral("PAGE"), -1), 3);
    QCOMPARE(parsed.request.queryDouble(QStringLiteral("scale"), 0), 1.5);
    // The plus sign is kept as it is and not turned into a space.
    QCOMPARE(parsed.request.queryItem(QStringLiteral("name")), QStringLiteral("a+b"));
    // The default is returned both for a value that is not a number and for an absent item. Only
    // queryItem() shows the difference, by returning a null string for the absent one.
    QCOMPARE(parsed.request.queryInt(QStringLiteral("bad"), -1), -1);
    QCOMPARE(parsed.request.queryInt(QStringLiteral("absent"), 7), 7);
    QVERIFY(parsed.request.queryItem(QStringLiteral("absent")).isNull());
}

void TestRequest::takesHostAndPortFromHostHeader_data()
{
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<QString>("urlHost");
    QTest::addColumn<int>("port");
    // QUrl::port() gives -1 when a URL has no port. The 0 expected below therefore means that the
    // request did put a port into the URL, though neither the header nor the device supplied a
    // usable one.
    QTest::newRow("with port") << QByteArray("media.local:8080") << "media.local" << 8080;
    QTest::newRow("without port (not a socket)") << QByteArray("media.local") << "media.local" << 0;
    QTest::newRow("bad port") << QByteArray("media.local:x") << "media.local" << 0;
}

void TestRequest::takesHostAndPortFromHostHeader()
{
    QFETCH(QByteArray, host);
    QFETCH(QString, urlHost);
    QFETCH(int, port);
    Parsed parsed("GET /p HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    QVERIFY(parsed.ok);
    QCOMPARE(parsed.request.url().scheme(), QStringLiteral("http"));
    QCOMPARE(parsed.request.url().host(), urlHost);
    QCOMPARE(parsed.request.url().port(), port);
}

void TestRequest::storesTrailersAsHeaders()
{
    Parsed parsed("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "2\r\nok\r\n0\r\nX-Check: 42\r\n\r\n");
    QVERIFY(parsed.ok);
    // Trailers come after the last chunk, so the body has to be read to its end before they can be
    // looked up like other headers.
    QCOMPARE(parsed.body(), QByteArray("ok"));
    QCOMPARE(parsed.request.header("x-check"), QByteArray("42"));
    QVERIFY(!parsed.request.isAborted());

    Parsed bad("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
               "2\r\nok\r\n0\r\nNoColon\r\n\r\n");
    QVERIFY(bad.ok);
    // The bad trailer lies behind the body, so open() has already succeeded. The body is read here
    // only for its effect: reaching the trailer aborts the request.
    bad.body();
    QVERIFY(bad.request.isAborted());
}

void TestRequest::secondOpenAborts()
{
    Parsed parsed("GET / HTTP/1.1\r\n\r\n");
    QVERIFY(parsed.ok);
    // A request object serves one open() only. The second call fails and also aborts the request
    // that had been read successfully, but does not blame the client for it.
    QVERIFY(!parsed.request.open(&parsed.wire));
    QVERIFY(parsed.request.isAborted());
    QVERIFY(!parsed.request.isBadRequest());
}

void TestRequest::abortIsFinal()
{
    QBuffer wire;
    wire.setData("GET / HTTP/1.1\r\n\r\n");
    wire.open(QIODevice::ReadOnly);
    TaroNetRequest request;
    request.abort();
    // The buffer holds a complete, valid head, so only the earlier abort() can make this fail.
    QVERIFY(!request.open(&wire));
    QVERIFY(request.isAborted());
    QVERIFY(!request.isBadRequest());
}

void TestRequest::tricklingHeadFailsAtItsDeadline()
{
    QTcpServer server;
    // Port 0 lets the system pick a free port, so parallel runs do not collide. The port is known
    // only after listen().
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    const quint16 port = server.serverPort();
    std::atomic<bool> stop { false };
    // One byte of a never-ending head every 50 ms: every wait ends with data.
    QScopedPointer<QThread> trickler(QThread::create([port, &stop] {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (!socket.waitForConnected(5000))
            return;
        // These 31 bytes go out one by one, followed by up to 169 letters x. No line end follows,
        // so the head never finishes, and 200 bytes stay far below the line limit: only time can
        // end the reading.
        const QByteArray head("GET /slow HTTP/1.1\r\nX-Padding: ");
        for (int i = 0; !stop.load() && i < 200; ++i) {
            socket.write(i < head.size() ? head.mid(i, 1) : QByteArray("x"));
            if (!socket.waitForBytesWritten(1000) || socket.waitForDisconnected(50))
                return;
        }
    }));
    trickler->start();
    QVERIFY(server.waitForNewConnection(5000));
    QTcpSocket *socket = server.nextPendingConnection();

    // The socket is a child of the server, which deletes it. The request is declared later than
    // the server and so is destroyed before the socket it reads from.
    TaroNetRequest request;
    request.setHeadTimeout(400);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!request.open(socket));
    // Taken before the clean-up, so that waiting for the thread does not count towards the
    // measured time.
    const qint64 elapsed = clock.elapsed();
    stop = true;
    // Closing the connection wakes the client from its pause, so the thread ends soon and not
    // after all its bytes.
    socket->abort();
    QVERIFY(trickler->wait(5000));
    QVERIFY(request.isAborted());
    // The head's deadline, not the 10 s or more the trickle would last under a per-read one.
    QVERIFY2(elapsed >= 350 && elapsed < 5000, qPrintable(QString::number(elapsed)));
}

void TestRequest::tricklingBodyFailsAtItsDeadline_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<bool>("reads"); // the handler reads the body; else closing drains it
    const QByteArray declared("POST /slow HTTP/1.1\r\nContent-Length: 100000\r\n\r\n");
    // The chunk size is hexadecimal: 186A0 is 100000, the same as the declared length above. The
    // client sends at most 200 bytes of it, so neither body can complete.
    const QByteArray chunked("POST /slow HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n186A0\r\n");
    QTest::newRow("declared length, read") << declared << true;
    QTest::newRow("declared length, drained") << declared << false;
    QTest::newRow("chunked, read") << chunked << true;
    QTest::newRow("chunked, drained") << chunked << false;
}

void TestRequest::tricklingBodyFailsAtItsDeadline()
{
    QFETCH(QByteArray, head);
    QFETCH(bool, reads);
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    // One byte of the body every 50 ms: every wait for more ends with data.
    Sender sender(server.serverPort(), head, "x", 200, 50);
    QVERIFY(server.waitForNewConnection(5000));
    QTcpSocket *socket = server.nextPendingConnection();

    TaroNetRequest request;
    request.setBodyTimeout(400);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(request.open(socket));
    // What arrived before the deadline is still delivered, so the body is cut short but not empty.
    // In the other branch closeBody() has to read off the rest itself and is bound by the same
    // deadline.
    if (reads)
        QVERIFY(!readWholeBody(request.inputStream()).isEmpty());
    else
        request.closeBody();
    const qint64 elapsed = clock.elapsed();
    socket->abort();
    QVERIFY(sender.stop());
    // The timeout has a flag of its own, so it can be told from other aborts, and a slow client is
    // not reported as a malformed request.
    QVERIFY(request.isBodyTimedOut());
    QVERIFY(request.isAborted());
    QVERIFY(!request.isBadRequest());
    // The body's deadline, not the 10 s or more the trickle would last under a per-read one.
    QVERIFY2(elapsed >= 350 && elapsed < 5000, qPrintable(QString::number(elapsed)));
}

void TestRequest::readsBodyArrivingInPiecesWithinItsDeadline_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QByteArray>("piece");
    QTest::addColumn<QByteArray>("end");
    // Five pieces of 4 bytes make up the declared 20, so no closing bytes are needed. In the
    // chunked row each piece is a whole chunk, and only the final zero chunk ends the body.
    QTest::newRow("declared length") << QByteArray("POST /p HTTP/1.1\r\nContent-Length: 20\r\n\r\n")
                                     << QByteArray("abcd") << QByteArray();
    QTest::newRow("chunked") << QByteArray("POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n")
                             << QByteArray("4\r\nabcd\r\n") << QByteArray("0\r\n\r\n");
}

void TestRequest::readsBodyArrivingInPiecesWithinItsDeadline()
{
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, piece);
    QFETCH(QByteArray, end);
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    // Five pieces 100 ms apart, with the server's own deadline: an ordinary slow client.
    Sender sender(server.serverPort(), head, piece, 5, 100, end);
    QVERIFY(server.waitForNewConnection(5000));
    QTcpSocket *socket = server.nextPendingConnection();

    // No timeout is set here, so the default applies, and it must allow for the roughly 500 ms
    // that the pieces take.
    TaroNetRequest request;
    QVERIFY(request.open(socket));
    QCOMPARE(readWholeBody(request.inputStream()), QByteArray("abcdabcdabcdabcdabcd"));
    QVERIFY(!request.isBodyTimedOut());
    QVERIFY(!request.isAborted());
    QVERIFY(sender.stop());
}

// The class with Q_OBJECT is defined in this source file and not in a header, so the code that moc
// generates for it has to be included here, after the definition.
TARO_TEST_MAIN(TestRequest)
#include "tst_request.moc"
