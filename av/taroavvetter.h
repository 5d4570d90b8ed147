#ifndef TAROAVVETTER_H
#define TAROAVVETTER_H

#include <QString>

#include <functional>
#include <memory>

// Decides whether a local media file may be opened in this process. FFmpeg sizes indexes and
// does work from counts a header claims before its reads (which our checks see) happen, so no
// check inside the process bounds every file; whoever can bound it (a child process under OS
// limits) is installed here by the program, and every local opening asks it first. With none
// installed every file passes. Any thread.
class TaroAvVetter
{
public:
    enum Verdict {
        Passed,
        Failed, // the file costs past the bounds, or can't be read at all
        Undecided, // stopped, or the vetting itself could not run: no verdict is kept
        // Whoever asks (TaroOwnerScope) has far more vettings waiting than any client asks
        // for: this opening fails, asked again later the file is vetted; no verdict is kept.
        Busy,
    };

    virtual ~TaroAvVetter();

    // Called on the opening thread before anything of `path` is read; `stopped` says the
    // opening is no longer wanted (the client left, the daemon stops), and is asked on that
    // thread. `why` gets the reason of a verdict other than Passed, for the log.
    virtual Verdict vet(const QString &path, const std::function<bool()> &stopped, QString *why)
        = 0;

    // The process's vetter; null none. The program sets it at start, tests as they need.
    static std::shared_ptr<TaroAvVetter> installed();
    static void install(const std::shared_ptr<TaroAvVetter> &vetter);
};

#endif // TAROAVVETTER_H
