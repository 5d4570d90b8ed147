/*
 * Checks TaroAudioTags against audio files put together byte by byte, so that each row can break
 * or vary one detail of ID3v1, ID3v2 or MP4 metadata. Small builders nest into one another: a text
 * body goes into a frame, frames into a tag, atoms into an MP4 file. The result is written to a
 * temporary folder, opened by the reader and compared with an Expect record or a picture. Further
 * tests cover pictures lying beside the track, files produced by ffmpeg, and limits on memory,
 * time and log output for compressed frames. The loggers are created before the reader, since they
 * have to be in place when it reports.
 */
#include "library/taroaudiotags.h"
#include "support/taroid3fixtures.h"
#include "support/tarorecordinglogger.h"
#include "support/tarotestenv.h"

#include <QBuffer>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <zlib.h>

namespace {

using TaroId3Fixtures::be32;

// Big-endian, high byte first: 0x1234 gives 12 34. The casts to char keep the low eight bits only.
QByteArray be16(quint16 v)
{
    return QByteArray(1, char(v >> 8)) + QByteArray(1, char(v));
}

// ID3v2 sizes carry seven bits to a byte, so that no size byte has its top bit set. 300 is 2 * 128
// + 44 and gives 00 00 02 2C. Four bytes hold 28 bits; higher bits of v are dropped without
// notice.
QByteArray synchsafe(quint32 v)
{
    QByteArray b(4, '\0');
    b[0] = char((v >> 21) & 0x7F);
    b[1] = char((v >> 14) & 0x7F);
    b[2] = char((v >> 7) & 0x7F);
    b[3] = char(v & 0x7F);
    return b;
}

using TaroId3Fixtures::unsynchronise;

// The leading 0 is the encoding byte of an ID3v2 text frame. The bytes of s go in unconverted, so
// a test can pass text of another code page, and s ends at its first NUL.
QByteArray latin1Text(const char *s)
{
    return QByteArray(1, '\0') + QByteArray(s);
}

QByteArray utf8Text(const QString &s)
{
    return QByteArray(1, '\3') + s.toUtf8();
}

// Encoding byte 1, then the mark FF FE and each unit low byte first: "T" becomes 01 FF FE 54 00.
// The FF in the mark also gives the unsynchronisation rows something to escape.
QByteArray utf16LeWithBom(const QString &s)
{
    QByteArray b("\x01\xFF\xFE", 3);
    for (QChar c : s)
        b += QByteArray(1, char(c.unicode() & 0xFF)) + QByteArray(1, char(c.unicode() >> 8));
    return b;
}

// Writes no byte-order mark. The encoding byte is a parameter because 1 without a mark and 2 are
// both expected to be read as big-endian.
QByteArray utf16Be(char encoding, const QString &s)
{
    QByteArray b(1, encoding);
    for (QChar c : s)
        b += be16(c.unicode());
    return b;
}

// An ID3v2.2 frame header is six bytes: a three-letter id and a 24-bit size, with no flags. A body
// of 11 bytes is announced as 00 00 0B.
QByteArray frame22(const char *id, const QByteArray &body)
{
    const int n = body.size();
    return QByteArray(id, 3) + char(n >> 16) + char(n >> 8) + char(n) + body;
}

// The size is a plain big-endian number in 2.3, and synchsafe in frame24 for 2.4. The two agree
// below 128 bytes, so mixing up the builders shows only with longer bodies: 200 is 00 00 00 C8
// here and 00 00 01 48 there. The format argument is the second flag byte; its bits also differ
// between the versions.
QByteArray frame23(const char *id, const QByteArray &body, uchar format = 0)
{
    return QByteArray(id, 4) + be32(body.size()) + '\0' + char(format) + body;
}

QByteArray frame24(const char *id, const QByteArray &body, uchar format = 0)
{
    return QByteArray(id, 4) + synchsafe(body.size()) + '\0' + char(format) + body;
}

// The same ten bytes serve as header and footer; only the magic differs, "ID3" in front and "3DI"
// behind. The zero after the version is the revision.
QByteArray tagHeader(char magic0, int version, uchar flags, int size)
{
    QByteArray h = magic0 == 'I' ? QByteArray("ID3") : QByteArray("3DI");
    return h + char(version) + '\0' + char(flags) + synchsafe(size);
}

// The announced size counts the frames alone, without the ten bytes of header or footer. Asking
// for a footer doesn't set its flag: the caller must also pass 0x10 in flags.
QByteArray id3v2(int version, const QByteArray &frames, uchar flags = 0, bool footer = false)
{
    QByteArray t = tagHeader('I', version, flags, frames.size()) + frames;
    if (footer)
        t += tagHeader('3', version, flags, frames.size());
    return t;
}

// Always 128 bytes: 3 + 30 + 30 + 30 + 4 + 28 reach offset 125, then come b125, b126 and the
// genre. The reader finds the tag by its distance from the end of the file, so leftJustified pads
// short values and cuts long ones. A zero in b125 makes b126 the track number; otherwise both
// belong to the comment.
QByteArray id3v1(const QByteArray &title, const QByteArray &artist, char b125, char b126,
    uchar genre, const QByteArray &album = "Album1", const QByteArray &year = "1999")
{
    QByteArray b = "TAG";
    b += title.leftJustified(30, '\0', true);
    b += artist.leftJustified(30, '\0', true);
    b += album.leftJustified(30, '\0', true);
    b += year.leftJustified(4, '\0', true);
    b += QByteArray(28, ' ');
    b += b125;
    b += b126;
    b += char(genre);
    return b;
}

// Filler that contains no tag magic and no atom name, and is longer than an ID3v1 tag, so a reader
// looking at the end of the file sees only filler.
QByteArray audioBody()
{
    return QByteArray(600, '\x55');
}

QByteArray pngBytes(int w = 4, int h = 3)
{
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(Qt::red);
    QByteArray out;
    QBuffer buf(&out);
    // QBuffer writes straight into out, so the array is complete once save returns.
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    return out;
}

// Body of an APIC frame: encoding 0, the MIME type ended by a NUL, the picture type, a description
// ended by a NUL, then the picture itself. Encoding 0 means the description ends at a single zero
// byte.
QByteArray apic(uchar type, const QByteArray &mime, const QByteArray &data)
{
    return QByteArray(1, '\0') + mime + '\0' + char(type) + QByteArray("desc") + '\0' + data;
}

// An MP4 atom's size counts its own eight header bytes, so an empty atom announces 8.
QByteArray atom(const char *type, const QByteArray &payload)
{
    return be32(8 + payload.size()) + QByteArray(type, 4) + payload;
}

// A size field of 1 means that the true size follows the type as 64 bits. The header then takes 16
// bytes, which the size includes; the upper half is zero here.
QByteArray atom64(const char *type, const QByteArray &payload)
{
    return be32(1) + QByteArray(type, 4) + be32(0) + be32(16 + payload.size()) + payload;
}

// The 16 bytes are size, name, type code and a zero word, so dataAtom(1, "Art") announces 19. In
// the rows below code 1 marks text, 13 a JPEG and 14 a PNG.
QByteArray dataAtom(quint32 code, const QByteArray &payload)
{
    return be32(16 + payload.size()) + "data" + be32(code) + be32(0) + payload;
}

// The same layout as atom(), with the type given as a number.
QByteArray item(quint32 type, const QByteArray &payload)
{
    return be32(8 + payload.size()) + be32(type) + payload;
}

// These names start with the byte A9. As numbers they avoid a trap of string literals: in
// "\xa9day" the compiler would take the letters d and a as further hex digits.
const quint32 kNam = 0xA96E616D;
const quint32 kArt = 0xA9415254;
const quint32 kAlb = 0xA9616C62;
const quint32 kDay = 0xA9646179;

QByteArray hdlr()
{
    return atom(
        "hdlr", QByteArray(4, '\0') + QByteArray(4, '\0') + "mdirappl" + QByteArray(9, '\0'));
}

// With metaVersion false the four version bytes of meta are left out and its children start at
// once, a layout the reader has to accept too. The prefix goes in front of the audio, and so
// before moov.
QByteArray mp4File(const QByteArray &items, bool metaVersion = true, const QByteArray &prefix = {})
{
    const QByteArray meta = atom("meta",
        (metaVersion ? QByteArray(4, '\0') : QByteArray()) + hdlr() + atom("ilst", items)
            + atom("free", {}));
    // moov comes last, after the audio, so the reader must step over mdat by its size to reach the
    // tags. The rows that rewrite the moov header rely on nothing following it.
    return atom("ftyp", "M4A \0\0\0\0M4A mp42") + prefix + atom("mdat", audioBody())
        + atom("moov", atom("mvhd", QByteArray(100, '\0')) + atom("udta", meta));
}

// Filled by position in the rows, so a new or moved field means changing each initialiser. Strings
// are compared by content: a null QString equals an empty one, and either stands for a field the
// file doesn't give.
struct Expect
{
    bool found;
    QString title;
    QString artist;
    QString album;
    QString genre;
    QString year;
    // 0 means no track number, or one that can't be read.
    int track;
    QByteArray pictureFormat;
};

// 256 MiB less one byte: the most an ID3v2.4 data length indicator can announce.
constexpr qint64 kBombFrameBytes = (qint64(1) << 28) - 1;
// What the tag reader may take for the worst file, and how long: a cover picture within the
// tag's budget, decoded, is about 64 MB; before the budget one file took gigabytes. The time is
// the reading thread's CPU time: about 0.3 s quietly, four times that seen beside a whole suite
// run at once (its page faults cost more on a busy machine); the memory bound catches a reader
// past its budget whatever the time.
constexpr double kTagMemoryMegabytes = 200.0;
constexpr qint64 kTagReadMilliseconds = 2500;

// The tag's budget and a text frame's cap, as the log names them.
constexpr qint64 kTagBudget = 16 * 1024 * 1024;
constexpr int kTextFrameCap = 64 * 1024;

// Compresses the content properly but announces whatever size the caller gives, so a row can claim
// more or less than the frame really holds.
QByteArray zlibFrame(int version, const char *id, const QByteArray &inflated, quint32 announced)
{
    return TaroId3Fixtures::compressedFrame(
        version, id, TaroId3Fixtures::zlibRun(inflated, inflated.size()), announced);
}

} // namespace

