#ifndef TARODAEMON_H
#define TARODAEMON_H

#include "core/qtservicebase.h"
#include "platform/taroexitdeadline.h"

#include <QDBusConnection>
#include <QDeadlineTimer>
#include <QObject>
#include <QString>

#include <memory>

class QGuiApplication;
class TaroAvChildVetter;
class TaroCoreLogger;
class TaroDaemonLogger;
class TaroFileRegistry;
class TaroLocalPeer;
class TaroReleaser;
class TaroStreamServer;
class TaroTerminationDeadline;
class TaroUserRegistry;

// The daemon itself: the service object the service shell runs. On its first start it sets up
// every part of the server in a fixed order and publishes the control interfaces on a private
// D-Bus server; afterwards it only reacts to the manager, the service manager and the server.
// Lives on the main thread.
class TaroDaemon : public QObject, public QtServiceBase
{
    Q_OBJECT
public:
    // `earlyLog` holds what was logged before the daemon's own log exists; not owned.
    TaroDaemon(int argc, char **argv, TaroCoreLogger *earlyLog);
    ~TaroDaemon() override;

    // The daemon opens no windows: without a chosen Qt platform it runs on the minimal one (with
    // fonts, which subtitles need), so it needs no display and does not end with the session.
    static void useHeadlessPlatform();
    // Heap arenas of the daemon process: its streams' threads still allocate side by side,
    // and a stream's peak is not kept once per thread that touched it.
    static const int kHeapArenas = 4;
    // Heap blocks from this size on are mapped apart: a stream's pictures, encoder buffers and
    // segments go back to the system when it ends or is put aside, while other streams run on
    // (in a 2 GB group, four viewers leaving and four coming brought the out-of-memory killer
    // without it). Below it lie packets and the many small buffers, reused at once; measured
    // on HLS at 1080p, the process's CPU is the same either way.
    static const int kHeapMappedBlockBytes = 1024 * 1024;
    // The mode in which the program only opens the file named after it, as the daemon would,
    // and says by its exit status whether it passed (see TaroAvChildVetter).
    static constexpr char kVetSwitch[] = "-vet";
    // The run's exit code when it can't publish its control link: the control server can't
    // listen, or its address can't be stored in the settings file (a read-only file or
    // folder, a full disk).
    static const int kExitNoControlLink = 3;
    // How long the threads have to leave once the end began (a termination signal, the service
    // manager's stop, the manager's "quit"): what a stop withdraws from the network goes in
    // this time too. Past it the process ends without them, whatever they do.
    static const int kStopGrace = 1000;
    // Whatever any thread does, the main one included, the process ends this long after the end
    // began: within two seconds of the request, with room for the system to take it down. What
    // a forced end says and removes comes a moment before (TaroExitDeadline::kLastWordsTime).
    static const int kStopDeadline = 1700;
    // Once the process ended, the system still takes its memory down before it is gone: about
    // this long per GiB resident on two cores kept busy by other work (0.55 s for 530 MB, nine
    // players stopped). The end comes that much sooner, so that the process is gone within two
    // seconds all the same; the threads keep kMinStopGrace at least, which a stop with nothing
    // stuck needs on a loaded machine (a sanitized daemon's threads took past 300 ms there).
    static const int kTeardownPerGiB = 1100;
    static const int kMinStopGrace = 700;

    // Who may use the control interfaces: the daemon's own account, root, and the members of
    // the data folder's group `group`.
    static bool admitsControlPeer(uint uid, uint group);

    // What the first start made; null before it.
    TaroStreamServer *server() const;
    TaroUserRegistry *userRegistry() const;
    TaroFileRegistry *fileRegistry() const;
    TaroDaemonLogger *log() const;
    bool isStarted() const;
    // Whether the server listens for the last start: not while that start's listening is still
    // to come (a stop before it may leave the earlier listening up for a moment).
    bool isListening() const;

public Q_SLOTS:
    void startServer();
    void stopServer();
    // Applies "server/use.auto.map" and "server/use.pin" while the server listens.
    void updateConfig();

private Q_SLOTS:
    void handleConnection(const QDBusConnection &conn);
    void saveServerPIN();
    void onServerStarted(QString err);

protected:
    void start() override;
    void stop() override;
    void pause() override;
    void resume() override;
    void createApplication(int &argc, char **argv) override;
    int executeApplication() override;

private:
    bool setup();
    void registerProcHandlers();
    // False, with m_setupFailure, when the link can't be opened or its address not stored.
    bool openControlServer();
    // What a user running it in a console sees first: the data folder and the port.
    void greetConsole();
    QString serverUuid();
    // From here the process ends by the stop deadline, whatever its threads do.
    void beginEnd();
    // From the beginning of the end to the process's end, in ms: less the time the system takes
    // to take down the memory resident now. Any thread.
    int stopDeadline() const;
    // Ends every thread of the server and the registries while the application still exists:
    // they post to objects of the main thread, whose event dispatcher goes with it. What a stop
    // stores and withdraws comes first; threads that do not leave within the grace are left
    // behind, and the process ends with `exitCode`.
    void tearDown(int exitCode);
    // Withdraws the port mapping and the announcement and waits, within the grace, until they
    // are gone and the server's threads have left; false when the threads did not leave.
    bool withdrawAndWaitForThreads();
    // What the process says and removes should it end without its threads, prepared now: the
    // end itself may take no lock a stuck thread could hold.
    TaroExitDeadline::LastWords lastWords() const;

    TaroLocalPeer *m_peer = nullptr;
    QGuiApplication *m_application = nullptr;
    TaroStreamServer *m_server = nullptr;
    TaroUserRegistry *m_users = nullptr;
    TaroFileRegistry *m_files = nullptr;
    std::shared_ptr<TaroAvChildVetter> m_vetter; // installed for the process
    TaroDaemonLogger *m_log = nullptr;
    TaroCoreLogger *m_earlyLog = nullptr;
    int m_port = 0; // the port the last start asked for
    bool m_started = false;
    bool m_listenPending = false; // a start's listening outcome is still to come
    QString m_setupFailure; // why the set-up failed; empty while it has not
    QDeadlineTimer m_endBegan { QDeadlineTimer::Forever }; // when the end began
    // kStopGrace, longer in a test build that asks for it (the deadline keeps its margin).
    int m_stopGrace = kStopGrace;
    int m_grace = kStopGrace; // the grace of the end that began, in ms
    QString m_peerLockPath; // the instance lock and socket, removed by an end without threads
    QString m_peerSocketPath;
    // Armed once the end began; the process ends by it even after the daemon went.
    std::unique_ptr<TaroExitDeadline> m_exitDeadline;
    // Arms the exit deadline at a termination signal itself, whatever the main thread does.
    std::unique_ptr<TaroTerminationDeadline> m_terminationDeadline;
    // Lets go of the sessions and media the main thread drops; installed for the process.
    std::unique_ptr<TaroReleaser> m_releaser;
};

#endif // TARODAEMON_H
