/*
 * These tests check the body streams of a connection byte by byte, with a QBuffer in the place of
 * the socket. The input side must take exactly one body from the connection, by declared length or
 * by chunks, and leave the next request's bytes alone. The output side must frame a body by
 * declared length, by chunks or by a length computed at the end. Much of the framing is finished
 * only in close(), so the output tests compare the whole wire after it and then ask whether the
 * connection can be kept.
 */
#include "net/taronetinputstream.h"
#include "net/taronetoutputstream.h"
#include "support/tarotestenv.h"

#include <QBuffer>
#include <QtTest>

namespace {

// Keeps each trailer as the stream hands it over, so the tests see lines with their continuations
// already joined and their line ends gone.
class Trailers : public TaroNetInputStream::TrailerParser
{
public:
    QList<QByteArray> lines;
    void parseTrailer(const QByteArray &line) override { lines << line; }
};

// A device holding `bytes`, read like a connection that has delivered all of them.
struct Source
{
    // Keeps its read position outside the stream, so what a stream left unread can still be
    // fetched from here.
    QBuffer buffer;
    explicit Source(const QByteArray &bytes)
    {
        buffer.setData(bytes);
        buffer.open(QIODevice::ReadOnly);
    }
};

// Stops at 0 as well as at a negative result, so a failure looks like the end of the body. Callers
// must ask isAborted() to tell them apart.
QByteArray readAllOf(TaroNetInputStream &stream)
{
    QByteArray out;
    char piece[7]; // small pieces cross chunk borders
    for (;;) {
        const qint64 n = stream.read(piece, sizeof piece);
        if (n <= 0)
            break;
        out.append(piece, int(n));
    }
    return out;
}

} // namespace

class TestStreams : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void readsDeclaredLength();
    void zeroLengthIsAtEndAtOnce();
    void decodesChunkedBodies_data();
    void decodesChunkedBodies();
    void drainsRestOfBodyOnClose();
    void inputAbortIsFinal();

    void writesDeclaredLength();
    void writesChunksOf2048();
    void collectsBodyWithComputedLength();
    void overflowingCollectedBodyBecomesError();
    void nullDeviceSendsFramingOnly_data();
    void nullDeviceSendsFramingOnly();
    void shortDeclaredBodyClosesConnection();
    void abortedOutputRefusesWrites();
};

void TestStreams::readsDeclaredLength()
{
    Source source("0123456789NEXT");
    // Asking for 100 bytes returns just the 10 declared, though 14 are there. The next read gives
    // -1 and not 0, which marks the end.
    TaroNetInputStream stream(&source.buffer, 10, false, true, nullptr);
    QVERIFY(!stream.atEnd());
    QCOMPARE(stream.bytesAvailable(), qint64(10));
    char data[100];
    QCOMPARE(stream.read(data, 100), qint64(10));
    QCOMPARE(QByteArray(data, 10), QByteArray("0123456789"));
    QCOMPARE(stream.read(data, 100), qint64(-1));
    QVERIFY(stream.atEnd());
    // The next request's bytes stay on the connection.
    QCOMPARE(source.buffer.readAll(), QByteArray("NEXT"));
}

void TestStreams::zeroLengthIsAtEndAtOnce()
{
    Source source("NEXT");
    TaroNetInputStream stream(&source.buffer, 0, false, true, nullptr);
    QVERIFY(stream.atEnd());
    // Closing drains what is left of the body, here nothing, so it must not touch the connection.
    stream.close();
    QCOMPARE(source.buffer.readAll(), QByteArray("NEXT"));
}

