#include "daemon/tarostallhandler.h"

#include "core/tarologger.h"
#include "net/taronetrequest.h"
#include "net/taronetresponse.h"
#include "net/taronetserver.h"
#include "net/taronetsession.h"
#include "net/taronetsessiondata.h"

#include <QSharedPointer>
#include <QThread>
#include <QUrl>

#include <atomic>
#include <cstdio>
#include <thread>

namespace {

const QByteArray kTag("daemon");
const char kSessionPath[] = "/test/stall-session";
const char kLogPath[] = "/test/stall-log";
const char kLogAsidePath[] = "/test/stall-log-aside";
const QByteArray kSessionKey("test-stall");
const int kNap = 20;

[[noreturn]] void workForever()
{
    for (;;)
        QThread::msleep(kNap);
}

// A session's thread whose end the session waits for, as a media's threads are.
class StalledThread : public TaroNetSessionData
{
public:
    StalledThread()
        : m_thread(workForever)
    {
    }
    ~StalledThread() override { m_thread.join(); }

private:
    std::thread m_thread;
};

} // namespace

const char TaroStallHandler::kSwitch[] = "PLUME_TEST_STALL";

TaroStallHandler::TaroStallHandler()
    : TaroNetHandler(QRegularExpression(QStringLiteral("/test/stall(-session|-log|-log-aside)?")))
{
}

void TaroStallHandler::handleRequest(TaroNetRequest *request, TaroNetResponse *response)
{
    Q_UNUSED(response)
    if (request->url().path() == QLatin1String(kSessionPath)) {
        const QSharedPointer<TaroNetSession> session = server()->createSession();
        session->setData(kSessionKey, QSharedPointer<TaroNetSessionData>(new StalledThread));
        taroLog(kTag, TaroLogWarning, QStringLiteral("test stall : a session's thread"));
        return;
    }
    const QString path = request->url().path();
    if (path == QLatin1String(kLogPath) || path == QLatin1String(kLogAsidePath)) {
        const bool aside = path == QLatin1String(kLogAsidePath);
        taroLog(kTag, TaroLogWarning,
            aside ? QStringLiteral("test stall : the log's locks, aside")
                  : QStringLiteral("test stall : the log's locks"));
        // As a thread stuck writing to a console no one reads: it holds stdio's locks, and
        // whoever logs a warning next waits inside the log behind it, for good.
        const auto holdLocks = [] {
            ::flockfile(stdout);
            ::flockfile(stderr);
        };
        const auto logBehind = [] {
            taroLog(kTag, TaroLogWarning, QStringLiteral("test stall : behind the log's locks"));
        };
        if (!aside) {
            holdLocks();
            std::thread(logBehind).detach();
            workForever();
        }
        // Threads of its own, none of the server's: the request is answered.
        std::atomic<bool> held { false };
        std::thread([&held, holdLocks] {
            holdLocks();
            held = true;
            workForever();
        }).detach();
        while (!held.load())
            QThread::msleep(1);
        std::thread(logBehind).detach();
        return;
    }
    taroLog(kTag, TaroLogWarning, QStringLiteral("test stall : a request's thread"));
    workForever();
}
