#ifndef TAROHEAP_H
#define TAROHEAP_H

// The process heap. glibc keeps freed pages for reuse and gives busy threads arenas of their
// own (up to eight per core), so a server that makes large streams now and then would keep
// what its busiest moment took. Every call is thread-safe.

// Caps the heap's arenas; call at start, before the threads that allocate. False when the
// allocator refused.
bool limitHeapArenas(int count);
// Blocks of `bytes` or more get mappings of their own, which go back to the system as they are
// freed. glibc otherwise raises this bound to the largest block freed so far, and then keeps
// large pictures and segments of ended streams in its arenas, beside what lives on. Call at
// start; false when the allocator refused.
bool mapLargeBlocksApart(int bytes);
// Hands the heap's free pages back to the system now, those that other threads freed too;
// true when some went back.
bool returnFreeHeap();

// Held by every stream being made, from its start until its threads ended, by a media while it
// is destroyed, and by every command, picture and music request while it is served. A short
// while after the last one ended (so what its owner frees next goes too), the free heap goes
// back to the system. Without an application event loop that happens at once.
class TaroHeapLease
{
public:
    TaroHeapLease();
    ~TaroHeapLease();

    // Leases held now, in the whole process.
    static int count();

private:
    TaroHeapLease(const TaroHeapLease &) = delete;
    TaroHeapLease &operator=(const TaroHeapLease &) = delete;
};

#endif // TAROHEAP_H
