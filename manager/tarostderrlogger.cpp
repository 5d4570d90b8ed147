/*
 * Prints each record to standard error as it comes and flushes it.
 */
#include "manager/tarostderrlogger.h"

#include <cstdio>

namespace {
const char kLevelLetters[] = "DVIWE";
}

TaroStderrLogger::TaroStderrLogger()
{
    setActiveLogger(this);
}

TaroStderrLogger::~TaroStderrLogger()
{
    resetActiveLogger(this);
}

void TaroStderrLogger::log(const QByteArray &tag, TaroLogLevel level, const QByteArray &message)
{
    // The level indexes the letters, so one outside the range prints '?'.
    const char letter = level >= TaroLogDebug && level <= TaroLogError ? kLevelLetters[level] : '?';
    std::fprintf(stderr, "%c %s: %s\n", letter, tag.constData(), message.constData());
    std::fflush(stderr);
}
