#include "platform/taroforkserver.h"

#include "platform/tarochildio.h"

#include "core/tarologger.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const QByteArray kTag("sys");

// What a request carries before its text.
struct RequestHeader
{
    qint64 addressSpaceBytes;
    qint64 cpuSeconds;
    // The child ends itself this long after the request's start (SIGALRM), should its server
    // no longer be there to kill it at the caller's deadline.
    qint64 backstopSeconds;
    // The most requests a child takes one after the other before it ends (1: one each).
    qint64 requestsPerChild;
};

// What the server tells of a child, on the request's own channel.
struct Record
{
    enum Kind : qint32 { Started = 1, Ended = 2, NotForked = 3 };
    qint32 kind;
    qint32 pid;
    qint32 status; // the wait status once Ended; errno when NotForked
    qint32 fresh; // Started: the child was forked for this request
    // Ended: the CPU the request took; Started: what the child had used before it.
    qint64 cpuMilliseconds;
};

// What a child tells its server after each request, on its standard input.
struct Finished
{
    qint32 status; // the work's exit status
    qint32 leaving; // it takes no more requests and ends
    qint64 cpuMilliseconds; // all it has used so far
};

// The longest request text: a path.
constexpr int kMaxRequest = 16384;
// One read of the child's output; also holds the whole of its /proc status text.
constexpr int kReadChunk = TaroChildIo::kReadChunk;
// The child's own end past the caller's deadline: room for a loaded caller to have killed it.
constexpr qint64 kBackstopExtraSeconds = 60;
// Descriptors a request hands over: its channel and the write end of the child's output.
constexpr int kHandedDescriptors = 2;
// A child that took more than one request and waits for the next ends after this long idle:
// what it holds of its own (its heap, the pages it copied) is given back when no files come.
constexpr int kIdleChildMilliseconds = 2000;
// A child takes no further request once its resident size has grown this far past what it
// held before its first one: the next request's peak counts from what it holds, and ordinary
// work leaves a few MiB behind (decoders' tables, the heap's free chunks).
constexpr qint64 kChildGrowthKiB = 32 * 1024;

using Descriptor = TaroChildIo::Descriptor;
constexpr auto aboveStandardError = &TaroChildIo::aboveStandardError;
constexpr auto makePipe = &TaroChildIo::makePipe;
constexpr auto environmentWith = &TaroChildIo::environmentWith;
constexpr auto pointersTo = &TaroChildIo::pointersTo;
constexpr auto residentPeakKiB = &TaroChildIo::residentPeakKiB;
constexpr auto milliseconds = &TaroChildIo::milliseconds;

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

bool makeChannel(Descriptor &one, Descriptor &other)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
        return false;
    one.reset(aboveStandardError(fds[0]));
    other.reset(aboveStandardError(fds[1]));
    return one.get() >= 0 && other.get() >= 0;
}

void defaultSignals()
{
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction fallback;
    std::memset(&fallback, 0, sizeof fallback);
    fallback.sa_handler = SIG_DFL;
    for (int signal : { SIGPIPE, SIGXCPU, SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGALRM })
        ::sigaction(signal, &fallback, nullptr);
}

// Between fork and exec of the server: async-signal-safe calls only (this process has other
// threads, whose locks the child copied held).
[[noreturn]] void becomeServer(
    pid_t parent, int control, int input, int failure, char **argv, char **envp)
{
    // Dies with the thread that started it, which lives as long as the object that owns it,
    // and with this process when it is killed.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
        ::_exit(127);
    defaultSignals();
    ::dup2(control, STDIN_FILENO);
    ::dup2(input, STDOUT_FILENO);
    // Standard error stays ours: what the server itself has to say goes to our log's reader.
    const int keep = failure;
    if (keep > STDERR_FILENO + 1)
        ::syscall(SYS_close_range, STDERR_FILENO + 1, keep - 1, 0);
    ::syscall(SYS_close_range, keep + 1, ~0U, 0);
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = 0;
    ::setrlimit(RLIMIT_CORE, &limit);
    ::execve(argv[0], argv, envp);
    const int error = errno;
    [[maybe_unused]] const ssize_t written = ::write(failure, &error, sizeof error);
    ::_exit(127);
}

// Total CPU time (user and system, every thread) of this process.
qint64 ownCpuMilliseconds()
{
    struct rusage usage;
    std::memset(&usage, 0, sizeof usage);
    ::getrusage(RUSAGE_SELF, &usage);
    return milliseconds(usage.ru_utime) + milliseconds(usage.ru_stime);
}

