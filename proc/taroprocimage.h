#ifndef TAROPROCIMAGE_H
#define TAROPROCIMAGE_H

#include "proc/taroprochandler.h"

#include <QSharedPointer>

class TaroFileRegistry;
class TaroMetaRegistry;
class TaroNetSession;

// "/proc/image": picture items (title, size, picture size, a square thumbnail and the URL of
// the picture at the session's picture handler) for a picture, a folder or a virtual group of
// a large folder. Items are cached in the metadata database, so a picture is decoded only
// when its row is missing or stale. The actions of one session hold its mutex "image".
class TaroProcImage : public TaroProcHandler
{
    Q_OBJECT
public:

    TaroProcImage(
        const QRegularExpression &path, TaroFileRegistry *files, TaroMetaRegistry *metadata);
    ~TaroProcImage() override;

    bool handleAction(const QUrl &url, const QString &action, QVariantMap &map) override;

    bool play(const QUrl &url, QVariantMap &map);
    bool prepareItems(const QUrl &url, QVariantMap &map);
    // Fills one item; false with "error" set in it.
    bool makeItem(const QSharedPointer<TaroNetSession> &session, const QUrl &url,
        const QString &path, const QString &sort, QVariantMap &item);
    QUrl imageUrl(
        const QSharedPointer<TaroNetSession> &session, const QUrl &url, const QString &path);

    // The scale stored for the picture handler: 2.0 unless a finite number above 0.
    static double screenScale(const QVariant &value);

    TaroFileRegistry *fileRegistry() const { return m_files; }
    TaroMetaRegistry *metaRegistry() const { return m_metadata; }

private:
    TaroFileRegistry *const m_files; // not owned
    TaroMetaRegistry *const m_metadata; // not owned
};

#endif // TAROPROCIMAGE_H
