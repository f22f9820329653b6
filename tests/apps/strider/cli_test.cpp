// strider's command line, checked through the real program: every rejected line
// prints the whole usage text on standard error with status 1 and nothing else,
// help prints it on standard output with status 0, and accepted lines get past
// parsing (what happens next belongs to later stages).
#include "tests/support/process.h"

#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

using namespace kr_test;

namespace {

// The usage text as lines with their indentation; "%s" is the program path.
struct usage_line {
    // Count of spaces put before the text: 0 for headings, 2 for option lines and 21 for
    // continuation lines. 21 is the description column, since 2 spaces plus the 19-character field
    // "--subentry N       " end there.
    int indent;
    // Only the first heading line contains "%s"; every other entry is copied through unchanged.
    const char* text;
};
// expected_usage joins these entries in array order, and check compares the result byte for byte.
// Any change to the program's help, whether wording, spacing or line breaks, must be mirrored here
// entry for entry, or every help and reject case fails.
const usage_line usage_lines[] = {
    {0, "Usage: %s (--demo | --romfs PATH --archive RELATIVE/PATH --entry N) [options]"},
    {2, "--subentry N       GARC bitmap subentry 0..31 (default 0)"},
    {2, "--model N          CGFX/BCH model index (default 0)"},
    {2, "--section N        Select an AD/GR/BM minipack section, 0..255"},
    {2, "--triangle-list    Explicit BCH wireframe index-triple interpretation"},
    {2, "--textured         Preview supported material texture and vertex colors"},
    {21, "(BCH: unlit TEV stage 0 only; requires --triangle-list"},
    {21, "and --texture-archive/--texture-entry)"},
    {2, "--texture-archive RELATIVE/PATH  GARC holding the external BCH textures"},
    {2, "--texture-entry N  Texture GARC entry; --texture-subentry N (default 0)"},
    {2, "--texture-section N  Select an AD/GR/BM minipack section of that entry"},
    {2, "--combiners        BCH: run all six TEV stages with declared unlit inputs"},
    {2, "--environment-archive RELATIVE/PATH  GARC holding the scene environment BCH"},
    {2, "--environment-entry N  Environment entry; --environment-subentry N (default 0)"},
    {2, "--environment-section N  Its AD/GR/BM minipack section; --scene N (default 0)"},
    {2, "--lighting day|night  With --combiners and an environment: execute the"},
    {21, "material light set's directional lights (default day;"},
    {21, "day omits light_night, night omits light_sun)"},
    {2, "--skinned          BCH: accept a skeleton and draw its rest (bind) pose"},
    {2, "--walk             BCH from a GR section: load that GR's terrain grid and"},
    {21, "collision and add an inspection marker (WASD moves it"},
    {21, "one cell; only exact standard cells 0x00000020 admit it)"},
    {2, "--steps UDLR...    Apply marker moves before inspection or display (--walk)"},
    {2, "--player-archive RELATIVE/PATH  With --walk: draw this skinned BCH (rest"},
    {21, "pose, its own textures) at the marker instead of a box;"},
    {21, "--player-entry N, --player-section N select it"},
    {2, "--motion-section N  TW1 motion pack: this section of the skinned model's"},
    {21, "entry (the player's with --player-archive), or of"},
    {21, "--motion-entry N in the model's archive"},
    {2, "--motion N         Pose with motion slot N (1..), one motion frame per two"},
    {21, "rendered frames, looping; --motion-frame N starts (and"},
    {21, "with --inspect reports) frame N"},
    {2, "--walk-motion N    With --player-archive and --motion: play slot N once"},
    {21, "per marker step while the player glides between cells;"},
    {21, "--motion loops otherwise"},
    {2, "--zone N           Game-data scene: zone N of a/0/1/2 with its area"},
    {21, "textures, single-region matrix, GR terrain, collision,"},
    {21, "warps and NPCs, the player and its motions; WASD walk,"},
    {21, "Shift runs, Space talks; warps load their target zone."},
    {21, "Combines only with --romfs, --lighting, --steps,"},
    {21, "--arrive N (start at warp N), --play UDLR (scripted"},
    {21, "input during display; u/d/l/r run, . talks) and"},
    {21, "run-time options"},
    {2, "--inspect          Print decoded mesh metadata without a window"},
    {2, "--capture-frame F  Save first viewport to a new BMP file"},
    {2, "--frames N         Exit after a positive number of frames"},
    {2, "--capture-at N     With --frames and --capture-frame: capture rendered"},
    {21, "frame N (0-based, default 0) instead of the first"},
    {2, "--software         Force software rendering"},
    {2, "--threads N        BCH scenes: draw in N row bands (1..8; default: CPUs)"},
    {2, "--no-props         With --zone: do not load or draw region props"},
    {2, "--partner N        With --zone: the partner Critter's species (default 656)"},
    {2, "--partner-level N  Its level, 1..100 (default 5)"},
    {2, "--seed N           Random seed for encounters and battles (default 1)"},
    {2, "--encounter-rate N Percent chance per grass step, 0..100 (default 10)"},
    {2, "--code-bin PATH    code.bin for the nature table (else natures are neutral)"},
    {2, "--balls N          Snare Balls to start with, 0..999 (default 10)"},
    {2, "--no-vertex-shader With --zone: light the battle models as before, without"},
    {21, "their own vertex programs and the GPU lighting unit"},
    {2, "--bottom-screen    With --zone: show the 3DS bottom (touch) screen below;"},
    {21, "click it to touch (battle commands are there)"},
    {2, "--touch-play F:X,Y;...  With --bottom-screen and --frames: tap (X, Y) of"},
    {21, "the bottom screen during rendered frame F"},
    {2, "--sound PATH[@OFFSET]  Play the BCWAV at OFFSET of RomFS file PATH"},
    {2, "--list-sounds PATH With --romfs alone: list the BCWAVs inside RomFS file PATH"},
    {2, "--save PATH        With --zone and --code-bin: F5 (or s in --play) saves the"},
    {21, "zone, position, party and balls to PATH"},
    {2, "--load PATH        With --code-bin, instead of --zone: start from that save"},
    {21, "(F5 then saves back to it unless --save is given)"},
    {2, "--silly MODE       With --zone, for fun: giant (a three-times player) or"},
    {21, "moonwalk (walks facing backwards, cycle reversed)"},
    {2, "--self-test-input  Exercise orbit/zoom/reset/exit; default 3 frames"},
    {0, "Controls: arrows orbit, +/- zoom, R/Home reset, Escape exit."},
    {0, "Orthographic wireframe by default; --textured uses a bounded software preview."},
    {0,
     "Inspection camera; lighting only with --environment-archive; animation only with --motion."},
};

// Builds the exact text that help and reject cases compare against. Each entry becomes indent
// spaces, then text, then a newline, so the result ends with a newline. For example, {21, "(BCH:
// unlit..."} becomes 21 spaces followed by the words. Only the first "%s" on a line is replaced,
// with the program string.
std::string expected_usage(const std::string& program) {
    std::string text;
    for (const usage_line& l : usage_lines) {
        // indent is an int and the fill constructor takes a std::size_t, hence the cast.
        std::string line = std::string(static_cast<std::size_t>(l.indent), ' ') + l.text + "\n";
        // Replacing exactly two characters swaps the "%s" marker for the whole path, whatever the
        // path's length.
        if (auto at = line.find("%s"); at != std::string::npos) {
            line.replace(at, 2, program);
        }
        text += line;
    }
    return text;
}

// Computed once at static initialization. The same string becomes argv[0] in run_strider and the
// "%s" value in expected_usage, so the usage heading is expected to name exactly the path the
// program was started with.
const std::string strider = program_path("strider");

// Windows and sound never reach a real device from the tests.
const process_options quiet_sdl{"", {"SDL_VIDEODRIVER=offscreen", "SDL_AUDIODRIVER=dummy"}};

// The caller's words follow the program path, which is put first as argv[0]. The quiet_sdl
// environment goes with every run, so accepted lines that open a window or audio do so against the
// offscreen and dummy drivers.
process_result run_strider(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {strider};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(strider, argv, quiet_sdl);
}

// Splits on runs of whitespace, so an argument can never contain a space. The two-character word
// '' stands for an empty argument. For example, "--romfs ''" gives {"--romfs", ""}, and the empty
// line gives no arguments at all.
std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string w; in >> w;) {
        words.push_back(w == "''" ? "" : w);
    }
    return words;
}

