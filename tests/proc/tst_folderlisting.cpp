/*
 * Checks the functions behind folder listings: which extensions count as video, audio or image,
 * how many entries a folder has, how items are sorted, how a file name becomes a series key and
 * which URL a picture gets. Several tests are tables of rows run through one function. The
 * counting tests build small trees in temporary folders, and the picture tests use a
 * TaroMemoryListSession as the store that keeps the picture address between calls. The sizes of
 * the extension tables appear in two tests, so a new extension means updating both.
 */
#include "av/taromediafilters.h"
#include "library/tarofolderpath.h"
#include "proc/tarofolderlisting.h"
#include "proc/taroprocpicturelinks.h"
#include "support/tarolisttestenv.h"
#include "support/taromemorylistsession.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QRegularExpression>
#include <QtTest>

namespace {

// Opening for writing creates the file, and would empty one that exists; it is closed again when
// the function returns.
bool touch(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly);
}

// Builds a list item with the keys the comparator reads. Without a size the key is left out
// altogether, which comparatorReadsAbsentSizeAsZero relies on.
QVariantMap item(const QString &name, qint64 modified, const QVariant &size = QVariant())
{
    QVariantMap map { { "name", name }, { "last-modified", modified } };
    if (size.isValid())
        map.insert("size", size);
    return map;
}

} // namespace

class TestFolderListing : public QObject
{
    Q_OBJECT

private slots:
    // A precondition for the whole class: if this comparison fails, Qt Test runs none of the other
    // tests.
    void initTestCase() { QCOMPARE(QLocale::system().name(), QStringLiteral("en_US")); }

    void extensionTablesHoldEachExtensionOnceInOrder_data()
    {
        QTest::addColumn<QStringList>("filters");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("last");
        QTest::newRow("video") << videoFileFilters() << 221 << "*.264"
                               << "*.zmv";
        QTest::newRow("audio") << audioFileFilters() << 216 << "*.3ga"
                               << "*.zvr";
    }
    void extensionTablesHoldEachExtensionOnceInOrder()
    {
        QFETCH(QStringList, filters);
        QFETCH(int, count);
        QFETCH(QString, first);
        QFETCH(QString, last);
        QCOMPARE(filters.size(), count);
        QCOMPARE(filters.first(), first);
        QCOMPARE(filters.last(), last);
        // Works on copies: an equal size after removeDuplicates means no repeats, and an unchanged
        // list after sorting means the table was already in order.
        QStringList distinct = filters;
        distinct.removeDuplicates();
        QCOMPARE(distinct.size(), filters.size());
        QStringList sorted = filters;
        sorted.sort(Qt::CaseSensitive);
        QCOMPARE(sorted, filters);
        for (const QString &filter : filters) {
            QVERIFY2(filter.startsWith("*."), qPrintable(filter));
            QCOMPARE(filter, filter.toLower());
        }
    }

    // Case-sensitive order goes by character code: the hyphen comes before digits and digits
    // before letters, so "*.dv" is followed by "*.dv-avi", "*.dv4" and "*.dvr".
    void extensionTablesSortPrefixesFirst()
    {
        const QStringList video = videoFileFilters();
        const int dv = video.indexOf("*.dv");
        // Checked first because indexOf gives -1 for a missing entry, and that is no position to
        // cut from.
        QVERIFY(dv >= 0);
        QCOMPARE(
            video.mid(dv, 5), QStringList({ "*.dv", "*.dv-avi", "*.dv4", "*.dvr", "*.dvr-ms" }));
    }

    void extensionTablesClassifyExtensions_data()
    {
        QTest::addColumn<QString>("extension");
        QTest::addColumn<bool>("video");
        QTest::addColumn<bool>("audio");
        QTest::newRow("mp4") << "mp4" << true << false;
        QTest::newRow("mkv") << "mkv" << true << false;
        QTest::newRow("avi") << "avi" << true << false;
        QTest::newRow("ts") << "ts" << true << false;
        QTest::newRow("dcr, twice in its table") << "dcr" << true << false;
        QTest::newRow("m21, twice in its table") << "m21" << true << false;
        QTest::newRow("mp3") << "mp3" << false << true;
        QTest::newRow("m4a") << "m4a" << false << true;
        QTest::newRow("flac") << "flac" << false << true;
        QTest::newRow("ogg") << "ogg" << false << true;
        QTest::newRow("wav, twice in its table") << "wav" << false << true;
        QTest::newRow("xa, twice in its table") << "xa" << false << true;
        // This extension and the next two belong to both tables; they are the 3 that
        // nameFiltersFollowTheKind subtracts.
        QTest::newRow("mod") << "mod" << true << true;
        QTest::newRow("mgv") << "mgv" << true << true;
        QTest::newRow("tsp") << "tsp" << true << true;
        QTest::newRow("srt") << "srt" << false << false;
        QTest::newRow("jpg") << "jpg" << false << false;
    }
    void extensionTablesClassifyExtensions()
    {
        QFETCH(QString, extension);
        QFETCH(bool, video);
        QFETCH(bool, audio);
        const QString filter = "*." + extension;
        // Counting instead of asking whether the list contains the filter also catches an
        // extension listed twice.
        QCOMPARE(videoFileFilters().count(filter), video ? 1 : 0);
        QCOMPARE(audioFileFilters().count(filter), audio ? 1 : 0);
    }

