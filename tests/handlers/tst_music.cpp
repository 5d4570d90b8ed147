/*
 * Checks how the music handler answers HTTP requests: it sends an MP3 as it is or transcodes to
 * MP3, and keeps the body at the length it announced. ffmpeg makes the clips once, in a shared
 * folder under a temporary one. Before every test function or data row, init() starts the server
 * fixture and gets a handler, and cleanup() drops both. Most tests then turn a library path into
 * the handler's URI, send a real request and compare status, headers and bytes. The padding,
 * stream and estimate tests call the classes directly, without a request.
 */
#include "av/taroavengine.h"
#include "handlers/tarohandlerkind.h"
#include "handlers/tarohttpaudiohandler.h"
#include "handlers/tarohttpaudiostream.h"
#include "library/tarofileregistry.h"
#include "library/tarouserregistry.h"
#include "net/taronetoutputstream.h"
#include "net/taronetserver.h"
#include "net/taronetsession.h"
#include "support/taromediafixtures.h"
#include "support/taromediahandlerfixture.h"
#include "support/taronettestclient.h"
#include "support/tarotestenv.h"

#include <QBuffer>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>

using TaroMediaFixtures::makeClip;
using TaroNetTest::RawClient;
using TaroNetTest::Reply;

namespace {

// Gives an empty array when the file cannot be opened, so a caller cannot tell that from an empty
// file.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Makes a sine clip with ffmpeg's lavfi source. Everything after the input acts on the output, so
// -ac sets the channel count of the result and the codec options must come last.
QString tone(const QString &name, double seconds, int rate, int channels, const QStringList &codec)
{
    QStringList arguments { "-f", "lavfi", "-i",
        QStringLiteral("sine=frequency=440:sample_rate=%1:duration=%2").arg(rate).arg(seconds),
        "-ac", QString::number(channels) };
    arguments << codec;
    return makeClip(name, arguments);
}

// Tells when a request has been answered, so a test can wait for a transcode to end.
class WatchedAudioHandler : public TaroHttpAudioHandler
{
    Q_OBJECT
public:
    WatchedAudioHandler(
        const QRegularExpression &match, TaroFileRegistry *files, const QByteArray &sessionId)
        : TaroHttpAudioHandler(match, files, sessionId)
    {
    }
    void handleRequest(TaroNetRequest *request, TaroNetResponse *response) override
    {
        // The permit is released after the base class returns, so acquiring it proves that the
        // whole answer, transcode included, is over. Permits add up with every request, so a test
        // that waits for one particular request must not send others before it.
        TaroHttpAudioHandler::handleRequest(request, response);
        answered.release();
    }
    QString encoderName() const override
    {
        // An encoder name that does not exist makes opening the output fail on demand. The flag
        // has to be set before the request is sent.
        return brokenEncoder ? QStringLiteral("no-such-encoder")
                             : TaroHttpAudioHandler::encoderName();
    }
    QSemaphore answered;
    bool brokenEncoder = false;
};

} // namespace

// Qt Test runs the private slots in the order they are declared. A slot whose name ends in _data
// supplies the rows for the slot without that ending, and init() and cleanup() run around each
// row, not just around each function.
class TestMusic : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void paddingBytes_data();
    void paddingBytes();
    void streamHoldsTheAnnouncedLength_data();
    void streamHoldsTheAnnouncedLength();
    void streamAddsNothingForAGoneClient();
    void estimate();
    void audioUriPaths();

    void copyOrTranscode_data();
    void copyOrTranscode();
    void ranges_data();
    void ranges();
    void headOfACopyHasTheHeadersOnly();
    void copyPast2GiBHasExactLengths();
    void bufferedTranscodeHasRanges();
    void longestBufferedIs30Seconds_data();
    void longestBufferedIs30Seconds();
    void longTranscodeIsStreamedToTheEstimate();
    void headOfALongTranscodeIsTheEstimate();
    void manyChannelsHighRateBecomeStereo48k();
    void clientLeavingEndsTheTranscode();
    void outputThatCannotOpenIsForbidden_data();
    void outputThatCannotOpenIsForbidden();
    void refusedRequests_data();
    void refusedRequests();
    void expiredSessionIsNotFound();