void TestStreams::decodesChunkedBodies_data()
{
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QList<QByteArray>>("trailers");
    QTest::addColumn<QString>("error");

    // Sizes are hexadecimal: A is 10 bytes and 3 is 3 bytes, 13 in all. The chunk of size 0 ends
    // the data.
    QTest::newRow("upper-case sizes")
        << QByteArray("A\r\n0123456789\r\n3\r\nabc\r\n0\r\n\r\nNEXT") << QByteArray("0123456789abc")
        << QList<QByteArray>() << QString();
    QTest::newRow("lower-case sizes with blanks")
        << QByteArray(" a \r\n0123456789\r\n1\r\nZ\r\n0\r\n\r\nNEXT") << QByteArray("0123456789Z")
        << QList<QByteArray>() << QString();
    QTest::newRow("one trailer") << QByteArray("3\r\nabc\r\n0\r\nX-Sum: 12\r\n\r\nNEXT")
                                 << QByteArray("abc") << QList<QByteArray> { "X-Sum: 12" }
                                 << QString();
    // A line that starts with a blank or tab continues the one before it. The tab is dropped and
    // the rest joined on directly, so "X-A: 1" and "2" become "X-A: 12".
    QTest::newRow("continued trailer")
        << QByteArray("3\r\nabc\r\n0\r\nX-A: 1\r\n\t2\r\nX-B: 3\r\n\r\nNEXT") << QByteArray("abc")
        << QList<QByteArray> { "X-A: 12", "X-B: 3" } << QString();
    QTest::newRow("extension refused")
        << QByteArray("3;name=v\r\nabc\r\n0\r\n\r\n") << QByteArray() << QList<QByteArray>()
        << QStringLiteral("invalid chunk size");
    QTest::newRow("bare LF in size line")
        << QByteArray("3\nabc\r\n0\r\n\r\n") << QByteArray() << QList<QByteArray>()
        << QStringLiteral("invalid chunk format");
    QTest::newRow("CR without LF") << QByteArray("3\rabc\r\n0\r\n\r\n") << QByteArray()
                                   << QList<QByteArray>() << QStringLiteral("invalid chunk format");
    // After the three bytes of the chunk the stream expects CR LF and meets "d". The expected body
    // is empty because the read that hits the error reports failure and doesn't hand out the "abc"
    // it had already taken.
    QTest::newRow("data not closed by CR LF")
        << QByteArray("3\r\nabcd\r\n0\r\n\r\n") << QByteArray() << QList<QByteArray>()
        << QStringLiteral("invalid chunk format");
    QTest::newRow("empty size line") << QByteArray("\r\nabc\r\n") << QByteArray()
                                     << QList<QByteArray>() << QStringLiteral("invalid chunk size");
    QTest::newRow("negative size") << QByteArray("-3\r\nabc\r\n0\r\n\r\n") << QByteArray()
                                   << QList<QByteArray>() << QStringLiteral("invalid chunk size");
    // 1023 blanks and the digit make 1024 bytes, one too many. The next row has 1022 blanks and
    // the digit, 1023 bytes, and is the longest line accepted.
    QTest::newRow("size line of 1024 bytes of text")
        << QByteArray(1023, ' ') + "1\r\nZ\r\n0\r\n\r\nNEXT" << QByteArray() << QList<QByteArray>()
        << QStringLiteral("invalid chunk format");
    QTest::newRow("size line of 1023 bytes of text")
        << QByteArray(1022, ' ') + "1\r\nZ\r\n0\r\n\r\nNEXT" << QByteArray("Z")
        << QList<QByteArray>() << QString();
    // The length limit holds for trailer lines too: "X: " and 1100 letters make 1103 bytes.
    QTest::newRow("trailer line too long")
        << QByteArray("0\r\nX: ") + QByteArray(1100, 'a') + "\r\n\r\n"
        << QByteArray() << QList<QByteArray>() << QStringLiteral("invalid chunk format");
}

void TestStreams::decodesChunkedBodies()
{
    QFETCH(QByteArray, wire);
    QFETCH(QByteArray, body);
    QFETCH(QList<QByteArray>, trailers);
    QFETCH(QString, error);

    Source source(wire);
    Trailers parser;
    // A length of -1 means not declared; the end is found from the chunks alone.
    TaroNetInputStream stream(&source.buffer, -1, true, true, &parser);
    // Must come before the other checks: trailers and errors are known only once the body has been
    // read to its end.
    QCOMPARE(readAllOf(stream), body);
    QCOMPARE(stream.isAborted(), !error.isEmpty());
    QVERIFY(stream.atEnd());
    if (error.isEmpty()) {
        QCOMPARE(parser.lines, trailers);
        // The stream must stop right after the blank line that closes the trailers. One byte more
        // would damage the next request.
        QCOMPARE(source.buffer.readAll(), QByteArray("NEXT"));
    } else {
        QCOMPARE(stream.errorString(), error);
    }
}

