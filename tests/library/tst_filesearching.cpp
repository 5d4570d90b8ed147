/*
 * Checks the name search: how a pattern becomes an expression, which names it matches, which
 * folders are walked, and how a worker passes its matches to the caller. The worker hands over
 * results and then waits until some are taken; takeResults fetches a batch, and hasMore says
 * whether more can come. The cases drain a search with takeAll, or stop, replace or destroy it
 * while its worker waits. For that they use a tree with 150 matches in one folder and 2 below it,
 * so that the worker comes to wait between the two.
 */
#include "library/tarofileregistry.h"
#include "library/tarofilesearching.h"
#include "library/tarofolderpath.h"
#include "library/tarouserregistry.h"
#include "support/tarorecordinglogger.h"
#include "support/tarotestenv.h"

#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// A walk cut at its depth limit takes a moment; one through thousands of levels took minutes.
constexpr int kDeepSearchMs = 20000;

} // namespace

// Each case makes its own search object, so no worker or leftover result passes from one case to
// the next; only the trees on disk and the user registry last through the run.
class TestFileSearching : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void turnsPatternIntoExpression_data();
    void turnsPatternIntoExpression();
    void matchesNamesByPattern_data();
    void matchesNamesByPattern();
    void searchFromRootListsBindingNamesFirst();
    void walksOverlappingRootsOnce();
    void walksLinkLoopOnceAndStaysInside();
    void workerWaitsUntilResultsAreTaken();
    void takingTenWakesTheWorker();
    void takeReturnsAtOnceWhenFinished();
    void takeWithNoCountReturnsNothing_data();
    void takeWithNoCountReturnsNothing();
    void newSearchNeverReturnsOldResults();
    void stopOfWaitingWorkerIsPrompt();
    void destroyingWaitingSearchIsPrompt();
    void missingFolderFindsNothing();
    void deepTreeIsSearchedToItsDepthLimit();

private:
    QString makeTree(const QString &name, const QStringList &files);
    QStringList takeAll(TaroFileSearching &search);
    QString manyTree();

    QTemporaryDir m_dir;
    // Outlives the file registries that single cases make on the stack from a bare pointer to it.
    std::unique_ptr<TaroUserRegistry> m_users;
};

void TestFileSearching::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_users = std::make_unique<TaroUserRegistry>();
}

// Makes the files (and the folders of paths ending in "/") below a new folder.
QString TestFileSearching::makeTree(const QString &name, const QStringList &files)
{
    const QString root = m_dir.filePath(name);
    QDir().mkpath(root);
    for (const QString &f : files) {
        const QString p = root + QLatin1Char('/') + f;
        if (f.endsWith(QLatin1Char('/'))) {
            QDir().mkpath(p);
        } else {
            // Opening a file does not create its folders, so those named in the path are made
            // first.
            QDir().mkpath(QFileInfo(p).absolutePath());
            QFile file(p);
            file.open(QIODevice::WriteOnly);
        }
    }
    return root;
}

// 150 matches in one folder and 2 more in a folder below it.
QString TestFileSearching::manyTree()
{
    const QString root = m_dir.filePath(QStringLiteral("many"));
    // Several cases use this tree, and whichever runs first builds it. They only read it, so a
    // folder that exists can be used as it is.
    if (QFileInfo::exists(root))
        return root;
    QStringList names;
    // With 150 matches in a single folder the worker has plenty to hand over before it gets to the
    // folder below.
    for (int i = 0; i < 150; ++i)
        names << QStringLiteral("match%1.mkv").arg(i, 3, 10, QLatin1Char('0'));
    names << QStringLiteral("deeper/match-deep1.mkv") << QStringLiteral("deeper/match-deep2.mkv");
    return makeTree(QStringLiteral("many"), names);
}

// Drains a search to its end. A walk that never finishes does not hang the run: after 20 seconds
// the loop gives up and returns what it has, and the caller's comparison fails.
QStringList TestFileSearching::takeAll(TaroFileSearching &search)
{
    QStringList all;
    QElapsedTimer timer;
    timer.start();
    // The loop goes by hasMore and not by an empty batch, since a take may come back empty when
    // its wait runs out while the walk is still going on.
    while (search.hasMore() && timer.elapsed() < 20000)
        all += search.takeResults(1000);
    return all;
}

