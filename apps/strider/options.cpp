/*
 * Turns the command line into run_options in two passes. parse walks argv against the rules table,
 * applying each option's repeat policy and a few exclusions that depend on argument order;
 * take_value checks each value and stores it through the rule's member pointers. validate then
 * checks how the options combine once the whole line is read, and writes two defaults only if
 * every check passes. relative_path and touch_script_next are exported and are also used here
 * during value checks. The two usage strings are printed by the caller.
 */
#include "apps/strider/options.h"

#include "host/fs.h"
#include "host/hid.h"

#include <cstddef>
#include <cstring>
#include <iterator>

// A printf format with a single %s for the program name, so any literal percent sign added to it
// must be doubled.
const char* const usage_format =
    "Usage: %s (--demo | --romfs PATH --archive RELATIVE/PATH --entry N) [options]\n"
    "  --subentry N       GARC bitmap subentry 0..31 (default 0)\n"
    "  --model N          CGFX/BCH model index (default 0)\n"
    "  --section N        Select an AD/GR/BM minipack section, 0..255\n"
    "  --triangle-list    Explicit BCH wireframe index-triple interpretation\n"
    "  --textured         Preview supported material texture and vertex colors\n"
    "                     (BCH: unlit TEV stage 0 only; requires --triangle-list\n"
    "                     and --texture-archive/--texture-entry)\n"
    "  --texture-archive RELATIVE/PATH  GARC holding the external BCH textures\n"
    "  --texture-entry N  Texture GARC entry; --texture-subentry N (default 0)\n"
    "  --texture-section N  Select an AD/GR/BM minipack section of that entry\n"
    "  --combiners        BCH: run all six TEV stages with declared unlit inputs\n"
    "  --environment-archive RELATIVE/PATH  GARC holding the scene environment BCH\n"
    "  --environment-entry N  Environment entry; --environment-subentry N (default 0)\n"
    "  --environment-section N  Its AD/GR/BM minipack section; --scene N (default 0)\n"
    "  --lighting day|night  With --combiners and an environment: execute the\n"
    "                     material light set's directional lights (default day;\n"
    "                     day omits light_night, night omits light_sun)\n"
    "  --skinned          BCH: accept a skeleton and draw its rest (bind) pose\n"
    "  --walk             BCH from a GR section: load that GR's terrain grid and\n"
    "                     collision and add an inspection marker (WASD moves it\n"
    "                     one cell; only exact standard cells 0x00000020 admit it)\n"
    "  --steps UDLR...    Apply marker moves before inspection or display (--walk)\n"
    "  --player-archive RELATIVE/PATH  With --walk: draw this skinned BCH (rest\n"
    "                     pose, its own textures) at the marker instead of a box;\n"
    "                     --player-entry N, --player-section N select it\n"
    "  --motion-section N  TW1 motion pack: this section of the skinned model's\n"
    "                     entry (the player's with --player-archive), or of\n"
    "                     --motion-entry N in the model's archive\n"
    "  --motion N         Pose with motion slot N (1..), one motion frame per two\n"
    "                     rendered frames, looping; --motion-frame N starts (and\n"
    "                     with --inspect reports) frame N\n"
    "  --walk-motion N    With --player-archive and --motion: play slot N once\n"
    "                     per marker step while the player glides between cells;\n"
    "                     --motion loops otherwise\n"
    "  --zone N           Game-data scene: zone N of a/0/1/2 with its area\n"
    "                     textures, single-region matrix, GR terrain, collision,\n"
    "                     warps and NPCs, the player and its motions; WASD walk,\n"
    "                     Shift runs, Space talks; warps load their target zone.\n"
    "                     Combines only with --romfs, --lighting, --steps,\n"
    "                     --arrive N (start at warp N), --play UDLR (scripted\n"
    "                     input during display; u/d/l/r run, . talks) and\n"
    "                     run-time options\n"
    "  --inspect          Print decoded mesh metadata without a window\n"
    "  --capture-frame F  Save first viewport to a new BMP file\n"
    "  --frames N         Exit after a positive number of frames\n"
    "  --capture-at N     With --frames and --capture-frame: capture rendered\n"
    "                     frame N (0-based, default 0) instead of the first\n"
    "  --software         Force software rendering\n";

