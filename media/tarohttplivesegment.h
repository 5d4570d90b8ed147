#ifndef TAROHTTPLIVESEGMENT_H
#define TAROHTTPLIVESEGMENT_H

#include <QByteArray>
#include <QList>

// One queued MPEG-TS segment of an HTTP live stream, with the bytes of every variant.
struct TaroHttpLiveSegment
{
    qint32 sequence = 0;
    QList<QByteArray> buffers; // one per output of the media's group, in output order
    double start = 0.0; // seconds from the start of the stream
    double duration = 0.0;
    bool last = false;
    bool sent = false; // this segment or a later one was fetched
};

#endif // TAROHTTPLIVESEGMENT_H
