#include "handlers/tarohttpimagehandler.h"
#include "handlers/taroimageloader.h"
#include "library/tarofileregistry.h"
#include "library/tarouserregistry.h"
#include "net/taronetserver.h"
#include "net/taronetsession.h"
#include "support/taromediafixtures.h"
#include "support/taromediahandlerfixture.h"
#include "support/taronettestclient.h"
#include "support/tarorecordinglogger.h"
#include "support/tarotestenv.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <cmath>
#include <limits>
#include <thread>

#include <zlib.h>

using TaroMediaFixtures::makeClip;
using TaroNetTest::RawClient;
using TaroNetTest::Reply;

namespace {

// A little-endian TIFF image file directory, written entry by entry.
class Ifd
{
public:
    void add(quint16 tag, quint16 type, quint32 count, const QByteArray &value)
    {
        m_entries.insert(tag, Entry { type, count, value });
    }
    void addShort(quint16 tag, std::initializer_list<quint16> values)
    {
        QByteArray bytes;
        for (quint16 v : values)
            bytes.append(le16(v));
        add(tag, 3, quint32(values.size()), bytes);
    }
    void addLong(quint16 tag, quint32 value) { add(tag, 4, 1, le32(value)); }
    void addBytes(quint16 tag, std::initializer_list<quint8> values)
    {
        QByteArray bytes;
        for (quint8 v : values)
            bytes.append(char(v));
        add(tag, 1, quint32(values.size()), bytes);
    }
    void addText(quint16 tag, const QByteArray &text)
    {
        add(tag, 2, quint32(text.size() + 1), text + '\0');
    }
    void addSRational(quint16 tag, const QList<int> &numerators, int denominator)
    {
        QByteArray bytes;
        for (int n : numerators)
            bytes.append(le32(quint32(n))).append(le32(quint32(denominator)));
        add(tag, 10, quint32(numerators.size()), bytes);
    }

    // Appends the directory and its long values at the end of `file`; its offset.
    quint32 writeTo(QByteArray &file, quint32 next = 0) const
    {
        if (file.size() % 2)
            file.append('\0');
        const quint32 start = quint32(file.size());
        const quint32 tableSize = 2 + 12 * quint32(m_entries.size()) + 4;
        quint32 extra = start + tableSize;
        QByteArray table = le16(quint16(m_entries.size()));
        QByteArray values;
        for (auto it = m_entries.cbegin(); it != m_entries.cend(); ++it) {
            table.append(le16(it.key())).append(le16(it->type)).append(le32(it->count));
            if (it->value.size() <= 4) {
                table.append(it->value.leftJustified(4, '\0'));
            } else {
                table.append(le32(extra + quint32(values.size())));
                values.append(it->value);
                if (values.size() % 2)
                    values.append('\0');
            }
        }
        table.append(le32(next));
        file.append(table).append(values);
        return start;
    }

    static QByteArray le16(quint16 v)
    {
        QByteArray b(2, '\0');
        qToLittleEndian(v, b.data());
        return b;
    }
    static QByteArray le32(quint32 v)
    {
        QByteArray b(4, '\0');
        qToLittleEndian(v, b.data());
        return b;
    }

private:
    struct Entry
    {
        quint16 type;
        quint32 count;
        QByteArray value;
    };
    QMap<quint16, Entry> m_entries; // written in tag order, as TIFF asks
};

enum ThumbKind { NoThumb, RgbThumb, JpegThumb };

// A DNG camera file: a 16-bit RGGB mosaic of `size`, with a thumbnail of `thumb` pixels as
// 8-bit RGB or JPEG in the first directory. A valid `claimed` size is what the header names
// instead of the mosaic's own.
QByteArray makeDng(QSize size, ThumbKind kind, QSize thumb = QSize(), quint16 compression = 1,
    QSize claimed = QSize())
{
    const QSize named = claimed.isValid() ? claimed : size;
    QByteArray file("II*\0", 4);
    file.append(Ifd::le32(8));

    QByteArray mosaic;
    mosaic.reserve(size.width() * size.height() * 2);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x) {
            const quint16 level = quint16(4096 + (x * 40000) / size.width() + (y & 1) * 8000);
            mosaic.append(Ifd::le16(level));
        }
    QByteArray thumbBytes;
    if (kind == RgbThumb) {
        for (int y = 0; y < thumb.height(); ++y)
            for (int x = 0; x < thumb.width(); ++x)
                thumbBytes.append(char(x)).append(char(y)).append(char(x + y));
    } else if (kind == JpegThumb) {
        QImage picture(thumb, QImage::Format_RGB888);
        picture.fill(QColor(200, 40, 40));
        QBuffer buffer(&thumbBytes);
        buffer.open(QIODevice::WriteOnly);
        picture.save(&buffer, "JPEG", 90);
    }

