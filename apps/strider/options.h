// strider's command line: the run configuration record, its parser and the
// usage text.
//
// The record is also the load request of the model loader: the player,
// character and battle-model loaders copy it and change fields, which is why it
// carries a few fields that the command line never sets (nested, quiet,
// run_motion, has_run_motion, skeleton_fallback, honor_visibility).
//
// Text fields point into the process's argument vector; nothing is copied.
// Each has_* marker says that the numeric field of the same name was given.
#pragma once

#include <cstdint>

struct run_options {
    const char* romfs;
    const char* archive;
    const char* capture_frame;
    const char* texture_archive;
    const char* environment_archive;
    std::uint32_t environment_entry;
    std::uint32_t environment_subentry;
    std::uint32_t environment_section;
    std::uint32_t scene;
    std::int32_t has_environment_entry;
    std::int32_t has_environment_subentry;
    std::int32_t has_environment_section;
    std::int32_t has_scene;
    std::int32_t lighting; // 0 not given, 1 day, 2 night
    std::int32_t walk;
    std::int32_t skinned;
    std::int32_t nested;
    const char* steps;
    const char* player_archive;
    std::uint32_t player_entry;
    std::uint32_t player_section;
    std::int32_t has_player_entry;
    std::int32_t has_player_section;
    std::uint32_t motion_section;
    std::uint32_t motion;
    std::uint32_t motion_frame;
    std::uint32_t walk_motion;
    std::int32_t has_motion_section;
    std::int32_t has_motion;
    std::int32_t has_motion_frame;
    std::int32_t has_walk_motion;
    std::uint32_t motion_entry;
    std::int32_t has_motion_entry;
    std::uint32_t zone;
    std::uint32_t arrive;
    std::uint32_t run_motion;
    std::uint32_t capture_at;
    std::uint32_t threads; // 0: the processor count decides
    std::int32_t zone_mode;
    std::int32_t has_arrive;
    std::int32_t quiet;
    std::int32_t has_run_motion;
    std::int32_t has_capture_at;
    std::uint32_t partner;
    std::uint32_t partner_level;
    std::uint32_t seed;
    std::uint32_t encounter_rate;
    std::uint32_t balls;
    std::int32_t has_partner;
    std::int32_t has_partner_level;
    std::int32_t has_seed;
    std::int32_t has_encounter_rate;
    std::int32_t has_balls;
    const char* code_bin;
    const char* save;
    const char* load;
    std::int32_t vertex_shader;
    std::int32_t no_vertex_shader;
    std::int32_t bottom_screen;
    const char* touch_play;
    const char* sound; // the whole argument, any "@OFFSET" included
    const char* list_sounds;
    const char* play;
    std::int32_t silly; // 0 none, 1 giant, 2 moonwalk
    std::uint32_t entry;
    std::uint32_t subentry;
    std::uint32_t model;
    std::uint32_t frames; // 0: run until the window closes
    std::uint32_t section;
    std::uint32_t texture_entry;
    std::uint32_t texture_subentry;
    std::uint32_t texture_section;
    std::int32_t has_entry;
    std::int32_t has_subentry;
    std::int32_t has_model;
    std::int32_t demo;
    std::int32_t inspect;
    std::int32_t software;
    std::int32_t self_test_input;
    std::int32_t textured;
    std::int32_t has_section;
    std::int32_t triangle_list;
    std::int32_t combiners;
    std::int32_t skeleton_fallback;
    std::int32_t honor_visibility;
    std::int32_t no_props;
    std::int32_t has_texture_entry;
    std::int32_t has_texture_subentry;
    std::int32_t has_texture_section;
};

enum parse_result : int {
    PARSE_REJECTED = 0,
    PARSE_RUN = 1,
    PARSE_HELP = 2,
};

// Walks argv[1..argc) once into the zero-filled `options`, checking each value as
// it is read and the combinations at the end. Prints nothing and touches no file.
[[nodiscard]] int parse(int argc, char** argv, run_options* options);

// 1 when `path` is an acceptable archive path relative to the RomFS root: split at
// "/", no backslash or colon anywhere, no empty, "." or ".." component.
[[nodiscard]] int relative_path(const char* path);

// One tap of a --touch-play list.
struct touch_tap {
    std::uint32_t frame;
    std::int32_t x;
    std::int32_t y;
};

// Reads the tap at *cursor ("F:X,Y") and moves the cursor past it and one
// following ";". Returns 0, leaving the cursor, at the end of the text or when
// the text there is not a tap on the 320x240 bottom screen.
[[nodiscard]] int touch_script_next(const char** cursor, touch_tap* tap);

// The usage text: `usage_format` takes the program path for its one %s and is
// followed by `usage_rest`, written as it is.
extern const char* const usage_format;
extern const char* const usage_rest;
