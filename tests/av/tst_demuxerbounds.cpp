/*
 * Holds the demuxer to two bounds: how long an mp4 edit list may be before it is left aside, and
 * that programs turning up late in a transport stream are not taken in once the file is open. The
 * scan rows build small mp4 files from nested boxes, write them to disk and compare what
 * TaroAvEditLists::scan reports. The other two tests get whole clips from a Python script through
 * makeLateShape, open them with TaroAvDemuxer and read the effect off FFmpeg's own context: index
 * entries, programs and streams.
 */
#include "av/taroavdemuxer.h"
#include "av/taroaveditlists.h"
#include "av/taroavengine.h"
#include "support/taromediafixtures.h"
#include "support/tarorecordinglogger.h"
#include "support/tarotestenv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <memory>

extern "C" {
#include <libavformat/avformat.h>
}

using namespace TaroMediaFixtures;

namespace {

// Shapes made by the late shapes script, in a folder of this run, one folder per set of
// options.
QString makeLateShape(const QString &name, const QStringList &options)
{
    // The options become the folder's name, which keeps clips of one name apart: --entries 1024
    // --key-every 1 gives late/entries_1024_keyevery_1.
    const QString folder = TaroTest::dataRoot() + QStringLiteral("/late/")
        + options.join(QLatin1Char('_')).remove(QLatin1Char('-'));
    const QString path = folder + QLatin1Char('/') + name;
    // A clip already made is handed back as it is, without running the script again.
    if (QFileInfo::exists(path))
        return path;
    QDir().mkpath(folder);
    const ToolRun run = runTool(QStringLiteral("python3"),
        QStringList {
            QStringLiteral(PLUME_TEST_SOURCE_DIR "/tests/proc/late_shapes.py"), folder, name }
            + options,
        600000);
    // An empty path tells the caller that there is no clip; both callers check for it before
    // opening.
    if (run.exitCode != 0) {
        qWarning() << "late_shapes.py:" << run.out << run.err;
        return QString();
    }
    return path;
}

// Wraps a payload in an mp4 box: a four-byte size, high byte first, then the four-letter type. The
// size counts its own eight header bytes, so a payload of 84 bytes is announced as 92. Calls nest
// from the inside out, so an outer size covers finished inner boxes.
QByteArray box(const char *type, const QByteArray &payload)
{
    QByteArray out;
    const quint32 size = quint32(8 + payload.size());
    out.append(char(size >> 24))
        .append(char(size >> 16))
        .append(char(size >> 8))
        .append(char(size));
    return out + QByteArray(type, 4) + payload;
}

// Big-endian, as mp4 fields are: 1025 becomes the bytes 0, 0, 4, 1.
QByteArray number(quint32 value)
{
    QByteArray out;
    return out.append(char(value >> 24))
        .append(char(value >> 16))
        .append(char(value >> 8))
        .append(char(value));
}

// An edit list claiming `count` entries and holding `held` of them (12 or 20 bytes each).
QByteArray editList(quint32 count, int held, bool longTimes = false)
{
    // Version 1 in the first byte means 64-bit times: 8 + 8 + 4 bytes an entry, against 4 + 4 + 4
    // in version 0. The count is written apart from the entries held, so a row can make the two
    // disagree.
    const QByteArray head = QByteArray(1, char(longTimes ? 1 : 0)) + QByteArray(3, '\0');
    return box("elst", head + number(count) + QByteArray(held * (longTimes ? 20 : 12), '\0'));
}

QByteArray track(const QByteArray &inside)
{
    return box("trak", box("tkhd", QByteArray(84, '\0')) + inside);
}

struct FormatCloser
{
    // FFmpeg wants the address of the pointer so that it can null it; here it nulls the parameter,
    // a copy the unique_ptr no longer needs.
    void operator()(AVFormatContext *context) const { avformat_close_input(&context); }
};

struct PacketFree
{
    void operator()(AVPacket *packet) const { av_packet_free(&packet); }
};

// Reads every packet to the end; the reads that failed on the way.
int readToEnd(AVFormatContext *context)
{
    // Past this many the reads would fail for ever.
    constexpr int kMostFailures = 10000;
    const std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    int failures = 0;
    for (;;) {
        const int read = av_read_frame(context, packet.get());
        // A failed read does not end the loop, since later packets may still be readable. The
        // count is what stops a context that never reaches its end, so the result is at most
        // 10001.
        if (read == AVERROR_EOF || failures > kMostFailures)
            return failures;
        if (read < 0)
            ++failures;
        // The one packet serves for all reads, so its data is let go before the next.
        av_packet_unref(packet.get());
    }
}

} // namespace