    // Pixel data first, directories after it.
    const quint32 mosaicOffset = quint32(file.size());
    file.append(mosaic);
    const quint32 thumbOffset = quint32(file.size());
    file.append(thumbBytes);

    auto dngTags = [](Ifd &ifd) {
        ifd.addText(271, "Test");
        ifd.addText(272, "Mosaic");
        ifd.addBytes(50706, { 1, 4, 0, 0 });
        ifd.addText(50708, "Test Mosaic");
        ifd.addSRational(
            50721, { 32406, -15372, -4986, -9689, 18758, 415, 557, -2040, 10570 }, 10000);
        ifd.addShort(50778, { 21 });
    };
    auto rawTags = [&](Ifd &ifd) {
        ifd.addLong(254, 0);
        ifd.addLong(256, quint32(named.width()));
        ifd.addLong(257, quint32(named.height()));
        ifd.addShort(258, { 16 });
        ifd.addShort(259, { compression });
        ifd.addShort(262, { 32803 });
        ifd.addLong(273, mosaicOffset);
        ifd.addShort(277, { 1 });
        ifd.addLong(278, quint32(named.height()));
        ifd.addLong(279, quint32(mosaic.size()));
        ifd.addShort(284, { 1 });
        ifd.addShort(33421, { 2, 2 });
        ifd.addBytes(33422, { 0, 1, 1, 2 });
        ifd.addLong(50717, 65535);
    };

