#ifndef TAROPROCFILESEARCHING_H
#define TAROPROCFILESEARCHING_H

#include "library/tarofilesearching.h"
#include "net/taronetsessiondata.h"

// The search of one client session, kept in the session between requests. Made on the
// session's first search and reused by every later one; ending the session ends its walk.
class TaroProcFileSearching : public TaroNetSessionData, public TaroFileSearching
{
public:
    TaroProcFileSearching();
    ~TaroProcFileSearching() override;
};

#endif // TAROPROCFILESEARCHING_H
