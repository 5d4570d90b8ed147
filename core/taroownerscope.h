#ifndef TAROOWNERSCOPE_H
#define TAROOWNERSCOPE_H

#include <QString>

// Who the work on this thread is done for: the account a request is logged in with, else the
// address of its client. Whatever is shared among clients (the children that vet new media
// files) hands out its turns by owner, so that one owner's many requests never hold up
// another's. Set by whoever takes a request on, for its time; scopes nest, the innermost one
// that names an owner names it. One thread.
class TaroOwnerScope
{
public:
    // `owner` empty: the owner of the outer scope, when there is one.
    explicit TaroOwnerScope(const QString &owner);
    ~TaroOwnerScope();
    TaroOwnerScope(const TaroOwnerScope &) = delete;
    TaroOwnerScope &operator=(const TaroOwnerScope &) = delete;

    // Owners are told apart by kind, so that an account named like an address is another owner.
    static QString accountOwner(const QString &name);
    static QString addressOwner(const QString &address);

    // The owner the calling thread works for; empty outside every scope that names one.
    static QString current();

private:
    const QString m_owner;
    TaroOwnerScope *const m_outer;
};

#endif // TAROOWNERSCOPE_H