    if (kind == NoThumb) {
        Ifd main;
        rawTags(main);
        dngTags(main);
        qToLittleEndian(main.writeTo(file), file.data() + 4);
        return file;
    }
    Ifd raw;
    rawTags(raw);
    const quint32 rawOffset = raw.writeTo(file);
    Ifd main;
    main.addLong(254, 1);
    main.addLong(256, quint32(thumb.width()));
    main.addLong(257, quint32(thumb.height()));
    main.addShort(258, { 8, 8, 8 });
    main.addShort(259, { quint16(kind == JpegThumb ? 7 : 1) });
    main.addShort(262, { quint16(kind == JpegThumb ? 6 : 2) });
    main.addLong(273, thumbOffset);
    main.addShort(277, { 3 });
    main.addLong(278, quint32(thumb.height()));
    main.addLong(279, quint32(thumbBytes.size()));
    main.addShort(284, { 1 });
    main.addLong(330, rawOffset);
    dngTags(main);
    const quint32 mainOffset = main.writeTo(file);
    qToLittleEndian(mainOffset, file.data() + 4);
    return file;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QString picture(const QString &name, const QString &size)
{
    return makeClip(name,
        { "-f", "lavfi", "-i", QStringLiteral("testsrc2=size=%1:rate=1").arg(size), "-frames:v",
            "1", "-update", "1" });
}

// A grey PNG of side x side black pixels: gigabytes once decoded, a few hundred KB stored.
QByteArray makePngBomb(int side)
{
    const auto chunk = [](const QByteArray &kind, const QByteArray &data) {
        QByteArray out(4, '\0');
        qToBigEndian(quint32(data.size()), out.data());
        QByteArray crc(4, '\0');
        const QByteArray covered = kind + data;
        qToBigEndian(quint32(crc32(0, reinterpret_cast<const Bytef *>(covered.constData()),
                         uInt(covered.size()))),
            crc.data());
        return out + covered + crc;
    };
    z_stream stream {};
    if (deflateInit(&stream, 9) != Z_OK)
        return QByteArray();
    const QByteArray row(side + 1, '\0'); // filter byte and the row
    QByteArray packed;
    QByteArray buffer(1 << 16, '\0');
    for (int y = 0; y <= side; ++y) {
        const bool last = y == side;
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(row.constData()));
        stream.avail_in = last ? 0 : uInt(row.size());
        do {
            stream.next_out = reinterpret_cast<Bytef *>(buffer.data());
            stream.avail_out = uInt(buffer.size());
            deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
            packed.append(buffer.constData(), buffer.size() - int(stream.avail_out));
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    QByteArray header(13, '\0');
    qToBigEndian(quint32(side), header.data());
    qToBigEndian(quint32(side), header.data() + 4);
    header[8] = 8; // bits, grey, deflate, no filter method, no interlace
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", packed)
        + chunk("IEND", QByteArray());
}

// Growth of resident memory one hostile picture may cause.
const double kMemoryBoundMegabytes = 200.0;

bool anyContains(const QStringList &messages, const QString &first, const QString &second)
{
    for (const QString &message : messages) {
        if (message.contains(first) && message.contains(second))
            return true;
    }
    return false;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestPictures : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    // The loader.
    void ordinaryPicturesReduceWhileCovering_data();
    void ordinaryPicturesReduceWhileCovering();
    void rawRoutesBySize_data();
    void rawRoutesBySize();
    void bitmapThumbnailSteps_data();
    void bitmapThumbnailSteps();
    void noPictureGivesNull();
    void clearTwiceDoesNothingMore();
    void loadersRunAtOnce();

    // The handler.
    void targetSizes_data();
    void targetSizes();
    void uriPaths();
    void picturesSizedToTheScreen_data();
    void picturesSizedToTheScreen();
    void unscaledJpegIsSentByteForByte();
    void headAnswersLikeGetWithoutBody();
    void refusedRequests_data();
    void refusedRequests();
    void expiredSessionIsNotFound();

    void pictureBombIsNotDecoded();
    void hugeSensorIsNotDecoded_data();
    void hugeSensorIsNotDecoded();

private:
    Reply send(const QByteArray &method, const QString &path);

    QTemporaryDir m_folder;
    QString m_photos;
    TaroMediaHandlerFixture m_net;
    QSharedPointer<TaroHttpImageHandler> m_handler;
};

void TestPictures::initTestCase()
{
    TaroNetTest::isolateNetwork();
    QVERIFY(m_folder.isValid());
    m_photos = m_folder.path() + QStringLiteral("/photos");
    QVERIFY(QDir().mkpath(m_photos));
    const struct
    {
        const char *name;
        const char *size;
    } made[] = { { "wide.jpg", "4000x3000" }, { "tall.jpg", "3000x4000" },
        { "small.jpg", "1024x768" }, { "small.png", "320x200" }, { "caps.JPG", "1280x960" } };
    for (const auto &m : made) {
        const QString clip = picture(QLatin1String(m.name), QLatin1String(m.size));
        QVERIFY2(!clip.isEmpty(), m.name);
        QVERIFY(QFile::copy(clip, m_photos + QLatin1Char('/') + QLatin1String(m.name)));
    }
    QVERIFY(writeFile(m_photos + "/rgb.dng", makeDng(QSize(640, 480), RgbThumb, QSize(160, 120))));
    QVERIFY(
        writeFile(m_photos + "/jpeg.dng", makeDng(QSize(640, 480), JpegThumb, QSize(160, 120))));
    QVERIFY(writeFile(m_photos + "/bare.dng", makeDng(QSize(640, 480), NoThumb)));
    QVERIFY(writeFile(m_photos + "/notes.txt", "not a picture at all"));
    // The first half of a PNG: its header reads, its pixels end early.
    const QByteArray png = readAll(m_photos + "/small.png");
    QVERIFY(writeFile(m_photos + "/truncated.png", png.left(png.size() / 2)));
    QVERIFY(writeFile(m_photos + "/broken.dng", makeDng(QSize(640, 480), NoThumb, QSize(), 8)));
    QVERIFY(writeFile(m_folder.path() + "/secret.png", readAll(m_photos + "/small.png")));
}

void TestPictures::init()
{
    QVERIFY(m_net.start(QStringLiteral("Photos"), m_photos, QStringLiteral("image")));
    m_net.session()->setProperty(kScreenSizeProperty, QSize(800, 480));
    m_handler = TaroHttpImageHandler::create(m_net.session(), m_net.files());
    QVERIFY(m_handler);
}

void TestPictures::cleanup()
{
    m_handler.reset();
    m_net.stop();
}

Reply TestPictures::send(const QByteArray &method, const QString &path)
{
    return m_net.send(method, path.toUtf8());
}

void TestPictures::ordinaryPicturesReduceWhileCovering_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QSize>("wanted");
    QTest::addColumn<QSize>("cover");
    QTest::addColumn<QSize>("decoded");

    // The smallest size in the picture's proportions that still covers the wish.
    QTest::newRow("jpeg, square wish")
        << "wide.jpg" << QSize(4000, 3000) << QSize(100, 100) << QSize() << QSize(134, 100);
    QTest::newRow("jpeg, wider cover")
        << "wide.jpg" << QSize(4000, 3000) << QSize(100, 100) << QSize(800, 10) << QSize(800, 600);
    QTest::newRow("jpeg, never enlarged")
        << "wide.jpg" << QSize(4000, 3000) << QSize(8000, 8000) << QSize() << QSize(4000, 3000);
    QTest::newRow("jpeg, no wish")
        << "wide.jpg" << QSize(4000, 3000) << QSize(0, 0) << QSize() << QSize(4000, 3000);
    QTest::newRow("png") << "small.png" << QSize(320, 200) << QSize(100, 100) << QSize()
                         << QSize(160, 100);
    QTest::newRow("png, never enlarged")
        << "small.png" << QSize(320, 200) << QSize(8000, 8000) << QSize() << QSize(320, 200);
}

void TestPictures::ordinaryPicturesReduceWhileCovering()
{
    QFETCH(QString, name);
    QFETCH(QSize, size);
    QFETCH(QSize, wanted);
    QFETCH(QSize, cover);
    QFETCH(QSize, decoded);
    TaroImageLoader loader(m_photos + QLatin1Char('/') + name);
    QVERIFY(!loader.isRaw());
    QCOMPARE(QSize(loader.width(), loader.height()), size);
    QCOMPARE(loader.image(wanted.width(), wanted.height(), cover).size(), decoded);
    // The picture's own size stays what the file holds.
    QCOMPARE(QSize(loader.width(), loader.height()), size);
}

void TestPictures::rawRoutesBySize_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("wanted");
    QTest::addColumn<QSize>("size");

