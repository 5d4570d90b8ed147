#ifndef TAROPROCPLACEHOLDERS_H
#define TAROPROCPLACEHOLDERS_H

#include "proc/taroprochandler.h"

#include <QRegularExpression>
#include <QSharedPointer>
#include <QWeakPointer>

class TaroFileRegistry;
class TaroMetaRegistry;

// The command handlers the daemon registers before their commands are served: each reads the
// JSON request like any command and answers every action with "err.action". They keep the
// registries they are given for the full commands that replace them.

// A command over the shared folders and the metadata cache.
class TaroProcLibraryCommand : public TaroProcHandler
{
    Q_OBJECT
public:
    TaroProcLibraryCommand(
        const QRegularExpression &pattern, TaroFileRegistry *files, TaroMetaRegistry *metadata);
    TaroFileRegistry *fileRegistry() const { return m_files; }
    TaroMetaRegistry *metaRegistry() const { return m_metadata; }

private:
    TaroFileRegistry *const m_files;
    TaroMetaRegistry *const m_metadata;
};

class TaroProcList : public TaroProcLibraryCommand
{
    Q_OBJECT
public:
    TaroProcList(
        const QRegularExpression &pattern, TaroFileRegistry *files, TaroMetaRegistry *metadata);
};

class TaroProcSearch : public TaroProcLibraryCommand
{
    Q_OBJECT
public:
    TaroProcSearch(
        const QRegularExpression &pattern, TaroFileRegistry *files, TaroMetaRegistry *metadata);
};

class TaroProcInfo : public TaroProcLibraryCommand
{
    Q_OBJECT
public:
    TaroProcInfo(
        const QRegularExpression &pattern, TaroFileRegistry *files, TaroMetaRegistry *metadata);
};

class TaroProcVideo : public TaroProcLibraryCommand
{
    Q_OBJECT
public:
    TaroProcVideo(
        const QRegularExpression &pattern, TaroFileRegistry *files, TaroMetaRegistry *metadata);
};

class TaroProcAudio : public TaroProcLibraryCommand
{
    Q_OBJECT
public:
    TaroProcAudio(
        const QRegularExpression &pattern, TaroFileRegistry *files, TaroMetaRegistry *metadata);
};

class TaroProcImage : public TaroProcLibraryCommand
{
    Q_OBJECT
public:
    TaroProcImage(
        const QRegularExpression &pattern, TaroFileRegistry *files, TaroMetaRegistry *metadata);
};

// Forwards by "media" to the video, audio and image commands, which it holds weakly: the
// server's registry owns them.
class TaroProcPlay : public TaroProcHandler
{
    Q_OBJECT
public:
    TaroProcPlay(const QRegularExpression &pattern, const QSharedPointer<TaroProcVideo> &video,
        const QSharedPointer<TaroProcAudio> &audio, const QSharedPointer<TaroProcImage> &image);

    QSharedPointer<TaroProcVideo> videoHandler() const { return m_video.toStrongRef(); }
    QSharedPointer<TaroProcAudio> audioHandler() const { return m_audio.toStrongRef(); }
    QSharedPointer<TaroProcImage> imageHandler() const { return m_image.toStrongRef(); }

private:
    const QWeakPointer<TaroProcVideo> m_video;
    const QWeakPointer<TaroProcAudio> m_audio;
    const QWeakPointer<TaroProcImage> m_image;
};

#endif // TAROPROCPLACEHOLDERS_H
