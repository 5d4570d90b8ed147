#ifndef TAROBANDWIDTHPROFILE_H
#define TAROBANDWIDTHPROFILE_H

#include <QtGlobal>

// One row of the fixed bandwidth ladder: a total bit rate, the picture-area budget and the
// bit rates and audio ceilings that go with it.
struct TaroBandwidthProfile
{
    qint32 bandwidth;
    qint32 videoBitRate;
    double frameRate;
    qint32 width;
    qint32 height;
    qint32 audioBitRate;
    qint32 channels;
    qint32 sampleRate;
    qint32 reserved;

    // The twenty rows by falling bandwidth, followed by one row of zeros that ends lookups.
    static const TaroBandwidthProfile *ladder();
    static int rowCount();
    // The row a requested bandwidth maps to: the top row for 10240000 and more, else the first
    // row not above the request, else the last row (requests of 0 and below included).
    static int rowFor(int bandwidth);
    static const TaroBandwidthProfile &profileFor(int bandwidth);
};

#endif // TAROBANDWIDTHPROFILE_H
