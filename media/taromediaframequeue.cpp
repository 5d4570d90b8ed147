/*
 * Hands media frames from one thread to another through a list kept in time order, with one mutex
 * and two wait conditions guarding all of it. put() sleeps while a limit is reached, take() sleeps
 * while the list is empty, and each wakes the other's condition. The byte and picture totals move
 * with every insert and removal, so the limits are tested without walking the list. The ended flag
 * tells both sides that a run is over, and reopen() clears it for the next one.
 */
#include "media/taromediaframequeue.h"

#include "core/tarologger.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/samplefmt.h>
}

#include <QDeadlineTimer>
#include <QMutexLocker>

#include <cmath>
#include <utility>

// Both functions are called with m_mutex held, so they must not call back into this queue: the
// mutex isn't recursive.
TaroMediaFrameQueue::TaroMediaFrameQueue(
    const QByteArray &logTag, std::function<int()> limit, std::function<int()> waitMs)
    : m_tag(logTag)
    , m_limit(std::move(limit))
    , m_waitMs(std::move(waitMs))
{
}

void TaroMediaFrameQueue::reopen()
{
    QMutexLocker locker(&m_mutex);
    // Only the flag is cleared. Frames still queued stay, and an end marker among them is taken
    // before anything put later.
    m_ended = false;
}

void TaroMediaFrameQueue::setWakeBatch(int frames, int lingerMs)
{
    QMutexLocker locker(&m_mutex);
    m_wakeBatch = qMax(1, frames);
    // At least 1 ms: with no wait at all, take() would spin on an empty queue.
    m_lingerMs = qMax(1, lingerMs);
}

bool TaroMediaFrameQueue::isEnded()
{
    QMutexLocker locker(&m_mutex);
    return m_ended;
}

void TaroMediaFrameQueue::end()
{
    QMutexLocker locker(&m_mutex);
    m_ended = true;
    m_spaceAvailable.wakeAll();
}

void TaroMediaFrameQueue::stop()
{
    QMutexLocker locker(&m_mutex);
    m_ended = true;
    m_spaceAvailable.wakeAll();
    m_frameAvailable.wakeAll();
}

bool TaroMediaFrameQueue::put(const TaroMediaFrame &frame)
{
    QMutexLocker locker(&m_mutex);
    if (frame.isEnd()) {
        // The marker ignores the limits and the wake batch. It counts as no bytes and no picture,
        // so take() can subtract it like any other frame.
        m_frames.append(frame);
        m_frameAvailable.wakeAll();
        return true;
    }
    // One frame always fits, however large.
    const qint64 bytes = frameBytes(frame);
    const bool picture = !frame.picture.isNull();
    bool waited = false;
    while (!m_ended
        && (m_frames.size() >= m_limit() || (picture && m_pictures >= kPictureLimit)
            || (!m_frames.isEmpty() && m_bytes + bytes > kByteLimit))) {
        // Counted once for each put, however many rounds it sleeps.
        if (!waited)
            ++m_putWaitCount;
        waited = true;
        m_putWaits = true;
        // A taker held back for a fuller batch must drain the queue now.
        m_frameAvailable.wakeAll();
        // Each round gets a fresh deadline, so the time runs from the last wake and not from the
        // start of the put.
        const bool woken = m_spaceAvailable.wait(&m_mutex, QDeadlineTimer(m_waitMs()));
        m_putWaits = false;
        if (!woken) {
            taroLog(m_tag, TaroLogVerbose,
                QStringLiteral("frame buffer overflow and time out, client lost, close now"));
            return false;
        }
    }
    // Time order; equal times keep their arrival order.
    const double time = frameTime(frame);
    // Searched from the back, so a frame that arrives in order costs one comparison. With 1.00,
    // 1.04 and 1.08 queued, a new 1.04 passes 1.08 and goes in third.
    int at = m_frames.size();
    while (at > 0) {
        const double queued = frameTime(m_frames.at(at - 1));
        if (std::isnan(queued) || queued <= time)
            break;
        --at;
    }
    m_frames.insert(at, frame);
    m_bytes += bytes;
    if (picture)
        ++m_pictures;
    // A queue full in frames holds its last batch, however small.
    if (m_frames.size() >= qMin(m_wakeBatch, m_limit()))
        m_frameAvailable.wakeAll();
    return true;
}

// Sleeping putters are woken only when all three counts are down to 7/10 of their limits: of eight
// pictures, five may be left.
TaroMediaFrame TaroMediaFrameQueue::take()
{
    QMutexLocker locker(&m_mutex);
    // The ended flag is looked at only when the list is empty, so frames queued before the end are
    // still delivered. A timeout just leads to another look.
    while (m_frames.isEmpty()) {
        if (m_ended)
            return TaroMediaFrame();
        const int waitMs = m_waitMs();
        m_takeWaits = true;
        m_frameAvailable.wait(
            &m_mutex, QDeadlineTimer(m_wakeBatch > 1 ? qMin(waitMs, m_lingerMs) : waitMs));
        m_takeWaits = false;
    }
    const TaroMediaFrame frame = m_frames.takeFirst();
    m_bytes -= frameBytes(frame);
    if (!frame.picture.isNull())
        --m_pictures;
    // The decoder sleeps until 30 % of a full queue has gone, so it works in bursts.
    if (m_frames.size() <= m_limit() * 7 / 10 && m_bytes <= kByteLimit * 7 / 10
        && m_pictures <= kPictureLimit * 7 / 10)
        m_spaceAvailable.wakeAll();
    return frame;
}

bool TaroMediaFrameQueue::putWaits()
{
    QMutexLocker locker(&m_mutex);
    return m_putWaits;
}

bool TaroMediaFrameQueue::takeWaits()
{
    QMutexLocker locker(&m_mutex);
    return m_takeWaits;
}

int TaroMediaFrameQueue::putWaitCount()
{
    QMutexLocker locker(&m_mutex);
    return m_putWaitCount;
}

int TaroMediaFrameQueue::size()
{
    QMutexLocker locker(&m_mutex);
    return m_frames.size();
}

int TaroMediaFrameQueue::pictureCount()
{
    QMutexLocker locker(&m_mutex);
    return m_pictures;
}

qint64 TaroMediaFrameQueue::byteSize()
{
    QMutexLocker locker(&m_mutex);
    return m_bytes;
}

qint64 TaroMediaFrameQueue::frameBytes(const TaroMediaFrame &frame)
{
    // Sizes are computed without row padding, from the frame alone. put() and take() must get the
    // same number, or m_bytes would drift.
    if (!frame.picture.isNull()) {
        const int size = av_image_get_buffer_size(AVPixelFormat(frame.picture.pixelFormat()),
            frame.picture.width(), frame.picture.height(), 1);
        // FFmpeg reports bad parameters as a negative number, which would lower the total.
        return qMax(0, size);
    }
    if (!frame.samples.isNull()) {
        const int size = av_samples_get_buffer_size(nullptr, frame.samples.channels(),
            frame.samples.sampleCount(), AVSampleFormat(frame.samples.sampleFormat()), 1);
        return qMax(0, size);
    }
    if (!frame.packet.isNull() && frame.packet.packet())
        return qMax(0, frame.packet.packet()->size);
    return 0;
}

double TaroMediaFrameQueue::frameTime(const TaroMediaFrame &frame)
{
    if (!frame.picture.isNull())
        return frame.picture.time();
    if (!frame.samples.isNull())
        return frame.samples.time();
    if (!frame.packet.isNull())
        return frame.packet.time();
    // NaN compares false with every time, hence the explicit test in put().
    return std::nan("");
}
