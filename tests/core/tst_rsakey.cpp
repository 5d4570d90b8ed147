/*
 * Checks TaroRsaKey against OpenSSL: sealing and opening blocks with either half of a key, loading
 * keys from their n,e,d text, and the tokens built on top. The helpers at the start make keys,
 * shift their private exponent, and repeat an operation through the OpenSSL library or its command
 * line tool, which gives results to compare with. One key comes from the configuration; the PIN
 * service key is split, with its public half in the configuration and its private half in the test
 * key folder. The public PEM file the tool needs is made once in initTestCase(), before the other
 * tests run.
 */
#include "core/taroconfig.h"
#include "core/tarorsakey.h"
#include "support/tarotestenv.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <ctime>
#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

namespace {

// The text holds n, e and d, so the tests load it both as a private key and, with d left aside, as
// a public one.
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
    // The folder macro has to be a string literal, because it is joined to the path behind it at
    // compile time.
    return QStringLiteral(PLUME_TEST_SOURCE_DIR "/tests/support/keys/") + QLatin1String(name);
}

// The n,e,d text of the private half of the PIN service key.
QByteArray pinPrivateText()
{
    QFile file(keyFile("pin-test-private.txt"));
    // A missing file gives an empty text instead of a failure here; initTestCase() checks for that
    // once, ahead of the tests that use the key.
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
    // Closing the channel tells the tool that its input is complete. Without it the tool would go
    // on waiting for more until the timeout.
    process.closeWriteChannel();
    // A timeout, a crash and a non-zero exit code all end in a null result, and the tool's own
    // message goes to the test log.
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

// Lets a unique_ptr free an OpenSSL key, so that a check that fails and leaves the test early does
// not leak it. A null key is never passed to the deleter.
struct PkeyFree
{
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

QByteArray hexParam(EVP_PKEY *key, const char *name)
{
    // Starting from null makes OpenSSL allocate the number, which then belongs to this function
    // and is freed below.
    BIGNUM *bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1)
        return QByteArray();
    char *hex = BN_bn2hex(bn);
    // The digits are copied before the string is freed. The string comes from OpenSSL's allocator,
    // so it has to go back through OPENSSL_free.
    const QByteArray text(hex);
    OPENSSL_free(hex);
    BN_free(bn);
    return text;
}

// "n,e,d" of a key OpenSSL makes.
QByteArray generatedKeyText(int bits, unsigned int exponent)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    BIGNUM *e = BN_new();
    // The key stays null if any step of the chain below fails, so testing the pointer afterwards
    // covers all of them.
    EVP_PKEY *key = nullptr;
    BN_set_word(e, exponent);
    if (ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) == 1
        && EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) == 1)
        EVP_PKEY_keygen(ctx, &key);
    BN_free(e);
    EVP_PKEY_CTX_free(ctx);
    // Ownership passes to the smart pointer here, and key remains usable as a plain pointer until
    // the function returns.
    const PkeyPtr owned(key);
    if (!key)
        return QByteArray();
    return hexParam(key, OSSL_PKEY_PARAM_RSA_N) + ',' + hexParam(key, OSSL_PKEY_PARAM_RSA_E) + ','
        + hexParam(key, OSSL_PKEY_PARAM_RSA_D);
}

// The same key text with d changed by `delta`.
QByteArray withShiftedD(const QByteArray &keyText, int delta)
{
    // Uses the splitting of the class under test, which splitsKeyText() checks on its own.
    const QList<QByteArray> fields = TaroRsaKey::splitKeyText(keyText);
    BIGNUM *d = nullptr;
    BN_hex2bn(&d, fields.value(2).constData());
    // The shift makes d wrong while n and e stay right. The result still looks like a complete
    // key, but its private half no longer undoes the public one.
    BN_add_word(d, static_cast<BN_ULONG>(delta));
    char *hex = BN_bn2hex(d);
    const QByteArray text = fields.value(0) + ',' + fields.value(1) + ',' + QByteArray(hex);
    OPENSSL_free(hex);
    BN_free(d);
    return text;
}