private:
    Reply send(
        const QByteArray &method, const QString &mediaPath, const QByteArray &extra = QByteArray());

    // The shared folder is a subfolder of this one, so a file placed directly in here lies outside
    // what the server shares.
    QTemporaryDir m_folder;
    QString m_music;
    TaroMediaHandlerFixture m_net;
    QSharedPointer<WatchedAudioHandler> m_handler;
};

void TestMusic::initTestCase()
{
    TaroNetTest::isolateNetwork();
    initMediaEngine();
    QVERIFY(m_folder.isValid());
    m_music = m_folder.path() + QStringLiteral("/music");
    QVERIFY(QDir().mkpath(m_music));
    // The values sit on the edges that the tests probe. 30s.flac is exactly at the buffering limit
    // and 30.001s.flac just past it; that one uses 48000 Hz because 30.001 s is then a whole
    // 1,440,048 samples, while 44100 Hz would give 1,323,044.1. long.flac has a low rate, one
    // channel and no compression effort, which keeps an hour of sound cheap to make.
    const struct
    {
        const char *name;
        double seconds;
        int rate;
        int channels;
        QStringList codec;
    } made[] = {
        { "128k.mp3", 10, 44100, 2, { "-c:a", "libmp3lame", "-b:a", "128k" } },
        { "256k.mp3", 10, 44100, 2, { "-c:a", "libmp3lame", "-b:a", "256k" } },
        { "320k.mp3", 10, 44100, 2, { "-c:a", "libmp3lame", "-b:a", "320k" } },
        { "30s.flac", 30, 44100, 2, { "-c:a", "flac" } },
        { "30.001s.flac", 30.001, 48000, 2, { "-c:a", "flac" } },
        { "40s.flac", 40, 44100, 2, { "-c:a", "flac" } },
        { "6ch96k.flac", 5, 96000, 6, { "-c:a", "flac" } },
        { "22k.flac", 5, 22050, 1, { "-c:a", "flac" } },
        { "long.flac", 3600, 8000, 1, { "-c:a", "flac", "-compression_level", "0" } },
    };
    for (const auto &m : made) {
        const QString clip = tone(QLatin1String(m.name), m.seconds, m.rate, m.channels, m.codec);
        QVERIFY2(!clip.isEmpty(), m.name);
        QVERIFY(QFile::copy(clip, m_music + QLatin1Char('/') + QLatin1String(m.name)));
    }
    // A file that exists but holds no audio, so that its refusal cannot be mistaken for a missing
    // file.
    QFile notes(m_music + QStringLiteral("/notes.txt"));
    QVERIFY(notes.open(QIODevice::WriteOnly));
    notes.write("no music here");
    notes.close();
    // A playable file one level above the shared folder. The ".." requests aim at it, so their 404
    // cannot come merely from there being nothing at that place.
    QVERIFY(QFile::copy(m_music + "/128k.mp3", m_folder.path() + "/secret.mp3"));
}

void TestMusic::init()
{
    // Tests close the session, set a bandwidth on it or break the encoder, so the fixture is
    // started again and the handler fetched again for each run.
    QVERIFY(m_net.start(QStringLiteral("Music"), m_music, QStringLiteral("audio")));
    m_handler = TaroHandlerKind::HttpAudio.handlerFor<WatchedAudioHandler>(
        m_net.session(), m_net.files());
    QVERIFY(m_handler);
}

void TestMusic::cleanup()
{
    // The handler was made from the session and file registry that m_net hands out, so it is let
    // go before m_net stops.
    m_handler.reset();
    m_net.stop();
}

// Goes through uriPath(), so a FLAC path is requested under its .mp3 alias, and then
// percent-encodes the result. The extra text must be complete header lines, each ending in CRLF.
Reply TestMusic::send(const QByteArray &method, const QString &mediaPath, const QByteArray &extra)
{
    return m_net.send(method, QUrl(m_handler->uriPath(mediaPath)).toEncoded(), extra, 240000);
}

void TestMusic::paddingBytes_data()
{
    QTest::addColumn<int>("missing");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("one") << 1 << QByteArray(1, '\0');
    QTest::newRow("39 zeros") << 39 << QByteArray(39, '\0');
    // 40 bytes is the least an ID3v2.4 tag with a footer takes here: 10 for the header, 10 for the
    // PRIV frame header, 10 of frame data and 10 for the footer. The tag's size field counts just
    // the frame, 20 or 0x14, and the frame's own size is 10 or 0x0A. One byte less and plain zeros
    // are used.
    QTest::newRow("40, smallest tag") << 40
                                      << QByteArray::fromHex("494433040010000000145052495600"
                                                             "00000A60004F2E2E4F000000000000"
                                                             "33444904001000000014");
}

