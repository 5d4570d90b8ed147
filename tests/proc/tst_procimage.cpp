/*
 * Writes a tree of small pictures, binds it as "/Pictures" and compares the answers to posted
 * commands with values worked out from those files. initTestCase() builds the folders, the
 * registries and the server once for the whole run, while init() opens a new session before each
 * data row and play() puts its id into the request. Files and metadata rows outlive a test, so an
 * answer can depend on a row that an earlier test stored. storesTheScreenScale() goes round the
 * network and calls the handler object itself.
 */
#include "library/tarofileregistry.h"
#include "library/taromediainfo.h"
#include "library/tarometaregistry.h"
#include "library/tarouserregistry.h"
#include "net/taronetsession.h"
#include "net/tarostreamserver.h"
#include "proc/taroprocimage.h"
#include "support/taronettestclient.h"
#include "support/taroproctestclient.h"
#include "support/tarotestenv.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QtTest>

#include <cmath>
#include <limits>

namespace {

// Overwrites a file already at the path. The format is passed explicitly, so the data is JPEG even
// for a name such as "b.png". Returns false when the file cannot be written, for instance because
// its folder is missing.
bool writePicture(const QString &path, int width, int height, QColor colour = Qt::darkCyan)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    return image.save(path, "JPEG");
}

// Data that does not decode gives a null image of size 0 x 0, for which isEmpty() is true. A
// caller can therefore check "is a real JPEG" and "has this size" with the one result.
QSize jpegSize(const QByteArray &base64)
{
    const QImage image = QImage::fromData(QByteArray::fromBase64(base64), "JPEG");
    return image.size();
}

// A group is addressed as a last path part below its folder: a tab, the bracketed number, a tab.
// The number goes in as text, so "001" gives "[001]" and keeps its zeros.
const QString kGroupPath = QStringLiteral("/Pictures/Many/\t[%1]\t");

} // namespace

// "/proc/image" on a running server on 127.0.0.1 with a real metadata database: picture,
// folder and group items, the cached rows, the errors and the picture address it hands out.
class TestProcImage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    // Qt Test runs the slots in the order declared here. repeatComesFromTheCachedRow() leaves a
    // row for p101.jpg whose image is no JPEG, so groupsOfALargeFolder(), which decodes the
    // thumbnail of group 101, has to run before it.
    void groupsOfALargeFolder_data();
    void groupsOfALargeFolder();
    void itemsOfFilesAndFolders_data();
    void itemsOfFilesAndFolders();
    void repeatComesFromTheCachedRow_data();
    void repeatComesFromTheCachedRow();
    void changedFileIsDecodedAgain();
    void prepareItemsKeepsErrorsOnRequest_data();
    void prepareItemsKeepsErrorsOnRequest();
    void storesTheScreenScale_data();
    void storesTheScreenScale();
    void urlServesTheJpeg();

private:
    QVariantMap post(const QVariantMap &request);
    QVariantMap play(const QString &path, const QVariantMap &extra = QVariantMap());

    TaroUserRegistry *m_users = nullptr;
    TaroFileRegistry *m_files = nullptr;
    TaroMetaRegistry *m_metadata = nullptr;
    TaroStreamServer *m_server = nullptr;
    // Shared with the server, which gets the same pointer in registerHandler(). Tests that call it
    // directly therefore reach the object that also answers the posted requests.
    QSharedPointer<TaroProcImage> m_image;
    // Replaced by init() before each row, so a property that one row leaves in its session is not
    // seen by the next.
    QSharedPointer<TaroNetSession> m_session;
    int m_port = 0;
    // The real folder behind "/Pictures". The _data functions read file sizes below it, which
    // works because Qt Test runs initTestCase() before them.
    QString m_folder;
};

