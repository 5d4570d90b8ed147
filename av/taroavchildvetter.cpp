#include "av/taroavchildvetter.h"

#include "av/taroavengine.h"
#include "av/taroavinput.h"
#include "core/tarologger.h"
#include "core/tarolongwait.h"
#include "core/taroownerscope.h"
#include "platform/taroforkserver.h"
#include "platform/taromemory.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <csignal>
#include <cstdio>
#include <cstring>

#include <sys/resource.h>

namespace {

const QByteArray kTag("av-vet");

constexpr qint64 kMiB = 1024 * 1024;
// What a child may map at most. Its program and libraries take some 215 MB of address space
// before it reads anything (a Release build, measured); ordinary files take far less than the
// rest to open, probe and seek (see kVetResidentBytes), each allocation below FFmpeg's 160 MiB.
// The header shapes that size work from counts take gigabytes, and are cut here.
constexpr qint64 kVetAddressSpaceBytes = 1280 * kMiB;
// The least a child is given however little memory the machine has: room for what ordinary
// files map (VmPeak measured: a Matroska with twenty 2 MB fonts 333 MiB, the child's program
// included) and for one of FFmpeg's largest allocations above that, which an opening near the
// limit is refused for (cameNearAddressLimit).
constexpr qint64 kVetLeastAddressSpaceBytes = 768 * kMiB;
// The children together may map this part of the memory the process may use (1 / divisor):
// a refused child holds most of what it may map before its bound ends it, and the rest is the
// daemon's, for its sessions, and the system's.
constexpr qint64 kVetMemoryShareDivisor = 2;
// A sanitized child maps terabytes of shadow memory, so the address-space limit can't bound it:
// its resident size does instead (the sanitizer's own watch), with room for the shadow and
// redzones.
constexpr int kVetSanitizedResidentMiB = 1280;
// The CPU time the child may use: an in-process opening is cut at 8 s of its thread's CPU, and
// the seek and first reads that follow take moments on any ordinary file. The quadratic work
// a header can ask for without reading (cue points inserted out of order) ends here.
constexpr int kVetCpuSeconds = 10;
// From the child's start to its verdict, for a child that waits instead of working (a disk or
// network share that hangs): a file can't make it wait, its CPU and memory are bounded, and it
// is ended as soon as no client waits for it. Ten CPU seconds may take minutes on a machine
// running everything at once, so the deadline is far beyond them. Past it the request is
// refused and the file vetted again next time.
constexpr qint64 kVetWallMilliseconds = 300000;
// What the child may have held at its peak and still pass: the daemon opens a file that passed
// as the child did, taking as much, perhaps several times at once. Ordinary files take far less
// (measured: a six-hour MP4 70 MB, a Matroska with twenty 2 MB fonts 170 MB, the child's own
// 40 MB included); an opening that met the address-space limit and went on without what it
// could not allocate took more. The child's own peak: from its exec on, never the daemon's.
constexpr qint64 kVetResidentBytes = 384 * kMiB;
// The same for a sanitized child, whose shadow memory and redzones take two to three times as
// much (measured: a 1080p MP4 151 MB, the Matroska with twenty fonts 365 MB); below its hard
// limit, which ends it.
constexpr qint64 kVetSanitizedResidentBytes = 896 * kMiB;
// Children at once on a machine with memory to spare; more wait for a place. Each may take the
// bounds above; fewer run where the machine's memory can't hold that many (sizingFor).
constexpr int kMaxChildren = 4;
// Verdicts kept; the oldest go first past this, to be vetted again when asked for.
constexpr int kMaxKeptVerdicts = 100000;
// Packets the child reads after its seek: what a stream's start asks of the demuxer (new
// programs and streams of a transport stream appear then) without reading the file through.
constexpr int kVetPackets = 256;
// The child's log lines kept for the reason of its refusal.
constexpr int kVetOutputBytes = 4096;
// The child's end when its opening went past the bounds without being ended by them.
constexpr int kExitOverBounds = 3;
// The line the child ends its output with: the high-water mark of its own resident size in KiB,
// which only it can read at its very end (its parent looks only now and then).
constexpr char kPeakReport[] = "av-vet-peak-kib:";
// The CPU time ordinary files take the child at most (measured: 1.33 s for a ten-hour MP3,
// whose seek reads from the start; most take a tenth of it). A vetting past it while a file
// that has not run yet waits gives its place up and runs again later, so that a few slow
// files, or many from many addresses, never hold every place for their whole CPU bound.
constexpr qint64 kFreshCpuMilliseconds = 1500;
// The same for a sanitized child, whose work takes two to three times the CPU.
constexpr qint64 kFreshSanitizedCpuMilliseconds = 4500;
// The files a child vets one after the other at most, each under its own CPU bound and
// high-water mark: past the first, a file costs its probe without the fork, the faults of the
// pages a fresh copy touches again and its end (measured: some 25 ms of CPU for a small file in
// a child of its own). A refusal ends the child, and so does what a file leaves behind
// (TaroForkServer), so the count only bounds what one child may gather.
constexpr int kVetFilesPerChild = 64;
// The child logs its refusal on standard error, whence the parent takes the reason.
class ChildLogger : public TaroLogger
{
public:
    void log(const QByteArray &tag, TaroLogLevel level, const QByteArray &message) override
    {
        if (level < TaroLogWarning)
            return;
        std::fprintf(stderr, "%s: %s\n", tag.constData(), message.constData());
        std::fflush(stderr);
    }
};

// The options variable of the sanitizer this program was built with (its child is the same
// program), empty without one.
// gcc defines __SANITIZE_*__, clang tells through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define TARO_ADDRESS_SANITIZER 1
#elif defined(__SANITIZE_THREAD__)
#define TARO_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARO_ADDRESS_SANITIZER 1
#elif __has_feature(thread_sanitizer)
#define TARO_THREAD_SANITIZER 1
#endif
#endif

const char *sanitizerOptions()
{
#if defined(TARO_ADDRESS_SANITIZER)
    return "ASAN_OPTIONS";
#elif defined(TARO_THREAD_SANITIZER)
    return "TSAN_OPTIONS";
#else
    return "";
#endif
}

bool sanitized()
{
    return *sanitizerOptions() != 0;
}

// A field of /proc/self/status in bytes ("VmPeak"), -1 when unreadable.
qint64 statusBytes(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray name = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(name))
            return line.mid(name.size()).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

// (A child that vets files one after the other ends at its first refusal: the files it passed
// before stayed below this, so its peak past it is the present file's.)
// FFmpeg takes a failed allocation as a part it leaves out (an index, a track) and goes on, so
// an opening that met the address-space limit may end looking well: past this close to it,
// one of FFmpeg's allocations may have failed, and the file would cost the daemon as much.
bool cameNearAddressLimit(QString *why)
{
    struct rlimit limit;
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return false;
    const qint64 peak = statusBytes("VmPeak");
    const qint64 room = qint64(limit.rlim_cur) - qint64(kFfmpegAllocationLimit);
    if (peak < room)
        return false;
    *why = QStringLiteral("its opening mapped %1 MiB, near its %2 MiB of address space")
               .arg(peak / (1024 * 1024))
               .arg(qint64(limit.rlim_cur) / (1024 * 1024));
    return true;
}

// The last line the child wrote that says something.
QString lastWords(const QByteArray &output)
{
    const QList<QByteArray> lines = output.trimmed().split('\n');
    for (auto line = lines.crbegin(); line != lines.crend(); ++line) {
        const QByteArray text = line->trimmed();
        if (!text.isEmpty() && !text.startsWith(kPeakReport))
            return QString::fromUtf8(text);
    }
    return QString();
}

// The peak the child reported at its end, in KiB; -1 when it did not get there.
qint64 reportedPeakKiB(const QByteArray &output)
{
    const QList<QByteArray> lines = output.split('\n');
    for (auto line = lines.crbegin(); line != lines.crend(); ++line) {
        if (!line->startsWith(kPeakReport))
            continue;
        bool ok = false;
        const qint64 kib = line->mid(int(sizeof kPeakReport) - 1).trimmed().toLongLong(&ok);
        return ok && kib >= 0 ? kib : -1;
    }
    return -1;
}

QString signalName(int signal)
{
    switch (signal) {
    case SIGKILL:
        return QStringLiteral("SIGKILL");
    case SIGXCPU:
        return QStringLiteral("SIGXCPU");
    case SIGSEGV:
        return QStringLiteral("SIGSEGV");
    case SIGABRT:
        return QStringLiteral("SIGABRT");
    case SIGBUS:
        return QStringLiteral("SIGBUS");
    default:
        return QStringLiteral("signal %1").arg(signal);
    }
}

qint64 residentBound()
{
    return sanitized() ? kVetSanitizedResidentBytes : kVetResidentBytes;
}

QString figures(const TaroLimitedChild::Result &result, qint64 peakKiB)
{
    return QStringLiteral("%1 s, %2 s of CPU, %3 MB resident")
        .arg(result.wallMilliseconds / 1000.0, 0, 'f', 2)
        .arg(result.cpuMilliseconds / 1000.0, 0, 'f', 2)
        .arg(peakKiB / 1024);
}

} // namespace

