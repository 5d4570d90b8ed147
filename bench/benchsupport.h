#ifndef BENCHSUPPORT_H
#define BENCHSUPPORT_H

#include <QByteArray>
#include <QString>
#include <QStringList>

// What the benchmarks share: a private data root, and the measures they print.
namespace TaroBench {

// Points the program's data root at path and names the application as the daemon does, so
// settings and caches land under path. Call before the QCoreApplication is made.
void useDataRoot(const QString &path);

// User plus system time of RUSAGE_SELF or RUSAGE_CHILDREN, in seconds.
double cpuSeconds(int who);
// The process's peak resident memory.
long peakKilobytes();

// Runs the ffmpeg tool to its end. Its error output goes to errors, or without errors to
// stderr when it fails.
bool runFfmpeg(const QStringList &arguments, QByteArray *errors = nullptr);

} // namespace TaroBench

#endif // BENCHSUPPORT_H