// The key from n, e and d alone, as OpenSSL takes it without primes.
PkeyPtr plainPrivateKey(const QByteArray &keyText)
{
    const QList<QByteArray> fields = TaroRsaKey::splitKeyText(keyText);
    BIGNUM *n = nullptr;
    BIGNUM *e = nullptr;
    BIGNUM *d = nullptr;
    // BN_hex2bn allocates each number because its pointer is null; all three are released at the
    // end, whether or not the key could be made.
    BN_hex2bn(&n, fields.value(0).constData());
    BN_hex2bn(&e, fields.value(1).constData());
    BN_hex2bn(&d, fields.value(2).constData());
    OSSL_PARAM_BLD *builder = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_D, d);
    // The builder only refers to the numbers pushed into it until this call, so they must not be
    // freed any earlier.
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(builder);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY *key = nullptr;
    // A failure leaves key null, and the caller gets an empty pointer to check for.
    if (ctx && params && EVP_PKEY_fromdata_init(ctx) == 1)
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(builder);
    BN_free(n);
    BN_free(e);
    BN_free(d);
    return PkeyPtr(key);
}

// A PKCS #1 v1.5 private operation of `key`: sealing (block type 1) or opening; empty on failure.
QByteArray plainOperation(EVP_PKEY *key, bool seal, const QByteArray &data)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    // A block is as long as the modulus, and no result is longer. outSize goes in as the room
    // available and comes back as the number of bytes written.
    QByteArray out(EVP_PKEY_get_size(key), Qt::Uninitialized);
    size_t outSize = size_t(out.size());
    const auto *in = reinterpret_cast<const unsigned char *>(data.constData());
    auto *buffer = reinterpret_cast<unsigned char *>(out.data());
    // No digest is set, so signing pads the data as it is, without hashing it or adding a digest
    // header. That makes it the counterpart of encrypt() on a private key.
    const bool done = ctx && (seal ? EVP_PKEY_sign_init(ctx) : EVP_PKEY_decrypt_init(ctx)) == 1
        && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1
        && (seal ? EVP_PKEY_sign(ctx, buffer, &outSize, in, size_t(data.size()))
                 : EVP_PKEY_decrypt(ctx, buffer, &outSize, in, size_t(data.size())))
            == 1;
    EVP_PKEY_CTX_free(ctx);
    // Some tests provoke failures, and OpenSSL keeps errors in a queue for each thread. Clearing
    // it keeps later calls from finding stale entries.
    ERR_clear_error();
    if (!done)
        return QByteArray();
    // An opened text is shorter than its block, so the unused end of the buffer is cut off.
    out.truncate(int(outSize));
    return out;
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
    void givesPlainKeyResultsWithItsPrimes_data();
    void givesPlainKeyResultsWithItsPrimes();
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
    // Path of the public PEM file inside m_dir, which goes away with the test object.
    QString m_publicPem;
};

void TestRsaKey::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(!pinPrivateText().isEmpty());
    m_publicPem = m_dir.filePath(QStringLiteral("pin-public.pem"));
    QProcess process;
    // The public file is derived from the private PEM file each time, so the two halves handed to
    // the tool always belong together.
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
    // Positions matter, as the fields are n, e and d in this order. An empty field in the middle
    // is kept, so that d does not slip into the place of e.
    QTest::newRow("empty middle field")
        << QByteArray("a1,,c3") << QList<QByteArray> { "a1", "", "c3" };
    // A separator at the end opens no further field, whereas one at the start does leave an empty
    // first field, as a later row shows.
    QTest::newRow("trailing comma") << QByteArray("a1,b2,") << QList<QByteArray> { "a1", "b2" };
    // The bar separates just like the comma, and characters that are not hex digits are dropped:
    // Ff-0 becomes Ff0 and x1z9 becomes 19. Upper and lower case stay as written.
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
    // The block size is the modulus length in bytes: 1024 / 8 = 128 and 512 / 8 = 64.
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

    // PKCS #1 v1.5 padding takes at least 11 bytes: a zero, the block type, eight filler bytes and
    // another zero. That leaves 117 bytes of 128 and 53 of 64.
    const QByteArray fits(blockSize - 11, 'x');
    const QByteArray sealed = key.encrypt(fits);
    QCOMPARE(sealed.size(), blockSize);
    // One byte more than fits gives an empty result; the input is neither cut nor spread over two
    // blocks.
    QVERIFY(key.encrypt(fits + 'y').isEmpty());
    // Empty input is valid and still fills a whole block, so an empty result of encrypt() always
    // means failure here.
    QCOMPARE(key.encrypt(QByteArray()).size(), blockSize);
}