TaroAvChildVetter::TaroAvChildVetter(const QString &program, const QStringList &arguments)
    : TaroAvChildVetter(program, arguments, 0)
{
}

TaroAvChildVetter::TaroAvChildVetter(
    const QString &program, const QStringList &arguments, int places)
    : m_program(program)
    , m_arguments(arguments)
    , m_fixedPlaces(qMax(0, places))
    , m_queue(qMax(1, places))
{
    setMemoryFact(nullptr);
}

TaroAvChildVetter::~TaroAvChildVetter() = default;

void TaroAvChildVetter::setForkServer(bool forkServer)
{
    std::shared_ptr<TaroForkServer> server;
    if (forkServer) {
        server = std::make_shared<TaroForkServer>(m_program,
            QStringList(m_arguments) << QLatin1String(kServeSwitch), childEnvironment());
        server->setRequestsPerChild(kVetFilesPerChild);
    }
    QMutexLocker lock(&m_mutex);
    std::swap(m_server, server);
    lock.unlock();
    // A server dropped here ends with its children once no vetting uses it.
}

int TaroAvChildVetter::programsStarted() const
{
    QMutexLocker lock(&m_mutex);
    return m_programs + (m_server ? m_server->serversStarted() : 0);
}

int TaroAvChildVetter::childProcesses() const
{
    QMutexLocker lock(&m_mutex);
    return m_programs + (m_server ? m_server->childrenForked() : 0);
}

