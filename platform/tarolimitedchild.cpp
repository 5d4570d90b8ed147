/*
 * Runs a program in a forked child under resource limits, gathers its output and reports how it
 * ended. run() prepares arguments, environment and pipes before the fork; becomeChild() then turns
 * the copy into the program, and a separate pipe carries errno back if that fails. After that the
 * calling thread loops over cancel check, wall deadline, poll, output, resident size and reaping
 * until the child has ended or must be killed. Past a successful start, each way out of the loop
 * leads to the child being reaped.
 */
#include "platform/tarolimitedchild.h"

#include "platform/tarochildio.h"

#include "core/tarologger.h"

#include <QElapsedTimer>
#include <QFile>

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
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const QByteArray kTag("sys");

using Descriptor = TaroChildIo::Descriptor;
constexpr int kReadChunk = TaroChildIo::kReadChunk;
constexpr auto aboveStandardError = &TaroChildIo::aboveStandardError;
constexpr auto makePipe = &TaroChildIo::makePipe;
constexpr auto environmentWith = &TaroChildIo::environmentWith;
constexpr auto pointersTo = &TaroChildIo::pointersTo;
constexpr auto residentPeakKiB = &TaroChildIo::residentPeakKiB;
constexpr auto milliseconds = &TaroChildIo::milliseconds;

// Between fork and exec: async-signal-safe calls only (the parent has other threads, whose
// locks the child copied held).
[[noreturn]] void becomeChild(pid_t parent, int output, int input, int failure, char **argv,
    char **envp, const TaroLimitedChild::Limits &limits)
{
    // Ends with the thread that waits for it, even when the daemon itself is killed.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before prctl() took effect would never trigger the death signal; a
    // changed parent pid reveals that.
    if (::getppid() != parent)
        ::_exit(127);
    // The signal mask survives an exec, so signals blocked in the calling thread would stay
    // blocked in the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction fallback;
    std::memset(&fallback, 0, sizeof fallback);
    // An exec resets handlers but keeps ignored signals ignored, so these are put back to their
    // default explicitly.
    fallback.sa_handler = SIG_DFL;
    for (int signal : { SIGPIPE, SIGXCPU, SIGTERM, SIGINT, SIGHUP })
        ::sigaction(signal, &fallback, nullptr);
    ::dup2(input, STDIN_FILENO);
    ::dup2(output, STDOUT_FILENO);
    ::dup2(output, STDERR_FILENO);
    // The daemon's sockets and files are no business of the child, marked close-on-exec or
    // not; the failure pipe closes itself at the exec.
    const int keep = failure;
    // Closes around the failure pipe: with it at 7, descriptors 3 to 6 go here and 8 upwards next.
    // At 3 there is nothing in between, and the range would be reversed.
    if (keep > STDERR_FILENO + 1)
        ::syscall(SYS_close_range, STDERR_FILENO + 1, keep - 1, 0);
    ::syscall(SYS_close_range, keep + 1, ~0U, 0);
    // The program is never executed without its limits: a failure here skips the exec and reports
    // errno just as a failed exec does.
    const bool limited = TaroChildIo::limitSelf(limits.addressSpaceBytes, limits.cpuSeconds);
    if (limited)
        ::execve(argv[0], argv, envp);
    const int error = errno;
    [[maybe_unused]] const ssize_t written = ::write(failure, &error, sizeof error);
    ::_exit(127);
}

// The fields of /proc/<pid>/stat after the command's closing parenthesis: state is the first
// (field 3), utime and stime fields 14 and 15.
constexpr int kUserTimeField = 14 - 3;
constexpr int kSystemTimeField = 15 - 3;

} // namespace