// "*" becomes ".*" and "?" becomes ".?", and the whole is anchored at both ends. A pattern without
// either of them is taken as a word to find anywhere, so it gets ".*" on both sides; the empty
// pattern is such a word with no letters, hence "^.*.*$".
void TestFileSearching::turnsPatternIntoExpression_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QString>("expression");
    QTest::newRow("plain word") << "holiday"
                                << "^.*holiday.*$";
    QTest::newRow("question mark") << "a?c"
                                   << "^a.?c$";
    QTest::newRow("trailing star") << "2012*"
                                   << "^2012.*$";
    QTest::newRow("empty") << ""
                           << "^.*.*$";
    // The dot is escaped; left as it is, it would stand for any character.
    QTest::newRow("dot is literal") << "*.mkv"
                                    << "^.*\\.mkv$";
}

void TestFileSearching::turnsPatternIntoExpression()
{
    QFETCH(QString, pattern);
    QFETCH(QString, expression);
    QCOMPARE(TaroFileSearching::patternExpression(pattern), expression);
}

void TestFileSearching::matchesNamesByPattern_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QStringList>("found");
    // Expected names are listed in sorted order, as the results are sorted before comparing. A
    // plain word also matches in the middle, so film.mkv.txt is found here, while "*.MKV" in the
    // next row has to match to the end of the name and leaves it out.
    QTest::newRow("word anywhere")
        << "mkv" << QStringList { "(x).mkv", "[ab].mkv", "film.mkv", "film.mkv.txt" };
    QTest::newRow("star ignores case")
        << "*.MKV" << QStringList { "(x).mkv", "[ab].mkv", "film.mkv" };
    // "a?c" finds "ac" with nothing in between and "abc" with one letter, but not "abbc", which
    // has two.
    QTest::newRow("question mark is at most one") << "a?c" << QStringList { "a.c", "abc", "ac" };
    QTest::newRow("dot is literal") << "a.c" << QStringList { "a.c" };
    QTest::newRow("parentheses literal") << "(x)" << QStringList { "(x).mkv" };
    QTest::newRow("brackets literal") << "[ab]" << QStringList { "[ab].mkv" };
    QTest::newRow("plus literal") << "a+b" << QStringList { "a+b" };
    QTest::newRow("anchors literal") << "^y$" << QStringList { "x^y$z" };
    // In C++ this is k, one backslash, s. Taken over unescaped, the expression would look for a k
    // followed by white space and miss the name.
    QTest::newRow("backslash literal") << "k\\s" << QStringList { "bac\\k\\slash" };
    QTest::newRow("braces and bar literal") << "{2}|" << QStringList { "q{2}|r" };
    // The folder sub is a result itself, next to the file in it. The pattern is held against the
    // last part of the path: "sub/subtitle" is found because of "subtitle".
    QTest::newRow("folders match like files") << "sub*" << QStringList { "sub", "sub/subtitle" };
    QTest::newRow("empty matches all")
        << ""
        << QStringList { "(x).mkv", "[ab].mkv", "a+b", "a.c", "abbc", "abc", "ac", "bac\\k\\slash",
               "film.mkv", "film.mkv.txt", "q{2}|r", "sub", "sub/subtitle", "x^y$z" };
}

void TestFileSearching::matchesNamesByPattern()
{
    QFETCH(QString, pattern);
    QFETCH(QStringList, found);
    // Static, so the tree is written on the first row and used by all the others.
    static const QString root = makeTree(QStringLiteral("names"),
        { "film.mkv", "film.mkv.txt", "abc", "abbc", "ac", "a.c", "(x).mkv", "[ab].mkv", "a+b",
            "bac\\k\\slash", "x^y$z", "q{2}|r", "sub/subtitle" });
    TaroFileSearching search;
    // The "*" filter lets every file name through, so only the pattern decides what is found.
    search.searchFolder(TaroFolderPath(QStringLiteral("/Names"), root), pattern,
        QStringList { QStringLiteral("*") });
    QCOMPARE(search.path(), QStringLiteral("/Names"));
    QCOMPARE(search.pattern(), pattern);
    QStringList results = takeAll(search);
    for (QString &r : results) {
        QVERIFY(r.startsWith(QLatin1String("/Names/")));
        // Cuts off "/Names/", which is 7 characters long, after the line above has checked that it
        // is there.
        r.remove(0, 7);
    }
    results.sort();
    QCOMPARE(results, found);
}