void TestMusic::paddingBytes()
{
    QFETCH(int, missing);
    QFETCH(QByteArray, bytes);
    QCOMPARE(TaroHttpAudioStream::padding(missing), bytes);
}

// In the padded rows the tail is the announced length minus the bytes written: 49 - 10 = 39 stays
// below the smallest tag, and 1010 - 10 = 1000 becomes one.
void TestMusic::streamHoldsTheAnnouncedLength_data()
{
    QTest::addColumn<int>("announced");
    QTest::addColumn<QList<int>>("writes");
    QTest::addColumn<QByteArray>("tail");

    QTest::newRow("exact") << 10 << QList<int> { 4, 6 } << QByteArray();
    QTest::newRow("cut") << 10 << QList<int> { 8, 8, 8 } << QByteArray();
    QTest::newRow("39 zeros") << 49 << QList<int> { 10 } << QByteArray(39, '\0');
    // This expectation comes from padding() itself, so comparing with it proves only that the
    // stream uses that function. The size fields are checked by hand at the end of the test.
    QByteArray tag1000 = TaroHttpAudioStream::padding(1000);
    QTest::newRow("1000 as a tag") << 1010 << QList<int> { 10 } << tag1000;
}

void TestMusic::streamHoldsTheAnnouncedLength()
{
    QFETCH(int, announced);
    QFETCH(QList<int>, writes);
    QFETCH(QByteArray, tail);

    QBuffer socket;
    QVERIFY(socket.open(QIODevice::WriteOnly));
    TaroNetOutputStream body(&socket, announced, false, false, false);
    TaroHttpAudioStream stream(announced, &body);
    QVERIFY(stream.open(QIODevice::WriteOnly));
    QVERIFY(stream.openMode() & QIODevice::Unbuffered);
    QVERIFY(stream.isSequential());
    QByteArray sent;
    for (int size : writes) {
        // The letter depends on the offset, so pieces that are lost or swapped show up. Writes of
        // 8, 8 and 8 give runs of a, i and q.
        const QByteArray piece(size, char('a' + sent.size() % 20));
        const qint64 written = stream.write(piece);
        // Holds even after the announced length is reached: in the "cut" row the third write
        // starts at offset 16 of 10. The surplus is dropped without an error, because -1 is the
        // answer for a client that has gone.
        QVERIFY(written > 0);
        sent += piece;
    }
    // Closing is what adds the padding, and it closes the body stream as well.
    stream.close();
    QVERIFY(!body.isOpen());
    const QByteArray wire = socket.data().mid(2); // after the head's end
    QCOMPARE(wire.size(), announced);
    QCOMPARE(wire, (sent + tail).left(announced));

    // ID3v2.4 sizes carry 7 bits per byte. The tag size is 1000 - 20 = 980 = 7 * 128 + 84, hence
    // 07 54, and the frame size is 980 - 10 = 970 = 7 * 128 + 74, hence 07 4A. The footer starts
    // at 990 and repeats the tag size at 996.
    if (tail.size() == 1000) {
        QCOMPARE(tail.mid(6, 4), QByteArray::fromHex("00000754"));
        QCOMPARE(tail.mid(14, 4), QByteArray::fromHex("0000074A"));
        QCOMPARE(tail.mid(996, 4), QByteArray::fromHex("00000754"));
        QCOMPARE(tail.mid(990, 6), QByteArray::fromHex("334449040010"));
    }
}

void TestMusic::streamAddsNothingForAGoneClient()
{
    QBuffer socket;
    QVERIFY(socket.open(QIODevice::WriteOnly));
    TaroNetOutputStream body(&socket, 100, false, false, false);
    TaroHttpAudioStream stream(100, &body);
    QVERIFY(stream.open(QIODevice::WriteOnly));
    QCOMPARE(stream.write(QByteArray(10, 'x')), qint64(10));
    // From here on a write must fail, and close() must not try to fill the 90 bytes still owed.
    // The socket keeps the two bytes that end the head plus the ten written before.
    body.abort();
    QCOMPARE(stream.write(QByteArray(10, 'x')), qint64(-1));
    stream.close();
    QCOMPARE(socket.data().size(), 2 + 10);
}

