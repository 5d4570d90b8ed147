/*
 * Drives the RTP sending chain piece by piece, without a media file: port pairs and transports,
 * encoder options, the packet queue with its water marks, sender reports, and the decoder's
 * bounded frame queue. Items are mostly queued and taken by hand on the test's thread, so the
 * exact state at each limit can be set up; the packetizer's own thread is started just in the last
 * two tests. Calls that should block run on a helper thread, and a timed wait on it tells blocking
 * from returning. The media object supplies the state, the wait times and the clock that the
 * packetizer uses.
 */
#include "av/tarortptransport.h"
#include "media/taromediaframequeue.h"
#include "media/tarortpmedia.h"
#include "media/tarortpmediadecoder.h"
#include "media/tarortppacketizer.h"
#include "support/tarorecordinglogger.h"
#include "support/tarotestenv.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <QThread>
#include <QUdpSocket>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>

namespace {

// A media without a file: its transports, state and packetizer are driven by hand.
class BareMedia : public TaroRtpMedia
{
public:
    BareMedia()
        : TaroRtpMedia(
            QStringLiteral("/Shared/none.mp4"), QFileInfo(QStringLiteral("/nonexistent/none.mp4")))
    {
        // The wait time is far longer than the time limits in the tests, so a blocked call that
        // returns has been woken and has not just timed out.
        setWaitTimes(60000);
    }
    int storedRange() const { return portRange; }
    int storedNext() const { return portNext; }
    // The count belongs to the last open that had to look for a pair; it does not add up over
    // several calls.
    int attempts() const { return portAttempts; }
    // The client ports are fixed because the tests look at the local pair and the destination
    // address, not at what a client receives on them.
    bool open(const QHostAddress &client, int *rtp, int *rtcp)
    {
        return openTransport(client, 5000, 5001, rtp, rtcp, videoTransport);
    }
    TaroRtpTransport *transport() { return videoTransport.get(); }
};

// Runs a call on a thread of its own, to see whether it blocks.
class Caller : public QThread
{
public:
    // QThread::wait returns false when its time runs out, so a failed short wait shows that the
    // call blocks and a successful long one that it was released. A test has to release the call
    // before this object goes out of scope, since destroying a running QThread aborts the program.
    explicit Caller(std::function<void()> call)
        : call(std::move(call))
    {
    }
    void run() override
    {
        call();
        done = true;
    }
    std::function<void()> call;
    std::atomic<bool> done { false };
};

// The same number goes in twice, so a packet can be recognised in the queue by the time it was
// queued with.
TaroRtpPacketItem *packetItem(qint64 order)
{
    return TaroRtpPacketItem::make(TaroRtpPacketItem::Packet, order, order);
}

// A run of even ports on the loopback that this test can hold: `count` sockets from `start`.
QList<QUdpSocket *> holdPorts(int *start, int count)
{
    for (int base = 20000 + int(QCoreApplication::applicationPid() % 400) * 100; base < 60000;
         base += 1000) {
        QList<QUdpSocket *> held;
        for (int p = base; p < base + count; ++p) {
            auto *socket = new QUdpSocket;
            if (!socket->bind(QHostAddress(QHostAddress::LocalHost), quint16(p))) {
                delete socket;
                // One taken port spoils the run, so the sockets bound so far are released below
                // and the next base is tried.
                break;
            }
            held << socket;
        }
        if (held.size() == count) {
            *start = base;
            return held;
        }
        qDeleteAll(held);
    }
    return {};
}

// Writes a queue as short text, so that a test can compare content and order in one step: a
// marker, a packet of time 300 and a trailer become "H,300,T".
QString kinds(const QList<QPair<int, qint64>> &items)
{
    QStringList parts;
    for (const auto &item : items) {
        switch (item.first) {
        case TaroRtpPacketItem::HeaderMarker:
            parts << QStringLiteral("H");
            break;
        case TaroRtpPacketItem::Trailer:
            parts << QStringLiteral("T");
            break;
        case TaroRtpPacketItem::End:
            parts << QStringLiteral("E");
            break;
        default:
            parts << QString::number(item.second);
        }
    }
    return parts.join(QLatin1Char(','));
}

} // namespace

// QtTest runs these slots in the order of their declaration, and runs a test once for each row of
// the slot with the same name and the ending _data.
class TestRtpMedia : public QObject
{
    Q_OBJECT

private slots:
    void portRangeIsStored_data();
    void portRangeIsStored();
    void everyPairOfTheRangeIsTriedOnce();
    void nextPortWrapsToTheStart();
    void repeatedSetupKeepsThePair();
    void placeholderSendsNothing();
    void videoOptionsAreExact_data();
    void videoOptionsAreExact();
    void queueOrder_data();
    void queueOrder();
    void highWaterMarkBorder_data();
    void highWaterMarkBorder();
    void lowWaterMarkBorder_data();
    void lowWaterMarkBorder();
    void playBufferBorder();
    void restartBehindATrailerDoesNotWait();
    void senderReportBytes();
    void reportRule_data();
    void reportRule();
    void nextPacketTimeSkipsMarkersAndTrailers();
    void stopReleasesEveryWait_data();
    void stopReleasesEveryWait();
    void decoderQueueIsBoundedByMemory();
    void decoderQueueIsBoundedBySpan();
    void startSendingNeedsARunningPipeline();
    void positionWithoutOutputsIsZero();
    void failureWhileSendingEndsThePacketizer();
    void starvedStreamNotesItsUnderflowsSparingly();
};

