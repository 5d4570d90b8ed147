#include "av/taroavseekaligner.h"

namespace {

// Seconds from the seek target beyond which a first frame belongs to another stretch.
constexpr double kStrayDistance = 11;
// A gap between the kinds' starts that is still heard or seen as together.
constexpr double kTogether = 0.01;

} // namespace

TaroAvSeekAligner::TaroAvSeekAligner(double target)
    : m_target(target)
{
}

template <typename Mine, typename Other>
bool TaroAvSeekAligner::admit(
    double time, const QList<Mine> &mine, State &myState, QList<Other> &other, State &otherState)
{
    if (mine.isEmpty() && !(time >= m_target - kStrayDistance && time <= m_target + kStrayDistance))
        return false;
    if (myState != Waiting)
        return true;
    if (otherState == Waiting) {
        myState = First;
        m_reference = time;
        return true;
    }
    if (otherState == First && m_reference < time - kTogether) {
        // This kind starts later: the other's earlier frames go.
        while (!other.isEmpty() && other.first().time() < time)
            other.removeFirst();
        m_reference = time;
        otherState = other.isEmpty() ? Waiting : Aligned;
        myState = Aligned;
        return true;
    }
    if (otherState == First)
        otherState = Aligned;
    if (m_reference <= time) {
        myState = Aligned;
        return true;
    }
    return false;
}

void TaroAvSeekAligner::addPicture(const TaroAvPicture &picture)
{
    if (admit(picture.time(), m_pictures, m_pictureState, m_samples, m_sampleState))
        m_pictures << picture;
}

void TaroAvSeekAligner::addSamples(const TaroAvSamples &samples)
{
    if (admit(samples.time(), m_samples, m_sampleState, m_pictures, m_pictureState))
        m_samples << samples;
}
