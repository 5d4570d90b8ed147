#ifndef TAROMEDIAFLAGS_H
#define TAROMEDIAFLAGS_H

// Client compatibility flags of a media session; the handlers combine them into 0, 9 or 11.
enum TaroMediaFlags {
    // Near-silent audio becomes a quiet tone (some players stall on digital silence);
    // audio is then never stream-copied.
    FillSilence = 1,
    // Video is copied only within the rate limits older players cope with.
    StrictCopy = 2,
    // Output width and height are rounded up to multiples of 16.
    Align16 = 8,
};

#endif // TAROMEDIAFLAGS_H
