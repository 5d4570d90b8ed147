#include "av/taroavengine.h"

extern "C" {
#include <libavutil/log.h>
}

int initMediaEngine()
{
    return 0;
}

void setAvLogLevel(int level)
{
    static const int levels[] = { AV_LOG_DEBUG, AV_LOG_VERBOSE, AV_LOG_INFO,
                                  AV_LOG_WARNING, AV_LOG_ERROR, AV_LOG_PANIC };
    if (level >= 0 && level <= 5)
        av_log_set_level(levels[level]);
}