// The range is rounded down to an even number, also below zero: 29 becomes 28 and -3 becomes -4.
// The next port is then held between the start and the end of the range, so 0 is raised to 6970
// and 7000 is lowered to 6970 + 28 = 6998.
void TestRtpMedia::portRangeIsStored_data()
{
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("range");
    QTest::addColumn<int>("next");
    QTest::addColumn<int>("storedRange");
    QTest::addColumn<int>("storedNext");
    QTest::newRow("odd range") << 6970 << 29 << 0 << 28 << 6970;
    QTest::newRow("next above the range") << 6970 << 28 << 7000 << 28 << 6998;
    QTest::newRow("next inside") << 6970 << 28 << 6980 << 28 << 6980;
    QTest::newRow("negative odd") << 6970 << -3 << 6970 << -4 << 6970;
    QTest::newRow("no range") << 0 << 0 << 5 << 0 << 0;
}

void TestRtpMedia::portRangeIsStored()
{
    QFETCH(int, start);
    QFETCH(int, range);
    QFETCH(int, next);
    QFETCH(int, storedRange);
    QFETCH(int, storedNext);
    BareMedia media;
    // Even a negative range is accepted with true; the stored values are what tells the rows
    // apart.
    QVERIFY(media.setPortRange(start, range, next));
    QCOMPARE(media.storedRange(), storedRange);
    QCOMPARE(media.storedNext(), storedNext);
}

void TestRtpMedia::everyPairOfTheRangeIsTriedOnce()
{
    int start = 0;
    // All 28 ports are taken by the test, which makes 14 pairs that must each fail to bind.
    QList<QUdpSocket *> held = holdPorts(&start, 28);
    QVERIFY2(held.size() == 28, "no free run of ports on the loopback");
    BareMedia media;
    media.setPortRange(start, 28, start);
    int rtp = 0;
    int rtcp = 0;
    QVERIFY(!media.open(QHostAddress(QHostAddress::LocalHost), &rtp, &rtcp));
    QCOMPARE(media.attempts(), 14);
    // A failed open leaves no port numbers behind that a caller could mistake for a bound pair.
    QCOMPARE(rtp, 0);
    QCOMPARE(rtcp, 0);

    // One pair let go: the walk goes on from where it stopped and finds it.
    delete held.takeAt(21);
    // The higher index was removed first, so index 20 still names the socket of port start + 20.
    // Deleting a socket closes it and frees its port.
    delete held.takeAt(20);
    QVERIFY(media.open(QHostAddress(QHostAddress::LocalHost), &rtp, &rtcp));
    QCOMPARE(rtp, start + 20);
    QCOMPARE(rtcp, start + 21);
    // The failed walk ended where it began, so this one tries start, start + 2 and so on up to
    // start + 20, which is the eleventh pair.
    QCOMPARE(media.attempts(), 11);
    qDeleteAll(held);
}

void TestRtpMedia::nextPortWrapsToTheStart()
{
    int start = 0;
    QList<QUdpSocket *> held = holdPorts(&start, 28);
    QVERIFY(held.size() == 28);
    // Holding the ports first shows that the run is free; they are let go so that the media can
    // bind the very first pair.
    qDeleteAll(held);
    BareMedia media;
    // The next port is clamped to the end of the range, where no pair fits: it wraps.
    media.setPortRange(start, 28, start + 40);
    int rtp = 0;
    int rtcp = 0;
    QVERIFY(media.open(QHostAddress(QHostAddress::LocalHost), &rtp, &rtcp));
    QCOMPARE(rtp, start);
    QCOMPARE(rtcp, start + 1);
    // The stored next port moves on by one pair, so a later stream would begin its search behind
    // the pair now in use.
    QCOMPARE(media.storedNext(), start + 2);
}

