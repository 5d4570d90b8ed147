/*
 * Checks that the play command passes a request on to the video, audio or image command named by
 * "media", and that a stop job ends its media in the right order. One running server is shared by
 * the tests: initTestCase registers the command sets under separate paths, starts the server and
 * keeps its port, and most requests go through send(), which logs in anew for each call unless
 * told not to. Marking commands stamp the reply with who answered, so forwarding shows in the
 * reply itself. The stop job tests watch a traced media instead and send no requests.
 */
#include "library/tarofileregistry.h"
#include "library/tarometaregistry.h"
#include "library/tarouserregistry.h"
#include "media/taronetmedia.h"
#include "net/taronetsession.h"
#include "net/tarostreamserver.h"
#include "proc/taroprocaudio.h"
#include "proc/taroprocimage.h"
#include "proc/taroprocplay.h"
#include "proc/taroprocstopplay.h"
#include "proc/taroprocvideo.h"
#include "support/taronettestclient.h"
#include "support/taroproctestclient.h"
#include "support/tarotestenv.h"

#include <QMutex>
#include <QSemaphore>
#include <QThread>
#include <QtTest>

#include <memory>

namespace {

// Marks the request with the command and action that ran it, for the actions it knows; the
// action "fail" sets an error of its own.
template <class Command> class MarkingCommand : public Command
{
public:
    MarkingCommand(const QString &path, const QString &name, const QStringList &actions)
        : Command(QRegularExpression(path), nullptr, nullptr)
        , m_name(name)
        , m_actions(actions)
    {
    }

    // The session is checked before the action, so a request without one fails on the session
    // whatever its action. An action outside m_actions returns false with no error set; the tests
    // expect such a reply to carry "err.action", which this class does not write itself.
    bool handleAction(const QUrl &url, const QString &action, QVariantMap &map) override
    {
        Q_UNUSED(url);
        if (!this->checkSession(map))
            return false;
        if (action == QLatin1String("fail")) {
            map.insert("error", "err." + m_name + ".failed");
            return false;
        }
        if (!m_actions.contains(action))
            return false;
        // Joins name and action: the audio command asked to "prepare" gives "audio-prepare", so a
        // request sent to the wrong command cannot pass for the right one.
        map.insert("handled-by", m_name + "-" + action);
        return true;
    }

private:
    const QString m_name;
    const QStringList m_actions;
};

// What a stop job did to its media, shared beyond the media's life.
struct MediaTrace
{
    QMutex lock;
    QStringList calls; // guarded by lock
    QThread *thread = nullptr; // guarded by lock
    QSemaphore release; // wait() blocks until the test releases it

    // Called on the job's thread while the test polls taken(), hence the lock. Only the thread of
    // the latest call is kept.
    void add(const QString &call)
    {
        QMutexLocker locker(&lock);
        calls << call;
        thread = QThread::currentThread();
    }
    QStringList taken()
    {
        // Copying the list under the lock lets the test look at it while the job may still be
        // adding calls.
        QMutexLocker locker(&lock);
        return calls;
    }
};

// Each override logs its name to the trace, and the test can hold the job inside wait() for as
// long as it needs to look at the media.
class TracedMedia : public TaroNetMedia
{
public:
    explicit TracedMedia(const std::shared_ptr<MediaTrace> &trace)
        : TaroNetMedia("/Movies/none.mkv", QFileInfo("/nonexistent/none.mkv"))
        , m_trace(trace)
    {
    }

    void stop() override { m_trace->add("stop"); }
    void wait() override
    {
        // The permit comes first: "wait" is logged only once the test has released it, so until
        // then the trace ends with the calls made before. The semaphore starts empty, and one
        // release() lets one wait() through.
        m_trace->release.acquire();
        m_trace->add("wait");
    }
    void closeInput() override
    {
        m_trace->add("closeInput");
        // The base class still does its own closing; the override only puts a log entry in front
        // of it.
        TaroNetMedia::closeInput();
    }

private:
    // Shared ownership lets the test read the calls after the last reference to the media is
    // dropped and the media is destroyed.
    const std::shared_ptr<MediaTrace> m_trace;
};

} // namespace