// A binding is found by its shared name too: "mov" matches Movies, which comes ahead of the files
// in it. Music does not match, but its folder is searched all the same.
void TestFileSearching::searchFromRootListsBindingNamesFirst()
{
    const QString movies = makeTree(QStringLiteral("root/movies"), { "Old Movie.avi", "x.avi" });
    const QString music = makeTree(QStringLiteral("root/music"), { "movie theme.mp3", "y.mp3" });
    TaroFileRegistry files(m_users.get());
    files.createBinding(QStringLiteral("Movies"), movies, QStringLiteral("video"));
    files.createBinding(QStringLiteral("Music"), music, QStringLiteral("audio"));
    TaroFileSearching search;
    search.searchBindings(files.bindings(), QStringLiteral("mov"),
        QStringList { QStringLiteral("*.avi"), QStringLiteral("*.mp3") });
    QCOMPARE(search.path(), QStringLiteral("/"));
    const QStringList results = takeAll(search);
    // The results are not sorted here, because their order is part of what is checked.
    QCOMPARE(
        results, (QStringList { "/Movies", "/Movies/Old Movie.avi", "/Music/movie theme.mp3" }));
}

void TestFileSearching::walksOverlappingRootsOnce()
{
    const QString shared = makeTree(QStringLiteral("overlap"), { "a/hit.mkv", "a/b/hit2.mkv" });
    TaroFileRegistry files(m_users.get());
    files.createBinding(QStringLiteral("One"), shared, QStringLiteral("video"));
    files.createBinding(QStringLiteral("Same"), shared, QStringLiteral("video"));
    // Inner is a folder inside the one that One and Same both share, so its two files can be
    // reached by three bindings.
    files.createBinding(
        QStringLiteral("Inner"), shared + QStringLiteral("/a"), QStringLiteral("video"));
    TaroFileSearching search;
    search.searchBindings(
        files.bindings(), QStringLiteral("hit"), QStringList { QStringLiteral("*.mkv") });
    QStringList results = takeAll(search);
    results.sort();
    // Bindings come in name order: Inner walks the inner folder first, the rest is walked once.
    QCOMPARE(results, (QStringList { "/Inner/b/hit2.mkv", "/Inner/hit.mkv" }));
}

void TestFileSearching::walksLinkLoopOnceAndStaysInside()
{
    const QString outside = makeTree(QStringLiteral("outside"), { "secret-hit.mkv" });
    const QString root = makeTree(QStringLiteral("loop"), { "hit.mkv", "sub/hit3.mkv" });
    // The links lead back to the root, to the sibling folder sub by a relative target, to a folder
    // outside, to a file outside, and to a file inside. Only the last is expected as a result of
    // its own.
    QVERIFY(QFile::link(root, root + QStringLiteral("/sub/back")));
    QVERIFY(QFile::link(QStringLiteral("sub"), root + QStringLiteral("/alias")));
    QVERIFY(QFile::link(outside, root + QStringLiteral("/escape")));
    QVERIFY(QFile::link(
        outside + QStringLiteral("/secret-hit.mkv"), root + QStringLiteral("/hit-link.mkv")));
    QVERIFY(QFile::link(QStringLiteral("hit.mkv"), root + QStringLiteral("/hit-inner.mkv")));
    TaroFileSearching search;
    search.searchFolder(TaroFolderPath(QStringLiteral("/Loop"), root), QStringLiteral("hit"),
        QStringList { QStringLiteral("*.mkv") });
    QStringList results = takeAll(search);
    // sub can be entered by its own name or through alias, whichever the walk meets first, so only
    // the number of finds is checked and not the path.
    QCOMPARE(results.filter(QStringLiteral("hit3.mkv")).size(), 1);
    // Drops hit3.mkv by keeping paths with no "3" after "hit". A file from outside, such as
    // secret-hit.mkv, would still pass this filter and spoil the comparison.
    results = results.filter(QRegularExpression(QStringLiteral("hit[^3]*$")));
    results.sort();
    QCOMPARE(results, (QStringList { "/Loop/hit-inner.mkv", "/Loop/hit.mkv" }));
}

