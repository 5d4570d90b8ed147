#include "core/tarosettings.h"
#include "manager/tarofolderspage.h"
#include "manager/taroprefspage.h"
#include "manager/tarouserspage.h"
#include "managertestkit.h"
#include "support/tarofilemodes.h"
#include "tarofileregistryinterface.h"
#include "tarouserregistryinterface.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDBusReply>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>

#include <sys/stat.h>

namespace {

// A page's answers from the daemon: at most a few seconds even on a loaded machine.
const int kAnswerWaitMs = 60000;

template <typename T> T *child(QObject *parent, const char *name)
{
    T *found = parent->findChild<T *>(QLatin1String(name));
    if (!found)
        qWarning("no child %s", name);
    return found;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("-");
}

bool setMode(const QString &path, int mode)
{
    return ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
}

// What Qt's own INI reader finds under `key` in the file `path`, "-" when nothing.
QString storedIn(const QString &path, const QString &key)
{
    QTemporaryDir dir;
    const QString copy = dir.filePath(QStringLiteral("copy.ini"));
    if (!writeFile(copy, contentOf(path)))
        return QStringLiteral("(no copy)");
    QSettings ini(copy, QSettings::IniFormat);
    ini.setIniCodec("UTF-8");
    return ini.contains(key) ? ini.value(key).toString() : QStringLiteral("-");
}

// Every value Qt's own INI reader finds in the file `path`.
QStringList valuesIn(const QString &path)
{
    QTemporaryDir dir;
    const QString copy = dir.filePath(QStringLiteral("copy.ini"));
    if (!writeFile(copy, contentOf(path)))
        return { QStringLiteral("(no copy)") };
    QSettings ini(copy, QSettings::IniFormat);
    ini.setIniCodec("UTF-8");
    QStringList values;
    const QStringList keys = ini.allKeys();
    for (const QString &key : keys)
        values << ini.value(key).toString();
    return values;
}

QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

// The Settings page's values as the user sees them.
QStringList shownOn(QWidget *page)
{
    const auto checked = [page](const char *name) {
        return child<QCheckBox>(page, name)->isChecked() ? QStringLiteral("on")
                                                         : QStringLiteral("off");
    };
    return { child<QLineEdit>(page, "edit_port")->text(), checked("check_pin"),
        checked("check_automap"), checked("check_awake"), checked("check_start_minimized"),
        child<QComboBox>(page, "sub_scale")->currentText() };
}

QStringList column(QWidget *page, const char *table)
{
    QStringList texts;
    auto *widget = child<QTableWidget>(page, table);
    for (int row = 0; row < widget->rowCount(); ++row)
        texts << (widget->item(row, 0) ? widget->item(row, 0)->text() : QString());
    return texts;
}

const char kFolderName[] = "Shared";
const char kAccountName[] = "ann";

} // namespace

// The manager while the settings file can't be read (mode 000, as for an ordinary account): no
// page shows a value the file does not hold, and a change refused then is never made later.
class TestUnreadable : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void settingsPageShowsWhatWasReadLast();
    void settingsPageDropsRefusedChanges();
    void settingsPageShowsNothingOfFileNeverRead();
    void registryPagesAddNothingRefused_data();
    void registryPagesAddNothingRefused();

private:
    std::unique_ptr<TaroPrefsPage> makePage();
    // The file of the Settings cases: a port, what reaches outside off, 120% subtitles.
    void writeUserSettings();
};

void TestUnreadable::initTestCase()
{
    const QString probe = dataFolder() + QStringLiteral("/mode-probe");
    QVERIFY(writeFile(probe, "x"));
    QVERIFY(setMode(probe, 0));
    QFile file(probe);
    QVERIFY2(!file.open(QIODevice::ReadOnly), "mode 000 does not bite this test");
    QVERIFY(QFile::remove(probe));
}

std::unique_ptr<TaroPrefsPage> TestUnreadable::makePage()
{
    TaroPrefsPage::setProcessorFacts([] { return 8; }, [] { return 3000; });
    return std::make_unique<TaroPrefsPage>();
}

