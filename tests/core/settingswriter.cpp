// Writes the settings file again and again, as both programs do, until it is killed; says
// "written N" after each write that reached the file.
#include "core/taroconfig.h"
#include "core/tarosettings.h"
#include "platform/taroaccounts.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    setFileCreationMask(kSharedFileCreationMask);
    QCoreApplication::setOrganizationDomain(TaroConfig::option("pref.domain"));
    QCoreApplication::setOrganizationName(TaroConfig::option("pref.company"));
    QCoreApplication::setApplicationName(TaroConfig::option("pref.product"));
    QCoreApplication application(argc, argv);
    for (int round = 0;; ++round) {
        TaroSettings settings;
        settings.setValue(QStringLiteral("writer/round"), round);
        // A change to every account, as a registry's save rewrites its whole array.
        const int accounts = settings.beginReadArray(QStringLiteral("users"));
        settings.endArray();
        settings.beginWriteArray(QStringLiteral("users"), accounts);
        for (int index = 0; index < accounts; ++index) {
            settings.setArrayIndex(index);
            settings.setValue(QStringLiteral("comment"), QStringLiteral("round %1").arg(round));
        }
        settings.endArray();
        QString why;
        if (!settings.writeThrough(&why)) {
            std::fprintf(stderr, "not written: %s\n", qPrintable(why));
            return 1;
        }
        std::printf("written %d\n", round);
        std::fflush(stdout);
    }
}