// What a case expects of the run; check turns each value into its set of assertions.
enum class verdict { help, reject, accept };

// One command line and its expected verdict; the line goes through split before running.
struct cli_case {
    verdict expect;
    std::string line; // words separated by spaces; '' is an empty argument
};

// Base lines of each mode. The RomFS does not exist, so accepted lines end early
// whatever later stages add.
const std::string R = "--romfs /nonexistent-romfs";
// The smallest line the archive mode accepts. ArchiveModelRule shows that --romfs, --archive and
// --entry are each required.
const std::string ARCH = R + " --archive a/0/1 --entry 0";
// The smallest zone line; ZoneRule shows --zone without --romfs is rejected.
const std::string ZONE = R + " --zone 1";
// Texture options are accepted only together with both --textured and --triangle-list and both
// --texture-archive and --texture-entry, as TextureRule shows. This base therefore carries all
// four.
const std::string TEX =
    ARCH + " --textured --triangle-list --texture-archive a/0/2 --texture-entry 3";
// The environment options additionally need --combiners (EnvironmentRule), which in turn needs the
// full texture base.
const std::string ENV = TEX + " --combiners --environment-archive a/0/3 --environment-entry 4";
// --walk is rejected unless --section, --triangle-list and --textured are all present (WalkRule),
// so this base holds all three.
const std::string WALK = ARCH + " --section 1 --triangle-list --textured --walk";
// --player-archive and --player-entry are each rejected without the other, and both need --walk.
const std::string PLAYER = WALK + " --player-archive a/0/5 --player-entry 2";
const std::string SKIN = ARCH + " --skinned";
// The demo base carries --inspect. The usage text says --inspect prints metadata without a window,
// so accepted demo cases need no display loop.
const std::string DEMO = "--demo --inspect";

