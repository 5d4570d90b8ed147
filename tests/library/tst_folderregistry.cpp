#include "daemon/tarofileregistryadaptor.h"
#include "core/tarosettings.h"
#include "library/tarofileregistry.h"
#include "library/tarouserregistry.h"
#include "support/tarorecordinglogger.h"
#include "support/tarotestenv.h"

#include <QFile>
#include <QStorageInfo>
#include <QtTest>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The reason TaroFileRegistry::folderProblem gives for `path` when asked by a process running
// under `uid`, as a service account's daemon would ask; "?" when that process can't be made.
QString problemForAccount(const QString &path, uid_t uid)
{
    if (::geteuid() == uid)
        return TaroFileRegistry::folderProblem(path);
    int ends[2];
    if (::pipe(ends) != 0)
        return QStringLiteral("?");
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ends[0]);
        int rc = 1;
        if (::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0) {
            const QByteArray reason = TaroFileRegistry::folderProblem(path).toUtf8();
            rc = ::write(ends[1], reason.constData(), size_t(reason.size())) == reason.size() ? 0
                                                                                              : 1;
        }
        ::_exit(rc);
    }
    ::close(ends[1]);
    QByteArray reason;
    char buffer[256];
    ssize_t n = 0;
    while (child > 0 && (n = ::read(ends[0], buffer, sizeof buffer)) > 0)
        reason.append(buffer, int(n));
    ::close(ends[0]);
    int status = 0;
    if (child <= 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)
        || WEXITSTATUS(status) != 0)
        return QStringLiteral("?");
    return QString::fromUtf8(reason);
}

} // namespace

