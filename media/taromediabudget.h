#ifndef TAROMEDIABUDGET_H
#define TAROMEDIABUDGET_H

#include <QMutex>
#include <QtGlobal>

#include <functional>

// The memory the running streams of the process may hold together: a share of what the machine
// (or the process's control group) gives the process. Each stream reserves what it may hold at
// most as it starts and gives it back once its threads ended; a start that would pass the share
// is refused at once instead of being let in to grow. Thread-safe.
class TaroMediaBudget
{
public:
    enum Answer {
        Admitted,
        // The streams running now leave no room; one that ends makes some.
        Busy,
        // More than the whole share: this stream never fits on this machine.
        TooLarge,
    };

    // How long a refused client is told to wait before it asks again, in seconds: streams end
    // when their viewers stop, and a player that asks again within moments only adds load.
    static constexpr int kRetrySeconds = 30;

    // `usableMemory` gives the bytes the process may use, 0 when unknown (then nothing is
    // refused); it is asked once, at the first reservation after it was set.
    explicit TaroMediaBudget(std::function<qint64()> usableMemory);

    // The budget of the process's media sessions, on the memory usableMemoryBytes() reads.
    static TaroMediaBudget &shared();

    // Tests give a small machine.
    void setMemoryFact(std::function<qint64()> usableMemory);

    // What the streams may hold together; 0 when the machine's memory is unknown.
    qint64 limit();
    qint64 reserved();

    // Reserves `bytes` more, with `held` of the caller's own given back first (a stream that
    // starts anew); answers whether the caller now holds `bytes` instead of `held`. Refused, the
    // caller still holds `held`.
    Answer reserve(qint64 bytes, qint64 held = 0);
    // What reserve() would answer, reserving nothing.
    Answer check(qint64 bytes, qint64 held = 0);
    // Gives back `bytes` the caller held.
    void release(qint64 bytes);

private:
    Q_DISABLE_COPY(TaroMediaBudget)

    qint64 limitLocked();
    Answer answerLocked(qint64 bytes, qint64 held);

    QMutex m_mutex; // never held with another lock
    std::function<qint64()> m_usableMemory; // guarded by m_mutex
    qint64 m_limit = -1; // -1 until asked; guarded by m_mutex
    qint64 m_reserved = 0; // guarded by m_mutex
};

#endif // TAROMEDIABUDGET_H
