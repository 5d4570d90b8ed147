#include "library/tarofilelisting.h"

#include "core/tarologger.h"
#include "library/tarofilelistingworker.h"
#include "library/tarofileregistry.h"
#include "library/tarofolderbinding.h"
#include "library/tarofolderpath.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QRandomGenerator>

#include <algorithm>

namespace {

// How long a start gives the worker before it returns to the caller.
constexpr int kStartWaitMs = 500;
// How long a step past either end waits for a running worker to bring more items.
constexpr int kStepWaitMs = 1000;

const QString kRootPath = QStringLiteral("/");
const QByteArray kTag("listing");

} // namespace

TaroFileListing::TaroFileListing() = default;

TaroFileListing::~TaroFileListing()
{
    std::shared_ptr<TaroFileListingWorker> worker;
    {
        QWriteLocker locker(&m_lock);
        worker = std::move(m_worker);
    }
    if (worker) {
        worker->abort();
        worker->wait();
    }
}

void TaroFileListing::listFolder(const TaroFolderPath &root, const TaroFolderPath &first,
    const QStringList &nameFilters, int sortFlags, bool recursive, bool shuffled)
{
    start(root.virtualPath(), QStringList { root.virtualPath() }, QStringList { root.realPath() },
        first.isNull() ? QString() : first.virtualPath(), first.realPath(), nameFilters, sortFlags,
        recursive, shuffled);
}

void TaroFileListing::listBindings(const QList<TaroFolderBinding> &bindings,
    const QStringList &nameFilters, int sortFlags, bool recursive, bool shuffled)
{
    QStringList roots;
    QStringList rootPaths;
    for (const TaroFolderBinding &binding : bindings) {
        // A shared folder that went away (an unplugged drive, a removed folder) would only be
        // missing from the list; the owner learns why from the log.
        const QString problem = TaroFileRegistry::folderProblem(binding.realPath());
        if (!problem.isEmpty()) {
            taroLog(kTag, TaroLogWarning,
                QStringLiteral("shared folder %1 skipped : %2 : %3")
                    .arg(binding.name(), binding.realPath(), problem));
            continue;
        }
        roots << binding.virtualPath();
        rootPaths << binding.realPath();
    }
    start(kRootPath, roots, rootPaths, QString(), QString(), nameFilters, sortFlags, recursive,
        shuffled);
}

void TaroFileListing::start(const QString &path, const QStringList &roots,
    const QStringList &rootPaths, const QString &firstPath, const QString &firstRealPath,
    const QStringList &nameFilters, int sortFlags, bool recursive, bool shuffled)
{
    QWriteLocker locker(&m_lock);
    // The previous worker ends first; nothing of its listing may come back.
    while (m_worker) {
        std::shared_ptr<TaroFileListingWorker> previous = std::move(m_worker);
        locker.unlock();
        previous->abort();
        previous->wait();
        previous.reset();
        locker.relock();
    }
    m_folders.clear();
    m_items.clear();
    m_removed.clear();
    m_path = path;
    m_nameFilters = nameFilters;
    m_stale = true;
    m_recursive = recursive;
    m_sortFlags = sortFlags;
    m_shuffled = shuffled;

    // The folder being played is there at once, so the first step finds its neighbours.
    if (!firstPath.isEmpty() && !firstRealPath.isEmpty()) {
        const QStringList names = QDir(firstRealPath)
                                      .entryList(nameFilters, QDir::Files | QDir::Readable,
                                          QDir::SortFlags(sortFlags) | QDir::LocaleAware);
        QStringList files;
        files.reserve(names.size());
        for (const QString &name : names)
            files << firstPath + QLatin1Char('/') + name;
        m_folders.insert(firstPath, files);
    }

    m_worker = std::make_shared<TaroFileListingWorker>(
        this, roots, rootPaths, nameFilters, sortFlags, recursive, m_gate);
    m_worker->start();
    // A head start, with the lock free so the worker can hand its folders over meanwhile (held,
    // the wait always ran its full length and gained nothing).
    const std::shared_ptr<TaroFileListingWorker> worker = m_worker;
    locker.unlock();
    worker->wait(QDeadlineTimer(kStartWaitMs));
}

void TaroFileListing::addFolder(
    TaroFileListingWorker *worker, const QString &folderPath, const QStringList &files)
{
    if (files.isEmpty())
        return;
    QWriteLocker locker(&m_lock);
    if (m_worker.get() != worker)
        return;
    // A track dropped meanwhile (an unplayable one a move passed over) stays out: the folder
    // listed at the start holds it no more, and neither does this later listing of it.
    QStringList kept = files;
    if (!m_removed.isEmpty())
        kept.erase(std::remove_if(kept.begin(), kept.end(),
                       [this](const QString &file) { return m_removed.contains(file); }),
            kept.end());
    m_folders.insert(folderPath, kept);
    m_stale = true;
}

