#ifndef TAROAVPACKET_H
#define TAROAVPACKET_H

#include <QExplicitlySharedDataPointer>

struct AVFormatContext;
struct AVPacket;

// A shared handle of one demuxed packet, stamped in seconds from the container start.
// Copies share the packet; the reference count is atomic, so handles cross threads freely.
class TaroAvPacket
{
public:
    TaroAvPacket();
    TaroAvPacket(const TaroAvPacket &other);
    TaroAvPacket &operator=(const TaroAvPacket &other);
    ~TaroAvPacket();

    // Takes over the packet's buffers (the caller's packet is left blank).
    static TaroAvPacket fromPacket(AVFormatContext *context, AVPacket *packet);

    bool isNull() const { return !d; }
    AVPacket *packet() const;
    // Presentation time in seconds; NaN without a stamp; 0 for an empty handle.
    double time() const;
    // Decode time minus presentation time, in seconds.
    double dtsOffset() const;
    int mediaType() const;
    // Identity of the shared record, for tests and caches.
    const void *record() const { return d.data(); }

private:
    struct Record;
    QExplicitlySharedDataPointer<Record> d;
};

#endif // TAROAVPACKET_H