void TestProcImage::initTestCase()
{
    TaroNetTest::isolateNetwork();
    m_folder = TaroTest::dataRoot() + QStringLiteral("/pictures");
    QDir root;
    // mkpath() creates missing parents as well and succeeds for a folder that exists, so
    // "/Two/Sub" yields both Two and the sub-folder that is later counted as its third entry.
    for (const char *sub : { "/Many", "/Two/Sub", "/Empty", "/Out", "/Changing" })
        QVERIFY(root.mkpath(m_folder + QLatin1String(sub)));
    // The numbers are padded to three digits so that name order equals number order. The width
    // follows the number, for example 8 + 101 % 3 = 10 for p101.jpg, while the height is 8
    // throughout, so a group's picture can be checked by its height alone.
    for (int i = 1; i <= 250; ++i)
        QVERIFY(writePicture(
            m_folder + QStringLiteral("/Many/p%1.jpg").arg(i, 3, 10, QChar('0')), 8 + i % 3, 8));
    QVERIFY(writePicture(m_folder + QStringLiteral("/Two/a.jpg"), 64, 48));
    QVERIFY(writePicture(m_folder + QStringLiteral("/Two/b.png"), 32, 32));
    QVERIFY(writePicture(m_folder + QStringLiteral("/photo.jpg"), 400, 300));
    QFile text(m_folder + QStringLiteral("/notes.txt"));
    QVERIFY(text.open(QIODevice::WriteOnly));
    QVERIFY(text.write("not a picture\n") > 0);
    // QFile buffers what is written, so the text must be closed before the copy below is made, or
    // the copy could come out empty.
    text.close();
    // QFile::copy() does not overwrite, so a fake.jpg that is still there would make the next step
    // fail.
    QFile::remove(m_folder + QStringLiteral("/fake.jpg"));
    QVERIFY(QFile::copy(m_folder + QStringLiteral("/notes.txt"), m_folder + "/fake.jpg"));
    // A picture outside the share, reachable only through a link inside it.
    const QString outside = TaroTest::dataRoot() + QStringLiteral("/outside.jpg");
    QVERIFY(writePicture(outside, 50, 50));
    QVERIFY(QFile::link(outside, m_folder + QStringLiteral("/Out/link.jpg")));

    m_users = new TaroUserRegistry(this);
    QVERIFY(!m_users->createUser(QStringLiteral("alice"), QStringLiteral("a")).isNull());
    m_files = new TaroFileRegistry(m_users, this);
    // The binding's name becomes the first part of the virtual path: "/Pictures/photo.jpg" stands
    // for photo.jpg in m_folder.
    QVERIFY(!m_files->createBinding(QStringLiteral("Pictures"), m_folder, QStringLiteral("image"))
                 .isNull());
    m_metadata = new TaroMetaRegistry(QStringLiteral("metadata"), this);
    QVERIFY(m_metadata->isUsable());

    m_server = new TaroStreamServer(8888, 20, this);
    // An address on the local machine, so that a request to the pin service does not leave it.
    m_server->setPinServiceUrl(QUrl(QStringLiteral("http://127.0.0.1:1/proc")));
    m_image.reset(new TaroProcImage(QRegularExpression("/proc/image"), m_files, m_metadata));
    m_server->registerHandler(m_image);
    // The requests and the check of the handed-out address use the port returned here and do not
    // rely on the number given to the constructor.
    m_port = TaroNetTest::startServer(m_server);
    QVERIFY(m_port > 0);
}

void TestProcImage::cleanupTestCase()
{
    QVERIFY(TaroNetTest::stopServer(m_server));
}

void TestProcImage::init()
{
    m_session = m_server->createSession();
    // The screen height sets the thumbnail limit that itemsOfFilesAndFolders() checks: a quarter
    // of 480 is 120.
    m_session->setProperty("screen-size", QSize(800, 480));
}

QVariantMap TestProcImage::post(const QVariantMap &request)
{
    return TaroProcTest::command(m_port, QStringLiteral("/proc/image"), request);
}

// The entries of extra go in last, so one named "action", "session" or "path" replaces the default
// set here.
QVariantMap TestProcImage::play(const QString &path, const QVariantMap &extra)
{
    QVariantMap request { { "action", "play" }, { "session", QString::fromLatin1(m_session->id()) },
        { "path", path } };
    for (auto it = extra.cbegin(); it != extra.cend(); ++it)
        request.insert(it.key(), it.value());
    return post(request);
}

