/*
 * Checks how TaroFileListing turns shared folders into one ordered play list, and what moves,
 * shuffling, removals and a new listing do to it. A small tree of empty files, bound as two shared
 * folders at the start, serves the cases about order and moves; the others write trees of their
 * own into the same temporary folder. The folder being played is listed within the call and the
 * rest comes from a worker, so a case polls, or holds the worker at a gate, before it compares the
 * list. Expected paths are the shared ones, such as "/Music/a.mp3", not those on disk.
 */
#include "library/tarofilelisting.h"
#include "library/tarofileregistry.h"
#include "library/tarofolderpath.h"
#include "library/tarouserregistry.h"
#include "support/tarolistinggate.h"
#include "support/tarorecordinglogger.h"
#include "support/tarotestenv.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// The trees also hold .txt and .jpg files, which match neither pattern, so the expected lists
// check the filter as well as the order.
const QStringList kAudio { QStringLiteral("*.mp3"), QStringLiteral("*.m4a") };
// Kept as int because the sortFlags column is declared as int, and Qt Test wants the streamed
// value to have exactly the column's type.
const int kByName = QDir::Name;

// The whole play list as it stands, through itemAt.
QStringList listed(TaroFileListing &listing)
{
    // The end is the first index that itemAt refuses, not a count read beforehand. Polling checks
    // call this while the worker still adds folders, so the result may be a part of the final
    // list.
    QStringList all;
    TaroPlayListItem item;
    for (int i = 0; listing.itemAt(i, item); ++i)
        all << item.path;
    return all;
}

} // namespace

// Qt Test calls initTestCase first and then the other private slots in the order of their
// declaration. A slot ending in _data fills a table, and the slot of the same name runs once for
// each row of it.
class TestFileListing : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void ordersFoldersByKey();
    void ordersFilesBySortFlags_data();
    void ordersFilesBySortFlags();
    void stepsThroughTheList_data();
    void stepsThroughTheList();
    void nextAtTheEndWaitsForTheWorker();
    void shuffleIsStablePermutation();
    void removedItemSurvivesRebuild();
    void removedItemStaysOutOfTheListingThatGoesOn();
    void emptyListSteps_data();
    void emptyListSteps();
    void nonRecursiveListsRootAndFirstFolder();
    void newListingDropsThePrevious();
    void linkLoopListedOnceAndStaysInside();
    void keepsItsSettings();
    void logsSharedFolderThatWentAway();
    void deepTreeIsListedToItsDepthLimit();

private:
    QString makeTree(const QString &name, const QStringList &files);
    // /Music (a, b), /Music Live (c), /Music/Album (d, e), /Music/Empty, all complete.
    void listMusic(TaroFileListing &listing, bool shuffled = false);

    // Holds the trees of all cases and deletes them with the test object. The cases share it, so
    // each tree needs a folder name of its own.
    QTemporaryDir m_dir;
    // Declared before m_files, which is given a bare pointer to it: members are destroyed in
    // reverse order, so the users outlive the file registry.
    std::unique_ptr<TaroUserRegistry> m_users;
    std::unique_ptr<TaroFileRegistry> m_files;
};

void TestFileListing::initTestCase()
{
    // A failure in initTestCase makes Qt Test skip the cases, so none of them runs without a
    // folder to write to.
    QVERIFY(m_dir.isValid());
    m_users = std::make_unique<TaroUserRegistry>();
    m_files = std::make_unique<TaroFileRegistry>(m_users.get());
    // The names are given out of order, so a listing in order of creation would not pass. Empty
    // holds a file that no pattern matches, which gives the step table a folder that exists but
    // has no items.
    const QString music = makeTree(QStringLiteral("music"),
        { "b.mp3", "a.mp3", "notes.txt", "Album/e.mp3", "Album/d.m4a", "Empty/cover.jpg" });
    const QString live = makeTree(QStringLiteral("live"), { "c.mp3" });
    m_files->createBinding(QStringLiteral("Music"), music, QStringLiteral("audio"));
    m_files->createBinding(QStringLiteral("Music Live"), live, QStringLiteral("audio"));
}