void TestRsaKey::opensOnlyWholeBlocks_data()
{
    // The number of bytes taken off the end of a 128-byte block: 128 leaves nothing, and -1 stands
    // for one zero byte added instead.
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
    // The size must match exactly. The added byte is a zero at the end, and even that is not
    // ignored.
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
    // The roles are references, so the same two keys serve both rows and the checks below need no
    // branches.
    TaroRsaKey &sealer = privateSeals ? privateKey : publicKey;
    TaroRsaKey &opener = privateSeals ? publicKey : privateKey;

    const QString text = QStringLiteral("p\u00e4ssw\u00f6rd | \U0001F511");
    const QString sealed = sealer.encryptText(text);
    QVERIFY(!sealed.isEmpty());
    // The sealed text is plain base64 on a single line; the check after it adds a line break and
    // expects that to be harmless when opening.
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
    // The exponent is given in hex: 10001 is 65537.
    sealer.setPublicKey(generated.modulusHex(), "10001");
    const QByteArray block = sealer.encrypt("secret");
    QCOMPARE(block.size(), 64);
    QCOMPARE(generated.decrypt(block), QByteArray("secret"));
    // This key also has 64-byte blocks, so the block is refused because the key does not match and
    // not because of its length.
    TaroRsaKey other;
    other.loadPrivateKey(pinPrivateText());
    QVERIFY(other.decrypt(block).isEmpty());
}

void TestRsaKey::givesPlainKeyResultsWithItsPrimes_data()
{
    QTest::addColumn<QByteArray>("keyText");
    QTest::addColumn<bool>("primesFound");
    // The key is made once and shared, so the two rows with a shifted d differ from the good
    // 1024-bit row in d alone.
    const QByteArray generated1024 = generatedKeyText(1024, 65537);
    QTest::newRow("service key") << procKeyText() << true;
    QTest::newRow("PIN service key") << pinPrivateText() << true;
    QTest::newRow("512 bits") << generatedKeyText(512, 65537) << true;
    QTest::newRow("1024 bits") << generated1024 << true;
    QTest::newRow("2048 bits") << generatedKeyText(2048, 65537) << true;
    QTest::newRow("exponent 3") << generatedKeyText(1024, 3) << true;
    // A valid d is odd, as it shares no factor with the even p - 1. Adding two keeps it odd and
    // adding one makes it even, so both kinds of wrong exponent are tried.
    QTest::newRow("d off by two") << withShiftedD(generated1024, 2) << false;
    QTest::newRow("d off by one") << withShiftedD(generated1024, 1) << false;
}

void TestRsaKey::givesPlainKeyResultsWithItsPrimes()
{
    QFETCH(QByteArray, keyText);
    QFETCH(bool, primesFound);
    QVERIFY(!keyText.isEmpty());
    TaroRsaKey key;
    key.loadPrivateKey(keyText);
    // The text holds no primes, so the key has to work them out from n, e and d. That cannot
    // succeed when d does not belong to e.
    QCOMPARE(key.hasFactors(), primesFound);
    // The reference key has only n, e and d, so its results come from the plain computation
    // without primes.
    const PkeyPtr plain = plainPrivateKey(keyText);
    QVERIFY(plain);
    TaroRsaKey publicHalf;
    publicHalf.loadPublicKey(keyText);
    const int size = EVP_PKEY_get_size(plain.get());
    QCOMPARE(key.modulusHex(), publicHalf.modulusHex());

    // The inputs cover both ends of the allowed length and bytes that could be mistaken for
    // padding or for the end of a string. The length of 7 keeps what follows the zero byte.
    const QList<QByteArray> inputs { QByteArray(), QByteArray("a"), QByteArray("hello"),
        QByteArray("abc\0def", 7), QByteArray(size - 11, '\xAB'), QByteArray(size - 11, '\0') };
    for (const QByteArray &input : inputs) {
        // Sealing with the private half fills up with fixed bytes, so the same input gives the
        // same block each time and can be compared byte for byte with OpenSSL's.
        const QByteArray sealed = key.encrypt(input);
        QCOMPARE(sealed.size(), size);
        // With a wrong d the blinded result is noise either way: nobody can open it.
        if (primesFound)
            QCOMPARE(sealed, plainOperation(plain.get(), true, input));
        else
            QVERIFY(publicHalf.decrypt(sealed).isEmpty());
        // What the public half seals (fresh padding each time) opens alike.
        const QByteArray block = publicHalf.encrypt(input);
        // The comparison with the reference holds for good and wrong exponents alike; the branch
        // below then pins down what the common result has to be.
        QCOMPARE(key.decrypt(block), plainOperation(plain.get(), false, block));
        if (primesFound)
            QCOMPARE(key.decrypt(block), input);
        else
            QVERIFY(key.decrypt(block).isEmpty());
    }
    // Blocks that open to nothing do so alike: not a sealed block, the other kind of padding,
    // a number past the modulus.
    const QList<QByteArray> blocks { QByteArray(size, '\0'), QByteArray(size, '\1'),
        key.encrypt("signed"), QByteArray(size, '\xFF') };
    for (const QByteArray &block : blocks) {
        QCOMPARE(key.decrypt(block), plainOperation(plain.get(), false, block));
        // Agreement alone would also pass if both sides returned the same bytes, so the result is
        // required to be empty as well.
        QVERIFY(key.decrypt(block).isEmpty());
    }
}

