// LZ10/LZ11 decoding speed against zlib's inflate and a plain copy of the same
// output, on mesh-like and text-like data. Every benchmark allocates its output
// each iteration, as the decoder must, and reports output bytes per second.
#include "bench/ratios.h"
#include "formats/lz.h"
#include "tests/support/lz_writer.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <zlib.h>

namespace {

using kr_test::byte_vec;

// 4 << 20 = 4,194,304 raw bytes per data set.
constexpr std::size_t sample_size = 4u << 20;

// One raw buffer and its three compressed forms; every decode benchmark must reproduce `raw`
// exactly.
struct data_set {
    std::string name;
    byte_vec raw;
    byte_vec lz10;
    byte_vec lz11;
    byte_vec deflated;
};

byte_vec deflate_bytes(const byte_vec& raw) {
    // `compressBound` gives the worst-case output size; `compress2` then updates `size` to the
    // real length, and `out` is shrunk to it.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    byte_vec out(size);
    if (compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()),
                  Z_DEFAULT_COMPRESSION) != Z_OK) {
        // On failure the result is empty, and `bench_inflate`'s check then skips that benchmark.
        return {};
    }
    out.resize(size);
    return out;
}

// Inflates into a new buffer of `size` bytes; null when the data does not fill it exactly.
std::uint8_t* inflate_bytes(const byte_vec& deflated, std::size_t size) {
    // The output is allocated here, inside the timed call, so inflate pays the same allocation as
    // the LZ decoder.
    auto* out = static_cast<std::uint8_t*>(std::malloc(size));
    if (out == nullptr) {
        return nullptr;
    }
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) {
        std::free(out);
        return nullptr;
    }
    // zlib declares `next_in` without const, hence the cast.
    zs.next_in = const_cast<Bytef*>(deflated.data());
    zs.avail_in = static_cast<uInt>(deflated.size());
    zs.next_out = out;
    // With exactly `size` bytes of room and `Z_FINISH`, a stream whose output is longer cannot
    // finish, and one whose output is shorter leaves `total_out` below `size`.
    zs.avail_out = static_cast<uInt>(size);
    const int rc = inflate(&zs, Z_FINISH);
    // Both conditions are needed: the stream must end, and the output must fill the buffer
    // exactly.
    const bool whole = rc == Z_STREAM_END && zs.total_out == size;
    inflateEnd(&zs);
    if (!whole) {
        std::free(out);
        return nullptr;
    }
    return out;
}

void set_rate(benchmark::State& state, const data_set& d) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(d.raw.size()));
}

void bench_memcpy(benchmark::State& state, const data_set* d) {
    for (auto _ : state) {
        // Allocating and freeing each iteration matches what the decoders pay for their output
        // buffers.
        auto* out = static_cast<std::uint8_t*>(std::malloc(d->raw.size()));
        if (out == nullptr) {
            state.SkipWithError("allocation failed");
            // After `SkipWithError` the loop is left, so no further iterations run.
            break;
        }
        std::memcpy(out, d->raw.data(), d->raw.size());
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
        std::free(out);
    }
    set_rate(state, *d);
}

void bench_inflate(benchmark::State& state, const data_set* d) {
    // The untimed check inflates once and compares the result byte for byte with `raw`.
    std::uint8_t* check = inflate_bytes(d->deflated, d->raw.size());
    const bool same = check != nullptr && std::memcmp(check, d->raw.data(), d->raw.size()) == 0;
    std::free(check);
    if (!same) {
        state.SkipWithError("inflate does not reproduce the data");
        return;
    }
    for (auto _ : state) {
        std::uint8_t* out = inflate_bytes(d->deflated, d->raw.size());
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
        std::free(out);
    }
    set_rate(state, *d);
}

// `stream` is either `d->lz10` or `d->lz11`, and both decode to `d->raw`. A return of 1 means
// success, and the output is released with `free`.
void bench_lz(benchmark::State& state, const data_set* d, const byte_vec* stream) {
    std::uint8_t* out = nullptr;
    std::size_t size = 0;
    // The error text is wanted only for the untimed check; timed calls pass a null buffer.
    char err[300];
    if (kr_lz_decode(stream->data(), stream->size(), d->raw.size(), &out, &size, err, sizeof err) !=
            1 ||
        size != d->raw.size() || std::memcmp(out, d->raw.data(), size) != 0) {
        std::free(out);
        state.SkipWithError("the decoder does not reproduce the data");
        return;
    }
    std::free(out);
    for (auto _ : state) {
        const int ok =
            kr_lz_decode(stream->data(), stream->size(), d->raw.size(), &out, &size, nullptr, 0);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
        std::free(out);
    }
    set_rate(state, *d);
}

// Compresses the raw bytes three ways once, at setup, and prints the sizes so the compression
// ratios appear next to the timings.
data_set make_set(std::string name, byte_vec raw) {
    data_set d;
    d.name = std::move(name);
    d.raw = std::move(raw);
    d.lz10 = kr_test::lz_compress(kr_test::lz_kind::lz10, d.raw);
    d.lz11 = kr_test::lz_compress(kr_test::lz_kind::lz11, d.raw);
    d.deflated = deflate_bytes(d.raw);
    std::printf("%s: %zu bytes; lz10 %zu, lz11 %zu, deflate %zu\n", d.name.c_str(), d.raw.size(),
                d.lz10.size(), d.lz11.size(), d.deflated.size());
    return d;
}

} // namespace

int main(int argc, char** argv) {
    // Kept alive until the benchmarks have run: they hold pointers into it.
    std::vector<data_set> sets;
    // Room for both sets up front, so the elements the registrations point to are never moved by a
    // reallocation.
    sets.reserve(2);
    sets.push_back(make_set("mesh", kr_test::lz_sample_mesh(sample_size, 0x5EED)));
    sets.push_back(make_set("text", kr_test::lz_sample_text(sample_size, 0x7E47)));

    std::vector<kr_bench_ratio> ratios;
    for (const data_set& d : sets) {
        const std::string& n = d.name;
        // Names take the form "kind/set"; the ratio entries below rebuild the same strings.
        benchmark::RegisterBenchmark(("memcpy/" + n).c_str(), bench_memcpy, &d);
        benchmark::RegisterBenchmark(("inflate/" + n).c_str(), bench_inflate, &d);
        benchmark::RegisterBenchmark(("lz10_decode/" + n).c_str(), bench_lz, &d, &d.lz10);
        benchmark::RegisterBenchmark(("lz11_decode/" + n).c_str(), bench_lz, &d, &d.lz11);
        // Three ratios per set: LZ11 against inflate and against memcpy, and LZ10 against inflate.
        ratios.push_back({"lz11_decode/" + n, "inflate/" + n});
        ratios.push_back({"lz11_decode/" + n, "memcpy/" + n});
        ratios.push_back({"lz10_decode/" + n, "inflate/" + n});
    }
    return kr_bench_main(argc, argv, ratios);
}
