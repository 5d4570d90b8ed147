/*
 * Turns an RTP muxer's writes into UDP datagrams for one client. write() tells RTCP from RTP by
 * packet type, shifts RTP timestamps onto the announced base, and passes the datagram to send() or
 * to the held queue that sendHeld() empties. bind() and setDestination() supply sockets and
 * target. After startStream(), notePacketStamp() has to come before the first datagram, because
 * the shift is fixed there. One mutex guards the shared state.
 */
#include "av/tarortptransport.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/avutil.h>
}

#include <QMutexLocker>

namespace {

// The fixed part of an RTP header: sequence number in bytes 2 and 3, timestamp in bytes 4 to 7.
const int kRtpHeader = 12;
// Datagrams taken per port and call: a client reports every few seconds, and a flood must not
// hold the sender.
const int kMaxTakenDatagrams = 32;

quint32 readU32(const char *p)
{
    // Unsigned bytes keep values above 127 from sign-extending over the higher bits.
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    return (quint32(u[0]) << 24) | (quint32(u[1]) << 16) | (quint32(u[2]) << 8) | quint32(u[3]);
}

void writeU32(char *p, quint32 value)
{
    p[0] = char(value >> 24);
    p[1] = char(value >> 16);
    p[2] = char(value >> 8);
    p[3] = char(value);
}

quint16 sequenceOf(const QByteArray &datagram)
{
    // Big-endian: bytes 0x12 0x34 give 0x1234. Needs at least four bytes.
    return quint16((quint16(quint8(datagram.at(2))) << 8) | quint8(datagram.at(3)));
}

bool isIpv4(const QHostAddress &address)
{
    bool v4 = false;
    address.toIPv4Address(&v4);
    return v4;
}

} // namespace

TaroRtpTransport::TaroRtpTransport()
    : m_firstStamp(AV_NOPTS_VALUE)
{
}

TaroRtpTransport::~TaroRtpTransport()
{
    close();
}

bool TaroRtpTransport::isRtcp(const char *data, int size)
{
    if (size < 2)
        return false;
    // In RTP this byte is the marker bit and the payload type, so a stream here must avoid payload
    // types 72 to 76: with the marker set, 128 + 72 = 200 reads as RTCP.
    const int type = static_cast<unsigned char>(data[1]);
    return type >= 200 && type <= 204;
}

bool TaroRtpTransport::takeClientReports()
{
    QMutexLocker locker(&m_mutex);
    bool reported = false;
    char data[kMaxDatagram];
    for (TaroUdpSocket *socket : { &m_rtp, &m_rtcp }) {
        for (int taken = 0; taken < kMaxTakenDatagrams; ++taken) {
            QHostAddress from;
            const qint64 size = socket->receiveFrom(data, kMaxDatagram, &from);
            // The limit counts per socket, so one call takes at most 64 datagrams.
            if (size < 0)
                break;
            // A match doesn't end the loop, as both sockets still have to be drained.
            reported = reported
                || (isRtcp(data, int(size)) && !m_client.isNull()
                    && from.isEqual(m_client, QHostAddress::TolerantConversion));
        }
    }
    return reported;
}

bool TaroRtpTransport::bind(int rtpPort, int rtcpPort, const QHostAddress &client)
{
    QMutexLocker locker(&m_mutex);
    const bool ipv6 = !isIpv4(client);
    // The sockets are kept only if the family fits and each port named is the one held. Asking for
    // 0 and 0 always gets a fresh pair.
    if (m_rtp.isBound() && m_rtcp.isBound() && m_rtp.isIpv6() == ipv6
        && (rtpPort == 0 || rtpPort == m_rtp.localPort())
        && (rtcpPort == 0 || rtcpPort == m_rtcp.localPort()) && (rtpPort != 0 || rtcpPort != 0))
        return true;
    TaroUdpSocket rtp;
    TaroUdpSocket rtcp;
    // The sockets held now are given up only once the new pair is bound; a pair on the same
    // ports in another family has to let go first.
    const bool sameRtp = rtpPort != 0 && rtpPort == m_rtp.localPort();
    const bool sameRtcp = rtcpPort != 0 && rtcpPort == m_rtcp.localPort();
    if (sameRtp || sameRtcp) {
        m_rtp.close();
        m_rtcp.close();
    }
    if (!rtp.bind(rtpPort, ipv6))
        return false;
    int wanted = rtcpPort;
    // When both ports are free to choose, RTCP first tries the one after RTP, such as 50001 after
    // 50000. Port 65535 has no successor.
    if (wanted == 0 && rtpPort == 0 && rtp.localPort() < 65535)
        wanted = rtp.localPort() + 1;
    if (!rtcp.bind(wanted, ipv6)) {
        // A port the caller named is binding; the neighbour was only a preference, so any free
        // port may replace it.
        if (rtcpPort != 0 || !rtcp.bind(0, ipv6))
            return false;
    }
    // Swap the new sockets in.
    m_rtp.close();
    m_rtcp.close();
    m_rtp.swap(rtp);
    m_rtcp.swap(rtcp);
    return true;
}