void TestRsaKey::cutsOpenedTextAtZeroByte()
{
    TaroRsaKey sealer;
    sealer.loadPrivateKey(procKeyText());
    TaroRsaKey opener;
    opener.loadPublicKey(procKeyText());
    const QByteArray block = sealer.encrypt(QByteArray("abc\0def", 7));
    // Opening gives back all seven bytes, zero included. Only decryptText() cuts at the first zero
    // byte, so binary content has to go through decrypt().
    QCOMPARE(opener.decrypt(block), QByteArray("abc\0def", 7));
    QCOMPARE(opener.decryptText(QString::fromLatin1(block.toBase64())), QStringLiteral("abc"));
}

void TestRsaKey::incompleteKeyNeitherSealsNorOpens_data()
{
    QTest::addColumn<QByteArray>("keyText");
    QTest::addColumn<bool>("privateKey");
    // One field is a modulus without an exponent; the next row has n and e but lacks the d that a
    // private key needs.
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
    // A complete key is loaded first, so the bad text must also clear it. Otherwise the object
    // would go on working with the old key after a failed load.
    key.loadPrivateKey(procKeyText());
    if (privateKey)
        key.loadPrivateKey(keyText);
    else
        key.loadPublicKey(keyText);
    QVERIFY(key.modulusHex().isEmpty());
    QVERIFY(key.encrypt("x").isEmpty());
    // The block has the length that the earlier key would accept, so any remains of that key would
    // not be hidden by a wrong size.
    QVERIFY(key.decrypt(QByteArray(128, '\1')).isEmpty());
    QVERIFY(key.encryptText(QStringLiteral("x")).isEmpty());
    QVERIFY(key.makeMagicToken(QStringLiteral("register")).isEmpty());
    TaroRsaKey empty;
    // A key that was never loaded counts as public only, so isPublicOnly() does not tell whether
    // there is a key at all.
    QVERIFY(empty.isPublicOnly());
    QVERIFY(empty.encrypt("x").isEmpty());
}

