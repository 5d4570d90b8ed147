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
struct BignumContextDeleter
{
    void operator()(BN_CTX *ctx) const { BN_CTX_free(ctx); }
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
using BignumContextPtr = std::unique_ptr<BN_CTX, BignumContextDeleter>;
using ContextPtr = std::unique_ptr<EVP_PKEY_CTX, ContextDeleter>;
using ParamBuilderPtr = std::unique_ptr<OSSL_PARAM_BLD, ParamBuilderDeleter>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, ParamsDeleter>;

// PKCS #1 v1.5 leaves 11 bytes of every block to the padding.
constexpr int kPaddingOverhead = 11;
constexpr int kGeneratedBits = 512;
constexpr unsigned int kPublicExponent = 65537;
const char kTokenTimeFormat[] = "yyyy-MM-dd'T'hh:mm:ss";
// Each random base finds the factors with a chance of at least one half.
constexpr int kFactorAttempts = 64;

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

// The primes of n from e and d: with k = de - 1 = 2^t r (r odd), for a random g the sequence
// g^r, g^2r, ... mod n reaches 1, and a square root of 1 other than 1 and n - 1 met on the way
// shares a prime with n. False when no base shows one (d does not belong to n and e).
bool recoverFactors(const BIGNUM *n, const BIGNUM *e, const BIGNUM *d, BignumPtr *p, BignumPtr *q)
{
    const BignumContextPtr ctx(BN_CTX_secure_new());
    BignumPtr k(BN_secure_new()), r(BN_secure_new()), nMinusOne(BN_new()), g(BN_new()),
        y(BN_secure_new()), x(BN_secure_new()), factor(BN_secure_new()), rest(BN_secure_new()),
        remainder(BN_new());
    if (!ctx || !k || !r || !nMinusOne || !g || !y || !x || !factor || !rest || !remainder)
        return false;
    if (BN_mul(k.get(), d, e, ctx.get()) != 1 || BN_sub_word(k.get(), 1) != 1 || BN_is_zero(k.get())
        || BN_is_odd(k.get()) || !BN_copy(nMinusOne.get(), n)
        || BN_sub_word(nMinusOne.get(), 1) != 1 || BN_cmp(nMinusOne.get(), BN_value_one()) <= 0)
        return false;
    int t = 0;
    if (!BN_copy(r.get(), k.get()))
        return false;
    while (!BN_is_odd(r.get())) {
        if (BN_rshift1(r.get(), r.get()) != 1)
            return false;
        ++t;
    }
    BN_set_flags(r.get(), BN_FLG_CONSTTIME);
    for (int attempt = 0; attempt < kFactorAttempts; ++attempt) {
        if (BN_rand_range(g.get(), nMinusOne.get()) != 1)
            return false;
        if (BN_cmp(g.get(), BN_value_one()) <= 0)
            continue;
        if (BN_mod_exp(y.get(), g.get(), r.get(), n, ctx.get()) != 1)
            return false;
        if (BN_is_one(y.get()) || BN_cmp(y.get(), nMinusOne.get()) == 0)
            continue;
        for (int i = 0; i < t; ++i) {
            if (BN_mod_sqr(x.get(), y.get(), n, ctx.get()) != 1)
                return false;
            if (BN_is_one(x.get())) {
                // y is a square root of 1 other than 1 and n - 1.
                if (BN_sub_word(y.get(), 1) != 1 || BN_gcd(factor.get(), y.get(), n, ctx.get()) != 1
                    || BN_div(rest.get(), remainder.get(), n, factor.get(), ctx.get()) != 1
                    || !BN_is_zero(remainder.get()) || BN_is_one(factor.get())
                    || BN_is_one(rest.get()))
                    return false;
                // The larger prime first, as keys made by OpenSSL have it.
                if (BN_cmp(factor.get(), rest.get()) > 0) {
                    p->reset(factor.release());
                    q->reset(rest.release());
                } else {
                    p->reset(rest.release());
                    q->reset(factor.release());
                }
                return true;
            }
            if (BN_cmp(x.get(), nMinusOne.get()) == 0)
                break;
            std::swap(x, y);
        }
    }
    return false;
}

// The CRT parameters of a private key: d mod (p - 1), d mod (q - 1) and q^-1 mod p. False unless
// each exponent inverts e modulo its prime less one, so a wrong d never gets this form.
bool makeCrtParameters(const BIGNUM *e, const BIGNUM *d, const BIGNUM *p, const BIGNUM *q,
    BignumPtr *dP, BignumPtr *dQ, BignumPtr *qInv)
{
    const BignumContextPtr ctx(BN_CTX_secure_new());
    BignumPtr pMinusOne(BN_new()), qMinusOne(BN_new()), check(BN_new());
    dP->reset(BN_secure_new());
    dQ->reset(BN_secure_new());
    qInv->reset(BN_secure_new());
    if (!ctx || !pMinusOne || !qMinusOne || !check || !*dP || !*dQ || !*qInv
        || !BN_copy(pMinusOne.get(), p) || BN_sub_word(pMinusOne.get(), 1) != 1
        || !BN_copy(qMinusOne.get(), q) || BN_sub_word(qMinusOne.get(), 1) != 1
        || BN_nnmod(dP->get(), d, pMinusOne.get(), ctx.get()) != 1
        || BN_nnmod(dQ->get(), d, qMinusOne.get(), ctx.get()) != 1
        || !BN_mod_inverse(qInv->get(), q, p, ctx.get()))
        return false;
    return BN_mod_mul(check.get(), e, dP->get(), pMinusOne.get(), ctx.get()) == 1
        && BN_is_one(check.get())
        && BN_mod_mul(check.get(), e, dQ->get(), qMinusOne.get(), ctx.get()) == 1
        && BN_is_one(check.get());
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

    // With its primes and CRT parameters a private operation costs about a quarter; the
    // results are the same. A key whose d does not fit keeps the form it was given in.
    BignumPtr p, q, dP, dQ, qInv;
    const bool crt = d && recoverFactors(n.get(), e.get(), d.get(), &p, &q)
        && makeCrtParameters(e.get(), d.get(), p.get(), q.get(), &dP, &dQ, &qInv);
    ERR_clear_error();

    ParamBuilderPtr builder(OSSL_PARAM_BLD_new());
    if (!builder || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1
        || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1
        || (d && OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) != 1)
        || (crt
            && (OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) != 1
                || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) != 1
                || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dP.get())
                    != 1
                || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dQ.get())
                    != 1
                || OSSL_PARAM_BLD_push_BN(
                       builder.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qInv.get())
                    != 1))) {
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

bool TaroRsaKey::hasFactors() const
{
    if (!m_key || m_publicOnly)
        return false;
    releaseThreadStateAtThreadEnd();
    BIGNUM *raw = nullptr;
    if (EVP_PKEY_get_bn_param(m_key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, &raw) != 1) {
        failed();
        return false;
    }
    BN_clear_free(raw);
    return true;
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
