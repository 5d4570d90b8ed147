#include "av/taroavfonts.h"

#include "core/tarologger.h"
#include "core/tarosettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace {

const QByteArray kTag("av-ass");

// The system's font folders and rules, but only our cache directory: fontconfig writes no cache
// of its own while any listed cache directory already holds a valid one.
QByteArray fontsConf(const QString &cacheDir)
{
    QByteArray text;
    text += "<?xml version=\"1.0\"?>\n";
    text += "<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n";
    text += "<fontconfig>\n";
    text += "  <dir>/usr/share/fonts</dir>\n";
    text += "  <dir>/usr/local/share/fonts</dir>\n";
    text += "  <dir prefix=\"xdg\">fonts</dir>\n";
    text += "  <include ignore_missing=\"yes\">/etc/fonts/conf.d</include>\n";
    text += "  <cachedir>" + cacheDir.toHtmlEscaped().toUtf8() + "</cachedir>\n";
    text += "</fontconfig>\n";
    return text;
}

QByteArray prepareFontconfigFile()
{
    // An administrator who names a configuration of their own keeps it: fonts, rules and
    // cache location are then theirs.
    const QByteArray given = qgetenv("FONTCONFIG_FILE");
    if (!given.isEmpty()) {
        taroLog(kTag, TaroLogInfo,
            QStringLiteral("fontconfig configured by FONTCONFIG_FILE: %1")
                .arg(QString::fromLocal8Bit(given)));
        return given;
    }
    const QString folder = cacheFolder() + QStringLiteral("/fontconfig");
    const QString cacheDir = folder + QStringLiteral("/cache");
    const QString path = folder + QStringLiteral("/fonts.conf");
    if (!QDir().mkpath(cacheDir)) {
        taroLog(kTag, TaroLogWarning, QStringLiteral("can't create %1").arg(cacheDir));
        return QByteArray();
    }
    const QByteArray wanted = fontsConf(QFileInfo(cacheDir).absoluteFilePath());
    QFile current(path);
    if (!current.open(QIODevice::ReadOnly) || current.readAll() != wanted) {
        current.close();
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(wanted) != wanted.size()
            || !file.commit())
            taroLog(kTag, TaroLogWarning, QStringLiteral("can't write %1").arg(path));
    }
    if (!QFileInfo::exists(path))
        return QByteArray();
    const QByteArray absolute = QFileInfo(path).absoluteFilePath().toUtf8();
    qputenv("FONTCONFIG_FILE", absolute);
    return absolute;
}

} // namespace

QByteArray fontconfigFile()
{
    static const QByteArray file = prepareFontconfigFile();
    return file;
}

const char *fontconfigPath()
{
    return nullptr;
}