// The figures fit bits / 8 plus 2 percent plus 64 bytes: 192000 * 200 / 8 = 4,800,000, with 2
// percent 4,896,000, and 64 more gives 4,896,064. The surplus leaves room for the encoder, since a
// body that is too short can be padded but one that is too long is cut.
void TestMusic::estimate()
{
    QCOMPARE(TaroHttpAudioHandler::estimatedLength(192000, 200), qint64(4896064));
    QCOMPARE(TaroHttpAudioHandler::estimatedLength(96000, 0), qint64(64));
    // Lengths past 2 GiB stay exact.
    QCOMPARE(TaroHttpAudioHandler::estimatedLength(192000, 100000), qint64(2448000064));
}

// A name that already ends in .mp3, in either case, is kept. Another extension is spelled out with
// underscores in brackets and .mp3 is put after it, so the original name can be recovered from the
// URI.
void TestMusic::audioUriPaths()
{
    const QString prefix = m_net.session()->property("http-audio-handler-uri").toString();
    QCOMPARE(m_handler->audioUriPath("/Music/a.mp3", {}, 0), prefix + "/Music/a.mp3");
    QCOMPARE(m_handler->audioUriPath("/Music/a.MP3", {}, 0), prefix + "/Music/a.MP3");
    QCOMPARE(m_handler->audioUriPath("/Music/a.flac", { "flac" }, 1),
        prefix + "/Music/a.(_f_l_a_c_).mp3");
    QCOMPARE(m_handler->uriPath("/Music/a.flac"), prefix + "/Music/a.(_f_l_a_c_).mp3");
    // Closing comes last because a closed session makes audioUriPath() return the bare library
    // path, without prefix or alias.
    m_net.session()->close();
    QCOMPARE(m_handler->audioUriPath("/Music/a.flac", {}, 0), QStringLiteral("/Music/a.flac"));
}

// A file is copied when its bit rate does not exceed the limit, which is 192k when no bandwidth is
// set. So 128k is copied and 256k becomes 192k. A higher limit does not raise the rate, as 320k
// stays 320k when 512k is asked, and asking for 64k still gives 96k.
void TestMusic::copyOrTranscode_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QVariant>("bandwidth");
    QTest::addColumn<bool>("copied");
    QTest::addColumn<int>("bitRate");

    QTest::newRow("128k copied") << "128k.mp3" << QVariant() << true << 128000;
    QTest::newRow("256k transcoded at 192k") << "256k.mp3" << QVariant() << false << 192000;
    QTest::newRow("320k copied when 320k asked")
        << "320k.mp3" << QVariant(320000) << true << 320000;
    QTest::newRow("320k copied when 512k asked")
        << "320k.mp3" << QVariant(512000) << true << 320000;
    QTest::newRow("128k transcoded at 96k when 64k asked")
        << "128k.mp3" << QVariant(64000) << false << 96000;
}

void TestMusic::copyOrTranscode()
{
    QFETCH(QString, name);
    QFETCH(QVariant, bandwidth);
    QFETCH(bool, copied);
    QFETCH(int, bitRate);
    if (bandwidth.isValid())
        m_net.session()->setProperty(kAudioBandwidthProperty, bandwidth);
    const Reply reply = send("GET", "/Music/" + name);
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.header("Content-Type"), QByteArray("audio/mpeg"));
    QCOMPARE(reply.header("Accept-Ranges"), QByteArray("bytes"));
    QCOMPARE(reply.header("Content-Length").toInt(), reply.body.size());
    // Compared as a flag so that both directions are tested: a copy must match the file byte for
    // byte, and a transcode must differ from it.
    QCOMPARE(reply.body == readAll(m_music + '/' + name), copied);
    const QVariantMap probe = TaroMediaFixtures::probeData(reply.body, QStringLiteral("mp3"));
    const QVariantList streams = TaroMediaFixtures::probeStreams(probe, QStringLiteral("audio"));
    QCOMPARE(streams.size(), 1);
    QCOMPARE(streams.first().toMap().value("codec_name").toString(), QStringLiteral("mp3"));
    QCOMPARE(streams.first().toMap().value("bit_rate").toInt(), bitRate);
}