    void nameFiltersFollowTheKind()
    {
        const QStringList video = videoFileFilters();
        const QStringList audio = audioFileFilters();
        QCOMPARE(mediaNameFilters("video"), video);
        QCOMPARE(mediaNameFilters("audio"), audio);

        const QStringList both = mediaNameFilters("");
        // 221 video and 216 audio filters share three, so the merged list holds 434.
        QCOMPARE(both.size(), 221 + 216 - 3);
        QStringList sorted = both;
        sorted.sort(Qt::CaseSensitive);
        QCOMPARE(sorted, both);
        // Kinds are matched exactly: "Video" with a capital is as unknown as "anything", and both
        // give the merged video and audio list.
        QCOMPARE(mediaNameFilters("media"), both);
        QCOMPARE(mediaNameFilters("Video"), both);
        QCOMPARE(mediaNameFilters("anything"), both);
        QVERIFY(!both.contains("*.jpg"));
        QVERIFY(!both.contains("*.png"));

        const QStringList images = mediaNameFilters("image");
        QVERIFY(images.contains("*.jpg"));
        QVERIFY(images.contains("*.png"));
        QVERIFY(images.contains("*.cr2"));
        QVERIFY(images.contains("*.x3f"));
        QCOMPARE(images.count("*.dng"), 1);
        QCOMPARE(images.count("*.raw"), 1);
        QVERIFY(!images.contains("*.mkv"));
        sorted = images;
        sorted.sort(Qt::CaseSensitive);
        QCOMPARE(sorted, images);
    }

    void countsMatchingFilesAndReadableFolders()
    {
        QTemporaryDir tree;
        const QString root = tree.path();
        for (const char *name :
            { "a.mkv", "B.MP4", "c.avi", "notes.txt", "cover.jpg", ".hidden.mkv" })
            QVERIFY(touch(root + "/" + name));
        for (const char *name : { "one", "two", "three.mkv", "four", ".dotfolder" })
            QVERIFY(QDir(root).mkdir(name));
        // Three files match (a.mkv, B.MP4, c.avi) and four folders are visible, which makes 7.
        // Case doesn't matter, folders count whatever the filter, three.mkv counts once as a
        // folder, and names with a leading dot are left out.
        QCOMPARE(countMediaFiles(root, "video"), 7);
        QCOMPARE(countFolderEntries(root, mediaNameFilters("video")), 7);
        // No file matches, so only the four folders remain; for images cover.jpg makes it 5.
        QCOMPARE(countMediaFiles(root, "audio"), 4);
        QCOMPARE(countMediaFiles(root, "image"), 5);
        QCOMPARE(countMediaFiles(root + "/missing", "video"), 0);

        QVERIFY(touch(root + "/pack.tar.gz"));
        QCOMPARE(countFolderEntries(root, { "*.TXT" }), 5);
        QCOMPARE(countFolderEntries(root, { "note?.txt" }), 5);
        QCOMPARE(countFolderEntries(root, { "*.tar.gz" }), 5);
        QCOMPARE(countFolderEntries(root, { "*.mkv", "*.tar.gz" }), 6);
        // A filter must match the whole name: "*.mk" doesn't find a.mkv, which leaves the four
        // folders.
        QCOMPARE(countFolderEntries(root, { "*.mk" }), 4);
        // No filters means no restriction: six visible files, now with pack.tar.gz, and four
        // folders.
        QCOMPARE(countFolderEntries(root, {}), 10);
    }

    // The tree has one folder and one file of its own, two links that point outside it and one
    // that stays inside.
    void countLeavesOutLinksThatLeaveTheBinding()
    {
        QTemporaryDir outside;
        QVERIFY(touch(outside.path() + "/far.mkv"));
        QTemporaryDir tree;
        const QString root = tree.path();
        QVERIFY(QDir(root).mkdir("inner"));
        QVERIFY(touch(root + "/inner/near.mkv"));
        QVERIFY(touch(root + "/own.mkv"));
        QVERIFY(QFile::link(outside.path() + "/far.mkv", root + "/far-link.mkv"));
        QVERIFY(QFile::link(outside.path(), root + "/far-folder"));
        QVERIFY(QFile::link(root + "/inner/near.mkv", root + "/near-link.mkv"));

        // A plain path follows every link: inner, far-folder, own.mkv, far-link.mkv and
        // near-link.mkv make 5.
        QCOMPARE(countFolderEntries(root, mediaNameFilters("video")), 5);
        const TaroFolderPath folder("/Movies", root);
        // With a TaroFolderPath the root is a boundary: far-link.mkv and far-folder lead out of it
        // and drop out, leaving 3. A default-constructed path counts nothing.
        QCOMPARE(countFolderEntries(folder, mediaNameFilters("video")), 3);
        QCOMPARE(countFolderEntries(TaroFolderPath(), mediaNameFilters("video")), 0);
    }

