/*
 * Maps a requested bandwidth to a row of a constant table by a linear search from the top.
 */
#include "media/tarobandwidthprofile.h"

namespace {

// Keep the rows in falling order: the search takes the first that fits. The zero row must stay
// last, as it stops the loop.
const TaroBandwidthProfile kLadder[] = {
    { 10240000, 9988000, 30.0, 1920, 1080, 192000, 2, 48000, 0 },
    { 9216000, 8964000, 30.0, 1920, 1080, 192000, 2, 48000, 0 },
    { 8192000, 7940000, 30.0, 1920, 1080, 192000, 2, 48000, 0 },
    { 7168000, 6916000, 30.0, 1760, 1080, 192000, 2, 48000, 0 },
    { 6144000, 5892000, 30.0, 1600, 1080, 192000, 2, 48000, 0 },
    { 5120000, 4848000, 30.0, 1440, 1080, 192000, 2, 48000, 0 },
    { 4096000, 3824000, 30.0, 1280, 960, 192000, 2, 48000, 0 },
    { 3072000, 2800000, 30.0, 1094, 820, 192000, 2, 48000, 0 },
    { 2560000, 2288000, 30.0, 988, 740, 192000, 2, 48000, 0 },
    { 2048000, 1792000, 30.0, 874, 656, 176000, 2, 48000, 0 },
    { 1536000, 1296000, 30.0, 744, 558, 160000, 2, 48000, 0 },
    { 1280000, 1056000, 30.0, 672, 504, 144000, 2, 48000, 0 },
    { 1024000, 826000, 30.0, 594, 444, 128000, 2, 48000, 0 },
    { 896000, 740000, 30.0, 562, 420, 96000, 2, 48000, 0 },
    { 768000, 612000, 30.0, 510, 382, 96000, 2, 48000, 0 },
    { 640000, 500000, 30.0, 462, 346, 80000, 2, 48000, 0 },
    { 512000, 380000, 30.0, 400, 300, 80000, 2, 44100, 0 },
    { 384000, 274000, 30.0, 342, 256, 64000, 2, 44100, 0 },
    { 256000, 156000, 30.0, 258, 194, 64000, 2, 44100, 0 },
    { 128000, 74000, 30.0, 178, 132, 32000, 1, 44100, 0 },
    { 0, 0, 0.0, 0, 0, 0, 0, 0, 0 },
};

// Leaves out the zero row: 21 entries give 20.
const int kRowCount = int(sizeof(kLadder) / sizeof(kLadder[0])) - 1;

} // namespace

const TaroBandwidthProfile *TaroBandwidthProfile::ladder()
{
    return kLadder;
}

int TaroBandwidthProfile::rowCount()
{
    return kRowCount;
}

int TaroBandwidthProfile::rowFor(int bandwidth)
{
    if (bandwidth > kLadder[0].bandwidth - 1)
        return 0;
    // A request of 3000000 passes the 3072000 row and stops at 2560000, row 8. The zero row ends
    // the loop before it is compared, so a request of 0 can't match it.
    for (int row = 0; kLadder[row].bandwidth != 0; ++row) {
        if (kLadder[row].bandwidth <= bandwidth)
            return row;
    }
    // Below the smallest rate, such as 100000, the answer is row 19 with 128000, more than was
    // asked for.
    return kRowCount - 1;
}

const TaroBandwidthProfile &TaroBandwidthProfile::profileFor(int bandwidth)
{
    return kLadder[rowFor(bandwidth)];
}
