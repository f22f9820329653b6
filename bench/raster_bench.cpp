// Rasterizer speed on a 400 x 240 image whose colour and depth are cleared every
// frame, as the renderer does:
//   a: 200 large textured, depth-tested triangles;
//   b: 20,000 small textured triangles;
//   c: b through a shading function that mixes the texel with the vertex colour;
// each in one row band on the calling thread and in two bands: the second band on
// a thread started for the frame, as the renderer starts its band threads, and
// ("persistent") on a thread kept for the whole run and woken by a semaphore.
// plain_loop/a writes the same number of pixels (colour and depth) as a draws,
// with nothing else to do: the ratio to it shows the per-pixel overhead.
//
// Every benchmark reports frames/s and pixels/s (covered pixels: the pixel centres
// inside the triangles, clipped to the image, hidden or not). The ratio machinery
// compares "bytes" per second, so each benchmark counts one byte per covered pixel.
#include "bench/ratios.h"
#include "gpu/raster.h"
#include "host/thread_sdl.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t width = 400;
constexpr std::uint32_t height = 240;
constexpr std::uint8_t background[4] = {0x16, 0x1B, 0x24, 0xFF};

struct scene {
    std::string name;
    std::vector<kr_raster_vertex> vertices; // three per triangle
    bool shaded;
    std::uint64_t covered; // covered pixels per frame
};

struct texture {
    std::uint32_t w = 64, h = 64;
    std::vector<std::uint8_t> px;
};

texture make_texture() {
    texture t;
    t.px.resize(t.w * t.h * 4);
    for (std::uint32_t y = 0; y < t.h; ++y) {
        for (std::uint32_t x = 0; x < t.w; ++x) {
            std::uint8_t* p = &t.px[(y * t.w + x) * 4];
            const bool check = ((x / 8) ^ (y / 8)) & 1;
            p[0] = static_cast<std::uint8_t>(x * 4);
            p[1] = static_cast<std::uint8_t>(y * 4);
            p[2] = check ? 220 : 40;
            p[3] = 255;
        }
    }
    return t;
}

const texture g_texture = make_texture();
const kr_raster_image g_image{g_texture.w, g_texture.h, g_texture.px.data(), g_texture.px.size()};
const kr_raster_sampler g_sampler{KR_RASTER_WRAP_REPEAT, KR_RASTER_WRAP_REPEAT,
                                  KR_RASTER_FILTER_LINEAR};

void mix_shade(void*, double u, double v, const double colour[4], double out[4]) {
    double t[4];
    kr_raster_sample(&g_image, &g_sampler, u, v, t);
    for (int c = 0; c < 4; ++c) {
        out[c] = t[c] * 0.75 + colour[c] * 0.25;
    }
}

void count_shade(void* user, double, double, const double*, double out[4]) {
    ++*static_cast<std::uint64_t*>(user);
    out[0] = out[1] = out[2] = out[3] = 1.0;
}

// Triangles of about `size` pixels across, centred anywhere on the image.
std::vector<kr_raster_vertex> make_triangles(int count, double size, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<kr_raster_vertex> out;
    out.reserve(count * 3);
    for (int n = 0; n < count; ++n) {
        const double cx = unit(rng) * width;
        const double cy = unit(rng) * height;
        const double z = unit(rng);
        for (int k = 0; k < 3; ++k) {
            kr_raster_vertex v{};
            v.x = cx + (unit(rng) - 0.5) * size;
            v.y = cy + (unit(rng) - 0.5) * size;
            v.z = z + unit(rng) * 0.1;
            v.u = v.x / 64.0;
            v.v = v.y / 64.0;
            v.r = 0.5 + unit(rng) * 0.5;
            v.g = 0.5 + unit(rng) * 0.5;
            v.b = 0.5 + unit(rng) * 0.5;
            v.a = 1.0;
            out.push_back(v);
        }
    }
    return out;
}

std::uint64_t count_covered(const std::vector<kr_raster_vertex>& vertices) {
    kr_raster r{};
    std::uint64_t covered = 0;
    if (kr_raster_create(width, height, &r) != 0) {
        return 0;
    }
    kr_raster_state s;
    kr_raster_default_state(&s);
    // Without the depth test every covered pixel reaches the shading function.
    s.depth_test = 0;
    if (kr_raster_clear(&r, background, INFINITY) != 0) {
        kr_raster_free(&r);
        return 0;
    }
    for (std::size_t i = 0; i + 2 < vertices.size(); i += 3) {
        if (kr_raster_draw_shaded(&r, &vertices[i], count_shade, &covered, &s) != 0) {
            covered = 0;
            break;
        }
    }
    kr_raster_free(&r);
    return covered;
}

