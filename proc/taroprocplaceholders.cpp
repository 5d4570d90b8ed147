/*
 * Constructors that pass the path pattern to the handler base and keep what each command depends
 * on. The library commands share one base holding both registries as plain pointers, so the
 * registries must outlive any use made of them through a handler.
 */
#include "proc/taroprocplaceholders.h"

TaroProcLibraryCommand::TaroProcLibraryCommand(
    const QRegularExpression &pattern, TaroFileRegistry *files, TaroMetaRegistry *metadata)
    : TaroProcHandler(pattern)
    , m_files(files)
    , m_metadata(metadata)
{
}

TaroProcList::TaroProcList(
    const QRegularExpression &pattern, TaroFileRegistry *files, TaroMetaRegistry *metadata)
    : TaroProcLibraryCommand(pattern, files, metadata)
{
}

TaroProcSearch::TaroProcSearch(
    const QRegularExpression &pattern, TaroFileRegistry *files, TaroMetaRegistry *metadata)
    : TaroProcLibraryCommand(pattern, files, metadata)
{
}

TaroProcInfo::TaroProcInfo(
    const QRegularExpression &pattern, TaroFileRegistry *files, TaroMetaRegistry *metadata)
    : TaroProcLibraryCommand(pattern, files, metadata)
{
}

TaroProcVideo::TaroProcVideo(
    const QRegularExpression &pattern, TaroFileRegistry *files, TaroMetaRegistry *metadata)
    : TaroProcLibraryCommand(pattern, files, metadata)
{
}

TaroProcAudio::TaroProcAudio(
    const QRegularExpression &pattern, TaroFileRegistry *files, TaroMetaRegistry *metadata)
    : TaroProcLibraryCommand(pattern, files, metadata)
{
}

TaroProcImage::TaroProcImage(
    const QRegularExpression &pattern, TaroFileRegistry *files, TaroMetaRegistry *metadata)
    : TaroProcLibraryCommand(pattern, files, metadata)
{
}

// Storing the shared pointers as weak ones means this command does not prolong the life of the
// other three. Its accessors return null once the last strong reference is gone, so callers must
// test the result.
TaroProcPlay::TaroProcPlay(const QRegularExpression &pattern,
    const QSharedPointer<TaroProcVideo> &video, const QSharedPointer<TaroProcAudio> &audio,
    const QSharedPointer<TaroProcImage> &image)
    : TaroProcHandler(pattern)
    , m_video(video)
    , m_audio(audio)
    , m_image(image)
{
}