// Written with fputs, not used as a format, so percent signs here print as they stand.
const char* const usage_rest =
    "  --threads N        BCH scenes: draw in N row bands (1..8; default: CPUs)\n"
    "  --no-props         With --zone: do not load or draw region props\n"
    "  --partner N        With --zone: the partner Critter's species (default 656)\n"
    "  --partner-level N  Its level, 1..100 (default 5)\n"
    "  --seed N           Random seed for encounters and battles (default 1)\n"
    "  --encounter-rate N Percent chance per grass step, 0..100 (default 10)\n"
    "  --code-bin PATH    code.bin for the nature table (else natures are neutral)\n"
    "  --balls N          Snare Balls to start with, 0..999 (default 10)\n"
    "  --no-vertex-shader With --zone: light the battle models as before, without\n"
    "                     their own vertex programs and the GPU lighting unit\n"
    "  --bottom-screen    With --zone: show the 3DS bottom (touch) screen below;\n"
    "                     click it to touch (battle commands are there)\n"
    "  --touch-play F:X,Y;...  With --bottom-screen and --frames: tap (X, Y) of\n"
    "                     the bottom screen during rendered frame F\n"
    "  --sound PATH[@OFFSET]  Play the BCWAV at OFFSET of RomFS file PATH\n"
    "  --list-sounds PATH With --romfs alone: list the BCWAVs inside RomFS file PATH\n"
    "  --save PATH        With --zone and --code-bin: F5 (or s in --play) saves the\n"
    "                     zone, position, party and balls to PATH\n"
    "  --load PATH        With --code-bin, instead of --zone: start from that save\n"
    "                     (F5 then saves back to it unless --save is given)\n"
    "  --silly MODE       With --zone, for fun: giant (a three-times player) or\n"
    "                     moonwalk (walks facing backwards, cycle reversed)\n"
    "  --self-test-input  Exercise orbit/zoom/reset/exit; default 3 frames\n"
    "Controls: arrows orbit, +/- zoom, R/Home reset, Escape exit.\n"
    "Orthographic wireframe by default; --textured uses a bounded software preview.\n"
    "Inspection camera; lighting only with --environment-archive; animation only with "
    "--motion.\n";

