#include "core/tarosettings.h"
#include "manager/taroapp.h"
#include "manager/taromain.h"
#include "manager/taroprefspage.h"
#include "support/tarotestenv.h"
#include "tarofileregistryinterface.h"
#include "tarostreamserverinterface.h"
#include "tarouserregistryinterface.h"
#include "taroviewlog.h"

#include <QApplication>
#include <QCheckBox>
#include <QDBusReply>
#include <QLineEdit>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// A daemon under the sanitizers on a loaded machine takes its time to come up.
const int kDaemonWait = 120000;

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

// What Qt's own INI reader finds in the file `path` under each of `keys`, "-" for none.
QStringList storedIn(const QString &path, const QStringList &keys)
{
    QTemporaryDir dir;
    const QString copy = dir.filePath(QStringLiteral("copy.ini"));
    if (!writeFile(copy, contentOf(path)))
        return { QStringLiteral("(no copy)") };
    QSettings ini(copy, QSettings::IniFormat);
    ini.setIniCodec("UTF-8");
    QStringList values;
    for (const QString &key : keys)
        values << (ini.contains(key) ? ini.value(key).toString() : QStringLiteral("-"));
    return values;
}

// The names of the list `array` in the file `path` as Qt reads them, and whether one of its
// entries lacks a name.
QStringList namesIn(const QString &path, const QString &array)
{
    QTemporaryDir dir;
    const QString copy = dir.filePath(QStringLiteral("copy.ini"));
    if (!writeFile(copy, contentOf(path)))
        return { QStringLiteral("(no copy)") };
    QSettings ini(copy, QSettings::IniFormat);
    ini.setIniCodec("UTF-8");
    QStringList names;
    const int size = ini.beginReadArray(array);
    for (int index = 0; index < size; ++index) {
        ini.setArrayIndex(index);
        names << ini.value(QStringLiteral("name"), QStringLiteral("(none)")).toString();
    }
    ini.endArray();
    return names;
}

bool listensOn(int port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(port));
    return socket.waitForConnected(5000);
}

} // namespace

// A settings file edited by hand, with a '"' in a comment, through the programs as a user runs
// them: the daemon's start, the manager's, a change on its Settings page and a restart of both.
// Every key holds: the port, what reaches outside off, the folder and the account.
class TestHandEdit : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void keepsEveryKeyThroughBothPrograms();
    void keepsHandTypedListsThroughBothPrograms_data();
    void keepsHandTypedListsThroughBothPrograms();
    void restoresNewestThroughBothPrograms();

private:
    // The manager, which starts its daemon; false when the daemon does not come up (with
    // `serving`, when its server does not listen).
    bool startManager(std::unique_ptr<TaroApp> *window, bool serving = true);
};

bool TestHandEdit::startManager(std::unique_ptr<TaroApp> *window, bool serving)
{
    TaroAppFacts facts;
    facts.fastCheckMsec = 50;
    facts.slowCheckMsec = 500;
    facts.callTimeoutMsec = 10000;
    facts.daemonProgram = QStringLiteral(PLUME_DAEMON_PATH);
    facts.trayAvailable = false;
    facts.balloon = [](const QString &, QSystemTrayIcon::MessageIcon) {};
    window->reset(new TaroApp(facts));
    (*window)->show();
    return QTest::qWaitFor(
        [&] {
            return (*window)->isDaemonConnected() && (!serving || (*window)->isServerStarted());
        },
        kDaemonWait);
}

void TestHandEdit::keepsEveryKeyThroughBothPrograms()
{
    const QString path = TaroSettings::filePath();
    QTemporaryDir media;
    QVERIFY(media.isValid());
    const int port = TaroTest::freePort();
    QVERIFY(port > 0);
    const QByteArray file = "[folders]\n1\\name=Movies\n1\\path=" + QFile::encodeName(media.path())
        + "\n1\\type=video\n1\\allow=alice\nsize=1\n\n[server]\n"
          "# moved to the 27\" monitor room\nport="
        + QByteArray::number(port)
        + "\nuse.auto.map=false\nuse.pin=false\n\n[users]\n1\\name=alice\n"
          "1\\comment=\"the \\\"big\\\" screen\"\nsize=1\n";
    QVERIFY(writeFile(path, file));
    const QStringList keys { "server/port", "server/use.auto.map", "server/use.pin",
        "folders/1/name", "folders/1/allow", "users/1/name", "users/1/comment", "users/size" };
    const QStringList held { QString::number(port), "false", "false", "Movies", "alice", "alice",
        "the \"big\" screen", "1" };

    for (int run = 0; run < 2; ++run) {
        std::unique_ptr<TaroApp> window;
        QVERIFY2(startManager(&window), qPrintable(QStringLiteral("run %1").arg(run)));
        TaroViewLog logger(*window);
        // The daemon serves on the file's port, its folder and account as the file has them.
        QVERIFY(listensOn(port));
        const QDBusConnection link(QStringLiteral("taro"));
        TaroFileRegistryInterface files(QString(), QStringLiteral("/files"), link);
        TaroUserRegistryInterface users(QString(), QStringLiteral("/users"), link);
        QCOMPARE(QDBusReply<QStringList>(files.listBindings()).value(), QStringList { "Movies" });
        QCOMPARE(QDBusReply<QStringList>(users.listUsers()).value(), QStringList { "alice" });
        QCOMPARE(storedIn(path, keys), held);

        // The Settings page shows the file's, and a change there keeps the rest.
        window->showPrefsPage();
        TaroPrefsPage *page = window->form()->page_prefs;
        QTRY_COMPARE(page->findChild<QLineEdit *>(QStringLiteral("edit_port"))->text(),
            QString::number(port));
        for (const char *name : { "check_pin", "check_automap" })
            QVERIFY2(!page->findChild<QCheckBox *>(QLatin1String(name))->isChecked(), name);
        auto *minimized = page->findChild<QCheckBox *>(QStringLiteral("check_start_minimized"));
        minimized->click();
        QCOMPARE(storedIn(path, { QStringLiteral("prefs/start.minimized") }),
            QStringList { run == 0 ? "true" : "false" });
        QCOMPARE(storedIn(path, keys), held);
    }
    // Restarted too, nothing changed but what the page did.
    QCOMPARE(storedIn(path, keys), held);
    QVERIFY(!contentOf(path).contains("monitor room"));
}

