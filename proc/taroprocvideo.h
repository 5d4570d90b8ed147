#ifndef TAROPROCVIDEO_H
#define TAROPROCVIDEO_H

#include "proc/taroprochandler.h"

class TaroFileRegistry;
class TaroMetaRegistry;

// "/proc/video": answers every action with "err.action" until the video media sessions can be
// served. Keeps the registries the full command works with.
class TaroProcVideo : public TaroProcHandler
{
public:
    TaroProcVideo(
        const QRegularExpression &path, TaroFileRegistry *files, TaroMetaRegistry *metadata);
    ~TaroProcVideo() override;

    TaroFileRegistry *fileRegistry() const { return m_files; }
    TaroMetaRegistry *metaRegistry() const { return m_metadata; }

private:
    TaroFileRegistry *const m_files; // not owned
    TaroMetaRegistry *const m_metadata; // not owned
};

#endif // TAROPROCVIDEO_H