namespace {

// Caps the length of --steps and --play values at 4096 characters.
constexpr std::size_t script_limit = 4096;
// The path part of --sound may be at most 255 bytes, so it fits with its terminator in
// sound_valid's 256-byte buffer.
constexpr std::size_t sound_path_limit = 255;
// The default upper bound for numbers, and the overflow limit used by read_u32 and scan_digits.
constexpr std::uint32_t u32_max = 0xFFFFFFFF;

enum class kind {
    flag,     // no value
    number,   // digits only, then the option's range
    text,     // any non-empty text
    relative, // an archive path inside the RomFS
    lighting, // "day" or "night"
    silly,    // "giant" or "moonwalk"
    steps,    // U, D, L, R
    play,     // scripted button letters
    touch,    // a list of bottom-screen taps
    sound,    // PATH[@OFFSET]
};

// "flag" options may repeat; "last" ones take the last value; "once" ones reject
// a second occurrence.
enum class repeat { flag, last, once };

// When an option is accepted, marker is set to 1, number receives the parsed value and text
// receives the argv string pointer itself. lo and hi form an inclusive range. Rules with none of
// these pointers, such as --lighting and --silly, store their value in take_value's own cases.
struct option_rule {
    const char* name;
    kind value;
    repeat rule;
    std::int32_t run_options::*marker = nullptr; // the flag, or the has_* marker
    std::uint32_t run_options::*number = nullptr;
    const char* run_options::*text = nullptr;
    std::uint32_t lo = 0;
    std::uint32_t hi = u32_max;
};

using ro = run_options;

// find_rule searches this table in order, and parse counts occurrences by table position. Bounds
// reject values such as "--subentry 40" (over 31) and "--frames 0" (under 1). --load sets
// zone_mode as its marker, so a --load run is checked by validate's zone rules. --threads has no
// marker, so validate cannot tell whether it was given.
const option_rule rules[] = {
    {"--demo", kind::flag, repeat::flag, &ro::demo},
    {"--inspect", kind::flag, repeat::flag, &ro::inspect},
    {"--software", kind::flag, repeat::flag, &ro::software},
    {"--self-test-input", kind::flag, repeat::flag, &ro::self_test_input},
    {"--textured", kind::flag, repeat::flag, &ro::textured},
    {"--triangle-list", kind::flag, repeat::flag, &ro::triangle_list},
    {"--combiners", kind::flag, repeat::flag, &ro::combiners},
    {"--no-props", kind::flag, repeat::flag, &ro::no_props},
    {"--bottom-screen", kind::flag, repeat::flag, &ro::bottom_screen},
    {"--vertex-shader", kind::flag, repeat::flag, &ro::vertex_shader},
    {"--no-vertex-shader", kind::flag, repeat::flag, &ro::no_vertex_shader},
    {"--walk", kind::flag, repeat::flag, &ro::walk},
    {"--skinned", kind::flag, repeat::flag, &ro::skinned},
    {"--romfs", kind::text, repeat::last, nullptr, nullptr, &ro::romfs},
    // Checked by the final rules, so that a later occurrence can replace a bad one.
    {"--archive", kind::text, repeat::last, nullptr, nullptr, &ro::archive},
    {"--entry", kind::number, repeat::last, &ro::has_entry, &ro::entry},
    {"--subentry", kind::number, repeat::last, &ro::has_subentry, &ro::subentry, nullptr, 0, 31},
    {"--model", kind::number, repeat::last, &ro::has_model, &ro::model},
    {"--section", kind::number, repeat::last, &ro::has_section, &ro::section, nullptr, 0, 255},
    {"--texture-archive", kind::relative, repeat::last, nullptr, nullptr, &ro::texture_archive},
    {"--texture-entry", kind::number, repeat::last, &ro::has_texture_entry, &ro::texture_entry},
    {"--texture-subentry", kind::number, repeat::last, &ro::has_texture_subentry,
     &ro::texture_subentry, nullptr, 0, 31},
    {"--texture-section", kind::number, repeat::last, &ro::has_texture_section,
     &ro::texture_section, nullptr, 0, 255},
    {"--environment-archive", kind::relative, repeat::last, nullptr, nullptr,
     &ro::environment_archive},
    {"--environment-entry", kind::number, repeat::last, &ro::has_environment_entry,
     &ro::environment_entry},
    {"--environment-subentry", kind::number, repeat::last, &ro::has_environment_subentry,
     &ro::environment_subentry, nullptr, 0, 31},
    {"--environment-section", kind::number, repeat::last, &ro::has_environment_section,
     &ro::environment_section, nullptr, 0, 255},
    {"--scene", kind::number, repeat::last, &ro::has_scene, &ro::scene},
    {"--lighting", kind::lighting, repeat::once},
    {"--steps", kind::steps, repeat::once, nullptr, nullptr, &ro::steps},
    {"--player-archive", kind::relative, repeat::last, nullptr, nullptr, &ro::player_archive},
    {"--player-entry", kind::number, repeat::last, &ro::has_player_entry, &ro::player_entry},
    {"--player-section", kind::number, repeat::last, &ro::has_player_section, &ro::player_section,
     nullptr, 0, 255},
    {"--motion-section", kind::number, repeat::once, &ro::has_motion_section, &ro::motion_section,
     nullptr, 0, 255},
    {"--motion-entry", kind::number, repeat::once, &ro::has_motion_entry, &ro::motion_entry},
    {"--motion", kind::number, repeat::once, &ro::has_motion, &ro::motion, nullptr, 1},
    {"--motion-frame", kind::number, repeat::once, &ro::has_motion_frame, &ro::motion_frame},
    {"--walk-motion", kind::number, repeat::once, &ro::has_walk_motion, &ro::walk_motion, nullptr,
     1},
    {"--zone", kind::number, repeat::once, &ro::zone_mode, &ro::zone, nullptr, 0, 65535},
    {"--arrive", kind::number, repeat::once, &ro::has_arrive, &ro::arrive, nullptr, 0, 255},
    {"--play", kind::play, repeat::once, nullptr, nullptr, &ro::play},
    {"--capture-at", kind::number, repeat::once, &ro::has_capture_at, &ro::capture_at},
    {"--threads", kind::number, repeat::once, nullptr, &ro::threads, nullptr, 1, 8},
    {"--silly", kind::silly, repeat::once},
    {"--partner", kind::number, repeat::once, &ro::has_partner, &ro::partner, nullptr, 1, 798},
    {"--partner-level", kind::number, repeat::once, &ro::has_partner_level, &ro::partner_level,
     nullptr, 1, 100},
    {"--seed", kind::number, repeat::once, &ro::has_seed, &ro::seed},
    {"--encounter-rate", kind::number, repeat::once, &ro::has_encounter_rate, &ro::encounter_rate,
     nullptr, 0, 100},
    {"--balls", kind::number, repeat::once, &ro::has_balls, &ro::balls, nullptr, 0, 999},
    {"--code-bin", kind::text, repeat::once, nullptr, nullptr, &ro::code_bin},
    {"--save", kind::text, repeat::once, nullptr, nullptr, &ro::save},
    {"--load", kind::text, repeat::once, &ro::zone_mode, nullptr, &ro::load},
    {"--touch-play", kind::touch, repeat::once, nullptr, nullptr, &ro::touch_play},
    {"--sound", kind::sound, repeat::once, nullptr, nullptr, &ro::sound},
    // Checked by the final rules: with --list-sounds nothing else is looked at.
    {"--list-sounds", kind::text, repeat::once, nullptr, nullptr, &ro::list_sounds},
    {"--frames", kind::number, repeat::last, nullptr, &ro::frames, nullptr, 1},
    {"--capture-frame", kind::text, repeat::last, nullptr, nullptr, &ro::capture_frame},
};

// Matches exact names only, so abbreviations and "--name=value" forms return nullptr, which parse
// rejects.
const option_rule* find_rule(const char* name) {
    for (const option_rule& r : rules) {
        if (std::strcmp(r.name, name) == 0) {
            return &r;
        }
    }
    return nullptr;
}

// Digits only, base 10, at most 4294967295.
bool read_u32(const char* text, std::uint32_t* out) {
    if (text[0] == '\0') {
        return false;
    }
    // The 64-bit accumulator is checked after each digit, so "4294967296" fails on its last digit
    // before anything can wrap. Leading zeros are accepted ("007" gives 7); signs and spaces are
    // not.
    std::uint64_t v = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        v = v * 10 + static_cast<std::uint64_t>(*p - '0');
        if (v > u32_max) {
            return false;
        }
    }
    *out = static_cast<std::uint32_t>(v);
    return true;
}

