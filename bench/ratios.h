// Speed on these shared machines is judged only as a ratio to a baseline measured
// in the same run. Benchmarks report bytes per second; this main runs them and
// then prints each requested ratio of two benchmarks' rates.
#pragma once

#include <string>
#include <vector>

struct kr_bench_ratio {
    std::string numerator;   // full benchmark name, e.g. "lz11_decode/mesh"
    std::string denominator; // e.g. "inflate/mesh"
};

// Runs the registered benchmarks (command-line flags as for any Google Benchmark
// program), then prints "ratio <numerator> / <denominator> = <x>" for each pair
// whose two rates were measured. Returns the process exit status.
int kr_bench_main(int argc, char** argv, const std::vector<kr_bench_ratio>& ratios);