void TestHandEdit::keepsHandTypedListsThroughBothPrograms_data()
{
    QTest::addColumn<QByteArray>("file");
    // The port the file's line gives: its own, or the default for one that is not a port.
    QTest::addColumn<bool>("ownPort");

    const QByteArray folders = "[folders]\n1\\name=Movies\n1\\path=@MEDIA@\n1\\type=video\n"
                               "1\\enabled=true\n";
    const QByteArray server = "[server]\nport=@PORT@\nuse.auto.map=false\nuse.pin=false\n";
    const QByteArray users
        = "[users]\n1\\id=1\n1\\name=alice\n1\\password=pa\n2\\id=2\n2\\name=bob\n"
          "2\\password=pb\n";
    QTest::newRow("accounts without size line")
        << folders + "size=1\n\n" + server + "\n" + users << true;
    QTest::newRow("accounts' size too low")
        << folders + "size=1\n\n" + server + "\n" + users + "size=1\n" << true;
    QTest::newRow("accounts' size too high")
        << folders + "size=1\n\n" + server + "\n" + users + "size=5\n" << true;
    QTest::newRow("folders last, cut short")
        << server + "\n" + users + "size=2\n\n" + folders + "size=" << true;
    QTest::newRow("port with a note")
        << folders + "size=1\n\n"
            + QByteArray(server).replace("@PORT@", "@PORT@ # old 8888") + "\n" + users
            + "size=2\n"
        << false;
}

void TestHandEdit::keepsHandTypedListsThroughBothPrograms()
{
    QFETCH(QByteArray, file);
    QFETCH(bool, ownPort);

    const QString path = TaroSettings::filePath();
    QFile::remove(path + QLatin1String(kLastStoredSuffix));
    QTemporaryDir media;
    QVERIFY(media.isValid());
    const int port = TaroTest::freePort();
    QVERIFY(port > 0);
    file.replace("@MEDIA@", QFile::encodeName(media.path()));
    file.replace("@PORT@", QByteArray::number(port));
    QVERIFY(writeFile(path, file));
    const int inUse = ownPort ? port : kDefaultServerPort;

    for (int run = 0; run < 2; ++run) {
        std::unique_ptr<TaroApp> window;
        // The default port may be another test's: the daemon's answer is what counts then.
        QVERIFY2(startManager(&window, ownPort), qPrintable(QStringLiteral("run %1").arg(run)));
        TaroViewLog logger(*window);
        if (ownPort)
            QVERIFY(listensOn(port));
        const QDBusConnection link(QStringLiteral("taro"));
        TaroFileRegistryInterface files(QString(), QStringLiteral("/files"), link);
        TaroUserRegistryInterface users(QString(), QStringLiteral("/users"), link);
        TaroStreamServerInterface server(QString(), QStringLiteral("/server"), link);
        QCOMPARE(QDBusReply<QStringList>(files.listBindings()).value(), QStringList { "Movies" });
        QStringList accounts { "alice", "bob" };
        if (run == 1)
            accounts << QStringLiteral("carol");
        QCOMPARE(QDBusReply<QStringList>(users.listUsers()).value(), accounts);
        QString address;
        int answered = 0;
        QVERIFY(server.getServerAddress(address, answered).value());
        QCOMPARE(answered, inUse);

        // The Settings page shows the port in use; a change there keeps every entry.
        window->showPrefsPage();
        TaroPrefsPage *page = window->form()->page_prefs;
        QTRY_COMPARE(page->findChild<QLineEdit *>(QStringLiteral("edit_port"))->text(),
            QString::number(inUse));
        page->findChild<QCheckBox *>(QStringLiteral("check_start_minimized"))->click();
        QCOMPARE(namesIn(path, QStringLiteral("users")), accounts);
        QCOMPARE(namesIn(path, QStringLiteral("folders")), QStringList { "Movies" });
        // An account change rewrites the list whole: with every account read, none made up.
        if (run == 0) {
            QVERIFY(QDBusReply<bool>(users.createUser(QStringLiteral("carol"), QStringLiteral("pc"),
                                         QString()))
                        .value());
            accounts << QStringLiteral("carol");
        }
        QCOMPARE(namesIn(path, QStringLiteral("users")), accounts);
        QCOMPARE(storedIn(path,
                     { "folders/1/name", "folders/1/path", "folders/1/type", "folders/1/enabled",
                         "server/port" }),
            (QStringList { "Movies", media.path(), "video", "true", QString::number(inUse) }));
        QVERIFY(!contentOf(path).contains("password={{}}"));
    }
    QCOMPARE(namesIn(path, QStringLiteral("users")), (QStringList { "alice", "bob", "carol" }));
    QCOMPARE(namesIn(path, QStringLiteral("folders")), QStringList { "Movies" });
}

