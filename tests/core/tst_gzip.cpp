/*
 * Checks gzip packing and unpacking in memory. Data makes the round trip through both functions,
 * and the unpacker is also given damaged input, members assembled here byte by byte, and output of
 * the gzip program. Refusal is told from success by a null QByteArray, while an empty but non-null
 * one is the valid result for empty data.
 */
#include "core/tarogzip.h"
#include "support/tarotestenv.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QtEndian>
#include <QtTest>

#include <zlib.h>

namespace {

// Level -1 is zlib's default, 0 stores without compressing and 9 compresses hardest.
QByteArray compress(const QByteArray &data, int level = -1)
{
    return gzipCompress(data.constData(), data.size(), level);
}

QByteArray uncompress(const QByteArray &data)
{
    return gzipUncompress(data.constData(), data.size());
}

QByteArray randomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    QRandomGenerator generator(7);
    for (char &c : bytes)
        c = char(generator.bounded(256));
    return bytes;
}

// Gives gzip's byte order on any host: 0x80000000 becomes 00 00 00 80. Used for trailer fields,
// both correct and falsified.
QByteArray le32(quint32 value)
{
    QByteArray bytes(4, Qt::Uninitialized);
    qToLittleEndian(value, bytes.data());
    return bytes;
}

// Header flags of RFC 1952.
enum HeaderFlag { FHCRC = 0x02, FEXTRA = 0x04, FNAME = 0x08, FCOMMENT = 0x10 };

// A gzip member built by hand, with the optional header fields chosen by `flags`.
QByteArray member(int flags, const QByteArray &payload)
{
    // The optional parts below must follow in the order extra field, name, comment, header CRC,
    // because a reader has nothing but the flags to tell which come next.
    QByteArray head("\x1F\x8B\x08", 3);
    head += char(flags);
    head += le32(0x5F5E1000u); // modification time
    head += char(0);
    head += char(3); // Unix
    if (flags & FEXTRA) {
        // One subfield: the id "AB", the length 2 in little-endian order, and the two bytes "xy".
        // The explicit 6 keeps the NUL inside.
        const QByteArray extra("AB\x02\x00xy", 6);
        // The field is preceded by its length in two bytes, here 06 00.
        head += char(extra.size()) + QByteArray(1, '\0') + extra;
    }
    // Ten bytes are nine characters and the closing NUL, which is how a reader finds the end of
    // the name.
    if (flags & FNAME)
        head += QByteArray("clip.json", 10);
    if (flags & FCOMMENT)
        head += QByteArray("a comment", 10);
    // Comes last because it covers all header bytes before it; only the low 16 bits of the CRC are
    // stored.
    if (flags & FHCRC) {
        const uLong crc
            = crc32(0, reinterpret_cast<const Bytef *>(head.constData()), uInt(head.size()));
        head += char(crc & 0xFF);
        head += char((crc >> 8) & 0xFF);
    }

    // compressBound gives the largest possible output, so a single deflate call with Z_FINISH is
    // enough and no loop is needed.
    QByteArray body(int(compressBound(uLong(payload.size()))) + 16, Qt::Uninitialized);
    z_stream stream = {};
    // The negative window size asks for raw deflate data without zlib's own header and checksum,
    // as the gzip frame is written by hand here.
    deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(payload.constData()));
    stream.avail_in = uInt(payload.size());
    stream.next_out = reinterpret_cast<Bytef *>(body.data());
    stream.avail_out = uInt(body.size());
    deflate(&stream, Z_FINISH);
    // Cuts the oversized buffer to the bytes produced.
    body.truncate(int(stream.total_out));
    deflateEnd(&stream);

    // The trailer describes the unpacked data: its CRC first, then its length.
    const uLong crc
        = crc32(0, reinterpret_cast<const Bytef *>(payload.constData()), uInt(payload.size()));
    return head + body + le32(quint32(crc)) + le32(quint32(payload.size()));
}