// Lets QTest carry Expect through addColumn and QFETCH. It has to stand at global scope, after the
// struct and before its first use as a column.
Q_DECLARE_METATYPE(Expect)

class TestAudioTags : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    // Qt Test calls a slot ending in _data first, then runs the slot of the same name without that
    // ending once for each row. Renaming one of a pair without the other breaks the link.
    void readsTags_data();
    void readsTags();
    void picksPictureOfAcceptedType_data();
    void picksPictureOfAcceptedType();
    void coverFromFolderFile_data();
    void coverFromFolderFile();
    void corruptEmbeddedPictureSkipsFolder();
    void embeddedPictureDecodes();
    void coverBombIsNotDecoded();
    void readsFilesWrittenByFfmpeg_data();
    void readsFilesWrittenByFfmpeg();
    void genreTableNames_data();
    void genreTableNames();
    void compressedFramesKeepToTheTagBudget_data();
    void compressedFramesKeepToTheTagBudget();

private:
    QString writeFile(const QString &name, const QByteArray &bytes);
    // Shared by the tests, which keep apart by writing into subfolders of their own.
    QTemporaryDir m_dir;
};

void TestAudioTags::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

// Returns the full path, or an empty string if the file can't be opened or written whole. A folder
// that can't be made shows up as a failing open. The QFile closes as the function returns, so the
// bytes are flushed before a reader opens the path.
QString TestAudioTags::writeFile(const QString &name, const QByteArray &bytes)
{
    const QString path = m_dir.filePath(name);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        return QString();
    return path;
}