void TestRtpMedia::repeatedSetupKeepsThePair()
{
    BareMedia media;
    int rtp = 0;
    int rtcp = 0;
    QVERIFY(media.open(QHostAddress(QHostAddress::LocalHost), &rtp, &rtcp));
    QVERIFY(rtp > 0 && rtcp > 0);
    TaroRtpTransport *transport = media.transport();
    const int firstRtp = rtp;
    const int firstRtcp = rtcp;
    // A second open for the same transport changes just the destination. The local pair must stay,
    // because the client has already been told its numbers. The address is an IPv4 one written in
    // IPv6 form, and the transport has to store it as plain IPv4 to send from an IPv4 socket.
    QVERIFY(media.open(QHostAddress(QStringLiteral("::ffff:127.0.0.2")), &rtp, &rtcp));
    QCOMPARE(media.transport(), transport);
    QCOMPARE(rtp, firstRtp);
    QCOMPARE(rtcp, firstRtcp);
    // Still the one attempt of the first open: the second did not look for ports at all.
    QCOMPARE(media.attempts(), 1);
    QCOMPARE(transport->destination(), QHostAddress(QStringLiteral("127.0.0.2")));
    QCOMPARE(transport->destination().protocol(), QAbstractSocket::IPv4Protocol);
}

void TestRtpMedia::placeholderSendsNothing()
{
    QUdpSocket client;
    QVERIFY(client.bind(QHostAddress(QHostAddress::LocalHost), 0));
    TaroRtpTransport transport;
    // Opened but not bound, the transport accepts a packet, reports its full size as written and
    // counts it, yet nothing goes out. The sequence number and the counters therefore go on
    // without a gap once it is bound.
    QVERIFY(transport.openForWriting());
    transport.startStream(0x11223344, 100, 5000);
    QByteArray datagram(40, '\0');
    // A minimal RTP header: version 2 in the first byte, payload type 96 in the second, and the
    // low byte of the sequence number in the fourth. The timestamp stays 0 for this packet.
    datagram[0] = char(0x80);
    datagram[1] = char(96);
    datagram[3] = char(100);
    QCOMPARE(transport.write(datagram.constData(), datagram.size()), datagram.size());
    QCOMPARE(transport.nextSequence(), quint16(101));
    QCOMPARE(transport.packetCount(), 1u);
    // The octet count leaves out the RTP header: 40 bytes less 12 are 28.
    QCOMPARE(transport.octetCount(), 28u);

    // Bound and addressed, the same device sends; the timestamps follow the announced base.
    QVERIFY(transport.bind(0, 0, QHostAddress(QHostAddress::LocalHost)));
    transport.setDestination(QHostAddress(QHostAddress::LocalHost), client.localPort(), 9);
    // The packet written before the bind must not have been kept and sent late.
    QVERIFY(!client.hasPendingDatagrams());
    datagram[3] = char(101);
    datagram[7] = char(10);
    QCOMPARE(transport.write(datagram.constData(), datagram.size()), datagram.size());
    QTRY_VERIFY(client.hasPendingDatagrams());
    QByteArray received(int(client.pendingDatagramSize()), '\0');
    quint16 from = 0;
    client.readDatagram(received.data(), received.size(), nullptr, &from);
    QCOMPARE(int(from), transport.localRtpPort());
    QCOMPARE(received.size(), 40);
    const auto *u = reinterpret_cast<const unsigned char *>(received.constData());
    // RTP numbers have their high byte first, so the stamp is put together by hand. The packet was
    // written with 10 and arrives with 5010, as the transport adds the base given to startStream.
    const quint32 stamp
        = (quint32(u[4]) << 24) | (quint32(u[5]) << 16) | (quint32(u[6]) << 8) | u[7];
    QCOMPARE(stamp, 5000u + 10u);
}

// The rows pin each derived value at its limits. From 5000000 bits per second on the high profile
// is used, below it baseline. The key frame distance is five seconds of pictures cut to a whole
// number, at most 250: 29.97 fps gives 149.85 and so 149, while 60 fps gives 300 and so 250. The
// smallest distance is one second, also cut. The maximum rate is one and a half times the bit
// rate, so 4999999 gives 7499998, but with crf it is the bit rate itself.
void TestRtpMedia::videoOptionsAreExact_data()
{
    QTest::addColumn<int>("bitRate");
    QTest::addColumn<double>("frameRate");
    QTest::addColumn<bool>("crf");
    QTest::addColumn<QString>("options");
    const QString baseline = QStringLiteral("-flags global_header -profile baseline -level 30 "
                                            "-preset faster -tune fastdecode -refs 1 -mixed-refs 0 "
                                            "-intra-refresh 1 ");
    const QString high = QStringLiteral(
        "-flags global_header -profile high -level 41 -preset faster -tune fastdecode ");
    QTest::newRow("baseline") << 1000000 << 30.0 << false
                              << baseline
            + "-g 150 -keyint_min 30 -bufsize 1000000 -maxrate 1500000 ";
    QTest::newRow("high") << 8000000 << 30.0 << false
                          << high + "-g 150 -keyint_min 30 -bufsize 20000000 -maxrate 12000000 ";
    QTest::newRow("high border") << 5000000 << 25.0 << false
                                 << high
            + "-g 125 -keyint_min 25 -bufsize 20000000 -maxrate 7500000 ";
    QTest::newRow("baseline border")
        << 4999999 << 25.0 << false
        << baseline + "-g 125 -keyint_min 25 -bufsize 1000000 -maxrate 7499998 ";
    // In the crf rows the quality number rises as the bit rate falls, and crf_max lies 7 above it:
    // 19 and 26 at 600000, 22 and 29 at 300000, 24 and 31 at 240000.
    QTest::newRow("crf 600000") << 600000 << 25.0 << true
                                << baseline
            + "-crf 19 -crf_max 26 -g 125 -keyint_min 25 -bufsize 1000000 -maxrate 600000 ";
    QTest::newRow("crf 240000") << 240000 << 25.0 << true
                                << baseline
            + "-crf 24 -crf_max 31 -g 125 -keyint_min 25 -bufsize 1000000 -maxrate 240000 ";
    QTest::newRow("crf 300000") << 300000 << 25.0 << true
                                << baseline
            + "-crf 22 -crf_max 29 -g 125 -keyint_min 25 -bufsize 1000000 -maxrate 300000 ";
    QTest::newRow("29.97 fps") << 1000000 << 29.97 << false
                               << baseline
            + "-g 149 -keyint_min 29 -bufsize 1000000 -maxrate 1500000 ";
    QTest::newRow("60 fps") << 1000000 << 60.0 << false
                            << baseline
            + "-g 250 -keyint_min 60 -bufsize 1000000 -maxrate 1500000 ";
    QTest::newRow("23.976 fps") << 1000000 << 23.976 << false
                                << baseline
            + "-g 119 -keyint_min 23 -bufsize 1000000 -maxrate 1500000 ";
}

