#include "support/taroheapinuse.h"

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer's own count of live heap bytes (its freed memory sits in quarantine); glibc's
// figures stay empty under it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

qint64 TaroTest::heapInUse()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return qint64(__sanitizer_get_current_allocated_bytes());
#else
    // uordblks leaves out the blocks above the mmap threshold (hblkhd), each mapped apart.
    const struct mallinfo2 info = mallinfo2();
    return qint64(info.uordblks + info.hblkhd);
#endif
}