void TestAudioTags::readsTags_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("codecName");
    QTest::addColumn<Expect>("expect");

    // Differs from the ID3v2 title in every field it fills, so a row's result tells which tag was
    // read. The last three arguments give track 9 and genre 17, "Rock".
    const QByteArray v1 = id3v1("V1 Title", "V1 Artist", '\0', '\x09', 17);
    const QByteArray title23 = frame23("TIT2", latin1Text("V2 Title"));
    const QByteArray title24 = frame24("TIT2", latin1Text("V2 Title"));

    // The two tags aren't merged: v1 has an artist, album, year and track, and none of them may
    // fill the gaps of v2.
    QTest::newRow("v2 wins over v1, missing fields stay empty")
        << id3v2(3, title23) + audioBody() + v1 << QString()
        << Expect { true, "V2 Title", QString(), QString(), QString(), QString(), 0, {} };
    {
        QByteArray bad = id3v2(3, title23) + audioBody() + v1;
        // Offset 3 is the major version. The header is otherwise intact, so the version alone must
        // make the reader give up this tag and turn to v1.
        bad[3] = 5;
        QTest::newRow("bad v2 version falls back to v1")
            << bad << QString()
            << Expect { true, "V1 Title", "V1 Artist", "Album1", "Rock", "1999", 9, {} };
        // The version is put back first, so the size byte is the only fault left. Offset 8 is the
        // third of the four size bytes, and a synchsafe byte can't have its top bit set.
        bad[3] = 3;
        bad[8] = char(0x80);
        QTest::newRow("bad v2 size byte falls back to v1")
            << bad << QString()
            << Expect { true, "V1 Title", "V1 Artist", "Album1", "Rock", "1999", 9, {} };
    }
    // A tag behind the audio can be found only from the end of the file, through its "3DI" footer.
    QTest::newRow("v2.4 with footer at the end")
        << audioBody() + id3v2(4, title24, 0x10, true) << QString()
        << Expect { true, "V2 Title", QString(), QString(), QString(), QString(), 0, {} };
    // ID3v1 takes the last 128 bytes, so the footer has to be looked for just before them as well.
    QTest::newRow("v2.4 with footer before v1")
        << audioBody() + id3v2(4, title24, 0x10, true) + v1 << QString()
        << Expect { true, "V2 Title", QString(), QString(), QString(), QString(), 0, {} };
    // 2.3 has no footer, so nothing at the end of the file points back to the tag.
    QTest::newRow("v2.3 at the end is not found")
        << audioBody() + id3v2(3, title23) << QString()
        << Expect { false, QString(), QString(), QString(), QString(), QString(), 0, {} };
    QTest::newRow("v2.3 at the end before v1 leaves v1")
        << audioBody() + id3v2(3, title23) + v1 << QString()
        << Expect { true, "V1 Title", "V1 Artist", "Album1", "Rock", "1999", 9, {} };
    // A text of blanks counts as empty, and of the two that remain the earlier one wins.
    QTest::newRow("first non-empty TIT2")
        << id3v2(3,
               frame23("TIT2", latin1Text("  ")) + frame23("TIT2", latin1Text("Second"))
                   + frame23("TIT2", latin1Text("Third")))
            + audioBody()
        << QString()
        << Expect { true, "Second", QString(), QString(), QString(), QString(), 0, {} };
    // TYER gives the year, and TDRC, which belongs to 2.4, must not replace it. "5/12" is track 5
    // of 12, and "(13)" is looked up as "Pop".
    QTest::newRow("all text fields of 2.3")
        << id3v2(3,
               frame23("TIT2", latin1Text("T")) + frame23("TPE1", latin1Text("A"))
                   + frame23("TALB", latin1Text("B")) + frame23("TCON", latin1Text("(13)"))
                   + frame23("TYER", latin1Text("2012")) + frame23("TRCK", latin1Text("5/12"))
                   + frame23("TDRC", latin1Text("1990")))
            + audioBody()
        << QString() << Expect { true, "T", "A", "B", "Pop", "2012", 5, {} };
    QTest::newRow("genre word kept, track 07")
        << id3v2(3, frame23("TCON", latin1Text("Pop")) + frame23("TRCK", latin1Text("07")))
        << QString() << Expect { true, QString(), QString(), QString(), "Pop", QString(), 7, {} };
    // The genre is taken from the leading number, 17, and the words after it are dropped. A track
    // of more than two parts gives 0.
    QTest::newRow("genre number with text, bad track")
        << id3v2(3, frame23("TCON", latin1Text("17 remix")) + frame23("TRCK", latin1Text("1-2-3")))
        << QString() << Expect { true, QString(), QString(), QString(), "Rock", QString(), 0, {} };
    // A number without a name keeps the text as written, brackets included.
    QTest::newRow("genre number out of table stays")
        << id3v2(3, frame23("TCON", latin1Text("(200)"))) << QString()
        << Expect { true, QString(), QString(), QString(), "(200)", QString(), 0, {} };
    QTest::newRow("utf-16 with FF FE is little-endian")
        << id3v2(3, frame23("TIT2", utf16LeWithBom(QStringLiteral("T\u00ebst \u0416"))))
        << QString()
        << Expect { true, QStringLiteral("T\u00ebst \u0416"), QString(), QString(), QString(),
               QString(), 0, {} };
    QTest::newRow("utf-16 without mark is big-endian")
        << id3v2(3, frame23("TIT2", utf16Be('\1', QStringLiteral("Big \u0416")))) << QString()
        << Expect { true, QStringLiteral("Big \u0416"), QString(), QString(), QString(), QString(),
               0, {} };
    QTest::newRow("encoding 2 is big-endian")
        << id3v2(4, frame24("TIT2", utf16Be('\2', QStringLiteral("Enc \u0416")))) << QString()
        << Expect { true, QStringLiteral("Enc \u0416"), QString(), QString(), QString(), QString(),
               0, {} };
    QTest::newRow("encoding 3 is utf-8")
        << id3v2(4, frame24("TIT2", utf8Text(QStringLiteral("Caf\u00e9")))) << QString()
        << Expect { true, QStringLiteral("Caf\u00e9"), QString(), QString(), QString(), QString(),
               0, {} };
    QTest::newRow("encoding 0 defaults to latin-1")
        << id3v2(3, frame23("TIT2", latin1Text("Caf\xe9"))) << QString()
        << Expect { true, QStringLiteral("Caf\u00e9"), QString(), QString(), QString(), QString(),
               0, {} };
    // The same kind of frame as in the row above, but the configured code page turns CF F0 E8 into
    // three Cyrillic letters.
    QTest::newRow("encoding 0 with a configured code page")
        << id3v2(3, frame23("TIT2", latin1Text("\xcf\xf0\xe8"))) << QStringLiteral("windows-1251")
        << Expect { true, QStringLiteral("\u041f\u0440\u0438"), QString(), QString(), QString(),
               QString(), 0, {} };
    QTest::newRow("unknown code page falls back to latin-1")
        << id3v2(3, frame23("TIT2", latin1Text("Caf\xe9"))) << QStringLiteral("no-such-page")
        << Expect { true, QStringLiteral("Caf\u00e9"), QString(), QString(), QString(), QString(),
               0, {} };
    {
        const QByteArray frames = frame23("TIT2", utf16LeWithBom(QStringLiteral("Uns")))
            + frame23("TPE1", latin1Text("After"));
        // A 2.3 tag is unsynchronised as a whole, after its frames are built: frame sizes count
        // the original bytes, while the tag header counts the stored ones. The reader must undo
        // the escaping before it walks the frames, or it would miss "After".
        const QByteArray body = unsynchronise(frames);
        // Makes sure that the fixture really had a byte to escape; otherwise the row would pass
        // without testing anything.
        QVERIFY(body.size() > frames.size());
        QTest::newRow("unsynchronised 2.3 tag")
            << tagHeader('I', 3, 0x80, body.size()) + body << QString()
            << Expect { true, "Uns", "After", QString(), QString(), QString(), 0, {} };
    }
    {
        const QByteArray text = unsynchronise(utf16LeWithBom(QStringLiteral("Frame")));
        // Only the first frame is escaped and flagged, with 0x02. Its size is that of the escaped
        // bytes, so "Next" is found only if the walk advances by the stored size.
        QTest::newRow("unsynchronised 2.4 frame")
            << id3v2(4, frame24("TIT2", text, 0x02) + frame24("TPE1", latin1Text("Next")))
            << QString()
            << Expect { true, "Frame", "Next", QString(), QString(), QString(), 0, {} };
        // The tag flag marks every 2.4 frame; sizes count the stored bytes.
        QTest::newRow("unsynchronised 2.4 tag")
            << id3v2(4, frame24("TIT2", text) + frame24("TPE1", latin1Text("Next")), 0x80)
            << QString()
            << Expect { true, "Frame", "Next", QString(), QString(), QString(), 0, {} };
    }
    {
        const QByteArray raw = latin1Text("Squeezed title");
        // qCompress puts a four-byte length of its own in front of the zlib stream; mid(4) takes
        // it off, leaving what an ID3v2 frame holds.
        const QByteArray zlib = qCompress(raw).mid(4);
        // Flag 0x80 marks compression in 2.3, and the inflated size stands before the data as a
        // plain big-endian number: 15 here, the encoding byte and 14 letters.
        QTest::newRow("compressed 2.3 frame")
            << id3v2(3, frame23("TIT2", be32(raw.size()) + zlib, 0x80)) << QString()
            << Expect { true, "Squeezed title", QString(), QString(), QString(), QString(), 0, {} };
        // 0xA0 is compression, 0x80, together with grouping, 0x20. In 2.3 the group byte comes
        // after the inflated size.
        QTest::newRow("compressed 2.3 frame with group")
            << id3v2(3, frame23("TIT2", be32(raw.size()) + 'G' + zlib, 0xA0)) << QString()
            << Expect { true, "Squeezed title", QString(), QString(), QString(), QString(), 0, {} };
        // The stream itself is sound, but an announced size of 0 makes the frame empty, so the
        // next TIT2 supplies the title.
        QTest::newRow("compressed 2.3 frame announcing 0 is empty")
            << id3v2(3, frame23("TIT2", be32(0) + zlib, 0x80) + frame23("TIT2", latin1Text("B")))
            << QString() << Expect { true, "B", QString(), QString(), QString(), QString(), 0, {} };
        // In 2.4 compression is 0x08 and the length indicator 0x01, a flag of its own. The length
        // is synchsafe.
        QTest::newRow("compressed 2.4 frame with length")
            << id3v2(4, frame24("TIT2", synchsafe(raw.size()) + zlib, 0x09)) << QString()
            << Expect { true, "Squeezed title", QString(), QString(), QString(), QString(), 0, {} };
        // 0x4B is grouping 0x40, compression 0x08, unsynchronisation 0x02 and length 0x01. The
        // group byte comes before the length here, the other way round than in 2.3. The escaping
        // is applied last, over all of it, so it has to be undone first.
        QTest::newRow("compressed 2.4 frame with group, length, unsynchronisation")
            << id3v2(4, frame24("TIT2", unsynchronise('G' + synchsafe(raw.size()) + zlib), 0x4B))
            << QString()
            << Expect { true, "Squeezed title", QString(), QString(), QString(), QString(), 0, {} };
        // Without the length indicator a compressed 2.4 frame is refused, although its stream
        // would inflate.
        QTest::newRow("compressed 2.4 frame without length is empty")
            << id3v2(4, frame24("TIT2", zlib, 0x08) + frame24("TIT2", latin1Text("B"))) << QString()
            << Expect { true, "B", QString(), QString(), QString(), QString(), 0, {} };
        QTest::newRow("corrupt zlib is empty")
            << id3v2(3,
                   frame23("TIT2", be32(raw.size()) + QByteArray(20, 'x'), 0x80)
                       + frame23("TIT2", latin1Text("B")))
            << QString() << Expect { true, "B", QString(), QString(), QString(), QString(), 0, {} };
        // In 2.3 the flag 0x40 means encryption; in 2.4 the same bit means grouping. The frame is
        // left empty, yet the walk goes on to the artist.
        QTest::newRow("encrypted frames are empty") << id3v2(
            3, frame23("TIT2", latin1Text("Secret"), 0x40) + frame23("TPE1", latin1Text("Open")))
                                                    << QString()
                                                    << Expect { true, QString(), "Open", QString(),
                                                           QString(), QString(), 0, {} };
    }
    // The 2.3 extended header size doesn't count its own four bytes: 6 means that six more follow.
    QTest::newRow("2.3 extended header")
        << id3v2(3, be32(6) + QByteArray(6, '\0') + title23, 0x40) << QString()
        << Expect { true, "V2 Title", QString(), QString(), QString(), QString(), 0, {} };
    // In 2.4 the size is synchsafe and includes itself, so 6 is the four size bytes and only two
    // more. Using the 2.3 rule would skip four bytes of the title frame.
    QTest::newRow("2.4 extended header")
        << id3v2(4, synchsafe(6) + QByteArray("\x01\x00", 2) + title24, 0x40) << QString()
        << Expect { true, "V2 Title", QString(), QString(), QString(), QString(), 0, {} };
    // A zero byte where a frame id should start means padding. The title behind it is a whole
    // frame, and must still not be read.
    QTest::newRow("padding ends the frames")
        << id3v2(3, frame23("TPE1", latin1Text("A")) + QByteArray(20, '\0') + title23) << QString()
        << Expect { true, QString(), "A", QString(), QString(), QString(), 0, {} };
    // Id, size and "xx" in place of the flags make a complete ten-byte header, which announces
    // 1000 bytes that the tag doesn't have. What was read before it is kept.
    QTest::newRow("frame past the tag ends the walk")
        << id3v2(3, frame23("TPE1", latin1Text("A")) + be32(1000).prepend("TIT2") + "xx")
        << QString() << Expect { true, QString(), "A", QString(), QString(), QString(), 0, {} };
    // An empty but valid v2 tag counts as found, so v1 isn't consulted even though no field was
    // filled.
    QTest::newRow("tag without frames is a source")
        << id3v2(3, QByteArray()) + audioBody() + v1 << QString()
        << Expect { true, QString(), QString(), QString(), QString(), QString(), 0, {} };
    // The header announces 5000 bytes and the file has 29 in all. Such a tag is rejected whole,
    // including the title frame that is present.
    QTest::newRow("tag longer than the file")
        << tagHeader('I', 3, 0, 5000) + title23 << QString()
        << Expect { false, QString(), QString(), QString(), QString(), QString(), 0, {} };
    QTest::newRow("2.2 frames") << id3v2(2,
        frame22("TT2", latin1Text("Old")) + frame22("TP1", latin1Text("Band"))
            + frame22("TAL", latin1Text("LP")) + frame22("TCO", latin1Text("(8)"))
            + frame22("TYE", latin1Text("1970")) + frame22("TRK", latin1Text("3/9")))
                                << QString()
                                << Expect { true, "Old", "Band", "LP", "Jazz", "1970", 3, {} };
    // In a 2.2 header the flag 0x40 means that the whole tag is compressed; in 2.3 and 2.4 it
    // announces an extended header. The reader gives up the tag and falls back to v1.
    QTest::newRow("2.2 compression flag fails")
        << id3v2(2, frame22("TT2", latin1Text("Old")), 0x40) + audioBody() + v1 << QString()
        << Expect { true, "V1 Title", "V1 Artist", "Album1", "Rock", "1999", 9, {} };
    // Four bytes are just the encoding and the three-letter format, so the frame ends before the
    // picture type. It must not stop the search for a picture.
    QTest::newRow("2.2 picture of four bytes is passed over")
        << id3v2(2,
               frame22("PIC", QByteArray("\0PNG", 4))
                   + frame22("PIC", QByteArray("\0PNG\3", 5) + "d\0" + pngBytes()))
        << QString()
        << Expect { true, QString(), QString(), QString(), QString(), QString(), 0, "PNG" };

    QTest::newRow("v1 genre 255 is Unknown, track 0")
        << audioBody() + id3v1("T", "A", '\0', '\0', 255) << QString()
        << Expect { true, "T", "A", "Album1", "Unknown", "1999", 0, {} };
    // The byte at offset 125 is 'x', not zero, so 'y' after it belongs to the comment and isn't
    // track 121.
    QTest::newRow("v1.0 comment byte is no track")
        << audioBody() + id3v1("T", "A", 'x', 'y', 13) << QString()
        << Expect { true, "T", "A", "Album1", "Pop", "1999", 0, {} };
    QTest::newRow("v1 8-bit text uses the code page")
        << audioBody() + id3v1("\xcf\xf0\xe8", "A", '\0', '\2', 0) << QStringLiteral("CP1251")
        << Expect { true, QStringLiteral("\u041f\u0440\u0438"), "A", "Album1", "Blues", "1999", 2,
               {} };
    // The literal is split because the letters of "Caf" are hex digits, and the compiler would
    // read them as part of \xbf. The mark makes the text UTF-8 and doesn't appear in the title.
    QTest::newRow("v1 text with a byte-order mark")
        << audioBody()
            + id3v1("\xef\xbb\xbf"
                    "Caf\xc3\xa9",
                "A", '\0', '\2', 0)
        << QString()
        << Expect { true, QStringLiteral("Caf\u00e9"), "A", "Album1", "Blues", "1999", 2, {} };
    QTest::newRow("short file without tags")
        << QByteArray("abc") << QString()
        << Expect { false, QString(), QString(), QString(), QString(), QString(), 0, {} };

    // The album text has a NUL after "Alb"; what follows it must not show.
    const QByteArray texts = item(kNam, dataAtom(1, "M4A Title")) + item(kArt, dataAtom(1, "Art"))
        + item(kAlb, dataAtom(1, QByteArray("Alb\0junk", 8))) + item(kDay, dataAtom(1, "2012"));
    // gnre counts from 1, so 1 is "Blues", which ID3 numbers 0. In trkn the number is the second
    // 16-bit word and the total the third: 00 07 and 00 0C give track 7 of 12.
    QTest::newRow("m4a covr png, gnre, trkn")
        << mp4File(texts + item(0x636F7672 /* covr */, dataAtom(14, pngBytes()))
               + atom("gnre", dataAtom(0, be16(1)))
               + atom("trkn", dataAtom(0, QByteArray("\0\0\0\x07\0\x0c", 6))))
        << QString() << Expect { true, "M4A Title", "Art", "Alb", "Blues", "2012", 7, "PNG" };
    // The first data atom has the text code and is skipped. The second is taken as JPEG on the
    // strength of its code alone, since its bytes are no picture.
    QTest::newRow("m4a covr passes over other codes")
        << mp4File(atom("covr", dataAtom(1, "x") + dataAtom(13, "jpegdata"))) << QString()
        << Expect { true, QString(), QString(), QString(), QString(), QString(), 0, "JPEG" };
    // The gnre value 2 would give "Classic Rock", but a genre that is already set stays.
    QTest::newRow("m4a text genre wins over gnre that follows")
        << mp4File(item(0xA967656E, dataAtom(1, "Jazzy")) + atom("gnre", dataAtom(0, be16(2))))
        << QString() << Expect { true, QString(), QString(), QString(), "Jazzy", QString(), 0, {} };
    QTest::newRow("m4a meta without version bytes") << mp4File(texts,
        false) << QString() << Expect { true, "M4A Title", "Art", "Alb", QString(), "2012", 0, {} };
    // A free atom of exactly eight bytes, header only, is the smallest step the walk can make at
    // the top level.
    QTest::newRow("m4a empty free atom before moov")
        << mp4File(texts, true, atom("free", {})) << QString()
        << Expect { true, "M4A Title", "Art", "Alb", QString(), "2012", 0, {} };
    {
        QByteArray file = mp4File(texts);
        // The name follows the four size bytes, so the atom starts four bytes before it. The audio
        // filler can't contain the name, so the first match is the real one.
        const int moov = file.indexOf("moov") - 4;
        // Size 0 means that the atom runs to the end of the file, which holds here because moov is
        // last.
        file.replace(moov, 4, be32(0));
        QTest::newRow("m4a moov of size 0 runs to the end")
            << file << QString()
            << Expect { true, "M4A Title", "Art", "Alb", QString(), "2012", 0, {} };
        // Drops the old eight-byte header and wraps the same content in a 16-byte one.
        QByteArray wide = file.left(moov) + atom64("moov", file.mid(moov + 8));
        QTest::newRow("m4a 64-bit moov")
            << wide << QString()
            << Expect { true, "M4A Title", "Art", "Alb", QString(), "2012", 0, {} };
    }
    // Twelve bytes reach only as far as the type code, without the zero word that a data atom also
    // needs. The file then counts as having no tags.
    QTest::newRow("m4a data atom under 16 bytes fails")
        << mp4File(item(kNam, be32(12) + "data" + be32(1))) << QString()
        << Expect { false, QString(), QString(), QString(), QString(), QString(), 0, {} };
    // trkn holds two bytes, too few to reach the track number. The reading fails and found is
    // false, but the title read earlier stays in place, so filled fields alone don't prove
    // success.
    QTest::newRow("m4a short trkn fails, earlier items kept")
        << mp4File(item(kNam, dataAtom(1, "Kept")) + atom("trkn", dataAtom(0, be16(3))))
        << QString() << Expect { false, "Kept", QString(), QString(), QString(), QString(), 0, {} };
    // The same short data atom as above, now with an ID3v1 tag behind the MP4 data to fall back
    // on.
    QTest::newRow("m4a failing falls back to v1")
        << mp4File(item(kNam, be32(12) + "data" + be32(1))) + id3v1("T", "A", '\0', '\4', 1)
        << QString() << Expect { true, "T", "A", "Album1", "Classic Rock", "1999", 4, {} };
    QTest::newRow("m4a empty ilst succeeds")
        << mp4File(QByteArray()) << QString()
        << Expect { true, QString(), QString(), QString(), QString(), QString(), 0, {} };
    // The item announces 400 bytes, while the list around it has only 25.
    QTest::newRow("m4a atom past its parent fails")
        << mp4File(be32(400) + "\xa9nam" + dataAtom(1, "x")) << QString()
        << Expect { false, QString(), QString(), QString(), QString(), QString(), 0, {} };
}

