#ifndef TAROAVENGINE_H
#define TAROAVENGINE_H

#include <cstdarg>
#include <cstddef>

// One-time start-up of FFmpeg, x264 and libass; later calls return 0 at once.
// Non-zero when the subtitle renderer could be made; callers ignore it.
int initMediaEngine();
// Only what reading media needs (FFmpeg's log at errors, its allocation cap), for a process
// that opens files and nothing else: no fonts, no clock measurement. Later initMediaEngine
// calls then do nothing. False when the engine was already set up.
bool initMediaInputOnly();

// The most FFmpeg may allocate at once. Above the largest picture the engine makes (8K in four
// bytes a pixel, 133 MB in one buffer); what a file claims past it (an inflated movie header, a
// tag frame, an attachment) is refused instead of taking the memory.
inline constexpr size_t kFfmpegAllocationLimit = 160u * 1024 * 1024;

// Ends every FFmpeg open and read of the process, now and from now on: the process is stopping.
// Any thread.
void stopMediaInput();
bool isMediaInputStopped();

// FFmpeg's log level from this system's level: 0 debug ... 4 error, 5 panic only;
// any other value leaves FFmpeg's level unchanged.
void setAvLogLevel(int level);

// The processors the process may use (its affinity and CPU quota) and the processor clock
// (MHz), recorded at start-up; 0 before it.
int mediaThreadCount();
int cpuMegahertz();

// FFmpeg's log callback: assembles partial lines per context and forwards whole lines
// under "av-lib". Installed by initMediaEngine.
void avLogCallback(void *object, int level, const char *format, va_list args);

#endif // TAROAVENGINE_H