// The resident size of this process now, in KiB; -1 when unreadable.
qint64 ownResidentKiB()
{
    const Descriptor statm(::open("/proc/self/statm", O_RDONLY | O_CLOEXEC));
    if (statm.get() < 0)
        return -1;
    char text[128];
    const ssize_t got = ::read(statm.get(), text, sizeof text - 1);
    if (got <= 0)
        return -1;
    text[got] = 0;
    long long pages = 0, resident = 0;
    if (std::sscanf(text, "%lld %lld", &pages, &resident) != 2)
        return -1;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// The high-water mark of this process's resident size set to what it holds now.
void resetResidentPeak()
{
    const int refs = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (refs >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(refs, "5", 1);
        ::close(refs);
    }
}

// Takes the next request from `socket`: its header, its text and the write end of its output.
enum Received { Request, NoMore, Broken };
Received receiveRequest(int socket, RequestHeader *header, QByteArray *request, Descriptor *output)
{
    std::vector<char> text(sizeof *header + kMaxRequest);
    struct iovec part = { text.data(), text.size() };
    union {
        char buffer[CMSG_SPACE(sizeof(int))];
        struct cmsghdr align;
    } handed;
    struct msghdr got;
    std::memset(&got, 0, sizeof got);
    got.msg_iov = &part;
    got.msg_iovlen = 1;
    got.msg_control = handed.buffer;
    got.msg_controllen = sizeof handed.buffer;
    ssize_t count;
    do {
        count = ::recvmsg(socket, &got, MSG_CMSG_CLOEXEC);
    } while (count < 0 && errno == EINTR);
    struct cmsghdr *part0 = count > 0 ? CMSG_FIRSTHDR(&got) : nullptr;
    if (part0 && part0->cmsg_level == SOL_SOCKET && part0->cmsg_type == SCM_RIGHTS
        && part0->cmsg_len == CMSG_LEN(sizeof(int))) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(part0), sizeof fd);
        output->reset(fd);
    }
    // The server closed it: it has no request for this child.
    if (count == 0)
        return NoMore;
    if (count < qint64(sizeof *header) || output->get() < 0
        || (got.msg_flags & (MSG_TRUNC | MSG_CTRUNC)))
        return Broken;
    std::memcpy(header, text.data(), sizeof *header);
    *request = QByteArray(text.data() + sizeof *header, int(count - sizeof *header));
    return Request;
}