// The file size is not known when the rows are made, so @size and @last stand in for it and for
// size - 1. A first of -2 means the last byte, and a last of -1 also means the last byte. Ranges
// that are ignored yield the whole file with 200, while a start at or past the end would have no
// byte to send; the row starting at the size expects 416.
void TestMusic::ranges_data()
{
    QTest::addColumn<QByteArray>("range");
    QTest::addColumn<int>("status");
    QTest::addColumn<qint64>("first"); // -1 for the whole file
    QTest::addColumn<qint64>("last"); // negative: counted from the size

    QTest::newRow("100-199") << QByteArray("bytes=100-199") << 206 << qint64(100) << qint64(199);
    QTest::newRow("100-") << QByteArray("bytes=100-") << 206 << qint64(100) << qint64(-1);
    QTest::newRow("0- is whole") << QByteArray("bytes=0-") << 200 << qint64(-1) << qint64(0);
    QTest::newRow("0-0 is one byte") << QByteArray("bytes=0-0") << 206 << qint64(0) << qint64(0);
    QTest::newRow("suffix form is ignored")
        << QByteArray("bytes=-500") << 200 << qint64(-1) << qint64(0);
    QTest::newRow("first of a list")
        << QByteArray("bytes=0-99,200-299") << 206 << qint64(0) << qint64(99);
    QTest::newRow("negative start ignored")
        << QByteArray("bytes=-1-") << 200 << qint64(-1) << qint64(0);
    QTest::newRow("end past the last byte")
        << QByteArray("bytes=100-99999999") << 206 << qint64(100) << qint64(-1);
    QTest::newRow("end before start ignored")
        << QByteArray("bytes=200-100") << 200 << qint64(-1) << qint64(0);
    QTest::newRow("start at size") << QByteArray("bytes=@size-") << 416 << qint64(0) << qint64(0);
    QTest::newRow("last byte by number")
        << QByteArray("bytes=@last-") << 206 << qint64(-2) << qint64(-1);
}

