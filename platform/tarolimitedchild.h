#ifndef TAROLIMITEDCHILD_H
#define TAROLIMITEDCHILD_H

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

// Runs a program as a child process under limits the kernel enforces whatever the program
// does: address space and CPU time set between fork and exec, a wall deadline and a cancel
// check the caller's thread enforces by killing it. The child gets no descriptor of ours but
// its output pipe, and dies with the thread that started it; its memory is watched while it
// runs. Blocks the calling thread; any thread may run one.
class TaroLimitedChild
{
public:
    struct Limits
    {
        qint64 addressSpaceBytes = 0; // RLIMIT_AS; 0 leaves it as it is
        int cpuSeconds = 0; // RLIMIT_CPU; 0 leaves it as it is
        qint64 wallMilliseconds = 0; // from the start; 0 waits as long as it takes
        int outputBytes = 4096; // of its standard output and error, the last ones kept
        // Killed (SIGKILL) once its resident size is seen past this; 0 leaves it. Where the
        // address space can't bound it (a sanitized program maps terabytes it never touches).
        qint64 residentBytes = 0;
    };

    enum Outcome {
        NotStarted, // fork or a pipe failed, or the program can't be run
        Exited, // exitCode holds its status
        Signalled, // signal holds what ended it (the kernel's SIGKILL/SIGXCPU at a limit too)
        TimedOut, // past the wall deadline: killed
        Cancelled, // the cancel check said so: killed
    };

    struct Result
    {
        Outcome outcome = NotStarted;
        int exitCode = -1;
        int signal = 0;
        // The largest resident size of the program it ran, as looked at while it ran (every
        // poll, and whenever it wrote): counted from the exec on, so nothing of the copy of
        // this process it was forked as. 0 when it ended before the first look.
        qint64 peakResidentKiB = 0;
        qint64 cpuMilliseconds = 0; // user and system time it used
        qint64 wallMilliseconds = 0;
        QByteArray output; // the end of what it wrote to standard output and error
    };

    // How often the cancel check is asked, and the child's memory looked at, while it runs.
    static constexpr int kCancelPollMilliseconds = 50;

    // Runs `program` with `arguments`, the environment of this process with `environment`
    // ("NAME=value") added or replacing, and `limits`; `cancelled` (may be empty) is asked on
    // the calling thread every kCancelPollMilliseconds.
    static Result run(const QString &program, const QStringList &arguments,
        const QStringList &environment, const Limits &limits,
        const std::function<bool()> &cancelled);
};

#endif // TAROLIMITEDCHILD_H
