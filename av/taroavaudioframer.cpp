/*
 * Regroups sample buffers of varying length into encoder frames. Each push first completes the
 * frame begun by the bytes queued in m_planes, then cuts further frames straight from the input
 * and queues the remainder. After the last push, takeTail empties the queue into one padded frame.
 */
#include "av/taroavaudioframer.h"

#include "av/taroavsamples.h"

bool TaroAvAudioFramer::push(const TaroAvSampleData *data, int frameSize, int bytesPerSample,
    int channels, const Encode &encode)
{
    const int planes = data->planeCount;
    // Bytes queued under another plane count can't be continued, so they are dropped.
    if (m_planes.size() != planes) {
        m_planes.clear();
        for (int i = 0; i < planes; ++i)
            m_planes << QByteArray();
    }
    const int length = data->sampleCount * bytesPerSample * (planes == 1 ? channels : 1);
    if (frameSize <= 1) {
        if (planes == 1)
            return encode(reinterpret_cast<const char *>(data->planes[0]), data->sampleCount);
        QByteArray joined;
        for (int p = 0; p < planes; ++p)
            joined.append(reinterpret_cast<const char *>(data->planes[p]), length);
        return encode(joined.constData(), data->sampleCount);
    }
    // Bytes per plane: 1024 packed stereo 16-bit samples make 1024 * 2 * 2 = 4096, planar ones
    // 2048 in each plane.
    const int chunk = frameSize * bytesPerSample * (planes == 1 ? channels : 1);
    int position = 0;
    for (;;) {
        if (position >= length)
            return true;
        const int queued = m_planes.first().size();
        if (queued + (length - position) < chunk) {
            for (int p = 0; p < planes; ++p)
                m_planes[p].append(
                    reinterpret_cast<const char *>(data->planes[p]) + position, length - position);
            return true;
        }
        QByteArray frame;
        frame.reserve(chunk * planes);
        // Happens when an earlier call queued for a larger frame; the input isn't consumed in this
        // round.
        if (chunk < queued) {
            for (int p = 0; p < planes; ++p) {
                frame.append(m_planes[p].constData(), chunk);
                m_planes[p].remove(0, chunk);
            }
        } else {
            for (int p = 0; p < planes; ++p) {
                frame.append(m_planes[p]);
                frame.append(
                    reinterpret_cast<const char *>(data->planes[p]) + position, chunk - queued);
                m_planes[p].clear();
            }
            position += chunk - queued;
        }
        // The frame has already left the queue, so on false it and the unread input are not kept.
        if (!encode(frame.constData(), frameSize))
            return false;
    }
}

QByteArray TaroAvAudioFramer::takeTail(
    int frameSize, int bytesPerSample, int channels, char silence)
{
    if (m_planes.isEmpty() || m_planes.first().isEmpty())
        return QByteArray();
    const int planes = m_planes.size();
    const int chunk = frameSize * bytesPerSample * (planes == 1 ? channels : 1);
    QByteArray frame;
    for (QByteArray &plane : m_planes) {
        frame.append(plane);
        // With 476 of 1024 samples queued, 548 samples' worth of silence follows in each plane.
        frame.append(QByteArray(chunk - plane.size(), silence));
        plane.clear();
    }
    return frame;
}