qint64 TaroAvChildVetter::serverProcess() const
{
    QMutexLocker lock(&m_mutex);
    return m_server ? m_server->serverProcess() : 0;
}

TaroAvChildVetter::Sizing TaroAvChildVetter::sizingFor(qint64 memoryBytes)
{
    // A machine that does not tell its memory may be a small one: one child of the least
    // size, as there, rather than four that could take all of it.
    if (memoryBytes <= 0)
        return Sizing { 1, kVetLeastAddressSpaceBytes };
    const qint64 share = memoryBytes / kVetMemoryShareDivisor;
    const int children = int(qBound<qint64>(1, share / kVetLeastAddressSpaceBytes, kMaxChildren));
    const qint64 each = qBound(kVetLeastAddressSpaceBytes, share / children, kVetAddressSpaceBytes);
    return Sizing { children, each / kMiB * kMiB };
}

void TaroAvChildVetter::setMemoryFact(const std::function<qint64()> &usableMemory)
{
    const qint64 memory = usableMemory ? usableMemory() : usableMemoryBytes();
    const Sizing sizing = sizingFor(memory);
    TaroLimitedChild::Limits limits;
    limits.addressSpaceBytes = sanitized() ? 0 : sizing.addressSpaceBytes;
    limits.cpuSeconds = kVetCpuSeconds;
    limits.wallMilliseconds = kVetWallMilliseconds;
    limits.outputBytes = kVetOutputBytes;
    limits.residentBytes = sanitized() ? qint64(kVetSanitizedResidentMiB) * kMiB : 0;
    QMutexLocker lock(&m_mutex);
    m_sizing = sizing;
    m_limits = limits;
    const int places = m_fixedPlaces > 0 ? m_fixedPlaces : sizing.children;
    lock.unlock();
    // A larger machine's places are free at once.
    m_queue.setPlaces(places);
}

TaroAvChildVetter::Sizing TaroAvChildVetter::sizing() const
{
    QMutexLocker lock(&m_mutex);
    return m_sizing;
}

TaroLimitedChild::Limits TaroAvChildVetter::limits() const
{
    QMutexLocker lock(&m_mutex);
    return m_limits;
}

