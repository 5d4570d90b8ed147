#ifndef TAROPROCSTOPPLAY_H
#define TAROPROCSTOPPLAY_H

#include "media/taronetmedia.h"

#include <QRunnable>

// Stops a client's media session on the server's connection pool, so that the command that
// asked for it can answer at once. The job keeps the media alive until it has run; the pool
// deletes the job afterwards.
class TaroProcStopPlay : public QRunnable
{
public:
    // close: stop the threads and close the media's input; otherwise only end its threads.
    TaroProcStopPlay(const TaroNetMediaPtr &media, bool close);
    ~TaroProcStopPlay() override;

    void run() override;

private:
    TaroNetMediaPtr m_media;
    const bool m_close;
};

#endif // TAROPROCSTOPPLAY_H