class TestFolderRegistry : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_tree;
    TaroUserRegistry *m_users = nullptr;

    QString real(const QString &relative) const
    {
        return m_tree.path() + QLatin1Char('/') + relative;
    }

    struct Element
    {
        QString name;
        QString path;
        QVariant type;
        QVariant enabled;
        QVariant allow;
    };

    static void writeFolders(const QList<Element> &elements)
    {
        TaroSettings settings;
        settings.beginWriteArray(QStringLiteral("folders"), elements.size());
        for (int i = 0; i < elements.size(); ++i) {
            const Element &element = elements.at(i);
            settings.setArrayIndex(i);
            settings.setValue(QStringLiteral("name"), element.name);
            settings.setValue(QStringLiteral("path"), element.path);
            if (element.type.isValid())
                settings.setValue(QStringLiteral("type"), element.type);
            if (element.enabled.isValid())
                settings.setValue(QStringLiteral("enabled"), element.enabled);
            if (element.allow.isValid())
                settings.setValue(QStringLiteral("allow"), element.allow);
        }
        settings.endArray();
    }

    static QString settingsText()
    {
        QFile file(TaroSettings::filePath());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(QDir(m_tree.path()).mkpath(QStringLiteral("Video/2012")));
        m_users = new TaroUserRegistry(this);
        m_users->createUser(QStringLiteral("alice"), QString());
        m_users->createUser(QStringLiteral("bob, jr"), QString());
    }

    void init() { TaroSettings().clear(); }

    void createsBindings_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("bindingName");
        QTest::addColumn<QString>("realPath");
        QTest::newRow("name") << "Movies"
                              << "Video"
                              << "Movies"
                              << "Video";
        QTest::newRow("leading slash") << "/Movies"
                                       << "Video"
                                       << "Movies"
                                       << "Video";
        QTest::newRow("only one slash removed") << "//Movies"
                                                << "Video"
                                                << "/Movies"
                                                << "Video";
        QTest::newRow("empty name") << ""
                                    << "Video/2012"
                                    << "2012"
                                    << "Video/2012";
        QTest::newRow("empty name, trailing slash") << ""
                                                    << "Video/2012/"
                                                    << "2012"
                                                    << "Video/2012";
        QTest::newRow("dots in path") << ""
                                      << "Video/./2012/../2012"
                                      << "2012"
                                      << "Video/2012";
        QTest::newRow("missing folder") << "New"
                                        << "Video/none"
                                        << "New"
                                        << "Video/none";
    }

    void createsBindings()
    {
        QFETCH(QString, name);
        QFETCH(QString, path);
        QFETCH(QString, bindingName);
        QFETCH(QString, realPath);
        TaroFileRegistry files(m_users);
        QSignalSpy added(&files, &TaroFileRegistry::bindingAdded);
        const TaroFolderBinding binding
            = files.createBinding(name, real(path), QStringLiteral("audio"));
        QCOMPARE(binding.name(), bindingName);
        QCOMPARE(binding.realPath(), real(realPath));
        QCOMPARE(binding.type(), QStringLiteral("audio"));
        QVERIFY(binding.isEnabled());
        QVERIFY(binding.allowedUsers().isEmpty());
        QCOMPARE(files.findBinding(QLatin1Char('/') + bindingName), binding);
        QCOMPARE(added.size(), 1);
        QCOMPARE(added.at(0).at(0).toString(), QLatin1Char('/') + bindingName);
    }

    void createBindingUpdatesExistingOne()
    {
        TaroFileRegistry files(m_users);
        TaroFolderBinding first
            = files.createBinding(QStringLiteral("Movies"), real("Video"), QStringLiteral("video"));
        first.setAllowedUsers({ "alice" });
        QSignalSpy added(&files, &TaroFileRegistry::bindingAdded);
        const TaroFolderBinding again = files.createBinding(
            QStringLiteral("/Movies"), real("Video/2012"), QStringLiteral("image"));
        QCOMPARE(again, first);
        QCOMPARE(added.size(), 0);
        QCOMPARE(again.realPath(), real("Video/2012"));
        QCOMPARE(again.type(), QStringLiteral("image"));
        QCOMPARE(again.allowedUsers(), QStringList { "alice" });
        QCOMPARE(files.bindings().size(), 1);
    }

    void namesMountRootAfterItsVolume()
    {
        QStringList roots { QStringLiteral("/") };
        for (const QStorageInfo &volume : QStorageInfo::mountedVolumes()) {
            if (volume.isValid() && volume.isReady() && !roots.contains(volume.rootPath()))
                roots << volume.rootPath();
        }
        for (const QString &root : qAsConst(roots)) {
            const QStorageInfo volume(root);
            const QString expected
                = volume.name().isEmpty() ? QFileInfo(root).fileName() : volume.name();
            TaroFileRegistry files(m_users);
            const TaroFolderBinding binding = files.createBinding(QString(), root, QString());
            QCOMPARE(binding.name(), expected);
            QCOMPARE(binding.realPath(), QDir::cleanPath(root));
        }
        // The root file system without a label: the empty name, whose virtual path is "/".
        if (QStorageInfo(QStringLiteral("/")).name().isEmpty()) {
            TaroFileRegistry files(m_users);
            const TaroFolderBinding binding
                = files.createBinding(QString(), QStringLiteral("/"), QString());
            QCOMPARE(binding.virtualPath(), QStringLiteral("/"));
        }
    }

    void renamesBindings_data()
    {
        QTest::addColumn<QString>("newName");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QStringList>("names");
        QTest::newRow("own name") << "Movies" << true << QStringList { "Movies", "Music" };
        QTest::newRow("own name with slash")
            << "/Movies" << true << QStringList { "Movies", "Music" };
        QTest::newRow("taken") << "Music" << false << QStringList { "Movies", "Music" };
        QTest::newRow("taken with slash") << "/Music" << false << QStringList { "Movies", "Music" };
        QTest::newRow("new") << "Series" << true << QStringList { "Music", "Series" };
        QTest::newRow("new with slash") << "/Series" << true << QStringList { "Music", "Series" };
        QTest::newRow("other case") << "movies" << true << QStringList { "Music", "movies" };
    }

    void renamesBindings()
    {
        QFETCH(QString, newName);
        QFETCH(bool, accepted);
        QFETCH(QStringList, names);
        TaroFileRegistry files(m_users);
        TaroFolderBinding movies
            = files.createBinding(QStringLiteral("Movies"), real("Video"), QStringLiteral("video"));
        files.createBinding(QStringLiteral("Music"), real("Video"), QStringLiteral("audio"));
        QSignalSpy rehashed(&files, &TaroFileRegistry::bindingsRehashed);
        QSignalSpy removed(&files, &TaroFileRegistry::bindingRemoved);
        QCOMPARE(movies.rename(newName), accepted);
        QStringList found;
        for (const TaroFolderBinding &binding : files.bindings())
            found << binding.name();
        QCOMPARE(found, names);
        const bool changed = names.contains(QStringLiteral("Movies")) == false;
        QCOMPARE(rehashed.size(), changed ? 1 : 0);
        QCOMPARE(removed.size(), 0);
        if (changed) {
            QCOMPARE(files.findBinding(names.last()), movies);
            QVERIFY(!files.resolveFolder(QString(), QLatin1Char('/') + names.last()).isNull());
        }
    }

    void removesBindings()
    {
        TaroFileRegistry files(m_users);
        const TaroFolderBinding movies
            = files.createBinding(QStringLiteral("Movies"), real("Video"), QStringLiteral("video"));
        QSignalSpy removed(&files, &TaroFileRegistry::bindingRemoved);
        QVERIFY(!files.removeBinding(QStringLiteral("Nothing")));
        QCOMPARE(removed.size(), 0);
        QVERIFY(files.removeBinding(QStringLiteral("/Movies")));
        QCOMPARE(removed.size(), 1);
        QCOMPARE(removed.at(0).at(0).toString(), QStringLiteral("/Movies"));
        QVERIFY(files.findBinding(QStringLiteral("Movies")).isNull());
        QVERIFY(!files.removeBinding(QStringLiteral("Movies")));
        QCOMPARE(movies.name(), QStringLiteral("Movies"));
    }

    void savesFoldersArray()
    {
        TaroFileRegistry files(m_users);
        files.createBinding(QStringLiteral("Movies"), real("Video"), QStringLiteral("video"))
            .setAllowedUsers({ "bob, jr", "alice" });
        files.createBinding(QStringLiteral("Music"), real("Video/2012"), QStringLiteral("audio"))
            .setAllowedUsers({ "alice" });
        TaroFolderBinding closed
            = files.createBinding(QStringLiteral("Closed"), real("Video"), QStringLiteral("image"));
        closed.setEnabled(false);
        files.createBinding(QStringLiteral("Aa"), real("Video"), QString());
        files.save();

        // Plain settings access sees the array as written: name order, count, the five keys.
        QSettings plain(TaroSettings::filePath(), QSettings::IniFormat);
        plain.setIniCodec("UTF-8");
        QCOMPARE(plain.value(QStringLiteral("folders/size")).toInt(), 4);
        const QStringList expectedNames { "Aa", "Closed", "Movies", "Music" };
        for (int i = 0; i < expectedNames.size(); ++i) {
            const QString prefix = QStringLiteral("folders/%1/").arg(i + 1);
            QCOMPARE(plain.value(prefix + "name").toString(), expectedNames.at(i));
        }
        QCOMPARE(plain.value("folders/3/path").toString(), real("Video"));
        QCOMPARE(plain.value("folders/3/type").toString(), QStringLiteral("video"));
        QCOMPARE(plain.value("folders/3/enabled").toBool(), true);
        QCOMPARE(
            plain.value("folders/3/allow").toStringList(), QStringList({ "alice", "bob, jr" }));
        QCOMPARE(plain.value("folders/2/enabled").toBool(), false);
        QCOMPARE(plain.value("folders/1/allow").toStringList(), QStringList());
        QCOMPARE(plain.value("folders/4/allow").toStringList(), QStringList({ "alice" }));
        const QString text = settingsText();
        QVERIFY2(text.contains(QLatin1String("[folders]")), qPrintable(text));
        QVERIFY(text.contains(QLatin1String("3\\allow=alice, \"bob, jr\"")));
        QVERIFY(text.contains(QLatin1String("2\\enabled=false")));

        TaroFileRegistry reloaded(m_users);
        reloaded.load();
        const QList<TaroFolderBinding> before = files.bindings();
        const QList<TaroFolderBinding> after = reloaded.bindings();
        QCOMPARE(after.size(), before.size());
        for (int i = 0; i < before.size(); ++i) {
            QCOMPARE(after.at(i).name(), before.at(i).name());
            QCOMPARE(after.at(i).realPath(), before.at(i).realPath());
            QCOMPARE(after.at(i).isEnabled(), before.at(i).isEnabled());
            QCOMPARE(after.at(i).allowedUsers(), before.at(i).allowedUsers());
        }
        // An empty type reads back as "video".
        QCOMPARE(after.at(0).type(), QStringLiteral("video"));
        QCOMPARE(after.at(3).type(), QStringLiteral("audio"));
    }

    void saveDropsElementsOfLongerArray()
    {
        TaroFileRegistry files(m_users);
        for (const char *name : { "A", "B", "C" })
            files.createBinding(QLatin1String(name), real("Video"), QStringLiteral("video"));
        files.save();
        QVERIFY(files.removeBinding(QStringLiteral("B")));
        QVERIFY(files.removeBinding(QStringLiteral("C")));
        files.save();
        QSettings plain(TaroSettings::filePath(), QSettings::IniFormat);
        QCOMPARE(plain.value(QStringLiteral("folders/size")).toInt(), 1);
        QVERIFY(!plain.contains(QStringLiteral("folders/2/name")));
        QVERIFY(!plain.contains(QStringLiteral("folders/3/name")));

        QVERIFY(files.removeBinding(QStringLiteral("A")));
        files.save();
        QSettings empty(TaroSettings::filePath(), QSettings::IniFormat);
        QCOMPARE(empty.value(QStringLiteral("folders/size"), -1).toInt(), 0);
        QVERIFY(!empty.contains(QStringLiteral("folders/1/name")));
    }

    void loadsStoredElements_data()
    {
        QTest::addColumn<QVariant>("type");
        QTest::addColumn<QVariant>("enabled");
        QTest::addColumn<QVariant>("allow");
        QTest::addColumn<QString>("loadedType");
        QTest::addColumn<bool>("loadedEnabled");
        QTest::addColumn<QStringList>("loadedAllowed");
        const QVariant none;
        QTest::newRow("all missing") << none << none << none << "video" << true << QStringList();
        QTest::newRow("empty type")
            << QVariant("") << none << none << "video" << true << QStringList();
        QTest::newRow("kept type")
            << QVariant("image") << none << none << "image" << true << QStringList();
        QTest::newRow("closed") << none << QVariant(false) << none << "video" << false
                                << QStringList();
        QTest::newRow("closed stays closed with names")
            << none << QVariant(false) << QVariant(QStringList { "alice" }) << "video" << false
            << QStringList { "alice" };
        QTest::newRow("unknown name dropped")
            << none << QVariant(true) << QVariant(QStringList { "ghost", "alice" }) << "video"
            << true << QStringList { "alice" };
        QTest::newRow("only unknown names")
            << none << QVariant(true) << QVariant(QStringList { "ghost" }) << "video" << false
            << QStringList();
        QTest::newRow("empty allow text")
            << none << QVariant(true) << QVariant(QString()) << "video" << true << QStringList();
    }

    void loadsStoredElements()
    {
        QFETCH(QVariant, type);
        QFETCH(QVariant, enabled);
        QFETCH(QVariant, allow);
        QFETCH(QString, loadedType);
        QFETCH(bool, loadedEnabled);
        QFETCH(QStringList, loadedAllowed);
        writeFolders({ { QStringLiteral("/Movies"), real("Video"), type, enabled, allow } });
        TaroFileRegistry files(m_users);
        files.load();
        // The stored name is kept as it is.
        const TaroFolderBinding binding = files.findBinding(QStringLiteral("//Movies"));
        QVERIFY(!binding.isNull());
        QCOMPARE(binding.name(), QStringLiteral("/Movies"));
        QCOMPARE(binding.type(), loadedType);
        QCOMPARE(binding.isEnabled(), loadedEnabled);
        QCOMPARE(binding.allowedUsers(), loadedAllowed);
    }

    void loadKeepsLaterOfSameName()
    {
        writeFolders({ { QStringLiteral("Movies"), real("Video"), QVariant(), QVariant(),
                           QVariant() },
            { QStringLiteral("Movies"), real("Video/2012"), QVariant(), QVariant(), QVariant() } });
        TaroFileRegistry files(m_users);
        files.createBinding(QStringLiteral("Before"), real("Video"), QStringLiteral("video"));
        files.load();
        QCOMPARE(files.bindings().size(), 1);
        QCOMPARE(files.findBinding(QStringLiteral("Movies")).realPath(), real("Video/2012"));
    }

    void setUserFoldersAllowsListedAndWithdrawsOthers()
    {
        TaroUserRegistry users;
        users.createUser(QStringLiteral("alice"), QString());
        users.createUser(QStringLiteral("bob"), QString());
        TaroFileRegistry files(&users);
        const TaroFolderBinding open
            = files.createBinding(QStringLiteral("Open"), real("Video"), QStringLiteral("video"));
        const TaroFolderBinding listed
            = files.createBinding(QStringLiteral("Listed"), real("Video"), QStringLiteral("video"));
        TaroFolderBinding bobs
            = files.createBinding(QStringLiteral("Bobs"), real("Video"), QStringLiteral("video"));
        bobs.setAllowedUsers({ "bob" });

        users.createUser(QStringLiteral("carol"), QString());
        files.setUserFolders(QStringLiteral("carol"), { "Listed", "Bobs", "open" });
        QVERIFY(!open.isAccessibleBy(QStringLiteral("carol")));
        QCOMPARE(open.allowedUsers(), QStringList({ "alice", "bob" }));
        QVERIFY(listed.isAccessibleBy(QStringLiteral("carol")));
        QVERIFY(listed.allowedUsers().isEmpty());
        QCOMPARE(bobs.allowedUsers(), QStringList({ "bob", "carol" }));

        QStringList reachable;
        for (const TaroFolderBinding &binding : files.accessibleBindings(QStringLiteral("carol")))
            reachable << binding.name();
        QCOMPARE(reachable, QStringList({ "Bobs", "Listed" }));

        // An account with no folders at all, and a name without an account.
        files.setUserFolders(QStringLiteral("carol"), {});
        QVERIFY(files.accessibleBindings(QStringLiteral("carol")).isEmpty());
        files.setUserFolders(QStringLiteral("ghost"), { "Open" });
        QCOMPARE(open.allowedUsers(), QStringList({ "alice", "bob" }));
    }

    // What the manager's folder dialog sends: a folder the daemon can't list is refused and the
    // log names the path and the reason; nothing is stored.
    void refusesFolderItCannotServe_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason"); // empty: accepted
        QTest::newRow("folder") << "folder"
                                << "";
        QTest::newRow("missing") << "missing"
                                 << "no such folder";
        QTest::newRow("a file") << "file"
                                << "not a folder";
        QTest::newRow("empty path") << "empty"
                                    << "no path";
        // Mode 000 stops every account but root, which lists any folder: a daemon running as
        // root serves it, one under a service account does not (see the next test).
        const bool root = ::geteuid() == 0;
        QTest::newRow("mode 000") << "mode 000" << (root ? "" : "Permission denied");
    }

    void refusesFolderItCannotServe()
    {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString good = dir.filePath(QStringLiteral("good"));
        QVERIFY(QDir().mkpath(good));
        QString path = dir.filePath(kind);
        if (kind == QLatin1String("folder") || kind == QLatin1String("mode 000"))
            QVERIFY(QDir().mkpath(path));
        if (kind == QLatin1String("mode 000"))
            QVERIFY(QFile::setPermissions(path, QFileDevice::Permissions()));
        if (kind == QLatin1String("file")) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        if (kind == QLatin1String("empty"))
            path.clear();

        TaroUserRegistry users;
        TaroFileRegistry files(&users);
        auto *adaptor = new TaroFileRegistryAdaptor(&files);
        QVERIFY(adaptor->createBinding(
            QStringLiteral("Kept"), QStringLiteral("video"), good, true, QStringList()));
        TaroRecordingLogger logger;
        QSignalSpy created(adaptor, &TaroFileRegistryAdaptor::bindingCreated);
        QSignalSpy updated(adaptor, &TaroFileRegistryAdaptor::bindingUpdated);
        const bool accepted = reason.isEmpty();
        QCOMPARE(adaptor->createBinding(
                     QStringLiteral("New"), QStringLiteral("audio"), path, true, QStringList()),
            accepted);
        QCOMPARE(adaptor->updateBinding(
                     QStringLiteral("Kept"), QStringLiteral("audio"), path, true, QStringList()),
            accepted);
        QCOMPARE(created.count(), accepted ? 1 : 0);
        QCOMPARE(updated.count(), accepted ? 1 : 0);
        const QString logged = QStringLiteral("can't share folder %1 : %2").arg(path, reason);
        const QStringList expected = accepted ? QStringList() : QStringList { logged, logged };
        QCOMPARE(logger.messages("daemon"), expected);

        // What was refused is neither held nor stored.
        TaroFileRegistry stored(&users);
        stored.load();
        for (const TaroFileRegistry *registry : { &files, &stored }) {
            QCOMPARE(registry->findBinding(QStringLiteral("New")).isNull(), !accepted);
            const TaroFolderBinding kept = registry->findBinding(QStringLiteral("Kept"));
            QCOMPARE(kept.realPath(), accepted ? QFileInfo(path).absoluteFilePath() : good);
            QCOMPARE(kept.type(), accepted ? QStringLiteral("audio") : QStringLiteral("video"));
        }
        QFile::setPermissions(dir.filePath(kind),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    // A daemon under a service account can't list a folder of mode 000, nor one it may not
    // enter; it can list an open one. Asked in a process of that account even when the test
    // runs as root.
    void refusesFolderClosedToServiceAccount_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("reason");
        QTest::newRow("open") << 0755 << "";
        QTest::newRow("mode 000") << 0 << "Permission denied";
        QTest::newRow("listed, not entered") << 0744 << "Permission denied";
        QTest::newRow("entered, not listed") << 0711 << "Permission denied";
    }

    void refusesFolderClosedToServiceAccount()
    {
        QFETCH(int, mode);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // The way there is open to everybody; only the shared folder's own mode differs.
        QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0755) == 0);
        const QString path = dir.filePath(QStringLiteral("shared"));
        QVERIFY(QDir().mkpath(path));
        // As root: the folder is root's and the account "nobody" gets its "other" bits. Run as
        // an account itself, the test gives those bits to the owner, which it is.
        const bool root = ::geteuid() == 0;
        const mode_t given = root ? mode_t(mode) : mode_t((mode & 07) << 6);
        QVERIFY(::chmod(QFile::encodeName(path).constData(), given) == 0);
        const uid_t account = root ? 65534 : ::geteuid();
        QCOMPARE(problemForAccount(path, account), reason);
        ::chmod(QFile::encodeName(path).constData(), 0700);
    }
};

TARO_TEST_MAIN(TestFolderRegistry)
#include "tst_folderregistry.moc"
