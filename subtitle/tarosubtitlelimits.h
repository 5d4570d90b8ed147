#ifndef TAROSUBTITLELIMITS_H
#define TAROSUBTITLELIMITS_H

#include <QtGlobal>

// Caps on what one subtitle source may hold. Subtitle files come from anyone who can write to a
// share; real ones stay far below these, and whatever passes them is cut so that a hostile file
// costs bounded memory and drawing time and the video still plays.

// Bytes of a subtitle file of a text format other than SSA/ASS (SubRip, SAMI, MicroDVD...), read
// whole: a film's cues take some hundred kilobytes, a SAMI file of several languages a few
// megabytes. Its text and cues take up to five times its size while it is read (a SAMI file
// of 32 MiB took 166 MB), and every session of the video reads it: past this it is not read.
// SSA/ASS scripts, whose typesetting can be far larger, are read to the subtitle file limit.
constexpr qint64 kSubtitleTextFileLimit = 16 * 1024 * 1024;
// Characters of one line: a real subtitle line holds a few dozen, a screen's width at most.
constexpr int kSubtitleLineLimit = 1000;
// Characters of one entry's text, markup included: a few lines of a few dozen characters.
constexpr int kSubtitleCueLimit = 4096;
// Entries of one file or stream: a long film has about two thousand.
constexpr int kSubtitleItemLimit = 50000;
// Items of a text format shown at one moment: a screen holds a few cues of a few lines. A file
// whose cues all show at once would have every picture look through, lay out and draw each of
// them, and keep an image of each: with 50,000 cues shown together no segment came in ten
// minutes and the daemon took 1.8 GB. Past it the items that started last are kept, as the
// newest say what is on screen now.
constexpr int kSubtitleMomentItems = 16;
// Characters of the items shown at one moment, markup included: two cues at their limit.
constexpr int kSubtitleMomentText = 2 * kSubtitleCueLimit;
// Items looked at to find those shown at one moment (repeats and overlapping tails are passed
// over): what one picture may cost however its items lie.
constexpr int kSubtitleMomentLooks = 256;
// Characters a line may run without a place to break it: longer runs get one, so that laying
// out a long word wraps it in time that grows with its length only.
constexpr int kSubtitleUnbrokenRun = 64;

// A VobSub pair's sub-pictures are read again from the ".sub" file and decoded each time one is
// drawn; a load reads each once to learn which show something.
// Bytes of packs one load reads, gathered or passed over: the sub-pictures of a film with all
// its languages lie in a ".sub" file of some ten to a hundred megabytes, each read once. An
// index whose entries all point at one large unit would have every entry read it again.
constexpr qint64 kVobSubReadLimit = 512 * 1024 * 1024;
// Packs of other streams passed over while one unit is gathered: the packs of a unit lie
// together, apart only by those of the other streams' units of the same moment (a DVD has at
// most 32 streams, a unit rarely more than a few packs). Past it the unit counts as cut, so
// that neither a load nor a picture drawn walks a whole file for one unit.
constexpr int kVobSubUnitSkipLimit = 1024;

// SSA/ASS scripts go to libass whole, which lays out and draws every event anew for each picture,
// at a cost that grows with the text and the drawings' size. Real scripts keep a dialogue line
// under 1 KiB and typesetting drawings and karaoke lines mostly under 8 to 16 KiB.

// Bytes of one event (its whole line): past it the event is left out before libass reads it.
// A 2 MiB line cost libass about 1 GB and minutes for each picture.
constexpr int kAssEventLimit = 32 * 1024;
// Bytes of the event texts shown at one moment: events past it are dropped, the earlier
// starting ones kept, so that one picture costs at most a few of the largest events. Dense
// typesetting shows tens of kilobytes at once; 40 lines of 50 KB took libass seconds a picture.
constexpr int kAssMomentLimit = 128 * 1024;
// Bytes each event shown counts at least against that budget: libass lays out every event on its
// own and places it against the others shown, so that 30,000 one-letter events at once took 78 s
// a picture. One moment shows at most 1,024 events.
constexpr int kAssMomentEventBytes = 128;
// Glyphs the events shown at one moment may lay out together, which is what libass's time for a
// picture follows (about 1.5 us a glyph, whatever its size, once its bitmap is cached): four
// events of 31 KB of text at once took 0.2 s a picture, so no segment came in a minute. A screen
// of dense typesetting holds a few thousand glyphs.
constexpr qint64 kAssMomentGlyphs = 8192;
// Glyphs each event shown counts at least: laying it out and placing it against the others
// costs as much as a line's glyphs. One moment lays out at most 256 events.
constexpr qint64 kAssMomentEventGlyphs = 32;
// What a glyph of an event with an animation (\t) counts: libass rasterises it anew for every
// picture, a turning one twenty times as long as a cached glyph.
constexpr qint64 kAssAnimatedGlyphCost = 16;
// Pixels of the images libass draws for one moment, in canvases: each is converted and blended
// onto every picture, at a cost that follows its area whatever its glyphs. A line of text covers
// a sliver of the canvas, a full-screen sign with its border and shadow layers three canvases;
// hundreds of large events piled up at one spot would cover hundreds. The images past it, the
// last blended, are left out.
constexpr double kAssMomentCanvases = 4.0;
// What a glyph no font of the system holds counts: libass searches every font for one that
// holds it, anew for every picture, about 0.4 ms a glyph, and then draws nothing or a box. A
// line of such glyphs is read by nobody; 32 of them fit one moment.
constexpr qint64 kAssMissingGlyphCost = 256;
// Drawings the events shown at one moment may hold together, in play resolutions (each drawing's
// extent, glyph scale applied, across times down; a full-screen mask is 1): libass rasterises
// every drawing whole, and 200 different drawings of twice the screen at once took 780 MB at
// 640 x 360. Sixteen hold four of the largest drawings, or a stack of full-screen masks.
constexpr double kAssMomentScreens = 16.0;
// Bytes of script one source hands to libass, header and events: what a subtitle file at its
// size cap holds once 8-bit text is UTF-8. The rest is not read.
constexpr qint64 kAssScriptLimit = 64 * 1024 * 1024;
// Drawings (\p runs and \clip drawings) are rasterised whole, at their full size: an event whose
// drawing reaches past this many play resolutions from the origin, or spans more than this many
// once its glyph scale is applied, is dropped. A mask covers the screen once; a 30000-unit
// square in a 384 x 288 script took 2.4 GB.
constexpr double kAssDrawingReach = 4.0;
constexpr double kAssDrawingExtent = 2.0;
// Points of one drawing: a traced logo holds a few thousand.
constexpr int kAssDrawingPointLimit = 8192;
// A drawing scale (\pN divides coordinates by 2^(N-1)) past this shrinks the largest drawing
// libass holds to a few units, and past 31 libass's shift wraps around (\p33 draws as \p1).
constexpr int kAssDrawingScaleLimit = 16;

#endif // TAROSUBTITLELIMITS_H
