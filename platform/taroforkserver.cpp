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
    // The child ends itself this long after its start (SIGALRM), should its server no longer
    // be there to kill it at the caller's deadline.
    qint64 backstopSeconds;
};

// What the server tells of a child, on the request's own channel.
struct Record
{
    enum Kind : qint32 { Started = 1, Ended = 2, NotForked = 3 };
    qint32 kind;
    qint32 pid;
    qint32 status; // the wait status once Ended; errno when NotForked
    qint32 padding;
    qint64 cpuMilliseconds;
};

// The longest request text: a path.
constexpr int kMaxRequest = 16384;
// One read of the child's output; also holds the whole of its /proc status text.
constexpr int kReadChunk = TaroChildIo::kReadChunk;
// The child's own end past the caller's deadline: room for a loaded caller to have killed it.
constexpr qint64 kBackstopExtraSeconds = 60;
// Descriptors a request hands over: its channel and the write end of the child's output.
constexpr int kHandedDescriptors = 2;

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

// In the child the server forked for a request: the server has one thread, so anything may be
// called. Never returns.
[[noreturn]] void becomeWorker(pid_t server, int output, int input, const RequestHeader &header,
    const QByteArray &request, const TaroForkServer::Work &work)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != server)
        ::_exit(127);
    defaultSignals();
    ::dup2(input, STDIN_FILENO);
    ::dup2(output, STDOUT_FILENO);
    ::dup2(output, STDERR_FILENO);
    // The server's request socket, the other requests' channels: none of its business.
    ::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, 0);
    const bool limited = TaroChildIo::limitSelf(header.addressSpaceBytes, header.cpuSeconds);
    if (!limited) {
        std::fprintf(stderr, "can't set the child's limits: %s\n", std::strerror(errno));
        ::_exit(127);
    }
    if (header.backstopSeconds > 0)
        ::alarm(unsigned(header.backstopSeconds));
    // The high-water mark of the resident size from here on: what the copy of the server
    // holds (its libraries, its set-up) and what the work takes, as a program started for it
    // would count its own.
    const int refs = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (refs >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(refs, "5", 1);
        ::close(refs);
    }
    const int status = work(request);
    std::fflush(nullptr);
    ::_exit(status);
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
    {
        QMutexLocker lock(&m_mutex);
        answerMilliseconds = m_answerMilliseconds;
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
                    = qMax<qint64>(0, TaroLimitedChild::cpuMillisecondsOf(pid));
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
        // Before the server reaps it: an ended child's figure goes with its address space.
        if (pid > 0 && !ended)
            result->peakResidentKiB = qMax(result->peakResidentKiB, residentPeakKiB(pid));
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
    const Descriptor input(aboveStandardError(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
    if (ends.get() < 0 || input.get() < 0) {
        std::fprintf(
            stderr, "the fork server can't watch its children: %s\n", std::strerror(errno));
        return 1;
    }
    if (::send(control, &kReady, 1, MSG_NOSIGNAL) != 1)
        return 0;
    struct Child
    {
        pid_t pid;
        int channel;
        bool told; // to end: killed
    };
    std::vector<Child> children;
    const pid_t self = ::getpid();
    auto endAll = [&] {
        for (const Child &child : children)
            ::kill(child.pid, SIGKILL);
        for (const Child &child : children) {
            while (::waitpid(child.pid, nullptr, 0) < 0 && errno == EINTR) { }
            ::close(child.channel);
        }
        children.clear();
    };
    for (;;) {
        std::vector<struct pollfd> watched;
        watched.push_back({ control, POLLIN, 0 });
        watched.push_back({ ends.get(), POLLIN, 0 });
        for (const Child &child : children)
            watched.push_back({ child.told ? -1 : child.channel, POLLIN, 0 });
        if (::poll(watched.data(), nfds_t(watched.size()), -1) < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "the fork server can't wait: %s\n", std::strerror(errno));
            endAll();
            return 1;
        }
        // Asked to end a child (its caller went or gave up): killed, told of when reaped.
        for (size_t i = 0; i < children.size(); ++i) {
            Child &child = children[i];
            if (child.told || !watched[i + 2].revents)
                continue;
            char byte;
            const ssize_t got = ::recv(child.channel, &byte, 1, MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            ::kill(child.pid, SIGKILL);
            child.told = true;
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
                Record record;
                std::memset(&record, 0, sizeof record);
                record.kind = Record::Ended;
                record.pid = pid;
                record.status = status;
                record.cpuMilliseconds
                    = milliseconds(usage.ru_utime) + milliseconds(usage.ru_stime);
                sendRecord(child->channel, record);
                ::close(child->channel);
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
        const QByteArray request(text.data() + sizeof header, int(count - sizeof header));
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0)
            becomeWorker(self, output.get(), input.get(), header, request, work);
        output.reset();
        Record record;
        std::memset(&record, 0, sizeof record);
        if (pid < 0) {
            record.kind = Record::NotForked;
            record.status = errno;
            sendRecord(channel.get(), record);
            continue;
        }
        record.kind = Record::Started;
        record.pid = pid;
        sendRecord(channel.get(), record);
        children.push_back({ pid, channel.release(), false });
    }
}