// A group starts at the numbered file, counted from 1, and holds up to 100 files. Of the 250
// pictures, groups 1 and 101 hold 100 each and group 201 holds the 50 that are left.
void TestProcImage::groupsOfALargeFolder_data()
{
    QTest::addColumn<QString>("number");
    QTest::addColumn<QString>("title");
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("picture");
    QTest::newRow("1") << "1"
                       << "[1]" << 100 << "/Pictures/Many/p001.jpg";
    QTest::newRow("101") << "101"
                         << "[101]" << 100 << "/Pictures/Many/p101.jpg";
    QTest::newRow("201") << "201"
                         << "[201]" << 50 << "/Pictures/Many/p201.jpg";
    QTest::newRow("001 as written") << "001"
                                    << "[001]" << 100 << "/Pictures/Many/p001.jpg";
    // A number behind the last file is no error: the item falls back to the folder's title, with
    // size 0 and no picture.
    QTest::newRow("past the end") << "251"
                                  << "Many" << 0 << "";
    // This number does not fit into 32 bits, yet it must end like 251 and not wrap round to some
    // existing group.
    QTest::newRow("far past the end") << "99999999999"
                                      << "Many" << 0 << "";
}
void TestProcImage::groupsOfALargeFolder()
{
    QFETCH(QString, number);
    QFETCH(QString, title);
    QFETCH(int, size);
    QFETCH(QString, picture);
    const QVariantMap reply = play(kGroupPath.arg(number));
    QVERIFY2(!reply.contains("error"), qPrintable(reply.value("error").toString()));
    QCOMPARE(reply.value("title").toString(), title);
    QCOMPARE(reply.value("size").toInt(), size);
    // An empty column stands for an item without a picture. The keys must then be absent
    // altogether, since an empty "url" would still be a key.
    if (picture.isEmpty()) {
        QVERIFY(!reply.contains("url"));
        QVERIFY(!reply.contains("thumbnail"));
        return;
    }
    // Only the end is compared, because the address starts with a prefix in front of the virtual
    // path.
    QVERIFY(QUrl(reply.value("url").toString()).path().endsWith(picture));
    QVERIFY(!jpegSize(reply.value("thumbnail").toByteArray()).isEmpty());
    QCOMPARE(reply.value("height").toInt(), 8);
}

void TestProcImage::itemsOfFilesAndFolders_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("title");
    QTest::addColumn<int>("size");
    QTest::addColumn<QSize>("picture");
    // For a picture, "size" is the file's length in bytes; for a folder it is the number of
    // entries. An invalid QSize() in the last column means that the picture's dimensions are not
    // compared.
    QTest::newRow("picture") << "/Pictures/photo.jpg"
                             << ""
                             << "photo" << int(QFileInfo(m_folder + "/photo.jpg").size())
                             << QSize(400, 300);
    // Two pictures and a sub-folder; the picture shown is the first in directory order.
    QTest::newRow("readable folder") << "/Pictures/Two"
                                     << ""
                                     << "Two" << 3 << QSize();
    QTest::newRow("folder without pictures") << "/Pictures/Empty"
                                             << "err.media"
                                             << "" << 0 << QSize();
    QTest::newRow("text file") << "/Pictures/notes.txt"
                               << "err.media"
                               << "" << 0 << QSize();
    // The name passes as a picture but the contents do not decode. The file exists, so the answer
    // is err.media and not err.path.
    QTest::newRow("text named as a picture") << "/Pictures/fake.jpg"
                                             << "err.media"
                                             << "" << 0 << QSize();
    QTest::newRow("missing") << "/Pictures/none.jpg"
                             << "err.path"
                             << "" << 0 << QSize();
    // Followed on disk, this path would end at the existing photo.jpg, because the real folder is
    // called "pictures". The error is thus due to the ".." part and not to a missing file.
    QTest::newRow("parent") << "/Pictures/../pictures/photo.jpg"
                            << "err.path"
                            << "" << 0 << QSize();
    QTest::newRow("link out of the share") << "/Pictures/Out/link.jpg"
                                           << "err.path"
                                           << "" << 0 << QSize();
    // The folder itself resolves, so this is err.media, the same answer as for a folder without
    // pictures: the link does not count as one.
    QTest::newRow("folder holding only a link out") << "/Pictures/Out"
                                                    << "err.media"
                                                    << "" << 0 << QSize();
    // The group form of the same folder answers without an error, like a group past the end, with
    // size 0.
    QTest::newRow("group of a folder holding only a link out") << "/Pictures/Out/\t[1]\t"
                                                               << ""
                                                               << "Out" << 0 << QSize();
    QTest::newRow("empty path") << ""
                                << "err.path"
                                << "" << 0 << QSize();
}
void TestProcImage::itemsOfFilesAndFolders()
{
    QFETCH(QString, path);
    QFETCH(QString, error);
    QFETCH(QString, title);
    QFETCH(int, size);
    QFETCH(QSize, picture);
    const QVariantMap reply = play(path);
    // A reply without an "error" key reads as an empty string here, so this one comparison covers
    // the successful rows too.
    QCOMPARE(reply.value("error").toString(), error);
    if (!error.isEmpty()) {
        for (const char *key : { "title", "size", "thumbnail", "url", "width" })
            QVERIFY2(!reply.contains(key), key);
        return;
    }
    QCOMPARE(reply.value("title").toString(), title);
    QCOMPARE(reply.value("size").toInt(), size);
    if (picture.isValid())
        QCOMPARE(QSize(reply.value("width").toInt(), reply.value("height").toInt()), picture);
    if (reply.contains("url")) {
        // A square of a quarter of the screen's height, at most the picture's width.
        const QSize thumb = jpegSize(reply.value("thumbnail").toByteArray());
        // For the 400 x 300 photo the smaller of 120 and 400 gives a side of 120. The checks ask
        // only for a square within the limit, which also holds for smaller pictures.
        QCOMPARE(thumb.width(), thumb.height());
        QVERIFY(thumb.width() <= 120);
        // No item may hand out the linked picture, not even the group of the folder that holds it.
        QVERIFY(!reply.value("url").toString().contains("Out"));
    }
}

