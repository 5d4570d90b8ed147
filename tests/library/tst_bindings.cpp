/*
 * Builds a tree of real folders, files and links in a temporary directory, binds parts of it to
 * virtual names, and checks which real path a virtual path and a user lead to. QtTest runs
 * initTestCase first; it fills the tree, then creates the accounts, then the bindings that the
 * path tests read through m_files. Table tests pair a _data slot, which lists rows, with the slot
 * of the same name, run once per row. Tests that edit or remove a binding use a local registry
 * over the same accounts, so the shared bindings stay as the fixture left them.
 */
#include "core/tarosettings.h"
#include "library/tarofileregistry.h"
#include "library/tarouserregistry.h"
#include "support/tarotestenv.h"

#include <QFile>
#include <QtTest>

// A tree of real folders: the binding "Movies" shares Video/, next to a folder Outside/ that
// links inside Video/ try to reach.
class TestBindings : public QObject
{
    Q_OBJECT

private:
    // Deletes the tree from disk when the test object is destroyed. The two registries below are
    // children of the test object and need no delete.
    QTemporaryDir m_tree;
    TaroUserRegistry *m_users = nullptr;
    TaroFileRegistry *m_files = nullptr;

    // Turns a path relative to the tree into an absolute one. An empty argument stays empty
    // instead of becoming the tree root, so an empty cell in a table's expected column means
    // "resolves to nothing".
    QString real(const QString &relative) const
    {
        return relative.isEmpty() ? QString() : m_tree.path() + QLatin1Char('/') + relative;
    }

    // Creates a one-byte file; its folder must exist already. A failed QVERIFY records the failure
    // and returns from this helper, not from its caller.
    void touch(const QString &relative)
    {
        QFile file(real(relative));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("x");
    }

    // Makes a link at relative, a path inside the tree. The target is handed over unchanged, so on
    // Unix a relative target counts from the folder that holds the link: "2012" placed in Video/
    // means Video/2012.
    void link(const QString &target, const QString &relative)
    {
        QVERIFY(QFile::link(target, real(relative)));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_tree.isValid());
        QDir root(m_tree.path());
        // mkpath also creates missing parents, so Video and Music come into being through their
        // subfolders.
        for (const char *folder :
            { "Video/2012", "Video/.hidden", "Video/Empty", "Outside", "Music/Album" })
            QVERIFY(root.mkpath(QLatin1String(folder)));
        touch(QStringLiteral("Video/2012/a.avi"));
        touch(QStringLiteral("Video/.hidden/b.avi"));
        // The upper-case suffix lets the listing test show that the filter *.avi ignores case.
        touch(QStringLiteral("Video/c.AVI"));
        // A hidden file whose suffix matches *.avi, so a listing that leaves it out does so
        // because it is hidden.
        touch(QStringLiteral("Video/.d.avi"));
        touch(QStringLiteral("Video/notes.txt"));
        touch(QStringLiteral("Outside/x.avi"));
        touch(QStringLiteral("Music/Album/song.mp3"));
        // Links are needed in both directions: some leave Video/ and must be refused, while
        // link-in and file-in.avi stay inside and must keep working. A check that refused every
        // link would fail on the second kind.
        link(real(QStringLiteral("Outside")), QStringLiteral("Video/link-out"));
        link(QStringLiteral("../Outside"), QStringLiteral("Video/2012/relative-out"));
        link(real(QStringLiteral("Outside/x.avi")), QStringLiteral("Video/file-out.avi"));
        link(QStringLiteral("2012"), QStringLiteral("Video/link-in"));
        link(QStringLiteral("2012/a.avi"), QStringLiteral("Video/file-in.avi"));
        link(QStringLiteral("missing"), QStringLiteral("Video/dangling"));
        link(QStringLiteral("/"), QStringLiteral("Video/root"));

