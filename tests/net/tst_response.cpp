/*
 * Compares the exact bytes a TaroNetResponse writes to a memory device with the head, body and
 * framing expected of it. A test builds a Wire for one protocol version and keep-alive wish, sets
 * status and headers, writes a body, and usually calls finish before it reads the buffer back.
 * Table tests take their rows from the slot with the same name and _data at its end, which Qt Test
 * runs first. Checks of the header setters use a response without a device, since stored headers
 * can be read back unsent.
 */
#include "core/tarogzip.h"
#include "net/taronetrequest.h"
#include "net/taronetresponse.h"
#include "support/tarotestenv.h"

#include <QBuffer>
#include <QtTest>

namespace {

// A response bound to a memory device, so the exact bytes can be compared.
struct Wire
{
    // Members are destroyed in reverse order, so the device, declared first, outlives the response
    // that was opened on its address.
    QBuffer device;
    TaroNetResponse response;
    // The device is opened for writing before the response gets its address, and the version is
    // set before a test adds headers or a body, because the framing depends on it.
    Wire(const QByteArray &version, bool keepAlive)
    {
        device.open(QIODevice::WriteOnly);
        response.open(&device, keepAlive);
        response.setVersion(version);
    }
    // QBuffer keeps its data after it is closed, so this also works once finish has closed the
    // device of a response that doesn't persist.
    QByteArray bytes() const { return device.data(); }
};

} // namespace

// Each test builds its own responses, so no slot depends on the state another one left behind. The
// order of the slots can change freely.
class TestResponse : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void writesHeadsAndFraming_data();
    void writesHeadsAndFraming();
    void keepsOneHeaderPerNameInFirstPosition();
    void refusesLineBreaksInHeaders_data();
    void refusesLineBreaksInHeaders();
    void nullDeviceSendsNoBody_data();
    void nullDeviceSendsNoBody();
    void writesDatesInEnglishUtc();
    void sendsContinueOnlyOnHttp11_data();
    void sendsContinueOnlyOnHttp11();
    void compressesLargeAcceptedContent_data();
    void compressesLargeAcceptedContent();
    void invalidDeclaredLengthRefusesBody();
    void abortStopsWrites();
    void secondOpenAborts();
};

