#ifndef TAROPLAYLISTSTEP_H
#define TAROPLAYLISTSTEP_H

// A move through a play list; the numbers are the ones clients send.
enum TaroPlayListStep {
    TaroPlayListStay = 0,
    TaroPlayListPrevious = 1,
    TaroPlayListNext = 2,
    TaroPlayListFirst = 3,
    TaroPlayListLast = 4,
};

#endif // TAROPLAYLISTSTEP_H
