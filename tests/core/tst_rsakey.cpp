#include "core/taroconfig.h"
#include "core/tarorsakey.h"
#include "support/tarotestenv.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <ctime>

namespace {

QByteArray procKeyText()
{
    return TaroConfig::option("key.proc.private").toLatin1();
}

QByteArray pinPublicText()
{
    return TaroConfig::option("key.pin.public").toLatin1();
}

QString keyFile(const char *name)
{
    return QStringLiteral(PLUME_TEST_SOURCE_DIR "/tests/support/keys/") + QLatin1String(name);
}

// The n,e,d text of the private half of the PIN service key.
QByteArray pinPrivateText()
{
    QFile file(keyFile("pin-test-private.txt"));
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// Runs the openssl tool with `input` on standard input; null on failure.
QByteArray runOpenssl(const QStringList &arguments, const QByteArray &input)
{
    QProcess process;
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForStarted())
        return QByteArray();
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        qWarning() << "openssl failed:" << process.readAllStandardError();
        return QByteArray();
    }
    return process.readAllStandardOutput();
}

// The plain text of a token sealed with the PIN service's public key.
QString openPinToken(const QString &token)
{
    TaroRsaKey key;
    key.loadPrivateKey(pinPrivateText());
    return key.decryptText(token);
}

} // namespace

class TestRsaKey : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void splitsKeyText_data();
    void splitsKeyText();
    void sealsUpToBlockSizeLessEleven_data();
    void sealsUpToBlockSizeLessEleven();
    void opensOnlyWholeBlocks_data();
    void opensOnlyWholeBlocks();
    void opensWhatTheOtherHalfSealed_data();
    void opensWhatTheOtherHalfSealed();
    void refusesWrongKey();
    void cutsOpenedTextAtZeroByte();
    void incompleteKeyNeitherSealsNorOpens_data();
    void incompleteKeyNeitherSealsNorOpens();
    void generatesUsableKey();
    void exchangesBlocksWithOpensslTool_data();
    void exchangesBlocksWithOpensslTool();
    void acceptsTokenOnlyForItsAction();
    void writesTokenTimeWithOffset_data();
    void writesTokenTimeWithOffset();
    void usesLocalZoneEastOfUtc();
    void refusesOverlongTokenAction();

private:
    QTemporaryDir m_dir;
    QString m_publicPem;
};

void TestRsaKey::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(!pinPrivateText().isEmpty());
    m_publicPem = m_dir.filePath(QStringLiteral("pin-public.pem"));
    QProcess process;
    process.start(QStringLiteral("openssl"),
        { QStringLiteral("pkey"), QStringLiteral("-in"), keyFile("pin-test-private.pem"),
            QStringLiteral("-pubout"), QStringLiteral("-out"), m_publicPem });
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitCode(), 0);
}

void TestRsaKey::splitsKeyText_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QList<QByteArray>>("fields");
    QTest::newRow("indented lines")
        << QByteArray("  a1,\n\t b2 ,\r\n  c3\n") << QList<QByteArray> { "a1", "b2", "c3" };
    QTest::newRow("empty middle field")
        << QByteArray("a1,,c3") << QList<QByteArray> { "a1", "", "c3" };
    QTest::newRow("trailing comma") << QByteArray("a1,b2,") << QList<QByteArray> { "a1", "b2" };
    QTest::newRow("bar separator and junk")
        << QByteArray("Ff-0|x1z9") << QList<QByteArray> { "Ff0", "19" };
    QTest::newRow("leading separator") << QByteArray(",a") << QList<QByteArray> { "", "a" };
    QTest::newRow("nothing") << QByteArray(" \n") << QList<QByteArray>();
}

void TestRsaKey::splitsKeyText()
{
    QFETCH(QByteArray, text);
    QFETCH(QList<QByteArray>, fields);
    QCOMPARE(TaroRsaKey::splitKeyText(text), fields);
}

void TestRsaKey::sealsUpToBlockSizeLessEleven_data()
{
    QTest::addColumn<QByteArray>("keyText");
    QTest::addColumn<bool>("privateKey");
    QTest::addColumn<int>("blockSize");
    QTest::newRow("1024-bit private") << procKeyText() << true << 128;
    QTest::newRow("1024-bit public half") << procKeyText() << false << 128;
    QTest::newRow("512-bit public") << pinPublicText() << false << 64;
    QTest::newRow("512-bit private") << pinPrivateText() << true << 64;
}

