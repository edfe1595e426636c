// Student's t quantile for the intervals of the groups and comparisons. The upper
// tail of t is half a regularized incomplete beta, worked out by its continued
// fraction; the quantile is found by bisection on that tail, which is monotone, so
// it cannot fail to converge for any degrees of freedom, whole or not.
#include <cmath>

#include "report/groups.h"

namespace {

// The continued fraction of the incomplete beta I_x(a, b) (modified Lentz), which
// converges quickly where x < (a + 1) / (a + b + 2).
double beta_fraction(double a, double b, double x) {
    const double tiny = 1e-300;
    auto guarded = [&](double v) { return std::fabs(v) < tiny ? tiny : v; };
    double c = 1;
    double d = 1 / guarded(1 - (a + b) * x / (a + 1));
    double h = d;
    for (int m = 1; m <= 100000; ++m) {
        const double twice = 2.0 * m;
        // The even step, then the odd one.
        double step = m * (b - m) * x / ((a + twice - 1) * (a + twice));
        d = 1 / guarded(1 + step * d);
        c = guarded(1 + step / c);
        h *= d * c;
        step = -(a + m) * (a + b + m) * x / ((a + twice) * (a + twice + 1));
        d = 1 / guarded(1 + step * d);
        c = guarded(1 + step / c);
        const double change = d * c;
        h *= change;
        if (std::fabs(change - 1) < 1e-16) break;
    }
    return h;
}

// I_x(a, b), with x's complement y and their logarithms given apart so that
// nothing is lost where x lies near 0 or near 1.
double incomplete_beta(double a, double b, double x, double y, double log_x, double log_y) {
    const double front = std::exp(std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + a * log_x + b * log_y);
    if (x < (a + 1) / (a + b + 2)) return front * beta_fraction(a, b, x) / a;
    return 1 - front * beta_fraction(b, a, y) / b;
}

// P(T > t) for t >= 0: I_x(df/2, 1/2) / 2 with x = df / (df + t^2).
double upper_tail(double t, double df) {
    if (t == 0) return 0.5;
    const double t2 = t * t;
    const double x = df / (df + t2);
    const double y = t2 / (df + t2);
    return incomplete_beta(df / 2, 0.5, x, y, -std::log1p(t2 / df), std::log(y)) / 2;
}

}  // namespace

double student_t_quantile(double p, double df) {
    if (p == 0.5) return 0;
    if (p < 0.5) return -student_t_quantile(1 - p, df);
    const double tail = 1 - p;
    // Bracket the quantile, then halve the bracket until it cannot narrow.
    double low = 0, high = 1;
    while (upper_tail(high, df) > tail && high < 1e300) {
        low = high;
        high *= 2;
    }
    for (;;) {
        const double mid = low + (high - low) / 2;
        if (mid <= low || mid >= high) return mid;
        (upper_tail(mid, df) > tail ? low : high) = mid;
    }
}
