#ifndef TAROSUBTITLEOVERLAY_H
#define TAROSUBTITLEOVERLAY_H

#include "av/taroavpicture.h"
#include "av/taroavscaler.h"
#include "subtitle/tarosubtitleitem.h"

#include <QImage>
#include <QList>

class TaroSubtitleTrack;

// Burns the items of a subtitle track that are active at a picture's time into the picture,
// sized for the client's screen. Its image caches make a subtitle that stays on screen cost
// only its blend. No lock: the owning media session never calls it from two threads at once.
class TaroSubtitleOverlay
{
public:
    TaroSubtitleOverlay(TaroSubtitleTrack *track, bool ownsTrack);
    ~TaroSubtitleOverlay();

    // The picture with the active items blended onto a copy; the picture itself when it is
    // null, there is no track or nothing is active.
    TaroAvPicture render(const TaroAvPicture &picture);

    // A text item's image, its offset the top-left corner for a positioned item, else the
    // column and the vertical margin; null when there is nothing to draw.
    QImage renderText(const TaroAvPicture &picture, const TaroSubtitleItem &item, double fontSize);
    // An image item's image scaled from the track's canvas to the picture, offset included;
    // unscaled, when asked for, gets the item's own picture.
    QImage scaleImage(
        const TaroAvPicture &picture, const TaroSubtitleItem &item, QImage *unscaled = nullptr);
    // Outlined text on transparency, drawn at twice the size and halved for the pixel aspect p;
    // null without text. sx, sy: picture pixels per video pixel; width: pixels for a line.
    QImage drawText(const TaroSubtitleItem &item, double fontSize, int width, double sx, double sy,
        double p) const;

    QList<TaroSubtitleItem> cachedItems() const { return m_cachedItems; }
    QList<QImage> cachedImages() const { return m_cachedImages; }
    double cachedFontSize() const { return m_cachedFontSize; }

private:
    Q_DISABLE_COPY(TaroSubtitleOverlay)

    TaroSubtitleTrack *m_track;
    bool m_ownsTrack;
    TaroAvScaler m_scaler;
    // What the last render with active items drew, parallel lists in the track's order.
    QList<TaroSubtitleItem> m_cachedItems;
    QList<QImage> m_cachedImages;
    // The image items' own pictures before scaling (null for text): an item whose picture is
    // made when asked for is made once while it stays on screen.
    QList<QImage> m_cachedSources;
    double m_cachedFontSize = 0.0;
};

#endif // TAROSUBTITLEOVERLAY_H