void TaroRtpTransport::unbind()
{
    QMutexLocker locker(&m_mutex);
    m_rtp.close();
    m_rtcp.close();
}

bool TaroRtpTransport::isBound() const
{
    QMutexLocker locker(&m_mutex);
    return m_rtp.isBound() && m_rtcp.isBound();
}

int TaroRtpTransport::localRtpPort() const
{
    QMutexLocker locker(&m_mutex);
    return m_rtp.localPort();
}

int TaroRtpTransport::localRtcpPort() const
{
    QMutexLocker locker(&m_mutex);
    return m_rtcp.localPort();
}

void TaroRtpTransport::setDestination(const QHostAddress &address, int rtpPort, int rtcpPort)
{
    QMutexLocker locker(&m_mutex);
    bool v4 = false;
    const quint32 ipv4 = address.toIPv4Address(&v4);
    // Unwraps a mapped address to fit the IPv4 sockets that bind() makes for it.
    m_client = v4 ? QHostAddress(ipv4) : address;
    m_clientRtpPort = rtpPort;
    m_clientRtcpPort = rtcpPort;
}

QHostAddress TaroRtpTransport::destination() const
{
    QMutexLocker locker(&m_mutex);
    return m_client;
}

void TaroRtpTransport::startStream(quint32 ssrc, quint16 firstSequence, quint32 baseTimestamp)
{
    QMutexLocker locker(&m_mutex);
    m_ssrc = ssrc;
    m_nextSequence = firstSequence;
    m_base = baseTimestamp;
    // The RTCP and refused counts are not reset here; they run on across streams.
    m_packets = 0;
    m_octets = 0;
    m_firstStamp = AV_NOPTS_VALUE;
    m_tied = false;
    m_shift = 0;
    m_held.clear();
}

void TaroRtpTransport::notePacketStamp(qint64 stamp)
{
    QMutexLocker locker(&m_mutex);
    // Later stamps are ignored, since one shift serves the whole stream.
    if (m_firstStamp == AV_NOPTS_VALUE)
        m_firstStamp = stamp;
}

quint32 TaroRtpTransport::ssrc() const
{
    QMutexLocker locker(&m_mutex);
    return m_ssrc;
}

quint32 TaroRtpTransport::baseTimestamp() const
{
    QMutexLocker locker(&m_mutex);
    return m_base;
}

quint16 TaroRtpTransport::nextSequence() const
{
    QMutexLocker locker(&m_mutex);
    // Held datagrams have already advanced m_nextSequence: with 10, 11 and 12 held it is 13, but
    // 10 leaves next.
    return m_held.isEmpty() ? m_nextSequence : sequenceOf(m_held.first());
}

quint32 TaroRtpTransport::packetCount() const
{
    QMutexLocker locker(&m_mutex);
    return m_packets;
}

quint32 TaroRtpTransport::octetCount() const
{
    QMutexLocker locker(&m_mutex);
    return m_octets;
}

void TaroRtpTransport::setHolding(bool hold)
{
    QMutexLocker locker(&m_mutex);
    m_holding = hold;
}

int TaroRtpTransport::heldCount() const
{
    QMutexLocker locker(&m_mutex);
    return m_held.size();
}

bool TaroRtpTransport::firstHeldStamp(quint32 *stamp) const
{
    QMutexLocker locker(&m_mutex);
    if (m_held.isEmpty())
        return false;
    // write() holds nothing shorter than the header, so bytes 4 to 7 exist; they already carry the
    // shifted timestamp.
    const auto *p = reinterpret_cast<const uchar *>(m_held.first().constData());
    *stamp = (quint32(p[4]) << 24) | (quint32(p[5]) << 16) | (quint32(p[6]) << 8) | quint32(p[7]);
    return true;
}

int TaroRtpTransport::sendHeld(int count, qint64 *bytes)
{
    QMutexLocker locker(&m_mutex);
    int sent = 0;
    qint64 size = 0;
    while (sent < count && !m_held.isEmpty()) {
        const QByteArray datagram = m_held.takeFirst();
        // Counting happens in here, so datagrams still waiting or dropped are not in
        // packetCount().
        send(datagram);
        size += datagram.size();
        ++sent;
    }
    if (bytes)
        *bytes = size;
    return sent;
}