void TestRtpMedia::videoOptionsAreExact()
{
    QFETCH(int, bitRate);
    QFETCH(double, frameRate);
    QFETCH(bool, crf);
    QFETCH(QString, options);
    TaroMediaSettings settings;
    settings.videoBitRate = bitRate;
    settings.frameRate = frameRate;
    settings.videoCrf = crf;
    // The whole string is compared, so the order of the options and the space at the end count as
    // well.
    QCOMPARE(TaroRtpMedia::videoOptions(settings), options);
}

// Packets are sorted by time, but just between the fixed items: none moves in front of the header
// marker, and one that comes late still goes before a trailer. The marker itself goes to the
// front, and a second one is dropped.
void TestRtpMedia::queueOrder_data()
{
    // Items queued in turn: H marker, T trailer, E end, a number a packet of that time.
    QTest::addColumn<QString>("queued");
    QTest::addColumn<QString>("order");
    QTest::newRow("marker on empty") << "H"
                                     << "H";
    QTest::newRow("marker in front") << "300,H"
                                     << "H,300";
    QTest::newRow("second marker dropped") << "H,300,H"
                                           << "H,300";
    QTest::newRow("time order") << "300,100,200"
                                << "100,200,300";
    QTest::newRow("never in front of a marker") << "H,300,100"
                                                << "H,100,300";
    QTest::newRow("in front of a trailer") << "100,300,T,200"
                                           << "100,200,300,T";
    QTest::newRow("end appended") << "100,E,T"
                                  << "100,E,T";
}

void TestRtpMedia::queueOrder()
{
    QFETCH(QString, queued);
    QFETCH(QString, order);
    BareMedia media;
    // The packetizer's thread is not started, so nothing takes items away and the queue can be
    // read back as it was built.
    TaroRtpPacketizer packetizer(&media);
    for (const QString &part : queued.split(QLatin1Char(','))) {
        if (part == QLatin1String("H"))
            packetizer.queueItem(TaroRtpPacketItem::make(TaroRtpPacketItem::HeaderMarker));
        else if (part == QLatin1String("T"))
            packetizer.queueItem(TaroRtpPacketItem::make(TaroRtpPacketItem::Trailer));
        else if (part == QLatin1String("E"))
            packetizer.queueItem(TaroRtpPacketItem::make(TaroRtpPacketItem::End));
        else
            packetizer.queueItem(packetItem(part.toLongLong()));
    }
    QCOMPARE(kinds(packetizer.queuedItems()), order);
}

// The queue counts as full when its span is above kHighWater, not when it is equal to it. The row
// named "at 8 s" is therefore one unit over the constant.
void TestRtpMedia::highWaterMarkBorder_data()
{
    QTest::addColumn<qint64>("span");
    QTest::addColumn<bool>("waits");
    QTest::newRow("at 8 s") << TaroRtpPacketizer::kHighWater + 1 << true;
    QTest::newRow("just below") << TaroRtpPacketizer::kHighWater << false;
}

void TestRtpMedia::highWaterMarkBorder()
{
    QFETCH(qint64, span);
    QFETCH(bool, waits);
    BareMedia media;
    TaroRtpPacketizer packetizer(&media);
    packetizer.queueItem(packetItem(0));
    // This call does not block even in the waiting row: the span is checked before an item is
    // added, and with one packet queued it is still zero. The same holds for the third packet,
    // which may itself carry the span over the mark.
    packetizer.queueItem(packetItem(span));
    Caller producer([&]() { packetizer.queueItem(packetItem(span + 1)); });
    producer.start();
    if (waits) {
        QVERIFY(!producer.wait(300));
        // Stopping releases the producer, and its packet is queued all the same, which is why both
        // rows end with three items.
        packetizer.stop();
    }
    QVERIFY(producer.wait(5000));
    QCOMPARE(packetizer.queuedItems().size(), 3);
}