// In a child the server forked: the server has one thread, so anything may be called. Takes
// requests from its server on `socket` (its standard input from here on), one at a time, each
// with its own output, bounds and high-water mark, until one fails, it took as many as the
// request allows, or its server closes the socket. Never returns.
[[noreturn]] void becomeWorker(pid_t server, int socket, const TaroForkServer::Work &work)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != server)
        ::_exit(127);
    defaultSignals();
    ::dup2(socket, STDIN_FILENO);
    // The server's request socket, the other requests' channels: none of its business.
    ::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, 0);
    const auto quiet = [] {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        if (null > STDERR_FILENO)
            ::close(null);
    };
    quiet();
    // Each request's CPU bound, to the millisecond, whatever came before it: the kernel's
    // limit counts from the process's start.
    struct sigevent tell;
    std::memset(&tell, 0, sizeof tell);
    tell.sigev_notify = SIGEV_SIGNAL;
    tell.sigev_signo = SIGXCPU;
    timer_t cpuTimer;
    if (::timer_create(CLOCK_PROCESS_CPUTIME_ID, &tell, &cpuTimer) != 0)
        ::_exit(127);
    const qint64 residentAtStart = ownResidentKiB();
    for (int taken = 1;; ++taken) {
        RequestHeader header;
        QByteArray request;
        Descriptor output;
        const Received received = receiveRequest(STDIN_FILENO, &header, &request, &output);
        if (received == NoMore)
            ::_exit(0);
        // A request it could not take is not done: the status says so, never a success.
        if (received == Broken)
            ::_exit(127);
        ::dup2(output.get(), STDOUT_FILENO);
        ::dup2(output.get(), STDERR_FILENO);
        output.reset();
        // The address space is the same for every request a child takes; the kernel's CPU
        // limit stays past the timer's, should the timer's signal be held.
        bool limited = TaroChildIo::limitSelf(header.addressSpaceBytes, 0);
        if (limited && header.cpuSeconds > 0) {
            struct rlimit limit;
            limited = ::getrlimit(RLIMIT_CPU, &limit) == 0;
            const rlim_t wanted = rlim_t((ownCpuMilliseconds() + 999) / 1000 + header.cpuSeconds + 1);
            limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : qMin(wanted, limit.rlim_max);
            limited = limited && ::setrlimit(RLIMIT_CPU, &limit) == 0;
            struct itimerspec due;
            std::memset(&due, 0, sizeof due);
            due.it_value.tv_sec = time_t(header.cpuSeconds);
            limited = limited && ::timer_settime(cpuTimer, 0, &due, nullptr) == 0;
        }
        if (!limited) {
            std::fprintf(stderr, "can't set the child's limits: %s\n", std::strerror(errno));
            ::_exit(127);
        }
        if (header.backstopSeconds > 0)
            ::alarm(unsigned(header.backstopSeconds));
        // The high-water mark of the resident size from here on: what the copy of the server
        // holds (its libraries, its set-up) and what the work takes, as a program started for
        // it would count its own.
        resetResidentPeak();
        const int status = work(request);
        std::fflush(nullptr);
        struct itimerspec off;
        std::memset(&off, 0, sizeof off);
        ::timer_settime(cpuTimer, 0, &off, nullptr);
        ::alarm(0);
        // Its output closed: the caller no longer counts what this child holds as the
        // request's.
        quiet();
        const qint64 resident = ownResidentKiB();
        Finished finished;
        std::memset(&finished, 0, sizeof finished);
        finished.status = status;
        finished.leaving = status != 0 || taken >= header.requestsPerChild || resident < 0
            || residentAtStart < 0 || resident - residentAtStart > kChildGrowthKiB;
        finished.cpuMilliseconds = ownCpuMilliseconds();
        // Before its server hands it the next request: the next caller's first look at it must
        // not see this one's peak.
        if (!finished.leaving)
            resetResidentPeak();
        ssize_t sent;
        do {
            sent = ::send(STDIN_FILENO, &finished, sizeof finished, MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        if (sent != sizeof finished || finished.leaving)
            ::_exit(0);
    }
}

bool sendRecord(int channel, const Record &record)
{
    ssize_t sent;
    do {
        sent = ::send(channel, &record, sizeof record, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == sizeof record;
}

// The byte a server sends once it is set up.
constexpr char kReady = 'r';

bool awaitReady(int control)
{
    QDeadlineTimer deadline(TaroForkServer::kReadyMilliseconds);
    for (;;) {
        struct pollfd watched = { control, POLLIN, 0 };
        const int ready = ::poll(&watched, 1, int(qMax<qint64>(0, deadline.remainingTime())));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        char byte = 0;
        ssize_t got;
        do {
            got = ::recv(control, &byte, 1, MSG_DONTWAIT);
        } while (got < 0 && errno == EINTR);
        if (got < 0 && errno == EAGAIN)
            continue;
        return got == 1 && byte == kReady;
    }
}

int threadCount()
{
    return int(QDir(QStringLiteral("/proc/self/task"))
                   .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                   .size());
}

} // namespace

struct TaroForkServer::Server
{
    ~Server()
    {
        // Closing its requests' socket ends it; killed too, should it hang. Its children die
        // with it.
        control.reset();
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
        }
    }

    pid_t pid = -1;
    Descriptor control; // requests go here, one message each
};

TaroForkServer::TaroForkServer(
    const QString &program, const QStringList &arguments, const QStringList &environment)
    : m_program(program)
    , m_arguments(arguments)
    , m_environment(environment)
{
    m_keeper = std::thread([this] { keep(); });
}

TaroForkServer::~TaroForkServer()
{
    std::shared_ptr<Server> server;
    {
        QMutexLocker lock(&m_mutex);
        m_quit = true;
        server = std::move(m_server);
        m_changed.wakeAll();
    }
    server.reset();
    m_keeper.join();
}

int TaroForkServer::serversStarted() const
{
    QMutexLocker lock(&m_mutex);
    return m_started;
}

qint64 TaroForkServer::serverProcess() const
{
    QMutexLocker lock(&m_mutex);
    return m_server ? m_server->pid : 0;
}

void TaroForkServer::setAnswerMilliseconds(int milliseconds)
{
    QMutexLocker lock(&m_mutex);
    m_answerMilliseconds = milliseconds;
}

int TaroForkServer::childrenForked() const
{
    QMutexLocker lock(&m_mutex);
    return m_forked;
}

void TaroForkServer::setRequestsPerChild(int requests)
{
    QMutexLocker lock(&m_mutex);
    m_requestsPerChild = qMax(1, requests);
}

void TaroForkServer::keep()
{
    QMutexLocker lock(&m_mutex);
    for (;;) {
        while (!m_quit && !m_startWanted)
            m_changed.wait(&m_mutex);
        if (m_quit)
            return;
        lock.unlock();

        auto server = std::make_shared<Server>();
        std::vector<QByteArray> argumentBytes { QFile::encodeName(m_program) };
        for (const QString &argument : m_arguments)
            argumentBytes.push_back(QFile::encodeName(argument));
        std::vector<char *> argv = pointersTo(argumentBytes);
        std::vector<QByteArray> environmentBytes = environmentWith(m_environment);
        std::vector<char *> envp = pointersTo(environmentBytes);
        Descriptor theirs, failureRead, failureWrite;
        Descriptor input(aboveStandardError(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
        bool started = input.get() >= 0 && makeChannel(server->control, theirs)
            && makePipe(failureRead, failureWrite);
        if (!started) {
            taroLog(kTag, TaroLogError,
                QStringLiteral("can't start %1: no socket: %2").arg(m_program, systemError(errno)));
        } else {
            const pid_t parent = ::getpid();
            const pid_t pid = ::fork();
            if (pid == 0)
                becomeServer(parent, theirs.get(), input.get(), failureWrite.get(), argv.data(),
                    envp.data());
            theirs.reset();
            failureWrite.reset();
            if (pid < 0) {
                started = false;
                taroLog(kTag, TaroLogError,
                    QStringLiteral("can't start %1: %2").arg(m_program, systemError(errno)));
            } else {
                server->pid = pid;
                int execError = 0;
                ssize_t got;
                do {
                    got = ::read(failureRead.get(), &execError, sizeof execError);
                } while (got < 0 && errno == EINTR);
                if (got > 0) {
                    started = false;
                    taroLog(kTag, TaroLogError,
                        QStringLiteral("can't start %1: %2")
                            .arg(m_program, systemError(execError)));
                } else if (!awaitReady(server->control.get())) {
                    started = false;
                    taroLog(kTag, TaroLogError,
                        QStringLiteral("%1 did not get ready to serve").arg(m_program));
                }
            }
        }

        lock.relock();
        m_startWanted = false;
        ++m_startAttempts;
        if (started) {
            ++m_started;
            m_server = std::move(server);
        }
        m_changed.wakeAll();
        if (!started) {
            // Reaped off the lock.
            lock.unlock();
            server.reset();
            lock.relock();
        }
    }
}

std::shared_ptr<TaroForkServer::Server> TaroForkServer::server()
{
    QMutexLocker lock(&m_mutex);
    if (m_server || m_quit)
        return m_server;
    const int attempts = m_startAttempts;
    m_startWanted = true;
    m_changed.wakeAll();
    while (!m_quit && m_startAttempts == attempts)
        m_changed.wait(&m_mutex);
    return m_server;
}

void TaroForkServer::drop(const std::shared_ptr<Server> &failed)
{
    // Killed now, reaped by whoever lets go of it last: until then its number is no one else's.
    ::kill(failed->pid, SIGKILL);
    QMutexLocker lock(&m_mutex);
    if (m_server == failed)
        m_server.reset();
}

TaroLimitedChild::Result TaroForkServer::run(const QByteArray &request,
    const TaroLimitedChild::Limits &limits, const TaroLimitedChild::CancelCheck &cancelled)
{
    QElapsedTimer clock;
    clock.start();
    TaroLimitedChild::Result result;
    if (request.size() > kMaxRequest) {
        taroLog(kTag, TaroLogError,
            QStringLiteral("can't hand %1 bytes to a child of %2")
                .arg(request.size())
                .arg(m_program));
        return result;
    }
    // A server that died or hung with the work is replaced, and the work tried once more.
    for (int tries = 0; tries < 2; ++tries) {
        const std::shared_ptr<Server> running = server();
        if (!running)
            break;
        const qint64 wallLeft = limits.wallMilliseconds > 0
            ? qMax<qint64>(1, limits.wallMilliseconds - clock.elapsed())
            : 0;
        result = TaroLimitedChild::Result();
        if (attempt(*running, request, limits, wallLeft, cancelled, &result) == Done)
            break;
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("the server %1 of %2 died or stopped answering: started again")
                .arg(running->pid)
                .arg(m_program));
        drop(running);
        result = TaroLimitedChild::Result();
        if (cancelled(TaroLimitedChild::Progress()))
            break;
    }
    result.wallMilliseconds = clock.elapsed();
    return result;
}

TaroForkServer::Attempt TaroForkServer::attempt(const Server &server, const QByteArray &request,
    const TaroLimitedChild::Limits &limits, qint64 wallLeft,
    const TaroLimitedChild::CancelCheck &cancelled, TaroLimitedChild::Result *result)
{
    int answerMilliseconds;
    int requestsPerChild;
    {
        QMutexLocker lock(&m_mutex);
        answerMilliseconds = m_answerMilliseconds;
        requestsPerChild = m_requestsPerChild;
    }
    Descriptor channel, theirs, outputRead, outputWrite;
    if (!makeChannel(channel, theirs) || !makePipe(outputRead, outputWrite)) {
        taroLog(kTag, TaroLogError,
            QStringLiteral("can't run a child of %1: no pipe: %2")
                .arg(m_program, systemError(errno)));
        // Nothing the server did: told as not started, not tried again.
        return Done;
    }
    RequestHeader header;
    header.addressSpaceBytes = limits.addressSpaceBytes;
    header.cpuSeconds = limits.cpuSeconds;
    header.backstopSeconds = wallLeft > 0 ? (wallLeft + 999) / 1000 + kBackstopExtraSeconds : 0;
    header.requestsPerChild = requestsPerChild;
    QByteArray message(reinterpret_cast<const char *>(&header), sizeof header);
    message += request;
    struct iovec part = { message.data(), size_t(message.size()) };
    union {
        char buffer[CMSG_SPACE(sizeof(int) * kHandedDescriptors)];
        struct cmsghdr align;
    } control;
    std::memset(&control, 0, sizeof control);
    struct msghdr sent;
    std::memset(&sent, 0, sizeof sent);
    sent.msg_iov = &part;
    sent.msg_iovlen = 1;
    sent.msg_control = control.buffer;
    sent.msg_controllen = sizeof control.buffer;
    struct cmsghdr *handed = CMSG_FIRSTHDR(&sent);
    handed->cmsg_level = SOL_SOCKET;
    handed->cmsg_type = SCM_RIGHTS;
    handed->cmsg_len = CMSG_LEN(sizeof(int) * kHandedDescriptors);
    const int fds[kHandedDescriptors] = { theirs.get(), outputWrite.get() };
    std::memcpy(CMSG_DATA(handed), fds, sizeof fds);
    ssize_t count;
    do {
        count = ::sendmsg(server.control.get(), &sent, MSG_NOSIGNAL);
    } while (count < 0 && errno == EINTR);
    if (count != message.size())
        return ServerFailed;
    theirs.reset();
    outputWrite.reset();
    ::fcntl(outputRead.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(channel.get(), F_SETFL, O_NONBLOCK);

    QElapsedTimer clock;
    clock.start();
    // Until the server tells of the child: its start, then its end once it was told to end or
    // its output closed.
    QDeadlineTimer answer(answerMilliseconds);
    pid_t pid = 0;
    qint64 cpuBefore = 0; // what the child had used before this request
    bool outputOpen = true;
    bool ended = false;
    bool stopping = false;
    TaroLimitedChild::Outcome decided = TaroLimitedChild::NotStarted;
    int status = 0;
    auto stop = [&](TaroLimitedChild::Outcome why) {
        decided = why;
        stopping = true;
        ::shutdown(channel.get(), SHUT_WR);
        answer.setRemainingTime(answerMilliseconds);
    };
    auto readOutput = [&] {
        char chunk[kReadChunk];
        for (;;) {
            const ssize_t got = ::read(outputRead.get(), chunk, sizeof chunk);
            if (got > 0) {
                result->output.append(chunk, int(got));
                if (result->output.size() > limits.outputBytes)
                    result->output.remove(0, result->output.size() - limits.outputBytes);
                continue;
            }
            if (got < 0 && errno == EINTR)
                continue;
            if (got == 0 || errno != EAGAIN)
                outputOpen = false;
            return;
        }
    };
    while (!ended) {
        if (!stopping) {
            TaroLimitedChild::Progress progress;
            if (cancelled && pid > 0) {
                progress.cpuMilliseconds
                    = qMax<qint64>(0, TaroLimitedChild::cpuMillisecondsOf(pid) - cpuBefore);
                progress.wallMilliseconds = clock.elapsed();
            }
            if (cancelled(progress)) {
                stop(TaroLimitedChild::Cancelled);
            } else if (wallLeft > 0 && clock.elapsed() >= wallLeft) {
                stop(TaroLimitedChild::TimedOut);
            } else if (limits.residentBytes > 0
                && result->peakResidentKiB * 1024 > limits.residentBytes) {
                // Ended as the kernel ends one past its address space: by SIGKILL.
                stop(TaroLimitedChild::Signalled);
            }
        }
        if (answer.hasExpired())
            return ServerFailed;
        int wait = TaroLimitedChild::kCancelPollMilliseconds;
        if (!stopping && wallLeft > 0)
            wait = int(qBound<qint64>(0, wallLeft - clock.elapsed(), wait));
        struct pollfd watched[2];
        int watching = 0;
        watched[watching++] = { channel.get(), POLLIN, 0 };
        if (outputOpen)
            watched[watching++] = { outputRead.get(), POLLIN, 0 };
        const int ready = ::poll(watched, nfds_t(watching), wait);
        if (ready < 0 && errno != EINTR)
            ::usleep(1000); // never spin on a failing poll
        if (outputOpen)
            readOutput();
        for (;;) {
            Record record;
            const ssize_t got = ::recv(channel.get(), &record, sizeof record, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 && errno == EAGAIN)
                break;
            // The server went without telling how the child ended.
            if (got != sizeof record)
                return ServerFailed;
            if (record.kind == Record::Started) {
                pid = record.pid;
                cpuBefore = record.cpuMilliseconds;
                if (record.fresh) {
                    QMutexLocker lock(&m_mutex);
                    ++m_forked;
                }
                if (!stopping)
                    answer = QDeadlineTimer(QDeadlineTimer::Forever);
            } else if (record.kind == Record::NotForked) {
                taroLog(kTag, TaroLogError,
                    QStringLiteral("can't run a child of %1: %2")
                        .arg(m_program, systemError(record.status)));
                return Done;
            } else if (record.kind == Record::Ended) {
                ended = true;
                status = record.status;
                result->cpuMilliseconds = record.cpuMilliseconds;
                break;
            }
        }
        // Before the server reaps it: an ended child's figure goes with its address space. A
        // child that takes requests one after the other closes this one's output before it
        // takes the next: a figure read after that may be the next one's.
        if (pid > 0 && !ended && outputOpen) {
            const qint64 peak = residentPeakKiB(pid);
            readOutput();
            if (outputOpen)
                result->peakResidentKiB = qMax(result->peakResidentKiB, peak);
        }
        // Its output closed: it ended, and the server tells so at once.
        if (!outputOpen && !stopping && answer.isForever())
            answer.setRemainingTime(answerMilliseconds);
    }
    // What it wrote just before its end.
    while (outputOpen) {
        struct pollfd watched = { outputRead.get(), POLLIN, 0 };
        if (::poll(&watched, 1, answerMilliseconds) <= 0)
            break;
        readOutput();
    }
    if (decided == TaroLimitedChild::Cancelled || decided == TaroLimitedChild::TimedOut) {
        result->outcome = decided;
    } else if (WIFEXITED(status)) {
        result->outcome = TaroLimitedChild::Exited;
        result->exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result->outcome = TaroLimitedChild::Signalled;
        result->signal = WTERMSIG(status);
    }
    return Done;
}

int TaroForkServer::serve(const Work &work)
{
    const int control = STDIN_FILENO;
    // A fork copies only the thread that calls it, and no lock another one held.
    if (threadCount() > 1)
        std::fprintf(
            stderr, "the fork server runs %d threads: it should have one\n", threadCount());
    // Its caller's standard error may be a pipe that went.
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t childEnded;
    sigemptyset(&childEnded);
    sigaddset(&childEnded, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &childEnded, nullptr);
    const Descriptor ends(::signalfd(-1, &childEnded, SFD_CLOEXEC | SFD_NONBLOCK));
    if (ends.get() < 0) {
        std::fprintf(
            stderr, "the fork server can't watch its children: %s\n", std::strerror(errno));
        return 1;
    }
    if (::send(control, &kReady, 1, MSG_NOSIGNAL) != 1)
        return 0;
    struct Child
    {
        pid_t pid;
        int socket; // the child's standard input: its requests, its Finished; -1 once closed
        int channel; // of the request it works on; -1 while it waits for one
        bool told; // to end: killed
        bool leaving; // takes no more requests
        qint64 addressSpaceBytes; // what it may map, the same for every request it takes
        qint64 cpuBefore; // what it had used before its request
        QElapsedTimer idle; // since its last request ended
    };
    std::vector<Child> children;
    const pid_t self = ::getpid();
    auto endAll = [&] {
        for (const Child &child : children)
            ::kill(child.pid, SIGKILL);
        for (const Child &child : children) {
            while (::waitpid(child.pid, nullptr, 0) < 0 && errno == EINTR) { }
            if (child.channel >= 0)
                ::close(child.channel);
            if (child.socket >= 0)
                ::close(child.socket);
        }
        children.clear();
    };
    // No further request for `child`: it ends, and is reaped without a word.
    auto retire = [](Child &child) {
        child.leaving = true;
        if (child.socket >= 0)
            ::close(child.socket);
        child.socket = -1;
        ::kill(child.pid, SIGKILL);
    };
    auto tellEnded = [](Child &child, int status, qint64 cpuMilliseconds) {
        Record record;
        std::memset(&record, 0, sizeof record);
        record.kind = Record::Ended;
        record.pid = child.pid;
        record.status = status;
        record.cpuMilliseconds = qMax<qint64>(0, cpuMilliseconds - child.cpuBefore);
        sendRecord(child.channel, record);
        ::close(child.channel);
        child.channel = -1;
        child.cpuBefore = cpuMilliseconds;
    };
    auto handOver = [](const Child &child, const std::vector<char> &message, int output) {
        struct iovec part = { const_cast<char *>(message.data()), message.size() };
        union {
            char buffer[CMSG_SPACE(sizeof(int))];
            struct cmsghdr align;
        } control;
        std::memset(&control, 0, sizeof control);
        struct msghdr sent;
        std::memset(&sent, 0, sizeof sent);
        sent.msg_iov = &part;
        sent.msg_iovlen = 1;
        sent.msg_control = control.buffer;
        sent.msg_controllen = sizeof control.buffer;
        struct cmsghdr *handed = CMSG_FIRSTHDR(&sent);
        handed->cmsg_level = SOL_SOCKET;
        handed->cmsg_type = SCM_RIGHTS;
        handed->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(handed), &output, sizeof output);
        ssize_t count;
        do {
            count = ::sendmsg(child.socket, &sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (count < 0 && errno == EINTR);
        return count == qint64(message.size());
    };
    for (;;) {
        // Idle children past their time end; the wait lasts until the next one's.
        int timeout = -1;
        for (Child &child : children) {
            if (child.channel >= 0 || child.leaving)
                continue;
            const qint64 left = kIdleChildMilliseconds - child.idle.elapsed();
            if (left <= 0)
                retire(child);
            else if (timeout < 0 || left < timeout)
                timeout = int(left);
        }
        std::vector<struct pollfd> watched;
        watched.push_back({ control, POLLIN, 0 });
        watched.push_back({ ends.get(), POLLIN, 0 });
        for (const Child &child : children) {
            watched.push_back({ child.told ? -1 : child.channel, POLLIN, 0 });
            watched.push_back({ child.socket, POLLIN, 0 });
        }
        if (::poll(watched.data(), nfds_t(watched.size()), timeout) < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "the fork server can't wait: %s\n", std::strerror(errno));
            endAll();
            return 1;
        }
        for (size_t i = 0; i < children.size(); ++i) {
            Child &child = children[i];
            // Asked to end a child (its caller went or gave up): killed, told of when reaped.
            if (!child.told && child.channel >= 0 && watched[2 * i + 2].revents) {
                char byte;
                const ssize_t got = ::recv(child.channel, &byte, 1, MSG_DONTWAIT);
                if (got >= 0 || (errno != EAGAIN && errno != EINTR)) {
                    ::kill(child.pid, SIGKILL);
                    child.told = true;
                    child.leaving = true;
                }
            }
            // Its request done: told at once; the child waits for the next, or ends.
            if (child.socket >= 0 && watched[2 * i + 3].revents) {
                Finished finished;
                const ssize_t got = ::recv(child.socket, &finished, sizeof finished, MSG_DONTWAIT);
                if (got < 0 && (errno == EAGAIN || errno == EINTR))
                    continue;
                if (got != sizeof finished) {
                    // It went: what ended it is told when it is reaped.
                    ::close(child.socket);
                    child.socket = -1;
                    child.leaving = true;
                    continue;
                }
                if (child.channel >= 0 && !child.told)
                    tellEnded(child, (finished.status & 0xff) << 8, finished.cpuMilliseconds);
                child.idle.start();
                if (finished.leaving) {
                    ::close(child.socket);
                    child.socket = -1;
                    child.leaving = true;
                }
            }
        }
        if (watched[1].revents) {
            struct signalfd_siginfo info;
            while (::read(ends.get(), &info, sizeof info) > 0) { }
            for (;;) {
                int status = 0;
                struct rusage usage;
                std::memset(&usage, 0, sizeof usage);
                const pid_t pid = ::wait4(-1, &status, WNOHANG, &usage);
                if (pid <= 0)
                    break;
                const auto child = std::find_if(children.begin(), children.end(),
                    [pid](const Child &one) { return one.pid == pid; });
                if (child == children.end())
                    continue;
                if (child->channel >= 0)
                    tellEnded(*child, status,
                        milliseconds(usage.ru_utime) + milliseconds(usage.ru_stime));
                if (child->socket >= 0)
                    ::close(child->socket);
                children.erase(child);
            }
        }
        if (!watched[0].revents)
            continue;
        RequestHeader header;
        std::vector<char> text(sizeof header + kMaxRequest);
        struct iovec part = { text.data(), text.size() };
        union {
            char buffer[CMSG_SPACE(sizeof(int) * kHandedDescriptors)];
            struct cmsghdr align;
        } handed;
        struct msghdr got;
        std::memset(&got, 0, sizeof got);
        got.msg_iov = &part;
        got.msg_iovlen = 1;
        got.msg_control = handed.buffer;
        got.msg_controllen = sizeof handed.buffer;
        const ssize_t count = ::recvmsg(control, &got, MSG_CMSG_CLOEXEC);
        if (count < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (count <= 0) {
            // Whoever started it is gone: so is its work.
            endAll();
            return 0;
        }
        int fds[kHandedDescriptors] = { -1, -1 };
        for (struct cmsghdr *part = CMSG_FIRSTHDR(&got); part; part = CMSG_NXTHDR(&got, part)) {
            if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_RIGHTS)
                continue;
            const size_t number = (part->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            std::vector<int> received(number);
            std::memcpy(received.data(), CMSG_DATA(part), number * sizeof(int));
            for (size_t i = 0; i < number; ++i) {
                if (i < size_t(kHandedDescriptors) && fds[i] < 0)
                    fds[i] = received[i];
                else
                    ::close(received[i]);
            }
        }
        Descriptor channel(fds[0]), output(fds[1]);
        if (channel.get() < 0 || output.get() < 0 || size_t(count) < sizeof header
            || (got.msg_flags & (MSG_TRUNC | MSG_CTRUNC)))
            continue;
        std::memcpy(&header, text.data(), sizeof header);
        text.resize(size_t(count));
        Record record;
        std::memset(&record, 0, sizeof record);
        // A child that waits for the next request takes it, when it may map as much.
        Child *taker = nullptr;
        for (Child &child : children) {
            if (taker || child.channel >= 0 || child.leaving || child.socket < 0
                || child.addressSpaceBytes != header.addressSpaceBytes)
                continue;
            if (handOver(child, text, output.get()))
                taker = &child;
            else
                retire(child);
        }
        if (!taker) {
            record.fresh = 1;
            Descriptor serverEnd, childEnd;
            if (!makeChannel(serverEnd, childEnd)) {
                record.kind = Record::NotForked;
                record.status = errno;
                sendRecord(channel.get(), record);
                continue;
            }
            std::fflush(nullptr);
            const pid_t pid = ::fork();
            if (pid == 0)
                becomeWorker(self, childEnd.get(), work);
            if (pid < 0) {
                record.kind = Record::NotForked;
                record.status = errno;
                sendRecord(channel.get(), record);
                continue;
            }
            children.push_back(
                { pid, serverEnd.release(), -1, false, false, header.addressSpaceBytes, 0, {} });
            taker = &children.back();
            // A fresh socket's buffer holds the request: a child that died at once is told of
            // when reaped.
            handOver(*taker, text, output.get());
        }
        output.reset();
        record.kind = Record::Started;
        record.pid = taker->pid;
        record.cpuMilliseconds = taker->cpuBefore;
        sendRecord(channel.get(), record);
        taker->channel = channel.release();
    }
}
