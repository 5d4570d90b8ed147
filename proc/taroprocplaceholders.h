#ifndef TAROPROCPLACEHOLDERS_H
#define TAROPROCPLACEHOLDERS_H

#include "net/taronethandler.h"

#include <QRegularExpression>
#include <QSharedPointer>
#include <QWeakPointer>

class TaroFileRegistry;
class TaroMetaRegistry;
class TaroUserRegistry;

// The command handlers the daemon registers at its first start, in their least form: each
// serves its path over HTTP and answers every command with the JSON error "err.action", so a
// client learns that the command cannot be served rather than finding no handler at all.
// They keep the registries they are given for the full commands that replace them.
class TaroProcCommand : public TaroNetHandler
{
    Q_OBJECT
public:
    // The error every command gets until the command is served.
    static const char kUnsupportedError[];

    explicit TaroProcCommand(const QRegularExpression &pattern);

    void handleRequest(TaroNetRequest *request, TaroNetResponse *response) override;
};

class TaroProcHello : public TaroProcCommand
{
    Q_OBJECT
public:
    TaroProcHello(const QRegularExpression &pattern, TaroUserRegistry *users);
    TaroUserRegistry *userRegistry() const { return m_users; }

private:
    TaroUserRegistry *const m_users;
};

class TaroProcAuth : public TaroProcCommand
{
    Q_OBJECT
public:
    TaroProcAuth(const QRegularExpression &pattern, TaroUserRegistry *users);
    TaroUserRegistry *userRegistry() const { return m_users; }

private:
    TaroUserRegistry *const m_users;
};

// A command over the shared folders and the metadata cache.
class TaroProcLibraryCommand : public TaroProcCommand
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
class TaroProcPlay : public TaroProcCommand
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