// A producer stopped at the high mark goes on when the span has come down to kLowWater or less.
// The gap between the two marks keeps it from waking for every single packet taken.
void TestRtpMedia::lowWaterMarkBorder_data()
{
    QTest::addColumn<qint64>("left");
    QTest::addColumn<bool>("wakes");
    QTest::newRow("6 s left") << TaroRtpPacketizer::kLowWater << true;
    QTest::newRow("just above") << TaroRtpPacketizer::kLowWater + 1 << false;
}

void TestRtpMedia::lowWaterMarkBorder()
{
    QFETCH(qint64, left);
    QFETCH(bool, wakes);
    BareMedia media;
    TaroRtpPacketizer packetizer(&media);
    // More than the high water queued; the first take leaves `left`.
    const qint64 last = 30000000;
    // The first packet lies kHighWater + 1 before the last, so the queue is just over the mark.
    // Without it the remaining two span exactly `left`.
    packetizer.queueItem(packetItem(last - TaroRtpPacketizer::kHighWater - 1));
    packetizer.queueItem(packetItem(last - left));
    packetizer.queueItem(packetItem(last));
    Caller producer([&]() { packetizer.queueItem(packetItem(last)); });
    producer.start();
    QVERIFY(!producer.wait(200));
    TaroRtpPacketItem *item = nullptr;
    QVERIFY(packetizer.takeItem(item));
    // takeItem hands the item over to the caller, who has to delete it.
    delete item;
    // The wait must succeed in the waking row and run out in the other. The short limit is enough
    // there, since the test expects no wake-up.
    QCOMPARE(producer.wait(wakes ? 5000 : 300), wakes);
    packetizer.stop();
    QVERIFY(producer.wait(5000));
}

void TestRtpMedia::playBufferBorder()
{
    BareMedia media;
    media.setState(TaroRtpMedia::Running);
    TaroRtpPacketizer packetizer(&media);
    // restartBuffering queues a header marker and then waits until the packets span 2000000. It
    // does not matter whether the packets below arrive before or after that marker, because the
    // marker goes to the front in either case.
    Caller play([&]() { packetizer.restartBuffering(); });
    play.start();
    packetizer.queueItem(packetItem(0));
    packetizer.queueItem(packetItem(1999999));
    // A span of 1999999 is one unit short, so the call must still be waiting.
    QVERIFY(!play.wait(300));
    packetizer.queueItem(packetItem(2000000));
    QVERIFY(play.wait(5000));
    QCOMPARE(kinds(packetizer.queuedItems()), QStringLiteral("H,0,1999999,2000000"));
    media.setState(TaroRtpMedia::Stopped);
}

void TestRtpMedia::restartBehindATrailerDoesNotWait()
{
    BareMedia media;
    media.setState(TaroRtpMedia::Running);
    TaroRtpPacketizer packetizer(&media);
    packetizer.queueItem(packetItem(0));
    // A trailer says that no more packets are coming. The span here is zero and would never reach
    // the play buffer, so waiting for it would hold up the end of a very short clip.
    packetizer.queueItem(TaroRtpPacketItem::make(TaroRtpPacketItem::Trailer));
    Caller play([&]() { packetizer.restartBuffering(); });
    play.start();
    QVERIFY(play.wait(5000));
    QCOMPARE(kinds(packetizer.queuedItems()), QStringLiteral("H,0,T"));
    media.setState(TaroRtpMedia::Stopped);
}

void TestRtpMedia::senderReportBytes()
{
    // 1.5 s into an NTP second: the fraction is half of 2^32.
    const QByteArray report
        = TaroRtpPacketizer::senderReport(0xA1B2C3D4, 3900000001500000LL, 0x01020304, 7, 5600);
    // In the report the length field is 6, the number of 32-bit words less one: 28 / 4 - 1. The
    // second 3900000001 is e8754701, the half second is 80000000, and 5600 octets are 15e0. The
    // bye packet names one source and has a length of 1.
    QCOMPARE(report.toHex(),
        QByteArray("80c80006a1b2c3d4e8754701800000000102030400000007"
                   "000015e0"));
    QCOMPARE(report.size(), 28);
    QCOMPARE(TaroRtpPacketizer::bye(0xA1B2C3D4).toHex(), QByteArray("81cb0001a1b2c3d4"));
}