// Each row lists the inputs and the whole expected output. Header order is part of the check: the
// headers the response adds itself stand after those of the caller.
void TestResponse::writesHeadsAndFraming_data()
{
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<bool>("keepAlive");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("reason");
    QTest::addColumn<QList<QByteArray>>("headers"); // name, value, name, value, ...
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("expected");
    // Tells whether the connection may carry another request. It is compared with the stream's
    // keepAlive() and with the device still being open after finish.
    QTest::addColumn<bool>("persistent");

    // The caller asked for keep-alive, yet an HTTP error status ends the connection, and the head
    // has to say so.
    QTest::newRow("404 on HTTP/1.1 without body")
        << QByteArray("HTTP/1.1") << true << 404 << QByteArray("Not Found")
        << QList<QByteArray> { "Server", "Plume" } << QByteArray()
        << QByteArray("HTTP/1.1 404 Not Found\r\nServer: Plume\r\nContent-Length: 0\r\n"
                      "Connection: close\r\n\r\n")
        << false;
    // With no length declared, HTTP/1.1 sends chunks: "hello" becomes size 5, the data and a line
    // end, and finish adds the closing chunk of size 0.
    QTest::newRow("chunked added after the caller's headers")
        << QByteArray("HTTP/1.1") << true << 200 << QByteArray("OK")
        << QList<QByteArray> { "Content-Type", "text/plain" } << QByteArray("hello")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                      "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")
        << true;
    QTest::newRow("chunked, then close for a closing request")
        << QByteArray("HTTP/1.1") << false << 200 << QByteArray("OK") << QList<QByteArray>()
        << QByteArray("hi")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n"
                      "\r\n2\r\nhi\r\n0\r\n\r\n")
        << false;
    // RTSP gets no chunks. The body is held back until finish, when its length is known: "v=0"
    // with CR LF makes 5 bytes.
    QTest::newRow("RTSP collected with computed length")
        << QByteArray("RTSP/1.0") << true << 200 << QByteArray("OK")
        << QList<QByteArray> { "CSeq", "3" } << QByteArray("v=0\r\n")
        << QByteArray("RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Length: 5\r\n\r\nv=0\r\n") << true;
    QTest::newRow("RTSP empty collected body")
        << QByteArray("RTSP/1.0") << true << 200 << QByteArray("OK")
        << QList<QByteArray> { "CSeq", "4" } << QByteArray()
        << QByteArray("RTSP/1.0 200 OK\r\nCSeq: 4\r\nContent-Length: 0\r\n\r\n") << true;
    // Unlike the HTTP 404 above, this refusal leaves the RTSP connection usable, so a client can
    // go on with its session. The rows for 400 and 500 show the statuses that do close it.
    QTest::newRow("RTSP refusal keeps the connection")
        << QByteArray("RTSP/1.0") << true << 405 << QByteArray("Method Not Allowed")
        << QList<QByteArray> { "CSeq", "5" } << QByteArray()
        << QByteArray("RTSP/1.0 405 Method Not Allowed\r\nCSeq: 5\r\nContent-Length: 0\r\n\r\n")
        << true;
    QTest::newRow("RTSP unknown session keeps the connection")
        << QByteArray("RTSP/1.0") << true << 454 << QByteArray("Session Not Found")
        << QList<QByteArray>() << QByteArray()
        << QByteArray("RTSP/1.0 454 Session Not Found\r\nContent-Length: 0\r\n\r\n") << true;
    QTest::newRow("RTSP malformed request closes")
        << QByteArray("RTSP/1.0") << true << 400 << QByteArray("Bad Request") << QList<QByteArray>()
        << QByteArray()
        << QByteArray("RTSP/1.0 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        << false;
    QTest::newRow("RTSP server fault closes")
        << QByteArray("RTSP/1.0") << true << 500 << QByteArray("Internal Server Error")
        << QList<QByteArray>() << QByteArray()
        << QByteArray("RTSP/1.0 500 Internal Server Error\r\nContent-Length: 0\r\n"
                      "Connection: close\r\n\r\n")
        << false;
    // No "Connection: close" is written here, since closing is already the default in HTTP/1.0.
    QTest::newRow("HTTP/1.0 collected")
        << QByteArray("HTTP/1.0") << false << 200 << QByteArray("OK") << QList<QByteArray>()
        << QByteArray("abc") << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc")
        << false;
    // With a body, "Connection: close" comes before the length; in the error rows without a body
    // it comes after. The bytes are compared as a whole, so a change of that order fails here.
    QTest::newRow("error status collected and closed")
        << QByteArray("HTTP/1.1") << true << 500 << QByteArray("Internal Server Error")
        << QList<QByteArray>() << QByteArray("oops")
        << QByteArray("HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n"
                      "Content-Length: 4\r\n\r\noops")
        << false;
    // A declared length is a hard limit: of "abcdef" only the first 3 bytes go out. The connection
    // can persist because the client finds exactly the bytes it was promised.
    QTest::newRow("caller's length")
        << QByteArray("HTTP/1.1") << true << 200 << QByteArray("OK")
        << QList<QByteArray> { "Content-Length", "3" } << QByteArray("abcdef")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc") << true;
    // Chunks the caller chose are kept even on HTTP/1.0, where the response would otherwise
    // collect the body and declare its length.
    QTest::newRow("caller's chunked on HTTP/1.0")
        << QByteArray("HTTP/1.0") << false << 200 << QByteArray("OK")
        << QList<QByteArray> { "Transfer-Encoding", "chunked" } << QByteArray("x")
        << QByteArray("HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n")
        << false;
    // An HTTP/1.0 connection is kept when the request wants it, the caller declares it and the
    // body has a computed length. The next four rows each take away one condition or change the
    // status, and all of them close.
    QTest::newRow("HTTP/1.0 keep-alive the caller declared: collected, kept")
        << QByteArray("HTTP/1.0") << true << 200 << QByteArray("OK")
        << QList<QByteArray> { "Connection", "keep-alive" } << QByteArray("abc")
        << QByteArray("HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\nabc")
        << true;
    // The caller's keep-alive header is dropped from the head, because sending it would promise a
    // connection that is about to end.
    QTest::newRow("HTTP/1.0 keep-alive declared for a closing request: closed")
        << QByteArray("HTTP/1.0") << false << 200 << QByteArray("OK")
        << QList<QByteArray> { "Connection", "keep-alive" } << QByteArray("abc")
        << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc") << false;
    QTest::newRow("HTTP/1.0 keep-alive request, caller silent: closed")
        << QByteArray("HTTP/1.0") << true << 200 << QByteArray("OK") << QList<QByteArray>()
        << QByteArray("abc") << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc")
        << false;
    QTest::newRow("HTTP/1.0 keep-alive declared on an error: closed")
        << QByteArray("HTTP/1.0") << true << 404 << QByteArray("Not Found")
        << QList<QByteArray> { "Connection", "keep-alive" } << QByteArray()
        << QByteArray("HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n")
        << false;
    QTest::newRow("HTTP/1.0 keep-alive declared with caller's chunks: closed")
        << QByteArray("HTTP/1.0") << true << 200 << QByteArray("OK")
        << QList<QByteArray> { "Connection", "keep-alive", "Transfer-Encoding", "chunked" }
        << QByteArray("x")
        << QByteArray("HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n")
        << false;
    // A close declared by the caller stays in its place and switches HTTP/1.1 from chunks to a
    // collected body, so Content-Length follows it.
    QTest::newRow("caller's close is collected")
        << QByteArray("HTTP/1.1") << true << 200 << QByteArray("OK")
        << QList<QByteArray> { "Connection", "close" } << QByteArray("z")
        << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nz")
        << false;
    // Names are compared without regard to case, and the first spelling is kept. The second call
    // therefore only changes the value of "x-taro-media" to 2, and the lower-case name keeps the
    // header out of the head.
    QTest::newRow("internal attributes hidden, capitals sent")
        << QByteArray("HTTP/1.1") << true << 200 << QByteArray("OK")
        << QList<QByteArray> { "x-taro-media", "1", "X-Taro-Media", "2", "Content-Length", "0" }
        << QByteArray() << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n") << true;
    // Here the capital spelling comes first, so the same name counts as an ordinary header and is
    // sent.
    QTest::newRow("capital attribute name sent")
        << QByteArray("HTTP/1.1") << true << 200 << QByteArray("OK")
        << QList<QByteArray> { "X-Taro-Media", "2", "Content-Length", "0" } << QByteArray()
        << QByteArray("HTTP/1.1 200 OK\r\nX-Taro-Media: 2\r\nContent-Length: 0\r\n\r\n") << true;
}

