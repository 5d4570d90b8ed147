#ifndef TAROAVSTREAMFILTER_H
#define TAROAVSTREAMFILTER_H

#include "av/taroavhandles.h"

#include <QByteArray>

struct AVOutputFormat;
struct AVPacket;
struct AVStream;

// The bitstream filter a copied video stream needs in its muxer: H.264 from MP4 carries its
// parameter sets out of band, MPEG-TS needs them inline. Failures are logged under `tag`. One
// thread.
class TaroAvStreamFilter
{
public:
    explicit TaroAvStreamFilter(const QByteArray &tag);

    // Sets up the filter `stream` needs in `format`, if any; false when it cannot be made.
    bool setUp(const AVStream *stream, const AVOutputFormat *format);
    void reset();
    bool isActive() const { return bool(m_filter); }
    // Replaces the payload of a packet of `stream` by the filtered one, stamps kept. A packet the
    // filter refuses goes on unfiltered: the muxer or the player decides then.
    void filter(AVPacket *packet, const AVStream *stream);

private:
    QByteArray m_tag;
    TaroAv::BitStreamFilterPtr m_filter;
};

#endif // TAROAVSTREAMFILTER_H
