// Texture payload decoding speed on a 1024 x 1024 generated image in RGBA8, RGB565
// and ETC1, each against baselines measured in the same run: a copy of the
// decoded byte count into a new buffer, and (for RGBA8 and RGB565) a plain loop
// that converts the same texels from an un-tiled, row-major buffer with no checks.
// Every benchmark reports decoded (RGBA8) bytes per second.
#include "bench/ratios.h"
#include "formats/texture.h"
#include "tests/support/texture_writer.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using namespace kr_test;

constexpr std::uint32_t side = 1024;
// 4,194,304 bytes: four RGBA8 bytes for each of the 1,048,576 texels.
constexpr std::size_t decoded_bytes = std::size_t{side} * side * 4;

// Built once in main and handed to every benchmark by pointer, so it has to live until
// kr_bench_main returns.
struct sample {
    rgba_image image;
    byte_vec rgba8, rgb565, etc1;         // tiled payloads
    byte_vec linear_rgba8, linear_rgb565; // the same texels row by row
};

sample make_sample() {
    sample s;
    s.image = sample_image(side, side, 1);
    s.rgba8 = texture_payload(kr_texture_rgba8, side, side, s.image);
    s.rgb565 = texture_payload(kr_texture_rgb565, side, side, s.image);
    s.etc1 = texture_payload(kr_texture_etc1, side, side, s.image);
    // Walks the generated image four bytes per texel. The linear RGBA8 copy stores each texel's
    // bytes reversed, and bench_plain_rgba8 reverses them back. The RGB565 copy packs the top 5, 6
    // and 5 bits of the first three bytes, low byte first. For bytes 255, 128, 0 the packed value
    // is 31 << 11 | 32 << 5 | 0 = 0xFC00, stored as 0x00, 0xFC.
    for (std::size_t i = 0; i < s.image.pixels.size(); i += 4) {
        const std::uint8_t* p = &s.image.pixels[i];
        s.linear_rgba8.insert(s.linear_rgba8.end(), {p[3], p[2], p[1], p[0]});
        const unsigned v = (p[0] >> 3) << 11 | (p[1] >> 2) << 5 | p[2] >> 3;
        s.linear_rgb565.insert(s.linear_rgb565.end(), {static_cast<std::uint8_t>(v & 0xFF),
                                                       static_cast<std::uint8_t>(v >> 8)});
    }
    return s;
}

// The rate is always the decoded byte count per iteration, never the payload size, so payloads of
// different sizes are measured on the same scale as the baselines.
void set_rate(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(decoded_bytes));
}

void bench_memcpy(benchmark::State& state, const sample* s) {
    for (auto _ : state) {
        std::vector<std::uint8_t> copy(decoded_bytes);
        std::memcpy(copy.data(), s->linear_rgba8.data(), decoded_bytes);
        // DoNotOptimize and ClobberMemory keep the compiler from treating the copy as dead and
        // removing it.
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    set_rate(state);
}

void bench_plain_rgba8(benchmark::State& state, const sample* s) {
    for (auto _ : state) {
        std::vector<std::uint8_t> out(decoded_bytes);
        const std::uint8_t* in = s->linear_rgba8.data();
        for (std::size_t i = 0; i < decoded_bytes; i += 4) {
            out[i] = in[i + 3];
            out[i + 1] = in[i + 2];
            out[i + 2] = in[i + 1];
            out[i + 3] = in[i];
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    set_rate(state);
}

void bench_plain_rgb565(benchmark::State& state, const sample* s) {
    for (auto _ : state) {
        std::vector<std::uint8_t> out(decoded_bytes);
        const std::uint8_t* in = s->linear_rgb565.data();
        for (std::size_t t = 0; t < std::size_t{side} * side; ++t) {
            const unsigned v = in[t * 2] | in[t * 2 + 1] << 8;
            const unsigned r = v >> 11, g = v >> 5 & 63, b = v & 31;
            // Widening repeats the top bits in the low bits, so 0 maps to 0 and the maximum maps
            // to 255. For example, r = 31 gives 248 | 7 = 255, and g = 63 gives 252 | 3 = 255.
            // Alpha is always opaque.
            out[t * 4] = static_cast<std::uint8_t>(r << 3 | r >> 2);
            out[t * 4 + 1] = static_cast<std::uint8_t>(g << 2 | g >> 4);
            out[t * 4 + 2] = static_cast<std::uint8_t>(b << 3 | b >> 2);
            out[t * 4 + 3] = 255;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    set_rate(state);
}

void bench_decode(benchmark::State& state, const byte_vec* payload, std::uint32_t format) {
    kr_texture t;
    // Decoding once before timing turns a payload that fails into a reported error, rather than
    // timing the failure path.
    if (kr_texture_decode_payload(payload->data(), payload->size(), side, side, side, side, format,
                                  &t) != kr_texture_ok) {
        state.SkipWithError("the sample payload does not decode");
        return;
    }
    for (auto _ : state) {
        const int rc = kr_texture_decode_payload(payload->data(), payload->size(), side, side, side,
                                                 side, format, &t);
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(t.pixels.data());
        // Each iteration frees the texture it decoded, so the next decode starts from a freed
        // kr_texture.
        kr_texture_free(&t);
    }
    set_rate(state);
}

} // namespace

int main(int argc, char** argv) {
    const sample s = make_sample();
    std::printf("image: %u x %u, %zu decoded bytes\n", side, side, decoded_bytes);
    benchmark::RegisterBenchmark("memcpy", bench_memcpy, &s);
    benchmark::RegisterBenchmark("plain_rgba8", bench_plain_rgba8, &s);
    benchmark::RegisterBenchmark("plain_rgb565", bench_plain_rgb565, &s);
    benchmark::RegisterBenchmark("decode_rgba8", bench_decode, &s.rgba8, kr_texture_rgba8);
    benchmark::RegisterBenchmark("decode_rgb565", bench_decode, &s.rgb565, kr_texture_rgb565);
    benchmark::RegisterBenchmark("decode_etc1", bench_decode, &s.etc1, kr_texture_etc1);
    // ETC1 is compared only with memcpy, as there is no plain conversion loop for it.
    return kr_bench_main(argc, argv,
                         {{"decode_rgba8", "memcpy"},
                          {"decode_rgba8", "plain_rgba8"},
                          {"decode_rgb565", "memcpy"},
                          {"decode_rgb565", "plain_rgb565"},
                          {"decode_etc1", "memcpy"}});
}
