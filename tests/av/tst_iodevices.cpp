/*
 * Tests two kinds of TaroAvIODevice, one over a QIODevice and one over an FFmpeg AVIOContext, both
 * through their own calls and through the context they hand to FFmpeg. Devices come from static
 * factories whose last argument is an earlier device to reuse or replace, so after a call only the
 * returned pointer may be used. A device is opened for reading or writing before its context is
 * used, unless an open context was adopted. Closing also clears an abort.
 */
#include "av/taroavengine.h"
#include "av/taroqiodevice.h"
#include "av/tarourlcontextdevice.h"
#include "support/tarotestenv.h"

#include <QtTest>

#include <cstdio>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

namespace {

// A buffer that says it cannot seek, as a socket would.
class SequentialBuffer : public QBuffer
{
public:
    using QBuffer::QBuffer;
    // Forces the no-seek path, although the QBuffer underneath could seek.
    bool isSequential() const override { return true; }
};

} // namespace

class TestIODevices : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void writesExactBytesIntoBuffer();
    void seeksThroughCallback_data();
    void seeksThroughCallback();
    void refusesSeeksOnSequentialDevice();
    void readsToEnd();
    void abortStopsTransfersUntilClose();
    void factoriesReuseOrReplace();
    void keepsSameOwnedDevice();
    void urlDeviceWritesFile();
    void adoptedContextSurvivesClose();
    void urlDeviceWithoutUrlHasNoContext();
};

void TestIODevices::initTestCase()
{
    initMediaEngine();
}

void TestIODevices::writesExactBytesIntoBuffer()
{
    QBuffer buffer;
    // The false keeps ownership of the buffer here. It lives on the stack, so a device that
    // deleted it would corrupt the test.
    TaroAvIODevice *device = TaroQIODevice::forDevice(&buffer, false, nullptr);
    QVERIFY(device->openForWriting());
    AVIOContext *io = device->avioContext();
    QVERIFY(io);
    QVERIFY(io->write_flag);
    QByteArray expected;
    // As 7 is odd, the low bytes run through 256 different values before repeating, so a block
    // that is misplaced or sent twice shows up in the comparison.
    for (int i = 0; i < 200000; ++i)
        expected += char(i * 7);
    avio_write(io, reinterpret_cast<const unsigned char *>(expected.constData()), expected.size());
    // avio_write collects bytes in the context's own buffer; without the flush the tail would not
    // have reached the QBuffer yet.
    avio_flush(io);
    QCOMPARE(buffer.data(), expected);
    delete device;
    QVERIFY(!buffer.isOpen());
}

void TestIODevices::seeksThroughCallback_data()
{
    QTest::addColumn<qint64>("offset");
    QTest::addColumn<int>("whence");
    QTest::addColumn<qint64>("answer");
    QTest::addColumn<qint64>("position");
    // The test seeks to 10 in a 100-byte buffer first, so SEEK_CUR with 5 answers 15 and SEEK_END
    // with -1 answers 99.
    QTest::newRow("cur 0 answers position") << qint64(0) << SEEK_CUR << qint64(10) << qint64(10);
    QTest::newRow("cur +5") << qint64(5) << SEEK_CUR << qint64(15) << qint64(15);
    QTest::newRow("set") << qint64(3) << SEEK_SET << qint64(3) << qint64(3);
    // AVSEEK_FORCE is a flag added to whence, so the callback has to look past it to find
    // SEEK_SET.
    QTest::newRow("set forced") << qint64(4) << (SEEK_SET | AVSEEK_FORCE) << qint64(4) << qint64(4);
    QTest::newRow("end -1") << qint64(-1) << SEEK_END << qint64(99) << qint64(99);
    // Asking for the size answers 100 and must leave the position at 10, as must the failing seeks
    // below.
    QTest::newRow("size") << qint64(0) << AVSEEK_SIZE << qint64(100) << qint64(10);
    QTest::newRow("past end fails")
        << qint64(500) << SEEK_SET << qint64(AVERROR(EIO)) << qint64(10);
    QTest::newRow("unknown whence") << qint64(0) << 7 << qint64(AVERROR(EIO)) << qint64(10);
}