// Adds user and system time from /proc and converts ticks to milliseconds: 250 + 50 ticks at 100
// per second give 3000. Returns -1 when the entry can't be read or parsed.
qint64 TaroLimitedChild::cpuMillisecondsOf(qint64 pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%lld/stat", static_cast<long long>(pid));
    const Descriptor stat(::open(path, O_RDONLY | O_CLOEXEC));
    if (stat.get() < 0)
        return -1;
    char text[1024];
    ssize_t got;
    do {
        got = ::read(stat.get(), text, sizeof text - 1);
    } while (got < 0 && errno == EINTR);
    if (got <= 0)
        return -1;
    text[got] = 0;
    // The command may hold spaces and parentheses: the fields start after the last one.
    const char *field = std::strrchr(text, ')');
    if (!field)
        return -1;
    long long ticks[2] = { -1, -1 };
    int index = -1;
    // Index 0 is the state letter, so user time is at index 11 and system time at 12, where the
    // loop stops. A field without digits leaves -1 and fails the check below.
    for (const char *at = field + 1; *at && index < kSystemTimeField;) {
        while (*at == ' ')
            ++at;
        if (!*at)
            break;
        ++index;
        char *end = nullptr;
        const long long value = std::strtoll(at, &end, 10);
        if (index == kUserTimeField)
            ticks[0] = end != at ? value : -1;
        else if (index == kSystemTimeField)
            ticks[1] = end != at ? value : -1;
        while (*at && *at != ' ')
            ++at;
    }
    const long perSecond = ::sysconf(_SC_CLK_TCK);
    if (ticks[0] < 0 || ticks[1] < 0 || perSecond <= 0)
        return -1;
    return qint64(ticks[0] + ticks[1]) * 1000 / perSecond;
}

