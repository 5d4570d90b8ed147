#ifndef TAROSTALLHANDLER_H
#define TAROSTALLHANDLER_H

#include "net/taronethandler.h"

// Test builds only: work that never ends and checks nothing, as a library call can be (a
// demuxer busy with an index of a million entries), so tests can see the daemon end anyway.
// "/test/stall" holds its request's pool thread; "/test/stall-session" starts a thread of a
// new client session, which the session's end waits for, and answers; "/test/stall-log" holds
// its pool thread with stdio's locks taken, and a thread inside the log waits behind them;
// "/test/stall-log-aside" has threads of its own do the same, and answers.
class TaroStallHandler : public TaroNetHandler
{
    Q_OBJECT
public:
    // The environment variable that registers it in a test build: any value.
    static const char kSwitch[];

    TaroStallHandler();

    void handleRequest(TaroNetRequest *request, TaroNetResponse *response) override;
};

#endif // TAROSTALLHANDLER_H
