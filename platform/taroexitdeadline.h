#ifndef TAROEXITDEADLINE_H
#define TAROEXITDEADLINE_H

#include <QDeadlineTimer>
#include <QString>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// Ends the process by a deadline once its end has begun. A thread inside a library call that
// checks nothing (a demuxer busy with an index of a million entries, say) can't be asked to
// leave, and whoever waits for it would keep the process alive. The deadline has a thread of
// its own: when it passes before the deadline is destroyed, the last words run there and the
// process exits at once, without destructors or exit handlers (the stuck threads may hold what
// those need). The owner may also end the process itself with endProcess(); the last words run
// once either way. Made and destroyed on one thread; endProcess() from any.
class TaroExitDeadline
{
public:
    using LastWords = std::function<void()>;

    TaroExitDeadline(const QDeadlineTimer &deadline, int exitCode, LastWords lastWords);
    // Disarms: the end went in time.
    ~TaroExitDeadline();

    QDeadlineTimer deadline() const;
    void setExitCode(int exitCode);
    // Runs the last words, then exits with the exit code. Never returns; a second caller waits
    // for the first one's exit.
    [[noreturn]] void endProcess();

    // Threads of the process besides the calling one; -1 when they can't be counted.
    static int otherThreadCount();

private:
    TaroExitDeadline(const TaroExitDeadline &) = delete;
    TaroExitDeadline &operator=(const TaroExitDeadline &) = delete;

    void watch();

    const QDeadlineTimer m_deadline;
    const LastWords m_lastWords;
    std::mutex m_mutex; // guards m_disarmed, m_ending and m_exitCode
    std::condition_variable m_changed;
    bool m_disarmed = false;
    bool m_ending = false;
    int m_exitCode;
    std::thread m_thread;
};

#endif // TAROEXITDEADLINE_H
