#ifndef TAROAVENGINE_H
#define TAROAVENGINE_H

// One-time start-up of FFmpeg, x264 and libass; later calls return 0 at once.
// Non-zero when the subtitle renderer could be made; callers ignore it.
int initMediaEngine();

// FFmpeg's log level from this system's level: 0 debug ... 4 error, 5 panic only;
// any other value leaves FFmpeg's level unchanged.
void setAvLogLevel(int level);

#endif // TAROAVENGINE_H