// True when every character is in allowed. Empty text also passes, but take_value rejects empty
// values before calling this.
bool only_chars(const char* text, const char* allowed) {
    return text[std::strspn(text, allowed)] == '\0';
}

// Only a lowercase 'x' is accepted. The offset is checked character by character, not for its
// form, so "1x2" also passes.
bool is_hex_or_x(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == 'x';
}

// Splits at the first '@'. The path before it goes to kr_fs_path_valid. The offset after it must
// be non-empty and use only hex digits or 'x'. For example, "a/b.bin@0x40" checks "a/b.bin" and
// then "0x40"; "a/b.bin@" is rejected; a value with no '@' needs only a valid path.
bool sound_valid(const char* value) {
    const char* at = std::strchr(value, '@');
    std::size_t path_len = at ? static_cast<std::size_t>(at - value) : std::strlen(value);
    if (path_len > sound_path_limit) {
        return false;
    }
    char path[sound_path_limit + 1];
    std::memcpy(path, value, path_len);
    path[path_len] = '\0';
    if (!kr_fs_path_valid(path)) {
        return false;
    }
    if (at == nullptr) {
        return true;
    }
    if (at[1] == '\0') {
        return false;
    }
    for (const char* p = at + 1; *p != '\0'; ++p) {
        if (!is_hex_or_x(*p)) {
            return false;
        }
    }
    return true;
}

// Reads taps until touch_script_next fails. Frames must strictly increase, at least one tap is
// required, and the whole string must be used. "5:10,20;9:0,0" passes, and so does a trailing ";".
// "9:0,0;5:1,1" fails on the order. "5:10,20x" fails because the cursor stops at 'x'.
bool touch_list_valid(const char* value) {
    const char* cursor = value;
    touch_tap tap{};
    std::uint64_t taps = 0;
    std::uint32_t last_frame = 0;
    while (touch_script_next(&cursor, &tap)) {
        if (taps > 0 && tap.frame <= last_frame) {
            return false;
        }
        last_frame = tap.frame;
        ++taps;
    }
    return taps > 0 && *cursor == '\0';
}