// "/proc/play" forwarding on a running server on 127.0.0.1, the media commands without
// registries, and the stop job on the server's pool.
class TestProcPlay : public QObject
{
    Q_OBJECT

private:
    TaroStreamServer *m_server = nullptr;
    int m_port = 0;

    // Makes a new session on each call, so a test that needs two requests in one session has to
    // keep the id.
    QByteArray login() { return m_server->createSession()->id(); }

    // Takes the request by value, so the session key added here does not show up in the caller's
    // map.
    QVariantMap send(const QString &path, QVariantMap request, bool withSession = true)
    {
        if (withSession)
            request.insert("session", QString::fromLatin1(login()));
        return TaroProcTest::command(m_port, path, request);
    }

private slots:
    void initTestCase()
    {
        TaroNetTest::isolateNetwork();
        m_server = new TaroStreamServer(8888, 20, this);
        // Points at the local machine, so the tests ask no outside pin service.
        m_server->setPinServiceUrl(QUrl(QStringLiteral("http://127.0.0.1:1/proc")));

        // The action lists differ: of the three commands only video knows "stop" and only image
        // knows "prepare-items", while "play" is known to all and is told apart by the mark.
        QSharedPointer<TaroProcVideo> video(
            new MarkingCommand<TaroProcVideo>("/proc/video", "video", { "play", "stop" }));
        QSharedPointer<TaroProcAudio> audio(
            new MarkingCommand<TaroProcAudio>("/proc/audio", "audio", { "play", "prepare" }));
        QSharedPointer<TaroProcImage> image(new MarkingCommand<TaroProcImage>(
            "/proc/image", "image", { "play", "prepare", "prepare-items" }));
        m_server->registerHandler(video);
        m_server->registerHandler(audio);
        m_server->registerHandler(image);
        // The commands are registered with the server as well as handed to the play command, which
        // is not expected to keep them alive: the orphan further down must refuse once its command
        // is released. The local pointers here end with this function.
        m_server->registerHandler(QSharedPointer<TaroNetHandler>(
            new TaroProcPlay(QRegularExpression("/proc/play"), video, audio, image)));

        // The commands with no shared folders to reach.
        QSharedPointer<TaroProcVideo> leastVideo(
            new TaroProcVideo(QRegularExpression("/proc/least/video"), nullptr, nullptr));
        QSharedPointer<TaroProcAudio> leastAudio(
            new TaroProcAudio(QRegularExpression("/proc/least/audio"), nullptr, nullptr));
        QSharedPointer<TaroProcImage> leastImage(
            new TaroProcImage(QRegularExpression("/proc/least/image"), nullptr, nullptr));
        m_server->registerHandler(leastVideo);
        m_server->registerHandler(leastAudio);
        m_server->registerHandler(leastImage);
        // Mirrors the marking set with the real commands, so a forwarded request ends in their own
        // path and action checks.
        m_server->registerHandler(QSharedPointer<TaroNetHandler>(new TaroProcPlay(
            QRegularExpression("/proc/least/play"), leastVideo, leastAudio, leastImage)));

        // A play command whose commands are gone.
        QSharedPointer<TaroProcVideo> gone(
            new MarkingCommand<TaroProcVideo>("/proc/gone/video", "video", { "play" }));
        // The command behind gone is not registered with the server, so nothing there keeps it
        // alive. The audio and image commands are null from the start.
        QSharedPointer<TaroNetHandler> orphan(
            new TaroProcPlay(QRegularExpression("/proc/gone/play"), gone, {}, {}));
        // Has to follow the construction above: the play command must be given a live command and
        // lose it later, which is a different case from being given a null one.
        gone.reset();
        m_server->registerHandler(orphan);

        // The server starts after the handlers are registered, and every request needs the port
        // returned here.
        m_port = TaroNetTest::startServer(m_server);
        QVERIFY(m_port > 0);
    }

    void cleanupTestCase() { QVERIFY(TaroNetTest::stopServer(m_server)); }

