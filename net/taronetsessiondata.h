#ifndef TARONETSESSIONDATA_H
#define TARONETSESSIONDATA_H

// Base of the objects a client session keeps by key between requests (a running search, a
// play list). Destroyed with the last shared pointer, normally when the session goes.
class TaroNetSessionData
{
public:
    virtual ~TaroNetSessionData();
};

#endif // TARONETSESSIONDATA_H