void TestAudioTags::readsTags()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, codecName);
    QFETCH(Expect, expect);
    // The files are named .bin whatever they hold, so the format has to be told from the content
    // and not from the extension.
    const QString path
        = writeFile(QStringLiteral("tags/%1.bin").arg(QTest::currentDataTag()), bytes);
    QVERIFY(!path.isEmpty());
    TaroAudioTags tags(path, codecName);
    QCOMPARE(tags.found, expect.found);
    QCOMPARE(tags.path, path);
    QCOMPARE(tags.title, expect.title);
    QCOMPARE(tags.artist, expect.artist);
    QCOMPARE(tags.album, expect.album);
    QCOMPARE(tags.genre, expect.genre);
    QCOMPARE(tags.year, expect.year);
    QCOMPARE(tags.track, expect.track);
    QCOMPARE(tags.pictureFormat, expect.pictureFormat);
}

void TestAudioTags::picksPictureOfAcceptedType_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("picture");
    QTest::addColumn<QByteArray>("format");

    const QByteArray png = pngBytes();
    // Long enough to be known as JPEG by its first bytes. The length is given because the literal
    // contains zero bytes.
    const QByteArray jfif = QByteArray("\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01rest", 16);
    // Picture type 2 is a file icon and isn't accepted as a cover, so the search goes on to type
    // 3, the front cover.
    QTest::newRow("icon passed over for front cover") << id3v2(3,
        frame23("APIC", apic(2, "image/png", "icon")) + frame23("APIC", apic(3, "image/png", png)))
                                                      << png << QByteArray("PNG");
    // File order decides among accepted types: the back cover, type 4, comes first and beats the
    // front cover. image/jpg is reported as JPEG, and the bytes aren't checked at this stage.
    QTest::newRow("first acceptable picture wins") << id3v2(3,
        frame23("APIC", apic(4, "image/jpg", "back")) + frame23("APIC", apic(3, "image/png", png)))
                                                   << QByteArray("back") << QByteArray("JPEG");
    // With no MIME type the format comes from the first bytes of the data.
    QTest::newRow("sniffed png without mime")
        << id3v2(3, frame23("APIC", apic(0, "", png))) << png << QByteArray("PNG");
    QTest::newRow("sniffed jpeg without mime")
        << id3v2(4, frame24("APIC", apic(7, "", jfif))) << jfif << QByteArray("JPEG");
    QTest::newRow("unknown data without mime is passed over")
        << id3v2(3, frame23("APIC", apic(3, "", "not a picture at all"))) << QByteArray()
        << QByteArray();
    QTest::newRow("unsupported format is passed over")
        << id3v2(3, frame23("APIC", apic(3, "image/webp", "riff"))) << QByteArray() << QByteArray();
    QTest::newRow("tif becomes tiff") << id3v2(3, frame23("APIC", apic(3, "image/tif", "II*")))
                                      << QByteArray("II*") << QByteArray("TIFF");
    // The 17 bytes end with the NUL of the description, so nothing is left for the picture.
    QTest::newRow("picture without data is passed over")
        << id3v2(3, frame23("APIC", QByteArray("\0image/png\0\3desc\0", 17))) << QByteArray()
        << QByteArray();
    // A UTF-16 description ends at a zero pair on a two-byte step. After the mark come 64 00 and
    // 00 00; a search at odd offsets would stop one byte early and leave a stray zero in front of
    // the PNG. The literal is split so that "d" isn't read as part of \xfe.
    QTest::newRow("utf-16 description") << id3v2(3,
        frame23("APIC",
            QByteArray("\1image/png\0\3\xff\xfe"
                       "d\0\0\0",
                18)
                + png)) << png << QByteArray("PNG");
}