// Feeds `input` to a program and returns what it prints. An empty array stands for any failure, be
// it a missing program, a timeout or a non-zero exit code.
QByteArray runTool(const QString &program, const QStringList &arguments, const QByteArray &input)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted())
        return QByteArray();
    process.write(input);
    // Signals the end of input; a tool reading standard input would otherwise wait for more until
    // the timeout.
    process.closeWriteChannel();
    if (!process.waitForFinished(30000) || process.exitCode() != 0)
        return QByteArray();
    return process.readAllStandardOutput();
}

} // namespace

class TestGzip : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void packsEmptyInputAsTwentyBytes();
    void roundTrips_data();
    void roundTrips();
    void refusesWhatIsNotOneMember_data();
    void refusesWhatIsNotOneMember();
    void readsOptionalHeaderFields_data();
    void readsOptionalHeaderFields();
    void boundsAnnouncedSize();
    void comparesConcatenatedMembersWithLastTrailer();
    void exchangesWithGzipTool();
};

void TestGzip::packsEmptyInputAsTwentyBytes()
{
    const QByteArray packed = gzipCompress(nullptr, 0, -1);
    // 10 header bytes, 2 bytes for an empty deflate stream and 8 trailer bytes.
    QCOMPARE(packed.size(), 20);
    QCOMPARE(packed.left(4), QByteArray("\x1F\x8B\x08\x00", 4));
    QCOMPARE(packed.mid(4, 4), QByteArray(4, '\0')); // no modification time
    const QByteArray unpacked = uncompress(packed);
    // The difference that callers depend on: empty data was unpacked successfully, nothing was
    // refused.
    QVERIFY(!unpacked.isNull());
    QVERIFY(unpacked.isEmpty());
}

void TestGzip::roundTrips_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("level");
    const QByteArray json(R"({"action":"browse","session":"1234567890123456","path":"/Movies"})");
    QTest::newRow("one byte") << QByteArray("x") << -1;
    QTest::newRow("json default level") << json << -1;
    QTest::newRow("json stored") << json << 0;
    QTest::newRow("json best") << json << 9;
    // 65 bytes repeated 5000 times are 325000, so the output is many times larger than the packed
    // input.
    QTest::newRow("repetitive 300 KB") << json.repeated(5000) << 1;
    // Random bytes do not shrink, and 70000 of them exceed the 65535 that one stored deflate block
    // can hold.
    QTest::newRow("incompressible 70 KB") << randomBytes(70000) << -1;
    QTest::newRow("NUL bytes") << QByteArray(1000, '\0') << -1;
}

void TestGzip::roundTrips()
{
    QFETCH(QByteArray, data);
    QFETCH(int, level);
    const QByteArray packed = compress(data, level);
    // Header and trailer alone take 18 bytes, so a valid result has to be longer.
    QVERIFY(packed.size() > 18);
    QVERIFY(packed.startsWith(QByteArray("\x1F\x8B\x08", 3)));
    QCOMPARE(uncompress(packed), data);
}

void TestGzip::refusesWhatIsNotOneMember_data()
{
    QTest::addColumn<QByteArray>("input");
    const QByteArray good = compress("some body text, long enough to be compressed");
    QByteArray wrongMethod = good;
    // Byte 2 names the compression method; 8, deflate, is the one used.
    wrongMethod[2] = 0x07;
    QByteArray badCrc = good;
    // The trailer is the last 8 bytes, so this flips one bit in the first byte of the CRC.
    badCrc[badCrc.size() - 8] = char(badCrc.at(badCrc.size() - 8) ^ 0x01);
    QByteArray badData = good;
    // Without optional fields the deflate data begins at byte 10, so byte 12 lies inside it.
    badData[12] = char(badData.at(12) ^ 0x55);
    const quint32 realSize = qFromLittleEndian<quint32>(good.constData() + good.size() - 4);

    QTest::newRow("eighteen bytes") << good.left(18);
    QTest::newRow("one byte") << QByteArray("\x1F");
    QTest::newRow("empty") << QByteArray();
    // qCompress puts a 4-byte length in front; without it a zlib stream remains, which lacks the
    // gzip signature.
    QTest::newRow("zlib stream") << qCompress(QByteArray("some body text")).mid(4);
    QTest::newRow("other method") << wrongMethod;
    // Takes out just the last CRC byte. The size field at the very end stays intact, so the size
    // alone does not give the damage away.
    QTest::newRow("truncated") << good.left(good.size() - 5) + good.right(4);
    QTest::newRow("corrupt data") << badData;
    QTest::newRow("wrong CRC") << badCrc;
    QTest::newRow("trailer size too small") << good.left(good.size() - 4) + le32(realSize - 1);
    QTest::newRow("trailer size too large") << good.left(good.size() - 4) + le32(realSize + 1);
    // This value does not fit a signed 32-bit int and would turn negative if it were converted.
    QTest::newRow("trailer size 2 GB") << good.left(good.size() - 4) + le32(0x80000000u);
}