// Makes empty files below a new folder and returns its real path. A second call with the same name
// is harmless, as when emptyListSteps runs its five rows: mkpath accepts a folder that exists, and
// opening for writing just empties the file again. With no files it makes only the folder.
QString TestFileListing::makeTree(const QString &name, const QStringList &files)
{
    const QString root = m_dir.filePath(name);
    QDir().mkpath(root);
    for (const QString &f : files) {
        const QString p = root + QLatin1Char('/') + f;
        // A name may carry folders, as "Album/e.mp3" does, and opening a file does not create
        // them, so they have to be there first.
        QDir().mkpath(QFileInfo(p).absolutePath());
        QFile file(p);
        file.open(QIODevice::WriteOnly);
    }
    return root;
}

// Lists both bindings recursively and polls until the worker has brought all matches: 2 in /Music,
// 1 in /Music Live and 2 in /Music/Album. A timeout marks the case as failed but returns only from
// this helper, so the caller's own checks still run.
void TestFileListing::listMusic(TaroFileListing &listing, bool shuffled)
{
    listing.listBindings(m_files->bindings(), kAudio, kByName, true, shuffled);
    QTRY_COMPARE(listed(listing).size(), 5);
}

void TestFileListing::ordersFoldersByKey()
{
    // A folder's own files come before those of the folders below it: b.mp3 stands ahead of
    // Album/d.m4a, although "A" sorts before "b".
    TaroFileListing listing;
    listMusic(listing);
    // A space sorts before "/", so "/Music Live" comes between "/Music" and "/Music/Album".
    QCOMPARE(listed(listing),
        (QStringList { "/Music/a.mp3", "/Music/b.mp3", "/Music Live/c.mp3", "/Music/Album/d.m4a",
            "/Music/Album/e.mp3" }));
    // count() has to agree with the number of items that itemAt gives out.
    QCOMPARE(listing.count(), 5);
}

void TestFileListing::ordersFilesBySortFlags_data()
{
    QTest::addColumn<int>("sortFlags");
    QTest::addColumn<QStringList>("order");
    QTest::newRow("by name") << kByName << QStringList { "/Music/a.mp3", "/Music/b.mp3" };
    // Or-ing two sort flags gives a QFlags object, so it is cast to int to fit the column.
    QTest::newRow("by name reversed")
        << int(QDir::Name | QDir::Reversed) << QStringList { "/Music/b.mp3", "/Music/a.mp3" };
}

void TestFileListing::ordersFilesBySortFlags()
{
    QFETCH(int, sortFlags);
    QFETCH(QStringList, order);
    const TaroFolderPath root = m_files->resolveFolder(QString(), QStringLiteral("/Music"));
    // A null path would list nothing, and the comparison below would then blame the sorting for a
    // failed lookup.
    QVERIFY(!root.isNull());
    TaroFileListing listing;
    // The root is passed as the folder being played too, so its files are there when the call
    // returns and the check needs no polling. Not being recursive keeps the two Album tracks out.
    listing.listFolder(root, root, kAudio, sortFlags, false, false);
    QCOMPARE(listed(listing), order);
}

