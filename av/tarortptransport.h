#ifndef TARORTPTRANSPORT_H
#define TARORTPTRANSPORT_H

#include "av/taroaviodevice.h"
#include "platform/taroudpsocket.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMutex>

// The byte device an "rtp" muxer writes one stream into: a pair of local UDP ports (RTP and
// RTCP) sending to a client's pair. Every flush of the muxer is one datagram; RTCP types go to
// the RTCP port, the rest to the RTP port. Until it has a destination it sends nothing (a
// placeholder, so an output can be made before the client's ports are known).
//
// The muxer keeps its sequence number, timestamps and counts to itself, so this device keeps
// its own from the datagrams it passes on: it counts them, remembers the sequence number of
// the last one, and rewrites their timestamps onto a base of its own drawn at each stream start,
// so the timestamp of any packet is known before it leaves.
//
// While it holds, the RTP datagrams the muxer writes wait here in order until the sender lets
// them go, so one large picture can be spread over its frame time instead of leaving at once.
class TaroRtpTransport : public TaroAvIODevice
{
public:
    // Largest datagram: an Ethernet frame less the IP and UDP headers.
    static constexpr int kMaxDatagram = 1472;

    TaroRtpTransport();
    ~TaroRtpTransport() override;

    // Binds both local ports (0 lets the system pick); the family follows the client's address.
    // A transport bound on these ports already keeps its sockets. False leaves it unbound.
    bool bind(int rtpPort, int rtcpPort, const QHostAddress &client);
    void unbind();
    bool isBound() const;
    int localRtpPort() const;
    int localRtcpPort() const;
    // Where datagrams go; an IPv4-mapped address counts as IPv4.
    void setDestination(const QHostAddress &address, int rtpPort, int rtcpPort);
    QHostAddress destination() const;

    // A new stream of the muxer: its SSRC and first sequence number as the muxer was told, and
    // the RTP timestamp base announced for it. Counts start again.
    void startStream(quint32 ssrc, quint16 firstSequence, quint32 baseTimestamp);
    // The presentation stamp (in the stream's time base) of the packet about to be written;
    // the first one after a stream start ties the muxer's timestamps to the announced base.
    void notePacketStamp(qint64 stamp);

    quint32 ssrc() const;
    quint32 baseTimestamp() const;
    // The sequence number of the next RTP datagram to leave: the first held one, else the one
    // the muxer writes next.
    quint16 nextSequence() const;
    // RTP datagrams and their payload bytes that left (or would have, without a destination).
    quint32 packetCount() const;
    quint32 octetCount() const;

    // While on, RTP datagrams are kept in order instead of sent; RTCP always leaves at once.
    void setHolding(bool hold);
    int heldCount() const;
    // The RTP timestamp of the first held datagram; false when none is held.
    bool firstHeldStamp(quint32 *stamp) const;
    // Lets the first `count` held datagrams go, in order; the number that went, and in
    // `bytes` their size together.
    int sendHeld(int count, qint64 *bytes = nullptr);
    void dropHeld();
    // Datagrams that left, by kind; for checks.
    quint32 sentRtcpCount() const;
    // RTP datagrams the socket refused since the transport was made (its send buffer full):
    // counted among the packets, yet they never left; for checks.
    quint32 refusedCount() const;

    QString type() const override;
    bool isReadOnly() const override { return false; }
    bool isOpen() const override;
    bool isSequential() const override { return true; }
    bool openForReading() override { return false; }
    bool openForWriting() override;
    int read(char *data, int maxSize) override;
    int write(const char *data, int size) override;
    bool seek(qint64 position) override;
    qint64 pos() const override;
    qint64 size() const override { return -1; }
    void close() override;
    bool isAborted() const override;
    void abort() override;
    AVIOContext *avioContext() override;

    // Takes what came to the two local ports without waiting, at most a bounded number of
    // datagrams: true when an RTCP packet from the client's address was among them (its
    // receiver reports say it still listens).
    bool takeClientReports();

    // Whether a datagram is RTCP by its packet type (200 to 204).
    static bool isRtcp(const char *data, int size);

private:
    void send(const QByteArray &datagram); // with m_mutex held; counts it and sends it

    mutable QMutex m_mutex; // guards everything below; held only inside these operations
    TaroUdpSocket m_rtp;
    TaroUdpSocket m_rtcp;
    QHostAddress m_client;
    int m_clientRtpPort = 0;
    int m_clientRtcpPort = 0;
    bool m_open = false;
    bool m_aborted = false;
    qint64 m_written = 0;

    quint32 m_ssrc = 0;
    quint32 m_base = 0;
    quint16 m_nextSequence = 0;
    quint32 m_packets = 0;
    quint32 m_octets = 0;
    quint32 m_rtcpSent = 0;
    quint32 m_refused = 0;
    qint64 m_firstStamp;
    bool m_tied = false;
    quint32 m_shift = 0; // added to the muxer's timestamps
    bool m_holding = false;
    QList<QByteArray> m_held; // RTP datagrams written while holding, oldest first
};

#endif // TARORTPTRANSPORT_H
