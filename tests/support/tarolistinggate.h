#ifndef TAROLISTINGGATE_H
#define TAROLISTINGGATE_H

#include "library/tarofilelisting.h"

#include <QMutex>
#include <QSemaphore>
#include <QString>
#include <QWaitCondition>

#include <memory>

// Holds a play list's background listing at one folder, after the folder was read and before
// its files are handed over, until the test opens the gate: a listing as slow as the test
// needs, not as the machine makes it. Opened when it goes, so a failing test still ends the
// listing.
class TaroListingGate
{
public:
    explicit TaroListingGate(const QString &folderPath);
    ~TaroListingGate();

    TaroListingGate(const TaroListingGate &) = delete;
    TaroListingGate &operator=(const TaroListingGate &) = delete;

    // The gate to give the listing; it holds only the folder named.
    TaroFileListing::FolderGate gate() const;
    // Whether the listing reached the folder within ms.
    bool waitReached(int ms);
    void open();

private:
    struct State
    {
        QSemaphore reached;
        QMutex lock;
        QWaitCondition openedChanged;
        bool opened = false; // guarded by lock
    };

    const QString m_folderPath;
    // Shared with the gate, which the listing may keep past the test.
    const std::shared_ptr<State> m_state;
};

#endif // TAROLISTINGGATE_H