// The steps are 0 stay, 1 previous, 2 next, 3 first and 4 last. The rows read against the list
// a.mp3 0, b.mp3 1, c.mp3 2, d.m4a 3, e.mp3 4, so next from b.mp3 gives index 2, and next from
// e.mp3 wraps to 0.
void TestFileListing::stepsThroughTheList_data()
{
    QTest::addColumn<int>("step");
    QTest::addColumn<QString>("from");
    QTest::addColumn<bool>("isFolder");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("path");
    QTest::newRow("next") << 2 << "/Music/b.mp3" << false << true << 2 << "/Music Live/c.mp3";
    QTest::newRow("next wraps") << 2 << "/Music/Album/e.mp3" << false << true << 0
                                << "/Music/a.mp3";
    QTest::newRow("previous") << 1 << "/Music Live/c.mp3" << false << true << 1 << "/Music/b.mp3";
    QTest::newRow("previous wraps")
        << 1 << "/Music/a.mp3" << false << true << 4 << "/Music/Album/e.mp3";
    QTest::newRow("first") << 3 << "/Music Live/c.mp3" << false << true << 0 << "/Music/a.mp3";
    QTest::newRow("last") << 4 << "/Music/a.mp3" << false << true << 4 << "/Music/Album/e.mp3";
    QTest::newRow("stay") << 0 << "/Music/b.mp3" << false << true << 1 << "/Music/b.mp3";
    // A step number outside 0 to 4 is no error: it acts like stay and gives the item asked from.
    QTest::newRow("unknown step stays")
        << 9 << "/Music/b.mp3" << false << true << 1 << "/Music/b.mp3";
    QTest::newRow("stay on folder gives its first item")
        << 0 << "/Music/Album" << true << true << 3 << "/Music/Album/d.m4a";
    // A folder stands for its first item: Album starts at index 3, so the next one is 4, not the
    // first item after the folder.
    QTest::newRow("next from folder")
        << 2 << "/Music/Album" << true << true << 4 << "/Music/Album/e.mp3";
    // A failed step reports index -1 and hands back the path it was asked from.
    QTest::newRow("folder without items fails")
        << 0 << "/Music/Empty" << true << false << -1 << "/Music/Empty";
    // "/Music/Alb" is the start of "/Music/Album" as text, but a folder has to match up to a "/"
    // and not just by its first letters.
    QTest::newRow("folder name prefix is no folder")
        << 0 << "/Music/Alb" << true << false << -1 << "/Music/Alb";
    // An unknown starting point makes even next fail; it does not fall back to the first item.
    QTest::newRow("path not in the list fails")
        << 2 << "/Music/zz.mp3" << false << false << -1 << "/Music/zz.mp3";
    QTest::newRow("case matters") << 0 << "/music/a.mp3" << false << false << -1 << "/music/a.mp3";
}

void TestFileListing::stepsThroughTheList()
{
    QFETCH(int, step);
    QFETCH(QString, from);
    QFETCH(bool, isFolder);
    QFETCH(bool, ok);
    QFETCH(int, index);
    QFETCH(QString, path);
    // One listing serves all rows, which works because a step only reads the list. It is filled on
    // the first row, when count() is still 0, and listMusic waits for all five items, so no row
    // sees half a list.
    static TaroFileListing listing;
    if (listing.count() == 0)
        listMusic(listing);
    TaroPlayListItem out;
    QCOMPARE(listing.step(step, from, isFolder, out), ok);
    QCOMPARE(out.index, index);
    // The count is filled in for the failing rows too, so a caller learns the size of the list
    // even when the step finds nothing.
    QCOMPARE(out.count, 5);
    QCOMPARE(out.path, path);
}

void TestFileListing::nextAtTheEndWaitsForTheWorker()
{
    // Many folders after the first one keep the worker busy past the start.
    QStringList names { "a/track1.mp3", "a/track2.mp3" };
    // Numbers are padded to three digits so that name order is number order; without the zeros b10
    // would sort before b2, and b399 would not come last.
    for (int i = 0; i < 400; ++i)
        names << QStringLiteral("b%1/x.mp3").arg(i, 3, 10, QLatin1Char('0'));
    const QString root = makeTree(QStringLiteral("wide"), names);
    const TaroFolderPath rootPath(QStringLiteral("/Wide"), root);
    // A folder path pairs the shared name with the real folder, so these two need no binding in a
    // registry.
    const TaroFolderPath first(QStringLiteral("/Wide/a"), root + QStringLiteral("/a"));
    TaroFileListing listing;
    listing.listFolder(rootPath, first, kAudio, kByName, true, false);
    TaroPlayListItem out;
    // The first folder is there at once; the next after its last track is the first track
    // of the following folder, once the worker brought it.
    QVERIFY(listing.step(TaroPlayListNext, QStringLiteral("/Wide/a/track2.mp3"), false, out));
    QCOMPARE(out.path, QStringLiteral("/Wide/b000/x.mp3"));
    // The tracks of folder a hold indexes 0 and 1. A step that took the end of what is listed so
    // far for the end of the list would wrap to index 0 instead of reaching 2.
    QCOMPARE(out.index, 2);
    // The total is 2 tracks in a plus 1 in each of the 400 other folders. The longer limit allows
    // for the walk through all of them.
    QTRY_COMPARE_WITH_TIMEOUT(listed(listing).size(), 402, 30000);
    QVERIFY(listing.step(TaroPlayListLast, QStringLiteral("/Wide/a/track1.mp3"), false, out));
    QCOMPARE(out.index, 401);
    QCOMPARE(out.count, 402);
    QCOMPARE(out.path, QStringLiteral("/Wide/b399/x.mp3"));
}