        // Accounts come before bindings because an allow list made up of unknown names closes its
        // binding, as editsAllowSet shows. Without alice in place, Movies would refuse her in the
        // path tests.
        m_users = new TaroUserRegistry(this);
        m_users->createUser(QStringLiteral("alice"), QString());
        m_users->createUser(QStringLiteral("bob"), QString());
        m_files = new TaroFileRegistry(m_users, this);
        // The returned handle acts on the registry's own binding, so the allow list set through
        // this temporary holds for later lookups. Movies thus refuses bob, while Music and Linked,
        // without a list, accept either account.
        m_files
            ->createBinding(
                QStringLiteral("Movies"), real(QStringLiteral("Video")), QStringLiteral("video"))
            .setAllowedUsers({ "alice" });
        m_files->createBinding(
            QStringLiteral("Music"), real(QStringLiteral("Music")), QStringLiteral("audio"));
        // Linked from elsewhere: its real folder is reached through a link.
        link(real(QStringLiteral("Video/2012")), QStringLiteral("via-link"));
        m_files->createBinding(
            QStringLiteral("Linked"), real(QStringLiteral("via-link")), QStringLiteral("video"));
    }

    // The rows spell out the rule for admission. A named user must exist, the flag must be on, and
    // the list must be empty or contain the name. The empty name stands for an anonymous user and
    // is admitted whatever the flag and the list say.
    void accessFollowsFlagAndAllowSet_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QStringList>("allowed");
        QTest::addColumn<QString>("user");
        QTest::addColumn<bool>("admitted");
        const QStringList none;
        const QStringList alice { "alice" };
        QTest::newRow("on, open, account") << true << none << "bob" << true;
        QTest::newRow("on, open, anonymous") << true << none << "" << true;
        QTest::newRow("on, open, unknown name") << true << none << "ghost" << false;
        QTest::newRow("on, allowed account") << true << alice << "alice" << true;
        QTest::newRow("on, other account") << true << alice << "bob" << false;
        QTest::newRow("on, listed, anonymous") << true << alice << "" << true;
        QTest::newRow("on, listed, unknown name") << true << alice << "ghost" << false;
        QTest::newRow("off, open, account") << false << none << "alice" << false;
        QTest::newRow("off, open, anonymous") << false << none << "" << true;
        QTest::newRow("off, listed account") << false << alice << "alice" << false;
        QTest::newRow("off, listed, anonymous") << false << alice << "" << true;
    }

    void accessFollowsFlagAndAllowSet()
    {
        QFETCH(bool, enabled);
        QFETCH(QStringList, allowed);
        QFETCH(QString, user);
        QFETCH(bool, admitted);
        TaroFileRegistry files(m_users);
        TaroFolderBinding binding
            = files.createBinding(QStringLiteral("B"), m_tree.path(), QStringLiteral("video"));
        // The flag is set after the list because setAllowedUsers can itself change the flag. In
        // this order the value from the enabled column is the one in force.
        binding.setAllowedUsers(allowed);
        binding.setEnabled(enabled);
        QCOMPARE(binding.isAccessibleBy(user), admitted);
        // The binding's root is an existing folder, so a null result here comes from refused
        // access. The three checks make the direct question, the path lookup and the listing agree
        // on each row.
        QCOMPARE(files.resolveFolder(user, QStringLiteral("/B")).isNull(), !admitted);
        QCOMPARE(files.accessibleBindings(user).size(), admitted ? 1 : 0);
        // A handle without a binding refuses even the anonymous user, whom a real binding admits.
        QVERIFY(!TaroFolderBinding().isAccessibleBy(QString()));
    }

    // Follows one binding through a chain of edits, each step starting from the state the last one
    // left, so the order of the calls matters. The accounts are alice and bob; ghost does not
    // exist.
    void editsAllowSet()
    {
        TaroFileRegistry files(m_users);
        TaroFolderBinding binding
            = files.createBinding(QStringLiteral("B"), m_tree.path(), QStringLiteral("video"));
        QVERIFY(binding.isEnabled());

        // Only unknown names close the binding; an empty list keeps the flag.
        QVERIFY(binding.setAllowedUsers({ "ghost" }));
        QVERIFY(!binding.isEnabled());
        // An empty list does not reopen the binding that the previous call closed. Were it to do
        // so, clearing a list would silently admit every account.
        QVERIFY(binding.setAllowedUsers({}));
        QVERIFY(!binding.isEnabled());

        // Allowing on a closed binding opens it to that account.
        QVERIFY(binding.setUserAllowed(QStringLiteral("bob"), true));
        QVERIFY(binding.isEnabled());
        QCOMPARE(binding.allowedUsers(), QStringList { "bob" });

        // Withdrawing one account from a binding open to all keeps it open to the others.
        binding.setAllowedUsers({});
        // An empty list means open to all, so removing alice from it cannot be stored as a
        // removal. The list is filled with the remaining accounts instead: from {alice, bob} minus
        // alice comes {bob}.
        QVERIFY(binding.setUserAllowed(QStringLiteral("alice"), false));
        QVERIFY(binding.isEnabled());
        QCOMPARE(binding.allowedUsers(), QStringList { "bob" });
        QVERIFY(!binding.isAccessibleBy(QStringLiteral("alice")));
        // Taking out the last name would leave an empty list, which means open to all. The binding
        // is closed instead, so that withdrawing access never widens it.
        QVERIFY(binding.setUserAllowed(QStringLiteral("bob"), false));
        QVERIFY(!binding.isEnabled());
        // Allowing an unknown name returns true yet changes nothing: unlike bob earlier, ghost
        // does not open the closed binding.
        QVERIFY(binding.setUserAllowed(QStringLiteral("ghost"), true));
        QVERIFY(!binding.isEnabled());
        QVERIFY(!TaroFolderBinding().setUserAllowed(QStringLiteral("bob"), true));
    }

    // Expected paths are relative to the tree, and an empty one means the request is refused.
    // Except where a row names another user, alice asks, since she is on the list of Movies.
    void resolvesFilePaths_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        const QString alice = QStringLiteral("alice");
        QTest::newRow("binding root") << alice << "/Movies"
                                      << "Video";
        // resolveFile keeps a trailing slash: "/Movies/" gives "Video/" where "/Movies" gives
        // "Video". resolveFolder drops it.
        QTest::newRow("binding root, trailing slash") << alice << "/Movies/"
                                                      << "Video/";
        QTest::newRow("file") << alice << "/Movies/2012/a.avi"
                              << "Video/2012/a.avi";
        QTest::newRow("no leading slash") << alice << "Movies/2012/a.avi"
                                          << "Video/2012/a.avi";
        QTest::newRow("no slash at all") << alice << "a.avi"
                                         << "";
        QTest::newRow("doubled slashes") << alice << "//Movies//2012//a.avi"
                                         << "Video/2012/a.avi";
        // A file that does not exist still gets a path as long as its place in the binding is
        // sound, so a result here is no proof of existence.
        QTest::newRow("missing file") << alice << "/Movies/2012/none.avi"
                                      << "Video/2012/none.avi";
        QTest::newRow("binding name case") << alice << "/movies/2012/a.avi"
                                           << "";
        QTest::newRow("unknown binding") << alice << "/Nothing/a.avi"
                                         << "";
        // Hidden entries are left out of listings but can be reached by naming them.
        QTest::newRow("hidden folder") << alice << "/Movies/.hidden/b.avi"
                                       << "Video/.hidden/b.avi";
        QTest::newRow("refused user, root") << "bob"
                                            << "/Movies"
                                            << "";
        QTest::newRow("refused user, slash") << "bob"
                                             << "/Movies/"
                                             << "";
        QTest::newRow("refused user, file") << "bob"
                                            << "/Movies/2012/a.avi"
                                            << "";
        QTest::newRow("unknown user") << "ghost"
                                      << "/Music/Album/song.mp3"
                                      << "";
        QTest::newRow("anonymous") << ""
                                   << "/Music/Album/song.mp3"
                                   << "Music/Album/song.mp3";
        // A ".." part is refused wherever it stands, even if the path would end inside the
        // binding: "/Movies/2012/.." would come back to Video itself, yet the result is empty.
        QTest::newRow("parent as name") << alice << "/Movies/2012/.."
                                        << "";
        QTest::newRow("parent then file") << alice << "/Movies/../x.avi"
                                          << "";
        QTest::newRow("parent below folder") << alice << "/Movies/2012/../x.avi"
                                             << "";
        QTest::newRow("parent out of binding") << alice << "/Movies/../Outside/x.avi"
                                               << "";
        QTest::newRow("parent after file") << alice << "/Movies/2012/a.avi/.."
                                           << "";
        QTest::newRow("parent as binding") << alice << "/.."
                                           << "";
        QTest::newRow("parent only") << alice << "../Outside/x.avi"
                                     << "";
        // Doubled slashes collapse, so this asks for etc/passwd below Video/ and not for the
        // system file. The folder Video/etc does not exist, unlike the folder of the missing file
        // above, and the result is empty.
        QTest::newRow("absolute path inside") << alice << "/Movies//etc/passwd"
                                              << "";
        QTest::newRow("absolute path as binding") << alice << "//etc/passwd"
                                                  << "";
        QTest::newRow("folder link out") << alice << "/Movies/link-out/x.avi"
                                         << "";
        QTest::newRow("relative link out") << alice << "/Movies/2012/relative-out/x.avi"
                                           << "";
        QTest::newRow("folder link out itself") << alice << "/Movies/link-out"
                                                << "";
        QTest::newRow("file link out") << alice << "/Movies/file-out.avi"
                                       << "";
        QTest::newRow("link to root") << alice << "/Movies/root/etc/passwd"
                                      << "";
        // A link to a missing target is refused, although a plain missing name such as none.avi is
        // given a path.
        QTest::newRow("dangling link") << alice << "/Movies/dangling"
                                       << "";
        // The link is followed to check where it ends, but the result keeps the requested
        // spelling: Video/link-in/a.avi, not Video/2012/a.avi.
        QTest::newRow("folder link in") << alice << "/Movies/link-in/a.avi"
                                        << "Video/link-in/a.avi";
        QTest::newRow("file link in") << alice << "/Movies/file-in.avi"
                                      << "Video/file-in.avi";
        // The binding's folder is itself a link to Video/2012. Containment has to be judged with
        // both root and file resolved; comparing the resolved file with the unresolved via-link
        // would place it outside.
        QTest::newRow("binding through link") << ""
                                              << "/Linked/a.avi"
                                              << "via-link/a.avi";
    }

    void resolvesFilePaths()
    {
        QFETCH(QString, user);
        QFETCH(QString, path);
        QFETCH(QString, expected);
        // filePath returns the path as composed, with links unresolved, so it can be compared with
        // the text from real().
        QCOMPARE(m_files->resolveFile(user, path).filePath(), real(expected));
    }

    void resolvesFolderPaths_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("virtualPath");
        QTest::addColumn<QString>("realPath");
        QTest::newRow("root") << "/Movies"
                              << "/Movies"
                              << "Video";
        // Folder lookups normalize the virtual path: "//Movies//2012/" becomes "/Movies/2012",
        // with one leading slash and none at the end.
        QTest::newRow("doubled and trailing") << "//Movies//2012/"
                                              << "/Movies/2012"
                                              << "Video/2012";
        QTest::newRow("no leading slash") << "Movies/2012"
                                          << "/Movies/2012"
                                          << "Video/2012";
        QTest::newRow("slash only") << "/"
                                    << ""
                                    << "";
        QTest::newRow("empty") << ""
                               << ""
                               << "";
        QTest::newRow("parent") << "/Movies/../Windows"
                                << ""
                                << "";
        QTest::newRow("parent at end") << "/Movies/2012/.."
                                       << ""
                                       << "";
        // An existing file is no folder, so resolveFolder yields a null path for it.
        QTest::newRow("a file") << "/Movies/2012/a.avi"
                                << ""
                                << "";
        QTest::newRow("hidden") << "/Movies/.hidden"
                                << "/Movies/.hidden"
                                << "Video/.hidden";
        QTest::newRow("link out") << "/Movies/link-out"
                                  << ""
                                  << "";
        QTest::newRow("link to root") << "/Movies/root"
                                      << ""
                                      << "";
        QTest::newRow("link in") << "/Movies/link-in"
                                 << "/Movies/link-in"
                                 << "Video/link-in";
        QTest::newRow("unknown binding") << "/Series"
                                         << ""
                                         << "";
    }

    void resolvesFolderPaths()
    {
        QFETCH(QString, path);
        QFETCH(QString, virtualPath);
        QFETCH(QString, realPath);
        const TaroFolderPath folder = m_files->resolveFolder(QStringLiteral("alice"), path);
        QCOMPARE(folder.virtualPath(), virtualPath);
        QCOMPARE(folder.realPath(), real(realPath));
        QCOMPARE(folder.isNull(), realPath.isEmpty());
    }

    void mediaTypeOfPaths_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("type");
        // Without a slash after the name the binding root has no type; with one it counts as a
        // folder and gets the binding's type plus "-folder".
        QTest::newRow("binding root") << "/Movies" << QString();
        QTest::newRow("binding root, slash") << "/Movies/"
                                             << "video-folder";
        QTest::newRow("folder") << "/Movies/2012"
                                << "video-folder";
        QTest::newRow("file") << "/Movies/2012/a.avi"
                              << "video";
        QTest::newRow("audio file") << "/Music/Album/song.mp3"
                                    << "audio";
        QTest::newRow("missing") << "/Movies/2012/none.avi" << QString();
        QTest::newRow("unknown binding") << "/Series/a.avi" << QString();
        QTest::newRow("no slash") << "Movies" << QString();
        QTest::newRow("parent") << "/Movies/../Outside/x.avi" << QString();
        QTest::newRow("link out") << "/Movies/link-out/x.avi" << QString();
        QTest::newRow("link in") << "/Movies/link-in/a.avi"
                                 << "video";
    }

    void mediaTypeOfPaths()
    {
        QFETCH(QString, path);
        QFETCH(QString, type);
        // mediaTypeOf takes no user, so the allow list of Movies plays no part here.
        const QString found = m_files->mediaTypeOf(path);
        QCOMPARE(found, type);
        // QCOMPARE treats a null and an empty QString as equal, so nullness needs its own check:
        // "no type" must be a null string.
        QCOMPARE(found.isNull(), type.isNull());
    }

    void listsFolderContents()
    {
        const TaroFolderPath root = m_files->findBinding(QStringLiteral("Movies")).rootPath();
        QStringList folders;
        for (const TaroFolderPath &folder : root.childFolders(QDir::Name)) {
            folders << folder.virtualPath();
            // The last part of the virtual path must also be the last part of the real one:
            // "/Movies/2012" belongs to Video/2012.
            QCOMPARE(folder.realPath(),
                real(QStringLiteral("Video/") + fileNameOf(folder.virtualPath())));
        }
        // Hidden folders and links out of the binding are not listed.
        QCOMPARE(folders, QStringList({ "/Movies/2012", "/Movies/Empty", "/Movies/link-in" }));
        // Of the four names ending in avi directly under Video/, .d.avi is dropped as hidden and
        // file-out.avi because its target lies outside.
        QCOMPARE(root.fileNames({ "*.avi" }, QDir::Name), QStringList({ "c.AVI", "file-in.avi" }));
        // Names are sorted across the filters together, so notes.txt comes last although its
        // filter is first.
        QCOMPARE(root.fileNames({ "*.txt", "*.AVI" }, QDir::Name),
            QStringList({ "c.AVI", "file-in.avi", "notes.txt" }));
        QVERIFY(TaroFolderPath().childFolders(-1).isEmpty());
        QVERIFY(TaroFolderPath().fileNames({ "*" }, -1).isEmpty());
    }

    void addressesEntries()
    {
        const TaroFolderPath root = m_files->findBinding(QStringLiteral("Movies")).rootPath();
        QCOMPARE(root.childFileInfo(QStringLiteral("c.AVI")).filePath(),
            real(QStringLiteral("Video/c.AVI")));
        QVERIFY((root.childFileInfo(QStringLiteral(".."))).filePath().isEmpty());
        // Counted from Video/, this path climbs to the tree root and ends in the existing folder
        // Outside, so the empty result is a refusal and not a missing entry.
        QVERIFY((root.childFileInfo(QStringLiteral("2012/../../Outside"))).filePath().isEmpty());
        QVERIFY((TaroFolderPath().childFileInfo(QStringLiteral("c.AVI"))).filePath().isEmpty());
        QVERIFY(root.childFolder(QStringLiteral(".hidden"))
                    .realPath()
                    .endsWith(QLatin1String("/.hidden")));
        QVERIFY(root.childFolder(QStringLiteral("c.AVI")).isNull());
        QCOMPARE(fileNameOf(QStringLiteral("/Movies/2012/a.avi")), QStringLiteral("a.avi"));
        QCOMPARE(fileNameOf(QStringLiteral("/Movies/")), QString());
    }

    // Default-constructed handles may be used without a null check: getters return empty values
    // and setters report false.
    void nullHandlesAreHarmless()
    {
        TaroFolderBinding binding;
        QVERIFY(binding.isNull());
        QVERIFY(binding.name().isEmpty());
        QVERIFY(!binding.setRealPath(QStringLiteral("/tmp")));
        QVERIFY(!binding.setType(QStringLiteral("video")));
        QVERIFY(!binding.setEnabled(true));
        QVERIFY(!binding.setAllowedUsers({ "alice" }));
        QVERIFY(binding.rootPath().isNull());
        QVERIFY((binding.fileInfo()).filePath().isEmpty());
        QVERIFY(!binding.rename(QStringLiteral("x")));
        QVERIFY(TaroFolderPath().isNull());
    }

    void bindingWithoutRealPathResolvesNothing()
    {
        TaroFileRegistry files(m_users);
        TaroFolderBinding binding
            = files.createBinding(QStringLiteral("Empty"), QString(), QStringLiteral("video"));
        QVERIFY(binding.realPath().isEmpty());
        QVERIFY((binding.fileInfo()).filePath().isEmpty());
        // The anonymous user is used because the allow rules admit it, which leaves the missing
        // real path as the reason for the null result.
        QVERIFY(files.resolveFolder(QString(), QStringLiteral("/Empty")).isNull());
        QVERIFY(
            (files.resolveFile(QString(), QStringLiteral("/Empty/a.avi"))).filePath().isEmpty());
    }

    void handleOutlivesRemoval()
    {
        TaroFileRegistry files(m_users);
        TaroFolderBinding binding
            = files.createBinding(QStringLiteral("Gone"), m_tree.path(), QStringLiteral("image"));
        // Removal takes the binding out of the registry's lookups, but a handle obtained earlier
        // still reads its type and real path.
        QVERIFY(files.removeBinding(QStringLiteral("Gone")));
        QCOMPARE(binding.type(), QStringLiteral("image"));
        QCOMPARE(binding.realPath(), m_tree.path());
        QVERIFY(files.resolveFolder(QString(), QStringLiteral("/Gone")).isNull());
    }
};

// Because a Q_OBJECT class is defined in this .cpp file, the moc output has to be included after
// the class.
TARO_TEST_MAIN(TestBindings)
#include "tst_bindings.moc"