void TestStreams::drainsRestOfBodyOnClose()
{
    Source source("5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\nNEXT");
    {
        TaroNetInputStream stream(&source.buffer, -1, true, true, nullptr);
        char data[2];
        // Leaves "llo", the second chunk and the closing chunk unread. If they stayed on the
        // connection, they would be taken for the start of the next request.
        QCOMPARE(stream.read(data, 2), qint64(2));
    } // the destructor drains
    QCOMPARE(source.buffer.readAll(), QByteArray("NEXT"));

    Source declared("abcdefNEXT");
    TaroNetInputStream stream(&declared.buffer, 6, false, true, nullptr);
    stream.close();
    QCOMPARE(declared.buffer.readAll(), QByteArray("NEXT"));
}

void TestStreams::inputAbortIsFinal()
{
    Source source("0123456789");
    TaroNetInputStream stream(&source.buffer, 10, false, true, nullptr);
    stream.abort();
    // The second call must change nothing, including the error text checked below.
    stream.abort();
    QVERIFY(stream.isAborted());
    QVERIFY(stream.atEnd());
    // Ten bytes still lie in the buffer, but an aborted stream no longer offers them.
    QCOMPARE(stream.bytesAvailable(), qint64(0));
    char data[4];
    QCOMPARE(stream.read(data, 4), qint64(-1));
    QCOMPARE(stream.errorString(), QStringLiteral("User aborted!"));
}

void TestStreams::writesDeclaredLength()
{
    QBuffer wire;
    wire.open(QIODevice::WriteOnly);
    TaroNetOutputStream stream(&wire, 16, false, true, false);
    // Only 16 of the 20 bytes fit the declared length, and the result tells the caller so. Once
    // the length is filled, further writes give -1.
    QCOMPARE(stream.write(QByteArray(20, 'x')), qint64(16));
    QCOMPARE(stream.write("y", 1), qint64(-1));
    stream.close();
    QVERIFY(stream.keepAlive());
    // The stream itself writes the empty line that ends the headers, ahead of the body.
    QCOMPARE(wire.data(), QByteArray("\r\n") + QByteArray(16, 'x'));
}

void TestStreams::writesChunksOf2048()
{
    QBuffer wire;
    wire.open(QIODevice::WriteOnly);
    TaroNetOutputStream stream(&wire, -1, true, true, false);
    const QByteArray body(5000, 'c');
    QCOMPARE(stream.write(body), qint64(5000));
    // 800 is 2048 in hexadecimal. 5000 bytes make two such chunks and leave 904, which wait in the
    // stream.
    const QByteArray chunk = "800\r\n" + QByteArray(2048, 'c') + "\r\n";
    QCOMPARE(wire.data(), "\r\n" + chunk + chunk);
    QCOMPARE(stream.bytesToWrite(), qint64(904));
    stream.close();
    // close() sends the 904 bytes as a last, shorter chunk, 388 in hexadecimal, and then the
    // closing chunk of size 0.
    QCOMPARE(
        wire.data(), "\r\n" + chunk + chunk + "388\r\n" + QByteArray(904, 'c') + "\r\n0\r\n\r\n");
}

void TestStreams::collectsBodyWithComputedLength()
{
    QBuffer wire;
    wire.open(QIODevice::WriteOnly);
    // Neither a length nor chunks, so the stream is given the header text as well. It holds that
    // back with the body and adds Content-Length when it closes.
    TaroNetOutputStream stream(&wire, -1, false, true, false, "RTSP/1.0 200 OK\r\nCSeq: 2\r\n");
    QCOMPARE(stream.write(QByteArray(524288, 'b')), qint64(524288));
    // Nothing is sent before the body ends: its length is not known yet.
    QCOMPARE(wire.data(), QByteArray());
    stream.close();
    QCOMPARE(wire.data(),
        "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: 524288\r\n\r\n" + QByteArray(524288, 'b'));
}

