/*
 * Routes a request to the video, audio or image command its media kind names, and returns that
 * command's own answer; both work on the same map.
 */
#include "proc/taroprocplay.h"

#include "proc/taroprocaudio.h"
#include "proc/taroprocimage.h"
#include "proc/taroprockeys.h"
#include "proc/taroprocvideo.h"

using namespace TaroProc;

TaroProcPlay::TaroProcPlay(const QRegularExpression &path, const QWeakPointer<TaroProcVideo> &video,
    const QWeakPointer<TaroProcAudio> &audio, const QWeakPointer<TaroProcImage> &image)
    : TaroProcHandler(path)
    , m_video(video)
    , m_audio(audio)
    , m_image(image)
{
}

TaroProcPlay::~TaroProcPlay() = default;

bool TaroProcPlay::handleAction(const QUrl &url, const QString &action, QVariantMap &map)
{
    // A request without the key counts as video; an unrecognized value picks no command.
    const QString media = map.value(kKeyMedia, kKindVideo).toString();
    QSharedPointer<TaroProcHandler> command;
    if (media == kKindAudio)
        command = m_audio.toStrongRef();
    else if (media == kKindVideo)
        command = m_video.toStrongRef();
    else if (media == kKindImage)
        command = m_image.toStrongRef();
    // Null for an unknown kind as well as for an expired command.
    if (!command)
        return false;
    return command->handleAction(url, action, map);
}
