#ifndef TAROTESTENV_H
#define TAROTESTENV_H

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace TaroTest {

// Points the data root at a fresh temporary folder (removed at exit) and names the
// application from the option table, exactly as the programs do. Call before any settings access.
QString prepareEnvironment();

// The temporary data root made by prepareEnvironment().
QString dataRoot();

// A loopback TCP port free right now and not handed out before by this process, so two
// servers of one test never get the same one; 0 when none was found after some tries.
int freePort();

// The even first of two free loopback UDP ports in a row, for a receiver of RTP and RTCP side
// by side; 0 when none was found after some tries.
int freeUdpPortPair();

// Whether a UDP socket of any process is bound to `port`, from the kernel's tables: a probe
// that binds the port itself would hold it, for a moment, from the program about to bind it.
bool udpPortTaken(int port);

// The value of `key` in the settings file `path` another program writes, read from a copy:
// QSettings caches what it read for the whole process and can keep an older content of a
// file replaced while it read it.
QVariant settingOf(const QString &path, const QString &key);

// A size field of /proc/self/status ("VmRSS", "VmHWM") in megabytes; -1 when unreadable.
double statusMegabytes(const char *field);

// Starts the process's peak resident size over at the current one.
bool resetPeakMemory();

// CPU time used so far by the whole process (every thread) or by the calling thread, in
// milliseconds; -1 when unreadable. Unlike the wall clock, a busy machine hardly changes it.
qint64 processCpuMilliseconds();
qint64 threadCpuMilliseconds();

// Makes `depth` folders named `name` each inside the one before, below `root`, and the empty
// files `files` names at some depths (0: root itself). Each folder is made relative to its
// parent, so the tree may go deeper than a path can name. False on failure.
bool makeDeepFolders(
    const QString &root, const QString &name, int depth, const QHash<int, QStringList> &files = {});
// Removes a folder with all it holds, however deep (QDir stops where paths grow too long).
bool removeDeepFolders(const QString &root);

} // namespace TaroTest

// Test entry points that prepare the environment before the application object exists.
#define TARO_TEST_MAIN_IMPL(AppType, TestObject)                                                   \
    int main(int argc, char **argv)                                                                \
    {                                                                                              \
        TaroTest::prepareEnvironment();                                                            \
        AppType app(argc, argv);                                                                   \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                   \
        TestObject tc;                                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&tc, argc, argv);                                                      \
    }

#define TARO_TEST_MAIN(TestObject) TARO_TEST_MAIN_IMPL(QCoreApplication, TestObject)
#define TARO_TEST_GUI_MAIN(TestObject) TARO_TEST_MAIN_IMPL(QGuiApplication, TestObject)

#endif // TAROTESTENV_H
