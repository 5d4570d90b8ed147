#ifndef TAROEXITDEADLINE_H
#define TAROEXITDEADLINE_H

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>

#include <atomic>
#include <memory>
#include <thread>

// Ends the process by a deadline once its end has begun. A thread inside a library call that
// checks nothing (a demuxer busy with an index of a million entries, say) can't be asked to
// leave, and whoever waits for it would keep the process alive. Such a thread may hold any lock
// as well (the logger's, stdio's, the allocator's), so a forced end takes none: what it says
// and removes is prepared when the deadline is armed, and the end itself is unlink(2),
// write(2) and _exit(2), without destructors or exit handlers. The last words begin
// kLastWordsTime before the deadline on a thread of the deadline's own, and a second thread
// ends the process at the deadline whatever the words still wait for (a full pipe, say). The
// owner may also end the process itself with endProcess(). Made and destroyed on one thread;
// endProcess() from any.
class TaroExitDeadline
{
public:
    // What a forced end says and removes.
    struct LastWords
    {
        // Written whole, on a copy of `fd` made when the deadline is armed; -1 says nothing.
        int fd = -1;
        // "%1" becomes the milliseconds since `since`, "%2" the count of threads besides the
        // main one and the deadline's own ("?" when they can't be counted). At most kMaxWords
        // bytes once filled in; the rest is cut.
        QByteArray text;
        QDeadlineTimer since;
        // Files (local 8-bit paths) removed before anything is written, so that a write that
        // blocks leaves none of them behind.
        QList<QByteArray> removals;
    };

    static constexpr int kStandardError = 2;
    // How long before the deadline the last words begin: they take microseconds unless their
    // write blocks, and then the deadline ends the process without them.
    static constexpr int kLastWordsTime = 200;
    // The words are filled in on the stack of the thread that ends the process.
    static constexpr int kMaxWords = 1024;

    TaroExitDeadline(const QDeadlineTimer &deadline, int exitCode, const LastWords &lastWords);
    // Disarms: the end went in time. Should the end have begun meanwhile, never returns.
    ~TaroExitDeadline();

    QDeadlineTimer deadline() const;
    void setExitCode(int exitCode);
    // Says the last words, then exits with the exit code. Never returns; a second caller waits
    // for the first one's exit, or the deadline's.
    [[noreturn]] void endProcess();
    // The owner's end went in time and it lets go before the process exits: no last words any
    // more (what they remove is gone, or already another process's), but the process still
    // ends by the deadline, whatever its exit waits for (a destructor behind a lock a stuck
    // thread holds, a slow exit handler). The deadline is kept until the process ends.
    static void leaveToExit(std::unique_ptr<TaroExitDeadline> deadline);

    // Threads of the process besides the calling one; -1 when they can't be counted. Safe in
    // a forced end: it allocates nothing and takes no lock.
    static int otherThreadCount();
    // The process's resident memory in bytes; -1 when it can't be read. Allocates nothing.
    static qint64 residentBytes();

private:
    TaroExitDeadline(const TaroExitDeadline &) = delete;
    TaroExitDeadline &operator=(const TaroExitDeadline &) = delete;

    enum State { Armed, Disarmed, Ending, Leaving };

    // True once `at` passed, false as soon as the deadline is disarmed.
    bool waitUntil(const QDeadlineTimer &at) const;
    void sayLastWords() const;
    // Once the state is Ending, on the one thread that made it so.
    [[noreturn]] void end();

    const QDeadlineTimer m_deadline;
    const QByteArray m_text;
    const QDeadlineTimer m_since;
    const QList<QByteArray> m_removals;
    int m_wordsFd = -1; // the copy of the words' descriptor, owned
    int m_wake = -1; // an eventfd written when the deadline is disarmed, owned
    std::atomic<int> m_state { Armed };
    std::atomic<int> m_exitCode;
    std::thread m_words; // says the last words, kLastWordsTime before the deadline
    std::thread m_backstop; // ends the process at the deadline
};

#endif // TAROEXITDEADLINE_H