// A report is due after more than 5 s if at least 5600 bytes were sent, and after more than 15 s
// in any case. Both times are exclusive, so exactly 5 s or 15 s is not enough. A clock that went
// backwards gives no report, however much was sent.
void TestRtpMedia::reportRule_data()
{
    QTest::addColumn<qint64>("elapsed");
    QTest::addColumn<uint>("octets");
    QTest::addColumn<bool>("due");
    QTest::newRow("backwards") << qint64(-1) << 100000u << false;
    QTest::newRow("5 s") << qint64(5000000) << 100000u << false;
    QTest::newRow("after 5 s, 5600 bytes") << qint64(5000001) << 5600u << true;
    QTest::newRow("after 5 s, 5599 bytes") << qint64(5000001) << 5599u << false;
    QTest::newRow("15 s, nothing sent") << qint64(15000000) << 0u << false;
    QTest::newRow("after 15 s") << qint64(15000001) << 0u << true;
}

void TestRtpMedia::reportRule()
{
    QFETCH(qint64, elapsed);
    QFETCH(uint, octets);
    QFETCH(bool, due);
    QCOMPARE(TaroRtpPacketizer::reportDue(elapsed, octets), due);
}

void TestRtpMedia::nextPacketTimeSkipsMarkersAndTrailers()
{
    BareMedia media;
    TaroRtpPacketizer packetizer(&media);
    packetizer.queueItem(TaroRtpPacketItem::make(TaroRtpPacketItem::HeaderMarker));
    packetizer.queueItem(TaroRtpPacketItem::make(TaroRtpPacketItem::Trailer));
    // With no packet in the queue the answer is 0, which is the same as for a packet of time 0.
    QCOMPARE(packetizer.nextPacketTime(), qint64(0));
    packetizer.queueItem(packetItem(700000));
    QCOMPARE(packetizer.nextPacketTime(), qint64(700000));
}

void TestRtpMedia::stopReleasesEveryWait_data()
{
    QTest::addColumn<QString>("wait");
    QTest::newRow("play buffering") << "buffering";
    QTest::newRow("producer above the high mark") << "space";
    QTest::newRow("trailer") << "trailer";
    QTest::newRow("empty queue") << "take";
    QTest::newRow("full frame queue") << "frames";
    QTest::newRow("empty frame queue") << "noframes";
    QTest::newRow("transmit state") << "state";
}

// Each row sets up one blocking call and the stop that has to end it. The call must first be seen
// to block, or a quick return afterwards would prove nothing.
void TestRtpMedia::stopReleasesEveryWait()
{
    QFETCH(QString, wait);
    BareMedia media;
    media.setState(TaroRtpMedia::Running);
    TaroRtpPacketizer packetizer(&media);
    TaroRtpMediaDecoder decoder(&media);
    std::atomic<int> run { 1 };
    std::function<void()> call;
    std::function<void()> stop = [&]() { packetizer.stop(); };
    if (wait == QLatin1String("buffering")) {
        call = [&]() { packetizer.restartBuffering(); };
    } else if (wait == QLatin1String("space")) {
        packetizer.queueItem(packetItem(0));
        // Queued without waiting, as the span was zero before it. It leaves the queue far over the
        // high mark for the call under test.
        packetizer.queueItem(packetItem(25000000));
        call = [&]() { packetizer.queueItem(packetItem(26000000)); };
    } else if (wait == QLatin1String("trailer")) {
        // The trailer would be handled by the packetizer's thread, which is not running here, so
        // the call cannot end by itself.
        call = [&]() { packetizer.writeTrailer(nullptr); };
    } else if (wait == QLatin1String("take")) {
        call = [&]() {
            // A released takeItem may bring no item; the pointer starts as null so that the delete
            // below is valid then too.
            TaroRtpPacketItem *item = nullptr;
            packetizer.takeItem(item);
            delete item;
        };
    } else if (wait == QLatin1String("frames")) {
        // A millisecond apart: the frame count fills the queue before its span does.
        for (int i = 0; i < TaroRtpMediaDecoder::kFrameLimit; ++i) {
            TaroMediaFrame frame;
            frame.picture = TaroAvPicture::allocate(i * 0.001, 16, 16, AV_PIX_FMT_YUV420P);
            QVERIFY(decoder.queueFrame(frame));
        }
        call = [&]() {
            TaroMediaFrame frame;
            frame.picture = TaroAvPicture::allocate(20, 16, 16, AV_PIX_FMT_YUV420P);
            decoder.queueFrame(frame);
        };
        stop = [&]() { decoder.stop(); };
    } else if (wait == QLatin1String("noframes")) {
        call = [&]() { decoder.takeFrame(); };
        stop = [&]() { decoder.stop(); };
    } else {
        call = [&]() { media.waitWhileState(TaroRtpMedia::Running, run); };
        stop = [&]() {
            // The flag goes down before the stop, so that a waiter woken by it does not find the
            // flag still set and wait again.
            run = 0;
            media.stop();
        };
    }
    Caller caller(call);
    caller.start();
    QVERIFY(!caller.wait(200));
    QElapsedTimer timer;
    timer.start();
    stop();
    QVERIFY(caller.wait(5000));
    // One second is far below the media's wait time of 60000, so the release must have come from
    // the stop.
    QVERIFY(timer.elapsed() < 1000);
    media.setState(TaroRtpMedia::Stopped);
}

