#ifndef TAROMEDIABUDGET_H
#define TAROMEDIABUDGET_H

#include <QHash>
#include <QMutex>
#include <QString>
#include <QtGlobal>

#include <functional>

// The memory the running streams of the process may hold together: what the machine (or the
// process's control group) gives the process, less what the daemon keeps for itself, the
// children that vet new files and the system (keptBesides). Each stream reserves what it may
// hold at most as it starts and gives it back once its threads ended; a start that would pass
// the share is refused at once instead of being let in to grow. Reservations are counted by
// owner (the account, or the client's address; see TaroOwnerScope): while an owner that was
// refused waits to ask again, no other owner gets past its fair part of the share, so what
// the first one gives back goes to the newcomer. What the process really holds is weighed too:
// a stream that ended or was put aside gives its reservation back at once, its memory only as
// its threads let it go, and a start is let in only once both leave room. Thread-safe.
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
    // How long a refused owner counts as waiting: two of its retries may get lost, and an owner
    // who gave up stops holding the others back soon after.
    static constexpr qint64 kWaitingMilliseconds = 3 * kRetrySeconds * 1000;

    // The daemon's own, streams aside: idle it holds 50-60 MiB resident (Release, measured with
    // its database, caches and threads). What its other requests take for a moment
    // (information, pictures, covers) comes out of the streams' slack: each reserves its parts'
    // bounds, some 10 % over the most it was measured to hold.
    static constexpr qint64 kDaemonOwnBytes = 64 * 1024 * 1024;

    // `usableMemory` gives the bytes the process may use, 0 when unknown (then nothing is
    // refused); it is asked once, at the first reservation after it was set.
    // `heldMemory` gives what the process holds that the system can't take back, 0 when
    // unknown (then the reservations alone count); it is asked at every start.
    explicit TaroMediaBudget(
        std::function<qint64()> usableMemory, std::function<qint64()> heldMemory = nullptr);

    // The budget of the process's media sessions, on the memory usableMemoryBytes() reads.
    static TaroMediaBudget &shared();

    // What stays for all but the streams on a machine of `memory` bytes: the daemon's own, the
    // vetting children at what ordinary files take, the vetting server, and a little for
    // the system. Never more than half.
    static qint64 keptBesides(qint64 memory);
    // What the streams may hold together on such a machine; 0 when `memory` is unknown.
    static qint64 shareOf(qint64 memory);

    // Tests give a small machine.
    void setMemoryFact(std::function<qint64()> usableMemory);
    // Tests give what the process holds; nullptr counts the reservations alone.
    void setHeldFact(std::function<qint64()> heldMemory);
    // A monotonic clock in milliseconds for the waiting owners; tests move it by hand.
    void setClock(std::function<qint64()> milliseconds);

    // What the streams may hold together; 0 when the machine's memory is unknown.
    qint64 limit();
    qint64 reserved();
    // What the streams take of the share now: their reservations, or what the process holds
    // beyond the daemon's own when that is more.
    qint64 occupied();
    qint64 reservedBy(const QString &owner);

    // Reserves `bytes` more for `owner`, with `held` of the caller's own given back first (a
    // stream that starts anew); answers whether the caller now holds `bytes` instead of
    // `held`. Refused, the caller still holds `held`, and the owner counts as waiting.
    Answer reserve(qint64 bytes, qint64 held = 0, const QString &owner = QString());
    // What reserve() would answer, reserving nothing; a refusal counts the owner as waiting.
    Answer check(qint64 bytes, qint64 held = 0, const QString &owner = QString());
    // Whether the share has room for `bytes` more, with `held` of the caller's own given back
    // first, whoever asks; counts nobody as waiting.
    bool hasRoom(qint64 bytes, qint64 held = 0);
    // Gives back `bytes` the caller held for `owner`.
    void release(qint64 bytes, const QString &owner = QString());

private:
    Q_DISABLE_COPY(TaroMediaBudget)

    qint64 limitLocked();
    qint64 occupiedLocked();
    Answer answerLocked(qint64 bytes, qint64 held, const QString &owner);
    // The part of the share `owner` may hold while others wait; the whole share when no other
    // owner waits.
    qint64 fairPartLocked(const QString &owner, qint64 now);

    QMutex m_mutex; // never held with another lock
    std::function<qint64()> m_usableMemory; // guarded by m_mutex
    std::function<qint64()> m_heldMemory; // guarded by m_mutex
    std::function<qint64()> m_clock; // guarded by m_mutex
    qint64 m_limit = -1; // -1 until asked; guarded by m_mutex
    qint64 m_reserved = 0; // guarded by m_mutex
    QHash<QString, qint64> m_held; // by owner, only those holding some; guarded by m_mutex
    // Owners refused, by the time of their last refusal; guarded by m_mutex.
    QHash<QString, qint64> m_waiting;
};

#endif // TAROMEDIABUDGET_H
