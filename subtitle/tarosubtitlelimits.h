#ifndef TAROSUBTITLELIMITS_H
#define TAROSUBTITLELIMITS_H

// Caps on what one subtitle source may hold. Subtitle files come from anyone who can write to a
// share; real ones stay far below these, and whatever passes them is cut so that a hostile file
// costs bounded memory and drawing time and the video still plays.

// Characters of one line: a real subtitle line holds a few dozen, a screen's width at most.
constexpr int kSubtitleLineLimit = 1000;
// Characters of one entry's text, markup included: a few lines of a few dozen characters.
constexpr int kSubtitleCueLimit = 4096;
// Entries of one file or stream: a long film has about two thousand.
constexpr int kSubtitleItemLimit = 50000;
// Characters a line may run without a place to break it: longer runs get one, so that laying
// out a long word wraps it in time that grows with its length only.
constexpr int kSubtitleUnbrokenRun = 64;

#endif // TAROSUBTITLELIMITS_H