// Shuffling has to keep the same items, hold one order until it is turned on again, and give back
// the folder order when turned off.
void TestFileListing::shuffleIsStablePermutation()
{
    TaroFileListing listing;
    listMusic(listing, true);
    const QStringList shuffled = listed(listing);
    // Reading the list twice must give the same order: it is dealt once, not on each call of
    // itemAt.
    QCOMPARE(listed(listing), shuffled);
    TaroPlayListItem a;
    TaroPlayListItem b;
    QVERIFY(listing.itemAt(2, a));
    QVERIFY(listing.itemAt(2, b));
    QCOMPARE(a.path, b.path);
    QStringList sorted = shuffled;
    // This plain sort compares character by character, so "/Music/Album" comes before
    // "/Music/a.mp3", unlike in the play list, where a folder's own files come first.
    sorted.sort();
    QCOMPARE(sorted,
        (QStringList { "/Music Live/c.mp3", "/Music/Album/d.m4a", "/Music/Album/e.mp3",
            "/Music/a.mp3", "/Music/b.mp3" }));

    listing.setShuffled(false);
    QCOMPARE(listed(listing),
        (QStringList { "/Music/a.mp3", "/Music/b.mp3", "/Music Live/c.mp3", "/Music/Album/d.m4a",
            "/Music/Album/e.mp3" }));
    // Each turn on deals anew; five items make a repeat of one order unlikely in ten deals.
    QSet<QString> orders;
    for (int i = 0; i < 10; ++i) {
        listing.setShuffled(true);
        // Joining the paths makes one string of each order, so the set counts different orders and
        // not different items.
        orders.insert(listed(listing).join(QLatin1Char('|')));
        listing.setShuffled(false);
    }
    // This fails only if all ten deals came out the same. Five items have 120 orders, so with even
    // deals the chance of that is 1 in 120 to the ninth power.
    QVERIFY(orders.size() > 1);
}

void TestFileListing::removedItemSurvivesRebuild()
{
    TaroFileListing listing;
    listMusic(listing);
    listing.removeItem(QStringLiteral("/Music/b.mp3"));
    QCOMPARE(listing.count(), 4);
    QCOMPARE(listed(listing).indexOf(QStringLiteral("/Music/b.mp3")), -1);
    // Each switch builds the order anew, dealt or by folder. A removal that touched only the
    // current order would let b.mp3 come back here.
    listing.setShuffled(true);
    listing.setShuffled(false);
    listing.setShuffled(true);
    QCOMPARE(listed(listing).size(), 4);
    listing.setShuffled(false);
    QCOMPARE(listed(listing),
        (QStringList {
            "/Music/a.mp3", "/Music Live/c.mp3", "/Music/Album/d.m4a", "/Music/Album/e.mp3" }));
    // Removing a path that is not in the list changes nothing.
    listing.removeItem(QStringLiteral("/Music/not-there.mp3"));
    QCOMPARE(listing.count(), 4);
}

