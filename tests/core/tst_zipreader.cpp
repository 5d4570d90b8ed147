/*
 * Checks TaroZipReader by making small archives in a temporary folder, opening them by path or
 * through a device, and comparing what the reader reports and extracts with what went in. Archives
 * come from writeArchive, which can set exact header fields, or from zipTool, which runs the
 * external zip program. Other cases feed the reader damaged bytes, non-archives or nothing at all
 * and expect a plain false. Several tests share a table slot ending in _data, whose rows are
 * fetched one at a time.
 */
#include "core/tarozipreader.h"
#include "support/tarotestenv.h"

#include <QBuffer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QtTest>

#include <minizip/zip.h>
#include <zlib.h>

namespace {

// The defaults make a valid entry, so a test sets just what it checks. The default second is even
// because DOS times count in steps of two seconds.
struct Entry
{
    QByteArray name;
    QByteArray data;
    uLong dosDate = 0; // 0: take `time`
    QDateTime time = QDateTime(QDate(2023, 6, 15), QTime(12, 34, 56));
    // Sets only the flag in the header. The bytes in name and comment are written as given, so the
    // test must encode them to match.
    bool utf8Name = false;
    bool stored = false;
    QByteArray comment;
    QByteArray extra;
    QByteArray password;
};

// Writes an archive with minizip's own writer.
bool writeArchive(const QString &path, const QList<Entry> &entries)
{
    zipFile zip = zipOpen64(QFile::encodeName(path).constData(), APPEND_STATUS_CREATE);
    if (!zip)
        return false;
    // After a failure the && chain skips the remaining entries, but the loop still runs out so
    // that zipClose is reached.
    bool ok = true;
    for (const Entry &entry : entries) {
        zip_fileinfo info = {};
        info.dosDate = entry.dosDate;
        const QDate date = entry.time.date();
        const QTime time = entry.time.time();
        info.tmz_date.tm_year = uInt(date.year());
        // minizip counts months from 0, so June is passed as 5.
        info.tmz_date.tm_mon = uInt(date.month() - 1);
        info.tmz_date.tm_mday = uInt(date.day());
        info.tmz_date.tm_hour = uInt(time.hour());
        info.tmz_date.tm_min = uInt(time.minute());
        info.tmz_date.tm_sec = uInt(time.second());
        const uLong crc = crc32(
            0, reinterpret_cast<const Bytef *>(entry.data.constData()), uInt(entry.data.size()));
        // The null and 0 after &info are the local extra field, so entry.extra goes into the
        // central directory alone and local headers stay at 30 bytes plus the name. Negative
        // MAX_WBITS asks for raw deflate without a zlib header, as the zip format needs. The last
        // argument, 0x0800, is the flag bit that marks name and comment as UTF-8.
        ok = ok
            && zipOpenNewFileInZip4(zip, entry.name.constData(), &info, nullptr, 0,
                   entry.extra.isEmpty() ? nullptr : entry.extra.constData(),
                   uInt(entry.extra.size()),
                   entry.comment.isEmpty() ? nullptr : entry.comment.constData(),
                   entry.stored ? 0 : Z_DEFLATED, entry.stored ? 0 : Z_DEFAULT_COMPRESSION, 0,
                   -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                   entry.password.isEmpty() ? nullptr : entry.password.constData(), crc, 0,
                   entry.utf8Name ? 0x0800 : 0)
                == ZIP_OK
            && zipWriteInFileInZip(zip, entry.data.constData(), unsigned(entry.data.size()))
                == ZIP_OK
            && zipCloseFileInZip(zip) == ZIP_OK;
    }
    // zipClose stands first so that it runs even when ok is false; the other order would leave the
    // handle open after a failed entry.
    return zipClose(zip, nullptr) == ZIP_OK && ok;
}

// A file that can't be opened gives an empty array, just like an empty file, so a comparison with
// non-empty data also catches a failed read.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// Builds an archive with the zip tool from files written in `folder`.
bool zipTool(const QString &folder, const QStringList &arguments)
{
    // Running inside the folder lets callers pass bare file names, which are then stored without a
    // folder part.
    QProcess process;
    process.setWorkingDirectory(folder);
    process.start(QStringLiteral("zip"),
        QStringList { QStringLiteral("-q"), QStringLiteral("-X") } + arguments);
    // waitForFinished is false when zip can't be started or needs more than 30 seconds. The exit
    // code means something only after a normal exit, so that is tested first.
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
}

// The first entry extracted to memory; `ok` says whether extraction reported success.
QByteArray extractFirst(TaroZipReader &reader, bool *ok, const QString &password = QString())
{
    // Going to the first entry each time lets a test call this repeatedly on one reader. After a
    // failure the result may hold part of the content, so look at ok before using it.
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    *ok = reader.goToFirstEntry() && reader.extractTo(&buffer, password);
    return out;
}

} // namespace

