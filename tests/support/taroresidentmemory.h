#ifndef TARORESIDENTMEMORY_H
#define TARORESIDENTMEMORY_H

#include <QtGlobal>

// The test process's own resident memory, to bound what one piece of work took.
namespace TaroResidentMemory {

// VmRSS and VmHWM of this process in bytes; -1 when /proc can't tell.
qint64 current();
qint64 peak();
// Starts the peak over at the current size; false when the system refused.
bool resetPeak();

} // namespace TaroResidentMemory

#endif // TARORESIDENTMEMORY_H
