#ifndef TAROLIMITEDCHILD_H
#define TAROLIMITEDCHILD_H

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <type_traits>
#include <utility>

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

    // How far a running child has come: what the cancel check may weigh (a child that has
    // worked long gives its place to one that waits).
    struct Progress
    {
        qint64 cpuMilliseconds = 0; // user and system time so far, from /proc/<pid>/stat
        qint64 wallMilliseconds = 0; // since it was started
    };

    // The cancel check: asked with the child's progress, or without it. Empty never cancels.
    class CancelCheck
    {
    public:
        CancelCheck() = default;
        CancelCheck(std::nullptr_t) { }
        CancelCheck(const std::function<bool()> &check)
        {
            if (check)
                m_check = [check](const Progress &) { return check(); };
        }
        CancelCheck(const std::function<bool(const Progress &)> &check)
            : m_check(check)
        {
        }
        template <typename Check,
            std::enable_if_t<std::is_invocable_r_v<bool, Check &, const Progress &>, int> = 0>
        CancelCheck(Check check)
            : m_check(std::move(check))
        {
        }
        template <typename Check,
            std::enable_if_t<!std::is_invocable_r_v<bool, Check &, const Progress &>
                    && std::is_invocable_r_v<bool, Check &>,
                int> = 0>
        CancelCheck(Check check)
            : m_check([check = std::move(check)](const Progress &) mutable { return check(); })
        {
        }
        explicit operator bool() const { return bool(m_check); }
        bool operator()(const Progress &progress) const { return m_check && m_check(progress); }

    private:
        std::function<bool(const Progress &)> m_check;
    };

    // How often the cancel check is asked, and the child's memory looked at, while it runs.
    static constexpr int kCancelPollMilliseconds = 50;

    // Runs `program` with `arguments`, the environment of this process with `environment`
    // ("NAME=value") added or replacing, and `limits`; `cancelled` (may be empty) is asked on
    // the calling thread every kCancelPollMilliseconds, with the child's progress.
    static Result run(const QString &program, const QStringList &arguments,
        const QStringList &environment, const Limits &limits, const CancelCheck &cancelled);

    // The CPU time `pid` has used so far (user and system), -1 when it can't be read.
    static qint64 cpuMillisecondsOf(qint64 pid);
};

#endif // TAROLIMITEDCHILD_H