QStringList TaroFileListing::items()
{
    {
        QReadLocker locker(&m_lock);
        if (!m_stale)
            return m_items;
    }
    QWriteLocker locker(&m_lock);
    if (m_stale) {
        m_items.clear();
        for (auto it = m_folders.cbegin(); it != m_folders.cend(); ++it)
            m_items += it.value();
        const int n = m_items.size();
        if (m_shuffled && n > 0) {
            // Each client gets its own order, so no shared fixed seed.
            QRandomGenerator *random = QRandomGenerator::global();
            for (int i = 0; i < n; ++i)
                m_items.swapItemsAt(i, int(random->bounded(quint32(n))));
        }
        m_stale = false;
    }
    return m_items;
}

QStringList TaroFileListing::waitItems(int ms)
{
    std::shared_ptr<TaroFileListingWorker> worker;
    {
        QReadLocker locker(&m_lock);
        worker = m_worker;
    }
    if (worker && worker->isRunning())
        worker->wait(QDeadlineTimer(ms));
    return items();
}

QString TaroFileListing::path() const
{
    QReadLocker locker(&m_lock);
    return m_path;
}

bool TaroFileListing::isRecursive() const
{
    QReadLocker locker(&m_lock);
    return m_recursive;
}

int TaroFileListing::sortFlags() const
{
    QReadLocker locker(&m_lock);
    return m_sortFlags;
}

void TaroFileListing::setShuffled(bool shuffled)
{
    QWriteLocker locker(&m_lock);
    if (m_shuffled != shuffled)
        m_stale = true;
    m_shuffled = shuffled;
}

int TaroFileListing::count() const
{
    QReadLocker locker(&m_lock);
    return m_items.size();
}

bool TaroFileListing::itemAt(int index, TaroPlayListItem &out)
{
    QStringList list = items();
    // A client may name a position the background listing has not reached yet.
    if (index >= list.size())
        list = waitItems(kStepWaitMs);
    if (index < 0 || index >= list.size())
        return false;
    out.index = index;
    out.count = list.size();
    out.path = list.at(index);
    return true;
}

bool TaroFileListing::step(int step, const QString &path, bool isFolder, TaroPlayListItem &out)
{
    QStringList list = items();
    int n = -1;
    if (isFolder) {
        const QString prefix = path + QLatin1Char('/');
        for (int i = 0; i < list.size() && n < 0; ++i) {
            if (list.at(i).startsWith(prefix))
                n = i;
        }
    } else {
        n = list.indexOf(path);
    }
    if (n >= 0) {
        switch (step) {
        case TaroPlayListPrevious:
            if (n > 0) {
                --n;
            } else {
                list = waitItems(kStepWaitMs);
                n = list.indexOf(path) - 1;
                if (n < 0)
                    n = list.size() - 1;
            }
            break;
        case TaroPlayListNext:
            ++n;
            if (n >= list.size()) {
                list = waitItems(kStepWaitMs);
                n = list.indexOf(path) + 1;
                if (n >= list.size())
                    n = 0;
            }
            break;
        case TaroPlayListFirst:
            n = 0;
            break;
        case TaroPlayListLast:
            list = waitItems(kStepWaitMs);
            n = list.size() - 1;
            break;
        default:
            break;
        }
    }
    // Also when the list emptied while a step waited for the worker.
    if (n < 0 || n >= list.size()) {
        out.index = -1;
        out.count = list.size();
        out.path = path;
        return false;
    }
    out.index = n;
    out.count = list.size();
    out.path = list.at(n);
    return true;
}

bool TaroFileListing::isListing() const
{
    QReadLocker locker(&m_lock);
    return m_worker && m_worker->isRunning();
}

void TaroFileListing::setFolderGate(FolderGate gate)
{
    QWriteLocker locker(&m_lock);
    m_gate = std::move(gate);
}

void TaroFileListing::removeItem(const QString &path)
{
    QWriteLocker locker(&m_lock);
    m_removed.insert(path);
    m_items.removeOne(path);
    const QString folder = path.left(path.lastIndexOf(QLatin1Char('/')));
    auto it = m_folders.find(folder);
    if (it != m_folders.end())
        it.value().removeOne(path);
}