    // The thumbnail as soon as it reaches the wanted size in one dimension.
    QTest::newRow("jpeg thumbnail") << "jpeg.dng" << 100 << QSize(160, 120);
    QTest::newRow("jpeg thumbnail, one side reaches") << "jpeg.dng" << 160 << QSize(160, 120);
    QTest::newRow("bitmap thumbnail, reduced") << "rgb.dng" << 40 << QSize(53, 40);
    // Otherwise decoded, at half size while that still gives twice the wanted size.
    QTest::newRow("half size") << "jpeg.dng" << 300 << QSize(320, 240);
    QTest::newRow("half size at exactly twice") << "rgb.dng" << 320 << QSize(320, 240);
    QTest::newRow("full size") << "jpeg.dng" << 321 << QSize(640, 480);
    QTest::newRow("no thumbnail, small wish") << "bare.dng" << 20 << QSize(320, 240);
    QTest::newRow("no thumbnail, large wish") << "bare.dng" << 1920 << QSize(640, 480);
}

void TestPictures::rawRoutesBySize()
{
    QFETCH(QString, name);
    QFETCH(int, wanted);
    QFETCH(QSize, size);
    TaroImageLoader loader(m_photos + QLatin1Char('/') + name);
    QCOMPARE(QSize(loader.width(), loader.height()), QSize(640, 480));
    const QImage image = loader.image(wanted, wanted);
    QCOMPARE(image.size(), size);
    loader.clear();
    QCOMPARE(loader.width(), 0);
    QVERIFY(loader.image(wanted, wanted).isNull());
}