// Checks a value and stores it. False rejects the command line.
bool take_value(const option_rule& r, const char* value, run_options* o) {
    // An empty value is rejected for every kind. A rejected value leaves run_options untouched,
    // since every store below follows its checks.
    if (value[0] == '\0') {
        return false;
    }
    switch (r.value) {
    // Not reached, because parse handles flags without calling take_value.
    case kind::flag:
        return false;
    case kind::number: {
        std::uint32_t n = 0;
        if (!read_u32(value, &n) || n < r.lo || n > r.hi) {
            return false;
        }
        // Stored only after the range check, so a bad number keeps any earlier value.
        o->*r.number = n;
        break;
    }
    // Stored as given; whether an archive path is relative is checked later in validate.
    case kind::text:
        break;
    case kind::relative:
        if (!relative_path(value)) {
            return false;
        }
        break;
    case kind::lighting:
        // 0 stays "unset", which validate uses both to forbid --lighting without an environment
        // and to apply the day default.
        if (std::strcmp(value, "day") == 0) {
            o->lighting = 1;
        } else if (std::strcmp(value, "night") == 0) {
            o->lighting = 2;
        } else {
            return false;
        }
        break;
    case kind::silly:
        if (std::strcmp(value, "giant") == 0) {
            o->silly = 1;
        } else if (std::strcmp(value, "moonwalk") == 0) {
            o->silly = 2;
        } else {
            return false;
        }
        break;
    case kind::steps:
        // The length is checked first, then every character must be one of U, D, L or R.
        if (std::strlen(value) > script_limit || !only_chars(value, "UDLR")) {
            return false;
        }
        break;
    case kind::play:
        // Which letters a --play script may use is decided by kr_hid_script_valid.
        if (std::strlen(value) > script_limit || !kr_hid_script_valid(value)) {
            return false;
        }
        break;
    case kind::touch:
        if (!touch_list_valid(value)) {
            return false;
        }
        break;
    case kind::sound:
        if (!sound_valid(value)) {
            return false;
        }
        break;
    }
    // Stores the argv pointer without copying it, so the value stays valid for as long as argv
    // does.
    if (r.text != nullptr) {
        o->*r.text = value;
    }
    // For --zone and --load this marker is zone_mode.
    if (r.marker != nullptr) {
        o->*r.marker = 1;
    }
    return true;
}

bool given(const char* text) {
    return text != nullptr;
}