// Runs one line and asserts according to its verdict. Help needs status 0, the exact usage on
// standard output and nothing on standard error. Reject needs status 1, empty standard output and
// the exact usage on standard error. Accept only needs the usage to appear nowhere.
void check(const cli_case& c) {
    // Every table runs many lines inside one TEST, so this trace is what names the failing line in
    // a report.
    SCOPED_TRACE("strider " + c.line);
    process_result r = run_strider(split(c.line));
    const std::string usage = expected_usage(strider);
    switch (c.expect) {
    case verdict::help:
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, usage);
        EXPECT_EQ(r.err, "");
        break;
    case verdict::reject:
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, usage);
        break;
    case verdict::accept:
        // Status 1 is allowed because accepted lines point at a RomFS that does not exist, so
        // later stages may fail. What separates accept from reject is the absence of the usage
        // text, not the status.
        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status;
        // Looking for the "Usage:" marker catches a partial or altered usage text too, not just
        // the exact one.
        EXPECT_EQ(r.out.find("Usage:"), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find("Usage:"), std::string::npos) << r.err;
        // Past parsing, every failure explains itself in one tagged line.
        if (r.status != 0) {
            // rfind with start position 0 can only match at offset 0, so this is a prefix test. An
            // error beginning "[strider] " gives 0; the same words anywhere later give npos and
            // fail.
            EXPECT_EQ(r.err.rfind("[strider] ", 0), 0u) << r.err;
        }
        break;
    }
}

// check uses EXPECT rather than ASSERT, so every case in the table runs and reports even after an
// earlier one fails.
void check_all(const std::vector<cli_case>& cases) {
    for (const cli_case& c : cases) {
        check(c);
    }
}

// One-letter aliases keep the verdict column narrow so each case table reads as a column of lines.
constexpr verdict H = verdict::help;
constexpr verdict X = verdict::reject;
constexpr verdict A = verdict::accept;

} // namespace

// --help alone, or after a valid line, prints the usage with status 0. It still beats an invalid
// combination read later, but loses to an unknown option or an unparsable value seen first. After
// --romfs, "--help" is consumed as the path, so that line is judged as an ordinary archive line.
TEST(StriderCli, HelpTextIsExactOnStandardOutput) {
    check_all({
        {H, "--help"},
        {H, ARCH + " --help"},
        // Combinations are judged at the end, so help wins over a bad mix...
        {H, "--demo --romfs x --help --bogus"},
        // ...but not over an unknown option or a bad value read before it.
        {X, "--bogus --help"},
        {X, "--entry x --help"},
        // A value is never taken as an option.
        {A, "--romfs --help --archive a --entry 0"},
        {X, "--archive --help"},
    });
}

// The scanner rejects an empty line and is case-sensitive. It has no short or "=" forms and no
// positional words, including one left after a complete line. An option that ends the line without
// its value is rejected, as is an empty value for either a path or a number.
TEST(StriderCli, ScanRules) {
    check_all({
        {X, ""},
        {X, "--Demo"},
        {X, "-h"},
        {X, "--demo=1"},
        {X, "demo"},
        {X, "--demo --inspect extra"},
        {X, ARCH + " --entry"},
        {X, ARCH + " --romfs ''"},
        {X, ARCH + " --entry ''"},
        {X, "--demo --capture-frame ''"},
    });
}

