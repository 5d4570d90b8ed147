#ifndef TAROFOLDERLISTING_H
#define TAROFOLDERLISTING_H

#include <QString>
#include <QStringList>
#include <QVariant>

class TaroFolderPath;

// What the browsing commands share about folders: the name filters of a media kind, entry
// counts, the sort keys of list requests and the series key of a file name. Safe from any
// thread; the filter lists and patterns are built once.

// "video", "audio" and "image" name one kind; any other text means video and audio together.
QStringList mediaNameFilters(const QString &kind);

// Entries a listing of the folder would show: readable files matching a filter and every
// readable sub-folder; hidden entries are not counted. 0 for a folder that does not exist.
int countFolderEntries(const QString &dirPath, const QStringList &nameFilters);
// The same count for a folder of a binding, leaving out links that lead outside the binding.
int countFolderEntries(const TaroFolderPath &folder, const QStringList &nameFilters);
int countMediaFiles(const QString &dirPath, const QString &kind);

// QDir sort flags of a request's "sort" text; -1 (QDir::NoSort) for an unknown key.
int listSortFlags(const QString &key);

// Orders list items (maps) by the sort flags: "last-modified" with the Time bit, else "size"
// with the Size bit, else "name" locale-aware; Reversed turns each order round.
class compareListItems
{
public:
    explicit compareListItems(int sortFlags)
        : m_flags(sortFlags)
    {
    }
    bool operator()(const QVariant &a, const QVariant &b) const;

private:
    int m_flags;
};

// The series key of a file name: the name without its extension, checksums, numbers and
// non-word characters, by which the other episodes of a series are found.
QString episodeKey(const QString &fileName);

// Files per virtual group of a large folder.
int listGroupSize();

#endif // TAROFOLDERLISTING_H