void TestMusic::ranges()
{
    QFETCH(QByteArray, range);
    QFETCH(int, status);
    QFETCH(qint64, first);
    QFETCH(qint64, last);
    const QByteArray file = readAll(m_music + "/128k.mp3");
    const qint64 size = file.size();
    range.replace("@size", QByteArray::number(size)).replace("@last", QByteArray::number(size - 1));
    // For a file of 160000 bytes, "@last-" becomes "159999-", and both first and last resolve to
    // 159999, one byte in all. Rows that expect 200 or 416 return before these two values are
    // used.
    if (first == -2)
        first = size - 1;
    if (last < 0)
        last = size + last;

    const Reply reply = send("GET", "/Music/128k.mp3", "Range: " + range + "\r\n");
    QCOMPARE(reply.status, status);
    QCOMPARE(reply.header("Accept-Ranges"), QByteArray("bytes"));
    if (status == 416) {
        QVERIFY(reply.statusLine.endsWith("416 Range Not Satisfiable"));
        QCOMPARE(reply.header("Content-Range"), "bytes */" + QByteArray::number(size));
        QVERIFY(reply.body.isEmpty());
        return;
    }
    QCOMPARE(reply.header("Cache-Control"), QByteArray("max-age=600,public"));
    if (status == 200) {
        QCOMPARE(reply.body, file);
        QVERIFY(reply.header("Content-Range").isEmpty());
        QVERIFY(reply.header("Expires").isEmpty());
        return;
    }
    QVERIFY(reply.statusLine.endsWith("206 Partial content"));
    QCOMPARE(reply.header("Content-Range"),
        QStringLiteral("bytes %1-%2/%3").arg(first).arg(last).arg(size).toLatin1());
    // Both ends are included, so 100-199 is 100 bytes.
    QCOMPARE(reply.header("Content-Length").toLongLong(), last - first + 1);
    QCOMPARE(reply.body, file.mid(int(first), int(last - first + 1)));
    QVERIFY(reply.header("Content-Location").endsWith("/Music/128k.mp3"));
    // The quoted 'GMT' is matched as plain text, so both dates are read in the same zone and only
    // their difference counts. It has to agree with the max-age of 600 seconds.
    const QDateTime date = QDateTime::fromString(QString::fromLatin1(reply.header("Date")),
        QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"));
    const QDateTime expires = QDateTime::fromString(QString::fromLatin1(reply.header("Expires")),
        QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"));
    QVERIFY(date.isValid());
    QCOMPARE(date.secsTo(expires), qint64(600));
}

void TestMusic::headOfACopyHasTheHeadersOnly()
{
    // The range must shape the headers of a HEAD just as it would for a GET: 206 and 100 bytes
    // announced, with none sent.
    const Reply head = send("HEAD", "/Music/128k.mp3", "Range: bytes=100-199\r\n");
    QCOMPARE(head.status, 206);
    QCOMPARE(head.header("Content-Type"), QByteArray("audio/mpeg"));
    QCOMPARE(head.header("Content-Length"), QByteArray("100"));
    QVERIFY(!head.header("Content-Range").isEmpty());
    QVERIFY(head.body.isEmpty());
}

void TestMusic::copyPast2GiBHasExactLengths()
{
    // Ten seconds of music followed by a hole: sizes and offsets need 64 bits.
    const QString big = m_music + QStringLiteral("/big.mp3");
    QVERIFY(QFile::copy(m_music + "/128k.mp3", big));
    // That is 2,147,495,993 bytes, more than a signed 32-bit number can hold. resize() extends the
    // copy with zeros.
    const qint64 size = (qint64(1) << 31) + 12345;
    QVERIFY(QFile::resize(big, size));
    // HEAD checks the full length without moving 2 GiB, and the GET below asks for just the last
    // 1000 bytes, which lie in the zero-filled part.
    const Reply head = send("HEAD", "/Music/big.mp3");
    QCOMPARE(head.status, 200);
    QCOMPARE(head.header("Content-Length").toLongLong(), size);

    const qint64 start = size - 1000;
    const Reply tail
        = send("GET", "/Music/big.mp3", "Range: bytes=" + QByteArray::number(start) + "-\r\n");
    QCOMPARE(tail.status, 206);
    QCOMPARE(tail.header("Content-Range"),
        QStringLiteral("bytes %1-%2/%3").arg(start).arg(size - 1).arg(size).toLatin1());
    QCOMPARE(tail.header("Content-Length"), QByteArray("1000"));
    QCOMPARE(tail.body, QByteArray(1000, '\0'));
    QVERIFY(QFile::remove(big));
}

// A transcode of up to 30 seconds is finished before it is answered, so its exact length is known
// and ranges can be served from it as from a file.
void TestMusic::bufferedTranscodeHasRanges()
{
    const Reply whole = send("GET", "/Music/30s.flac");
    QCOMPARE(whole.status, 200);
    QCOMPARE(whole.header("Accept-Ranges"), QByteArray("bytes"));
    QCOMPARE(whole.header("Content-Length").toInt(), whole.body.size());
    const double seconds = TaroMediaFixtures::probeData(whole.body, "mp3")
                               .value("format")
                               .toMap()
                               .value("duration")
                               .toDouble();
    QVERIFY2(std::fabs(seconds - 30.0) < 0.2, qPrintable(QString::number(seconds)));

    const Reply part = send("GET", "/Music/30s.flac", "Range: bytes=1000-1999\r\n");
    QCOMPARE(part.status, 206);
    QCOMPARE(
        part.header("Content-Range"), "bytes 1000-1999/" + QByteArray::number(whole.body.size()));
    QCOMPARE(part.body.size(), 1000);
    // Encoding is repeatable: the part is the same bytes as in the whole.
    QCOMPARE(part.body, whole.body.mid(1000, 1000));
    const Reply head = send("HEAD", "/Music/30s.flac");
    QCOMPARE(head.header("Content-Length").toInt(), whole.body.size());
}

// The limit is inclusive. Past it the reply offers no ranges and announces the estimate, here
// about 734,488 bytes, in place of the real length.
void TestMusic::longestBufferedIs30Seconds_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("buffered");
    QTest::newRow("30.0 s") << "30s.flac" << true;
    QTest::newRow("30.001 s") << "30.001s.flac" << false;
}

void TestMusic::longestBufferedIs30Seconds()
{
    QFETCH(QString, name);
    QFETCH(bool, buffered);
    const Reply head = send("HEAD", "/Music/" + name);
    QCOMPARE(head.status, 200);
    QCOMPARE(head.header("Accept-Ranges") == "bytes", buffered);
    if (!buffered)
        QCOMPARE(head.header("Content-Length").toLongLong(),
            TaroHttpAudioHandler::estimatedLength(192000, 30.001));
}

void TestMusic::longTranscodeIsStreamedToTheEstimate()
{
    // The Range header is sent on purpose: a streamed transcode must ignore it and answer 200 with
    // the whole body.
    const Reply reply = send("GET", "/Music/40s.flac", "Range: bytes=100-199\r\n");
    QCOMPARE(reply.status, 200);
    QVERIFY(reply.header("Accept-Ranges").isEmpty());
    QVERIFY(reply.header("Content-Range").isEmpty());
    // 192000 * 40 / 8 = 960,000, plus 2 percent and 64 bytes, gives 979,264. Music at 192k needs
    // about 960,000 of them, which leaves some 19,000 for the tag.
    const qint64 estimate = TaroHttpAudioHandler::estimatedLength(192000, 40.0);
    QCOMPARE(reply.header("Content-Length").toLongLong(), estimate);
    QCOMPARE(qint64(reply.body.size()), estimate);
    // The encoder fell short of the estimate: an ID3v2.4 tag with footer fills the rest.
    const int tagAt = reply.body.lastIndexOf(QByteArray("ID3\x04\x00\x10", 6));
    QVERIFY(tagAt > reply.body.size() - 100000);
    QCOMPARE(reply.body.mid(reply.body.size() - 10, 6), QByteArray("3DI\x04\x00\x10", 6));
    // Header and footer must state the same tag size, so that the tag can be found from either
    // end.
    QCOMPARE(reply.body.mid(tagAt + 6, 4), reply.body.right(4));

    // A real player decodes the music cleanly, and all of it with the padding too.
    QTemporaryDir dir;
    // Writes the bytes to a file, lets ffmpeg decode them and returns the duration that the probe
    // reports. On failure it returns -1, which fails both checks below, since it is neither near
    // 40 nor at least as long as the music.
    const auto decodes = [&](const QByteArray &bytes, QByteArray *complaints) {
        const QString path = dir.path() + "/streamed.mp3";
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size())
            return -1.0;
        // Closed first so that all bytes are on disk before ffmpeg opens the file.
        out.close();
        QProcess decode;
        decode.start("ffmpeg", { "-hide_banner", "-v", "error", "-i", path, "-f", "null", "-" });
        if (!decode.waitForFinished(120000) || decode.exitCode() != 0)
            return -1.0;
        *complaints = decode.readAllStandardError();
        return TaroMediaFixtures::probe(path).value("format").toMap().value("duration").toDouble();
    };
    QByteArray complaints;
    const double music = decodes(reply.body.left(tagAt), &complaints);
    QVERIFY2(complaints.isEmpty(), complaints.constData());
    QVERIFY2(std::fabs(music - 40.0) < 0.2, qPrintable(QString::number(music)));
    // With the tag the player goes on to the end (its length guess grows with the bytes).
    const double whole = decodes(reply.body, &complaints);
    QVERIFY2(whole >= music, qPrintable(QString::number(whole)));
}

