#ifndef TAROPROCPLAY_H
#define TAROPROCPLAY_H

#include "proc/taroprochandler.h"

#include <QWeakPointer>

class TaroProcAudio;
class TaroProcImage;
class TaroProcVideo;

// "/proc/play": one path for every play-related action; forwards the request to the video,
// audio or image command named by "media". Holds the commands weakly: the daemon owns them,
// and a command being destroyed at stop is either called while alive or not at all.
class TaroProcPlay : public TaroProcHandler
{
public:
    TaroProcPlay(const QRegularExpression &path, const QWeakPointer<TaroProcVideo> &video,
        const QWeakPointer<TaroProcAudio> &audio, const QWeakPointer<TaroProcImage> &image);
    ~TaroProcPlay() override;

    bool handleAction(const QUrl &url, const QString &action, QVariantMap &map) override;

    QSharedPointer<TaroProcVideo> videoHandler() const { return m_video.toStrongRef(); }
    QSharedPointer<TaroProcAudio> audioHandler() const { return m_audio.toStrongRef(); }
    QSharedPointer<TaroProcImage> imageHandler() const { return m_image.toStrongRef(); }

private:
    const QWeakPointer<TaroProcVideo> m_video;
    const QWeakPointer<TaroProcAudio> m_audio;
    const QWeakPointer<TaroProcImage> m_image;
};

#endif // TAROPROCPLAY_H