void TestProcImage::repeatComesFromTheCachedRow_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("picture");
    QTest::addColumn<QString>("title");
    QTest::addColumn<int>("size");
    const qint64 bytes = QFileInfo(m_folder + "/Many/p101.jpg").size();
    QTest::newRow("picture") << "/Pictures/Many/p101.jpg"
                             << "/Pictures/Many/p101.jpg"
                             << "p101" << int(bytes);
    // A folder's or group's item keeps its own title and size.
    QTest::newRow("group") << kGroupPath.arg("101") << "/Pictures/Many/p101.jpg"
                           << "[101]" << 100;
    // A readable folder shows its first picture in directory order.
    QTest::newRow("folder") << "/Pictures/Many"
                            << ""
                            << "Many" << 250;
}
// The first play must leave a row under the picture's own virtual path, also when a group or
// folder was asked for. The second must give the same item, and the third runs against an altered
// row to show where the answer comes from.
void TestProcImage::repeatComesFromTheCachedRow()
{
    QFETCH(QString, path);
    QFETCH(QString, picture);
    QFETCH(QString, title);
    QFETCH(int, size);
    const QVariantMap first = play(path);
    QVERIFY2(!first.contains("error"), qPrintable(first.value("error").toString()));
    // The "folder" row cannot name its picture in advance, so it is taken from the address. In
    // "/dddd/dddd/dddd/Pictures/Many/p007.jpg" section 0 is empty and 1 to 3 are the prefix;
    // sections from 4 on, with the slash put back, give "/Pictures/Many/p007.jpg".
    if (picture.isEmpty()) // after the handler's prefix "/dddd/dddd/dddd"
        picture = QLatin1Char('/') + QUrl(first.value("url").toString()).path().section('/', 4);
    QVERIFY(picture.startsWith(QLatin1String("/Pictures/Many/p")));
    TaroMediaInfo row;
    // Cutting the nine characters of "/Pictures" leaves "/Many/p101.jpg", which is then looked up
    // below the real folder.
    const QFileInfo file(m_folder + picture.mid(QStringLiteral("/Pictures").size()));
    QVERIFY(m_metadata->info(picture, file, row));
    QCOMPARE(QString::fromLatin1(row.image), first.value("thumbnail").toString());

    const QVariantMap second = play(path);
    for (const char *key : { "title", "size", "width", "height", "thumbnail", "url" })
        QCOMPARE(second.value(key), first.value(key));

    // Answered from the row, not from the file.
    row.image = "AAAA";
    // No file in Many is 7777 wide, and "AAAA" is valid base64 but no picture, so neither value
    // can come from decoding a file.
    row.width = 7777;
    // The other fields stay as info() delivered them, so the row still matches the file and is
    // accepted as current.
    QVERIFY(m_metadata->putInfo(row));
    const QVariantMap cached = play(path);
    QCOMPARE(cached.value("thumbnail").toString(), QStringLiteral("AAAA"));
    QCOMPARE(cached.value("width").toInt(), 7777);
    // Only the picture's data comes from the row. A group still answers "[101]" and 100, not the
    // title and byte size of p101.jpg.
    QCOMPARE(cached.value("title").toString(), title);
    QCOMPARE(cached.value("size").toInt(), size);
    QVERIFY(QUrl(cached.value("url").toString()).path().endsWith(picture));
}