void TestFileListing::removedItemStaysOutOfTheListingThatGoesOn()
{
    // The folder being played is listed at once, and again by the worker: held there, the
    // worker hands it over only after a move dropped one of its tracks.
    const QString root
        = makeTree(QStringLiteral("held"), { "a/1.mp3", "a/2.mp3", "a/3.mp3", "b/4.mp3" });
    const QString held = QStringLiteral("/Held/a");
    const QString dropped = QStringLiteral("/Held/a/2.mp3");
    // Declared before the listing, so it is destroyed after it: the listing is given the gate's
    // function to call.
    TaroListingGate gate(held);
    TaroFileListing listing;
    // Set before listFolder, since that call starts the worker the gate has to hold.
    listing.setFolderGate(gate.gate());
    listing.listFolder(TaroFolderPath(QStringLiteral("/Held"), root),
        TaroFolderPath(held, root + QStringLiteral("/a")), kAudio, kByName, true, false);
    // Only once the worker stands at the gate is it certain that the removal below comes before
    // the hand-over.
    QVERIFY2(gate.waitReached(30000), "the worker never reached the folder being played");
    QVERIFY(listing.isListing());

    TaroPlayListItem out;
    // The step works while the worker is held, because listFolder itself has already listed the
    // folder being played.
    QVERIFY(listing.step(TaroPlayListNext, QStringLiteral("/Held/a/1.mp3"), false, out));
    QCOMPARE(out.path, dropped);
    // Removing comes before opening. The other way round the worker could hand the folder over
    // first, and this would be a plain removal from a finished list.
    listing.removeItem(dropped);
    gate.open();
    // Waiting for three items would not do: if the dropped track came back with its folder, the
    // list would hold three before folder b arrived, and the wait would end too early.
    QTRY_VERIFY_WITH_TIMEOUT(!listing.isListing(), 30000);
    QCOMPARE(listed(listing),
        (QStringList { "/Held/a/1.mp3", "/Held/a/3.mp3", "/Held/b/4.mp3" }));
    QVERIFY(listing.step(TaroPlayListNext, QStringLiteral("/Held/a/1.mp3"), false, out));
    QCOMPARE(out.path, QStringLiteral("/Held/a/3.mp3"));
    QCOMPARE(out.count, 3);

    // A new listing starts from the folders as they are: the track is back.
    listing.setFolderGate(TaroFileListing::FolderGate());
    listing.listFolder(TaroFolderPath(QStringLiteral("/Held"), root),
        TaroFolderPath(held, root + QStringLiteral("/a")), kAudio, kByName, true, false);
    QTRY_VERIFY_WITH_TIMEOUT(!listing.isListing(), 30000);
    QCOMPARE(listed(listing),
        (QStringList { "/Held/a/1.mp3", "/Held/a/2.mp3", "/Held/a/3.mp3", "/Held/b/4.mp3" }));
}

void TestFileListing::emptyListSteps_data()
{
    QTest::addColumn<int>("step");
    for (int step = 0; step <= 4; ++step)
        QTest::newRow(qPrintable(QString::number(step))) << step;
}

// Covers two kinds of empty list: one that was never filled, and one whose folder holds only a
// file that matches no pattern. Every step fails on both with index -1 and count 0.
void TestFileListing::emptyListSteps()
{
    QFETCH(int, step);
    const QString root = makeTree(QStringLiteral("silent"), { "readme.txt" });
    TaroFileListing listing;
    QCOMPARE(listing.count(), 0);
    TaroPlayListItem out;
    QVERIFY(!listing.step(step, QStringLiteral("/Silent/x.mp3"), false, out));
    QCOMPARE(out.index, -1);
    QCOMPARE(out.count, 0);
    QCOMPARE(out.path, QStringLiteral("/Silent/x.mp3"));

    // Shuffling is on here, so dealing an order for no items is covered as well.
    listing.listFolder(TaroFolderPath(QStringLiteral("/Silent"), root),
        TaroFolderPath(QStringLiteral("/Silent"), root), kAudio, kByName, true, true);
    QVERIFY(!listing.step(step, QStringLiteral("/Silent"), true, out));
    QCOMPARE(out.index, -1);
    QCOMPARE(out.count, 0);
    // Unlike step, which fills in index and count when it fails, itemAt has to leave the caller's
    // item as it was, for an index past the end and for a negative one.
    TaroPlayListItem untouched;
    untouched.path = QStringLiteral("kept");
    QVERIFY(!listing.itemAt(0, untouched));
    QVERIFY(!listing.itemAt(-1, untouched));
    QCOMPARE(untouched.path, QStringLiteral("kept"));
}