// Qt Test runs the slots in the order declared here and feeds each test from the slot of the same
// name ending in _data.
class TestDemuxerBounds : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void findsTheLongestEditList_data();
    void findsTheLongestEditList();
    void leavesLongEditListsAside_data();
    void leavesLongEditListsAside();
    void readsNoProgramTableAfterOpening();
};

void TestDemuxerBounds::initTestCase()
{
    initMediaEngine();
}

void TestDemuxerBounds::findsTheLongestEditList_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<qint64>("longest");
    QTest::addColumn<int>("lists");

    const QByteArray ftyp = box("ftyp", QByteArray("isom\0\0\0\0isom", 12));
    const QByteArray mdat = box("mdat", QByteArray(1000, '\x55'));
    const QByteArray mvhd = box("mvhd", QByteArray(100, '\0'));
    QTest::newRow("no mp4") << QByteArray("\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01", 9) + mdat
                            << qint64(0) << 0;
    QTest::newRow("no edit list") << ftyp + mdat + box("moov", mvhd + track(QByteArray()))
                                  << qint64(0) << 0;
    // The movie header follows the media data here, so the scan has to step over mdat to find it.
    QTest::newRow("at the limit") << ftyp + mdat
            + box("moov", mvhd + track(box("edts", editList(1024, 1024))))
                                  << qint64(1024) << 1;
    QTest::newRow("past the limit, header first")
        << ftyp + box("moov", mvhd + track(box("edts", editList(1025, 1025)))) + mdat
        << qint64(1025) << 1;
    // 1025 entries of 20 bytes are 20500 bytes; taken as entries of 12 they would come out as
    // 1708.
    QTest::newRow("64-bit times") << ftyp
            + box("moov", mvhd + track(box("edts", editList(1025, 1025, true))))
                                  << qint64(1025) << 1;
    // FFmpeg counts by the size where the count disagrees.
    QTest::newRow("count claims more")
        << ftyp + box("moov", mvhd + track(box("edts", editList(1000000, 3)))) << qint64(3) << 1;
    // The 24000 bytes held, at 12 an entry, win over the claimed count of 1.
    QTest::newRow("count claims less")
        << ftyp + box("moov", mvhd + track(box("edts", editList(1, 2000)))) << qint64(2000) << 1;
    QTest::newRow("longest of two tracks") << ftyp
            + box("moov",
                mvhd + track(box("edts", editList(2, 2)))
                    + track(box("edts", editList(5000, 5000))))
                                           << qint64(5000) << 2;
    // No edts box here: the list sits three levels down in mdia, minf and stbl, and must still be
    // found.
    QTest::newRow("deep in the track") << ftyp
            + box("moov", mvhd + track(box("mdia", box("minf", box("stbl", editList(4096, 4096))))))
                                       << qint64(4096) << 1;
    // FFmpeg reads the first movie header only.
    QTest::newRow("second movie header")
        << ftyp + box("moov", mvhd + track(box("edts", editList(2, 2))))
            + box("moov", mvhd + track(box("edts", editList(9000, 9000))))
        << qint64(2) << 1;
    // A box claiming to run past its parent ends with it: the list is cut at the track's end.
    QTest::newRow("list past its parent")
        << ftyp + box("moov", mvhd + track(box("edts", editList(5000, 5000).left(16 + 10 * 12))))
        << qint64(10) << 1;
    // Each of these boxes has size 0 and so holds all that follows it. The literals begin with
    // zero bytes, hence the explicit length of 8: without it the array would end before the first
    // one.
    QTest::newRow("boxes of size 0 run to the end") << ftyp + QByteArray("\0\0\0\0moov", 8) + mvhd
            + QByteArray("\0\0\0\0trak", 8) + QByteArray("\0\0\0\0edts", 8)
            + editList(3000, 3000) << qint64(3000) << 1;
}

void TestDemuxerBounds::findsTheLongestEditList()
{
    QFETCH(QByteArray, file);
    QFETCH(qint64, longest);
    QFETCH(int, lists);

    const QString path = TaroTest::dataRoot() + QStringLiteral("/boxes-")
        + QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), '-') + ".mp4";
    QFile out(path);
    QVERIFY(out.open(QIODevice::WriteOnly));
    QCOMPARE(out.write(file), qint64(file.size()));
    // Closing writes out what QFile still buffers, so that FFmpeg reads the whole file.
    out.close();
    AVIOContext *io = nullptr;
    QVERIFY(avio_open(&io, QFile::encodeName(path).constData(), AVIO_FLAG_READ) >= 0);
    const TaroAvEditLists found = TaroAvEditLists::scan(io);
    // Closed before the comparisons, because a failing QCOMPARE returns at once.
    avio_closep(&io);
    QCOMPARE(found.longest, longest);
    QCOMPARE(found.lists, lists);
}

