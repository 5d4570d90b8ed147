#ifndef TAROUSER_H
#define TAROUSER_H

#include <QSharedPointer>
#include <QString>

class TaroUserRegistry;
struct TaroUserRecord;

// Shared handle of one account. The null handle is the user of a session without an account.
// Client sessions keep handles on pool threads, so a record outlives its removal.
class TaroUser
{
public:
    TaroUser();

    bool isNull() const { return !d; }
    bool operator==(const TaroUser &other) const { return d == other.d; }
    bool operator!=(const TaroUser &other) const { return d != other.d; }

    // -1 for the null handle.
    int id() const;
    QString name() const;
    // The clear-text password a login must match.
    QString password() const;
    QString comment() const;
    // False for a password too long to be stored sealed.
    bool setPassword(const QString &password);
    bool setComment(const QString &comment);
    // False for an empty name or a name another account has.
    bool rename(const QString &newName);

private:
    friend class TaroUserRegistry;
    TaroUser(TaroUserRegistry *registry, int id, const QString &name);

    // A stored password that could not be opened is kept as it was stored and blocks logins.
    void setStoredPassword(const QString &password, const QString &unopened);
    void passwordForSaving(QString *password, QString *unopened) const;
    void setName(const QString &name);

    QSharedPointer<TaroUserRecord> d;
};

#endif // TAROUSER_H