class TestZipReader : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void readsArchiveFromBuffer();
    void reportsEntryTime_data();
    void reportsEntryTime();
    void decodesEntryNames_data();
    void decodesEntryNames();
    void extractsEmptyEntryToEmptyFile();
    void readsZipToolArchive_data();
    void readsZipToolArchive();
    void neverReportsEncryptedEntryWrongly();
    void reportsDamagedEntry_data();
    void reportsDamagedEntry();
    void reportsShortWrite();
    void keepsExtractionInsideFolder_data();
    void keepsExtractionInsideFolder();
    void closedReaderDoesNothing();
    void refusesWhatIsNotAnArchive();

private:
    // Valid only once init() has set m_dir.
    QString path(const QString &name) const { return m_dir->filePath(name); }
    std::unique_ptr<QTemporaryDir> m_dir;
};

// Qt Test calls this before each test function and again for each data row. Every run therefore
// starts in an empty folder, and rows can reuse the same file names; replacing the old
// QTemporaryDir deletes its folder.
void TestZipReader::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
}

void TestZipReader::readsArchiveFromBuffer()
{
    Entry entry;
    entry.name = "update.bin";
    entry.data = QByteArray("installer bytes ").repeated(1000);
    entry.comment = "the comment";
    // An extra field is a two-byte id, a two-byte little-endian length (here 2) and the content
    // "hi". The explicit size 6 is needed because the zero byte would otherwise end the array
    // after three bytes.
    entry.extra = QByteArray("\xCA\xFE\x02\x00hi", 6);
    QVERIFY(writeArchive(path(QStringLiteral("a.zip")), { entry }));

    QByteArray bytes = readFile(path(QStringLiteral("a.zip")));
    // Passing true hands the buffer to the reader, so it is on the heap and must not be touched
    // after close(). It refers to bytes, which is declared before the reader and so outlives it.
    auto *buffer = new QBuffer(&bytes);
    TaroZipReader reader;
    QVERIFY(reader.open(buffer, true));
    // The buffer was handed over unopened, so the reader has to open it, and for reading only.
    QVERIFY(buffer->isOpen());
    QCOMPARE(buffer->openMode() & QIODevice::ReadWrite, QIODevice::ReadOnly);
    TaroZipEntryInfo info;
    // No goToFirstEntry() comes before this: opening must already leave the reader on the first
    // entry.
    QVERIFY(reader.entryInfo(info));
    QCOMPARE(info.name, QStringLiteral("update.bin"));
    QCOMPARE(info.comment, QStringLiteral("the comment"));
    QCOMPARE(info.extra, entry.extra);
    QCOMPARE(info.uncompressedSize, qint64(entry.data.size()));
    QVERIFY(info.compressedSize > 0 && info.compressedSize < info.uncompressedSize);
    bool ok = false;
    QCOMPARE(extractFirst(reader, &ok), entry.data);
    QVERIFY(ok);
    reader.close();
    QVERIFY(!reader.isOpen());

    // A device the caller keeps is closed but not deleted.
    QBuffer kept(&bytes);
    QVERIFY(reader.open(&kept, false));
    reader.close();
    QVERIFY(!kept.isOpen());
}

void TestZipReader::reportsEntryTime_data()
{
    QTest::addColumn<uint>("dosDate");
    QTest::addColumn<QDateTime>("stored");
    QTest::addColumn<QDateTime>("expected");
    // An invalid time keeps the default of Entry, which doesn't count in those rows because their
    // dosDate isn't 0.
    const QDateTime none;
    // The high half holds the date as year minus 1980, month and day in 7, 4 and 5 bits. 0x0021 is
    // year 0, month 1, day 1, and the low half is midnight.
    QTest::newRow("first DOS day")
        << uint(0x00210000) << none << QDateTime(QDate(1980, 1, 1), QTime(0, 0));
    // The second is stored halved: 57 / 2 gives 28, which reads back as 56.
    QTest::newRow("odd second one earlier")
        << 0u << QDateTime(QDate(2023, 6, 15), QTime(12, 34, 57))
        << QDateTime(QDate(2023, 6, 15), QTime(12, 34, 56));
    // 2044 is 64 years after 1980, which sets the top bit of the 32-bit value, so treating it as
    // signed would show up here.
    QTest::newRow("even second") << 0u << QDateTime(QDate(2044, 12, 31), QTime(23, 59, 58))
                                 << QDateTime(QDate(2044, 12, 31), QTime(23, 59, 58));
    // Month 13 cannot be.
    QTest::newRow("impossible date") << uint((13u << 21) | (1u << 16)) << none << QDateTime();
}