// Combinations, after the last argument. Each rule stands alone; only the two
// defaults are written, and only when every rule passed.
int validate(run_options* o) {
    // --list-sounds short-circuits every other rule. It needs --romfs and a valid path, and
    // forbids zone_mode, --archive, --demo and --sound. Because --load sets zone_mode, --load with
    // --list-sounds is rejected.
    if (given(o->list_sounds)) {
        bool ok = given(o->romfs) && !o->zone_mode && !given(o->archive) && !o->demo &&
                  !given(o->sound) && kr_fs_path_valid(o->list_sounds);
        return ok ? PARSE_RUN : PARSE_REJECTED;
    }

    const bool zone = o->zone_mode != 0;
    // --demo counts only outside zone mode; inside it, the zone rules reject --demo anyway.
    const bool demo = !zone && o->demo;
    // Giving any one of the four texture options turns on the whole texture rule below.
    const bool any_texture = given(o->texture_archive) || o->has_texture_entry ||
                             o->has_texture_subentry || o->has_texture_section;
    bool ok = true;
    // Every rule is evaluated, and any single false rejects the line. No rule writes to
    // run_options.
    auto require = [&ok](bool condition) { ok = ok && condition; };

    if (given(o->sound)) {
        require(given(o->romfs) && sound_valid(o->sound));
    }
    if (o->has_arrive || given(o->play)) {
        require(zone);
    }
    if (o->bottom_screen) {
        require(zone);
    }
    if (given(o->touch_play)) {
        // Taps need the bottom screen and a run bounded by --frames.
        require(o->bottom_screen && o->frames != 0);
    }
    if (given(o->save)) {
        require(zone && given(o->code_bin));
    }
    if (given(o->load)) {
        // A --load run also passes through the zone branch below, since --load set zone_mode.
        require(given(o->code_bin));
        require(!o->has_arrive && !o->has_partner && !o->has_partner_level && !o->has_balls &&
                !o->has_seed);
    }
    if (o->has_capture_at) {
        // The capture frame must be one that is drawn: with --frames 3, --capture-at 0 to 2 pass
        // and 3 is rejected.
        require(given(o->capture_frame) && o->frames != 0 && o->capture_at < o->frames);
    }

    // Zone mode forbids every option of the model view, and needs --romfs.
    if (zone) {
        require(given(o->romfs));
        require(!o->demo && !given(o->archive) && !o->has_entry && !o->has_subentry &&
                !o->has_model && !o->has_section && !o->triangle_list && !o->textured &&
                !o->combiners);
        require(!any_texture);
        require(!given(o->environment_archive) && !o->has_environment_entry &&
                !o->has_environment_subentry && !o->has_environment_section && !o->has_scene);
        require(!o->walk && !o->skinned && !given(o->player_archive) && !o->has_player_entry &&
                !o->has_player_section);
        require(!o->has_motion_section && !o->has_motion_entry && !o->has_motion &&
                !o->has_motion_frame && !o->has_walk_motion);
        // Inspection in zone mode forbids the options that only matter while frames are drawn.
        if (o->inspect) {
            require(!given(o->capture_frame) && o->frames == 0 && !o->self_test_input &&
                    !given(o->play));
        }
    } else {
        if (demo) {
            require(!given(o->romfs) && !given(o->archive) && !o->has_entry && !o->has_subentry &&
                    !o->has_model && !o->has_section && !o->triangle_list);
        } else {
            // Checked here rather than in take_value, so the last --archive given is the one that
            // must be relative.
            require(given(o->romfs) && given(o->archive) && o->has_entry &&
                    relative_path(o->archive));
        }

        if (o->combiners) {
            // --combiners needs texture options, and those in turn need --textured,
            // --triangle-list, an archive and an entry. So "--combiners" alone is rejected.
            require(any_texture);
        }
        if (any_texture) {
            require(!demo && o->textured && o->triangle_list && given(o->texture_archive) &&
                    o->has_texture_entry && relative_path(o->texture_archive));
        }

        if (given(o->environment_archive)) {
            // An environment needs --combiners, and so texture options too. Without one, its
            // entry, subentry, section and scene options are forbidden, and so is --lighting.
            require(any_texture && o->combiners && o->has_environment_entry &&
                    relative_path(o->environment_archive));
        } else {
            require(!o->has_environment_entry && !o->has_environment_subentry &&
                    !o->has_environment_section && !o->has_scene && o->lighting == 0);
        }

        if (given(o->steps)) {
            require(o->walk);
        }
        if (o->walk) {
            require(!demo && o->has_section && o->triangle_list && o->textured);
        }
        if (given(o->player_archive)) {
            require(o->walk && o->has_player_entry && relative_path(o->player_archive));
        } else {
            require(!o->has_player_entry && !o->has_player_section);
        }

        // The motion options form a chain. --motion-section needs --motion and either --skinned or
        // a player; without a section, --motion and --motion-frame are forbidden. --walk-motion
        // then needs a player and --motion. --motion-entry needs a section and --skinned with no
        // player.
        if (o->has_motion_section) {
            require(o->has_motion && (o->skinned || given(o->player_archive)));
        } else {
            require(!o->has_motion && !o->has_motion_frame);
        }
        if (o->has_walk_motion) {
            require(given(o->player_archive) && o->has_motion);
        }
        if (o->has_motion_entry) {
            require(o->has_motion_section && o->skinned && !given(o->player_archive));
        }

        // Inspection forbids capture, a frame count and the input self-test.
        if (o->inspect) {
            require(!given(o->capture_frame) && o->frames == 0 && !o->self_test_input);
        }
    }

    if (!ok) {
        return PARSE_REJECTED;
    }
    // Lighting defaults to day (1) for zone runs and environment scenes when --lighting was not
    // given.
    if (zone || given(o->environment_archive)) {
        if (o->lighting == 0) {
            o->lighting = 1;
        }
    }
    // An input self-test with no --frames runs 3 frames.
    if (!o->inspect && o->self_test_input && o->frames == 0) {
        o->frames = 3;
    }
    return PARSE_RUN;
}

} // namespace

// Returns 0 for a null path, for any backslash or colon, and for any empty, "." or ".." segment,
// which covers leading, trailing and doubled slashes. "a/0/1/2" gives 1; "/a", "a//b", "a/../b"
// and "" give 0. "..a" passes because its segment is three characters long.
int relative_path(const char* path) {
    if (path == nullptr || std::strpbrk(path, "\\:") != nullptr) {
        return 0;
    }
    const char* begin = path;
    for (const char* p = path;; ++p) {
        if (*p == '/' || *p == '\0') {
            std::size_t n = static_cast<std::size_t>(p - begin);
            if (n == 0 || (n == 1 && begin[0] == '.') ||
                (n == 2 && begin[0] == '.' && begin[1] == '.')) {
                return 0;
            }
            if (*p == '\0') {
                return 1;
            }
            begin = p + 1;
        }
    }
}