// Each value option on a line that accepts it with a good value, so that only the
// missing or empty value can be what rejects the other two.
TEST(StriderCli, EveryValueOptionRefusesAMissingOrEmptyValue) {
    // A base line that accepts the option when given the good value, so the option itself is known
    // to be permitted there.
    struct row {
        std::string base;
        const char* option;
        const char* good;
    };
    // --motion-entry and --motion-frame are only accepted once --motion-section and --motion are
    // both given, so their rows start from this line.
    const std::string motion = SKIN + " --motion-section 0 --motion 1";
    const row rows[] = {
        {"--archive a --entry 0", "--romfs", "/r"},
        {R + " --entry 0", "--archive", "a"},
        {R + " --archive a", "--entry", "0"},
        {ARCH, "--subentry", "0"},
        {ARCH, "--model", "0"},
        {ARCH, "--section", "0"},
        {ARCH + " --textured --triangle-list --texture-entry 3", "--texture-archive", "a/0/2"},
        {ARCH + " --textured --triangle-list --texture-archive a/0/2", "--texture-entry", "3"},
        {TEX, "--texture-subentry", "0"},
        {TEX, "--texture-section", "0"},
        {TEX + " --combiners --environment-entry 4", "--environment-archive", "a/0/3"},
        {TEX + " --combiners --environment-archive a/0/3", "--environment-entry", "4"},
        {ENV, "--environment-subentry", "0"},
        {ENV, "--environment-section", "0"},
        {ENV, "--scene", "0"},
        {ENV, "--lighting", "day"},
        {WALK, "--steps", "U"},
        {WALK + " --player-entry 2", "--player-archive", "a/0/5"},
        {WALK + " --player-archive a/0/5", "--player-entry", "2"},
        {PLAYER, "--player-section", "0"},
        {SKIN + " --motion 1", "--motion-section", "0"},
        {motion, "--motion-entry", "9"},
        {SKIN + " --motion-section 0", "--motion", "1"},
        {motion, "--motion-frame", "0"},
        {PLAYER + " --motion-section 0 --motion 1", "--walk-motion", "1"},
        {R, "--zone", "1"},
        {ZONE, "--arrive", "0"},
        {ZONE, "--play", "U"},
        {ARCH + " --frames 2 --capture-frame f.bmp", "--capture-at", "1"},
        {ARCH, "--threads", "2"},
        {ZONE, "--silly", "giant"},
        {ZONE, "--partner", "1"},
        {ZONE, "--partner-level", "1"},
        {ZONE, "--seed", "1"},
        {ZONE, "--encounter-rate", "1"},
        {ZONE, "--balls", "1"},
        {ZONE, "--code-bin", "c.bin"},
        {ZONE + " --code-bin c.bin", "--save", "s.sav"},
        {R + " --code-bin c.bin", "--load", "s.sav"},
        {ZONE + " --bottom-screen --frames 5", "--touch-play", "0:1,1"},
        {ARCH, "--sound", "a/b.bin"},
        {R, "--list-sounds", "a"},
        {ARCH, "--frames", "1"},
        {ARCH + " --frames 1", "--capture-frame", "f.bmp"},
    };
    // Each row gives three runs. With the good value the line must be accepted, which proves base
    // and option valid. The empty value and the absent value must then be rejected for that reason
    // alone. For {ARCH, "--subentry", "0"}, "...--subentry 0" is accepted while "...--subentry ''"
    // and "...--subentry" are rejected.
    for (const row& r : rows) {
        const std::string line = r.base + " " + r.option;
        check({A, line + " " + r.good});
        check({X, line + " ''"});
        // Here the option is the last word, so the scanner reaches the end of the line while
        // expecting its value.
        check({X, line});
    }
}

// Numbers are plain unsigned decimals from 0 to 4294967295, and leading zeros are allowed. Sign,
// hex prefix, fraction and exponent are all rejected. Values one past the top, or far past it, are
// rejected rather than wrapped.
TEST(StriderCli, NumberSyntax) {
    check_all({
        {A, R + " --archive a --entry 4294967295"},
        {A, R + " --archive a --entry 007"},
        {X, R + " --archive a --entry 4294967296"},
        {X, R + " --archive a --entry 99999999999999999999"},
        {X, R + " --archive a --entry -1"},
        {X, R + " --archive a --entry +1"},
        {X, R + " --archive a --entry 0x10"},
        {X, R + " --archive a --entry 1.0"},
        {X, R + " --archive a --entry 1e3"},
    });
}