// Without recursion the list is made of the root's own files and those of the folder being played,
// even when that folder lies below the root.
void TestFileListing::nonRecursiveListsRootAndFirstFolder()
{
    const TaroFolderPath root = m_files->resolveFolder(QString(), QStringLiteral("/Music"));
    const TaroFolderPath album = m_files->resolveFolder(QString(), QStringLiteral("/Music/Album"));
    QVERIFY(!album.isNull());
    TaroFileListing listing;
    listing.listFolder(root, album, kAudio, kByName, false, false);
    QTRY_COMPARE(listed(listing).size(), 4);
    QCOMPARE(listed(listing),
        (QStringList {
            "/Music/a.mp3", "/Music/b.mp3", "/Music/Album/d.m4a", "/Music/Album/e.mp3" }));
    QVERIFY(!listing.isRecursive());

    // The same object is listed again. For bindings, not being recursive means the top folder of
    // each: a.mp3, b.mp3 and c.mp3, without Album.
    listing.listBindings(m_files->bindings(), kAudio, kByName, false, false);
    QTRY_COMPARE(listed(listing).size(), 3);
    QCOMPARE(
        listed(listing), (QStringList { "/Music/a.mp3", "/Music/b.mp3", "/Music Live/c.mp3" }));
}

void TestFileListing::newListingDropsThePrevious()
{
    QStringList names;
    for (int i = 0; i < 300; ++i)
        names << QStringLiteral("d%1/old.mp3").arg(i);
    const QString big = makeTree(QStringLiteral("big"), names);
    const QString small = makeTree(QStringLiteral("small"), { "new.mp3" });
    TaroFileListing listing;
    // A null second path means that no folder is being played, so nothing is listed ahead of the
    // worker. The next call follows at once, while 300 folders are still to be walked.
    listing.listFolder(TaroFolderPath(QStringLiteral("/Big"), big), TaroFolderPath(), kAudio,
        kByName, true, false);
    listing.listFolder(TaroFolderPath(QStringLiteral("/Small"), small), TaroFolderPath(), kAudio,
        kByName, true, false);
    QTRY_COMPARE(listed(listing), QStringList { QStringLiteral("/Small/new.mp3") });
    // The first comparison could pass just before a late folder of the old listing arrived; the
    // pause gives such a folder time to show up.
    QTest::qWait(100);
    QCOMPARE(listed(listing), QStringList { QStringLiteral("/Small/new.mp3") });
}

void TestFileListing::linkLoopListedOnceAndStaysInside()
{
    const QString outside = makeTree(QStringLiteral("elsewhere"), { "private.mp3" });
    const QString root = makeTree(QStringLiteral("linked"), { "one.mp3", "sub/two.mp3" });
    // QFile::link takes the target first and the link's name second. The three links lead back to
    // the root, to a folder outside it, and to a single file outside it.
    QVERIFY(QFile::link(root, root + QStringLiteral("/sub/up")));
    QVERIFY(QFile::link(outside, root + QStringLiteral("/away")));
    QVERIFY(QFile::link(
        outside + QStringLiteral("/private.mp3"), root + QStringLiteral("/private-link.mp3")));
    TaroFileListing listing;
    listing.listFolder(TaroFolderPath(QStringLiteral("/Linked"), root), TaroFolderPath(), kAudio,
        kByName, true, false);
    TaroPlayListItem out;
    // The whole list is compared right after this move without polling, so the move to the last
    // item has to wait until the walk is done.
    QVERIFY(listing.step(TaroPlayListLast, QStringLiteral("/Linked/one.mp3"), false, out));
    QCOMPARE(listed(listing), (QStringList { "/Linked/one.mp3", "/Linked/sub/two.mp3" }));
}

void TestFileListing::keepsItsSettings()
{
    TaroFileListing listing;
    // These are the values before any listing: an empty path, not recursive, flags 0.
    QCOMPARE(listing.path(), QString());
    QVERIFY(!listing.isRecursive());
    QCOMPARE(listing.sortFlags(), 0);
    // QDir::Time is not 0, so reading it back shows that the flags were stored. The checks follow
    // without a wait, so the settings have to be in place when the call returns.
    listing.listBindings(m_files->bindings(), kAudio, int(QDir::Time), true, false);
    QCOMPARE(listing.path(), QStringLiteral("/"));
    QVERIFY(listing.isRecursive());
    QCOMPARE(listing.sortFlags(), int(QDir::Time));
    const TaroFolderPath root = m_files->resolveFolder(QString(), QStringLiteral("/Music"));
    listing.listFolder(root, TaroFolderPath(), kAudio, kByName, false, false);
    QCOMPARE(listing.path(), QStringLiteral("/Music"));
}

