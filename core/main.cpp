#include "core/taroconfig.h"
#include "core/tarosettings.h"

#include <QCoreApplication>

int main(int argc, char **argv)
{
    QCoreApplication::setOrganizationDomain(TaroConfig::option("pref.domain"));
    QCoreApplication::setOrganizationName(TaroConfig::option("pref.company"));
    QCoreApplication::setApplicationName(TaroConfig::option("pref.product"));
    QCoreApplication app(argc, argv);
    TaroSettings settings;
    return 0;
}
