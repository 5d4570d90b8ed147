#ifndef TAROFILEMODES_H
#define TAROFILEMODES_H

#include <QString>

// The tests run as root, who reads and writes a file whatever its mode. These make a mode bite
// as it does for any other account (a settings file of mode 000 can't be read), by turning off
// root's capabilities to override file modes (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH).
namespace TaroTest {

// For the calling thread only, until the object goes; other threads keep them.
class FileModesBite
{
public:
    FileModesBite();
    ~FileModesBite();
    FileModesBite(const FileModesBite &) = delete;
    FileModesBite &operator=(const FileModesBite &) = delete;

    // Empty when they are off, else why not.
    QString problem() const { return m_problem; }

private:
    QString m_problem;
};

// For good: for the calling thread, the threads it makes afterwards and every program they
// start (root's programs too). Call from main() before any other thread. Empty, or why not.
QString obeyFileModesForGood();

} // namespace TaroTest

#endif // TAROFILEMODES_H
