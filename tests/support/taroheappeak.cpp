#include "support/taroheappeak.h"

#include <chrono>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARO_HEAP_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TARO_HEAP_SANITIZED 1
#endif

#ifdef TARO_HEAP_SANITIZED
#include <cstddef>
// The sanitizer's runtime has it; GCC ships no header that declares it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace {

// Often enough to see an encoder's pictures come and go; each look walks the arenas.
constexpr std::chrono::milliseconds kLookInterval(3);

} // namespace

qint64 TaroHeapPeak::inUse()
{
#ifdef TARO_HEAP_SANITIZED
    return qint64(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 info = mallinfo2();
    return qint64(info.uordblks) + qint64(info.hblkhd);
#endif
}

bool TaroHeapPeak::sanitized()
{
#ifdef TARO_HEAP_SANITIZED
    return true;
#else
    return false;
#endif
}

TaroHeapPeak::TaroHeapPeak()
    : m_base(inUse())
    , m_peak(m_base)
{
    m_thread = std::thread([this] {
        while (!m_stop.load()) {
            const qint64 now = inUse();
            qint64 seen = m_peak.load();
            while (now > seen && !m_peak.compare_exchange_weak(seen, now)) { }
            std::this_thread::sleep_for(kLookInterval);
        }
    });
}

TaroHeapPeak::~TaroHeapPeak()
{
    stop();
}

void TaroHeapPeak::stop()
{
    if (m_thread.joinable()) {
        m_stop = true;
        m_thread.join();
    }
}

qint64 TaroHeapPeak::grown() const
{
    return m_peak.load() - m_base;
}