void TestHandEdit::restoresNewestThroughBothPrograms()
{
    // The file cut to nothing while both programs run, after each stored a change the other did
    // not read: whichever finds it, the newest comes back, and both show it.
    const QString path = TaroSettings::filePath();
    QFile::remove(path + QLatin1String(kLastStoredSuffix));
    QTemporaryDir media;
    QVERIFY(media.isValid());
    const int port = TaroTest::freePort();
    QVERIFY(port > 0);
    QVERIFY(writeFile(path,
        "[server]\nport=" + QByteArray::number(port)
            + "\nuse.auto.map=false\nuse.pin=false\n\n[users]\n1\\name=alice\nsize=1\n"));
    std::unique_ptr<TaroApp> window;
    QVERIFY(startManager(&window));
    TaroViewLog logger(*window);
    const QDBusConnection link(QStringLiteral("taro"));
    TaroUserRegistryInterface users(QString(), QStringLiteral("/users"), link);
    window->showPrefsPage();
    TaroPrefsPage *page = window->form()->page_prefs;
    auto *minimized = page->findChild<QCheckBox *>(QStringLiteral("check_start_minimized"));
    QTRY_COMPARE(page->findChild<QLineEdit *>(QStringLiteral("edit_port"))->text(),
        QString::number(port));

    // The daemon stores an account; the manager finds the damage first.
    QVERIFY(
        QDBusReply<bool>(users.createUser(QStringLiteral("carol"), QStringLiteral("pc"), QString()))
            .value());
    QVERIFY(writeFile(path, QByteArray()));
    minimized->click();
    QCOMPARE(namesIn(path, QStringLiteral("users")), (QStringList { "alice", "carol" }));
    QCOMPARE(storedIn(path, { QStringLiteral("prefs/start.minimized") }), QStringList { "true" });
    QVERIFY(QFileInfo::exists(path + QLatin1String(kUnreadableSuffix)));
    QTRY_VERIFY(minimized->isChecked());

    // The manager stores a setting; the daemon's account change finds the damage.
    minimized->click();
    QCOMPARE(storedIn(path, { QStringLiteral("prefs/start.minimized") }), QStringList { "false" });
    QVERIFY(writeFile(path, QByteArray()));
    QVERIFY(
        QDBusReply<bool>(users.createUser(QStringLiteral("dave"), QStringLiteral("pd"), QString()))
            .value());
    QCOMPARE(namesIn(path, QStringLiteral("users")), (QStringList { "alice", "carol", "dave" }));
    QCOMPARE(storedIn(path, { QStringLiteral("prefs/start.minimized"), QStringLiteral("server/port") }),
        (QStringList { "false", QString::number(port) }));
    page->refresh();
    QVERIFY(!minimized->isChecked());
    QCOMPARE(QDBusReply<QStringList>(users.listUsers()).value(),
        (QStringList { "alice", "carol", "dave" }));
    window.reset();

    // And after a restart of both.
    QVERIFY(startManager(&window));
    TaroUserRegistryInterface again(
        QString(), QStringLiteral("/users"), QDBusConnection(QStringLiteral("taro")));
    QCOMPARE(QDBusReply<QStringList>(again.listUsers()).value(),
        (QStringList { "alice", "carol", "dave" }));
    window->showPrefsPage();
    page = window->form()->page_prefs;
    QTRY_COMPARE(page->findChild<QLineEdit *>(QStringLiteral("edit_port"))->text(),
        QString::number(port));
    QVERIFY(!page->findChild<QCheckBox *>(QStringLiteral("check_start_minimized"))->isChecked());
}

TARO_TEST_MAIN_IMPL(QApplication, TestHandEdit)
#include "tst_handedit.moc"