void TestAudioTags::picksPictureOfAcceptedType()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, picture);
    QFETCH(QByteArray, format);
    const QString path
        = writeFile(QStringLiteral("pics/%1.mp3").arg(QTest::currentDataTag()), bytes);
    TaroAudioTags tags(path, QString());
    // The tag counts as found even in the rows where no picture is accepted and both expected
    // values are empty.
    QVERIFY(tags.found);
    QCOMPARE(tags.picture, picture);
    QCOMPARE(tags.pictureFormat, format);
}

void TestAudioTags::coverFromFolderFile_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<bool>("hasCover");
    QTest::newRow("Folder.JPG whatever its case") << QStringList { "Folder.JPG" } << true;
    QTest::newRow("cover.png") << QStringList { "cover.png" } << true;
    QTest::newRow("hidden folder picture ignored") << QStringList { ".folder.jpg" } << false;
    // The trailing slash tells the test to create a folder by that name instead of a picture.
    QTest::newRow("folder named like a cover ignored") << QStringList { "cover.jpg/" } << false;
    QTest::newRow("other pictures ignored") << QStringList { "front.jpg", "folder.gif" } << false;
}

void TestAudioTags::coverFromFolderFile()
{
    QFETCH(QStringList, files);
    QFETCH(bool, hasCover);
    // Each row gets a folder of its own, so a picture saved for one can't serve as the cover of
    // another.
    const QString folder = QStringLiteral("covers/%1").arg(QTest::currentDataTag());
    // Written first, because writeFile also creates the folder that the pictures are saved into.
    const QString track = writeFile(folder + QStringLiteral("/track.mp3"), audioBody());
    QImage img(8, 6, QImage::Format_RGB32);
    img.fill(Qt::blue);
    for (const QString &f : files) {
        const QString p = m_dir.filePath(folder + QLatin1Char('/') + f);
        if (f.endsWith(QLatin1Char('/')))
            QVERIFY(QDir().mkpath(p));
        else
            QVERIFY(img.save(p, f.endsWith(QLatin1String("png")) ? "PNG" : "JPEG"));
    }
    TaroAudioTags tags(track, QString());
    // The track has no tags at all, so a cover found below can come only from the folder.
    QVERIFY(!tags.found);
    const QImage cover = tags.coverImage();
    QCOMPARE(!cover.isNull(), hasCover);
    if (hasCover)
        QCOMPARE(cover.size(), QSize(8, 6));
}

