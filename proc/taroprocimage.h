#ifndef TAROPROCIMAGE_H
#define TAROPROCIMAGE_H

#include "proc/taroprochandler.h"

class TaroFileRegistry;
class TaroMetaRegistry;

// "/proc/image": answers every action with "err.action" until the image media sessions can be
// served. Keeps the registries the full command works with.
class TaroProcImage : public TaroProcHandler
{
public:
    TaroProcImage(
        const QRegularExpression &path, TaroFileRegistry *files, TaroMetaRegistry *metadata);
    ~TaroProcImage() override;

    TaroFileRegistry *fileRegistry() const { return m_files; }
    TaroMetaRegistry *metaRegistry() const { return m_metadata; }

private:
    TaroFileRegistry *const m_files; // not owned
    TaroMetaRegistry *const m_metadata; // not owned
};

#endif // TAROPROCIMAGE_H
