#include "proc/taroprocplay.h"

#include "proc/taroprocaudio.h"
#include "proc/taroprocimage.h"
#include "proc/taroprocvideo.h"

namespace {

const QString kMediaKey = QStringLiteral("media");
const QString kVideoMedia = QStringLiteral("video");
const QString kAudioMedia = QStringLiteral("audio");
const QString kImageMedia = QStringLiteral("image");

} // namespace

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
    const QString media = map.value(kMediaKey, kVideoMedia).toString();
    QSharedPointer<TaroProcHandler> command;
    if (media == kAudioMedia)
        command = m_audio.toStrongRef();
    else if (media == kVideoMedia)
        command = m_video.toStrongRef();
    else if (media == kImageMedia)
        command = m_image.toStrongRef();
    if (!command)
        return false;
    return command->handleAction(url, action, map);
}