void TestUnreadable::writeUserSettings()
{
    TaroSettings settings;
    settings.clear();
    settings.setValue(QStringLiteral("server/port"), 19414);
    settings.setValue(QLatin1String(kPinRegistrationKey), false);
    settings.setValue(QLatin1String(kPortMappingKey), false);
    settings.setValue(QStringLiteral("server/awake.policy"), 0);
    settings.setValue(QStringLiteral("prefs/start.minimized"), false);
    settings.setValue(QStringLiteral("prefs/subtitle.scale"), 1.2);
    QVERIFY(settings.writeThrough());
}

void TestUnreadable::settingsPageShowsWhatWasReadLast()
{
    writeUserSettings();
    const QString path = TaroSettings::filePath();
    auto page = makePage();
    page->show();
    const QStringList user { "19414", "off", "off", "off", "off", "120%" };
    QCOMPARE(shownOn(page.get()), user);
    auto *notice = child<QLabel>(page.get(), "label_unread");
    QVERIFY(notice->isHidden());

    QVERIFY(setMode(path, 0));
    // Shown again (another page was clicked meanwhile): what the file holds, never a default.
    page->hide();
    page->show();
    QCOMPARE(shownOn(page.get()), user);
    QVERIFY(notice->isVisible());
    QVERIFY2(notice->text().contains(QStringLiteral("can't be read (Permission denied)")),
        qPrintable(notice->text()));
    // So does a page made now.
    auto another = makePage();
    another->show();
    QCOMPARE(shownOn(another.get()), user);

    QVERIFY(setMode(path, 0660));
    page->hide();
    page->show();
    QCOMPARE(shownOn(page.get()), user);
    QVERIFY(notice->isHidden());
}

void TestUnreadable::settingsPageDropsRefusedChanges()
{
    writeUserSettings();
    const QString path = TaroSettings::filePath();
    auto page = makePage();
    page->show();
    // With the defaults the page wrote in it when it was made.
    const QByteArray before = contentOf(path);
    QSignalSpy portSpy(page.get(), &TaroPrefsPage::serverPortChanged);
    QSignalSpy pinSpy(page.get(), &TaroPrefsPage::serverRegisterPINChanged);
    QVERIFY(setMode(path, 0));
    page->hide();
    page->show();

    ModalWatcher watcher;
    const QString refused = ModalWatcher::box(QStringLiteral("Not Stored"),
        QStringLiteral("The change could not be stored, so it was not made: the settings file "
                       "can't be read (Permission denied). Make the settings file readable, then "
                       "try again."));
    // Each refused: said, and the page shows the value that holds.
    child<QCheckBox>(page.get(), "check_start_minimized")->click();
    QTRY_COMPARE(watcher.boxes, QStringList { refused });
    QVERIFY(!child<QCheckBox>(page.get(), "check_start_minimized")->isChecked());
    child<QCheckBox>(page.get(), "check_pin")->click();
    QTRY_COMPARE(watcher.boxes.size(), 2);
    QVERIFY(!child<QCheckBox>(page.get(), "check_pin")->isChecked());
    child<QLineEdit>(page.get(), "edit_port")->setText(QStringLiteral("8888"));
    child<QPushButton>(page.get(), "btn_change_port")->click();
    QTRY_COMPARE(watcher.boxes.size(), 3);
    QCOMPARE(watcher.boxes, (QStringList { refused, refused, refused }));
    QCOMPARE(child<QLineEdit>(page.get(), "edit_port")->text(), QStringLiteral("19414"));
    QCOMPARE(portSpy.count(), 0);
    QCOMPARE(pinSpy.count(), 0);

    // Readable again, and clicks on the pages: none of it is made later.
    QVERIFY(setMode(path, 0660));
    QCOMPARE(contentOf(path), before);
    page->hide();
    page->show();
    auto *scale = child<QComboBox>(page.get(), "sub_scale");
    scale->setCurrentIndex(0);
    Q_EMIT scale->activated(0);
    QCOMPARE(watcher.boxes.size(), 3);
    QCOMPARE(storedIn(path, QStringLiteral("prefs/subtitle.scale")), QStringLiteral("0.7"));
    QCOMPARE(storedIn(path, QStringLiteral("server/port")), QStringLiteral("19414"));
    QCOMPARE(storedIn(path, QStringLiteral("prefs/start.minimized")), QStringLiteral("false"));
    QCOMPARE(storedIn(path, QLatin1String(kPinRegistrationKey)), QStringLiteral("false"));
    QCOMPARE(shownOn(page.get()), (QStringList { "19414", "off", "off", "off", "off", "70%" }));
}

