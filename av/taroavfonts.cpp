#include "av/taroavfonts.h"

#include "core/tarologger.h"
#include "core/tarosettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace {

const QByteArray kTag("av-ass");

// Set before the first font question only, by the start-up or a test; read once after.
QString g_programFolder;
bool g_programFolderSet = false;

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

QByteArray prepareFontconfigFolder()
{
    const QString program = g_programFolderSet
        ? g_programFolder
        : (QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString());
    QByteArray folder;
    const QFileInfo candidate(program + QStringLiteral("/fontconfig"));
    if (!program.isEmpty() && candidate.isDir())
        folder = candidate.absoluteFilePath().toUtf8();
    const QString cache = cacheFolder() + QStringLiteral("/fontconfig");
    if (!QDir().mkpath(cache))
        taroLog(kTag, TaroLogWarning, QStringLiteral("can't create %1").arg(cache));
    if (!folder.isEmpty()) {
        qputenv("FONTCONFIG_PATH", folder);
        taroLog(kTag, TaroLogInfo,
            QStringLiteral("fontconfig folder beside the program: %1")
                .arg(QString::fromUtf8(folder)));
    }
    return folder;
}

QByteArray prepareFontconfigFile()
{
    // The configuration shipped beside the program comes first. Without its file, fontconfig
    // would look in that folder for one and find no fonts at all, so the usual file is taken.
    if (const char *folder = fontconfigPath()) {
        const QFileInfo shipped(QString::fromUtf8(folder) + QStringLiteral("/fonts.conf"));
        if (shipped.isFile()) {
            const QByteArray absolute = shipped.absoluteFilePath().toUtf8();
            qputenv("FONTCONFIG_FILE", absolute);
            return absolute;
        }
    }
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

void setFontconfigProgramFolder(const QString &folder)
{
    g_programFolder = folder;
    g_programFolderSet = true;
}

const char *fontconfigPath()
{
    static const QByteArray folder = prepareFontconfigFolder();
    return folder.isEmpty() ? nullptr : folder.constData();
}

QByteArray fontconfigFile()
{
    static const QByteArray file = prepareFontconfigFile();
    return file;
}