void TestStreams::overflowingCollectedBodyBecomesError()
{
    QBuffer wire;
    wire.open(QIODevice::WriteOnly);
    TaroNetOutputStream stream(&wire, -1, false, true, false, "HTTP/1.0 200 OK\r\nX-A: 1\r\n");
    // 524288 bytes is the most that can be collected; the next byte overflows.
    QCOMPARE(stream.write(QByteArray(524288, 'b')), qint64(524288));
    QCOMPARE(stream.write("z", 1), qint64(-1));
    // A later piece that would fit is refused too: the body already has a hole.
    QCOMPARE(stream.write("", 0), qint64(-1));
    QVERIFY(stream.hasOverflowed());
    stream.close();
    // Nothing had been sent yet, so the whole answer can still be replaced: the 200 line, X-A and
    // the collected body are all dropped.
    QCOMPARE(wire.data(),
        QByteArray("HTTP/1.0 500 Internal Server Error\r\nContent-Length: 0\r\n"
                   "Connection: close\r\n\r\n"));
    QVERIFY(!stream.keepAlive());
}

void TestStreams::nullDeviceSendsFramingOnly_data()
{
    QTest::addColumn<qint64>("length");
    QTest::addColumn<bool>("chunked");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("declared") << qint64(100) << false << QByteArray("\r\n");
    QTest::newRow("chunked, not even the last chunk") << qint64(-1) << true << QByteArray("\r\n");
    // Two writes of 300000 bytes are more than could be collected, yet there is no overflow: the
    // bytes are only counted for the header, not kept.
    QTest::newRow("collected") << qint64(-1) << false
                               << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 600000\r\n\r\n");
}

void TestStreams::nullDeviceSendsFramingOnly()
{
    QFETCH(qint64, length);
    QFETCH(bool, chunked);
    QFETCH(QByteArray, expected);
    QBuffer wire;
    wire.open(QIODevice::WriteOnly);
    // The last `true` makes it a null device, which accepts body bytes and sends none. The header
    // text passed along shows up only in the collected case; the other two rows expect just the
    // empty line.
    TaroNetOutputStream stream(&wire, length, chunked, true, true, "HTTP/1.0 200 OK\r\n");
    QVERIFY(stream.isNullDevice());
    const qint64 piece = length > 0 ? length : 300000;
    QCOMPARE(stream.write(QByteArray(int(piece), 'n')), piece);
    if (length < 0)
        QCOMPARE(stream.write(QByteArray(300000, 'n')), qint64(300000));
    stream.close();
    QCOMPARE(wire.data(), expected);
    QVERIFY(stream.keepAlive());
}

void TestStreams::shortDeclaredBodyClosesConnection()
{
    QBuffer wire;
    wire.open(QIODevice::WriteOnly);
    TaroNetOutputStream stream(&wire, 10, false, true, false);
    QCOMPARE(stream.write("abc", 3), qint64(3));
    // Seven of the ten promised bytes are missing, and the receiver would take whatever came next
    // for them. Closing the device is the only way left to mark the end.
    stream.close();
    QVERIFY(!stream.keepAlive());
    QVERIFY(!wire.isOpen());
}

void TestStreams::abortedOutputRefusesWrites()
{
    QBuffer wire;
    wire.open(QIODevice::WriteOnly);
    TaroNetOutputStream stream(&wire, -1, true, true, false);
    stream.abort();
    QVERIFY(stream.isAborted());
    // The refused bytes are not queued either, so nothing is left waiting to be sent.
    QCOMPARE(stream.write("abc", 3), qint64(-1));
    QCOMPARE(stream.errorString(), QStringLiteral("User aborted!"));
    QCOMPARE(stream.bytesToWrite(), qint64(0));
}

TARO_TEST_MAIN(TestStreams)
#include "tst_streams.moc"