void TestAudioTags::corruptEmbeddedPictureSkipsFolder()
{
    const QString track = writeFile(QStringLiteral("corrupt/track.mp3"),
        id3v2(3, frame23("APIC", apic(3, "image/png", "broken png bytes"))));
    QImage img(8, 6, QImage::Format_RGB32);
    img.fill(Qt::green);
    QVERIFY(img.save(m_dir.filePath(QStringLiteral("corrupt/folder.jpg")), "JPEG"));
    TaroAudioTags tags(track, QString());
    QVERIFY(tags.found);
    // The format comes from the MIME type, so it is set even though the bytes are broken; only
    // decoding shows the damage.
    QCOMPARE(tags.pictureFormat, QByteArray("PNG"));
    QVERIFY(tags.coverImage().isNull());
}

void TestAudioTags::embeddedPictureDecodes()
{
    const QString track = writeFile(
        QStringLiteral("embedded/track.m4a"), mp4File(atom("covr", dataAtom(14, pngBytes(5, 7)))));
    TaroAudioTags tags(track, QString());
    QVERIFY(tags.found);
    QCOMPARE(tags.coverImage().size(), QSize(5, 7));
    // Asked a second time, because the first call must not use up the picture.
    QCOMPARE(tags.coverImage().size(), QSize(5, 7));
}

void TestAudioTags::coverBombIsNotDecoded()
{
    // A PNG whose header names 20000 x 20000 pixels: its size is read, never its pixels.
    QByteArray header = be32(20000) + be32(20000);
    // Depth, colour type, compression, filter and interlace complete the 13 bytes of an IHDR
    // chunk.
    header += QByteArray("\x08\x00\x00\x00\x00", 5);
    const QByteArray chunk = QByteArray("IHDR") + header;
    // Signature, IHDR and an empty IEND, with no pixel data between them. A PNG checksum covers a
    // chunk's name and content but not its length. It is computed properly so that the file is
    // refused for its 400 megapixels and not for a damaged header.
    const QByteArray png = QByteArray("\x89PNG\r\n\x1a\n", 8) + be32(quint32(header.size())) + chunk
        + be32(quint32(
            crc32(0, reinterpret_cast<const Bytef *>(chunk.constData()), uInt(chunk.size()))))
        + be32(0) + QByteArray("IEND") + be32(0xAE426082);
    const QString track
        = writeFile(QStringLiteral("bomb/track.m4a"), mp4File(atom("covr", dataAtom(14, png))));
    // Has to exist before the reader, so that it also catches what is logged while the file is
    // opened.
    TaroRecordingLogger log;
    TaroAudioTags tags(track, QString());
    QVERIFY(tags.found);
    QVERIFY(tags.coverImage().isNull());
    // Refused for its size, with the file and the budget named.
    QCOMPARE(log.messages("audio-tags").size(), 1);
    QVERIFY(log.messages("audio-tags").first().contains(track));
    QVERIFY(log.messages("audio-tags").first().contains(QStringLiteral("16 megapixels")));
}

