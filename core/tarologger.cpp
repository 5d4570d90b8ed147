#include "core/tarologger.h"

#include <atomic>

namespace {
std::atomic<TaroLogger *> g_activeLogger { nullptr };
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
    TaroLogger *expected = logger;
    g_activeLogger.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

void taroLog(const QByteArray &tag, TaroLogLevel level, const QString &message)
{
    if (TaroLogger *logger = activeLogger())
        logger->log(tag, level, message.toUtf8());
}