void TestPictures::bitmapThumbnailSteps_data()
{
    QTest::addColumn<QSize>("thumb");
    QTest::addColumn<QSize>("wanted");
    QTest::addColumn<int>("step");
    QTest::newRow("the smaller of 4 and 3") << QSize(160, 120) << QSize(40, 40) << 3;
    QTest::newRow("halves away from zero") << QSize(100, 100) << QSize(40, 40) << 3;
    QTest::newRow("below a half") << QSize(90, 90) << QSize(40, 40) << 2;
    QTest::newRow("larger wish") << QSize(160, 120) << QSize(1000, 1000) << 1;
    QTest::newRow("no wish") << QSize(160, 120) << QSize(0, 0) << 1;
    QTest::newRow("one side without wish") << QSize(160, 120) << QSize(0, 20) << 1;
}

void TestPictures::bitmapThumbnailSteps()
{
    QFETCH(QSize, thumb);
    QFETCH(QSize, wanted);
    QFETCH(int, step);
    QCOMPARE(TaroImageLoader::thumbnailStep(
                 thumb.width(), thumb.height(), wanted.width(), wanted.height()),
        step);
}

void TestPictures::noPictureGivesNull()
{
    TaroRecordingLogger log;
    for (const QString &name : { "notes.txt", "missing.jpg" }) {
        TaroImageLoader loader(m_photos + QLatin1Char('/') + name);
        QVERIFY(loader.image(100, 100).isNull());
        QVERIFY(loader.thumbnail(100, 100).isNull());
        QVERIFY(loader.decode(100, 100).isNull());
    }
    QVERIFY(log.records().isEmpty());

    // A mosaic that claims deflate but is plain bytes opens, and cannot be unpacked.
    QVERIFY(writeFile(
        m_folder.path() + "/broken.dng", makeDng(QSize(640, 480), RgbThumb, QSize(160, 120), 8)));
    TaroImageLoader broken(m_folder.path() + "/broken.dng");
    QCOMPARE(broken.width(), 640);
    QVERIFY(broken.image(1920, 1920).isNull());
    QCOMPARE(log.records().size(), 1);
    QCOMPARE(log.records().first().tag, QByteArray("image"));
    QCOMPARE(log.records().first().level, 2);
    QCOMPARE(log.records().first().message,
        QStringLiteral("unable to unpack image, err = Corrupted data or unexpected EOF"));
    // The failed decode cleared the loader: not even the thumbnail is left.
    QCOMPARE(broken.width(), 0);
    QVERIFY(broken.image(10, 10).isNull());
}

void TestPictures::clearTwiceDoesNothingMore()
{
    TaroImageLoader loader(m_photos + QStringLiteral("/jpeg.dng"));
    QVERIFY(!loader.image(100, 100).isNull());
    loader.clear();
    loader.clear();
    QVERIFY(loader.image(100, 100).isNull());
    loader.load(m_photos + QStringLiteral("/small.png"));
    QCOMPARE(loader.image(320, 200).size(), QSize(320, 200));
}

void TestPictures::loadersRunAtOnce()
{
    const QStringList names
        = { "jpeg.dng", "rgb.dng", "bare.dng", "jpeg.dng", "bare.dng", "rgb.dng" };
    QVector<QSize> sizes(names.size());
    std::vector<std::thread> threads;
    for (int i = 0; i < names.size(); ++i)
        threads.emplace_back([&, i] {
            TaroImageLoader loader(m_photos + QLatin1Char('/') + names.at(i));
            sizes[i] = loader.image(1920, 1920).size();
        });
    for (std::thread &t : threads)
        t.join();
    for (const QSize &size : qAsConst(sizes))
        QCOMPARE(size, QSize(640, 480));
}

