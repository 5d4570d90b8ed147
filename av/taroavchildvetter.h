#ifndef TAROAVCHILDVETTER_H
#define TAROAVCHILDVETTER_H

#include "av/taroavverdictstore.h"
#include "av/taroavvetqueue.h"
#include "av/taroavvetter.h"
#include "platform/tarofilestamp.h"
#include "platform/tarolimitedchild.h"

#include <QHash>
#include <QMutex>
#include <QStringList>
#include <QWaitCondition>

class TaroForkServer;

#include <deque>
#include <functional>
#include <memory>

// Vets a file by opening, probing, seeking and reading it first in a child process (forked by
// this program in its vetting mode, started once, which runs the same demuxer with the same
// bounds; or a program started for the file, for tests' stand-ins) under an
// address-space limit, a CPU limit and a wall deadline, killed when no one waits for it any
// more or the process stops. What is no regular file is refused without a child: nothing may
// open it. The verdict is kept by path and the file's stamp (size, times, device and inode),
// in memory and in the store the program hands in, so a file is vetted once until it changes
// or is replaced; requests for a file being vetted wait for that one child; only so many
// children run at once, sized to the machine's memory, the others wait their turn, given
// fairly between owners (TaroAvVetQueue), a vetting that works long giving its place to new
// ones, and only an owner with far more requests under way than any client sends is turned
// away (Busy), which fails the opening as a refusal does. A thread that waits or runs a child lends itself to the pool that
// serves it meanwhile (TaroLongWait). Any thread.
class TaroAvChildVetter : public TaroAvVetter
{
public:
    // The child's exit statuses: what the parent counts as passed, and a file the demuxer
    // refused (any other end is a bound that cut it, or a crash: both fail the file).
    static constexpr int kExitPassed = 0;
    static constexpr int kExitRefused = 2;
    // The file could not be opened for reading at all: a matter of its permissions, which
    // change without its size or time, so that verdict is never stored.
    static constexpr int kExitUnreadable = 4;
    // After the vetting mode's switch: the program serves as the fork server (serve()).
    static constexpr char kServeSwitch[] = "-serve";

    // What the machine's memory allows: children at once, and what each may map.
    struct Sizing
    {
        int children = 0;
        qint64 addressSpaceBytes = 0;
        bool operator==(const Sizing &other) const
        {
            return children == other.children && addressSpaceBytes == other.addressSpaceBytes;
        }
    };

    // Runs `program` with `arguments` followed by the file's absolute path, as many children at
    // once as the memory this process may use allows (usableMemoryBytes()), or `places`.
    TaroAvChildVetter(const QString &program, const QStringList &arguments);
    TaroAvChildVetter(const QString &program, const QStringList &arguments, int places);
    ~TaroAvChildVetter() override;

    Verdict vet(const QString &path, const std::function<bool()> &stopped, QString *why) override;

    // Where verdicts last beyond this process: looked for there after memory, kept there
    // but for Undecided ones. Null keeps them in memory only.
    void setStore(const std::shared_ptr<TaroAvVerdictStore> &store);

    // The sizing for a machine whose usable memory is `memoryBytes` (0: unknown).
    static Sizing sizingFor(qint64 memoryBytes);
    // Replaces the memory figure the children are sized by (tests give a small machine); null
    // reads the machine again. Children started later follow it.
    void setMemoryFact(const std::function<qint64()> &usableMemory);
    Sizing sizing() const;

    // The bounds a child runs under now, and the environment it gets for them.
    TaroLimitedChild::Limits limits() const;
    static QStringList childEnvironment();

    // Vets each file in a child forked by one server, this program in its vetting mode started
    // once (serve()), its libraries loaded and its media engine set up: no program is started
    // per file, each child costs a fork. Off at first: `program` is then run for each file.
    void setForkServer(bool forkServer);

    // Files given to a child so far, and those of them that gave their place up to a new file
    // (their files got another child later).
    int childrenStarted() const;
    int childrenGivenUp() const;
    // Programs started so far: the servers, or one per file without a server.
    int programsStarted() const;
    // Child processes that vetted files so far: a child of the server vets several one after
    // the other; without a server, one program per file.
    int childProcesses() const;
    // The server running now (0: none).
    qint64 serverProcess() const;
    // Who runs the next child, and who is turned away.
    const TaroAvVetQueue &queue() const { return m_queue; }

    // The child's side, in this program's vetting mode: opens `path` as this process would
    // (same demuxer, same read and CPU bounds), reads its tracks, seeks halfway and reads its
    // first packets, and returns the exit status. Logs its refusal to standard error.
    static int vetHere(const QString &path);
    // The server's side, in this program's vetting mode: takes the files to vet on standard
    // input, each vetted as vetHere() does in a child of its own. Returns the exit status.
    static int serve();

private:
    struct Kept
    {
        TaroFileStamp stamp;
        Verdict verdict = Undecided;
        QString why;
    };
    struct Vetting
    {
        TaroFileStamp stamp;
        int waiters = 0; // besides the thread that runs the child; guarded by m_mutex
        bool done = false; // guarded by m_mutex
        Verdict verdict = Undecided; // guarded by m_mutex
        QString why; // guarded by m_mutex
        bool lasting = false; // the verdict is one to store; guarded by m_mutex
    };

    // vet() for a request let in: waits for the vetting of `key` under way, or runs it.
    Verdict vetEntered(const QString &key, const TaroFileStamp &stamp, const QString &owner,
        const std::function<bool()> &stopped, QString *why);
    // Runs the child for `vetting` in a place taken for `owner`; called with m_mutex held,
    // returns with it held.
    void runChild(const QString &path, const QString &owner, Vetting &vetting,
        const std::function<bool()> &stopped, QMutexLocker &lock);
    // The verdict kept in memory for `key` as it is now; false when there is none.
    bool knownVerdict(
        const QString &key, const TaroFileStamp &stamp, Verdict *verdict, QString *why) const;
    void keep(const QString &path, const Kept &kept);
    const QString m_program;
    const QStringList m_arguments;
    mutable QMutex m_mutex;
    QWaitCondition m_changed; // a vetting ended; with m_mutex
    Sizing m_sizing; // guarded by m_mutex
    TaroLimitedChild::Limits m_limits; // follows m_sizing; guarded by m_mutex
    int m_fixedPlaces = 0; // 0: the sizing's children; set once
    std::shared_ptr<TaroAvVerdictStore> m_store; // guarded by m_mutex
    QHash<QString, Kept> m_kept; // by absolute path; guarded by m_mutex
    std::deque<QString> m_keptOrder; // oldest first, to drop past the cap; guarded by m_mutex
    QHash<QString, std::shared_ptr<Vetting>> m_vetting; // under way; guarded by m_mutex
    int m_started = 0; // guarded by m_mutex
    int m_programs = 0; // per-file programs started; guarded by m_mutex
    std::shared_ptr<TaroForkServer> m_server; // null: a program per file; guarded by m_mutex
    int m_givenUp = 0; // guarded by m_mutex
    TaroAvVetQueue m_queue; // locked on its own, never while m_mutex is held
};

#endif // TAROAVCHILDVETTER_H
