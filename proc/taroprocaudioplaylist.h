#ifndef TAROPROCAUDIOPLAYLIST_H
#define TAROPROCAUDIOPLAYLIST_H

#include "library/tarofilelisting.h"
#include "net/taronetsessiondata.h"

// The music play list a client session steps through, kept as the session's data
// "audio-list". Made by the first request that needs it and restarted in place after that;
// the listing's destructor stops a running worker before the session lets the list go.
class TaroProcAudioPlayList : public TaroNetSessionData, public TaroFileListing
{
public:
    TaroProcAudioPlayList();
    ~TaroProcAudioPlayList() override;
};

#endif // TAROPROCAUDIOPLAYLIST_H