    // Each row expects either the mark of the command that ran or an error. Forwarding succeeds
    // only with a session, a media name that fits and an action that command knows.
    void playForwardsByMedia_data()
    {
        QTest::addColumn<QVariantMap>("request");
        QTest::addColumn<bool>("withSession");
        QTest::addColumn<QString>("handledBy");
        QTest::addColumn<QString>("error");

        QTest::newRow("media absent")
            << QVariantMap { { "action", "play" } } << true << "video-play"
            << "";
        QTest::newRow("video") << QVariantMap { { "action", "stop" }, { "media", "video" } } << true
                               << "video-stop"
                               << "";
        QTest::newRow("audio prepare")
            << QVariantMap { { "action", "prepare" }, { "media", "audio" } } << true
            << "audio-prepare"
            << "";
        QTest::newRow("image") << QVariantMap { { "action", "prepare-items" },
            { "media", "image" } }
                               << true << "image-prepare-items"
                               << "";
        // Media names are matched with their case: "Audio" reaches no command, not even the video
        // one that serves a request without the key.
        QTest::newRow("capital media")
            << QVariantMap { { "action", "play" }, { "media", "Audio" } } << true << ""
            << "err.action";
        QTest::newRow("empty media")
            << QVariantMap { { "action", "play" }, { "media", "" } } << true << ""
            << "err.action";
        // The image command does not list "seek" and returns a bare false, which reaches the
        // client as the general action error.
        QTest::newRow("unknown action of the image command")
            << QVariantMap { { "action", "seek" }, { "media", "image" } } << true << ""
            << "err.action";
        QTest::newRow("no action") << QVariantMap { { "media", "audio" } } << true << ""
                                   << "err.action";
        // "play" is an action the audio command knows, so the session is the only thing this
        // request lacks.
        QTest::newRow("the command checks the session")
            << QVariantMap { { "action", "play" }, { "media", "audio" } } << false << ""
            << "err.session.none";
        // The command returns false here too, but with its own error set. That error has to
        // survive the forwarding and not be replaced by "err.action".
        QTest::newRow("the command's own error")
            << QVariantMap { { "action", "fail" }, { "media", "audio" } } << true << ""
            << "err.audio.failed";
    }
    void playForwardsByMedia()
    {
        QFETCH(QVariantMap, request);
        QFETCH(bool, withSession);
        QFETCH(QString, handledBy);
        QFETCH(QString, error);
        const QVariantMap reply = send("/proc/play", request, withSession);
        // A key that is not in the reply converts to an empty string, so both columns can be
        // compared in every row, whether the command ran or refused.
        QCOMPARE(reply.value("handled-by").toString(), handledBy);
        QCOMPARE(reply.value("error").toString(), error);
        // The request comes back with the command's keys added; "media" stays.
        for (auto it = request.cbegin(); it != request.cend(); ++it)
            QCOMPARE(reply.value(it.key()), it.value());
    }

    void playWithoutMediaAnswersAsTheVideoCommand()
    {
        // One login serves both requests: the replies are compared whole, so the session id in
        // them has to be the same.
        const QVariantMap request { { "action", "play" },
            { "session", QString::fromLatin1(login()) }, { "path", "/Movies/a.mkv" } };
        const QVariantMap viaPlay = TaroProcTest::command(m_port, "/proc/play", request);
        const QVariantMap direct = TaroProcTest::command(m_port, "/proc/video", request);
        // Two empty replies would also compare equal, so the comparison alone would not show that
        // anything answered.
        QVERIFY(!viaPlay.isEmpty());
        QCOMPARE(viaPlay, direct);
    }

    void commandThatIsGoneIsNotCalled()
    {
        // The released command would have accepted this session and action, so the refusal comes
        // from its being gone.
        const QVariantMap reply
            = send("/proc/gone/play", QVariantMap { { "action", "play" }, { "media", "video" } });
        QCOMPARE(reply.value("error").toString(), QStringLiteral("err.action"));
        QVERIFY(!reply.contains("handled-by"));
    }