void TestGzip::refusesWhatIsNotOneMember()
{
    QFETCH(QByteArray, input);
    QVERIFY(uncompress(input).isNull());
}

void TestGzip::readsOptionalHeaderFields_data()
{
    QTest::addColumn<int>("flags");
    // The control row: it shows that the hand-built member is valid before optional fields are
    // added.
    QTest::newRow("plain") << 0;
    QTest::newRow("file name") << int(FNAME);
    QTest::newRow("comment") << int(FCOMMENT);
    QTest::newRow("extra field") << int(FEXTRA);
    QTest::newRow("header CRC") << int(FHCRC);
    QTest::newRow("all") << int(FNAME | FCOMMENT | FEXTRA | FHCRC);
}

void TestGzip::readsOptionalHeaderFields()
{
    QFETCH(int, flags);
    const QByteArray payload("payload with optional header fields before it");
    QCOMPARE(uncompress(member(flags, payload)), payload);
}

void TestGzip::boundsAnnouncedSize()
{
    const QByteArray atBound(kGzipMaxUncompressedSize, 'z');
    const QByteArray packed = compress(atBound);
    // The packed form is tiny, so the limit must apply to the unpacked size and not to the input.
    QVERIFY(packed.size() < 100000);
    QCOMPARE(uncompress(packed).size(), kGzipMaxUncompressedSize);
    // The bound is inclusive: exactly the maximum passes, and one byte more is refused.
    QVERIFY(uncompress(compress(atBound + 'z')).isNull());
    // A tiny input that only claims a large size is refused before any allocation.
    const QByteArray small = compress("x");
    QVERIFY(
        uncompress(small.left(small.size() - 4) + le32(kGzipMaxUncompressedSize + 1u)).isNull());
}

void TestGzip::comparesConcatenatedMembersWithLastTrailer()
{
    const QByteArray first = compress("abcd");
    // Only the first member is returned, but its length is compared with the size at the very end
    // of the input. Both are 4 here, so it passes; "longer" announces 6 against the 4 bytes
    // unpacked and is refused.
    QCOMPARE(uncompress(first + compress("wxyz")), QByteArray("abcd"));
    QVERIFY(uncompress(first + compress("longer")).isNull());
}

void TestGzip::exchangesWithGzipTool()
{
    const QByteArray data
        = QByteArray("{\"items\":[1,2,3],\"name\":\"\xC3\xA9t\xC3\xA9\"}\n").repeated(300);
    // The other direction of the exchange: the gzip program unpacks what gzipCompress made.
    QCOMPARE(runTool(QStringLiteral("gzip"), { QStringLiteral("-dc") }, compress(data)), data);
    // gzip stores a name and a time when it reads a named file.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("body.json"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(data);
    // Closing writes out buffered data before another process reads the file.
    file.close();
    const QByteArray packed = runTool(
        QStringLiteral("gzip"), { QStringLiteral("-c"), QStringLiteral("-9"), path }, QByteArray());
    // Also guards the access to byte 3 below, as runTool returns an empty array on failure.
    QVERIFY(packed.size() > 18);
    // Makes sure the tool really stored the name, so that unpacking has to skip a field it did not
    // write itself.
    QVERIFY(packed.at(3) & FNAME);
    QCOMPARE(uncompress(packed), data);
}

TARO_TEST_MAIN(TestGzip)
#include "tst_gzip.moc"