void TestUnreadable::settingsPageShowsNothingOfFileNeverRead()
{
    // A data folder this process never read a settings file in, whose file can't be read.
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QByteArray rootBefore = qgetenv(kDataRootVariable);
    qputenv(kDataRootVariable, QFile::encodeName(root.path()));
    rechooseDataFolder();
    const QString path = TaroSettings::filePath();
    // A font name that is no family of the list ("Sans") stands for one.
    const QByteArray content("[prefs]\nstart.minimized=true\nsubtitle.font=Sans\n"
                             "subtitle.scale=1.2\n\n[server]\nport=19417\nuse.auto.map=false\n"
                             "use.pin=false\n");
    QVERIFY(writeFile(path, content));
    QVERIFY(setMode(path, 0));

    auto page = makePage();
    page->show();
    // Nothing shown as the user's, nothing to change, and said why.
    QCOMPARE(shownOn(page.get()), (QStringList { "", "off", "off", "off", "off", "" }));
    QVERIFY(child<QLineEdit>(page.get(), "edit_mode")->text().isEmpty());
    for (const char *group : { "group_server", "group_subtitle", "group_interface" })
        QVERIFY2(!child<QWidget>(page.get(), group)->isEnabled(), group);
    auto *notice = child<QLabel>(page.get(), "label_unread");
    QVERIFY(notice->isVisible());
    QVERIFY2(notice->text().contains(QStringLiteral("so no setting is shown")),
        qPrintable(notice->text()));

    // No default was written into it, then or since.
    QVERIFY(setMode(path, 0660));
    QCOMPARE(contentOf(path), content);
    page->hide();
    page->show();
    QCOMPARE(shownOn(page.get()), (QStringList { "19417", "off", "off", "off", "on", "120%" }));
    QVERIFY(child<QWidget>(page.get(), "group_server")->isEnabled());
    QVERIFY(notice->isHidden());
    // Every box shows a value again, the font too.
    for (const char *name :
        { "sub_font", "sub_scale", "sub_encoding", "video_filter", "max_threads", "locale" }) {
        auto *box = child<QComboBox>(page.get(), name);
        QVERIFY2(box->currentIndex() >= 0 && !box->currentText().isEmpty(), name);
    }
    QCOMPARE(contentOf(path), content);

    page.reset();
    qputenv(kDataRootVariable, rootBefore);
    rechooseDataFolder();
}

void TestUnreadable::registryPagesAddNothingRefused_data()
{
    QTest::addColumn<bool>("folders");
    QTest::newRow("Folders page") << true;
    QTest::newRow("Accounts page") << false;
}