    void mediaCommandsAnswerTheirOwnErrors_data()
    {
        // Every media command is real: a play without a path fails its path check; an action
        // none of them knows is refused.
        QTest::addColumn<QString>("path");
        QTest::addColumn<QVariantMap>("request");
        QTest::addColumn<QString>("error");
        QTest::newRow("video play")
            << "/proc/least/video" << QVariantMap { { "action", "play" } } << "err.path";
        QTest::newRow("audio prepare")
            << "/proc/least/audio" << QVariantMap { { "action", "prepare" } } << "err.path";
        QTest::newRow("audio stop")
            << "/proc/least/audio" << QVariantMap { { "action", "stop" } } << "";
        QTest::newRow("audio seek")
            << "/proc/least/audio" << QVariantMap { { "action", "seek" } } << "err.action";
        QTest::newRow("image play")
            << "/proc/least/image" << QVariantMap { { "action", "play" } } << "err.path";
        QTest::newRow("image prepare-items without paths")
            << "/proc/least/image" << QVariantMap { { "action", "prepare-items" } } << "";
        // Actions are compared with their case: "Play" is refused as unknown, while "play" above
        // gets as far as the path check.
        QTest::newRow("image Play")
            << "/proc/least/image" << QVariantMap { { "action", "Play" } } << "err.action";
        QTest::newRow("play forwarding to video")
            << "/proc/least/play" << QVariantMap { { "action", "play" } } << "err.path";
        QTest::newRow("play forwarding to audio")
            << "/proc/least/play" << QVariantMap { { "action", "play" }, { "media", "audio" } }
            << "err.path";
        QTest::newRow("play forwarding to image")
            << "/proc/least/play" << QVariantMap { { "action", "prepare" }, { "media", "image" } }
            << "err.path";
    }
    void mediaCommandsAnswerTheirOwnErrors()
    {
        QFETCH(QString, path);
        QFETCH(QVariantMap, request);
        QFETCH(QString, error);
        const QVariantMap reply = send(path, request);
        QCOMPARE(reply.value("error").toString(), error);
    }

    // Closing puts closeInput() between stop() and wait(); a shutdown goes straight from one to
    // the other. The lists are compared in order, so the right calls in a wrong order fail too.
    void stopJobEndsTheMediaOnThePool_data()
    {
        QTest::addColumn<bool>("close");
        QTest::addColumn<QStringList>("calls");
        QTest::newRow("shutdown") << false << QStringList { "stop", "wait" };
        QTest::newRow("close") << true << QStringList { "stop", "closeInput", "wait" };
    }
    void stopJobEndsTheMediaOnThePool()
    {
        QFETCH(bool, close);
        QFETCH(QStringList, calls);
        const auto trace = std::make_shared<MediaTrace>();
        TaroNetMediaPtr media(new TracedMedia(trace));
        // Does not keep the media alive, so it turns null when the last strong reference goes.
        const QWeakPointer<TaroNetMedia> watch = media;
        m_server->startRunnable(new TaroProcStopPlay(media, close));
        // Leaves the job as the holder of the media. With this reference kept, watch could not
        // turn null below.
        media.reset();

        // The job holds the media while its threads are being ended.
        QTRY_VERIFY(trace->taken().contains("stop"));
        QVERIFY(!watch.isNull());
        // Gives the one permit wait() blocks on. It has to come after the check above, or the job
        // could finish and destroy the media before watch is read.
        trace->release.release();
        QTRY_VERIFY(watch.isNull());
        // Read once the media is gone, when it can add no further calls.
        QCOMPARE(trace->taken(), calls);
        QVERIFY(trace->thread != QThread::currentThread());
    }

    void stopJobWithoutMediaDoesNothing()
    {
        TaroProcStopPlay job(TaroNetMediaPtr(), true);
        // The job lives on the stack and is run by hand, so it must not be marked for deletion by
        // a pool. The test passes if run() returns despite the null media; there is no result to
        // compare.
        job.setAutoDelete(false);
        job.run();
    }
};

// The class with Q_OBJECT sits in a .cpp file, so its generated moc code is included here, after
// the class it refers to.
TARO_TEST_MAIN(TestProcPlay)
#include "tst_procplay.moc"