// Each pair pins the last accepted and first rejected value of an option. Subentries run 0..31,
// sections 0..255, --zone 0..65535, --arrive 0..255 and --threads 1..8. Motion slots start at 1
// and --frames must be positive. The remaining options accept the whole unsigned range.
TEST(StriderCli, RangeBoundaries) {
    check_all({
        {A, ARCH + " --subentry 31"},
        {X, ARCH + " --subentry 32"},
        {A, ARCH + " --model 4294967295"},
        {A, ARCH + " --section 255"},
        {X, ARCH + " --section 256"},
        {A, TEX + " --texture-subentry 31"},
        {X, TEX + " --texture-subentry 32"},
        {A, TEX + " --texture-section 255"},
        {X, TEX + " --texture-section 256"},
        {A, ENV + " --environment-subentry 31"},
        {X, ENV + " --environment-subentry 32"},
        {A, ENV + " --environment-section 255"},
        {X, ENV + " --environment-section 256"},
        {A, ENV + " --scene 4294967295"},
        {A, PLAYER + " --player-section 255"},
        {X, PLAYER + " --player-section 256"},
        {A, SKIN + " --motion-section 255 --motion 1"},
        {X, SKIN + " --motion-section 256 --motion 1"},
        {X, SKIN + " --motion-section 0 --motion 0"},
        {A, SKIN + " --motion-section 0 --motion 4294967295 --motion-frame 4294967295"},
        {A, PLAYER + " --motion-section 0 --motion 1 --walk-motion 1"},
        {X, PLAYER + " --motion-section 0 --motion 1 --walk-motion 0"},
        {A, R + " --zone 65535"},
        {X, R + " --zone 65536"},
        {A, ZONE + " --arrive 255"},
        {X, ZONE + " --arrive 256"},
        {X, ARCH + " --threads 0"},
        {A, ARCH + " --threads 1"},
        {A, ARCH + " --threads 8"},
        {X, ARCH + " --threads 9"},
        {X, ZONE + " --partner 0"},
        {A, ZONE + " --partner 1"},
        {A, ZONE + " --partner 798"},
        {X, ZONE + " --partner 799"},
        {X, ZONE + " --partner-level 0"},
        {A, ZONE + " --partner-level 1"},
        {A, ZONE + " --partner-level 100"},
        {X, ZONE + " --partner-level 101"},
        {A, ZONE + " --seed 0"},
        {A, ZONE + " --seed 4294967295"},
        {A, ZONE + " --encounter-rate 0"},
        {A, ZONE + " --encounter-rate 100"},
        {X, ZONE + " --encounter-rate 101"},
        {A, ZONE + " --balls 999"},
        {X, ZONE + " --balls 1000"},
        {X, ARCH + " --frames 0"},
        {A, ARCH + " --frames 4294967295"},
        {A, ARCH + " --frames 4294967295 --capture-frame f.bmp --capture-at 4294967294"},
    });
}

// "last" options (--entry, --romfs, --archive, --frames) overwrite, while "once" options reject a
// second appearance, even with an equal value. Flags may repeat freely. Some pairs reject in
// either order, and --load with --code-bin plus --zone is rejected whichever comes first.
TEST(StriderCli, RepeatRules) {
    check_all({
        // "last" options take the last value.
        {A, ARCH + " --entry 1 --entry 2"},
        {A, ARCH + " --romfs /elsewhere --archive b"},
        {A, ARCH + " --frames 2 --frames 3"},
        // "once" options reject a second occurrence, even with the same value.
        {X, SKIN + " --motion-section 0 --motion 1 --motion 1"},
        {X, SKIN + " --motion-section 0 --motion-section 0 --motion 1"},
        {X, ZONE + " --zone 1"},
        {X, ZONE + " --lighting day --lighting day"},
        {X, ZONE + " --steps U --steps D"},
        {X, ARCH + " --threads 2 --threads 2"},
        {X, ZONE + " --silly giant --silly giant"},
        {X, ZONE + " --seed 1 --seed 2"},
        {X, ZONE + " --code-bin c --code-bin c"},
        {X, R + " --list-sounds a --list-sounds a"},
        // Flags may repeat.
        {A, ARCH + " --inspect --inspect --software --software"},
        {A, ARCH + " --vertex-shader --vertex-shader"},
        // Pairs that exclude each other by order.
        {X, ARCH + " --no-vertex-shader --vertex-shader"},
        {X, ARCH + " --vertex-shader --no-vertex-shader"},
        {X, ZONE + " --load s --code-bin c"},
        {X, R + " --load s --code-bin c --zone 1"},
    });
}

// Word values are matched exactly and case-sensitively. --steps accepts only the uppercase letters
// UDLR. --play also accepts lowercase udlr, '.', 'x' and 's', as the accepted case shows, and any
// other character rejects the line.
TEST(StriderCli, ValueSyntaxOfWordsAndScripts) {
    check_all({
        {A, ZONE + " --lighting day"},
        {A, ZONE + " --lighting night"},
        {X, ZONE + " --lighting Day"},
        {X, ZONE + " --lighting dusk"},
        {A, ZONE + " --silly giant"},
        {A, ZONE + " --silly moonwalk"},
        {X, ZONE + " --silly tiny"},
        {A, ZONE + " --steps UDLR"},
        {X, ZONE + " --steps UDLRu"},
        {A, ZONE + " --play UDLRudlr.xs"},
        {X, ZONE + " --play U.q"},
        {X, ZONE + " --play U_D"},
    });
}

// Both scripts accept 4096 characters and reject 4097, so the limit counts characters, not moves.
TEST(StriderCli, ScriptLengthLimits) {
    const std::string s4096(4096, 'U'), s4097(4097, 'U');
    check_all({
        {A, ZONE + " --steps " + s4096},
        {X, ZONE + " --steps " + s4097},
        {A, ZONE + " --play " + s4096},
        {X, ZONE + " --play " + s4097},
    });
}