    // The values combine: 1 sorts by date and 2 by size, and adding 8 reverses the order, so "old"
    // is 1 + 8 = 9 and "min" is 2 + 8 = 10. Keys are case-sensitive, and an unknown one gives -1.
    void sortKeysGiveSortFlags_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("flags");
        QTest::newRow("empty") << "" << 0;
        QTest::newRow("name") << "name" << 0;
        QTest::newRow("new") << "new" << 1;
        QTest::newRow("old") << "old" << 9;
        QTest::newRow("max") << "max" << 2;
        QTest::newRow("min") << "min" << 10;
        QTest::newRow("capital Name") << "Name" << -1;
        QTest::newRow("unknown") << "size" << -1;
    }
    void sortKeysGiveSortFlags()
    {
        QFETCH(QString, key);
        QFETCH(int, flags);
        QCOMPARE(listSortFlags(key), flags);
    }

    // The items are apple (1000, size 20), Banana (3000, size 10) and cherry (2000, size 30), so
    // each key but the unknown one gives its own order. By name, Banana between the other two
    // shows that case is ignored; by character code it would come first.
    void comparatorOrdersItems_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QStringList>("order");
        // name, last-modified, size
        QTest::newRow("name") << "name" << QStringList { "apple", "Banana", "cherry" };
        QTest::newRow("new") << "new" << QStringList { "Banana", "cherry", "apple" };
        QTest::newRow("old") << "old" << QStringList { "apple", "cherry", "Banana" };
        QTest::newRow("max") << "max" << QStringList { "cherry", "apple", "Banana" };
        QTest::newRow("min") << "min" << QStringList { "Banana", "apple", "cherry" };
        // listSortFlags returns -1 for "Name", and the comparator must still give a usable order
        // for it.
        QTest::newRow("unknown key sorts as old")
            << "Name" << QStringList { "apple", "cherry", "Banana" };
    }
    void comparatorOrdersItems()
    {
        QFETCH(QString, key);
        QFETCH(QStringList, order);
        QVariantList items { item("cherry", 2000, 30), item("Banana", 3000, 10),
            item("apple", 1000, 20) };
        std::sort(items.begin(), items.end(), compareListItems(listSortFlags(key)));
        QStringList names;
        for (const QVariant &it : qAsConst(items))
            names << it.toMap().value("name").toString();
        QCOMPARE(names, order);
    }

    void comparatorReadsAbsentSizeAsZero()
    {
        const compareListItems larger(listSortFlags("max"));
        QVERIFY(larger(item("a", 0, 1), item("b", 0)));
        QVERIFY(!larger(item("b", 0), item("a", 0, 1)));
        // Two items without a size are equal, so neither may come before the other; std::sort
        // requires this of a comparator.
        QVERIFY(!larger(item("b", 0), item("c", 0)));
    }

    void episodeKeyKeepsTheSeriesName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("key");
        // The extension goes first, then dots and digits. The S and E of "S01E02" and the p of
        // "720p" are letters and stay, which gives "ShowNameSEp".
        QTest::newRow("season and episode") << "Show.Name.S01E02.720p.mkv"
                                            << "ShowNameSEp";
        // The brackets around the group go but its name stays, while the eight hex characters of
        // the checksum disappear completely.
        QTest::newRow("tag, title, number, checksum") << "[Group] Title - 07 [1A2B3C4D].mkv"
                                                      << "GroupTitle";
        // An x or a v between two numbers goes with them, unlike the p in "720p" above.
        QTest::newRow("2x03") << "Movie 2x03.avi"
                              << "Movie";
        QTest::newRow("12v2") << "Clip 12v2.mp4"
                              << "Clip";
        // A dot at the very start doesn't begin an extension, otherwise nothing would be left of
        // this name.
        QTest::newRow("leading dot only") << ".hidden"
                                          << "hidden";
        // This row and the next must give the same key, so that episodes 10 and 11 fall into one
        // series.
        QTest::newRow("Ep10") << "Ep10.mkv"
                              << "Ep";
        QTest::newRow("Ep11") << "Ep11.mkv"
                              << "Ep";
        // Letters alone can count as a hex run too, even without brackets, so a key may end up
        // empty.
        QTest::newRow("twelve hex letters") << "abcdefabcdef.mkv"
                                            << "";
        QTest::newRow("underscores stay") << "my_show_03.mkv"
                                          << "my_show_";
        // Accented letters are dropped, not replaced by their base letter: "Café" becomes "Caf"
        // and "Ünïcode" becomes "ncode".
        QTest::newRow("accents removed") << QString::fromUtf8("Café Ünïcode 01.mkv") << "Cafncode";
        QTest::newRow("non-Latin removed") << QString::fromUtf8("Серия 05.avi") << "";
        QTest::newRow("no extension") << "Show 01"
                                      << "Show";
    }
    void episodeKeyKeepsTheSeriesName()
    {
        QFETCH(QString, name);
        QFETCH(QString, key);
        QCOMPARE(episodeKey(name), key);
    }

    void groupSizeIsOneHundred() { QCOMPARE(listGroupSize(), 100); }

    void pictureAddressIsDrawnOncePerSession()
    {
        TaroMemoryListSession session;
        const TaroProcPictureLinks links = TaroProcPictureLinks::create(session);
        QVERIFY(!links.isNull());
        // Three path parts, each a number from 1000 to 9999, as the first digit can't be zero.
        QVERIFY2(QRegularExpression("^/[1-9]\\d{3}/[1-9]\\d{3}/[1-9]\\d{3}$")
                     .match(links.uri())
                     .hasMatch(),
            qPrintable(links.uri()));
        QCOMPARE(session.property("http-image-handler-uri", QVariant()).toString(), links.uri());
        const QRegularExpression match
            = session.property("http-image-handler-match", QVariant()).toRegularExpression();
        // The stored pattern is the address followed by a group that captures the rest of the
        // path, slash included.
        QCOMPARE(match.pattern(), links.uri() + "(/.+)");
        // A second create on the same session must take the stored address; a new one would break
        // the links already given out.
        QCOMPARE(TaroProcPictureLinks::create(session).uri(), links.uri());

        TaroMemoryListSession other;
        // Another session has to get an address as well; comparing with a null QString checks that
        // it isn't empty.
        QVERIFY(TaroProcPictureLinks::create(other).uri() != QString());
    }

    void pictureUrlsEndInJpeg_data()
    {
        QTest::addColumn<QString>("requestUrl");
        QTest::addColumn<QString>("mediaPath");
        QTest::addColumn<QString>("url");
        // An extension other than jpg or jpeg is wrapped, with an underscore around each
        // character, and ".jpg" is added: ".png" becomes ".(_p_n_g_).jpg". Scheme, host and port
        // come from the request, while its path is dropped.
        QTest::newRow("png") << "http://127.0.0.1:8888/proc/list"
                             << "/Photos/a.png"
                             << "http://127.0.0.1:8888/1234/5678/9012/Photos/a.(_p_n_g_).jpg";
        // Already a JPEG name, so it stays unchanged, capitals included.
        QTest::newRow("jpg") << "http://127.0.0.1:8888/proc/list"
                             << "/Photos/b.JPG"
                             << "http://127.0.0.1:8888/1234/5678/9012/Photos/b.JPG";
        QTest::newRow("jpeg") << "http://127.0.0.1:8888/proc/list"
                              << "/Photos/c.jpeg"
                              << "http://127.0.0.1:8888/1234/5678/9012/Photos/c.jpeg";
        // Without an extension there is nothing to wrap, and no ".jpg" is added.
        QTest::newRow("no extension, no port") << "http://localhost/proc/list"
                                               << "/Photos/raw"
                                               << "http://localhost/1234/5678/9012/Photos/raw";
        // The request's query is dropped, and in the file name the blank becomes %20 and the
        // percent sign %25.
        QTest::newRow("blank and percent encoded")
            << "http://127.0.0.1:8888/proc/list?x=1"
            << "/Photos/My 100%.cr2"
            << "http://127.0.0.1:8888/1234/5678/9012/Photos/My%20100%25.(_c_r_2_).jpg";
    }
    void pictureUrlsEndInJpeg()
    {
        QFETCH(QString, requestUrl);
        QFETCH(QString, mediaPath);
        QFETCH(QString, url);
        TaroMemoryListSession session;
        // Set before create, which then takes this address over instead of drawing one, so the
        // rows can spell out the full URL.
        session.setProperty("http-image-handler-uri", "/1234/5678/9012");
        const TaroProcPictureLinks links = TaroProcPictureLinks::create(session);
        // Compared in fully encoded form, since QUrl's readable form would show %20 as a blank
        // again.
        QCOMPARE(QString::fromLatin1(
                     links.mediaUrl(QUrl(requestUrl), mediaPath).toEncoded(QUrl::FullyEncoded)),
            url);
    }
};

TARO_LIST_TEST_MAIN(TestFolderListing)
#include "tst_folderlisting.moc"