void TestZipReader::reportsEntryTime()
{
    QFETCH(uint, dosDate);
    QFETCH(QDateTime, stored);
    QFETCH(QDateTime, expected);
    Entry entry;
    entry.name = "t.txt";
    entry.data = "t";
    entry.dosDate = dosDate;
    if (stored.isValid())
        entry.time = stored;
    QVERIFY(writeArchive(path(QStringLiteral("t.zip")), { entry }));
    TaroZipReader reader(path(QStringLiteral("t.zip")));
    TaroZipEntryInfo info;
    QVERIFY(reader.entryInfo(info));
    QCOMPARE(info.time, expected);
    // DOS times carry no zone, so the reader must present them as local time.
    if (expected.isValid())
        QCOMPARE(info.time.timeSpec(), Qt::LocalTime);
}

void TestZipReader::decodesEntryNames_data()
{
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<bool>("utf8Flag");
    QTest::addColumn<QString>("name");
    // The locale is Latin-1 for this test.
    QTest::newRow("locale bytes") << QByteArray("caf\xE9.txt") << false
                                  << QStringLiteral("caf\u00e9.txt");
    // The note sign doesn't exist in Latin-1, so this name comes out right only if the flag
    // overrides the locale.
    QTest::newRow("UTF-8 flagged") << QByteArray("caf\xC3\xA9 \xE2\x99\xAB.txt") << true
                                   << QStringLiteral("caf\u00e9 \u266b.txt");
    // Without the flag the reader must not guess: C3 and A9 become two Latin-1 characters rather
    // than one é.
    QTest::newRow("UTF-8 bytes without flag")
        << QByteArray("caf\xC3\xA9.txt") << false << QStringLiteral("caf\u00c3\u00a9.txt");
}

void TestZipReader::decodesEntryNames()
{
    QFETCH(QByteArray, stored);
    QFETCH(bool, utf8Flag);
    QFETCH(QString, name);
    Entry entry;
    entry.name = stored;
    entry.data = "x";
    entry.utf8Name = utf8Flag;
    // The flag covers the comment as well as the name, so both are written in the same encoding.
    // Either form must read back as é.
    entry.comment = utf8Flag ? QByteArray("\xC3\xA9") : QByteArray("\xE9");
    QVERIFY(writeArchive(path(QStringLiteral("n.zip")), { entry }));

    QTextCodec *previous = QTextCodec::codecForLocale();
    // The codec is global, so it is restored before the first check on the reader; a failing
    // QVERIFY returns at once and would leave Latin-1 set for later tests. It also means
    // entryInfo() runs under the old codec, so the reader must have picked up the locale codec
    // while opening.
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("ISO-8859-1"));
    TaroZipReader reader(path(QStringLiteral("n.zip")));
    QTextCodec::setCodecForLocale(previous);
    TaroZipEntryInfo info;
    QVERIFY(reader.entryInfo(info));
    QCOMPARE(info.name, name);
    QCOMPARE(info.comment, QStringLiteral("\u00e9"));
}

void TestZipReader::extractsEmptyEntryToEmptyFile()
{
    Entry entry;
    entry.name = "empty.txt";
    QVERIFY(writeArchive(path(QStringLiteral("e.zip")), { entry }));
    TaroZipReader reader(path(QStringLiteral("e.zip")));
    const QString target = path(QStringLiteral("out.txt"));
    // Existing content must be replaced even though the entry has no bytes to write.
    QVERIFY(writeFile(target, "old content"));
    QVERIFY(reader.extractToFile(target));
    QVERIFY(QFileInfo::exists(target));
    QCOMPARE(QFileInfo(target).size(), 0);
}

void TestZipReader::readsZipToolArchive_data()
{
    QTest::addColumn<QString>("method");
    QTest::newRow("deflated") << QStringLiteral("-9");
    QTest::newRow("stored") << QStringLiteral("-0");
}

