/*
 * Runs strider end to end. SDL_main parses the command line, resets the file system slots and
 * calls run. run mounts the RomFS and code.bin slots, then picks exactly one path: a save restore,
 * a sound listing, zone mode or a model view. Paths whose stages are not built end through
 * not_available. show_model loads the asset, orders textured draws, prints the report and, unless
 * --inspect is set, opens a window; window_run releases the window's platform objects on every
 * return from window_loop. The values returned by run become the process exit code, 0 for success
 * and 1 otherwise.
 */
#include "apps/strider/model_app.h"

#include "apps/strider/asset.h"
#include "apps/strider/options.h"
#include "apps/strider/render.h"
#include "apps/strider/resource.h"
#include "apps/strider/view.h"
#include "formats/limits.h"
#include "host/clock.h"
#include "host/fs.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Starts as "code.bin"; mounting --code-bin passes this buffer and its size to kr_fs_mount_file.
char g_code_name[strider_name_capacity] = "code.bin";
char g_load_name[strider_name_capacity] = "";
char g_save_name[strider_name_capacity] = "";

// Worked example: at a rate of 10,000,000 ticks per second, a counter of 25,000,000 gives 2 * 1e9
// + 5,000,000 * 1e9 / 1e7 = 2,500,000,000 ns.
std::uint64_t host_now_ns() {
    const std::uint64_t counter = SDL_GetPerformanceCounter();
    const std::uint64_t rate = SDL_GetPerformanceFrequency();
    // Whole seconds and the remainder separately, so the product cannot overflow.
    return counter / rate * 1000000000u + counter % rate * 1000000000u / rate;
}

namespace {

// Slot indices passed to every kr_fs call. slot_save is shared by --load and --save, but run
// returns before reaching --save whenever --load is given, so only one of them is mounted per run.
enum slot : int { slot_romfs = 0, slot_exefs = 1, slot_save = 2 };

// The usage text has two parts: a printf format that takes the program name, then a rest that is
// written verbatim.
void print_usage(std::FILE* stream, const char* program) {
    std::fprintf(stream, usage_format, program);
    std::fputs(usage_rest, stream);
}

// Mounts --romfs as a directory in slot 0 and --code-bin as a file in slot 1, each only when
// given. The first failure prints a message and returns 0, and a mount that already succeeded
// stays in place. With neither option the result is 1.
int mount_slots(const run_options& o) {
    if (o.romfs != nullptr && kr_fs_mount(slot_romfs, o.romfs, 0) != KR_FS_OK) {
        std::fprintf(stderr, "[strider] --romfs: invalid path\n");
        return 0;
    }
    if (o.code_bin != nullptr &&
        kr_fs_mount_file(slot_exefs, o.code_bin, 0, g_code_name, sizeof g_code_name) != KR_FS_OK) {
        std::fprintf(stderr, "[strider] --code-bin: invalid path\n");
        return 0;
    }
    return 1;
}

// Reads the whole file, within kr_sound_file_limit, only to prove it can be read, then frees it.
// Both paths return 0, so the run always exits with 1.
int list_sounds(const run_options& o) {
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    int r = kr_fs_read_all(slot_romfs, o.list_sounds, kr_sound_file_limit, &data, &size);
    if (r != KR_FS_OK) {
        std::fprintf(stderr, "[strider] --list-sounds: %s: %s\n", o.list_sounds,
                     kr_fs_result_string(r));
        return 0;
    }
    std::free(data);
    return not_available("Sound decoding (--list-sounds)");
}

// The platform objects of a windowed run, released in the fixed shutdown order.
struct window_run {
    render_buffers buffers;
    kr_raster raster{};
    SDL_Texture* frame = nullptr;
    SDL_Renderer* renderer = nullptr;
    SDL_Window* window = nullptr;
    // Set only after SDL_Init succeeds, so SDL_Quit runs only to pair with a successful init.
    bool sdl = false;

