#ifndef TAROHEAPPEAK_H
#define TAROHEAPPEAK_H

#include <QtGlobal>

#include <atomic>
#include <thread>

// The most the process's heap held in use while it lived, over what it held as it began:
// looked at every few milliseconds on a thread of its own. The allocator's own count (glibc's
// arenas and mapped chunks, or the sanitizer's), so neither freed pages kept for reuse nor the
// sanitizer's shadow and quarantine count, as resident sizes would.
class TaroHeapPeak
{
public:
    TaroHeapPeak();
    ~TaroHeapPeak();

    // The heap in use now, in bytes.
    static qint64 inUse();
    // Built with the address sanitizer, whose allocator is the one counted.
    static bool sanitized();
    // The peak over the start so far.
    qint64 grown() const;
    // Stops looking; grown() keeps its value.
    void stop();

private:
    Q_DISABLE_COPY(TaroHeapPeak)

    const qint64 m_base;
    std::atomic<qint64> m_peak;
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

#endif // TAROHEAPPEAK_H