void TestFileSearching::workerWaitsUntilResultsAreTaken()
{
    const QString root = manyTree();
    TaroFileSearching search;
    search.searchFolder(TaroFolderPath(QStringLiteral("/Many"), root), QStringLiteral("match"),
        QStringList { QStringLiteral("*.mkv") });
    // Room for a worker that does not wait to hand the deeper folder over too.
    QTest::qWait(200);
    QVERIFY(search.hasMore());
    // Asking for 1000 does not make the call wait for that many: it returns the 150 handed over so
    // far.
    const QStringList first = search.takeResults(1000);
    QCOMPARE(first.size(), 150);
    QCOMPARE(first.filter(QStringLiteral("deeper")).size(), 0);
    // The first take is what lets the worker go on, and the two deeper matches follow.
    QStringList rest = takeAll(search);
    rest.sort();
    QCOMPARE(
        rest, (QStringList { "/Many/deeper/match-deep1.mkv", "/Many/deeper/match-deep2.mkv" }));
    QVERIFY(!search.hasMore());
}

void TestFileSearching::takingTenWakesTheWorker()
{
    const QString root = manyTree();
    TaroFileSearching search;
    search.searchFolder(TaroFolderPath(QStringLiteral("/Many"), root), QStringLiteral("match"),
        QStringList { QStringLiteral("*.mkv") });
    // A take of 10 must leave the other 140 in place; with the 2 deeper matches that makes the 142
    // still to come.
    const QStringList ten = search.takeResults(10);
    QCOMPARE(ten.size(), 10);
    QCOMPARE(ten.filter(QStringLiteral("deeper")).size(), 0);
    const QStringList rest = takeAll(search);
    QCOMPARE(rest.size(), 142);
    QSet<QString> all(ten.begin(), ten.end());
    all.unite(QSet<QString>(rest.begin(), rest.end()));
    // 152 different paths from 10 and 142 results mean that no match was lost and none was given
    // twice.
    QCOMPARE(all.size(), 152);
    // Oldest first: the top folder's matches come before the deeper folder's.
    QVERIFY(rest.last().contains(QLatin1String("deeper")));
}

void TestFileSearching::takeReturnsAtOnceWhenFinished()
{
    const QString root = makeTree(QStringLiteral("nomatch"), { "a.mkv", "b/c.mkv" });
    TaroFileSearching search;
    // A search that was never started has nothing more to give, and taking from it returns an
    // empty list.
    QVERIFY(!search.hasMore());
    QVERIFY(search.takeResults(10).isEmpty());
    search.searchFolder(TaroFolderPath(QStringLiteral("/None"), root), QStringLiteral("zzz"),
        QStringList { QStringLiteral("*.mkv") });
    // Nothing is taken meanwhile: a walk without matches has nothing to hand over, so it ends by
    // itself.
    QTRY_VERIFY(!search.hasMore());
    QElapsedTimer timer;
    timer.start();
    QVERIFY(search.takeResults(10).isEmpty());
    // Shorter than the 1000 ms a take waits for a running walk.
    QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));
}

void TestFileSearching::takeWithNoCountReturnsNothing_data()
{
    QTest::addColumn<int>("count");
    QTest::newRow("zero") << 0;
    QTest::newRow("negative") << -5;
}

// A count of zero or less returns nothing and uses nothing up: both files are still there for
// takeAll.
void TestFileSearching::takeWithNoCountReturnsNothing()
{
    QFETCH(int, count);
    const QString root = makeTree(QStringLiteral("few"), { "one.mkv", "two.mkv" });
    TaroFileSearching search;
    search.searchFolder(TaroFolderPath(QStringLiteral("/Few"), root), QString(),
        QStringList { QStringLiteral("*.mkv") });
    QVERIFY(search.takeResults(count).isEmpty());
    QCOMPARE(takeAll(search).size(), 2);
}

void TestFileSearching::newSearchNeverReturnsOldResults()
{
    const QString many = manyTree();
    const QString few = makeTree(QStringLiteral("few2"), { "match-new.mkv" });
    TaroFileSearching search;
    search.searchFolder(TaroFolderPath(QStringLiteral("/Many"), many), QStringLiteral("match"),
        QStringList { QStringLiteral("*.mkv") });
    // Leaves 145 matches untaken and the deeper folder unsearched, so the second search starts
    // with old results at hand that it has to drop.
    QCOMPARE(search.takeResults(5).size(), 5);
    search.searchFolder(TaroFolderPath(QStringLiteral("/Few"), few), QStringLiteral("match"),
        QStringList { QStringLiteral("*.mkv") });
    QCOMPARE(takeAll(search), QStringList { QStringLiteral("/Few/match-new.mkv") });
}

