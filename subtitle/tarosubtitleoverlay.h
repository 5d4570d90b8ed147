#ifndef TAROSUBTITLEOVERLAY_H
#define TAROSUBTITLEOVERLAY_H

#include "av/taroavpicture.h"

class TaroSubtitleTrack;

// Burns the items of a subtitle track that are active at a picture's time into the picture.
class TaroSubtitleOverlay
{
public:
    TaroSubtitleOverlay(TaroSubtitleTrack *track, bool ownsTrack);
    ~TaroSubtitleOverlay();

    // The picture with the active items blended on; the same picture when it is null or
    // nothing is active.
    TaroAvPicture render(const TaroAvPicture &picture);

private:
    Q_DISABLE_COPY(TaroSubtitleOverlay)

    TaroSubtitleTrack *m_track;
    bool m_ownsTrack;
};

#endif // TAROSUBTITLEOVERLAY_H