// HEAD and GET must announce the same figure, so the estimate may not depend on encoding the music
// first.
void TestMusic::headOfALongTranscodeIsTheEstimate()
{
    const Reply head = send("HEAD", "/Music/40s.flac");
    QCOMPARE(head.status, 200);
    QCOMPARE(head.header("Content-Length").toLongLong(),
        TaroHttpAudioHandler::estimatedLength(192000, 40.0));
    QVERIFY(head.body.isEmpty());
}

// 48000 Hz and two channels are upper limits, not fixed values: 96000 Hz with six channels is
// reduced, while 22050 Hz mono stays as it is.
void TestMusic::manyChannelsHighRateBecomeStereo48k()
{
    const Reply reply = send("GET", "/Music/6ch96k.flac");
    QCOMPARE(reply.status, 200);
    const QVariantMap stream
        = TaroMediaFixtures::probeStreams(TaroMediaFixtures::probeData(reply.body, "mp3"), "audio")
              .value(0)
              .toMap();
    QCOMPARE(stream.value("sample_rate").toInt(), 48000);
    QCOMPARE(stream.value("channels").toInt(), 2);

    const Reply low = send("GET", "/Music/22k.flac");
    QCOMPARE(low.status, 200);
    const QVariantMap lowStream
        = TaroMediaFixtures::probeStreams(TaroMediaFixtures::probeData(low.body, "mp3"), "audio")
              .value(0)
              .toMap();
    QCOMPARE(lowStream.value("sample_rate").toInt(), 22050);
    QCOMPARE(lowStream.value("channels").toInt(), 1);
}

