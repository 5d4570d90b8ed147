#ifndef TAROPROCAUDIO_H
#define TAROPROCAUDIO_H

#include "library/taroplaylistitem.h"
#include "proc/taroprochandler.h"

#include <QSharedPointer>

class TaroAvInput;
class TaroFileListing;
class TaroFileRegistry;
class TaroMetaRegistry;
class TaroNetSession;

// "/proc/audio": answers one music track, or a track of the play list the client session
// keeps, with its facts, cover preview and the URL of its MP3 stream at the session's audio
// handler. One object serves every connection thread; per-client state lives in the session,
// and "play"/"prepare" of one session hold its mutex "audio".
class TaroProcAudio : public TaroProcHandler
{
    Q_OBJECT
public:
    // Session state of the play list.
    static constexpr char kListData[] = "audio-list";
    static constexpr char kListScopeProperty[] = "audio-list-scope";

    TaroProcAudio(
        const QRegularExpression &path, TaroFileRegistry *files, TaroMetaRegistry *metadata);
    ~TaroProcAudio() override;

    bool handleAction(const QUrl &url, const QString &action, QVariantMap &map) override;

    bool play(const QUrl &url, QVariantMap &map);
    // The session's play list for this request, made or restarted as the keys ask; null for
    // the position "one" and when the list's root folder does not resolve for the user.
    TaroFileListing *playList(const QSharedPointer<TaroNetSession> &session, const QString &path,
        const QString &scope, const QString &position, const QString &order);
    void makeTrackReply(const QSharedPointer<TaroNetSession> &session, const QUrl &url,
        QVariantMap &map, const QString &trackPath, int index, int count, TaroAvInput &input);
    QUrl streamUrl(
        const QSharedPointer<TaroNetSession> &session, const QUrl &url, const QString &trackPath);

    TaroFileRegistry *fileRegistry() const { return m_files; }
    TaroMetaRegistry *metaRegistry() const { return m_metadata; }

private:
    TaroFileRegistry *const m_files; // not owned
    TaroMetaRegistry *const m_metadata; // not owned; the audio actions never use it
};

#endif // TAROPROCAUDIO_H