void TestResponse::writesHeadsAndFraming()
{
    QFETCH(QByteArray, version);
    QFETCH(bool, keepAlive);
    QFETCH(int, status);
    QFETCH(QByteArray, reason);
    QFETCH(QList<QByteArray>, headers);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, expected);
    QFETCH(bool, persistent);

    Wire wire(version, keepAlive);
    wire.response.setStatus(status, reason);
    // Headers come as pairs. The bound i + 1 keeps a name without a value from reading past the
    // end of the list.
    for (int i = 0; i + 1 < headers.size(); i += 2)
        wire.response.setHeader(headers.at(i), headers.at(i + 1));
    // Rows without a body skip write altogether, so finish alone has to produce the head and its
    // framing.
    if (!body.isEmpty())
        wire.response.write(body);
    wire.response.finish();
    QCOMPARE(wire.bytes(), expected);
    QCOMPARE(wire.response.outputStream()->keepAlive(), persistent);
    // finish closes the device itself when the connection doesn't persist, so both answers must
    // agree.
    QCOMPARE(wire.device.isOpen(), persistent);
}

void TestResponse::keepsOneHeaderPerNameInFirstPosition()
{
    TaroNetResponse response;
    response.setHeader("Content-Type", "text/plain");
    response.setHeader("X-A", "1");
    response.setHeader("content-type", "text/html");
    QCOMPARE(response.header("CONTENT-TYPE"), QByteArray("text/html"));
    Wire wire("HTTP/1.1", true);
    wire.response.setHeader("Content-Type", "text/plain");
    wire.response.setHeader("X-A", "1");
    // Replaces the value set two lines above without moving it: the head still has Content-Type
    // before X-A, in the first spelling.
    wire.response.setHeader("content-type", QStringLiteral("text/html"));
    wire.response.setHeader("X-B", 7);
    // An empty value removes a header already set, and for a new name such as X-C it adds none.
    // Neither one shows up in the expected head.
    wire.response.setHeader("x-b", "");
    wire.response.setHeader("X-C", "");
    // The number 0 is written as "0" and isn't taken for an empty value. It also spares this
    // bodyless answer the chunked framing.
    wire.response.setHeader("Content-Length", 0);
    wire.response.finish();
    // No status was set, so the line "200 OK" is the default.
    QCOMPARE(wire.bytes(),
        QByteArray("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nX-A: 1\r\n"
                   "Content-Length: 0\r\n\r\n"));
}

