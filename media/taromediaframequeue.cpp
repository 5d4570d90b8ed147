#include "media/taromediaframequeue.h"

#include "core/tarologger.h"

#include <QDeadlineTimer>
#include <QMutexLocker>

#include <cmath>
#include <utility>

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
    m_ended = false;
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
        m_frames.append(frame);
        m_frameAvailable.wakeAll();
        return true;
    }
    while (!m_ended && m_frames.size() >= m_limit()) {
        if (!m_spaceAvailable.wait(&m_mutex, QDeadlineTimer(m_waitMs()))) {
            taroLog(m_tag, TaroLogVerbose,
                QStringLiteral("frame buffer overflow and time out, client lost, close now"));
            return false;
        }
    }
    // Time order; equal times keep their arrival order.
    const double time = frameTime(frame);
    int at = m_frames.size();
    while (at > 0) {
        const double queued = frameTime(m_frames.at(at - 1));
        if (std::isnan(queued) || queued <= time)
            break;
        --at;
    }
    m_frames.insert(at, frame);
    m_frameAvailable.wakeAll();
    return true;
}

TaroMediaFrame TaroMediaFrameQueue::take()
{
    QMutexLocker locker(&m_mutex);
    while (m_frames.isEmpty()) {
        if (m_ended)
            return TaroMediaFrame();
        m_frameAvailable.wait(&m_mutex, QDeadlineTimer(m_waitMs()));
    }
    const TaroMediaFrame frame = m_frames.takeFirst();
    // The decoder sleeps until 30 % of a full queue has gone, so it works in bursts.
    if (m_frames.size() <= m_limit() * 7 / 10)
        m_spaceAvailable.wakeAll();
    return frame;
}

int TaroMediaFrameQueue::size()
{
    QMutexLocker locker(&m_mutex);
    return m_frames.size();
}

double TaroMediaFrameQueue::frameTime(const TaroMediaFrame &frame)
{
    if (!frame.picture.isNull())
        return frame.picture.time();
    if (!frame.samples.isNull())
        return frame.samples.time();
    if (!frame.packet.isNull())
        return frame.packet.time();
    return std::nan("");
}
