#ifndef TARORSAKEY_H
#define TARORSAKEY_H

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <memory>

struct evp_pkey_st;

// One RSA key that seals and opens single PKCS #1 v1.5 blocks. A public-only key seals and opens
// with the public operation, a private key with the private one, so each side opens what the
// other sealed. Load or generate before sharing; afterwards it may be used from several threads.
class TaroRsaKey
{
public:
    TaroRsaKey();
    ~TaroRsaKey();
    TaroRsaKey(const TaroRsaKey &) = delete;
    TaroRsaKey &operator=(const TaroRsaKey &) = delete;

    // A fresh 512-bit key with exponent 65537; the key becomes private.
    void generate();
    void setPublicKey(const QByteArray &modulusHex, const QByteArray &exponentHex);
    void setPrivateKey(const QByteArray &modulusHex, const QByteArray &exponentHex,
        const QByteArray &privateExponentHex);

    // Hex fields separated by "," or "|"; every other non-hex byte is skipped.
    static QList<QByteArray> splitKeyText(const QByteArray &text);
    // Public key from the first two fields of a key text (also the public half of a private one).
    void loadPublicKey(const QByteArray &text);
    // Private key from the first three fields: modulus, public and private exponent.
    void loadPrivateKey(const QByteArray &text);

    bool isPublicOnly() const { return m_publicOnly; }
    // A private key holds its primes and CRT parameters (found at load when its d fits n and e),
    // which make its operations several times faster.
    bool hasFactors() const;
    // Upper-case hex without leading zeros; empty without a usable key.
    QByteArray modulusHex() const;

    // One sealed block of modulus size, or empty (no key, data longer than size - 11, error).
    QByteArray encrypt(const QByteArray &data) const;
    // The opened data, or empty (no key, not exactly one block, wrong key or padding).
    QByteArray decrypt(const QByteArray &data) const;
    // Base64 of the sealed UTF-8 form; empty when it does not seal.
    QString encryptText(const QString &text) const;
    // The opened text up to its first NUL byte; empty when it does not open.
    QString decryptText(const QString &text) const;

    // "number|action|local time with UTC offset", sealed; `now` is the time to write.
    QString makeMagicToken(
        const QString &action, const QDateTime &now = QDateTime::currentDateTime()) const;
    // Whether the token opens with this key and names `action`; its age is not checked.
    bool checkMagicToken(const QString &token, const QString &action) const;

private:
    struct KeyDeleter
    {
        void operator()(evp_pkey_st *key) const;
    };

    void setKey(const QByteArray &modulusHex, const QByteArray &exponentHex,
        const QByteArray *privateExponentHex);

    std::unique_ptr<evp_pkey_st, KeyDeleter> m_key;
    bool m_publicOnly = true;
};

#endif // TARORSAKEY_H
