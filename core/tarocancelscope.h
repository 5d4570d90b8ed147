#ifndef TAROCANCELSCOPE_H
#define TAROCANCELSCOPE_H

#include <functional>

// Tells long work on this thread (media reads, for one) whether whoever asked for it is gone,
// so the thread is freed instead of finishing for nobody. The thread's owner sets the check
// for the time of one piece of work; scopes nest, the inner one asked first.
class TaroCancelScope
{
public:
    using Check = std::function<bool()>;

    explicit TaroCancelScope(Check check);
    ~TaroCancelScope();
    TaroCancelScope(const TaroCancelScope &) = delete;
    TaroCancelScope &operator=(const TaroCancelScope &) = delete;

    // True when a scope of the calling thread says its work is no longer wanted.
    static bool isCancelled();

private:
    Check m_check;
    TaroCancelScope *m_outer;
};

#endif // TAROCANCELSCOPE_H