void TestUnreadable::registryPagesAddNothingRefused()
{
    QFETCH(bool, folders);

    const QString path = TaroSettings::filePath();
    // No folder or account of an earlier case.
    QFile::remove(path);
    QTemporaryDir media;
    QVERIFY(media.isValid());
    OwnDaemon daemon("tst-unreadable");
    QVERIFY(daemon.start());
    TaroFileRegistryInterface files(QString(), QStringLiteral("/files"), daemon.connection());
    TaroUserRegistryInterface users(QString(), QStringLiteral("/users"), daemon.connection());
    // One of each, stored while the file reads.
    QVERIFY(QDir().mkpath(media.filePath(QStringLiteral("kept"))));
    QVERIFY(QDBusReply<bool>(files.createBinding(QStringLiteral("Kept"), QStringLiteral("video"),
                                 media.filePath(QStringLiteral("kept")), true, QStringList()))
                .value());
    QVERIFY(QDBusReply<bool>(users.createUserAccess(QStringLiteral("kept"), QStringLiteral("pw"),
                                 QString(), QStringList()))
                .value());

    QWidget window;
    window.resize(700, 500);
    std::unique_ptr<TaroRegistryPage> page;
    if (folders)
        page.reset(new TaroFoldersPage(&window));
    else
        page.reset(new TaroUsersPage(&window));
    page->resize(700, 500);
    const char *table = folders ? "table" : "table_users";
    page->init(daemon.connection());
    window.show();
    QVERIFY(QTest::qWaitFor(
        [&] { return page->isEnabled() && !page->waitsForDaemon(); }, kAnswerWaitMs));
    const QStringList rows { folders ? QStringLiteral("Kept") : QStringLiteral("kept") };
    QCOMPARE(column(page.get(), table), rows);

    QVERIFY(setMode(path, 0));
    ModalWatcher watcher;
    const QString added = media.filePath(QStringLiteral("added"));
    QVERIFY(QDir().mkpath(added));
    watcher.scripts << [folders, added, &watcher](QDialog *form) {
        if (folders) {
            child<QComboBox>(form, "combo_type")->setCurrentIndex(1);
            child<QLineEdit>(form, "edit_name")->setText(QLatin1String(kFolderName));
            child<QLineEdit>(form, "edit_path")->setText(added);
        } else {
            child<QLineEdit>(form, "edit_name")->setText(QLatin1String(kAccountName));
            child<QLineEdit>(form, "edit_pass")->setText(QStringLiteral("secret"));
        }
        child<QPushButton>(form, "btn_ok")->click();
        // Refused: said, and the dialog stays open, to be cancelled.
        auto *timer = new QTimer(form);
        QObject::connect(timer, &QTimer::timeout, form, [form, &watcher] {
            if (!watcher.boxes.isEmpty() && QApplication::activeModalWidget() == form)
                child<QPushButton>(form, "btn_cancel")->click();
        });
        timer->start(50);
    };
    child<QPushButton>(page.get(), folders ? "btn_add" : "btn_add_user")->click();
    QVERIFY(QTest::qWaitFor([&] { return !page->waitsForDaemon(); }, kAnswerWaitMs));
    QCOMPARE(watcher.boxes,
        QStringList { ModalWatcher::box(QStringLiteral("Not Stored"),
            QStringLiteral("The change could not be stored, so it was not made: the settings "
                           "file can't be read (Permission denied). Make the settings file "
                           "readable, then try again.")) });
    QCOMPARE(column(page.get(), table), rows);

    // Readable again, the page shown again and a change made: the refused one is nowhere.
    QVERIFY(setMode(path, 0660));
    page->refresh();
    QVERIFY(QTest::qWaitFor([&] { return !page->waitsForDaemon(); }, kAnswerWaitMs));
    QCOMPARE(column(page.get(), table), rows);
    QVERIFY(QDBusReply<bool>(files.createBinding(QStringLiteral("Later"), QStringLiteral("audio"),
                                 media.filePath(QStringLiteral("kept")), true, QStringList()))
                .value());
    QVERIFY(QDBusReply<bool>(users.createUserAccess(QStringLiteral("later"), QStringLiteral("pw"),
                                 QString(), QStringList()))
                .value());
    QCOMPARE(sorted(QDBusReply<QStringList>(files.listBindings()).value()),
        (QStringList { "Kept", "Later" }));
    QCOMPARE(sorted(QDBusReply<QStringList>(users.listUsers()).value()),
        (QStringList { "kept", "later" }));
    const QStringList stored = valuesIn(path);
    QVERIFY2(!stored.contains(QLatin1String(kFolderName))
            && !stored.contains(QLatin1String(kAccountName)),
        contentOf(path).constData());
    QCOMPARE(storedIn(path, QStringLiteral("folders/size")), QStringLiteral("2"));
    QCOMPARE(storedIn(path, QStringLiteral("users/size")), QStringLiteral("2"));
    page.reset();
    daemon.stop();
}

// Root's override of file modes goes before any thread starts, for this process and the daemon
// it starts: the file's mode 000 bites both.
int main(int argc, char **argv)
{
    const QString modes = TaroTest::obeyFileModesForGood();
    if (!modes.isEmpty()) {
        std::fprintf(stderr, "FAIL: file modes do not bite: %s\n", qPrintable(modes));
        return 1;
    }
    TaroTest::prepareEnvironment();
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestUnreadable test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_unreadable.moc"
