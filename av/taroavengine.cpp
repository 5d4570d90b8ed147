/*
 * Sets up FFmpeg once per process, with libass's font cache in the full variant, and keeps the
 * processor figures and the stop flag that other code asks for. Both set-ups share one flag, so
 * the first to run decides and the other does nothing. The processor figures are plain integers
 * written during set-up, so it must finish before other threads read them. FFmpeg's log calls
 * arrive on many threads, are joined into whole lines under a mutex and go on to the program's
 * logger.
 */
#include "av/taroavengine.h"

#include "platform/tarocpus.h"
#include "platform/taroplatform.h"

#include "av/taroavfonts.h"
#include "av/taroavhandles.h"
#include "av/tarorational.h"
#include "core/tarologger.h"

#include <QElapsedTimer>
#include <QMutex>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

extern "C" {
#include <ass/ass.h>
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace {

const QByteArray kTag("av-lib");

constexpr int kLineSize = 1024;

// Raised before the set-up work begins, so a second caller may return while the first is still
// busy.
std::atomic<bool> g_setupDone { false };
std::atomic<bool> g_inputStopped { false };
int g_threadCount = 0;
int g_cpuMegahertz = 0;

// FFmpeg's codec threads log too, so the unfinished line is shared state.
QMutex g_pendingMutex;
// One buffer serves the whole process: text from another context drops an unfinished line.
char g_pendingLine[kLineSize] = { 0 }; // guarded by g_pendingMutex
// Only compared by address and never followed, as the object may be gone by the next call.
void *g_pendingContext = nullptr; // guarded by g_pendingMutex

TaroLogLevel daemonLevel(int avLevel)
{
    switch (avLevel) {
    case AV_LOG_PANIC:
    case AV_LOG_FATAL:
    case AV_LOG_ERROR:
        return TaroLogError;
    case AV_LOG_WARNING:
        return TaroLogWarning;
    case AV_LOG_INFO:
        return TaroLogInfo;
    case AV_LOG_VERBOSE:
        return TaroLogVerbose;
    default:
        return TaroLogDebug;
    }
}

// Appends printf-style text, keeping the whole line within the buffer.
void appendText(char *line, const char *format, ...)
{
    const size_t used = std::strlen(line);
    // Keeps the size passed below at two or more, leaving room for a character and the closing
    // zero.
    if (used >= kLineSize - 1)
        return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(line + used, kLineSize - used, format, args);
    va_end(args);
}

struct AssLibraryDeleter
{
    void operator()(ASS_Library *library) const { ass_library_done(library); }
};
struct AssRendererDeleter
{
    void operator()(ASS_Renderer *renderer) const { ass_renderer_done(renderer); }
};

// Builds or refreshes fontconfig's cache now, so later subtitle rendering does not have to.
int buildFontCache()
{
    std::unique_ptr<ASS_Library, AssLibraryDeleter> library(ass_library_init());
    if (!library)
        return 0;
    // Declared after the library so that it is destroyed before it; a renderer must not outlive
    // its library.
    std::unique_ptr<ASS_Renderer, AssRendererDeleter> renderer(ass_renderer_init(library.get()));
    if (!renderer)
        return 0;
    // Has to come before the fonts are set: it points FONTCONFIG_FILE at the configuration, which
    // fontconfig reads when it is initialised.
    const QByteArray config = fontconfigFile();
    ass_set_fonts(renderer.get(), nullptr, "sans-serif", ASS_FONTPROVIDER_FONTCONFIG,
        config.isNull() ? nullptr : config.constData(), 1);
    // Says that the renderer was made, not that fonts were found.
    return 1;
}

} // namespace

void avLogCallback(void *object, int level, const char *format, va_list args)
{
    if (level >= 0)
        level &= 0xff; // the upper bits carry a colour hint only
    if (level > av_log_get_level())
        return;

    // An FFmpeg object that can log has a pointer to its AVClass as its first member.
    const AVClass *avClass = object ? *static_cast<const AVClass *const *>(object) : nullptr;
    char line[kLineSize] = { 0 };

    QMutexLocker lock(&g_pendingMutex);
    // The same object goes on with its own line, so no second prefix is written: "a" and then
    // "b\n" come out as one line, "[name] ab".
    if (object == g_pendingContext && g_pendingLine[0]) {
        std::memcpy(line, g_pendingLine, kLineSize);
        g_pendingLine[0] = 0;
    } else {
        g_pendingLine[0] = 0;
        g_pendingContext = object;
        void *parent = nullptr;
        const AVClass *parentClass = nullptr;
        // An offset of zero means the class has no parent. The parent pointer itself may still be
        // null, and then only the object's own name is printed.
        if (avClass && avClass->version > 0x320F02 && avClass->parent_log_context_offset) {
            parent = *reinterpret_cast<void **>(
                static_cast<char *>(object) + avClass->parent_log_context_offset);
            if (parent)
                parentClass = *static_cast<const AVClass *const *>(parent);
        }
        if (parentClass)
            appendText(
                line, "[%s] [%s] ", parentClass->item_name(parent), avClass->item_name(object));
        else if (avClass)
            appendText(line, "[%s] ", avClass->item_name(object));
    }

    // A line cut at the buffer's end still counts as finished when its text ended one.
    bool finished = false;
    const size_t used = std::strlen(line);
    const size_t room = kLineSize - used;
    // Formatting uses up an argument list, and the text may have to be formatted twice, so each
    // pass gets its own copy.
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(line + used, room, format, copy);
    va_end(copy);
    // With 100 bytes of room and 150 characters needed, 99 are kept and the newline is lost.
    // Formatting the whole text again shows its real last character.
    if (needed > 0 && size_t(needed) >= room) {
        QByteArray whole(needed + 1, Qt::Uninitialized);
        va_copy(copy, args);
        std::vsnprintf(whole.data(), whole.size(), format, copy);
        va_end(copy);
        finished = whole.at(needed - 1) == '\n';
    }

    size_t length = std::strlen(line);
    if (!finished && length > 0 && line[length - 1] == '\n') {
        finished = true;
        line[--length] = 0;
    }
    if (!finished) {
        // g_pendingContext already names this object, whichever branch was taken above.
        std::memcpy(g_pendingLine, line, kLineSize);
        return;
    }
    // The line is now a local copy, so other threads need not wait while it is logged.
    lock.unlock();

    if (level == AV_LOG_WARNING && std::strstr(line, "VBV underflow"))
        return;
    taroLog(kTag, daemonLevel(level), QString::fromUtf8(line));
}

// The clock figure stays 0 after this, and FFmpeg's networking is not initialised here.
bool initMediaInputOnly()
{
    bool expected = false;
    if (!g_setupDone.compare_exchange_strong(expected, true))
        return false;
    qRegisterMetaType<TaroRational>("TaroRational");
    av_log_set_level(AV_LOG_ERROR);
    av_log_set_callback(avLogCallback);
    av_max_alloc(kFfmpegAllocationLimit);
    g_threadCount = usableCpuCount();
    return true;
}

// A missing libx264 or failed networking is logged, and the set-up goes on. FFmpeg logs at panic
// level only until setAvLogLevel changes that.
int initMediaEngine()
{
    bool expected = false;
    if (!g_setupDone.compare_exchange_strong(expected, true))
        return 0;

    qRegisterMetaType<TaroRational>("TaroRational");
    av_log_set_level(AV_LOG_PANIC);
    av_log_set_callback(avLogCallback);
    av_max_alloc(kFfmpegAllocationLimit);
    // The processors the process may use, not the machine's: a daemon held to two cores makes
    // no threads for the others.
    g_threadCount = usableCpuCount();
    g_cpuMegahertz = cpuClockMHz();
    // FFmpeg 5 registers its formats, codecs and protocols itself and needs no lock manager.
    if (!avcodec_find_encoder_by_name("libx264"))
        taroLog(kTag, TaroLogError, QStringLiteral("libx264 encoder is not available"));
    const int network = avformat_network_init();
    if (network < 0)
        TaroAv::failed(kTag, QStringLiteral("can't set up FFmpeg's networking"), network);
    return buildFontCache();
}

// Only raises a flag, so reading code has to poll isMediaInputStopped to end. Nothing here lowers
// it again.
void stopMediaInput()
{
    g_inputStopped = true;
}

bool isMediaInputStopped()
{
    return g_inputStopped.load();
}

void setAvLogLevel(int level)
{
    // The index is this system's level, so 3 gives warnings. The range test below must match the
    // table's length.
    static const int levels[]
        = { AV_LOG_DEBUG, AV_LOG_VERBOSE, AV_LOG_INFO, AV_LOG_WARNING, AV_LOG_ERROR, AV_LOG_PANIC };
    if (level >= 0 && level <= 5)
        av_log_set_level(levels[level]);
}

int mediaThreadCount()
{
    return g_threadCount;
}

int cpuMegahertz()
{
    return g_cpuMegahertz;
}