void TaroRtpTransport::dropHeld()
{
    QMutexLocker locker(&m_mutex);
    m_held.clear();
}

void TaroRtpTransport::send(const QByteArray &datagram)
{
    // Takes no lock: the callers hold m_mutex, which is not recursive.
    ++m_packets;
    m_octets += quint32(datagram.size() - kRtpHeader);
    // Without a destination the datagram is counted as the muxer's, but goes nowhere.
    if (m_rtp.isBound() && m_clientRtpPort > 0 && !m_client.isNull()
        && m_rtp.sendTo(datagram.constData(), datagram.size(), m_client, m_clientRtpPort) < 0)
        ++m_refused;
}

quint32 TaroRtpTransport::sentRtcpCount() const
{
    QMutexLocker locker(&m_mutex);
    return m_rtcpSent;
}

quint32 TaroRtpTransport::refusedCount() const
{
    QMutexLocker locker(&m_mutex);
    return m_refused;
}

QString TaroRtpTransport::type() const
{
    return QStringLiteral("rtp");
}

bool TaroRtpTransport::isOpen() const
{
    QMutexLocker locker(&m_mutex);
    return m_open;
}

bool TaroRtpTransport::openForWriting()
{
    QMutexLocker locker(&m_mutex);
    // Reopening clears the abort and the position, but not the timestamp shift or the held
    // datagrams; startStream() resets those.
    m_open = true;
    m_aborted = false;
    m_written = 0;
    return true;
}

int TaroRtpTransport::read(char *, int)
{
    return -1;
}

int TaroRtpTransport::write(const char *data, int size)
{
    QMutexLocker locker(&m_mutex);
    // An abort is an error, while a closed device or an empty write just takes nothing.
    if (!m_open || m_aborted || size <= 0)
        return m_aborted ? -1 : 0;
    // The position follows what the muxer wrote, whether or not it leaves.
    m_written += size;
    if (isRtcp(data, size)) {
        if (m_rtcp.isBound() && m_clientRtcpPort > 0 && !m_client.isNull()
            && m_rtcp.sendTo(data, size, m_client, m_clientRtcpPort) == size)
            ++m_rtcpSent;
        // Reported as written even if nothing was sent, so a missing client doesn't fail the
        // muxer.
        return size;
    }
    if (size < kRtpHeader)
        return size;
    // A deep copy, because the header is rewritten and the datagram may wait in the queue after
    // the muxer reuses its buffer.
    QByteArray datagram(data, size);
    char *header = datagram.data();
    const quint32 stamp = readU32(header + 4);
    if (!m_tied) {
        // The muxer's first datagram carries the stamp of the first packet written.
        const quint32 first = m_firstStamp == AV_NOPTS_VALUE ? 0 : quint32(m_firstStamp);
        // Unsigned arithmetic wraps at 2^32, as RTP timestamps do. With base 1000, first stamp 90
        // and muxer stamp 5000 the shift amounts to -3910, so 5000 goes out as 1090.
        m_shift = m_base + first - stamp;
        m_tied = true;
    }
    writeU32(header + 4, stamp + m_shift);
    // The cast wraps 65535 round to 0.
    m_nextSequence = quint16(sequenceOf(datagram) + 1);
    if (m_holding)
        m_held.append(datagram);
    else
        send(datagram);
    return size;
}

bool TaroRtpTransport::seek(qint64)
{
    return false;
}

qint64 TaroRtpTransport::pos() const
{
    QMutexLocker locker(&m_mutex);
    return m_written;
}

void TaroRtpTransport::close()
{
    // Runs before the lock and while m_open is still set: write() takes the same mutex and accepts
    // nothing once closed, so a write made during this call can still pass.
    TaroAvIODevice::close();
    QMutexLocker locker(&m_mutex);
    m_open = false;
}

bool TaroRtpTransport::isAborted() const
{
    QMutexLocker locker(&m_mutex);
    return m_aborted;
}

void TaroRtpTransport::abort()
{
    QMutexLocker locker(&m_mutex);
    m_aborted = true;
}

AVIOContext *TaroRtpTransport::avioContext()
{
    AVIOContext *io = TaroAvIODevice::avioContext();
    // The muxer sizes its packets by this and flushes each one: one write, one datagram.
    if (io)
        io->max_packet_size = kMaxDatagram;
    return io;
}
