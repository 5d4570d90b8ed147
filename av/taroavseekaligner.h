#ifndef TAROAVSEEKALIGNER_H
#define TAROAVSEEKALIGNER_H

#include "av/taroavpicture.h"
#include "av/taroavsamples.h"

#include <QList>

// Lines up the pictures and sample buffers decoded after a seek: the kind that starts later sets
// the common start, and earlier frames of the other kind are dropped when the gap is above
// 10 ms. Frames far from the seek target are stray ones from before it. One thread.
class TaroAvSeekAligner
{
public:
    explicit TaroAvSeekAligner(double target);

    void addPicture(const TaroAvPicture &picture);
    void addSamples(const TaroAvSamples &samples);
    // Both kinds have a frame at or after the common start.
    bool isAligned() const { return m_pictureState == Aligned && m_sampleState == Aligned; }

    QList<TaroAvPicture> pictures() const { return m_pictures; }
    QList<TaroAvSamples> samples() const { return m_samples; }

private:
    enum State { Waiting, First, Aligned };

    template <typename Mine, typename Other>
    bool admit(double time, const QList<Mine> &mine, State &myState, QList<Other> &other,
        State &otherState);

    const double m_target;
    double m_reference = 0; // the common start so far
    State m_pictureState = Waiting;
    State m_sampleState = Waiting;
    QList<TaroAvPicture> m_pictures;
    QList<TaroAvSamples> m_samples;
};

#endif // TAROAVSEEKALIGNER_H