void TestMusic::clientLeavingEndsTheTranscode()
{
    RawClient client;
    QVERIFY(client.connectTo(m_net.port()));
    const QByteArray path = QUrl(m_handler->uriPath("/Music/long.flac")).toEncoded();
    client.send("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // Some of the body arrives: the transcode runs.
    QDeadlineTimer deadline(120000);
    while (client.socket().bytesAvailable() < 20000 && !deadline.hasExpired())
        client.socket().waitForReadyRead(100);
    QVERIFY(client.socket().bytesAvailable() >= 20000);
    // Peeking leaves the data unread. The status proves that the bytes which arrived are a
    // successful stream and not an error page.
    const QByteArray head = client.socket().peek(200);
    QVERIFY(head.startsWith("HTTP/1.1 200"));
    // Drops the connection at once, in the middle of the body. The handler has to notice this
    // through its failing writes and return, which releases the permit awaited below.
    client.socket().abort();
    // An hour of music would take far longer than this to encode.
    QVERIFY(m_handler->answered.tryAcquire(1, 30000));
}

void TestMusic::outputThatCannotOpenIsForbidden_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("buffered") << "30s.flac";
    QTest::newRow("streamed") << "40s.flac";
}

// Both ways of transcoding have to open the output before the head goes out. Once a 200 had been
// sent for the streamed clip, the 403 could no longer be given.
void TestMusic::outputThatCannotOpenIsForbidden()
{
    QFETCH(QString, name);
    m_handler->brokenEncoder = true;
    const Reply reply = send("GET", "/Music/" + name);
    QCOMPARE(reply.status, 403);
    QVERIFY(reply.statusLine.endsWith("403 Forbidden"));
    QVERIFY(reply.body.isEmpty());
}

void TestMusic::refusedRequests_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path"); // raw, below the handler's prefix
    QTest::addColumn<int>("status");

    QTest::newRow("POST") << QByteArray("POST") << "/Music/128k.mp3" << 406;
    QTest::newRow("lower-case get") << QByteArray("get") << "/Music/128k.mp3" << 406;
    QTest::newRow("missing") << QByteArray("GET") << "/Music/none.mp3" << 404;
    QTest::newRow("no shared folder") << QByteArray("GET") << "/Other/128k.mp3" << 404;
    // This is the alias of notes.txt, in the form that audioUriPath() gives to other extensions.
    // The file is found but cannot be played, hence 403 and not 404.
    QTest::newRow("not music") << QByteArray("GET") << "/Music/notes.(_t_x_t_).mp3" << 403;
    QTest::newRow("dot dot") << QByteArray("GET") << "/Music/../secret.mp3" << 404;
    QTest::newRow("encoded dot dot") << QByteArray("GET") << "/Music/%2e%2e/secret.mp3" << 404;
    QTest::newRow("encoded slash") << QByteArray("GET") << "/Music/..%2Fsecret.mp3" << 404;
}

void TestMusic::refusedRequests()
{
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(int, status);
    const QString prefix = m_net.session()->property("http-audio-handler-uri").toString();
    RawClient client;
    QVERIFY(client.connectTo(m_net.port()));
    // The request line is put together by hand, without send(), so that dot segments, percent
    // escapes and the method's letter case reach the server exactly as the row has them.
    client.send(method + ' ' + (prefix + path).toUtf8() + " HTTP/1.1\r\nHost: x\r\n"
        + "Connection: close\r\n\r\n");
    Reply reply;
    QVERIFY(client.readReply(&reply, 60000));
    QCOMPARE(reply.status, status);
    QVERIFY(reply.body.isEmpty());
}

void TestMusic::expiredSessionIsNotFound()
{
    // The path is taken while the session is still open, because a closed one no longer supplies
    // the prefix and the request would then not be aimed at this handler.
    const QString path = m_handler->uriPath(QStringLiteral("/Music/128k.mp3"));
    m_net.session()->close();
    RawClient client;
    QVERIFY(client.connectTo(m_net.port()));
    client.send("GET " + path.toUtf8() + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    Reply reply;
    QVERIFY(client.readReply(&reply, 60000));
    QCOMPARE(reply.status, 454);
    QVERIFY(reply.statusLine.endsWith("454 Session Not Found"));
}

// The moc file is included after this because classes with Q_OBJECT are declared in this source
// file and not in a header. Without it their meta-object code would be missing at link time.
TARO_TEST_MAIN(TestMusic)

#include "tst_music.moc"