void TestProcImage::changedFileIsDecodedAgain()
{
    const QString path = m_folder + QStringLiteral("/Changing/c.jpg");
    QVERIFY(writePicture(path, 40, 20));
    const QVariantMap first = play(QStringLiteral("/Pictures/Changing/c.jpg"));
    QCOMPARE(first.value("width").toInt(), 40);
    // Same path, new contents: the row stored by the first play describes a 40 x 20 picture and
    // must not answer for this one.
    QVERIFY(writePicture(path, 160, 80, Qt::red));
    const QVariantMap second = play(QStringLiteral("/Pictures/Changing/c.jpg"));
    QCOMPARE(second.value("width").toInt(), 160);
    QCOMPARE(second.value("size").toLongLong(), QFileInfo(path).size());
    TaroMediaInfo row;
    // The second play must also have renewed the row, or the lookup for the present file would
    // fail or still give 40.
    QVERIFY(m_metadata->info(QStringLiteral("/Pictures/Changing/c.jpg"), QFileInfo(path), row));
    QCOMPARE(row.width, 160);
}

void TestProcImage::prepareItemsKeepsErrorsOnRequest_data()
{
    // An invalid QVariant means that the key is left out of the request, which differs from
    // sending an empty list or false.
    QTest::addColumn<QVariant>("paths");
    QTest::addColumn<QVariant>("includeErrors");
    QTest::addColumn<QStringList>("answered");
    QTest::addColumn<QStringList>("errors");
    const QVariantList paths { "/Pictures/photo.jpg", "/Pictures/notes.txt", "/Nowhere/x.jpg" };
    QTest::newRow("errors dropped") << QVariant(paths) << QVariant()
                                    << QStringList { "/Pictures/photo.jpg" } << QStringList { "" };
    QTest::newRow("errors kept") << QVariant(paths) << QVariant(true)
                                 << QStringList { "/Pictures/photo.jpg", "/Pictures/notes.txt",
                                        "/Nowhere/x.jpg" }
                                 << QStringList { "", "err.media", "err.path" };
    QTest::newRow("no paths") << QVariant() << QVariant(true) << QStringList() << QStringList();
    QTest::newRow("empty list") << QVariant(QVariantList()) << QVariant(false) << QStringList()
                                << QStringList();
}
void TestProcImage::prepareItemsKeepsErrorsOnRequest()
{
    QFETCH(QVariant, paths);
    QFETCH(QVariant, includeErrors);
    QFETCH(QStringList, answered);
    QFETCH(QStringList, errors);
    QVariantMap request { { "action", "prepare-items" },
        { "session", QString::fromLatin1(m_session->id()) } };
    if (paths.isValid())
        request.insert("path-list", paths);
    if (includeErrors.isValid())
        request.insert("include-errors", includeErrors);
    const QVariantMap reply = post(request);
    // Items that fail do not fail the command; their errors stand in the items or are dropped with
    // them.
    QVERIFY(!reply.contains("error"));
    // toList() turns a missing key into an empty list, so without this check the rows without
    // paths would pass even if "items" were absent.
    QVERIFY(reply.value("items").canConvert<QVariantList>());
    const QVariantList items = reply.value("items").toList();
    QCOMPARE(items.size(), answered.size());
    for (int i = 0; i < items.size(); ++i) {
        const QVariantMap item = items.at(i).toMap();
        // Items must come in the order of the requested paths, as they are compared by index.
        QCOMPARE(item.value("path").toString(), answered.at(i));
        QCOMPARE(item.value("error").toString(), errors.at(i));
        QCOMPARE(item.contains("thumbnail"), errors.at(i).isEmpty());
    }
}