void TestRsaKey::sealsUpToBlockSizeLessEleven()
{
    QFETCH(QByteArray, keyText);
    QFETCH(bool, privateKey);
    QFETCH(int, blockSize);
    TaroRsaKey key;
    if (privateKey)
        key.loadPrivateKey(keyText);
    else
        key.loadPublicKey(keyText);
    QCOMPARE(key.isPublicOnly(), !privateKey);

    const QByteArray fits(blockSize - 11, 'x');
    const QByteArray sealed = key.encrypt(fits);
    QCOMPARE(sealed.size(), blockSize);
    QVERIFY(key.encrypt(fits + 'y').isEmpty());
    QCOMPARE(key.encrypt(QByteArray()).size(), blockSize);
}

void TestRsaKey::opensOnlyWholeBlocks_data()
{
    QTest::addColumn<int>("cut");
    QTest::addColumn<bool>("opens");
    QTest::newRow("whole block") << 0 << true;
    QTest::newRow("one byte short") << 1 << false;
    QTest::newRow("empty") << 128 << false;
    QTest::newRow("one byte long") << -1 << false;
}

void TestRsaKey::opensOnlyWholeBlocks()
{
    QFETCH(int, cut);
    QFETCH(bool, opens);
    TaroRsaKey sealer;
    sealer.loadPublicKey(procKeyText());
    TaroRsaKey opener;
    opener.loadPrivateKey(procKeyText());
    QByteArray block = sealer.encrypt("hello");
    QCOMPARE(block.size(), 128);
    if (cut >= 0)
        block.chop(cut);
    else
        block.append('\0');
    QCOMPARE(opener.decrypt(block), opens ? QByteArray("hello") : QByteArray());
}

void TestRsaKey::opensWhatTheOtherHalfSealed_data()
{
    QTest::addColumn<bool>("privateSeals");
    QTest::newRow("private seals, public opens") << true;
    QTest::newRow("public seals, private opens") << false;
}

void TestRsaKey::opensWhatTheOtherHalfSealed()
{
    QFETCH(bool, privateSeals);
    TaroRsaKey privateKey;
    privateKey.loadPrivateKey(procKeyText());
    TaroRsaKey publicKey;
    publicKey.loadPublicKey(procKeyText());
    TaroRsaKey &sealer = privateSeals ? privateKey : publicKey;
    TaroRsaKey &opener = privateSeals ? publicKey : privateKey;

    const QString text = QStringLiteral("p\u00e4ssw\u00f6rd | \U0001F511");
    const QString sealed = sealer.encryptText(text);
    QVERIFY(!sealed.isEmpty());
    QVERIFY(QRegularExpression(QStringLiteral("^[A-Za-z0-9+/]+=*$")).match(sealed).hasMatch());
    QCOMPARE(opener.decryptText(sealed), text);
    // The decoder skips what is not base64, such as line breaks.
    QCOMPARE(opener.decryptText(sealed.left(20) + QStringLiteral("\r\n") + sealed.mid(20)), text);
    // The sealing side cannot open its own block.
    QVERIFY(sealer.decryptText(sealed).isEmpty());
}

void TestRsaKey::refusesWrongKey()
{
    TaroRsaKey generated;
    generated.generate();
    TaroRsaKey sealer;
    sealer.setPublicKey(generated.modulusHex(), "10001");
    const QByteArray block = sealer.encrypt("secret");
    QCOMPARE(block.size(), 64);
    QCOMPARE(generated.decrypt(block), QByteArray("secret"));
    TaroRsaKey other;
    other.loadPrivateKey(pinPrivateText());
    QVERIFY(other.decrypt(block).isEmpty());
}

void TestRsaKey::cutsOpenedTextAtZeroByte()
{
    TaroRsaKey sealer;
    sealer.loadPrivateKey(procKeyText());
    TaroRsaKey opener;
    opener.loadPublicKey(procKeyText());
    const QByteArray block = sealer.encrypt(QByteArray("abc\0def", 7));
    QCOMPARE(opener.decrypt(block), QByteArray("abc\0def", 7));
    QCOMPARE(opener.decryptText(QString::fromLatin1(block.toBase64())), QStringLiteral("abc"));
}

