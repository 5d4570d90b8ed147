#ifndef TAROHEAPINUSE_H
#define TAROHEAPINUSE_H

#include <QtGlobal>

namespace TaroTest {

// Bytes the test process holds on the heap now: every live block, the large ones the allocator
// maps on their own too, so a bound means the same in a sanitizer build and a plain one.
qint64 heapInUse();

} // namespace TaroTest

#endif // TAROHEAPINUSE_H
