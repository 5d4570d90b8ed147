#ifndef TARORELEASER_H
#define TARORELEASER_H

#include <QDeadlineTimer>
#include <QMutex>
#include <QThreadPool>

#include <atomic>
#include <functional>

// Lets go of what the main thread must not wait for: a session's or a media's end waits for
// their threads, and the main thread carries the signals, the timers and the control link.
// What the main thread hands in is released on threads of the releaser's own, side by side;
// elsewhere, or while none is installed, it is released at once by the caller. One installed
// per process, by its owner, on the main thread.
class TaroReleaser
{
public:
    // Releases that may run side by side: each mostly waits for threads that were asked to end
    // (a stream's decoder and encoder), so a lapse of many sessions is not served one by one.
    static const int kMaxThreads = 8;
    // How long an idle releasing thread is kept.
    static const int kThreadExpiry = 5000;

    TaroReleaser();
    // Uninstalls itself; waits for what was handed in (the owner waited with a deadline first).
    ~TaroReleaser();

    // The process's releaser from now on; null uninstalls.
    static void install(TaroReleaser *releaser);
    // Runs `release` on a releasing thread when one is installed and the caller is the
    // application's main thread; otherwise here and now. What it captures is let go on the
    // thread that ran it.
    static void release(std::function<void()> release);
    // Waits until nothing handed in to the installed releaser is left; true at once when none
    // is installed, false when `deadline` passed first.
    static bool waitForInstalled(const QDeadlineTimer &deadline);

    // True once nothing handed in is left, false when `deadline` passed first.
    bool waitForIdle(const QDeadlineTimer &deadline);
    // Releases handed in and not yet done.
    int pending() const;

private:
    TaroReleaser(const TaroReleaser &) = delete;
    TaroReleaser &operator=(const TaroReleaser &) = delete;

    QThreadPool m_pool;
    std::atomic<int> m_pending { 0 };
};

#endif // TARORELEASER_H