void TestRsaKey::incompleteKeyNeitherSealsNorOpens_data()
{
    QTest::addColumn<QByteArray>("keyText");
    QTest::addColumn<bool>("privateKey");
    QTest::newRow("public with one field") << QByteArray("abcdef") << false;
    QTest::newRow("private with two fields") << pinPublicText() << true;
    QTest::newRow("empty exponent") << QByteArray("abcdef,,1234") << true;
    QTest::newRow("empty") << QByteArray() << false;
}

void TestRsaKey::incompleteKeyNeitherSealsNorOpens()
{
    QFETCH(QByteArray, keyText);
    QFETCH(bool, privateKey);
    TaroRsaKey key;
    key.loadPrivateKey(procKeyText());
    if (privateKey)
        key.loadPrivateKey(keyText);
    else
        key.loadPublicKey(keyText);
    QVERIFY(key.modulusHex().isEmpty());
    QVERIFY(key.encrypt("x").isEmpty());
    QVERIFY(key.decrypt(QByteArray(128, '\1')).isEmpty());
    QVERIFY(key.encryptText(QStringLiteral("x")).isEmpty());
    QVERIFY(key.makeMagicToken(QStringLiteral("register")).isEmpty());
    TaroRsaKey empty;
    QVERIFY(empty.isPublicOnly());
    QVERIFY(empty.encrypt("x").isEmpty());
}

void TestRsaKey::generatesUsableKey()
{
    TaroRsaKey key;
    key.generate();
    QVERIFY(!key.isPublicOnly());
    const QByteArray modulus = key.modulusHex();
    QCOMPARE(modulus.size(), 128);
    QVERIFY(QRegularExpression(QStringLiteral("^[1-9A-F][0-9A-F]+$"))
                .match(QString::fromLatin1(modulus))
                .hasMatch());

    TaroRsaKey client;
    client.setPublicKey(modulus, "10001");
    const QString sealed = client.encryptText(QStringLiteral("login data"));
    QCOMPARE(key.decryptText(sealed), QStringLiteral("login data"));

    TaroRsaKey second;
    second.generate();
    QVERIFY(second.modulusHex() != modulus);
}

void TestRsaKey::exchangesBlocksWithOpensslTool_data()
{
    QTest::addColumn<bool>("sealedHere");
    QTest::addColumn<bool>("privateSeals");
    QTest::newRow("public seal here, openssl decrypts") << true << false;
    QTest::newRow("private seal here, openssl recovers") << true << true;
    QTest::newRow("openssl encrypts, opened here") << false << false;
    QTest::newRow("openssl signs raw, opened here") << false << true;
}

void TestRsaKey::exchangesBlocksWithOpensslTool()
{
    QFETCH(bool, sealedHere);
    QFETCH(bool, privateSeals);
    const QByteArray plain("action|register|\xC3\xA9t\xC3\xA9");
    const QString pem = keyFile("pin-test-private.pem");
    // The private side is the n,e,d text only: no primes.
    TaroRsaKey privateKey;
    privateKey.loadPrivateKey(pinPrivateText());
    TaroRsaKey publicKey;
    publicKey.loadPublicKey(pinPublicText());
    QCOMPARE(privateKey.modulusHex(), publicKey.modulusHex());

    const QStringList privateArgs { QStringLiteral("pkeyutl"), QStringLiteral("-inkey"), pem };
    const QStringList publicArgs { QStringLiteral("pkeyutl"), QStringLiteral("-pubin"),
        QStringLiteral("-inkey"), m_publicPem };
    if (sealedHere) {
        const QByteArray block = (privateSeals ? privateKey : publicKey).encrypt(plain);
        QCOMPARE(block.size(), 64);
        const QByteArray opened = privateSeals
            ? runOpenssl(publicArgs + QStringList { QStringLiteral("-verifyrecover") }, block)
            : runOpenssl(privateArgs + QStringList { QStringLiteral("-decrypt") }, block);
        QCOMPARE(opened, plain);
    } else {
        const QByteArray block = privateSeals
            ? runOpenssl(privateArgs + QStringList { QStringLiteral("-sign") }, plain)
            : runOpenssl(publicArgs + QStringList { QStringLiteral("-encrypt") }, plain);
        QCOMPARE(block.size(), 64);
        QCOMPARE((privateSeals ? publicKey : privateKey).decrypt(block), plain);
    }
}