QStringList TaroAvChildVetter::childEnvironment()
{
    // Two arenas: glibc's per-thread arenas reserve 64 MB of address space each.
    QStringList environment { QStringLiteral("MALLOC_ARENA_MAX=2") };
    if (sanitized()) {
        const char *variable = sanitizerOptions();
        QByteArray options = qgetenv(variable);
        if (!options.isEmpty())
            options += ':';
        // An allocation that fails returns null as FFmpeg expects, a leak report at its exit
        // would change its status. The resident bound is the parent's (Limits::residentBytes):
        // the sanitizer's own would run a thread, and a fork server must have none.
        options += "allocator_may_return_null=1:detect_leaks=0";
        if (qstrcmp(variable, "ASAN_OPTIONS") == 0)
            options += ":quarantine_size_mb=16";
        environment << QString::fromLatin1(QByteArray(variable) + '=' + options);
    }
    return environment;
}

void TaroAvChildVetter::setStore(const std::shared_ptr<TaroAvVerdictStore> &store)
{
    QMutexLocker lock(&m_mutex);
    m_store = store;
}

int TaroAvChildVetter::childrenStarted() const
{
    QMutexLocker lock(&m_mutex);
    return m_started;
}

int TaroAvChildVetter::childrenGivenUp() const
{
    QMutexLocker lock(&m_mutex);
    return m_givenUp;
}

TaroAvVetter::Verdict TaroAvChildVetter::vet(
    const QString &path, const std::function<bool()> &stopped, QString *why)
{
    const QString key = QFileInfo(path).absoluteFilePath();
    TaroFileStamp stamp;
    QString error;
    if (!TaroFileStamp::read(key, &stamp, &error)) {
        if (why)
            *why = QStringLiteral("it can't be read: %1").arg(error);
        return Failed;
    }
    // A FIFO's opening waits for a writer, a device's reads never end: nothing opens them, a
    // child no more than the daemon. No verdict is kept, there are no bytes to key it by.
    if (stamp.kind != TaroFileStamp::Regular) {
        if (why)
            *why = QStringLiteral("it is %1, not a regular file")
                       .arg(TaroFileStamp::kindName(stamp.kind));
        return Failed;
    }
    {
        QMutexLocker lock(&m_mutex);
        Verdict kept = Undecided;
        if (knownVerdict(key, stamp, &kept, why))
            return kept;
    }

    // Whoever asks waits in a line of its own; only a flood far past any client's is refused.
    const QString owner = TaroOwnerScope::current();
    if (!m_queue.enter(owner, key)) {
        if (why)
            *why = QStringLiteral("its owner has as many requests in vetting as one may");
        return Busy;
    }
    // From here on this thread waits for children: the pool that serves it may use it
    // meanwhile, so that other clients are answered.
    const TaroLongWait lend;
    const Verdict verdict = vetEntered(key, stamp, owner, stopped, why);
    m_queue.leave(owner, key);
    return verdict;
}

TaroAvVetter::Verdict TaroAvChildVetter::vetEntered(const QString &key, const TaroFileStamp &stamp,
    const QString &owner, const std::function<bool()> &stopped, QString *why)
{
    QMutexLocker lock(&m_mutex);
    for (;;) {
        Verdict kept = Undecided;
        if (knownVerdict(key, stamp, &kept, why))
            return kept;
        const std::shared_ptr<Vetting> under = m_vetting.value(key);
        if (!under) {
            auto vetting = std::make_shared<Vetting>();
            vetting->stamp = stamp;
            m_vetting.insert(key, vetting);
            // Requests for it meanwhile wait for this one, whether the store knows it or not.
            const std::shared_ptr<TaroAvVerdictStore> store = m_store;
            lock.unlock();
            TaroAvVerdictStore::Entry stored;
            const bool known = store && store->find(key, &stored) && stored.size == stamp.size
                && stored.modified == stamp.modified && stored.device == stamp.device
                && stored.inode == stamp.inode && stored.changed == stamp.changed;
            lock.relock();
            if (known) {
                vetting->verdict = stored.passed ? Passed : Failed;
                vetting->why = stored.why;
            } else {
                runChild(key, owner, *vetting, stopped, lock);
            }
            if (vetting->verdict != Undecided)
                keep(key, Kept { stamp, vetting->verdict, vetting->why });
            m_vetting.remove(key);
            vetting->done = true;
            m_changed.wakeAll();
            const Verdict verdict = vetting->verdict;
            const QString said = vetting->why;
            // The store of now: the program takes it away before it goes.
            const std::shared_ptr<TaroAvVerdictStore> keeper
                = !known && vetting->lasting ? m_store : nullptr;
            lock.unlock();
            if (keeper) {
                TaroAvVerdictStore::Entry entry;
                entry.size = stamp.size;
                entry.modified = stamp.modified;
                entry.device = stamp.device;
                entry.inode = stamp.inode;
                entry.changed = stamp.changed;
                entry.passed = verdict == Passed;
                entry.why = said;
                keeper->keep(key, entry);
            }
            if (why)
                *why = said;
            return verdict;
        }
        // Another request's child vets it: its verdict is ours too, when it is of this file.
        ++under->waiters;
        while (!under->done) {
            // The check may take locks of its own: never under ours.
            lock.unlock();
            const bool stop = isMediaInputStopped() || (stopped && stopped());
            lock.relock();
            if (stop || under->done)
                break;
            m_changed.wait(&m_mutex, TaroLimitedChild::kCancelPollMilliseconds);
        }
        --under->waiters;
        if (!under->done) {
            if (why)
                *why = QStringLiteral("stopped");
            return Undecided;
        }
        if (under->stamp.sameState(stamp)) {
            if (why)
                *why = under->why;
            return under->verdict;
        }
    }
}