void TestIODevices::seeksThroughCallback()
{
    QFETCH(qint64, offset);
    QFETCH(int, whence);
    QFETCH(qint64, answer);
    QFETCH(qint64, position);
    QByteArray bytes(100, 'x');
    QBuffer buffer(&bytes);
    // Declared after the buffer so that it is destroyed first, while the buffer it points to still
    // exists.
    std::unique_ptr<TaroAvIODevice> device(TaroQIODevice::forDevice(&buffer, false, nullptr));
    QVERIFY(device->openForReading());
    QVERIFY(device->seek(10));
    AVIOContext *io = device->avioContext();
    QVERIFY(io->seekable);
    // Calls the callback itself because avio_seek would resolve SEEK_CUR on its own and refuse
    // SEEK_END.
    QCOMPARE(qint64(io->seek(io->opaque, offset, whence)), answer);
    QCOMPARE(device->pos(), position);
}

void TestIODevices::refusesSeeksOnSequentialDevice()
{
    SequentialBuffer buffer;
    std::unique_ptr<TaroAvIODevice> device(TaroQIODevice::forDevice(&buffer, false, nullptr));
    QVERIFY(device->openForReading());
    QVERIFY(device->isSequential());
    AVIOContext *io = device->avioContext();
    QCOMPARE(io->seekable, 0);
    QCOMPARE(qint64(io->seek(io->opaque, 0, AVSEEK_SIZE)), qint64(AVERROR(EIO)));
    // Even asking for the current position fails here, whereas a seekable device answers it.
    QCOMPARE(qint64(io->seek(io->opaque, 0, SEEK_CUR)), qint64(AVERROR(EIO)));
}

void TestIODevices::readsToEnd()
{
    QByteArray bytes("hello media");
    QBuffer buffer(&bytes);
    std::unique_ptr<TaroAvIODevice> device(TaroQIODevice::forDevice(&buffer, false, nullptr));
    QVERIFY(device->openForReading());
    QVERIFY(device->isReadOnly());
    AVIOContext *io = device->avioContext();
    QVERIFY(!io->write_flag);
    unsigned char out[64];
    // The short read returns the 11 bytes there are. Only the next read reports the end, as
    // AVERROR_EOF and not as 0.
    QCOMPARE(avio_read(io, out, sizeof(out)), int(bytes.size()));
    QCOMPARE(avio_read(io, out, sizeof(out)), AVERROR_EOF);
    QVERIFY(avio_feof(io));
}

void TestIODevices::abortStopsTransfersUntilClose()
{
    QByteArray bytes(1000, 'a');
    QBuffer buffer(&bytes);
    std::unique_ptr<TaroAvIODevice> device(TaroQIODevice::forDevice(&buffer, false, nullptr));
    QVERIFY(device->openForReading());
    AVIOContext *io = device->avioContext();
    device->abort();
    QVERIFY(device->isAborted());
    char data[16];
    // The device's own read answers -1, while the callback turns the same refusal into an FFmpeg
    // error code.
    QCOMPARE(device->read(data, 16), -1);
    QCOMPARE(io->read_packet(io->opaque, reinterpret_cast<uint8_t *>(data), 16), AVERROR(EIO));
    QVERIFY(!device->seek(0));
    QVERIFY(!device->openForWriting());
    // Until this close the device refuses to open again; closing resets the abort, and the next
    // read gets its full 16 bytes.
    device->close();
    QVERIFY(!device->isAborted());
    QVERIFY(device->openForReading());
    QCOMPARE(device->read(data, 16), 16);
}

void TestIODevices::factoriesReuseOrReplace()
{
    QBuffer first;
    QBuffer second;
    TaroAvIODevice *url
        = TaroUrlContextDevice::forUrl("file:/nonexistent", AVIO_FLAG_READ, nullptr);
    QCOMPARE(url->type(), QStringLiteral("url"));
    // The earlier device is of the other kind and cannot be rebound, so the factory deletes it and
    // url dangles from here on.
    TaroQIODevice *qt = TaroQIODevice::forDevice(&first, false, url); // url destroyed
    QCOMPARE(qt->type(), QStringLiteral("qt"));
    TaroQIODevice *again = TaroQIODevice::forDevice(&second, false, qt);
    // A device of the same kind is kept and only pointed at the second buffer.
    QCOMPARE(again, qt);
    QCOMPARE(again->device(), static_cast<QIODevice *>(&second));
    TaroAvIODevice *back = TaroUrlContextDevice::forUrl("file:/nonexistent", 0, again);
    QCOMPARE(back->type(), QStringLiteral("url"));
    // The factory accepts a path that does not exist; the failure appears only on opening.
    QVERIFY(!back->openForReading());
    delete back;
}

