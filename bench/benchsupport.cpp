/*
 * Gives benchmark programs a data root of their own and reads CPU time, memory and elapsed time
 * for the program itself and for children it starts. A child is followed through a Child record:
 * spawn() starts the process and stamps the record, and reap() later collects its exit status and
 * resource use into the same record. Both take their times from nowMs(), so the elapsed time is a
 * plain difference.
 */
#include "bench/benchsupport.h"

#include "core/taroconfig.h"
#include "core/tarosettings.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

extern char **environ;

void TaroBench::useDataRoot(const QString &path)
{
    qputenv(kDataRootVariable, QFile::encodeName(path));
    QCoreApplication::setOrganizationName(TaroConfig::option("pref.company"));
    QCoreApplication::setApplicationName(TaroConfig::option("pref.product"));
}

// With RUSAGE_CHILDREN the kernel counts only children that have ended and been waited for, so a
// running child adds nothing yet.
double TaroBench::cpuSeconds(int who)
{
    rusage usage {};
    getrusage(who, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec
        + usage.ru_stime.tv_usec / 1e6;
}

double TaroBench::residentMegabytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1.0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // A line such as "VmRSS:   20480 kB" loses its label and padding, its first word is taken,
        // and 20480 / 1024 gives 20 MiB.
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return -1.0;
}

long TaroBench::peakKilobytes()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

bool TaroBench::runFfmpeg(const QStringList &arguments, QByteArray *errors)
{
    QProcess process;
    process.start(QStringLiteral("ffmpeg"), arguments);
    // The wait has no time limit. It also returns false when ffmpeg could not be started, so a
    // missing tool counts as a failure.
    const bool ok = process.waitForFinished(-1) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
    if (errors)
        *errors = process.readAllStandardError();
    else if (!ok)
        std::fprintf(stderr, "%s\n", process.readAllStandardError().constData());
    return ok;
}

qint64 TaroBench::nowMs()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool TaroBench::spawn(
    const QStringList &command, const QString &outputPath, const QString &errorPath, Child *child)
{
    if (command.isEmpty())
        return false;
    std::vector<QByteArray> words;
    for (const QString &word : command)
        words.push_back(QFile::encodeName(word));
    // These pointers lead into the buffers of words, which must stay unchanged until
    // posix_spawnp() returns.
    std::vector<char *> argv;
    for (QByteArray &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const QByteArray out
        = outputPath.isEmpty() ? QByteArray("/dev/null") : QFile::encodeName(outputPath);
    const QByteArray err
        = errorPath.isEmpty() ? QByteArray("/dev/null") : QFile::encodeName(errorPath);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(
        &actions, 1, out.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(
        &actions, 2, err.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    // Taken before the start, so the elapsed time includes the cost of creating the process.
    child->startedMs = nowMs();
    // The error comes back as the return value, not through errno. On failure pid is left
    // untouched, and reap() returns false for a fresh Child.
    const int result = posix_spawnp(&pid, argv.front(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) {
        std::fprintf(stderr, "can't start %s: error %d\n", argv.front(), result);
        return false;
    }
    child->pid = pid;
    child->ended = false;
    return true;
}

bool TaroBench::reap(Child *child, bool block)
{
    if (child->ended)
        return true;
    if (child->pid <= 0)
        return false;
    int status = 0;
    rusage usage {};
    // With WNOHANG the result is 0 while the child still runs, and -1 on an error; both return
    // false and leave the record as it was.
    const pid_t done = wait4(pid_t(child->pid), &status, block ? 0 : WNOHANG, &usage);
    if (done != pid_t(child->pid))
        return false;
    child->ended = true;
    // Measured when the child is collected, so a caller that polls adds up to one polling
    // interval.
    child->wall = (nowMs() - child->startedMs) / 1000.0;
    child->ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    child->cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec
        + usage.ru_stime.tv_usec / 1e6;
    child->peakKilobytes = usage.ru_maxrss;
    return true;
}
