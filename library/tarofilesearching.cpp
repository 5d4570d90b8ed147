#include "library/tarofilesearching.h"

#include "library/tarofilesearchingworker.h"
#include "library/tarofolderbinding.h"
#include "library/tarofolderpath.h"

#include <QDeadlineTimer>
#include <QRegularExpression>

namespace {

// A worker with this many results pending waits until some are taken.
constexpr int kHandOffLimit = 100;
constexpr int kHandOffWaitMs = 600000;
// How long a start gives the walk before it returns to the caller.
constexpr int kStartWaitMs = 500;
// How long a taker waits for a running walk that has nothing pending yet.
constexpr int kTakeWaitMs = 1000;

const QString kRootPath = QStringLiteral("/");

} // namespace

TaroFileSearching::TaroFileSearching() = default;

TaroFileSearching::~TaroFileSearching()
{
    stop();
}

QString TaroFileSearching::patternExpression(const QString &pattern)
{
    QString text = pattern;
    if (!text.contains(QLatin1Char('*')) && !text.contains(QLatin1Char('?')))
        text = QLatin1Char('*') + text + QLatin1Char('*');
    // Escaping first leaves only the wildcards to turn back into expression syntax.
    text = QRegularExpression::escape(text);
    text.replace(QLatin1String("\\*"), QLatin1String(".*"));
    text.replace(QLatin1String("\\?"), QLatin1String(".?"));
    return QLatin1Char('^') + text + QLatin1Char('$');
}

void TaroFileSearching::searchFolder(
    const TaroFolderPath &folder, const QString &pattern, const QStringList &nameFilters)
{
    start(folder.virtualPath(), QStringList { folder.virtualPath() },
        QStringList { folder.realPath() }, pattern, nameFilters);
}

void TaroFileSearching::searchBindings(const QList<TaroFolderBinding> &bindings,
    const QString &pattern, const QStringList &nameFilters)
{
    QStringList roots;
    QStringList rootPaths;
    for (const TaroFolderBinding &binding : bindings) {
        roots << binding.virtualPath();
        rootPaths << binding.realPath();
    }
    start(kRootPath, roots, rootPaths, pattern, nameFilters);
}

void TaroFileSearching::start(const QString &path, const QStringList &roots,
    const QStringList &rootPaths, const QString &pattern, const QStringList &nameFilters)
{
    stop();
    QWriteLocker locker(&m_lock);
    // Another thread may have started a search since the stop; that one ends too.
    while (m_worker) {
        std::shared_ptr<TaroFileSearchingWorker> other = std::move(m_worker);
        other->abort();
        m_handOff.wakeAll();
        locker.unlock();
        other->wait();
        other.reset();
        locker.relock();
    }
    m_path = path;
    m_pattern = pattern;
    m_nameFilters = nameFilters;
    m_results.clear();
    const QRegularExpression expression(
        patternExpression(pattern), QRegularExpression::CaseInsensitiveOption);
    m_worker = std::make_shared<TaroFileSearchingWorker>(
        this, roots, rootPaths, expression, nameFilters, path == kRootPath);
    m_worker->start();
    // A head start for the first take; the worker's first non-empty hand-off waits for this.
    m_worker->wait(QDeadlineTimer(kStartWaitMs));
}

bool TaroFileSearching::deliver(TaroFileSearchingWorker *worker, const QStringList &batch)
{
    if (batch.isEmpty())
        return true;
    QWriteLocker locker(&m_lock);
    if (m_worker.get() != worker)
        return false;
    m_results += batch;
    if (m_results.size() < kHandOffLimit)
        return true;
    const bool woken = m_handOff.wait(&m_lock, QDeadlineTimer(kHandOffWaitMs));
    return woken && m_worker.get() == worker && !worker->isAborted();
}

QStringList TaroFileSearching::takeResults(int n)
{
    if (n <= 0)
        return QStringList();
    QWriteLocker locker(&m_lock);
    if (m_results.isEmpty() && m_worker && m_worker->isRunning()) {
        const std::shared_ptr<TaroFileSearchingWorker> worker = m_worker;
        locker.unlock();
        worker->wait(QDeadlineTimer(kTakeWaitMs));
        locker.relock();
    }
    if (m_results.isEmpty())
        return QStringList();
    QStringList taken;
    if (n < m_results.size()) {
        taken = m_results.mid(0, n);
        m_results.erase(m_results.begin(), m_results.begin() + n);
    } else {
        taken.swap(m_results);
    }
    m_handOff.wakeAll();
    return taken;
}

bool TaroFileSearching::hasMore() const
{
    QReadLocker locker(&m_lock);
    return !m_results.isEmpty() || (m_worker && m_worker->isRunning());
}

QString TaroFileSearching::path() const
{
    QReadLocker locker(&m_lock);
    return m_path;
}

QString TaroFileSearching::pattern() const
{
    QReadLocker locker(&m_lock);
    return m_pattern;
}

void TaroFileSearching::stop()
{
    std::shared_ptr<TaroFileSearchingWorker> worker;
    {
        QWriteLocker locker(&m_lock);
        worker = std::move(m_worker);
        // Aborted before it is woken, a worker waiting in the hand-off ends at once.
        if (worker)
            worker->abort();
        m_handOff.wakeAll();
    }
    if (worker)
        worker->wait();
}