namespace {

// Needs at least one digit and advances the caller's p past the digits it reads. On overflow it
// returns false with p left inside the number.
bool scan_digits(const char*& p, std::uint64_t limit, std::uint64_t* out) {
    if (*p < '0' || *p > '9') {
        return false;
    }
    std::uint64_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + static_cast<std::uint64_t>(*p - '0');
        if (v > limit) {
            return false;
        }
    }
    *out = v;
    return true;
}

// An optional sign and digits; anything beyond the screen is rejected by the caller,
// so the magnitude only needs to stay in range of the arithmetic.
bool scan_signed(const char*& p, std::int64_t* out) {
    bool negative = false;
    if (*p == '-' || *p == '+') {
        negative = *p == '-';
        ++p;
    }
    std::uint64_t magnitude = 0;
    // Because the magnitude is limited to u32_max, its negation fits in int64. "-0" gives 0, and a
    // sign with no digits is rejected.
    if (!scan_digits(p, u32_max, &magnitude)) {
        return false;
    }
    *out = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
}

} // namespace

// Reads one "FRAME:X,Y" tap with an optional trailing ';'. FRAME takes unsigned digits; X and Y
// may carry a sign but must fall within 0..319 and 0..239. On failure *cursor and *tap are left
// unchanged. So "12:+3,5" passes and "12:-1,5" does not.
int touch_script_next(const char** cursor, touch_tap* tap) {
    if (cursor == nullptr || *cursor == nullptr || tap == nullptr) {
        return 0;
    }
    const char* p = *cursor;
    std::uint64_t frame = 0;
    std::int64_t x = 0, y = 0;
    // Short-circuiting makes each *p++ run only after the scan before it succeeded, so the
    // separators are checked in order.
    if (!scan_digits(p, u32_max, &frame) || *p++ != ':' || !scan_signed(p, &x) || *p++ != ',' ||
        !scan_signed(p, &y)) {
        return 0;
    }
    if (x < 0 || x > 319 || y < 0 || y > 239) {
        return 0;
    }
    if (*p == ';') {
        ++p;
    }
    *tap = touch_tap{static_cast<std::uint32_t>(frame), static_cast<std::int32_t>(x),
                     static_cast<std::int32_t>(y)};
    *cursor = p;
    return 1;
}

// Values taken as argv[i + 1] are never looked up as options, so "--archive --help" uses "--help"
// as archive text. A bare --help wins only if no earlier argument was rejected.
int parse(int argc, char** argv, run_options* options) {
    unsigned seen[std::size(rules)] = {};
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--help") == 0) {
            return PARSE_HELP;
        }
        const option_rule* r = find_rule(arg);
        if (r == nullptr) {
            return PARSE_REJECTED;
        }
        unsigned& count = seen[r - rules];
        // A second "once" option is rejected, "last" options overwrite the earlier value, and
        // flags are set again.
        if (r->rule == repeat::once && count > 0) {
            return PARSE_REJECTED;
        }
        ++count;

        // Options that exclude each other by order of appearance.
        if ((r->marker == &ro::vertex_shader && options->no_vertex_shader) ||
            (r->marker == &ro::no_vertex_shader && options->vertex_shader) ||
            (r->text == &ro::load && seen[find_rule("--zone") - rules] > 0) ||
            (r->number == &ro::zone && given(options->load))) {
            // --vertex-shader and --no-vertex-shader reject whichever comes second. For --load
            // after --zone, --zone's own count is checked rather than zone_mode, because --load
            // sets zone_mode too. --zone after --load is caught by load's stored text.
            return PARSE_REJECTED;
        }

        if (r->value == kind::flag) {
            // Flags store 1 through their marker and consume no value.
            options->*r->marker = 1;
            continue;
        }
        // An option needing a value as the last argument is rejected.
        if (i + 1 >= argc || !take_value(*r, argv[i + 1], options)) {
            return PARSE_REJECTED;
        }
        ++i;
    }
    // Combinations are checked only after every argument is read.
    return validate(options);
}
