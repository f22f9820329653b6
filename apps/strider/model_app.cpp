#include "apps/strider/model_app.h"

#include "apps/strider/options.h"
#include "apps/strider/resource.h"
#include "formats/limits.h"
#include "host/fs.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

char g_code_name[strider_name_capacity] = "code.bin";
char g_load_name[strider_name_capacity] = "";
char g_save_name[strider_name_capacity] = "";

namespace {

enum slot : int { slot_romfs = 0, slot_exefs = 1, slot_save = 2 };

void print_usage(std::FILE* stream, const char* program) {
    std::fprintf(stream, usage_format, program);
    std::fputs(usage_rest, stream);
}

// A mode whose parts are not built yet ends the run plainly instead of pretending.
int not_available(const char* what) {
    std::fprintf(stderr, "[strider] %s is not available yet.\n", what);
    return 0;
}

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

// The model decoders are not built yet: the run reads and reports the model's
// resource, then stops.
int load_model(const run_options& o) {
    if (o.demo) {
        return not_available("The built-in demo model (--demo)");
    }
    resource res{};
    if (!read_resource(o.archive, o.entry, o.subentry, o.has_section, o.section, "model", &res)) {
        return 0;
    }
    print_resource("", o.archive, o.entry, o.subentry, o.model, o.has_section, o.section, &res);
    bool bch = res.size >= 4 && res.data[0] == 'B' && res.data[1] == 'C' && res.data[2] == 'H' &&
               res.data[3] == 0;
    resource_free(&res);
    return not_available(bch ? "BCH model decoding" : "CGFX model decoding");
}

int run(const run_options& o) {
    if (!mount_slots(o)) {
        return 1;
    }
    if (o.load != nullptr) {
        if (kr_fs_mount_file(slot_save, o.load, 1, g_load_name, sizeof g_load_name) != KR_FS_OK) {
            std::fprintf(stderr, "[strider] --load: invalid path\n");
            return 1;
        }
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
    return load_model(o) ? 0 : 1;
}

} // namespace

int SDL_main(int argc, char** argv) {
    run_options options{};
    int parsed = parse(argc, argv, &options);
    if (parsed != PARSE_RUN) {
        const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "strider";
        print_usage(parsed == PARSE_HELP ? stdout : stderr, program);
        return parsed == PARSE_HELP ? 0 : 1;
    }
    kr_fs_reset();
    return run(options);
}
