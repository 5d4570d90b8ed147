#ifndef TAROPROCINFO_H
#define TAROPROCINFO_H

#include "proc/taroprochandler.h"

#include <QList>
#include <QSharedPointer>
#include <QString>
#include <QVariantMap>

class TaroFileRegistry;
class TaroMetaRegistry;
class TaroNetSession;

// One entry of a track language list.
struct TaroTrackLanguage
{
    QString language;
    int index = -1; // position among the input's tracks; -1 for a subtitle file
    QString title;
};

// "eng|fre"; a language that several entries share is told apart by "#index" (and "=title"
// when titles are wanted): "eng#1=Director|eng#2".
QString formatLanguageList(const QList<TaroTrackLanguage> &list, bool withTitles);

// "/proc/info": the media information of one virtual path ("info") or of a list of paths
// ("info-items", answered for its first 200 paths and within a reply of some megabytes) for a
// logged-in client. Shared by every connection thread; keeps no state.
class TaroProcInfo : public TaroProcHandler
{
public:
    TaroProcInfo(const QRegularExpression &path, TaroFileRegistry *files, TaroMetaRegistry *meta);
    ~TaroProcInfo() override;

    bool handleAction(const QUrl &url, const QString &action, QVariantMap &map) override;
    bool info(QVariantMap &map);
    bool infoItems(QVariantMap &map);

    // Writes the information of the path as the session's user sees it into `info`: a folder
    // record, a file answered from the metadata cache, or a file probed with the media input
    // (video facts, languages, resume point, a picture). Options are read from `info` itself
    // ("seek", "image-type", "image-width", "image-height", "accept-lang-title"). False with
    // only "error" added when the path does not resolve or the file is not media.
    bool makeInfo(
        const QSharedPointer<TaroNetSession> &session, const QString &path, QVariantMap &info);

private:
    TaroFileRegistry *const m_files; // not owned
    TaroMetaRegistry *const m_meta; // not owned
};

#endif // TAROPROCINFO_H