void TestRsaKey::generatesUsableKey()
{
    TaroRsaKey key;
    key.generate();
    QVERIFY(!key.isPublicOnly());
    const QByteArray modulus = key.modulusHex();
    // Each hex digit stands for four bits, so 128 digits are a 512-bit modulus.
    QCOMPARE(modulus.size(), 128);
    // Digits are upper case and the first one is not zero, so the length above is the true size
    // and no padding hides a shorter number.
    QVERIFY(QRegularExpression(QStringLiteral("^[1-9A-F][0-9A-F]+$"))
                .match(QString::fromLatin1(modulus))
                .hasMatch());

    TaroRsaKey client;
    client.setPublicKey(modulus, "10001");
    const QString sealed = client.encryptText(QStringLiteral("login data"));
    QCOMPARE(key.decryptText(sealed), QStringLiteral("login data"));

    // Two keys made in a row must differ, which a fixed or badly seeded generator would not
    // manage.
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
    // The text is 21 bytes long with its UTF-8 letters, well within the 53 that fit a 64-byte
    // block.
    const QByteArray plain("action|register|\xC3\xA9t\xC3\xA9");
    const QString pem = keyFile("pin-test-private.pem");
    // The private side is the n,e,d text only: no primes.
    TaroRsaKey privateKey;
    privateKey.loadPrivateKey(pinPrivateText());
    TaroRsaKey publicKey;
    publicKey.loadPublicKey(pinPublicText());
    // The halves come from different places, the key file and the configuration. If they did not
    // match, each row below would fail in a less obvious way.
    QCOMPARE(privateKey.modulusHex(), publicKey.modulusHex());

    // The tool's -sign without a digest pads the raw input, and -verifyrecover undoes that and
    // returns the text. They match sealing with the private half and opening with the public one.
    const QStringList privateArgs { QStringLiteral("pkeyutl"), QStringLiteral("-inkey"), pem };
    const QStringList publicArgs { QStringLiteral("pkeyutl"), QStringLiteral("-pubin"),
        QStringLiteral("-inkey"), m_publicPem };
    if (sealedHere) {
        const QByteArray block = (privateSeals ? privateKey : publicKey).encrypt(plain);
        QCOMPARE(block.size(), 64);
        // The tool always takes the half that did not seal: the public file recovers what the
        // private key sealed, and the private file decrypts the rest.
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

    // The token is sealed with the public half, so only the holder of the private half can check
    // it.
    const QString token = pin.makeMagicToken(QStringLiteral("register"));
    QVERIFY(!token.isEmpty());
    QVERIFY(server.checkMagicToken(token, QStringLiteral("register")));
    // The action has to match exactly: another case, a longer word that contains it and an empty
    // action are all refused.
    QVERIFY(!server.checkMagicToken(token, QStringLiteral("Register")));
    QVERIFY(!server.checkMagicToken(token, QStringLiteral("unregister")));
    QVERIFY(!server.checkMagicToken(token, QString()));
    QVERIFY(!server.checkMagicToken(QString(), QStringLiteral("register")));
    // This is well-formed base64, but its 16 characters give only 11 bytes, not a block of 64.
    QVERIFY(
        !server.checkMagicToken(QStringLiteral("bm90IGEgdG9rZW4="), QStringLiteral("register")));
    // The sealing key cannot open it.
    QVERIFY(!pin.checkMagicToken(token, QStringLiteral("register")));

    // The age of a token does not count: one dated a year back still passes, so checkMagicToken()
    // cannot be relied on to let tokens expire.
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
    // UTC is written as +0000 and not as the letter Z, so the text has the same length in every
    // zone.
    QTest::newRow("utc") << QDateTime(QDate(1999, 12, 31), QTime(23, 59, 58), Qt::UTC)
                         << QStringLiteral("|register|1999-12-31T23:59:58+0000");
    // The offset is -12600 seconds, which must come out as -0330: the sign stands once in front,
    // and hours and minutes are both taken from the absolute value.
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
    // Four digits, ten characters for the action between its bars, and 24 for the time with its
    // offset make 38.
    QCOMPARE(plain.size(), 38);
    // The leading digits are checked only by their pattern and then skipped, since the row gives
    // just the text after them.
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-9]{4}\\|")).match(plain).hasMatch(),
        qPrintable(plain));
    QCOMPARE(plain.mid(4), tail);
}

void TestRsaKey::usesLocalZoneEastOfUtc()
{
    // The zone belongs to the whole process, so the old value is kept to be put back for the tests
    // that follow.
    const QByteArray oldZone = qgetenv("TZ");
    // POSIX zone texts count westward, so UTC-2 means two hours east of UTC, which the token has
    // to show as +0200.
    qputenv("TZ", "UTC-2");
    // Makes the C library read the changed variable again; setting it alone need not have an
    // effect on the local time.
    tzset();
    TaroRsaKey pin;
    pin.loadPublicKey(pinPublicText());
    const QString plain = openPinToken(pin.makeMagicToken(QStringLiteral("register")));
    // The zone goes back before the check, because a failing QVERIFY2 leaves the method at once
    // and would skip anything after it.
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
    // The limit follows from the block: 4 digits, two bars and 24 characters of time are 30 bytes,
    // and 23 more make the 53 that fit. With 24 the text would be 54 bytes, and the token comes
    // back empty instead of cut.
    QVERIFY(!pin.makeMagicToken(QString(23, QLatin1Char('a'))).isEmpty());
    QVERIFY(pin.makeMagicToken(QString(24, QLatin1Char('a'))).isEmpty());
}

TARO_TEST_MAIN(TestRsaKey)
#include "tst_rsakey.moc"
