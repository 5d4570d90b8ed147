#ifndef TAROPROCAUDIO_H
#define TAROPROCAUDIO_H

#include "proc/taroprochandler.h"

class TaroFileRegistry;
class TaroMetaRegistry;

// "/proc/audio": answers every action with "err.action" until the audio media sessions can be
// served. Keeps the registries the full command works with.
class TaroProcAudio : public TaroProcHandler
{
public:
    TaroProcAudio(
        const QRegularExpression &path, TaroFileRegistry *files, TaroMetaRegistry *metadata);
    ~TaroProcAudio() override;

    TaroFileRegistry *fileRegistry() const { return m_files; }
    TaroMetaRegistry *metaRegistry() const { return m_metadata; }

private:
    TaroFileRegistry *const m_files; // not owned
    TaroMetaRegistry *const m_metadata; // not owned
};

#endif // TAROPROCAUDIO_H