void TestAudioTags::readsFilesWrittenByFfmpeg_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("year");
    // ffmpeg writes ID3v2.4 by default and stores the date in a TDRC frame, which isn't read as
    // the year, so the year stays empty. With version 3 it writes TYER, and 2012 is expected.
    QTest::newRow("mp3 id3v2.4") << "v24.mp3" << QStringList { "-c:a", "libmp3lame" } << QString();
    QTest::newRow("mp3 id3v2.3") << "v23.mp3"
                                 << QStringList { "-c:a", "libmp3lame", "-id3v2_version", "3" }
                                 << "2012";
    QTest::newRow("m4a") << "tags.m4a" << QStringList { "-c:a", "aac" } << "2012";
}

// Guards against fixtures and reader sharing one misreading of a format, since an independent
// program writes these files. ffmpeg must be installed with the libmp3lame encoder, or the rows
// fail.
void TestAudioTags::readsFilesWrittenByFfmpeg()
{
    QFETCH(QString, name);
    QFETCH(QStringList, options);
    QFETCH(QString, year);
    const QString cover = m_dir.filePath(QStringLiteral("ff-cover.png"));
    QImage img(16, 12, QImage::Format_RGB32);
    img.fill(Qt::yellow);
    QVERIFY(img.save(cover, "PNG"));
    const QString out = m_dir.filePath(QStringLiteral("ffmpeg/") + name);
    QDir().mkpath(QFileInfo(out).absolutePath());
    // Input 0 is a generated tone of 0.3 seconds and input 1 the picture. Both are mapped, and the
    // picture is copied without re-encoding and marked as attached, which makes it a cover.
    QStringList args { "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=d=0.3", "-i",
        cover, "-map", "0", "-map", "1", "-c:v", "copy", "-disposition:v", "attached_pic" };
    // ffmpeg applies options to the next file named, so these must come after the inputs and
    // before the output path, which goes last.
    args << options;
    args << "-metadata" << QStringLiteral("title=Sine \u00e9t\u00e9") << "-metadata"
         << "artist=Tone Maker"
         << "-metadata"
         << "album=Test Album"
         << "-metadata"
         << "genre=Ambient"
         << "-metadata"
         << "date=2012"
         << "-metadata"
         << "track=5/12" << out;
    QProcess ff;
    ff.start(QStringLiteral("ffmpeg"), args);
    QVERIFY(ff.waitForFinished(60000));
    QVERIFY2(ff.exitCode() == 0, ff.readAllStandardError().constData());

    TaroAudioTags tags(out, QString());
    QVERIFY(tags.found);
    QCOMPARE(tags.title, QStringLiteral("Sine \u00e9t\u00e9"));
    QCOMPARE(tags.artist, QStringLiteral("Tone Maker"));
    QCOMPARE(tags.album, QStringLiteral("Test Album"));
    QCOMPARE(tags.genre, QStringLiteral("Ambient"));
    QCOMPARE(tags.year, year);
    QCOMPARE(tags.track, 5);
    QCOMPARE(tags.pictureFormat, QByteArray("PNG"));
    QCOMPARE(tags.coverImage().size(), QSize(16, 12));
}

// The names are compared letter for letter, "Psychadelic" and "Bebob" included, so a changed
// spelling in the table fails here. The rows pick single numbers up to 147; 148 has no name and
// keeps its text.
void TestAudioTags::genreTableNames_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("name");
    QTest::newRow("0") << 0 << "Blues";
    QTest::newRow("40") << 40 << "AlternRock";
    QTest::newRow("67") << 67 << "Psychadelic";
    QTest::newRow("79") << 79 << "Hard Rock";
    QTest::newRow("80") << 80 << "Folk";
    QTest::newRow("85") << 85 << "Bebob";
    QTest::newRow("90") << 90 << "Avantgarde";
    QTest::newRow("123") << 123 << "A capella";
    QTest::newRow("129") << 129 << "Hardcore";
    QTest::newRow("132") << 132 << "BritPop";
    QTest::newRow("136") << 136 << "Christian Gangsta";
    QTest::newRow("147") << 147 << "SynthPop";
    QTest::newRow("148 has no name") << 148 << "(148)";
}

void TestAudioTags::genreTableNames()
{
    QFETCH(int, number);
    QFETCH(QString, name);
    const QByteArray text = "(" + QByteArray::number(number) + ")";
    const QString path = writeFile(QStringLiteral("genres/%1.mp3").arg(number),
        id3v2(3, frame23("TCON", latin1Text(text.constData()))));
    TaroAudioTags tags(path, QString());
    QCOMPARE(tags.genre, name);
}