void TestPictures::targetSizes_data()
{
    QTest::addColumn<int>("screen");
    QTest::addColumn<double>("scale");
    QTest::addColumn<int>("target");
    QTest::newRow("default scale") << 800 << 2.0 << 1600;
    QTest::newRow("capped") << 1280 << 2.0 << 1920;
    QTest::newRow("rounded half up") << 801 << 0.5 << 401;
    QTest::newRow("zero counts as 2.0") << 800 << 0.0 << 1600;
    QTest::newRow("negative counts as 2.0") << 800 << -1.0 << 1600;
    QTest::newRow("NaN counts as 2.0") << 800 << std::numeric_limits<double>::quiet_NaN() << 1600;
    QTest::newRow("infinity counts as 2.0")
        << 800 << std::numeric_limits<double>::infinity() << 1600;
    QTest::newRow("at least one pixel") << 1 << 0.001 << 1;
    QTest::newRow("no screen") << 0 << 2.0 << 1;
}

void TestPictures::targetSizes()
{
    QFETCH(int, screen);
    QFETCH(double, scale);
    QFETCH(int, target);
    QCOMPARE(TaroHttpImageHandler::targetSize(screen, scale), target);
}

void TestPictures::uriPaths()
{
    const QString prefix = m_net.session()->property("http-image-handler-uri").toString();
    QCOMPARE(m_handler->uriPath("/Photos/a.JPG"), prefix + "/Photos/a.JPG");
    QCOMPARE(m_handler->uriPath("/Photos/a.jpeg"), prefix + "/Photos/a.jpeg");
    QCOMPARE(m_handler->uriPath("/Photos/a.png"), prefix + "/Photos/a.(_p_n_g_).jpg");
    QCOMPARE(m_handler->uriPath("/Photos/README"), prefix + "/Photos/README");
    QCOMPARE(TaroHttpImageHandler::uriPathUnder("/1/2/3", "/P/x.dng"), "/1/2/3/P/x.(_d_n_g_).jpg");
}

void TestPictures::picturesSizedToTheScreen_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QSize>("screen");
    QTest::addColumn<QVariant>("scale");
    QTest::addColumn<QSize>("size");

    const QSize phone(800, 480);
    QTest::newRow("wide") << "wide.jpg" << phone << QVariant() << QSize(1600, 1200);
    QTest::newRow("tall") << "tall.jpg" << phone << QVariant() << QSize(1200, 1600);
    QTest::newRow("capped at 1920")
        << "wide.jpg" << QSize(1280, 720) << QVariant() << QSize(1920, 1440);
    QTest::newRow("scale 1") << "wide.jpg" << phone << QVariant(1.0) << QSize(800, 600);
    QTest::newRow("scale 0 as 2.0") << "wide.jpg" << phone << QVariant(0.0) << QSize(1600, 1200);
    QTest::newRow("small png as jpeg") << "small.png" << phone << QVariant() << QSize(320, 200);
    QTest::newRow("capital suffix")
        << "caps.JPG" << QSize(400, 300) << QVariant() << QSize(800, 600);
    QTest::newRow("raw thumbnail") << "jpeg.dng" << QSize(80, 50) << QVariant() << QSize(160, 120);
    QTest::newRow("raw half size") << "rgb.dng" << QSize(150, 50) << QVariant() << QSize(300, 225);
    QTest::newRow("raw full decode") << "bare.dng" << phone << QVariant() << QSize(640, 480);
}