void TestFileSearching::stopOfWaitingWorkerIsPrompt()
{
    TaroFileSearching search;
    search.searchFolder(TaroFolderPath(QStringLiteral("/Many"), manyTree()),
        QStringLiteral("match"), QStringList { QStringLiteral("*.mkv") });
    // Gives the worker time to hand over the top folder and start waiting, which is the state the
    // stop has to end.
    QTest::qWait(50);
    QElapsedTimer timer;
    timer.start();
    search.stop();
    QVERIFY(timer.elapsed() < 2000);
    // What was handed over stays; nothing comes after the stop.
    QCOMPARE(takeAll(search).size(), 150);
    // Once the 150 are taken the search counts as finished, although the deeper folder was never
    // searched.
    QVERIFY(!search.hasMore());
}

void TestFileSearching::destroyingWaitingSearchIsPrompt()
{
    auto search = std::make_unique<TaroFileSearching>();
    search->searchFolder(TaroFolderPath(QStringLiteral("/Many"), manyTree()),
        QStringLiteral("match"), QStringList { QStringLiteral("*.mkv") });
    QTest::qWait(50);
    // Makes sure there is still something to come, so that the time below is measured on a search
    // that is under way.
    QVERIFY(search->hasMore());
    QElapsedTimer timer;
    timer.start();
    // The destructor has to wake the waiting worker; nobody takes results any more, so a worker
    // left waiting would never end.
    search.reset();
    QVERIFY(timer.elapsed() < 2000);
}

void TestFileSearching::missingFolderFindsNothing()
{
    TaroFileSearching search;
    // The empty pattern and the "*" filter match every name, so whatever was walked by mistake
    // would show up as a result.
    search.searchFolder(TaroFolderPath(QStringLiteral("/Gone"), m_dir.filePath("no-such")),
        QString(), QStringList { QStringLiteral("*") });
    QVERIFY(takeAll(search).isEmpty());
    // A null folder (no real path) walks nothing, not the working folder.
    search.searchFolder(TaroFolderPath(), QString(), QStringList { QStringLiteral("*") });
    QVERIFY(takeAll(search).isEmpty());
}

void TestFileSearching::deepTreeIsSearchedToItsDepthLimit()
{
    // 5000 levels, deeper than a path can name: what lies within 64 levels is found, the log
    // says once where the search stopped.
    const QString root = m_dir.filePath(QStringLiteral("deep"));
    // Levels 64 and 65 lie on either side of the limit. The folders are all named "d", which
    // "song" does not match, so only files can be results.
    QVERIFY(TaroTest::makeDeepFolders(root, QStringLiteral("d"), 5000,
        { { 1, { "song-1.mp3" } }, { 64, { "song-64.mp3" } }, { 65, { "song-65.mp3" } },
            { 5000, { "song-5000.mp3" } } }));
    // QDir can't remove what lies deeper than a path can name.
    const auto removeTree = qScopeGuard([&root] { TaroTest::removeDeepFolders(root); });
    TaroRecordingLogger logger;
    QElapsedTimer timer;
    timer.start();
    QStringList results;
    {
        TaroFileSearching search;
        search.searchFolder(TaroFolderPath(QStringLiteral("/Deep"), root), QStringLiteral("song"),
            QStringList { QStringLiteral("*.mp3") });
        // Not takeAll, because the time is needed for the message below. The limit ends the loop,
        // and hasMore then tells a finished search from one that was cut short.
        while (search.hasMore() && timer.elapsed() < kDeepSearchMs)
            results += search.takeResults(1000);
        QVERIFY2(!search.hasMore(),
            qPrintable(QStringLiteral("still searching after %1 ms").arg(timer.elapsed())));
    }
    const QString levels64 = QStringLiteral("/d").repeated(64);
    // The order counts here: the match nearer the top is handed over first.
    QCOMPARE(results, (QStringList { "/Deep/d/song-1.mp3", "/Deep" + levels64 + "/song-64.mp3" }));
    const QStringList messages = logger.messages("listing");
    // One message for the whole search, and not one for each folder left out.
    QCOMPARE(messages.size(), 1);
    QVERIFY2(messages.first().startsWith(QStringLiteral("name search of /Deep: folders more "
                                                        "than 64 levels deep left out")),
        qPrintable(messages.first()));
}

TARO_TEST_MAIN(TestFileSearching)
#include "tst_filesearching.moc"
