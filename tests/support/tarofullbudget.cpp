#include "support/tarofullbudget.h"

#include "media/taromediabudget.h"
#include "platform/taromemory.h"

TaroFullBudget::TaroFullBudget(qint64 left, qint64 memory)
{
    TaroMediaBudget &budget = TaroMediaBudget::shared();
    budget.setMemoryFact([memory] { return memory; });
    // The room is what the reservations leave: the test process's own heap is not the streams'.
    budget.setHeldFact(nullptr);
    const qint64 room = budget.limit() - budget.reserved() - left;
    if (room > 0 && budget.reserve(room) == TaroMediaBudget::Admitted)
        m_held = room;
}

TaroFullBudget::~TaroFullBudget()
{
    release();
    TaroMediaBudget::shared().setMemoryFact(usableMemoryBytes);
    TaroMediaBudget::shared().setHeldFact(anonymousResidentBytes);
}

void TaroFullBudget::release()
{
    if (m_held > 0)
        TaroMediaBudget::shared().release(m_held);
    m_held = 0;
}
