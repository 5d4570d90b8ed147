/*
 * The program writes a small fontconfig configuration into a temporary folder, names it in
 * FONTCONFIG_FILE and only then starts the media engine. The order matters: the engine must find
 * the variable already set. The two tests that follow share that one start. The first compares the
 * path the engine reports and the environment with the path set, then looks at which files
 * appeared on disk. The second gives the same path to libass and draws a line of text.
 */
#include "av/taroavengine.h"
#include "av/taroavfonts.h"
#include "core/tarosettings.h"
#include "support/tarotestenv.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <ass/ass.h>

// An administrator's FONTCONFIG_FILE, set before the daemon starts, is the one fontconfig and
// libass use: the daemon writes no configuration of its own.
class TestFontconfigFile : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void keepsTheAdministratorsFile();
    void libassDrawsWithIt();

private:
    QTemporaryDir m_folder;
    QByteArray m_given;
};

void TestFontconfigFile::initTestCase()
{
    QVERIFY(m_folder.isValid());
    m_given = m_folder.filePath(QStringLiteral("admin-fonts.conf")).toUtf8();
    QFile conf(QString::fromUtf8(m_given));
    QVERIFY(conf.open(QIODevice::WriteOnly));
    conf.write("<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n"
               "<fontconfig>\n  <dir>/usr/share/fonts</dir>\n  <cachedir>"
        + m_folder.filePath(QStringLiteral("cache")).toUtf8() + "</cachedir>\n</fontconfig>\n");
    // Closing flushes the text, so fontconfig finds a complete file when it opens the path by
    // name.
    conf.close();
    // Before anything in the process asks for fonts, as an administrator's environment is.
    QVERIFY(qputenv("FONTCONFIG_FILE", m_given));
    initMediaEngine();
}

void TestFontconfigFile::keepsTheAdministratorsFile()
{
    QCOMPARE(fontconfigFile(), m_given);
    QCOMPARE(qgetenv("FONTCONFIG_FILE"), m_given);
    QVERIFY(!QFile::exists(cacheFolder() + QStringLiteral("/fontconfig/fonts.conf")));
    // fontconfig kept its cache where the administrator's file says.
    QVERIFY(!QDir(m_folder.filePath(QStringLiteral("cache")))
                 .entryList(QDir::Files | QDir::NoDotAndDotDot)
                 .isEmpty());
}

void TestFontconfigFile::libassDrawsWithIt()
{
    ASS_Library *library = ass_library_init();
    QVERIFY(library);
    ASS_Renderer *renderer = ass_renderer_init(library);
    QVERIFY(renderer);
    ass_set_frame_size(renderer, 320, 240);
    ass_set_fonts(
        renderer, nullptr, "sans-serif", ASS_FONTPROVIDER_FONTCONFIG, fontconfigFile(), 1);
    QByteArray script("[Script Info]\nScriptType: v4.00+\nPlayResX: 320\nPlayResY: 240\n\n"
                      "[V4+ Styles]\nFormat: Name, Fontname, Fontsize\nStyle: Default,Sans,20\n\n"
                      "[Events]\nFormat: Layer, Start, End, Style, Text\n"
                      "Dialogue: 0,0:00:00.00,0:00:05.00,Default,Hello\n");
    ASS_Track *track = ass_read_memory(library, script.data(), size_t(script.size()), nullptr);
    QVERIFY(track);
    // The time is in milliseconds: 1000 falls inside the event, which runs from 0 to 5 s. libass
    // returns null when it has nothing to draw, so a result means that a font gave glyphs for
    // Hello.
    QVERIFY(ass_render_frame(renderer, track, 1000, nullptr));
    ass_free_track(track);
    ass_renderer_done(renderer);
    ass_library_done(library);
}

TARO_TEST_MAIN(TestFontconfigFile)
#include "tst_fontconfigfile.moc"