void TestResponse::refusesLineBreaksInHeaders_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("value");
    QTest::newRow("LF in value") << QByteArray("CSeq") << QByteArray("1\nX-Evil: 1");
    QTest::newRow("CR LF in value") << QByteArray("Session") << QByteArray("1\r\nX-Evil: 1");
    QTest::newRow("CR in value") << QByteArray("CSeq") << QByteArray("1\r");
    // The size is given because a QByteArray built from a plain C string would end at the NUL and
    // hold just "1".
    QTest::newRow("NUL in value") << QByteArray("CSeq") << QByteArray("1\0", 2);
    QTest::newRow("LF in name") << QByteArray("X\nY") << QByteArray("1");
}

void TestResponse::refusesLineBreaksInHeaders()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, value);
    TaroNetResponse response;
    response.setHeader(name, value);
    // A null result means that no header is stored, which an empty but present value wouldn't
    // show.
    QVERIFY(response.header(name).isNull());
    // A name that itself holds a line break is refused with every value, so there is no earlier
    // value to keep.
    if (name.contains('\n'))
        return;
    // An earlier clean value stays as it was.
    response.setHeader(name, "2");
    response.setHeader(name, value);
    QCOMPARE(response.header(name), QByteArray("2"));
}

// In each row 10 bytes are written and only the head is expected. The chunked row lacks even the
// closing chunk, and the collected row still counts the 10 bytes for its length.
void TestResponse::nullDeviceSendsNoBody_data()
{
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<QByteArray>("length");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("declared length") << QByteArray("HTTP/1.1") << QByteArray("10")
                                     << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
    QTest::newRow("chunked") << QByteArray("HTTP/1.1") << QByteArray()
                             << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    QTest::newRow("collected") << QByteArray("RTSP/1.0") << QByteArray()
                               << QByteArray("RTSP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n");
}

void TestResponse::nullDeviceSendsNoBody()
{
    QFETCH(QByteArray, version);
    QFETCH(QByteArray, length);
    QFETCH(QByteArray, expected);
    Wire wire(version, true);
    wire.response.setHeader("x-taro-null-device", 1);
    if (!length.isEmpty())
        wire.response.setHeader("Content-Length", length);
    // The write reports success although nothing is sent, so a handler can run its normal course
    // for a request that wants no body.
    QVERIFY(wire.response.write(QByteArray(10, 'b')));
    wire.response.finish();
    QCOMPARE(wire.bytes(), expected);
}

void TestResponse::writesDatesInEnglishUtc()
{
    const QLocale saved;
    // A formatter that follows the default locale would write German day and month names, which
    // the comparison below would catch.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    // 14:07:09 at an offset of 3600 seconds is 13:07:09 in UTC, the hour expected below.
    const QDateTime local(QDate(2024, 3, 5), QTime(14, 7, 9), Qt::OffsetFromUTC, 3600);
    TaroNetResponse response;
    response.setHeader("Date", local);
    response.setHeader("Expires", QDateTime());
    // Restored before the checks, because a failing QCOMPARE returns at once and would leave the
    // German locale to later tests.
    QLocale::setDefault(saved);
    QCOMPARE(response.header("Date"), QByteArray("Tue, 05 Mar 2024 13:07:09 GMT"));
    QVERIFY(response.header("Expires").isNull());
}

void TestResponse::sendsContinueOnlyOnHttp11_data()
{
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("HTTP/1.1") << QByteArray("HTTP/1.1")
                              << QByteArray("HTTP/1.1 100 Continue\r\n\r\n");
    QTest::newRow("HTTP/1.0") << QByteArray("HTTP/1.0") << QByteArray();
    QTest::newRow("RTSP/1.0") << QByteArray("RTSP/1.0") << QByteArray();
}

void TestResponse::sendsContinueOnlyOnHttp11()
{
    QFETCH(QByteArray, version);
    QFETCH(QByteArray, expected);
    Wire wire(version, true);
    // The interim answer goes out at once, without finish. Versions other than HTTP/1.1 must leave
    // the buffer empty.
    wire.response.sendContinue();
    QCOMPARE(wire.bytes(), expected);
}

