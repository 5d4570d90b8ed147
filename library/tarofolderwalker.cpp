#include "library/tarofolderwalker.h"

#include "core/tarologger.h"

#include <QDir>
#include <QFileInfo>

namespace {

// Sub-folder levels a walk goes below its root. Real collections nest a handful of levels
// (artist, album, disc); a share holding a tree thousands of levels deep (a few seconds of
// mkdir) would otherwise keep a search or play list walking for minutes, one recursion and an
// ever longer path per level.
constexpr int kMaxWalkDepth = 64;

const QByteArray kTag("listing");

} // namespace

TaroFolderWalker::TaroFolderWalker(
    const QString &what, const QStringList &roots, const QStringList &rootPaths)
    : m_what(what)
    , m_roots(roots)
    , m_rootPaths(rootPaths)
{
}

TaroFolderWalker::~TaroFolderWalker() = default;

bool TaroFolderWalker::isInside(const QString &canonical, const QString &bound)
{
    if (canonical == bound || bound == QLatin1String("/"))
        return true;
    return canonical.startsWith(bound) && canonical.at(bound.size()) == QLatin1Char('/');
}

void TaroFolderWalker::walkRoots()
{
    for (int i = 0; i < m_roots.size() && !isAborted(); ++i) {
        m_rootIndex = i;
        const QString &realPath = m_rootPaths.value(i);
        if (!realPath.isEmpty()) {
            // Links may point anywhere; the walk stays inside the root's real folder.
            const QDir folder(realPath);
            const QString bound = folder.canonicalPath();
            if (!bound.isEmpty())
                walk(m_roots.at(i), folder, bound, 0);
        }
        QThread::yieldCurrentThread();
    }
}

void TaroFolderWalker::walk(
    const QString &virtualPath, const QDir &folder, const QString &bound, int depth)
{
    if (isAborted())
        return;
    const QString canonical = folder.canonicalPath();
    if (canonical.isEmpty() || !isInside(canonical, bound) || m_visited.contains(canonical))
        return;
    m_visited.insert(canonical);

    if (!visitFolder(virtualPath, folder, bound) || isAborted())
        return;

    const QStringList folders
        = folder.entryList(QDir::AllDirs | QDir::Readable | QDir::NoDotAndDotDot, QDir::NoSort);
    if (depth >= kMaxWalkDepth) {
        if (!folders.isEmpty() && !m_depthLogged) {
            m_depthLogged = true;
            taroLog(kTag, TaroLogWarning,
                QStringLiteral("%1 of %2: folders more than %3 levels deep left out, the first "
                               "below %4")
                    .arg(m_what, m_roots.value(m_rootIndex), QString::number(kMaxWalkDepth),
                        canonical));
        }
        return;
    }
    for (const QString &name : folders) {
        if (isAborted())
            return;
        walk(virtualPath + QLatin1Char('/') + name, QDir(folder.absoluteFilePath(name)), bound,
            depth + 1);
    }
}
