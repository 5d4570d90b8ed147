#include "core/tarologger.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace {
std::atomic<TaroLogger *> g_activeLogger { nullptr };
// Held shared through every call into the active logger, and exclusively to take a logger
// out, so that a logger taken out is no longer in use by any thread and can be destroyed.
// glibc's read-write lock prefers readers: a Qt message a logger raises while logging comes
// back in through taroLog on the same thread without waiting for a pending take-out.
std::shared_mutex g_loggerInUse;
}

TaroLogger::~TaroLogger() = default;

TaroLogger *activeLogger()
{
    return g_activeLogger.load(std::memory_order_acquire);
}

void setActiveLogger(TaroLogger *logger)
{
    g_activeLogger.store(logger, std::memory_order_release);
}

void resetActiveLogger(TaroLogger *logger)
{
    std::unique_lock<std::shared_mutex> inUse(g_loggerInUse);
    TaroLogger *expected = logger;
    g_activeLogger.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

void taroLog(const QByteArray &tag, TaroLogLevel level, const QString &message)
{
    std::shared_lock<std::shared_mutex> inUse(g_loggerInUse);
    if (TaroLogger *logger = activeLogger())
        logger->log(tag, level, message.toUtf8());
}