void TestRtpMedia::decoderQueueIsBoundedByMemory()
{
    BareMedia media;
    TaroRtpMediaDecoder decoder(&media);
    // 1080p pictures: some 3 MB each, so the byte bound comes long before the frame bound; a
    // hundredth of a second apart, before the span bound too.
    auto picture = [](int i) {
        TaroMediaFrame frame;
        frame.picture = TaroAvPicture::allocate(i * 0.01, 1920, 1080, AV_PIX_FMT_YUV420P);
        return frame;
    };
    const qint64 each = TaroMediaFrameQueue::frameBytes(picture(0));
    QVERIFY(each > 3000000);
    // Rounded up, because a frame is accepted as long as the queue is below the limit, and the
    // last one may go past it. With a limit of 10 and frames of 3, the fourth is taken at 9 and
    // fit is (10 + 2) / 3 = 4.
    const int fit = int((TaroRtpMediaDecoder::kByteLimit + each - 1) / each);
    for (int i = 0; i < fit; ++i)
        QVERIFY(decoder.queueFrame(picture(i)));
    QVERIFY(decoder.queuedByteCount() >= TaroRtpMediaDecoder::kByteLimit);
    Caller producer([&]() { decoder.queueFrame(picture(fit)); });
    producer.start();
    QVERIFY(!producer.wait(200));
    // Taking one frame is not enough; going down to 70 % of the bytes is.
    decoder.takeFrame();
    QVERIFY(!producer.wait(200));
    // The producer is woken by the byte count reaching kByteResume, so the loop ends at the first
    // frame that gets there.
    while (decoder.queuedByteCount() > TaroRtpMediaDecoder::kByteResume)
        decoder.takeFrame();
    QVERIFY(producer.wait(5000));
}

void TestRtpMedia::decoderQueueIsBoundedBySpan()
{
    BareMedia media;
    TaroRtpMediaDecoder decoder(&media);
    // Pictures 40 ms apart, small: only the span of media time bounds them.
    auto picture = [](int i) {
        TaroMediaFrame frame;
        frame.picture = TaroAvPicture::allocate(i * 0.04, 16, 16, AV_PIX_FMT_YUV420P);
        return frame;
    };
    int queued = 0;
    // The end of the queue is the time of its last picture. The second condition makes sure that
    // at least one picture is queued before that time is relied on.
    while (decoder.queuedEnd() - 0.0 < TaroRtpMediaDecoder::kSpanLimit || queued == 0)
        QVERIFY(decoder.queueFrame(picture(queued++)));
    // The first picture is at 0, so one more is needed than there are steps of 40 ms. A limit of 1
    // s, for example, would take 25 steps and 26 pictures.
    QCOMPARE(queued, int(std::ceil(TaroRtpMediaDecoder::kSpanLimit / 0.04)) + 1);
    Caller producer([&]() { decoder.queueFrame(picture(queued)); });
    producer.start();
    QVERIFY(!producer.wait(200));
    // Taking one picture is not enough; going down to the resume span is.
    const double last = (queued - 1) * 0.04;
    int taken = 0;
    do {
        decoder.takeFrame();
        ++taken;
        // After `taken` pictures the oldest one left is at taken * 0.04, so this is the remaining
        // span. While it is above the resume span, the producer has to stay blocked.
        if (last - taken * 0.04 > TaroRtpMediaDecoder::kSpanResume)
            QVERIFY(!producer.wait(100));
    } while (last - taken * 0.04 > TaroRtpMediaDecoder::kSpanResume);
    // If a single picture were enough, the loop would not have tested the gap between the limit
    // and the resume span.
    QVERIFY(taken > 1);
    QVERIFY(producer.wait(5000));
    // The one added is the picture the producer was holding, queued as soon as it was released.
    QCOMPARE(decoder.queuedFrameCount(), queued - taken + 1);
}

void TestRtpMedia::startSendingNeedsARunningPipeline()
{
    BareMedia media;
    media.startSending();
    // A call in the stopped state changes nothing; sending can start just from Running, and then
    // needs a packetizer as well.
    QCOMPARE(media.transmitState(), int(TaroRtpMedia::Stopped));
    media.setState(TaroRtpMedia::Running);
    media.startSending();
    QCOMPARE(media.transmitState(), int(TaroRtpMedia::Running)); // no packetizer
    media.setState(TaroRtpMedia::Stopped);
}

void TestRtpMedia::positionWithoutOutputsIsZero()
{
    BareMedia media;
    QCOMPARE(media.position(), 0.0);
    // Play on a file that does not exist returns 0 and leaves the state at Stopped, so a failed
    // start needs no cleaning up by the caller.
    QCOMPARE(media.lockedPlay(0), 0.0);
    QCOMPARE(media.transmitState(), int(TaroRtpMedia::Stopped));
}