void TestPictures::picturesSizedToTheScreen()
{
    QFETCH(QString, name);
    QFETCH(QSize, screen);
    QFETCH(QVariant, scale);
    QFETCH(QSize, size);
    m_net.session()->setProperty(kScreenSizeProperty, screen);
    if (scale.isValid())
        m_net.session()->setProperty(kImageMaxScreenScaleProperty, scale);
    const QString path = m_handler->uriPath(QStringLiteral("/Photos/") + name);
    QVERIFY(path.endsWith(".jpg") || path.endsWith(".JPG"));
    const Reply reply = send("GET", path);
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.header("Content-Type"), QByteArray("image/jpeg"));
    QCOMPARE(reply.header("Content-Length").toInt(), reply.body.size());
    QVERIFY(reply.body.startsWith("\xff\xd8"));
    const QImage image = QImage::fromData(reply.body, "JPEG");
    QCOMPARE(image.size(), size);
    // A real decoder agrees.
    const QVariantList streams = TaroMediaFixtures::probeStreams(
        TaroMediaFixtures::probeData(reply.body, QStringLiteral("jpg")), QStringLiteral("video"));
    QCOMPARE(streams.size(), 1);
    QCOMPARE(streams.first().toMap().value("width").toInt(), size.width());
}

void TestPictures::unscaledJpegIsSentByteForByte()
{
    const Reply reply = send("GET", m_handler->uriPath(QStringLiteral("/Photos/small.jpg")));
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.body, readAll(m_photos + "/small.jpg"));
}

void TestPictures::headAnswersLikeGetWithoutBody()
{
    const QString path = m_handler->uriPath(QStringLiteral("/Photos/small.png"));
    const Reply get = send("GET", path);
    const Reply head = send("HEAD", path);
    QCOMPARE(head.status, 200);
    QCOMPARE(head.header("Content-Type"), QByteArray("image/jpeg"));
    QCOMPARE(head.header("Content-Length").toInt(), get.body.size());
    QVERIFY(head.body.isEmpty());
    // Nothing follows the head on the connection.
    RawClient client;
    QVERIFY(client.connectTo(m_net.port()));
    client.send("HEAD " + path.toUtf8() + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const QByteArray raw = client.readUntilClosed(60000);
    QVERIFY(raw.endsWith("\r\n\r\n"));
}

void TestPictures::refusedRequests_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("tail");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("reason");

    QTest::newRow("POST") << QByteArray("POST") << "/Photos/small.jpg" << 406
                          << QByteArray("Not Acceptable");
    QTest::newRow("lower-case get")
        << QByteArray("get") << "/Photos/small.jpg" << 406 << QByteArray("Not Acceptable");
    // A file the user may read that holds no picture is a media error, not a matter of rights.
    QTest::newRow("not a picture") << QByteArray("GET") << "/Photos/notes.(_t_x_t_).jpg" << 415
                                   << QByteArray("Unsupported Media Type");
    QTest::newRow("raw that cannot be decoded")
        << QByteArray("GET") << "/Photos/broken.(_d_n_g_).jpg" << 415
        << QByteArray("Unsupported Media Type");
    QTest::newRow("truncated PNG") << QByteArray("GET") << "/Photos/truncated.(_p_n_g_).jpg" << 415
                                   << QByteArray("Unsupported Media Type");
    QTest::newRow("missing") << QByteArray("GET") << "/Photos/none.jpg" << 403
                             << QByteArray("Forbidden");
    QTest::newRow("no shared folder")
        << QByteArray("GET") << "/Other/small.jpg" << 403 << QByteArray("Forbidden");
    QTest::newRow("dot dot") << QByteArray("GET") << "/Photos/../secret.(_p_n_g_).jpg" << 403
                             << QByteArray("Forbidden");
    QTest::newRow("encoded dot dot") << QByteArray("GET") << "/Photos/%2e%2e/secret.(_p_n_g_).jpg"
                                     << 403 << QByteArray("Forbidden");
    QTest::newRow("encoded slash") << QByteArray("GET") << "/Photos/..%2fsecret.(_p_n_g_).jpg"
                                   << 403 << QByteArray("Forbidden");
    QTest::newRow("upper-case encoding")
        << QByteArray("GET") << "/Photos/%2E%2E%2Fsecret.(_p_n_g_).jpg" << 403
        << QByteArray("Forbidden");
}

