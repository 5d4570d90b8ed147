#ifndef TAROFULLBUDGET_H
#define TAROFULLBUDGET_H

#include <QtGlobal>

// While it lives, the process's shared media budget stands on a machine of `memory` bytes and
// other streams hold all of its room but `left` bytes; afterwards it stands on the real
// machine again with nothing of this held.
class TaroFullBudget
{
public:
    explicit TaroFullBudget(qint64 left = 0, qint64 memory = qint64(8) * 1024 * 1024 * 1024);
    ~TaroFullBudget();

    // Gives the room back, keeping the small machine.
    void release();
    bool isHeld() const { return m_held > 0; }

private:
    Q_DISABLE_COPY(TaroFullBudget)

    qint64 m_held = 0;
};

#endif // TAROFULLBUDGET_H
