#ifndef TAROPROCSTOPPLAY_H
#define TAROPROCSTOPPLAY_H

#include "media/taronetmedia.h"

#include <QRunnable>

// Ends a video media off the request thread: its reference keeps the media alive until the
// threads are joined, even when a later "play" has already dropped it from the session.
class TaroProcStopPlay : public QRunnable
{
public:
    TaroProcStopPlay(const TaroNetMediaPtr &media, bool close);
    ~TaroProcStopPlay() override;

    void run() override;

private:
    TaroNetMediaPtr m_media;
    const bool m_close;
};

#endif // TAROPROCSTOPPLAY_H