scene make_scene(std::string name, int count, double size, std::uint32_t seed, bool shaded) {
    scene sc{std::move(name), make_triangles(count, size, seed), shaded, 0};
    sc.covered = count_covered(sc.vertices);
    std::printf("%s: %zu triangles, %llu covered pixels per frame\n", sc.name.c_str(),
                sc.vertices.size() / 3, static_cast<unsigned long long>(sc.covered));
    return sc;
}

// Each band's record gets its own cache line: every draw updates the record's
// budget, and records sharing a line would stall each other at every triangle.
struct alignas(64) band_job {
    const scene* sc;
    kr_raster raster;
    int result;
};

int draw_band(void* arg) {
    auto* job = static_cast<band_job*>(arg);
    kr_raster_state s;
    kr_raster_default_state(&s);
    const std::vector<kr_raster_vertex>& v = job->sc->vertices;
    job->result = 0;
    for (std::size_t i = 0; i + 2 < v.size() && job->result == 0; i += 3) {
        job->result = job->sc->shaded
                          ? kr_raster_draw_shaded(&job->raster, &v[i], mix_shade, nullptr, &s)
                          : kr_raster_draw(&job->raster, &v[i], &g_image, &g_sampler, &s);
    }
    return 0;
}

// One frame: clear, then draw in `bands` row bands, band 0 on this thread.
bool frame(const scene& sc, kr_raster& target, std::uint32_t bands) {
    if (kr_raster_clear(&target, background, INFINITY) != 0) {
        return false;
    }
    band_job jobs[8];
    kr_thread* threads[8] = {};
    for (std::uint32_t k = 0; k < bands; ++k) {
        jobs[k] = {&sc, target, -1};
        jobs[k].raster.row_begin = k * target.height / bands;
        jobs[k].raster.row_end = (k + 1) * target.height / bands;
    }
    bool ok = true;
    for (std::uint32_t k = 1; k < bands; ++k) {
        threads[k] = kr_thread_create(draw_band, &jobs[k], "band", 0, -2);
        ok = ok && threads[k] != nullptr;
    }
    draw_band(&jobs[0]);
    for (std::uint32_t k = 1; k < bands; ++k) {
        ok = kr_thread_join(threads[k]) == 0 && ok;
    }
    for (std::uint32_t k = 0; k < bands; ++k) {
        ok = ok && jobs[k].result == 0;
    }
    return ok;
}

// Band threads kept for a whole benchmark instead of started every frame: each
// waits for its frame on its own semaphore and reports on a shared one. This
// shows what starting threads per frame costs.
struct crew {
    std::uint32_t bands = 0;
    band_job jobs[8];
    kr_thread* threads[8] = {};
    kr_semaphore* go[8] = {};
    kr_semaphore* done = nullptr;
    bool quit = false; // written before `go` is released, read after it is acquired
};

struct crew_seat {
    crew* c;
    std::uint32_t k;
};

int crew_worker(void* arg) {
    const auto* seat = static_cast<crew_seat*>(arg);
    for (;;) {
        kr_semaphore_acquire(seat->c->go[seat->k]);
        if (seat->c->quit) {
            return 0;
        }
        draw_band(&seat->c->jobs[seat->k]);
        if (kr_semaphore_release(seat->c->done, 1) != 1) {
            return 1;
        }
    }
}

// Starts bands - 1 workers; false (with everything released) when any part fails.
bool crew_start(crew& c, crew_seat* seats, std::uint32_t bands) {
    c.bands = bands;
    c.done = kr_semaphore_create(0, bands);
    bool ok = c.done != nullptr;
    for (std::uint32_t k = 1; k < bands && ok; ++k) {
        seats[k] = {&c, k};
        c.go[k] = kr_semaphore_create(0, 1);
        c.threads[k] =
            c.go[k] != nullptr ? kr_thread_create(crew_worker, &seats[k], "band", 0, -2) : nullptr;
        ok = c.threads[k] != nullptr;
    }
    return ok;
}

void crew_stop(crew& c) {
    c.quit = true;
    for (std::uint32_t k = 1; k < c.bands; ++k) {
        if (c.threads[k] != nullptr && kr_semaphore_release(c.go[k], 1) == 1) {
            kr_thread_join(c.threads[k]);
        }
        kr_semaphore_destroy(c.go[k]);
    }
    kr_semaphore_destroy(c.done);
}

