/*
 * Ends one media when the pool runs the job, by close or shutdown as chosen at construction; null
 * is skipped.
 */
#include "proc/taroprocstopplay.h"

TaroProcStopPlay::TaroProcStopPlay(const TaroNetMediaPtr &media, bool close)
    : m_media(media)
    , m_close(close)
{
    setAutoDelete(true);
}

TaroProcStopPlay::~TaroProcStopPlay() = default;

void TaroProcStopPlay::run()
{
    if (!m_media)
        return;
    if (m_close)
        m_media->close();
    else
        m_media->shutdown();
}