void TestResponse::compressesLargeAcceptedContent_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<bool>("allow");
    QTest::addColumn<bool>("compressed");
    // The first two rows fix the border: 1535 bytes stay plain and 1536 are compressed.
    QTest::newRow("1535 bytes never")
        << 1535 << QByteArray("Accept-Encoding: gzip") << true << false;
    QTest::newRow("1536 bytes, gzip and deflate")
        << 1536 << QByteArray("Accept-Encoding: gzip,deflate") << true << true;
    QTest::newRow("deflate then gzip")
        << 4000 << QByteArray("Accept-Encoding: deflate, gzip") << true << true;
    // The word must be exactly "gzip" between the commas. With a quality attached, or in capitals
    // as in the next row, the content is sent plain.
    QTest::newRow("quality attached to gzip")
        << 4000 << QByteArray("Accept-Encoding: gzip;q=1.0") << true << false;
    QTest::newRow("gzip in capitals")
        << 4000 << QByteArray("Accept-Encoding: GZIP") << true << false;
    QTest::newRow("X-Accept-Encoding")
        << 4000 << QByteArray("X-Accept-Encoding: gzip") << true << true;
    QTest::newRow("no header") << 4000 << QByteArray() << true << false;
    QTest::newRow("gzip not allowed")
        << 4000 << QByteArray("Accept-Encoding: gzip") << false << false;
}

void TestResponse::compressesLargeAcceptedContent()
{
    QFETCH(int, size);
    QFETCH(QByteArray, header);
    QFETCH(bool, allow);
    QFETCH(bool, compressed);

    QBuffer requestWire;
    requestWire.setData(
        "GET / HTTP/1.1\r\n" + (header.isEmpty() ? QByteArray() : header + "\r\n") + "\r\n");
    requestWire.open(QIODevice::ReadOnly);
    TaroNetRequest request;
    QVERIFY(request.open(&requestWire));

    QByteArray body;
    // Builds "0 1 2 3 ..." until the size is reached or passed, then cuts it to the exact size,
    // which matters at the border of 1536.
    for (int i = 0; body.size() < size; ++i)
        body += QByteArray::number(i) + ' ';
    body.truncate(size);

    Wire wire("HTTP/1.1", true);
    QVERIFY(sendContent(&request, &wire.response, body, QStringLiteral("text/plain"), allow));
    wire.response.finish();
    QCOMPARE(wire.response.header("Content-Type"), QByteArray("text/plain"));
    const QByteArray bytes = wire.bytes();
    // The 4 skips the blank line that ends the head, so the rest is the body exactly as sent.
    const int headEnd = bytes.indexOf("\r\n\r\n") + 4;
    const QByteArray sent = bytes.mid(headEnd);
    // The length must describe the bytes on the wire, which for gzip is the compressed size and
    // not the size of the body passed in.
    QCOMPARE(wire.response.header("Content-Length").toInt(), sent.size());
    if (compressed) {
        QCOMPARE(wire.response.header("Content-Encoding"), QByteArray("gzip"));
        QCOMPARE(gzipUncompress(sent.constData(), sent.size()), body);
    } else {
        QVERIFY(wire.response.header("Content-Encoding").isNull());
        QCOMPARE(sent, body);
    }
}

// A length that isn't a number makes write fail, but the response isn't aborted by it.
void TestResponse::invalidDeclaredLengthRefusesBody()
{
    Wire wire("HTTP/1.1", true);
    wire.response.setHeader("Content-Length", "abc");
    QVERIFY(!wire.response.write("x"));
    QVERIFY(!wire.response.isAborted());
}

// The first write succeeds, so it is the abort that makes the second one fail, and the stream
// keeps the reason as its error text.
void TestResponse::abortStopsWrites()
{
    Wire wire("HTTP/1.1", true);
    QVERIFY(wire.response.write("first"));
    wire.response.abort();
    QVERIFY(wire.response.isAborted());
    QVERIFY(!wire.response.write("second"));
    QCOMPARE(wire.response.outputStream()->errorString(), QStringLiteral("User aborted!"));
}

// A response serves one device for its whole life. Opening it again, even on the same device,
// fails and aborts the response already in progress.
void TestResponse::secondOpenAborts()
{
    Wire wire("HTTP/1.1", true);
    QVERIFY(!wire.response.open(&wire.device, true));
    QVERIFY(wire.response.isAborted());
}

TARO_TEST_MAIN(TestResponse)
#include "tst_response.moc"