void TestAudioTags::compressedFramesKeepToTheTagBudget_data()
{
    using namespace TaroId3Fixtures;
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<Expect>("expect");
    // The frames named in the one log record of the file; empty: nothing left out, no record.
    QTest::addColumn<QString>("cut");

    // The attack, 8 frames of 256 MiB each, between an ordinary compressed album frame and a
    // plain track frame: those are still read.
    const QByteArray album3 = zlibFrame(3, "TALB", latin1Text("Real album"), 11);
    // The announced 11 is the true size: the encoding byte and the ten characters of "Real album".
    const QByteArray album4 = zlibFrame(4, "TALB", latin1Text("Real album"), 11);
    const QByteArray track3 = textFrame(3, "TRCK", "7");
    const QByteArray track4 = textFrame(4, "TRCK", "7");
    const Expect afterBomb { true, QString(), QString(), "Real album", QString(), QString(), 7,
        {} };
    // TRCK is among the frames left out, yet track 7 is expected: the oversized one is dropped and
    // the plain one after it is read. An oversized frame must not claim its field.
    const QString bombCut = QStringLiteral("6 ID3v2 frames (TIT2, TPE1, TCON, TYER, TRCK, APIC)");
    QTest::newRow("2.3 bomb") << tag(3, album3 + bombFrames(3, kBombFrameBytes) + track3)
                              << afterBomb << bombCut;
    QTest::newRow("2.4 bomb") << tag(4, album4 + bombFrames(4, kBombFrameBytes) + track4)
                              << afterBomb << bombCut;
    {
        const QByteArray plain = bombFrames(4, kBombFrameBytes);
        const QByteArray unsynchronised = bombFrames(4, kBombFrameBytes, true);
        // Shows that the frames held bytes to escape, so this row really differs from the plain
        // one.
        QVERIFY(unsynchronised.size() > plain.size());
        QTest::newRow("2.4 bomb, frames unsynchronised")
            << tag(4, album4 + unsynchronised + track4) << afterBomb << bombCut;
        // Here the escaping covers the whole tag, as 2.3 has it, and flag 0x80 in the tag header
        // announces it.
        const QByteArray frames = album3 + bombFrames(3, kBombFrameBytes) + track3;
        QTest::newRow("2.3 bomb, tag unsynchronised")
            << tag(3, unsynchronise(frames), 0x80) << afterBomb << bombCut;
    }

    // The inflated size a frame announces is no more than a first guess.
    QTest::newRow("announces less than it holds")
        << tag(3,
               zlibFrame(3, "TIT2", latin1Text("x") + QByteArray(kTextFrameCap, 'x'), 16)
                   + textFrame(3, "TPE1", "Artist"))
        << Expect { true, QString(), "Artist", QString(), QString(), QString(), 0, {} }
        << "1 ID3v2 frames (TIT2)";
    // The content is six bytes, so nothing is left out or logged. A reader that reserved the
    // announced size would take 256 MiB for them.
    QTest::newRow("announces more than it holds")
        << tag(4, zlibFrame(4, "TIT2", latin1Text("Short"), quint32(kBombFrameBytes)))
        << Expect { true, "Short", QString(), QString(), QString(), QString(), 0, {} } << QString();
    // 78 DA is a valid zlib header, but the FF after it names a block type that doesn't exist, so
    // inflating fails at once. A corrupt frame is simply empty: it isn't over the budget, and so
    // isn't logged.
    QTest::newRow("zlib garbage announcing 256 MiB")
        << tag(4,
               compressedFrame(4, "TIT2", QByteArray("\x78\xda", 2) + QByteArray(4000, '\xff'),
                   quint32(kBombFrameBytes))
                   + textFrame(4, "TIT2", "Next"))
        << Expect { true, "Next", QString(), QString(), QString(), QString(), 0, {} } << QString();

    // A text frame holds at most 64 KiB, its encoding byte included, compressed or not.
    const QByteArray fits = QByteArray(kTextFrameCap - 1, 'a');
    // fits has 65535 letters and, with the encoding byte, fills the cap exactly; over is one byte
    // more.
    const QByteArray over = fits + 'a';
    QTest::newRow("text of 64 KiB") << tag(3, textFrame(3, "TIT2", fits))
                                    << Expect { true, QString::fromLatin1(fits), QString(),
                                           QString(), QString(), QString(), 0, {} }
                                    << QString();
    // A text that is too long isn't cut short but dropped whole, and the title is taken from the
    // next frame.
    QTest::newRow("text past 64 KiB, then a short one")
        << tag(3, textFrame(3, "TIT2", over) + textFrame(3, "TIT2", "Short"))
        << Expect { true, "Short", QString(), QString(), QString(), QString(), 0, {} }
        << "1 ID3v2 frames (TIT2)";
    QTest::newRow("compressed text of 64 KiB")
        << tag(4, zlibFrame(4, "TPE1", latin1Text(fits), kTextFrameCap))
        << Expect { true, QString(), QString::fromLatin1(fits), QString(), QString(), QString(), 0,
               {} }
        << QString();
    QTest::newRow("compressed text past 64 KiB")
        << tag(4, zlibFrame(4, "TPE1", latin1Text(over), kTextFrameCap + 1))
        << Expect { true, QString(), QString(), QString(), QString(), QString(), 0, {} }
        << "1 ID3v2 frames (TPE1)";
    // The cap holds for 2.2 as well, and the log then names the frame by its three-letter id.
    QTest::newRow("2.2 text past 64 KiB")
        << tag(2, frame22("TT2", latin1Text(over)) + frame22("TP1", latin1Text("Old")))
        << Expect { true, QString(), "Old", QString(), QString(), QString(), 0, {} }
        << "1 ID3v2 frames (TT2)";

    // A compressed picture may take the whole budget of the tag, not a byte more.
    const QByteArray pictureHead = apic(3, "image/png", pngBytes());
    // Zeros after the PNG bring the whole frame body, its leading fields included, to exactly
    // 16777216 bytes. They compress to very little, so the file stays small.
    const QByteArray picture = pictureHead + QByteArray(int(kTagBudget) - pictureHead.size(), '\0');
    QTest::newRow("compressed picture of the whole budget")
        << tag(3, zlibFrame(3, "APIC", picture, quint32(picture.size())))
        << Expect { true, QString(), QString(), QString(), QString(), QString(), 0, "PNG" }
        << QString();
    // One zero more and the picture is dropped whole, while the tag still counts as found.
    QTest::newRow("compressed picture past the budget")
        << tag(3, zlibFrame(3, "APIC", picture + '\0', quint32(picture.size() + 1)))
        << Expect { true, QString(), QString(), QString(), QString(), QString(), 0, {} }
        << "1 ID3v2 frames (APIC)";
}

void TestAudioTags::compressedFramesKeepToTheTagBudget()
{
    QFETCH(QByteArray, bytes);
    QFETCH(Expect, expect);
    QFETCH(QString, cut);
    const QString path = writeFile(
        QStringLiteral("budget/%1.mp3").arg(QTest::currentDataTag()), bytes + audioBody());
    QVERIFY(!path.isEmpty());
    bytes.clear();

    TaroRecordingLogger log;
    // VmRSS is the memory in use now and VmHWM the highest it has been. The peak must be reset
    // before the reader runs, or a hungrier earlier row would count against this one.
    const double before = TaroTest::statusMegabytes("VmRSS");
    QVERIFY(before > 0 && TaroTest::resetPeakMemory());
    const qint64 start = TaroTest::threadCpuMilliseconds();
    TaroAudioTags tags(path, QString());
    // The result isn't needed, but decoding the cover belongs to the time and memory being
    // measured.
    tags.coverImage();
    const qint64 took = TaroTest::threadCpuMilliseconds() - start;
    // Taken from the peak, so memory that the reader has already given back still counts. A start
    // at 50 MB and a peak of 170 give 120, which is within the bound.
    const double grew = TaroTest::statusMegabytes("VmHWM") - before;
    QVERIFY(start >= 0);
    QVERIFY2(
        took < kTagReadMilliseconds, qPrintable(QStringLiteral("took %1 ms of CPU").arg(took)));
    QVERIFY2(grew < kTagMemoryMegabytes, qPrintable(QStringLiteral("grew %1 MB").arg(grew)));
    QCOMPARE(tags.found, expect.found);
    QCOMPARE(tags.title, expect.title);
    QCOMPARE(tags.artist, expect.artist);
    QCOMPARE(tags.album, expect.album);
    QCOMPARE(tags.track, expect.track);
    QCOMPARE(tags.pictureFormat, expect.pictureFormat);

    const QStringList messages = log.messages("audio-tags");
    if (cut.isEmpty()) {
        QVERIFY2(messages.isEmpty(), qPrintable(messages.join(QLatin1Char('\n'))));
    } else {
        // One record for the file, however many frames were left out, so a crafted file can't
        // flood the log.
        QCOMPARE(messages.size(), 1);
        // Compared word for word, so a change to the reader's message, or to either limit it
        // names, has to be made here too.
        QCOMPARE(messages.first(),
            QStringLiteral("%1: %2 left out, past the tag's budget of 16 MiB inflated or the "
                           "64 KiB of a text frame")
                .arg(path, cut));
    }
}

// The moc output is included below because the class with Q_OBJECT is declared in a source file
// and not in a header.
TARO_TEST_MAIN(TestAudioTags)
#include "tst_audiotags.moc"