TEST(StriderCli, TouchPlaySyntax) {
    // A zone line that already meets the touch rule (--bottom-screen and --frames), so only the
    // --touch-play value decides each case.
    const std::string T = ZONE + " --bottom-screen --frames 10 --touch-play ";
    // Entries are F:X,Y joined by ';', with one trailing ';' allowed but no empty entry. Frames
    // must strictly increase. X runs 0..319 and Y 0..239, and a '+' sign is accepted on
    // coordinates. The frame follows the unsigned range, not the value of --frames.
    check_all({
        {A, T + "0:319,239;"},
        {A, T + "0:319,239"},
        {A, T + "0:0,0;1:10,20;7:5,5"},
        {A, T + "1:+5,+6"},
        {X, T + "5:1,1;3:1,1"},
        {X, T + "5:1,1;5:1,1"},
        {X, T + "0:320,0"},
        {X, T + "0:0,240"},
        {X, T + "0:-1,0"},
        {X, T + "0:1,1;;"},
        {X, T + ";0:1,1"},
        {X, T + "0:1,1x"},
        {X, T + "0:1"},
        {X, T + "0-1,1"},
        {X, T + "-1:1,1"},
        {X, T + "4294967296:1,1"},
        {A, T + "4294967295:1,1"},
        {X, T + ";"},
    });
}

TEST(StriderCli, SoundSyntax) {
    // 255 characters is the longest accepted path: 255 plus "@10" passes and 256 alone fails, so
    // the limit applies to the path before '@'.
    const std::string path255(255, 'p'), path256(256, 'p');
    // The offset after '@' is hex, with or without "0x" and in either case. An empty offset, a
    // non-hex digit, a second '@', a ".." segment or an empty path rejects the value.
    check_all({
        {A, ARCH + " --sound a/b.bin"},
        {A, ARCH + " --sound a/b.bin@0x1A40"},
        {A, ARCH + " --sound a/b.bin@1a40"},
        {A, ARCH + " --sound " + path255 + "@10"},
        {X, ARCH + " --sound " + path256},
        {X, ARCH + " --sound a/b.bin@"},
        {X, ARCH + " --sound a/b.bin@0x1G"},
        {X, ARCH + " --sound a/b.bin@1@2"},
        {X, ARCH + " --sound ../b.bin"},
        {X, ARCH + " --sound @10"},
        // Rule: a sound needs a RomFS, so it never goes with the demo.
        {X, DEMO + " --sound a/b.bin"},
        // A valid sound alone selects no mode.
        {X, R + " --sound a/b.bin"},
    });
}

// A relative path has no leading '/', trailing '/', empty segment, "." or ".." segment, backslash
// or drive colon. The texture, environment and player archives follow the same rule. A rejected
// earlier value of those options is not cleared by a later good one, while --archive is judged
// only on its final value.
TEST(StriderCli, RelativePaths) {
    check_all({
        {A, R + " --archive a --entry 0"},
        {A, R + " --archive a/0/9/4 --entry 0"},
        {X, R + " --archive /a/0 --entry 0"},
        {X, R + " --archive a/0/ --entry 0"},
        {X, R + " --archive a//0 --entry 0"},
        {X, R + " --archive a/./0 --entry 0"},
        {X, R + " --archive a/../0 --entry 0"},
        {X, R + " --archive .. --entry 0"},
        {X, R + " --archive a\\0 --entry 0"},
        {X, R + " --archive c:a --entry 0"},
        {X, ARCH + " --textured --triangle-list --texture-archive a/../2 --texture-entry 3"},
        {X, TEX + " --combiners --environment-archive /a --environment-entry 4"},
        {X, WALK + " --player-archive a/./5 --player-entry 2"},
        // A bad value replaced by a later good one still counts as given, bad.
        {X, TEX + " --texture-archive a/../2 --texture-archive a/2"},
        // --archive is judged once, at the end, on its last value.
        {A, R + " --archive /a --archive a --entry 0"},
    });
}

// Listing needs --romfs and rejects zone, archive, demo and --sound lines. Its path obeys the
// relative-path rules. Any other option is ignored, even one that is rejected on other lines.
TEST(StriderCli, SoundListingRule) {
    check_all({
        {A, R + " --list-sounds a/0/7/1"},
        {X, "--list-sounds a/0/7/1"},
        {X, R + " --list-sounds ../x"},
        {X, R + " --list-sounds a//x"},
        {X, ZONE + " --list-sounds a"},
        {X, ARCH + " --list-sounds a"},
        {X, "--demo " + R + " --list-sounds a"},
        {X, R + " --list-sounds a --sound b"},
        // Everything else is ignored, however wrong it would be elsewhere.
        {A, R + " --list-sounds a --entry 5"},
        {A, R + " --list-sounds a --capture-at 9 --walk --steps U --bottom-screen"},
    });
}

// --arrive and --play are zone-only; on an archive line they reject.
TEST(StriderCli, ArriveAndPlayNeedAZone) {
    check_all({
        {X, ARCH + " --arrive 0"},
        {X, ARCH + " --play U"},
        {A, ZONE + " --arrive 0 --play U"},
    });
}