void TestFileListing::logsSharedFolderThatWentAway()
{
    const QString gone = makeTree(QStringLiteral("gone"), { "z.mp3" });
    // This binding leads to a file instead of a folder, which the listing must report with a
    // different reason than a missing folder.
    const QString file = makeTree(QStringLiteral("plain"), {}) + QStringLiteral("/x.mp3");
    QVERIFY(QFile(file).open(QIODevice::WriteOnly));
    TaroUserRegistry users;
    // A registry of its own keeps the two broken bindings away from the cases that share m_files.
    TaroFileRegistry files(&users);
    files.createBinding(
        QStringLiteral("Music"), m_dir.filePath(QStringLiteral("music")), QStringLiteral("audio"));
    files.createBinding(QStringLiteral("Gone"), gone, QStringLiteral("audio"));
    files.createBinding(QStringLiteral("File"), file, QStringLiteral("audio"));
    // Removed only after binding, so the folder exists when it is shared and is missing when it is
    // listed.
    QVERIFY(QDir(gone).removeRecursively());

    TaroRecordingLogger logger;
    TaroFileListing listing;
    listing.listBindings(files.bindings(), kAudio, kByName, true, false);
    // The other folder is listed as ever.
    QTRY_COMPARE(listed(listing),
        (QStringList {
            "/Music/a.mp3", "/Music/b.mp3", "/Music/Album/d.m4a", "/Music/Album/e.mp3" }));
    QStringList expected {
        QStringLiteral("shared folder File skipped : %1 : not a folder").arg(file),
        QStringLiteral("shared folder Gone skipped : %1 : no such folder").arg(gone),
    };
    QStringList messages = logger.messages("listing");
    // Sorted so that the check does not depend on which folder is skipped first; in the expected
    // list "File" already stands before "Gone".
    messages.sort();
    QCOMPARE(messages, expected);
    for (const TaroRecordingLogger::Record &record : logger.records())
        QCOMPARE(record.level, int(TaroLogWarning));
}

void TestFileListing::deepTreeIsListedToItsDepthLimit()
{
    const QString root = m_dir.filePath(QStringLiteral("deep"));
    // Files at levels 64 and 65 lie on either side of the limit, so a limit off by one level would
    // show. The ones at 0 and 5000 check the top and the far end.
    QVERIFY(TaroTest::makeDeepFolders(root, QStringLiteral("d"), 5000,
        { { 0, { "top.mp3" } }, { 64, { "song-64.mp3" } }, { 65, { "song-65.mp3" } },
            { 5000, { "song-5000.mp3" } } }));
    // QDir can't remove what lies deeper than a path can name.
    const auto removeTree = qScopeGuard([&root] { TaroTest::removeDeepFolders(root); });
    // Locals go in reverse order: the listing first, then this recorder, and the tree last, so
    // nothing is still walking the tree or logging when they go.
    TaroRecordingLogger logger;
    {
        TaroFileListing listing;
        listing.listFolder(TaroFolderPath(QStringLiteral("/Deep"), root), TaroFolderPath(), kAudio,
            kByName, true, false);
        // The walk logs where it stopped once it has listed the last folder it goes to.
        QTRY_COMPARE_WITH_TIMEOUT(logger.messages("listing").size(), 1, 20000);
        QCOMPARE(listed(listing),
            (QStringList {
                "/Deep/top.mp3", "/Deep" + QStringLiteral("/d").repeated(64) + "/song-64.mp3" }));
    }
    QVERIFY2(logger.messages("listing").first().startsWith(
                 QStringLiteral("play list of /Deep: folders more than 64 levels deep left out")),
        qPrintable(logger.messages("listing").first()));
}

// The class is declared in a source file and not in a header, so the moc output, through which Qt
// Test finds the slots, is included at the end.
TARO_TEST_MAIN(TestFileListing)
#include "tst_filelisting.moc"