void TestRtpMedia::failureWhileSendingEndsThePacketizer()
{
    TaroRecordingLogger logger;
    BareMedia media;
    // The clock is read as the first packet goes out.
    media.setClock([]() -> qint64 { throw std::runtime_error("clock failed"); });
    // The state is set to Sending beforehand, so that the packetizer's thread goes straight on to
    // the packets and does not wait for a start.
    media.setState(TaroRtpMedia::Sending);
    TaroRtpPacketizer packetizer(&media);
    packetizer.queueItem(TaroRtpPacketItem::make(TaroRtpPacketItem::HeaderMarker));
    packetizer.queueItem(packetItem(0));
    packetizer.queueItem(packetItem(40000));
    packetizer.start();
    // The exception is thrown on the packetizer's thread and has to be caught there, since one
    // that leaves a thread's run ends the whole program. Waiting for the thread also makes sure
    // that the log and the queue no longer change when they are read.
    QVERIFY(packetizer.wait(30000));
    QVERIFY(packetizer.isStopped());
    const QList<TaroRecordingLogger::Record> records = logger.records();
    const bool logged = std::any_of(records.begin(), records.end(), [](const auto &record) {
        return record.tag == "media-rtp" && record.level == TaroLogWarning
            && record.message == QLatin1String("error in writing output");
    });
    QVERIFY(logged);
    // The packets behind the failure are never sent.
    QVERIFY(kinds(packetizer.queuedItems()).endsWith(QLatin1String("40000")));
    media.setState(TaroRtpMedia::Stopped);
}

void TestRtpMedia::starvedStreamNotesItsUnderflowsSparingly()
{
    TaroRecordingLogger logger;
    BareMedia media;
    // Every empty wait ends at once, as if the encoder never kept up; the clock the notes are
    // timed by moves only when the test says.
    media.setWaitTimes(2);
    // The packetizer's thread reads this time while the test moves it, so it is atomic. The clock
    // function shares ownership of it and does not depend on this variable's scope.
    auto now = std::make_shared<std::atomic<qint64>>(0);
    media.setClock([now] { return now->load(); });
    media.setState(TaroRtpMedia::Sending);
    TaroRtpPacketizer packetizer(&media);
    packetizer.queueItem(TaroRtpPacketItem::make(TaroRtpPacketItem::HeaderMarker));
    packetizer.queueItem(packetItem(0));
    packetizer.start();
    // Counting underflows replaces fixed sleeps: once more of them have happened, the packetizer
    // has run through its empty wait again and seen the new time.
    const auto underflowsReach = [&](int count) {
        return QTest::qWaitFor([&] { return packetizer.underflowCount() >= count; }, 30000);
    };
    // Four minutes and a half of a starved stream: a note when it starts, one a minute with
    // the count since the last, one with the count at its end.
    QVERIFY(underflowsReach(50));
    for (int minute = 1; minute <= 4; ++minute) {
        *now += TaroRtpPacketizer::kUnderflowNoteInterval;
        // The target is worked out before the wait begins, so it is 50 above the count at this
        // moment.
        QVERIFY(underflowsReach(packetizer.underflowCount() + 50));
    }
    *now += TaroRtpPacketizer::kUnderflowNoteInterval / 2;
    QVERIFY(underflowsReach(packetizer.underflowCount() + 50));
    // The end item lets the thread finish by itself. Only half an interval has passed since the
    // last note, so the rest of the count has to come out in the closing note.
    packetizer.queueItem(TaroRtpPacketItem::make(TaroRtpPacketItem::End));
    QVERIFY(packetizer.wait(30000));

    QStringList notes;
    // The first note carries no number but stands for one underflow, so the sum starts at 1.
    int counted = 1;
    for (const TaroRecordingLogger::Record &record : logger.records()) {
        if (record.tag != "media-rtp")
            continue;
        QCOMPARE(record.level, int(TaroLogWarning));
        notes << record.message;
        const QRegularExpressionMatch match
            = QRegularExpression(QStringLiteral(": ([0-9]+) times in ([0-9]+) s"))
                  .match(record.message);
        if (match.hasMatch())
            counted += match.captured(1).toInt();
    }
    // One note at the start, four for the full minutes and one at the end. The hundreds of
    // underflows between them must not add any.
    QVERIFY2(notes.size() == 6, qPrintable(notes.join(QLatin1Char('\n'))));
    QCOMPARE(notes.first(), QStringLiteral("output packet buffer underflow"));
    for (int i = 1; i < 5; ++i)
        QVERIFY2(notes.at(i).endsWith(QLatin1String(" times in 60 s")), qPrintable(notes.at(i)));
    QVERIFY2(notes.last().endsWith(QLatin1String(" times in 30 s, until the end")),
        qPrintable(notes.last()));
    // Every empty wait is in a count.
    QCOMPARE(counted, packetizer.underflowCount());
    media.setState(TaroRtpMedia::Stopped);
}

TARO_TEST_MAIN(TestRtpMedia)
#include "tst_rtpmedia.moc"