    // Releases in a fixed order: buffers, raster, texture, renderer, window, then SDL. The texture
    // goes before the renderer that made it and the renderer before its window. Each pointer is
    // released only if it was set, so an early return at any step of window_loop frees exactly
    // what was created.
    ~window_run() {
        buffers = render_buffers{};
        kr_raster_free(&raster);
        if (frame != nullptr) {
            SDL_DestroyTexture(frame);
        }
        if (renderer != nullptr) {
            SDL_DestroyRenderer(renderer);
        }
        if (window != nullptr) {
            SDL_DestroyWindow(window);
        }
        if (sdl) {
            SDL_Quit();
        }
    }
};

// Adapts host_now_ns to the clock's time-source signature; window_loop passes nullptr as the
// context, and it is ignored.
std::uint64_t now_source(void*) {
    return host_now_ns();
}

// Prints SDL's last error and returns 0, so a failing step can simply `return runtime_error();`.
int runtime_error() {
    std::fprintf(stderr, "[strider] Runtime: %s\n", SDL_GetError());
    return 0;
}

// Describes the preview mode on the startup line. The wording for a BCH preview applies only when
// bch_ready is set.
const char* mode_text(const run_options& o, const asset& a) {
    if (!o.textured) {
        return "wireframe";
    }
    return a.bch_ready
               ? "unlit BCH TEV-stage-0 software preview; layer/priority/resource draw order"
               : "unlit textured software preview; translucency/priority/resource draw "
                 "order";
}

// Picks the renderer in priority order: a ready BCH preview, then a textured record, then the
// wireframe. A non-null target asks the draw call to capture this frame to that file.
int draw_frame(const asset& a, const view& v, window_run& w, const char* target) {
    if (a.bch_ready) {
        return draw_bch_view(w.renderer, a, v, &w.buffers, &w.raster, &w.frame, target);
    }
    if (a.has_textured) {
        return draw_textured(w.renderer, a, v, &w.buffers, &w.raster, &w.frame, target);
    }
    return draw(w.renderer, a.wireframe, v, &w.buffers, target);
}

// Opens the window and runs frames until a quit, Escape, the frame count or a
// runtime error.
int window_loop(const run_options& o, const asset& a) {
    // Declared before SDL_Init so its destructor cleans up after every return below, including the
    // early ones.
    window_run w;
    if (SDL_Init(SDL_INIT_TIMER | SDL_INIT_VIDEO) != 0) {
        return 0;
    }
    w.sdl = true;
    const char* title =
        o.textured
            ? "Critter Vale unlit textured preview \u2014 arrows: orbit | +/-: zoom | R: "
              "reset | Esc: exit"
            : "Critter Vale wireframe \u2014 arrows: orbit | +/-: zoom | R: reset | Esc: exit";
    w.window = SDL_CreateWindow(title, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 960, 640,
                                SDL_WINDOW_RESIZABLE);
    if (w.window == nullptr) {
        return runtime_error();
    }
    // Tries an accelerated renderer with vsync unless --software is given. The software renderer
    // is used when that step is skipped or fails.
    if (!o.software) {
        w.renderer =
            SDL_CreateRenderer(w.window, -1, SDL_RENDERER_ACCELERATED | SDL_RENDERER_PRESENTVSYNC);
    }
    if (w.renderer == nullptr) {
        w.renderer = SDL_CreateRenderer(w.window, -1, SDL_RENDERER_SOFTWARE);
    }
    // Buffers are sized from the options and the asset. A failed allocation is reported through
    // SDL's error text, like a failed renderer.
    if (w.renderer == nullptr || !buffers_alloc(o, a, &w.buffers)) {
        return runtime_error();
    }
    if (o.sound != nullptr) {
        // Sound never stops a run.
        std::fputs("[strider] --sound: sound playback is not available yet (continuing "
                   "silently)\n",
                   stderr);
    }
    view v;
    view_init(&v, nullptr, 0);
    // The self-test runs before the loop. It sets an SDL error itself, so runtime_error has a
    // message to print.
    if (o.self_test_input && !input_test(&v)) {
        SDL_SetError("Input self-test failed");
        return runtime_error();
    }
    SDL_RendererInfo info{};
    if (SDL_GetRendererInfo(w.renderer, &info) != 0) {
        return runtime_error();
    }
    std::fprintf(stderr, "[strider] Video=%s renderer=%s; orthographic %s.\n",
                 SDL_GetCurrentVideoDriver(), info.name, mode_text(o, a));
    // The self-test pressed keys of its own; the run's pad starts afresh.
    kr_hid_init(&v.hid);
    kr_clock clock;
    // The second argument is nonzero exactly when --frames bounds the run.
    kr_clock_init(&clock, o.frames != 0, now_source, nullptr);

    std::uint32_t frames = 0;
    while (v.running) {
        drain_events(&v);
        if (!v.running) {
            break;
        }
        // When --frames bounds the run, the pad gets no held buttons; only an unbounded run reads
        // them from the keyboard.
        pad_frame(&v, o.frames == 0 ? held_buttons(&v) : 0);
        // capture_at defaults to 0, so the first frame is captured. The target stays null when
        // --capture-frame is absent, because capture_frame itself is null.
        const char* target = frames == o.capture_at ? o.capture_frame : nullptr;
        if (!draw_frame(a, v, w, target)) {
            return runtime_error();
        }
        ++frames;
        // frames counts the frames already drawn. For example, --frames 3 draws frames 0, 1 and 2,
        // then stops. With o.frames 0 the counter is at least 1 when compared, so the run ends
        // only on quit.
        if (frames == o.frames) {
            break;
        }
        // The wait is in nanoseconds and is rounded up to whole milliseconds: 1,500,000 ns becomes
        // (1,500,000 + 999,999) / 1,000,000 = 2 ms, so the delay never falls short.
        if (const std::uint64_t wait = kr_clock_end_frame(&clock); wait != 0) {
            SDL_Delay(static_cast<Uint32>((wait + 999999) / 1000000));
        }
    }
    std::fprintf(stderr, "[strider] Exit after %u frames.\n", frames);
    return 1;
}

// Loads the model, prints the report, and (unless --inspect) shows it in a window.
int show_model(const run_options& o) {
    // asset_free runs even when load fails partway, since the asset owns whatever was built before
    // the failure.
    asset a;
    bool ok = load(o, &a);
    // Draw ordering runs only after a successful load that produced a textured record.
    if (ok && a.has_textured) {
        textured_draw_order(&a);
    }
    ok = ok && print_report(o, a);
    if (ok && !o.inspect) {
        // Flushes the report so it reaches stdout before the window loop takes over.
        std::fflush(stdout);
        ok = window_loop(o, a);
    }
    asset_free(&a);
    return ok ? 1 : 0;
}

// Checks run in a fixed order: the mounts first, then --load, --list-sounds, the --save mount,
// --zone, and finally the model view. Each result here is already an exit code.
int run(const run_options& o) {
    if (!mount_slots(o)) {
        return 1;
    }
    if (o.load != nullptr) {
        if (kr_fs_mount_file(slot_save, o.load, 1, g_load_name, sizeof g_load_name) != KR_FS_OK) {
            std::fprintf(stderr, "[strider] --load: invalid path\n");
            return 1;
        }
        // The --load path gets as far as mounting the save file, then ends as not available, which
        // gives exit code 1.
        return not_available("Restoring a save (--load)") ? 0 : 1;
    }
    if (o.list_sounds != nullptr) {
        return list_sounds(o) ? 0 : 1;
    }
    if (o.save != nullptr &&
        kr_fs_mount_file(slot_save, o.save, 1, g_save_name, sizeof g_save_name) != KR_FS_OK) {
        std::fprintf(stderr, "[strider] --save: invalid path\n");
        return 1;
    }
    if (o.zone_mode) {
        return not_available("Zone mode (--zone)") ? 0 : 1;
    }
    return show_model(o) ? 0 : 1;
}

} // namespace

int SDL_main(int argc, char** argv) {
    run_options options{};
    // Any result other than PARSE_RUN prints the usage. --help goes to stdout with exit 0; a
    // rejection goes to stderr with exit 1.
    int parsed = parse(argc, argv, &options);
    if (parsed != PARSE_RUN) {
        // Falls back to "strider" when argv has no usable program name.
        const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "strider";
        print_usage(parsed == PARSE_HELP ? stdout : stderr, program);
        return parsed == PARSE_HELP ? 0 : 1;
    }
    // The slots are reset before run mounts anything into them.
    kr_fs_reset();
    return run(options);
}