void TestZipReader::readsZipToolArchive()
{
    QFETCH(QString, method);
    const QByteArray data = QByteArray("line of an update file\n").repeated(500);
    QVERIFY(writeFile(path(QStringLiteral("PlumeSetup.bin")), data));
    QVERIFY(zipTool(
        m_dir->path(), { method, QStringLiteral("u.zip"), QStringLiteral("PlumeSetup.bin") }));
    // With the source gone, the file read at the end can only come from the extraction.
    QVERIFY(QFile::remove(path(QStringLiteral("PlumeSetup.bin"))));

    TaroZipReader reader(path(QStringLiteral("u.zip")));
    QVERIFY(reader.isOpen());
    QVERIFY(reader.goToFirstEntry());
    TaroZipEntryInfo info;
    QVERIFY(reader.entryInfo(info));
    QCOMPARE(info.name, QStringLiteral("PlumeSetup.bin"));
    QCOMPARE(info.uncompressedSize, qint64(data.size()));
    // The stored time is that of the file written a moment ago, so only its validity can be
    // checked.
    QVERIFY(info.time.isValid());
    QVERIFY(reader.extractToFolder(m_dir->path()));
    QCOMPARE(readFile(path(QStringLiteral("PlumeSetup.bin"))), data);
}

void TestZipReader::neverReportsEncryptedEntryWrongly()
{
    const QByteArray data = QByteArray("secret payload ").repeated(200);
    QVERIFY(writeFile(path(QStringLiteral("s.txt")), data));
    QVERIFY(zipTool(m_dir->path(),
        { QStringLiteral("-P"), QStringLiteral("open sesame"), QStringLiteral("p.zip"),
            QStringLiteral("s.txt") }));

    TaroZipReader reader(path(QStringLiteral("p.zip")));
    // Starts as true so that the check below fails unless extraction really reports false.
    bool ok = true;
    // Traditional zip encryption checks a password against very little data, so a wrong one can
    // pass by chance. Decompression or the checksum must then still turn the result into a
    // failure.
    extractFirst(reader, &ok, QStringLiteral("wrong"));
    QVERIFY(!ok);
    extractFirst(reader, &ok);
    QVERIFY(!ok);
    // Debian's minizip is built without decryption: even the right password may only fail,
    // but never with wrong content reported as success.
    const QByteArray opened = extractFirst(reader, &ok, QStringLiteral("open sesame"));
    QVERIFY(!ok || opened == data);
    // A failed extraction leaves an existing file as it was.
    const QString target = path(QStringLiteral("target.txt"));
    QVERIFY(writeFile(target, "previous"));
    QVERIFY(!reader.extractToFile(target, QStringLiteral("wrong")));
    QCOMPARE(readFile(target), QByteArray("previous"));
}

void TestZipReader::reportsDamagedEntry_data()
{
    QTest::addColumn<bool>("stored");
    // Changed bytes in a stored entry still read without trouble, so only the CRC comparison can
    // notice them. In a deflated entry the decoder may fail first.
    QTest::newRow("stored entry, checksum mismatch") << true;
    QTest::newRow("deflated entry, damaged stream") << false;
}

void TestZipReader::reportsDamagedEntry()
{
    QFETCH(bool, stored);
    Entry entry;
    entry.name = "d.bin";
    // 251 is prime and doesn't divide 7919, so each run of 251 bytes holds every value from 0 to
    // 250 once. Deflate finds nothing to match in the first run, which keeps the compressed stream
    // long enough to contain the damaged bytes.
    QByteArray data;
    for (int i = 0; i < 20000; ++i)
        data += char((i * 7919) % 251);
    entry.data = data;
    entry.stored = stored;
    QVERIFY(writeArchive(path(QStringLiteral("d.zip")), { entry }));
    QByteArray bytes = readFile(path(QStringLiteral("d.zip")));
    // The data starts after the 30-byte local header and the name.
    const int middle = 30 + entry.name.size() + 200;
    // XOR with a nonzero value changes each byte for certain and keeps the length, so the
    // directory stays intact and the archive still opens.
    for (int i = 0; i < 8; ++i)
        bytes[middle + i] = char(bytes.at(middle + i) ^ 0x5A);
    QVERIFY(writeFile(path(QStringLiteral("d.zip")), bytes));

    TaroZipReader reader(path(QStringLiteral("d.zip")));
    QVERIFY(reader.isOpen());
    bool ok = true;
    extractFirst(reader, &ok);
    QVERIFY(!ok);
    QVERIFY(!reader.extractToFile(path(QStringLiteral("d.out"))));
    // A failed extraction must not leave a partial file behind.
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("d.out"))));
}