bool crew_frame(const scene& sc, kr_raster& target, crew& c) {
    if (kr_raster_clear(&target, background, INFINITY) != 0) {
        return false;
    }
    for (std::uint32_t k = 0; k < c.bands; ++k) {
        c.jobs[k] = {&sc, target, -1};
        c.jobs[k].raster.row_begin = k * target.height / c.bands;
        c.jobs[k].raster.row_end = (k + 1) * target.height / c.bands;
    }
    for (std::uint32_t k = 1; k < c.bands; ++k) {
        if (kr_semaphore_release(c.go[k], 1) != 1) {
            return false;
        }
    }
    draw_band(&c.jobs[0]);
    for (std::uint32_t k = 1; k < c.bands; ++k) {
        kr_semaphore_acquire(c.done);
    }
    bool ok = true;
    for (std::uint32_t k = 0; k < c.bands; ++k) {
        ok = ok && c.jobs[k].result == 0;
    }
    return ok;
}

void set_rates(benchmark::State& state, std::uint64_t pixels_per_frame) {
    const auto frames = static_cast<double>(state.iterations());
    state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.counters["pixels/s"] = benchmark::Counter(frames * static_cast<double>(pixels_per_frame),
                                                    benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(pixels_per_frame));
}

void bench_raster(benchmark::State& state, const scene* sc, std::uint32_t bands, bool persistent) {
    kr_raster one{}, many{};
    crew c;
    crew_seat seats[8];
    if (sc->covered == 0 || kr_raster_create(width, height, &one) != 0 ||
        kr_raster_create(width, height, &many) != 0 ||
        (persistent && !crew_start(c, seats, bands))) {
        crew_stop(c);
        kr_raster_free(&one);
        kr_raster_free(&many);
        state.SkipWithError("setup failed");
        return;
    }
    auto draw_frame = [&] {
        return persistent ? crew_frame(*sc, many, c) : frame(*sc, many, bands);
    };
    // The banded frame must match the single-band one before it is timed.
    const bool same = frame(*sc, one, 1) && draw_frame() &&
                      std::memcmp(one.colour, many.colour, width * height * 4) == 0 &&
                      std::memcmp(one.depth, many.depth, width * height * sizeof(double)) == 0;
    kr_raster_free(&one);
    if (!same) {
        crew_stop(c);
        kr_raster_free(&many);
        state.SkipWithError("banded frame differs from the single-band frame");
        return;
    }
    for (auto _ : state) {
        const bool ok = draw_frame();
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(many.colour);
        benchmark::ClobberMemory();
    }
    crew_stop(c);
    kr_raster_free(&many);
    set_rates(state, sc->covered);
}

// Writes `pixels` colour and depth values, row after row, wrapping over the image.
void bench_plain_loop(benchmark::State& state, const scene* sc) {
    kr_raster r{};
    if (kr_raster_create(width, height, &r) != 0) {
        state.SkipWithError("setup failed");
        return;
    }
    const std::size_t image = std::size_t{width} * height;
    for (auto _ : state) {
        if (kr_raster_clear(&r, background, INFINITY) != 0) {
            state.SkipWithError("clear failed");
            break;
        }
        std::size_t i = 0;
        for (std::uint64_t n = 0; n < sc->covered; ++n) {
            std::uint8_t* p = r.colour + i * 4;
            p[0] = static_cast<std::uint8_t>(n);
            p[1] = static_cast<std::uint8_t>(n >> 8);
            p[2] = 0x80;
            p[3] = 0xFF;
            r.depth[i] = static_cast<double>(n);
            i = i + 1 == image ? 0 : i + 1;
        }
        benchmark::DoNotOptimize(r.colour);
        benchmark::DoNotOptimize(r.depth);
        benchmark::ClobberMemory();
    }
    kr_raster_free(&r);
    set_rates(state, sc->covered);
}

} // namespace

int main(int argc, char** argv) {
    // Kept alive until the benchmarks have run: they hold pointers into it.
    std::vector<scene> scenes;
    scenes.reserve(3);
    scenes.push_back(make_scene("a", 200, 200.0, 0xA11, false));
    scenes.push_back(make_scene("b", 20000, 8.0, 0xB22, false));
    scenes.push_back(make_scene("c", 20000, 8.0, 0xB22, true));

    std::vector<kr_bench_ratio> ratios;
    for (const scene& sc : scenes) {
        const std::string base = "raster/" + sc.name + "/bands:";
        const struct {
            std::string name;
            std::uint32_t bands;
            bool persistent;
        } runs[] = {
            {base + "1", 1, false}, {base + "2", 2, false}, {base + "2/persistent", 2, true}};
        for (const auto& run : runs) {
            benchmark::RegisterBenchmark(run.name.c_str(), bench_raster, &sc, run.bands,
                                         run.persistent)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
        ratios.push_back({base + "2/real_time", base + "1/real_time"});
        ratios.push_back({base + "2/persistent/real_time", base + "1/real_time"});
    }
    benchmark::RegisterBenchmark("plain_loop/a", bench_plain_loop, &scenes[0])
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    ratios.push_back({"raster/a/bands:1/real_time", "plain_loop/a/real_time"});
    return kr_bench_main(argc, argv, ratios);
}