bool TaroAvChildVetter::knownVerdict(
    const QString &key, const TaroFileStamp &stamp, Verdict *verdict, QString *why) const
{
    const auto kept = m_kept.constFind(key);
    if (kept == m_kept.constEnd() || !kept->stamp.sameState(stamp))
        return false;
    *verdict = kept->verdict;
    if (why)
        *why = kept->why;
    return true;
}

void TaroAvChildVetter::runChild(const QString &path, const QString &owner, Vetting &vetting,
    const std::function<bool()> &stopped, QMutexLocker &lock)
{
    // Work no one waits for any more is dropped: this request's client left and no other
    // request of the same file waits, or the process stops.
    auto unwanted = [&] {
        if (isMediaInputStopped())
            return true;
        if (!stopped || !stopped())
            return false;
        QMutexLocker waiting(&m_mutex);
        return vetting.waiters == 0;
    };
    // A vetting that works past what ordinary files take gives its place to one that has not
    // run yet, and runs again, whole, when none waits.
    TaroAvVetQueue::Lane lane = TaroAvVetQueue::Fresh;
    bool yielded = false;
    const qint64 freshCpu = sanitized() ? kFreshSanitizedCpuMilliseconds : kFreshCpuMilliseconds;
    const auto cancelled = [&](const TaroLimitedChild::Progress &progress) {
        if (unwanted())
            return true;
        if (lane == TaroAvVetQueue::Fresh && progress.cpuMilliseconds >= freshCpu
            && !yielded && m_queue.yieldsTo(owner))
            yielded = true;
        return yielded;
    };
    TaroLimitedChild::Result result;
    TaroLimitedChild::Limits limits;
    for (;;) {
        lock.unlock();
        const bool placed = m_queue.acquire(owner, unwanted, lane);
        lock.relock();
        if (!placed) {
            vetting.verdict = Undecided;
            vetting.why = QStringLiteral("stopped");
            return;
        }
        ++m_started;
        limits = m_limits;
        const std::shared_ptr<TaroForkServer> server = m_server;
        if (!server)
            ++m_programs;
        lock.unlock();

        result = server ? server->run(QFile::encodeName(path), limits, cancelled)
                        : TaroLimitedChild::run(m_program, QStringList(m_arguments) << path,
                            childEnvironment(), limits, cancelled);
        if (!yielded || result.outcome != TaroLimitedChild::Cancelled)
            break;
        m_queue.release(owner, lane, true);
        taroLog(kTag, TaroLogInfo,
            QStringLiteral("'%1' gave its place to a new file after %2 ms of CPU: vetted again "
                           "once no new file waits")
                .arg(path)
                .arg(result.cpuMilliseconds));
        lane = TaroAvVetQueue::Slow;
        yielded = false;
        lock.relock();
        ++m_givenUp;
    }
    QString why;
    Verdict verdict = Failed;
    bool lasting = true;
    const QString words = lastWords(result.output);
    // What it said at its end counts every page; a look while it ran is all a child ended at
    // a bound leaves.
    const qint64 peakKiB = qMax(result.peakResidentKiB, reportedPeakKiB(result.output));
    const auto pastBounds = [&](const QString &how) {
        return QStringLiteral("its opening %1 past its bounds (%2 MiB, %3 s of CPU)%4")
            .arg(how)
            .arg(sanitized() ? kVetSanitizedResidentMiB : limits.addressSpaceBytes / kMiB)
            .arg(limits.cpuSeconds)
            .arg(words.isEmpty() ? QString() : QStringLiteral(": ") + words);
    };
    switch (result.outcome) {
    case TaroLimitedChild::Exited:
        if (result.exitCode == kExitPassed && peakKiB * 1024 > residentBound()) {
            why = QStringLiteral("its opening took %1 MiB, past %2 MiB")
                      .arg(peakKiB / 1024)
                      .arg(residentBound() / kMiB);
        } else if (result.exitCode == kExitPassed) {
            verdict = Passed;
        } else if (result.exitCode == kExitRefused || result.exitCode == kExitOverBounds) {
            why = words.isEmpty() ? QStringLiteral("FFmpeg can't read it") : words;
        } else if (result.exitCode == kExitUnreadable) {
            why = words.isEmpty() ? QStringLiteral("it can't be read") : words;
            lasting = false;
        } else {
            why = pastBounds(QStringLiteral("ended with status %1").arg(result.exitCode));
        }
        break;
    case TaroLimitedChild::Signalled:
        why = pastBounds(QStringLiteral("was ended by %1").arg(signalName(result.signal)));
        break;
    case TaroLimitedChild::TimedOut:
        verdict = Undecided;
        why = QStringLiteral("its opening took past %1 s").arg(limits.wallMilliseconds / 1000.0);
        break;
    case TaroLimitedChild::Cancelled:
        verdict = Undecided;
        why = QStringLiteral("stopped");
        break;
    case TaroLimitedChild::NotStarted:
        verdict = Undecided;
        why = QStringLiteral("its opening could not be tried apart");
        break;
    }
    if (verdict == Passed)
        taroLog(kTag, TaroLogVerbose,
            QStringLiteral("'%1' passed: %2").arg(path, figures(result, peakKiB)));
    else if (verdict == Failed)
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("'%1' refused: %2 (%3)").arg(path, why, figures(result, peakKiB)));
    else
        taroLog(kTag, TaroLogInfo,
            QStringLiteral("'%1' not vetted: %2 (%3)").arg(path, why, figures(result, peakKiB)));

    m_queue.release(owner, lane, yielded);
    lock.relock();
    vetting.verdict = verdict;
    vetting.why = why;
    vetting.lasting = verdict != Undecided && lasting;
}