void TestProcImage::storesTheScreenScale_data()
{
    QTest::addColumn<QVariant>("scale");
    QTest::addColumn<QString>("path");
    QTest::addColumn<double>("stored");
    // 2.0 is what the session gets when the request has no usable scale; the rows below with zero,
    // negative, infinite or non-numeric values expect the same.
    QTest::newRow("absent") << QVariant() << "/Pictures/photo.jpg" << 2.0;
    QTest::newRow("1.5") << QVariant(1.5) << "/Pictures/photo.jpg" << 1.5;
    // The path does not exist, so this row shows that the scale is stored whether or not the item
    // succeeds.
    QTest::newRow("1.5 on a failing item") << QVariant(1.5) << "/Pictures/none.jpg" << 1.5;
    QTest::newRow("-1") << QVariant(-1) << "/Pictures/photo.jpg" << 2.0;
    QTest::newRow("0") << QVariant(0) << "/Pictures/photo.jpg" << 2.0;
    QTest::newRow("1e400") << QVariant(std::numeric_limits<double>::infinity())
                           << "/Pictures/photo.jpg" << 2.0;
    QTest::newRow("nan") << QVariant("nan") << "/Pictures/photo.jpg" << 2.0;
    QTest::newRow("NaN number") << QVariant(std::nan("")) << "/Pictures/photo.jpg" << 2.0;
    QTest::newRow("text") << QVariant("big") << "/Pictures/photo.jpg" << 2.0;
}
void TestProcImage::storesTheScreenScale()
{
    QFETCH(QVariant, scale);
    QFETCH(QString, path);
    QFETCH(double, stored);
    // Values JSON cannot carry reach the command as the JSON reader would leave them.
    QVariantMap map { { "session", QString::fromLatin1(m_session->id()) }, { "path", path } };
    if (scale.isValid())
        map.insert("max-screen-scale", scale);
    // No row expects 9.0, so a handler that left the property untouched would fail here, also in
    // the rows that expect the default.
    m_session->setProperty("image-max-screen-scale", 9.0);
    m_image->handleAction(QUrl(QStringLiteral("http://127.0.0.1/proc/image")), "prepare", map);
    QCOMPARE(m_session->property("image-max-screen-scale").toDouble(), stored);
}

void TestProcImage::urlServesTheJpeg()
{
    const QVariantMap reply = play(QStringLiteral("/Pictures/Two/b.png"));
    QVERIFY2(!reply.contains("error"), qPrintable(reply.value("error").toString()));
    const QUrl url(reply.value("url").toString());
    QCOMPARE(url.host(), QStringLiteral("127.0.0.1"));
    QCOMPARE(url.port(), m_port);
    // The file is called b.png, yet the address ends in ".jpg", in line with the image/jpeg type
    // checked below.
    QVERIFY(url.path().endsWith(QLatin1String(".jpg")));
    // The request line needs only the encoded path, so scheme, host and port are taken off.
    const TaroNetTest::Reply got = TaroProcTest::send(m_port, "GET",
        url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::FullyEncoded));
    QCOMPARE(got.status, 200);
    QCOMPARE(got.header("Content-Type"), QByteArray("image/jpeg"));
    QCOMPARE(QImage::fromData(got.body, "JPEG").size(), QSize(32, 32));
    // The same session keeps one picture address.
    const QUrl again(play(QStringLiteral("/Pictures/photo.jpg")).value("url").toString());
    // Sections 1 to 3 are the prefix in front of the virtual path. It must be equal for two
    // different pictures.
    QCOMPARE(again.path().section('/', 1, 3), url.path().section('/', 1, 3));
}

TARO_TEST_MAIN(TestProcImage)
#include "tst_procimage.moc"
