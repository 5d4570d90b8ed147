#include "core/tarorsakey.h"

#include <QRandomGenerator>
#include <QStringList>
#include <QThreadStorage>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

namespace {

struct BignumDeleter
{
    void operator()(BIGNUM *bn) const { BN_clear_free(bn); }
};
struct ContextDeleter
{
    void operator()(EVP_PKEY_CTX *ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct ParamBuilderDeleter
{
    void operator()(OSSL_PARAM_BLD *bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct ParamsDeleter
{
    void operator()(OSSL_PARAM *params) const { OSSL_PARAM_free(params); }
};

using BignumPtr = std::unique_ptr<BIGNUM, BignumDeleter>;
using ContextPtr = std::unique_ptr<EVP_PKEY_CTX, ContextDeleter>;
using ParamBuilderPtr = std::unique_ptr<OSSL_PARAM_BLD, ParamBuilderDeleter>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, ParamsDeleter>;

// PKCS #1 v1.5 leaves 11 bytes of every block to the padding.
constexpr int kPaddingOverhead = 11;
constexpr int kGeneratedBits = 512;
constexpr unsigned int kPublicExponent = 65537;
const char kTokenTimeFormat[] = "yyyy-MM-dd'T'hh:mm:ss";

// Frees OpenSSL's own state of the thread (random generators, error queue) in Qt's clean-up of
// the thread. OpenSSL alone frees it when the system thread ends, which may be after
// QThread::wait() has returned: a process exiting then loses that state to OpenSSL's clean-up.
struct ThreadStateRelease
{
    ~ThreadStateRelease() { OPENSSL_thread_stop(); }
};

// Called before every use of OpenSSL on a thread.
void releaseThreadStateAtThreadEnd()
{
    static QThreadStorage<ThreadStateRelease *> release;
    if (!release.hasLocalData())
        release.setLocalData(new ThreadStateRelease);
}

// OpenSSL's hex reader; an empty field leaves the number unset.
BignumPtr readHex(const QByteArray &hex)
{
    if (hex.isEmpty())
        return nullptr;
    BIGNUM *bn = nullptr;
    if (BN_hex2bn(&bn, hex.constData()) == 0) {
        BN_free(bn);
        return nullptr;
    }
    return BignumPtr(bn);
}

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Failed calls leave records in the thread's error queue; nobody reads them.
QByteArray failed()
{
    ERR_clear_error();
    return QByteArray();
}

ContextPtr contextFor(evp_pkey_st *key)
{
    return ContextPtr(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
}

using BlockInit = int (*)(EVP_PKEY_CTX *);
using BlockRun = int (*)(EVP_PKEY_CTX *, unsigned char *, size_t *, const unsigned char *, size_t);

// One PKCS #1 v1.5 operation of `key` on `data` into `out`, which comes sized to the key's block
// and leaves cut to the result; false when OpenSSL refuses.
bool runBlock(
    evp_pkey_st *key, BlockInit init, BlockRun run, const QByteArray &data, QByteArray &out)
{
    const ContextPtr ctx = contextFor(key);
    if (!ctx || init(ctx.get()) != 1
        || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
        return false;
    size_t outSize = size_t(out.size());
    const auto *in = reinterpret_cast<const unsigned char *>(data.constData());
    auto *buffer = reinterpret_cast<unsigned char *>(out.data());
    if (run(ctx.get(), buffer, &outSize, in, size_t(data.size())) != 1)
        return false;
    out.truncate(int(outSize));
    return true;
}

} // namespace

void TaroRsaKey::KeyDeleter::operator()(evp_pkey_st *key) const
{
    EVP_PKEY_free(key);
}

TaroRsaKey::TaroRsaKey() = default;

TaroRsaKey::~TaroRsaKey() = default;

void TaroRsaKey::generate()
{
    releaseThreadStateAtThreadEnd();
    m_key.reset();
    m_publicOnly = false;
    ContextPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    BignumPtr exponent(BN_new());
    EVP_PKEY *key = nullptr;
    if (ctx && exponent && BN_set_word(exponent.get(), kPublicExponent) == 1
        && EVP_PKEY_keygen_init(ctx.get()) == 1
        && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), kGeneratedBits) == 1
        && EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) == 1
        && EVP_PKEY_keygen(ctx.get(), &key) == 1) {
        m_key.reset(key);
        return;
    }
    EVP_PKEY_free(key);
    ERR_clear_error();
}

void TaroRsaKey::setPublicKey(const QByteArray &modulusHex, const QByteArray &exponentHex)
{
    m_publicOnly = true;
    setKey(modulusHex, exponentHex, nullptr);
}

void TaroRsaKey::setPrivateKey(const QByteArray &modulusHex, const QByteArray &exponentHex,
    const QByteArray &privateExponentHex)
{
    m_publicOnly = false;
    setKey(modulusHex, exponentHex, &privateExponentHex);
}

void TaroRsaKey::setKey(const QByteArray &modulusHex, const QByteArray &exponentHex,
    const QByteArray *privateExponentHex)
{
    releaseThreadStateAtThreadEnd();
    m_key.reset();
    const BignumPtr n = readHex(modulusHex);
    const BignumPtr e = readHex(exponentHex);
    const BignumPtr d = privateExponentHex ? readHex(*privateExponentHex) : nullptr;
    if (!n || !e || (privateExponentHex && !d))
        return;

    ParamBuilderPtr builder(OSSL_PARAM_BLD_new());
    if (!builder || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1
        || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1
        || (d && OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) != 1)) {
        failed();
        return;
    }
    ParamsPtr params(OSSL_PARAM_BLD_to_param(builder.get()));
    ContextPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY *key = nullptr;
    if (params && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1
        && EVP_PKEY_fromdata(
               ctx.get(), &key, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get())
            == 1) {
        m_key.reset(key);
        return;
    }
    EVP_PKEY_free(key);
    failed();
}

QList<QByteArray> TaroRsaKey::splitKeyText(const QByteArray &text)
{
    QList<QByteArray> fields;
    QByteArray field;
    for (const char c : text) {
        if (c == ',' || c == '|') {
            fields.append(field);
            field.clear();
        } else if (isHexDigit(c)) {
            field += c;
        }
    }
    if (!field.isEmpty())
        fields.append(field);
    return fields;
}

void TaroRsaKey::loadPublicKey(const QByteArray &text)
{
    const QList<QByteArray> fields = splitKeyText(text);
    if (fields.size() < 2) {
        m_key.reset();
        m_publicOnly = true;
        return;
    }
    setPublicKey(fields.at(0), fields.at(1));
}

void TaroRsaKey::loadPrivateKey(const QByteArray &text)
{
    const QList<QByteArray> fields = splitKeyText(text);
    if (fields.size() < 3) {
        m_key.reset();
        m_publicOnly = false;
        return;
    }
    setPrivateKey(fields.at(0), fields.at(1), fields.at(2));
}

QByteArray TaroRsaKey::modulusHex() const
{
    if (!m_key)
        return QByteArray();
    releaseThreadStateAtThreadEnd();
    BIGNUM *raw = nullptr;
    if (EVP_PKEY_get_bn_param(m_key.get(), OSSL_PKEY_PARAM_RSA_N, &raw) != 1)
        return failed();
    const BignumPtr n(raw);
    char *hex = BN_bn2hex(n.get());
    if (!hex)
        return failed();
    const QByteArray result(hex);
    OPENSSL_free(hex);
    return result;
}

QByteArray TaroRsaKey::encrypt(const QByteArray &data) const
{
    if (!m_key)
        return QByteArray();
    releaseThreadStateAtThreadEnd();
    const int size = EVP_PKEY_get_size(m_key.get());
    if (size <= 0 || data.size() > size - kPaddingOverhead)
        return QByteArray();

    // A private key seals with block type 1 (the raw private operation, no digest), a public
    // key with block type 2.
    QByteArray out(size, Qt::Uninitialized);
    const bool sealed = m_publicOnly
        ? runBlock(m_key.get(), EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, data, out)
        : runBlock(m_key.get(), EVP_PKEY_sign_init, EVP_PKEY_sign, data, out);
    if (!sealed || out.size() != size)
        return failed();
    return out;
}

QByteArray TaroRsaKey::decrypt(const QByteArray &data) const
{
    if (!m_key)
        return QByteArray();
    releaseThreadStateAtThreadEnd();
    const int size = EVP_PKEY_get_size(m_key.get());
    if (size <= 0 || data.size() != size)
        return QByteArray();

    QByteArray out(size, Qt::Uninitialized);
    const bool opened = m_publicOnly
        ? runBlock(m_key.get(), EVP_PKEY_verify_recover_init, EVP_PKEY_verify_recover, data, out)
        : runBlock(m_key.get(), EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, data, out);
    if (!opened)
        return failed();
    return out;
}

QString TaroRsaKey::encryptText(const QString &text) const
{
    const QByteArray sealed = encrypt(text.toUtf8());
    if (sealed.isEmpty())
        return QString();
    return QString::fromLatin1(sealed.toBase64());
}

QString TaroRsaKey::decryptText(const QString &text) const
{
    const QByteArray opened = decrypt(QByteArray::fromBase64(text.toLatin1()));
    return QString::fromUtf8(
        opened.constData(), int(qstrnlen(opened.constData(), uint(opened.size()))));
}

QString TaroRsaKey::makeMagicToken(const QString &action, const QDateTime &now) const
{
    const int offsetMinutes = now.offsetFromUtc() / 60;
    const int absMinutes = qAbs(offsetMinutes);
    const quint32 number = QRandomGenerator::system()->bounded(10000u);
    const QString plain = QStringLiteral("%1|%2|%3%4%5%6")
                              .arg(number, 4, 10, QLatin1Char('0'))
                              .arg(action)
                              .arg(now.toString(QLatin1String(kTokenTimeFormat)))
                              .arg(offsetMinutes < 0 ? QLatin1Char('-') : QLatin1Char('+'))
                              .arg(absMinutes / 60, 2, 10, QLatin1Char('0'))
                              .arg(absMinutes % 60, 2, 10, QLatin1Char('0'));
    return encryptText(plain);
}

bool TaroRsaKey::checkMagicToken(const QString &token, const QString &action) const
{
    if (token.isEmpty() || action.isEmpty())
        return false;
    const QStringList parts = decryptText(token).split(QLatin1Char('|'), Qt::KeepEmptyParts);
    return parts.size() >= 2 && parts.at(1) == action;
}
