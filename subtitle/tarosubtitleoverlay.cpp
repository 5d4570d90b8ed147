#include "subtitle/tarosubtitleoverlay.h"

#include "subtitle/tarosubtitletrack.h"

TaroSubtitleOverlay::TaroSubtitleOverlay(TaroSubtitleTrack *track, bool ownsTrack)
    : m_track(track)
    , m_ownsTrack(ownsTrack)
{
}

TaroSubtitleOverlay::~TaroSubtitleOverlay()
{
    if (m_ownsTrack)
        delete m_track;
}

TaroAvPicture TaroSubtitleOverlay::render(const TaroAvPicture &picture)
{
    // The track holds no items yet, so nothing is ever active.
    return picture;
}
