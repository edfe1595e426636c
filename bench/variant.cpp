// The time to build one variant's catalogue from its seed: every seed of a spread
// over the whole range built once, each timed on its own with the monotonic clock,
// after a warm-up pass; prints the median and the spread.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "variant/variant.h"

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    if (count < 1) {
        std::fprintf(stderr, "usage: bench-variant [SEEDS]\n");
        return 1;
    }
    // Seeds spread evenly from 1 to the largest.
    std::vector<std::uint64_t> seeds;
    for (int i = 0; i < count; ++i) seeds.push_back(1 + (max_seed - 1) / count * static_cast<std::uint64_t>(i));

    auto v = std::make_unique<variant_catalogue>();
    for (int i = 0; i < std::min(count, 200); ++i) build_variant(seeds[i], *v);

    std::vector<double> us;
    for (std::uint64_t seed : seeds) {
        auto start = std::chrono::steady_clock::now();
        build_variant(seed, *v);
        auto end = std::chrono::steady_clock::now();
        us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[static_cast<std::size_t>(q * (us.size() - 1))]; };
    double total = 0;
    for (double t : us) total += t;
    std::printf("seeds %d  median %.0f us  p25-p75 %.0f-%.0f us  p90 %.0f us  p99 %.0f us  max %.0f us  mean %.0f us\n",
                count, at(0.5), at(0.25), at(0.75), at(0.9), at(0.99), us.back(), total / count);
    return 0;
}
