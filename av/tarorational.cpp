/*
 * Does the fraction's arithmetic through libavutil, with its own reduction and equality test.
 */
#include "av/tarorational.h"

extern "C" {
#include <libavutil/mathematics.h>
}

#include <cstdlib>

TaroRational::TaroRational(double value)
    : TaroRational(av_d2q(value, 2147483647))
{
}

TaroRational TaroRational::operator*(const TaroRational &other) const
{
    return av_mul_q(*this, other);
}

TaroRational TaroRational::operator/(const TaroRational &other) const
{
    return av_div_q(*this, other);
}

TaroRational TaroRational::reduce() const
{
    const int64_t divisor = av_gcd(std::llabs(int64_t(num)), std::llabs(int64_t(den)));
    int64_t n = num;
    int64_t d = den;
    // The divisor is 0 only for 0/0, which stays as it is. 6/-4 becomes 3/-2, then -3/2.
    if (divisor) {
        n /= divisor;
        d /= divisor;
    }
    if (d < 0) {
        n = -n;
        d = -d;
    }
    return TaroRational(int(n), int(d));
}

bool TaroRational::operator==(const TaroRational &other) const
{
    // 64-bit products can't overflow from int terms; 1/2 and 2/4 both give 4.
    const int64_t left = int64_t(num) * other.den;
    const int64_t right = int64_t(other.num) * den;
    if (left != right)
        return false;
    if (den != 0 && other.den != 0)
        return true;
    // With zero denominators the signs decide: 1/0 equals 5/0, but not -1/0 or 0/0.
    return num != 0 && other.num != 0 && (num > 0) == (other.num > 0);
}

bool TaroRational::operator>(const TaroRational &other) const
{
    return av_cmp_q(*this, other) == 1;
}