void TestZipReader::reportsShortWrite()
{
    Entry entry;
    entry.name = "w.bin";
    entry.data = QByteArray(50000, 'w');
    QVERIFY(writeArchive(path(QStringLiteral("w.zip")), { entry }));
    TaroZipReader reader(path(QStringLiteral("w.zip")));
    QByteArray bytes;
    QBuffer readOnly(&bytes);
    QVERIFY(readOnly.open(QIODevice::ReadOnly));
    // Must come before the write that triggers the warning. Qt Test also fails the test if the
    // message never appears, which proves that a write was tried.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("ReadOnly device")));
    QVERIFY(!reader.extractTo(&readOnly));
    // The reader is still usable afterwards.
    bool ok = false;
    QCOMPARE(extractFirst(reader, &ok), entry.data);
    QVERIFY(ok);
}

// Only a bare file name is accepted; other names are refused, not shortened to their last part.
// "..ok" shows that leading dots alone are no reason to refuse, while "sub/evil.txt" is refused
// although it would stay inside the folder.
void TestZipReader::keepsExtractionInsideFolder_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("plain name") << QByteArray("ok.txt") << true;
    QTest::newRow("dotted name") << QByteArray("..ok") << true;
    QTest::newRow("parent") << QByteArray("../evil.txt") << false;
    QTest::newRow("deep parent") << QByteArray("a/../../evil.txt") << false;
    QTest::newRow("sub folder") << QByteArray("sub/evil.txt") << false;
    QTest::newRow("absolute") << QByteArray("/tmp/evil.txt") << false;
    QTest::newRow("backslash") << QByteArray("..\\evil.txt") << false;
    QTest::newRow("dot dot") << QByteArray("..") << false;
    QTest::newRow("folder entry") << QByteArray("folder/") << false;
}

void TestZipReader::keepsExtractionInsideFolder()
{
    QFETCH(QByteArray, name);
    QFETCH(bool, accepted);
    Entry entry;
    entry.name = name;
    entry.data = "payload";
    QVERIFY(writeArchive(path(QStringLiteral("x.zip")), { entry }));
    // Two levels deep, so that "../evil.txt" and "a/../../evil.txt" would both land in "target",
    // still within the temporary folder, where the test can see them.
    const QString target = path(QStringLiteral("target/inner"));
    QVERIFY(QDir().mkpath(target));

    TaroZipReader reader(path(QStringLiteral("x.zip")));
    QCOMPARE(reader.extractToFolder(target), accepted);
    // "..ok" begins with a dot and counts as hidden, so without QDir::Hidden the accepted file
    // would be missed.
    const QStringList made = QDir(target).entryList(QDir::Files | QDir::Hidden);
    QCOMPARE(made, accepted ? QStringList { QString::fromLatin1(name) } : QStringList());
    QCOMPARE(
        QDir(path(QStringLiteral("target"))).entryList(QDir::Files | QDir::Hidden), QStringList());
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("evil.txt"))));
}

void TestZipReader::closedReaderDoesNothing()
{
    TaroZipReader reader;
    QVERIFY(!reader.isOpen());
    QVERIFY(!reader.goToFirstEntry());
    TaroZipEntryInfo info;
    QVERIFY(!reader.entryInfo(info));
    const QString target = path(QStringLiteral("never.txt"));
    QVERIFY(!reader.extractToFile(target));
    QVERIFY(!reader.extractToFolder(m_dir->path()));
    QVERIFY(!QFileInfo::exists(target));
    // close() must do no harm on a reader that was never opened, nor when repeated.
    reader.close();
    reader.close();
}

void TestZipReader::refusesWhatIsNotAnArchive()
{
    // 140 bytes is more than the 22 bytes of a zip end record, so the file must be refused for its
    // content and not merely for being too short.
    QVERIFY(
        writeFile(path(QStringLiteral("plain.zip")), QByteArray("not an archive").repeated(10)));
    TaroZipReader reader(path(QStringLiteral("plain.zip")));
    // A constructor can't return a result, so isOpen() is how a failed open shows.
    QVERIFY(!reader.isOpen());
    QVERIFY(!reader.open(path(QStringLiteral("missing.zip"))));
    QVERIFY(!reader.goToFirstEntry());
    QByteArray empty;
    QBuffer buffer(&empty);
    QVERIFY(!reader.open(&buffer, false));
}

// The class with Q_OBJECT is defined in this source file, so the moc output has to be included
// after it.
TARO_TEST_MAIN(TestZipReader)
#include "tst_zipreader.moc"
