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
// The process's resident memory now, in MiB; -1 when unreadable.
double residentMegabytes();

// Runs the ffmpeg tool to its end. Its error output goes to errors, or without errors to
// stderr when it fails.
bool runFfmpeg(const QStringList &arguments, QByteArray *errors = nullptr);

// A child process measured from its start to its end.
struct Child
{
    qint64 pid = -1;
    qint64 startedMs = 0; // on the clock of nowMs
    bool ended = false;
    bool ok = false; // ended normally with status 0
    double wall = 0.0; // seconds
    double cpu = 0.0; // user plus system seconds of the child and what it waited for
    long peakKilobytes = 0;
};

// A monotonic clock in milliseconds.
qint64 nowMs();
// Starts program with arguments, its output and errors into the files (empty: discarded).
bool spawn(
    const QStringList &command, const QString &outputPath, const QString &errorPath, Child *child);
// Takes the child's end if it has come (or waits for it with block); true once it ended.
bool reap(Child *child, bool block);

} // namespace TaroBench

#endif // BENCHSUPPORT_H