void TestPictures::refusedRequests()
{
    QFETCH(QByteArray, method);
    QFETCH(QString, tail);
    QFETCH(int, status);
    QFETCH(QByteArray, reason);
    const QString prefix = m_net.session()->property("http-image-handler-uri").toString();
    const Reply reply = send(method, prefix + tail);
    QCOMPARE(reply.status, status);
    QVERIFY2(reply.statusLine.endsWith(QByteArray::number(status) + ' ' + reason),
        reply.statusLine.constData());
    QVERIFY(reply.body.isEmpty());
}

void TestPictures::expiredSessionIsNotFound()
{
    const QString path = m_handler->uriPath(QStringLiteral("/Photos/small.jpg"));
    m_net.session()->close();
    const Reply reply = send("GET", path);
    QCOMPARE(reply.status, 454);
    QVERIFY(reply.statusLine.endsWith("454 Session Not Found"));
}

void TestPictures::pictureBombIsNotDecoded()
{
    const QByteArray bomb = makePngBomb(20000);
    QVERIFY(!bomb.isEmpty() && bomb.size() < 1024 * 1024);
    const QString path = m_photos + QStringLiteral("/bomb.png");
    QVERIFY(writeFile(path, bomb));
    TaroRecordingLogger log;
    const double before = TaroTest::statusMegabytes("VmRSS");
    QVERIFY(before > 0 && TaroTest::resetPeakMemory());
    {
        TaroImageLoader loader(path);
        QCOMPARE(QSize(loader.width(), loader.height()), QSize(20000, 20000));
        QVERIFY(loader.image(1600, 1600).isNull());
    }
    QVERIFY2(anyContains(log.messages("image"), path, QStringLiteral("100 megapixels")),
        qPrintable(log.messages().join(QLatin1Char('\n'))));
    // Through the handler: refused like a file that is no picture.
    const Reply reply = send("GET", m_handler->uriPath(QStringLiteral("/Photos/bomb.png")));
    QCOMPARE(reply.status, 415);
    const double grew = TaroTest::statusMegabytes("VmHWM") - before;
    QVERIFY2(grew < kMemoryBoundMegabytes, qPrintable(QStringLiteral("grew %1 MB").arg(grew)));
    // The ordinary picture beside it is served.
    QCOMPARE(send("GET", m_handler->uriPath(QStringLiteral("/Photos/small.png"))).status, 200);
    QVERIFY(QFile::remove(path));
}

void TestPictures::hugeSensorIsNotDecoded_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QSize>("served"); // null: nothing to serve
    QTest::newRow("with a JPEG thumbnail") << int(JpegThumb) << QSize(160, 120);
    QTest::newRow("without a thumbnail") << int(NoThumb) << QSize();
}

void TestPictures::hugeSensorIsNotDecoded()
{
    QFETCH(int, kind);
    QFETCH(QSize, served);
    // A header naming a sensor of 60000 x 60000 over a mosaic of a few pixels.
    const QString path = m_folder.path() + QStringLiteral("/huge.dng");
    QVERIFY(writeFile(
        path, makeDng(QSize(64, 48), ThumbKind(kind), QSize(160, 120), 1, QSize(60000, 60000))));
    TaroRecordingLogger log;
    const double before = TaroTest::statusMegabytes("VmRSS");
    QVERIFY(before > 0 && TaroTest::resetPeakMemory());
    TaroImageLoader loader(path);
    // Wanted larger than the thumbnail: a full decode would be tried if the budget allowed it.
    const QImage image = loader.image(1920, 1920);
    if (served.isValid())
        QCOMPARE(image.size(), served);
    else
        QVERIFY(image.isNull());
    if (loader.isRaw() || served.isValid())
        QVERIFY2(anyContains(log.messages("image"), path, QStringLiteral("100 megapixels")),
            qPrintable(log.messages().join(QLatin1Char('\n'))));
    loader.clear();
    const double grew = TaroTest::statusMegabytes("VmHWM") - before;
    QVERIFY2(grew < kMemoryBoundMegabytes, qPrintable(QStringLiteral("grew %1 MB").arg(grew)));
}

TARO_TEST_MAIN(TestPictures)

#include "tst_pictures.moc"