// --bottom-screen is zone-only, and --touch-play needs both --bottom-screen and --frames.
TEST(StriderCli, BottomScreenAndTouchRule) {
    check_all({
        {X, ARCH + " --bottom-screen"},
        {A, ZONE + " --bottom-screen"},
        {X, ZONE + " --touch-play 0:1,1 --frames 5"},
        {X, ZONE + " --bottom-screen --touch-play 0:1,1"},
        {A, ZONE + " --bottom-screen --touch-play 0:1,1 --frames 5"},
    });
}

// --save needs a zone line and --code-bin, and --load needs --code-bin. A loaded line still takes
// --save and --encounter-rate. It rejects --arrive, --partner, --partner-level, --balls and
// --seed.
TEST(StriderCli, SaveAndLoadRule) {
    const std::string LOAD = R + " --load s.sav --code-bin code.bin";
    check_all({
        {X, ARCH + " --save s.sav --code-bin c"},
        {X, ZONE + " --save s.sav"},
        {A, ZONE + " --save s.sav --code-bin code.bin"},
        {X, R + " --load s.sav"},
        {A, LOAD},
        {A, LOAD + " --save t.sav"},
        {A, LOAD + " --encounter-rate 50"},
        {X, LOAD + " --arrive 0"},
        {X, LOAD + " --partner 5"},
        {X, LOAD + " --partner-level 5"},
        {X, LOAD + " --balls 5"},
        {X, LOAD + " --seed 5"},
    });
}

// --capture-at needs both --frames and --capture-frame and must be below the frame count. With
// --frames 3 it accepts 0..2, so 3 is rejected.
TEST(StriderCli, CaptureIndexRule) {
    check_all({
        {A, ARCH + " --frames 3 --capture-frame f.bmp --capture-at 2"},
        {X, ARCH + " --frames 3 --capture-frame f.bmp --capture-at 3"},
        {X, ARCH + " --frames 3 --capture-at 0"},
        {X, ARCH + " --capture-frame f.bmp --capture-at 0"},
        {A, ARCH + " --frames 1 --capture-frame f.bmp"},
    });
}

// A zone line, or --load with --code-bin in its place, rejects every demo, archive, texture,
// environment, walk, skin, player and motion option. --inspect there excludes capture, --frames,
// --self-test-input and --play, and each of those is allowed without it.
TEST(StriderCli, ZoneRule) {
    check_all({
        {A, ZONE},
        {A, R + " --load s --code-bin c"},
        {X, "--zone 1"},
        {A, ZONE + " --lighting night --steps UDLR"},
        {A, ZONE + " --no-props --silly moonwalk --partner 7 --threads 2 --software"},
        {A, ZONE + " --no-vertex-shader"},
        {X, ZONE + " --no-vertex-shader-please"},
        {X, ZONE + " --demo"},
        {X, ZONE + " --archive a"},
        {X, ZONE + " --entry 0"},
        {X, ZONE + " --subentry 0"},
        {X, ZONE + " --model 0"},
        {X, ZONE + " --section 0"},
        {X, ZONE + " --triangle-list"},
        {X, ZONE + " --textured"},
        {X, ZONE + " --combiners"},
        {X, ZONE + " --texture-archive a"},
        {X, ZONE + " --texture-entry 0"},
        {X, ZONE + " --texture-subentry 0"},
        {X, ZONE + " --texture-section 0"},
        {X, ZONE + " --environment-archive a"},
        {X, ZONE + " --environment-entry 0"},
        {X, ZONE + " --environment-subentry 0"},
        {X, ZONE + " --environment-section 0"},
        {X, ZONE + " --scene 0"},
        {X, ZONE + " --walk"},
        {X, ZONE + " --skinned"},
        {X, ZONE + " --player-archive a"},
        {X, ZONE + " --player-entry 0"},
        {X, ZONE + " --player-section 0"},
        {X, ZONE + " --motion-section 0"},
        {X, ZONE + " --motion-entry 0"},
        {X, ZONE + " --motion 1"},
        {X, ZONE + " --motion-frame 0"},
        {X, ZONE + " --walk-motion 1"},
        {A, ZONE + " --inspect"},
        {X, ZONE + " --inspect --capture-frame f.bmp"},
        {X, ZONE + " --inspect --frames 1"},
        {X, ZONE + " --inspect --self-test-input"},
        {X, ZONE + " --inspect --play U"},
        {A, ZONE + " --frames 1 --capture-frame f.bmp --self-test-input --play U"},
    });
}

// The demo needs no --romfs and rejects it along with archive-mode options. It does accept
// --textured and --frames.
TEST(StriderCli, DemoRule) {
    check_all({
        {A, DEMO},
        {A, DEMO + " --textured"},
        {A, "--demo --frames 1"},
        {X, DEMO + " --romfs r"},
        {X, DEMO + " --archive a"},
        {X, DEMO + " --entry 0"},
        {X, DEMO + " --subentry 0"},
        {X, DEMO + " --model 0"},
        {X, DEMO + " --section 0"},
        {X, DEMO + " --triangle-list"},
        {X, DEMO + " --walk"},
    });
}

