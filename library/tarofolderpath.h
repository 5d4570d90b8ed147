#ifndef TAROFOLDERPATH_H
#define TAROFOLDERPATH_H

#include <QDir>
#include <QFileInfo>
#include <QList>
#include <QString>
#include <QStringList>

// A folder inside a binding: its client-visible path and its real path. The pair also carries
// the real root of its binding, so that nothing reached through it leads outside that root.
class TaroFolderPath
{
public:
    TaroFolderPath();
    // A pair whose entries may not lead outside `realPath` itself.
    TaroFolderPath(const QString &virtualPath, const QString &realPath);

    bool isNull() const { return m_realPath.isEmpty(); }
    QString virtualPath() const { return m_virtualPath; }
    QString realPath() const { return m_realPath; }
    QFileInfo fileInfo() const;
    QDir dir() const;

    // The entry `name` of this folder (not tested for existence); empty for a null pair,
    // "..", a name holding "/" and a link that leads outside the binding.
    QFileInfo childFileInfo(const QString &name) const;
    // The readable sub-folder `name`, hidden ones included; the null pair otherwise.
    TaroFolderPath childFolder(const QString &name) const;
    // Readable files matching one of `nameFilters` (case ignored), hidden ones left out. Both
    // listings leave out entries whose names the file-name encoding can't carry (no path could
    // open them) and log those once per folder until it changes.
    QStringList fileNames(const QStringList &nameFilters, int sortFlags) const;
    // Readable sub-folders, hidden ones left out.
    QList<TaroFolderPath> childFolders(int sortFlags) const;

private:
    friend class TaroFolderBinding;
    TaroFolderPath(const QString &virtualPath, const QString &realPath, const QString &rootPath);
    // Whether `entry`, found in this folder, stays inside the binding's real folder.
    bool staysInside(const QFileInfo &entry) const;

    QString m_virtualPath;
    QString m_realPath;
    QString m_rootPath; // the binding's real folder, the bound for links
};

// The last component of a file path, as QFileInfo names it.
QString fileNameOf(const QString &path);

// Whether a canonical path is the canonical folder or lies below it; false when either is
// empty (a path that does not resolve).
bool isInsideFolder(const QString &canonicalPath, const QString &canonicalFolder);

#endif // TAROFOLDERPATH_H
