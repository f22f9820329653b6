/*
 * Runs the registered benchmarks through a console reporter that also keeps each benchmark's
 * bytes_per_second counter by run name. It then looks up both rates of every requested pair and
 * prints their quotient. The rates are read only after RunSpecifiedBenchmarks returns, so the map
 * is complete by then.
 */
#include "bench/ratios.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <map>

namespace {

// Console output as usual, plus the bytes-per-second rate of every benchmark.
// With repetitions the median aggregate wins over the single runs.
class rate_reporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end()) {
                continue;
            }
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !median) {
                continue;
            }
            std::string name = run.run_name.str();
            // Single runs overwrite each other until a median for that name arrives, and after
            // that only the median stands. Mean and the other aggregates were already skipped
            // above.
            if (median || medians_.count(name) == 0) {
                rates_[name] = it->second.value;
            }
            if (median) {
                medians_[name] = true;
            }
        }
    }

    const std::map<std::string, double>& rates() const { return rates_; }

  private:
    std::map<std::string, double> rates_;
    std::map<std::string, bool> medians_;
};

} // namespace

int kr_bench_main(int argc, char** argv, const std::vector<kr_bench_ratio>& ratios) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    rate_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto& rates = reporter.rates();
    for (const auto& r : ratios) {
        auto num = rates.find(r.numerator);
        auto den = rates.find(r.denominator);
        // A pair with a missing rate, or with a zero or negative denominator, is skipped silently,
        // which also keeps the division defined.
        if (num == rates.end() || den == rates.end() || den->second <= 0) {
            continue;
        }
        std::printf("ratio %s / %s = %.2f\n", r.numerator.c_str(), r.denominator.c_str(),
                    num->second / den->second);
    }
    return 0;
}
