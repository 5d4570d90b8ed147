/*
 * Checks, row by row, how a media path and a target extension become one URI path, and how that
 * path turns back into the media path. The encoder's expected output wraps the real extension in
 * brackets and underscores, then appends the target. The decoder is tested alone on hand-written
 * paths, including ones it must leave unchanged, and then on the encoder's own output for four
 * targets.
 */
#include "handlers/tarouripath.h"
#include "support/tarotestenv.h"

#include <QtTest>

class TestUriPath : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs each test with the slot of the same name plus _data and runs it once per row,
    // so both names must change together, as must the column names and their QFETCH calls.
    void encodesTheExtensionInsideTheName_data();
    void encodesTheExtensionInsideTheName();
    void decodesBackToTheMediaPath_data();
    void decodesBackToTheMediaPath();
    void roundTrips_data();
    void roundTrips();
};

void TestUriPath::encodesTheExtensionInsideTheName_data()
{
    QTest::addColumn<QString>("mediaPath");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("uriPath");

    QTest::newRow("video for a playlist") << "/Movies/name.mkv"
                                          << "m3u8"
                                          << "/Movies/name.(_m_k_v_).m3u8";
    QTest::newRow("music for mp3") << "/Music/song.flac"
                                   << "mp3"
                                   << "/Music/song.(_f_l_a_c_).mp3";
    QTest::newRow("short path") << "/a/b.mkv"
                                << "m3u8"
                                << "/a/b.(_m_k_v_).m3u8";
    // An underscore goes before each character and one more after the last: x_y-z gives _x, __,
    // _y, _-, _z and a closing _, joined as _x___y_-_z_.
    QTest::newRow("underscore and dash") << "/a/b.x_y-z"
                                         << "jpg"
                                         << "/a/b.(_x___y_-_z_).jpg";
    QTest::newRow("only the last extension") << "/a/b.tar.gz"
                                             << "jpg"
                                             << "/a/b.tar.(_g_z_).jpg";
    // With no extension to wrap, the target is not appended either, so the path comes back as it
    // went in.
    QTest::newRow("no extension") << "/a/README"
                                  << "m3u8"
                                  << "/a/README";
    QTest::newRow("extension with a blank") << "/a/b.m kv"
                                            << "m3u8"
                                            << "/a/b.m kv";
    QTest::newRow("trailing dot") << "/a/b."
                                  << "m3u8"
                                  << "/a/b.";
    QTest::newRow("escaped comma kept") << "/Films/A(=2C) B.mkv"
                                        << "sdp"
                                        << "/Films/A(=2C) B.(_m_k_v_).sdp";
}

void TestUriPath::encodesTheExtensionInsideTheName()
{
    QFETCH(QString, mediaPath);
    QFETCH(QString, target);
    QFETCH(QString, uriPath);
    QCOMPARE(encodeUriPath(mediaPath, target), uriPath);
}

void TestUriPath::decodesBackToTheMediaPath_data()
{
    QTest::addColumn<QString>("uriPath");
    QTest::addColumn<QString>("mediaPath");

    QTest::newRow("encoded") << "/a/b.(_m_k_v_).m3u8"
                             << "/a/b.mkv";
    QTest::newRow("no underscores to drop") << "/a/b.(xyz).m3u8"
                                            << "/a/b.xyz";
    // Two characters are too few for a wrapped one, as even a single x is written _x_, so the
    // underscore here stays.
    QTest::newRow("two characters taken as they are") << "/a/b.(_x).jpg"
                                                      << "/a/b._x";
    // The outer two underscores are padding and the middle one is the extension itself.
    QTest::newRow("three underscores") << "/a/b.(___).jpg"
                                       << "/a/b._";
    QTest::newRow("plain path") << "/a/README"
                                << "/a/README";
    QTest::newRow("bracket without the form") << "/a/b.(mkv"
                                              << "/a/b.(mkv";
    QTest::newRow("no target extension") << "/a/b.(_m_k_v_)"
                                         << "/a/b.(_m_k_v_)";
    QTest::newRow("upper-case form is not special") << "/a/B.(_M_K_V_).M3U8"
                                                    << "/a/B.MKV";
    QTest::newRow("escaped comma kept") << "/Films/A(=2C) B.(_m_k_v_).sdp"
                                        << "/Films/A(=2C) B.mkv";
}

void TestUriPath::decodesBackToTheMediaPath()
{
    QFETCH(QString, uriPath);
    QFETCH(QString, mediaPath);
    QCOMPARE(decodeUriPath(uriPath), mediaPath);
}

void TestUriPath::roundTrips_data()
{
    QTest::addColumn<QString>("mediaPath");

    QTest::newRow("video") << "/Movies/name.mkv";
    QTest::newRow("underscore in the extension") << "/x/y.a_b";
    QTest::newRow("non-latin name") << QString::fromUtf8("/Filme/Größe.avi");
    QTest::newRow("no extension") << "/a/README";
    // The name has brackets of its own, which must not be taken for the wrapped extension.
    QTest::newRow("escaped separators") << "/Films/A(=2C) B(=3B)(=23).mp4";
}

void TestUriPath::roundTrips()
{
    QFETCH(QString, mediaPath);
    // QCOMPARE returns from the function when it fails, so the targets after a failing one are not
    // tried for that row.
    for (const QString target : { "m3u8", "sdp", "mp3", "jpg" })
        QCOMPARE(decodeUriPath(encodeUriPath(mediaPath, target)), mediaPath);
}

TARO_TEST_MAIN(TestUriPath)
#include "tst_uripath.moc"
