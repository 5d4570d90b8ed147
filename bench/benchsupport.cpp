#include "bench/benchsupport.h"

#include "core/taroconfig.h"
#include "core/tarosettings.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>

#include <sys/resource.h>

#include <cstdio>

void TaroBench::useDataRoot(const QString &path)
{
    qputenv(kDataRootVariable, QFile::encodeName(path));
    QCoreApplication::setOrganizationName(TaroConfig::option("pref.company"));
    QCoreApplication::setApplicationName(TaroConfig::option("pref.product"));
}

double TaroBench::cpuSeconds(int who)
{
    rusage usage {};
    getrusage(who, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec
        + usage.ru_stime.tv_usec / 1e6;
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
    const bool ok = process.waitForFinished(-1) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
    if (errors)
        *errors = process.readAllStandardError();
    else if (!ok)
        std::fprintf(stderr, "%s\n", process.readAllStandardError().constData());
    return ok;
}