void TestRsaKey::acceptsTokenOnlyForItsAction()
{
    TaroRsaKey pin;
    pin.loadPublicKey(pinPublicText());
    TaroRsaKey server;
    server.loadPrivateKey(pinPrivateText());

    const QString token = pin.makeMagicToken(QStringLiteral("register"));
    QVERIFY(!token.isEmpty());
    QVERIFY(server.checkMagicToken(token, QStringLiteral("register")));
    QVERIFY(!server.checkMagicToken(token, QStringLiteral("Register")));
    QVERIFY(!server.checkMagicToken(token, QStringLiteral("unregister")));
    QVERIFY(!server.checkMagicToken(token, QString()));
    QVERIFY(!server.checkMagicToken(QString(), QStringLiteral("register")));
    QVERIFY(
        !server.checkMagicToken(QStringLiteral("bm90IGEgdG9rZW4="), QStringLiteral("register")));
    // The sealing key cannot open it.
    QVERIFY(!pin.checkMagicToken(token, QStringLiteral("register")));

    const QDateTime yearAgo = QDateTime::currentDateTime().addYears(-1);
    QVERIFY(server.checkMagicToken(
        pin.makeMagicToken(QStringLiteral("register"), yearAgo), QStringLiteral("register")));

    // Two tokens of the same moment still differ: the padding is random.
    QVERIFY(pin.makeMagicToken(QStringLiteral("register")) != token);
}

void TestRsaKey::writesTokenTimeWithOffset_data()
{
    QTest::addColumn<QDateTime>("time");
    QTest::addColumn<QString>("tail");
    // 01:30 two hours east of UTC: the UTC date is still the day before.
    QTest::newRow("east across midnight") << QDateTime(QDate(2024, 1, 1), QTime(1, 30),
        Qt::OffsetFromUTC, 7200) << QStringLiteral("|register|2024-01-01T01:30:00+0200");
    QTest::newRow("utc") << QDateTime(QDate(1999, 12, 31), QTime(23, 59, 58), Qt::UTC)
                         << QStringLiteral("|register|1999-12-31T23:59:58+0000");
    QTest::newRow("west with minutes")
        << QDateTime(QDate(2024, 7, 9), QTime(8, 5, 3), Qt::OffsetFromUTC, -(3 * 3600 + 30 * 60))
        << QStringLiteral("|register|2024-07-09T08:05:03-0330");
    QTest::newRow("east with minutes")
        << QDateTime(QDate(2024, 7, 9), QTime(8, 5, 3), Qt::OffsetFromUTC, 5 * 3600 + 45 * 60)
        << QStringLiteral("|register|2024-07-09T08:05:03+0545");
}

void TestRsaKey::writesTokenTimeWithOffset()
{
    QFETCH(QDateTime, time);
    QFETCH(QString, tail);
    TaroRsaKey pin;
    pin.loadPublicKey(pinPublicText());
    const QString plain = openPinToken(pin.makeMagicToken(QStringLiteral("register"), time));
    QCOMPARE(plain.size(), 38);
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-9]{4}\\|")).match(plain).hasMatch(),
        qPrintable(plain));
    QCOMPARE(plain.mid(4), tail);
}

void TestRsaKey::usesLocalZoneEastOfUtc()
{
    const QByteArray oldZone = qgetenv("TZ");
    qputenv("TZ", "UTC-2");
    tzset();
    TaroRsaKey pin;
    pin.loadPublicKey(pinPublicText());
    const QString plain = openPinToken(pin.makeMagicToken(QStringLiteral("register")));
    qputenv("TZ", oldZone);
    tzset();
    QVERIFY2(QRegularExpression(
                 QStringLiteral(
                     "^[0-9]{4}\\|register\\|\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\+0200$"))
                 .match(plain)
                 .hasMatch(),
        qPrintable(plain));
}

void TestRsaKey::refusesOverlongTokenAction()
{
    TaroRsaKey pin;
    pin.loadPublicKey(pinPublicText());
    QVERIFY(!pin.makeMagicToken(QString(23, QLatin1Char('a'))).isEmpty());
    QVERIFY(pin.makeMagicToken(QString(24, QLatin1Char('a'))).isEmpty());
}

TARO_TEST_MAIN(TestRsaKey)
#include "tst_rsakey.moc"