void TaroAvChildVetter::keep(const QString &path, const Kept &kept)
{
    if (!m_kept.contains(path))
        m_keptOrder.push_back(path);
    m_kept.insert(path, kept);
    while (int(m_keptOrder.size()) > kMaxKeptVerdicts) {
        m_kept.remove(m_keptOrder.front());
        m_keptOrder.pop_front();
    }
}

int TaroAvChildVetter::serve()
{
    // What every child would do first, done once: the libraries loaded, FFmpeg set up.
    initMediaInputOnly();
    return TaroForkServer::serve(
        [](const QByteArray &path) { return vetHere(QFile::decodeName(path)); });
}

int TaroAvChildVetter::vetHere(const QString &path)
{
    ChildLogger logger;
    setActiveLogger(&logger);
    initMediaInputOnly();
    int status = kExitPassed;
    // A file this account can't read says nothing of its content, and may be made readable
    // without its size or time changing: told apart, so that its refusal is not stored.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("can't read '%1': %2").arg(path, file.errorString()));
        status = kExitUnreadable;
    }
    file.close();
    if (status == kExitPassed) {
        TaroAvInput input(QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()));
        if (!input.open()) {
            status = kExitRefused;
        } else {
            // What "info" and the first play ask of it: the tracks, the length, a seek (where
            // Matroska reads its cues) and the packets after it.
            input.tracks();
            const double duration = input.duration();
            if (input.openDecoders()) {
                input.seek(duration > 2 ? duration / 2 : 1.0, TaroAvInput::SeekPacket);
                for (int i = 0; i < kVetPackets; ++i) {
                    if (input.readPacket().isNull())
                        break;
                }
            }
        }
    }
    QString why;
    if (status == kExitPassed && cameNearAddressLimit(&why)) {
        taroLog(kTag, TaroLogWarning, why);
        status = kExitOverBounds;
    }
    std::printf("%s %lld\n", kPeakReport, qMax<qint64>(0, statusBytes("VmHWM") / 1024));
    std::fflush(stdout);
    resetActiveLogger(&logger);
    return status;
}