TaroLimitedChild::Result TaroLimitedChild::run(const QString &program, const QStringList &arguments,
    const QStringList &environment, const Limits &limits, const CancelCheck &cancelled)
{
    Result result;
    QElapsedTimer clock;
    clock.start();
    std::vector<QByteArray> argumentBytes { QFile::encodeName(program) };
    for (const QString &argument : arguments)
        argumentBytes.push_back(QFile::encodeName(argument));
    // These are bare pointers, so the byte arrays behind them must stay unchanged until the fork.
    // All of this is built beforehand because the child may not allocate.
    std::vector<char *> argv = pointersTo(argumentBytes);
    std::vector<QByteArray> environmentBytes = environmentWith(environment);
    std::vector<char *> envp = pointersTo(environmentBytes);

    Descriptor outputRead, outputWrite, failureRead, failureWrite;
    Descriptor input(aboveStandardError(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
    if (input.get() < 0 || !makePipe(outputRead, outputWrite)
        || !makePipe(failureRead, failureWrite)) {
        taroLog(kTag, TaroLogError,
            QStringLiteral("can't run %1: no pipe: %2")
                .arg(program, QString::fromLocal8Bit(std::strerror(errno))));
        return result;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        taroLog(kTag, TaroLogError,
            QStringLiteral("can't run %1: %2")
                .arg(program, QString::fromLocal8Bit(std::strerror(errno))));
        return result;
    }
    if (pid == 0)
        becomeChild(parent, outputWrite.get(), input.get(), failureWrite.get(), argv.data(),
            envp.data(), limits);

    // The parent must drop its copies of the write ends, or the read below would never see the end
    // of the failure pipe and would block for good.
    outputWrite.reset();
    failureWrite.reset();
    input.reset();
    int execError = 0;
    ssize_t got;
    do {
        got = ::read(failureRead.get(), &execError, sizeof execError);
    } while (got < 0 && errno == EINTR);
    failureRead.reset();
    // A successful exec closes the last write end, which reads as 0 bytes; a positive count means
    // errno arrived and the child is exiting, so it is reaped at once.
    if (got > 0) {
        ::waitpid(pid, nullptr, 0);
        taroLog(kTag, TaroLogError,
            QStringLiteral("can't run %1: %2")
                .arg(program, QString::fromLocal8Bit(std::strerror(execError))));
        return result;
    }

    // Told at once when it ends; without pidfds (kernels before 5.3) found within a poll.
    Descriptor exitWatch(int(::syscall(SYS_pidfd_open, pid, 0)));
    ::fcntl(outputRead.get(), F_SETFL, O_NONBLOCK);
    // Cleared at end of file or on a read error, since a finished pipe left in the poll set would
    // wake each poll immediately.
    bool outputOpen = true;
    bool ended = false;
    int status = 0;
    struct rusage usage;
    std::memset(&usage, 0, sizeof usage);
    // Drains the pipe until it would block, keeping only the newest bytes: with a limit of 100, 90
    // held and 30 more read make 120, and the oldest 20 are dropped.
    auto readOutput = [&] {
        char chunk[kReadChunk];
        for (;;) {
            const ssize_t count = ::read(outputRead.get(), chunk, sizeof chunk);
            if (count > 0) {
                result.output.append(chunk, int(count));
                if (result.output.size() > limits.outputBytes)
                    result.output.remove(0, result.output.size() - limits.outputBytes);
                continue;
            }
            if (count == 0 || (errno != EINTR && errno != EAGAIN))
                outputOpen = false;
            if (count < 0 && errno == EINTR)
                continue;
            return;
        }
    };
    // True only when the child was collected, which also fills status and usage; with WNOHANG a
    // running child gives 0 and so false.
    auto reap = [&](int options) {
        pid_t reaped;
        do {
            reaped = ::wait4(pid, &status, options, &usage);
        } while (reaped < 0 && errno == EINTR);
        return reaped == pid;
    };
    Progress progress;
    while (!ended) {
        if (cancelled) {
            // A look that fails keeps what was seen last.
            progress.cpuMilliseconds = qMax(progress.cpuMilliseconds, cpuMillisecondsOf(pid));
            progress.wallMilliseconds = clock.elapsed();
        }
        if (cancelled && cancelled(progress)) {
            result.outcome = Cancelled;
            break;
        }
        int wait = kCancelPollMilliseconds;
        if (limits.wallMilliseconds > 0) {
            // With a limit of 5000 and 4970 elapsed, 30 are left, so the poll lasts at most 30 ms
            // and the deadline isn't overshot by a whole poll period. A limit of 0 means no
            // deadline.
            const qint64 left = limits.wallMilliseconds - clock.elapsed();
            if (left <= 0) {
                result.outcome = TimedOut;
                break;
            }
            wait = int(qMin<qint64>(wait, left));
        }
        struct pollfd watched[2];
        int count = 0;
        if (outputOpen)
            watched[count++] = { outputRead.get(), POLLIN, 0 };
        if (exitWatch.get() >= 0)
            watched[count++] = { exitWatch.get(), POLLIN, 0 };
        // Which descriptor woke the poll doesn't matter, as output and exit are both tried in
        // every round. With neither to watch, this is a plain sleep.
        const int ready = ::poll(watched, nfds_t(count), wait);
        if (ready < 0 && errno != EINTR)
            ::usleep(1000); // never spin on a failing poll
        if (outputOpen)
            readOutput();
        // Before the reap: an ended child's figure goes with its address space.
        result.peakResidentKiB = qMax(result.peakResidentKiB, residentPeakKiB(pid));
        ended = reap(WNOHANG);
        // A limit of 209715200 bytes allows 204800 KiB and kills at 204801. The loop goes on after
        // the kill, so a later round reaps the child and reports it as signalled.
        if (!ended && limits.residentBytes > 0
            && result.peakResidentKiB * 1024 > limits.residentBytes)
            ::kill(pid, SIGKILL);
    }
    // Only cancelling or the deadline leads here. The blocking reap leaves no zombie and supplies
    // the CPU times used below.
    if (!ended) {
        result.peakResidentKiB = qMax(result.peakResidentKiB, residentPeakKiB(pid));
        ::kill(pid, SIGKILL);
        reap(0);
    }
    // Picks up what was written just before the end. The descriptor is non-blocking, so a
    // descendant still holding the write end can't stall this.
    if (outputOpen)
        readOutput();
    result.wallMilliseconds = clock.elapsed();
    result.cpuMilliseconds = milliseconds(usage.ru_utime) + milliseconds(usage.ru_stime);
    // A child killed after the loop leaves this false, so its SIGKILL doesn't overwrite Cancelled
    // or TimedOut.
    if (ended) {
        if (WIFEXITED(status)) {
            result.outcome = Exited;
            result.exitCode = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            result.outcome = Signalled;
            result.signal = WTERMSIG(status);
        }
    }
    return result;
}