void TestIODevices::keepsSameOwnedDevice()
{
    // QPointer turns null when its object is deleted, which lets the test see deletions it does
    // not make itself.
    QPointer<QBuffer> owned = new QBuffer;
    TaroQIODevice *device = TaroQIODevice::forDevice(owned, true, nullptr);
    // Rebinding to the device already held must not delete it as a replaced one, or the wrapper
    // would keep a dead pointer.
    device = TaroQIODevice::forDevice(owned, true, device);
    QVERIFY(owned);
    QPointer<QBuffer> other = new QBuffer;
    device = TaroQIODevice::forDevice(other, true, device);
    QVERIFY(!owned); // replaced owned devices are deleted
    delete device;
    QVERIFY(!other);
}

void TestIODevices::urlDeviceWritesFile()
{
    const QString path = TaroTest::dataRoot() + QStringLiteral("/url-device.bin");
    const QByteArray url = "file:" + path.toUtf8();
    std::unique_ptr<TaroAvIODevice> device(
        TaroUrlContextDevice::forUrl(url.constData(), AVIO_FLAG_WRITE, nullptr));
    QVERIFY(device->isSequential()); // not open yet
    QVERIFY(device->openForWriting());
    QVERIFY(device->isOpen());
    QVERIFY(!device->isReadOnly());
    QCOMPARE(device->write("abcdef", 6), 6);
    // Bytes written through the device and through its context go to one stream, so the file holds
    // them in call order.
    AVIOContext *io = device->avioContext();
    QVERIFY(io);
    avio_write(io, reinterpret_cast<const unsigned char *>("ghi"), 3);
    avio_flush(io);
    device->close();
    QVERIFY(!device->isOpen());
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("abcdefghi"));

    std::unique_ptr<TaroAvIODevice> reader(
        TaroUrlContextDevice::forUrl(url.constData(), 0, nullptr));
    QVERIFY(reader->openForReading());
    QCOMPARE(reader->size(), qint64(9));
    QVERIFY(reader->seek(3));
    // Zeroed so that the 6 bytes read are followed by a terminator when data becomes a QByteArray.
    char data[16] = { 0 };
    QCOMPARE(reader->read(data, 16), 6);
    QCOMPARE(QByteArray(data), QByteArray("defghi"));
    QCOMPARE(reader->read(data, 16), 0);
    reader->abort();
    QVERIFY(reader->isAborted());
    reader->close();
    QVERIFY(!reader->isAborted());
}

void TestIODevices::adoptedContextSurvivesClose()
{
    const QByteArray url = "file:" + (TaroTest::dataRoot() + "/adopted.bin").toUtf8();
    AVIOContext *context = nullptr;
    QVERIFY(avio_open2(&context, url.constData(), AVIO_FLAG_WRITE, nullptr, nullptr) == 0);
    TaroAvIODevice *device = TaroUrlContextDevice::forUrlContext(context, nullptr);
    QVERIFY(device->isOpen());
    // Opening a device that adopted an open context succeeds and keeps that very context.
    QVERIFY(device->openForWriting());
    QCOMPARE(device->avioContext(), context);
    device->close();
    QVERIFY(device->isOpen()); // adopted: still open
    QCOMPARE(device->write("xy", 2), 2);
    // Rebinding to a URL closes the adopted context (no leak under the sanitizer).
    device = TaroUrlContextDevice::forUrl(url.constData(), 0, device);
    QVERIFY(!device->isOpen());
    delete device;

    AVIOContext *second = nullptr;
    QVERIFY(avio_open2(&second, url.constData(), AVIO_FLAG_READ, nullptr, nullptr) == 0);
    delete TaroUrlContextDevice::forUrlContext(second, nullptr); // destructor closes it
}

void TestIODevices::urlDeviceWithoutUrlHasNoContext()
{
    std::unique_ptr<TaroAvIODevice> device(TaroUrlContextDevice::forUrlContext(nullptr, nullptr));
    QVERIFY(!device->avioContext());
    // Without a context the read answers an error instead of touching the null pointer.
    QCOMPARE(device->read(nullptr, 0), AVERROR(EINVAL));
    QVERIFY(!device->openForReading());
}

// The class with Q_OBJECT is defined in a .cpp file, so its moc output is included after it.
TARO_TEST_MAIN(TestIODevices)
#include "tst_iodevices.moc"
