#ifndef TAROFORKSERVER_H
#define TAROFORKSERVER_H

#include "platform/tarolimitedchild.h"

#include <QByteArray>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QWaitCondition>

#include <functional>
#include <memory>
#include <thread>

// Runs short pieces of work each in a child process without starting a program for each: a
// server (a program started once, its libraries loaded and its set-up done) forks children,
// which set their own address-space and CPU limits, do the work and tell its status. A child
// takes one request, or up to setRequestsPerChild() one after the other (each with its own
// output, CPU bound and resident high-water mark), until one fails, its resident size grew, or
// it waited idle; a child that failed, was ended or was killed is never given another. The caller's thread enforces the wall deadline, the resident bound and the
// cancel check as TaroLimitedChild does, by asking the server to kill the child. The server
// is started when first needed, from a thread of this object's own, so that it dies with this
// process (and its children with it); one that died or stopped answering is killed and started
// again, and the work it had is tried once more. Any thread may run work.
class TaroForkServer
{
public:
    // The server's side: what a child does with the request it was forked for; its return
    // value is the child's exit status.
    using Work = std::function<int(const QByteArray &request)>;

    // How long a server that said it is ready may take to answer a request (its child forked,
    // or reaped once it ended or was told to end) before it counts as hung: a fork and a
    // message, moments even on a loaded machine.
    static constexpr int kAnswerMilliseconds = 10000;
    // How long a server may take to get ready: it loads its libraries and sets up first,
    // which takes seconds on a loaded machine, more in a sanitized build.
    static constexpr int kReadyMilliseconds = 120000;

    // Starts `program` with `arguments`, the environment of this process with `environment`
    // ("NAME=value") added or replacing, as the server; the program must call serve() on its
    // standard input. Nothing is started before the first run().
    TaroForkServer(const QString &program, const QStringList &arguments,
        const QStringList &environment);
    // Ends the server and every child it runs.
    ~TaroForkServer();
    TaroForkServer(const TaroForkServer &) = delete;
    TaroForkServer &operator=(const TaroForkServer &) = delete;

    // Runs `request` in a child of the server under `limits` (its wall deadline counts from
    // now); `cancelled` (may be empty) is asked on the calling thread every
    // TaroLimitedChild::kCancelPollMilliseconds, with the child's CPU and wall time so far. NotStarted when no server could run it.
    TaroLimitedChild::Result run(const QByteArray &request, const TaroLimitedChild::Limits &limits,
        const TaroLimitedChild::CancelCheck &cancelled);

    // Servers started so far (programs run), and the one running now (0: none).
    int serversStarted() const;
    qint64 serverProcess() const;
    // Children forked so far for the requests run.
    int childrenForked() const;
    // Tests: the answer deadline in place of kAnswerMilliseconds.
    void setAnswerMilliseconds(int milliseconds);
    // The most requests a child takes one after the other (1 at first: a child each). Its
    // address space is bounded for all of them at once, its CPU and its high-water mark for
    // each.
    void setRequestsPerChild(int requests);

    // The server's loop, in the program started as the server: takes requests from its
    // standard input until the other end goes, forking a child for each that runs `work`.
    // Must be called while the process has a single thread. Returns the program's exit status.
    static int serve(const Work &work);

private:
    struct Server;
    enum Attempt { Done, ServerFailed };

    // The server running now, started (on the keeper thread) when there is none; null when it
    // can't be started.
    std::shared_ptr<Server> server();
    // `failed` died or hung: killed, and the next run starts another.
    void drop(const std::shared_ptr<Server> &failed);
    Attempt attempt(const Server &server, const QByteArray &request,
        const TaroLimitedChild::Limits &limits, qint64 wallLeft,
        const TaroLimitedChild::CancelCheck &cancelled, TaroLimitedChild::Result *result);
    void keep();

    const QString m_program;
    const QStringList m_arguments;
    const QStringList m_environment;
    mutable QMutex m_mutex;
    QWaitCondition m_changed; // a server was started or failed to; with m_mutex
    std::shared_ptr<Server> m_server; // guarded by m_mutex
    bool m_startWanted = false; // guarded by m_mutex
    int m_startAttempts = 0; // guarded by m_mutex
    int m_started = 0; // guarded by m_mutex
    bool m_quit = false; // guarded by m_mutex
    int m_answerMilliseconds = kAnswerMilliseconds; // guarded by m_mutex
    int m_requestsPerChild = 1; // guarded by m_mutex
    int m_forked = 0; // guarded by m_mutex
    // Starts the servers: a server dies with the thread that forked it.
    std::thread m_keeper;
};

#endif // TAROFORKSERVER_H