void TestDemuxerBounds::leavesLongEditListsAside_data()
{
    QTest::addColumn<int>("entries");
    QTest::addColumn<bool>("followed");

    // The limit itself is still followed; one entry more is not.
    QTest::newRow("at the limit") << int(TaroAvEditLists::kEditListLimit) << true;
    QTest::newRow("past it") << int(TaroAvEditLists::kEditListLimit) + 1 << false;
    QTest::newRow("a million") << 1000000 << false;
}

void TestDemuxerBounds::leavesLongEditListsAside()
{
    QFETCH(int, entries);
    QFETCH(bool, followed);

    const QString path = makeLateShape(QStringLiteral("edit-list.mp4"),
        { QStringLiteral("--entries"), QString::number(entries), QStringLiteral("--key-every"),
            QStringLiteral("1") });
    QVERIFY(!path.isEmpty());
    // Set up before the demuxer, so that what open() logs is recorded.
    TaroRecordingLogger logger;
    TaroAvDemuxer demuxer;
    QVERIFY(demuxer.open(QUrl::fromLocalFile(path), nullptr));
    const AVFormatContext *context = demuxer.context();
    const AVStream *video = nullptr;
    for (unsigned i = 0; i < context->nb_streams && !video; ++i) {
        if (context->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
            video = context->streams[i];
    }
    QVERIFY(video);
    // Each edit shows one of the clip's 200 pictures, each a key frame: followed, the index
    // holds an entry an edit; left aside, one a picture.
    const int indexed = avformat_index_get_entries_count(video);
    const bool told = logger.contains(QStringLiteral(
        "%1: one of its edit lists holds %2 entries, past %3: its edit lists are not followed")
                                          .arg(QDir::toNativeSeparators(path))
                                          .arg(entries)
                                          .arg(TaroAvEditLists::kEditListLimit));
    // At the limit the index has to grow to one entry an edit, 1024 if that is the limit, and
    // nothing may be logged. Past it both must turn round: 200 entries, one a picture, and the
    // message.
    if (followed) {
        QCOMPARE(indexed, entries);
        QVERIFY(!told);
    } else {
        QCOMPARE(indexed, 200);
        QVERIFY2(told, qPrintable(logger.messages().join(QLatin1Char('\n'))));
    }
}

void TestDemuxerBounds::readsNoProgramTableAfterOpening()
{
    // 40 s whose tables list 2,000 programs more from 10 s to 15 s, and the maps of a hundred
    // of them a second; the last seconds, which FFmpeg reads for the length, are ordinary.
    const QStringList options { QStringLiteral("--seconds"), QStringLiteral("40"),
        QStringLiteral("--minute"), QStringLiteral("10"), QStringLiteral("--late"),
        QStringLiteral("5"), QStringLiteral("--programs"), QStringLiteral("2000") };
    const QString path = makeLateShape(QStringLiteral("late-programs.ts"), options);
    QVERIFY(!path.isEmpty());

    // FFmpeg on its own takes every program in, and a stream for each map, past its limit.
    AVFormatContext *raw = nullptr;
    // Plain FFmpeg goes first as the control: it proves that the clip really makes the counts
    // grow. Otherwise the demuxer's steady counts below could come from a clip without late
    // programs.
    QCOMPARE(avformat_open_input(&raw, QFile::encodeName(path).constData(), nullptr, nullptr), 0);
    const std::unique_ptr<AVFormatContext, FormatCloser> plain(raw);
    QVERIFY(avformat_find_stream_info(plain.get(), nullptr) >= 0);
    // Still one program after probing, so the growth checked below comes from the reads alone.
    QCOMPARE(plain->nb_programs, 1u);
    readToEnd(plain.get());
    QVERIFY2(plain->nb_programs > 2000, qPrintable(QString::number(plain->nb_programs)));
    QVERIFY2(plain->nb_streams > 500, qPrintable(QString::number(plain->nb_streams)));

    TaroAvDemuxer demuxer;
    QVERIFY(demuxer.open(QUrl::fromLocalFile(path), nullptr));
    AVFormatContext *context = demuxer.context();
    // Copied before reading, since the context's own fields are what a late table would change.
    const unsigned programs = context->nb_programs;
    const unsigned streams = context->nb_streams;
    QCOMPARE(programs, 1u);
    QCOMPARE(streams, 2u);
    // The whole file must also read without a single failure, so the counts are not kept steady by
    // stopping early.
    QCOMPARE(readToEnd(context), 0);
    QCOMPARE(context->nb_programs, programs);
    QCOMPARE(context->nb_streams, streams);
}

QTEST_GUILESS_MAIN(TestDemuxerBounds)
#include "tst_demuxerbounds.moc"
