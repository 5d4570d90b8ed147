/*
 * Blocks a listing at one folder through a callback that shares its state with the test. The
 * callback signals a semaphore on arrival, then sleeps until open() sets a flag; the flag stays
 * set, so later arrivals pass straight through.
 */
#include "support/tarolistinggate.h"

#include <QDeadlineTimer>

namespace {

// How long a held listing waits for its gate at most, should the test never open it.
const int kHoldLimitMs = 120000;

} // namespace

TaroListingGate::TaroListingGate(const QString &folderPath)
    : m_folderPath(folderPath)
    , m_state(std::make_shared<State>())
{
}

TaroListingGate::~TaroListingGate()
{
    open();
}

TaroFileListing::FolderGate TaroListingGate::gate() const
{
    // The callback captures copies instead of this, so it still works after the gate object is
    // gone.
    const QString held = m_folderPath;
    const std::shared_ptr<State> state = m_state;
    return [held, state](const QString &folderPath) {
        if (folderPath != held)
            return;
        state->reached.release();
        const QDeadlineTimer limit(kHoldLimitMs);
        QMutexLocker locker(&state->lock);
        // A wait can wake without cause, so the flag decides.
        while (!state->opened && !limit.hasExpired())
            state->openedChanged.wait(&state->lock, limit);
    };
}

bool TaroListingGate::waitReached(int ms)
{
    return m_state->reached.tryAcquire(1, ms);
}

void TaroListingGate::open()
{
    QMutexLocker locker(&m_state->lock);
    m_state->opened = true;
    m_state->openedChanged.wakeAll();
}