// Archive mode needs --romfs, --archive and --entry together; any one left out rejects.
TEST(StriderCli, ArchiveModelRule) {
    check_all({
        {A, ARCH},
        {X, "--archive a --entry 0"},
        {X, R + " --entry 0"},
        {X, R + " --archive a"},
    });
}

// --combiners needs the complete texture base. Any texture option without --textured,
// --triangle-list, --texture-archive and --texture-entry all present rejects, and so does the demo
// with texture options.
TEST(StriderCli, TextureRule) {
    check_all({
        {A, TEX},
        {A, TEX + " --combiners"},
        {X, ARCH + " --combiners"},
        {X, ARCH + " --textured --combiners"},
        {X, DEMO + " --textured --texture-archive a --texture-entry 0"},
        {X, ARCH + " --triangle-list --texture-archive a/0/2 --texture-entry 3"},
        {X, ARCH + " --textured --texture-archive a/0/2 --texture-entry 3"},
        {X, ARCH + " --textured --triangle-list --texture-archive a/0/2"},
        {X, ARCH + " --textured --triangle-list --texture-entry 3"},
        {X, ARCH + " --textured --triangle-list --texture-subentry 3"},
        {X, ARCH + " --textured --triangle-list --texture-section 3"},
    });
}

// Every environment option, --scene and --lighting need --combiners plus both
// --environment-archive and --environment-entry. The demo rejects --lighting.
TEST(StriderCli, EnvironmentRule) {
    check_all({
        {A, ENV},
        {A, ENV + " --lighting night --scene 2 --environment-section 1"},
        {X, TEX + " --environment-archive a/0/3 --environment-entry 4"},
        {X, TEX + " --combiners --environment-archive a/0/3"},
        {X, ARCH + " --combiners --environment-archive a/0/3 --environment-entry 4"},
        {X, TEX + " --combiners --environment-entry 4"},
        {X, TEX + " --combiners --environment-subentry 0"},
        {X, TEX + " --combiners --environment-section 0"},
        {X, TEX + " --combiners --scene 0"},
        {X, TEX + " --combiners --lighting day"},
        {X, DEMO + " --lighting day"},
    });
}

// --steps needs --walk, --walk needs --section, --triangle-list and --textured, and the player
// options need --walk with both archive and entry.
TEST(StriderCli, WalkRule) {
    check_all({
        {A, WALK},
        {A, WALK + " --steps UDLR"},
        {X, ARCH + " --steps U"},
        {X, ARCH + " --triangle-list --textured --walk"},
        {X, ARCH + " --section 1 --textured --walk"},
        {X, ARCH + " --section 1 --triangle-list --walk"},
        {X, DEMO + " --textured --walk"},
        {A, PLAYER},
        {X, WALK + " --player-archive a/0/5"},
        {X, ARCH + " --player-archive a/0/5 --player-entry 2"},
        {X, WALK + " --player-entry 2"},
        {X, WALK + " --player-section 2"},
    });
}

// --motion-section and --motion are each rejected without the other, and both need a skinned
// model. --walk-motion needs the player base. --motion-entry is rejected with --skinned added to
// the player base, so it only pairs with a skinned archive model.
TEST(StriderCli, MotionRule) {
    check_all({
        {A, SKIN + " --motion-section 0 --motion 1"},
        {A, SKIN + " --motion-section 0 --motion 1 --motion-entry 9 --motion-frame 4"},
        {A, PLAYER + " --motion-section 0 --motion 1"},
        {X, SKIN + " --motion-section 0"},
        {X, ARCH + " --motion-section 0 --motion 1"},
        {X, SKIN + " --motion 1"},
        {X, SKIN + " --motion-frame 1"},
        {X, SKIN + " --motion-section 0 --motion 1 --walk-motion 1"},
        {X, PLAYER + " --motion-section 0 --walk-motion 1"},
        {X, SKIN + " --motion-entry 9"},
        {X, ARCH + " --motion-section 0 --motion 1 --motion-entry 9"},
        {X, PLAYER + " --skinned --motion-section 0 --motion 1 --motion-entry 9"},
    });
}

// --inspect excludes --capture-frame, --frames and --self-test-input on an archive line too. The
// demo rejects --self-test-input, which an archive line alone accepts.
TEST(StriderCli, InspectionRule) {
    check_all({
        {A, ARCH + " --inspect"},
        {X, ARCH + " --inspect --capture-frame f.bmp"},
        {X, ARCH + " --inspect --frames 1"},
        {X, ARCH + " --inspect --self-test-input"},
        {X, DEMO + " --self-test-input"},
        {A, ARCH + " --self-test-input"},
    });
}
