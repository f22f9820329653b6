// The parsed record itself: which fields a command line sets, the defaults that
// validation writes, and the tap scanner shared with the main loop.
#include "apps/strider/options.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Parses words into a fresh record; the words outlive it (text fields point into them).
struct parsed {
    // Owns the strings; argv and the record's text fields point into their buffers, so the words
    // must stay in place while the record is read.
    std::vector<std::string> words;
    std::vector<char*> argv;
    run_options options{};
    int result = -1;

    explicit parsed(std::vector<std::string> args) : words(std::move(args)) {
        // The program name fills argv[0], so the first given word is argv[1]; for "--romfs rom",
        // "rom" is argv[2].
        words.insert(words.begin(), "strider");
        for (auto& w : words) {
            argv.push_back(w.data());
        }
        // Tests check result against PARSE_RUN before reading the record.
        result = parse(static_cast<int>(argv.size()), argv.data(), &options);
    }
};

} // namespace

TEST(StriderOptions, ArchiveLineFillsItsFields) {
    parsed p({"--romfs", "rom", "--archive", "a/0/9/4", "--entry", "12", "--subentry", "3",
              "--section", "1", "--model", "2", "--threads", "4", "--frames", "9"});
    ASSERT_EQ(p.result, PARSE_RUN);
    const run_options& o = p.options;
    EXPECT_STREQ(o.romfs, "rom");
    EXPECT_EQ(o.romfs, p.argv[2]); // a pointer into argv, not a copy
    EXPECT_STREQ(o.archive, "a/0/9/4");
    EXPECT_EQ(o.entry, 12u);
    EXPECT_EQ(o.has_entry, 1);
    EXPECT_EQ(o.subentry, 3u);
    EXPECT_EQ(o.has_subentry, 1);
    EXPECT_EQ(o.section, 1u);
    EXPECT_EQ(o.has_section, 1);
    EXPECT_EQ(o.model, 2u);
    EXPECT_EQ(o.has_model, 1);
    EXPECT_EQ(o.threads, 4u);
    EXPECT_EQ(o.frames, 9u);
    // An archive selection with no --zone or --load leaves zone mode off and lighting at zero.
    EXPECT_EQ(o.zone_mode, 0);
    EXPECT_EQ(o.lighting, 0);
}

TEST(StriderOptions, LastValueWins) {
    // Each of --romfs, --entry and --frames is given twice; only the second value is kept.
    parsed p({"--romfs", "a", "--romfs", "b", "--archive", "x", "--entry", "1", "--entry", "2",
              "--frames", "5", "--frames", "6"});
    ASSERT_EQ(p.result, PARSE_RUN);
    EXPECT_STREQ(p.options.romfs, "b");
    EXPECT_EQ(p.options.entry, 2u);
    EXPECT_EQ(p.options.frames, 6u);
}

TEST(StriderOptions, ZoneDefaultsToDaylight) {
    parsed day({"--romfs", "r", "--zone", "7"});
    ASSERT_EQ(day.result, PARSE_RUN);
    // --zone turns zone mode on and, with no --lighting, validation writes lighting 1.
    EXPECT_EQ(day.options.zone_mode, 1);
    EXPECT_EQ(day.options.zone, 7u);
    EXPECT_EQ(day.options.lighting, 1);

    parsed night({"--romfs", "r", "--zone", "0", "--lighting", "night", "--silly", "moonwalk"});
    ASSERT_EQ(night.result, PARSE_RUN);
    // An explicit --lighting night gives 2 and replaces the daylight default; --silly moonwalk
    // also gives 2.
    EXPECT_EQ(night.options.lighting, 2);
    EXPECT_EQ(night.options.silly, 2);
}

TEST(StriderOptions, EnvironmentDefaultsToDaylight) {
    parsed p({"--romfs", "r", "--archive", "a", "--entry", "0", "--textured", "--triangle-list",
              "--texture-archive", "t", "--texture-entry", "1", "--combiners",
              "--environment-archive", "e", "--environment-entry", "2"});
    ASSERT_EQ(p.result, PARSE_RUN);
    // Choosing an environment entry also makes validation write the daylight value 1.
    EXPECT_EQ(p.options.lighting, 1);
    EXPECT_EQ(p.options.has_environment_entry, 1);
    EXPECT_EQ(p.options.environment_entry, 2u);
}

TEST(StriderOptions, LoadSelectsZoneMode) {
    parsed p({"--romfs", "r", "--load", "s.sav", "--code-bin", "c.bin"});
    ASSERT_EQ(p.result, PARSE_RUN);
    // --load alone turns zone mode on, with the same lighting default as --zone.
    EXPECT_EQ(p.options.zone_mode, 1);
    EXPECT_STREQ(p.options.load, "s.sav");
    EXPECT_EQ(p.options.lighting, 1);
}

TEST(StriderOptions, SelfTestRunsThreeFramesUnlessToldOtherwise) {
    parsed three({"--demo", "--self-test-input"});
    ASSERT_EQ(three.result, PARSE_RUN);
    // With --self-test-input and no --frames, validation writes 3; an explicit --frames 10 is
    // kept.
    EXPECT_EQ(three.options.frames, 3u);

    parsed ten({"--demo", "--self-test-input", "--frames", "10"});
    ASSERT_EQ(ten.result, PARSE_RUN);
    EXPECT_EQ(ten.options.frames, 10u);
}

TEST(StriderOptions, NeverSetFieldsStayZero) {
    parsed p({"--demo", "--textured"});
    ASSERT_EQ(p.result, PARSE_RUN);
    const run_options& o = p.options;
    // The bitwise OR is zero only if every one of these flags stayed zero.
    EXPECT_EQ(o.nested | o.quiet | o.has_run_motion | o.skeleton_fallback | o.honor_visibility, 0);
    EXPECT_EQ(o.run_motion, 0u);
    EXPECT_EQ(o.textured, 1);
}

TEST(StriderOptions, RelativePath) {
    // Accepted: non-empty relative paths whose components are not "." or "..", including spaces,
    // control bytes and "..."; rejected: empty or null input, leading, trailing or doubled
    // slashes, "." and ".." components, backslashes and colons.
    const std::pair<const char*, int> rows[] = {
        {"a", 1},    {"a/0/1/2", 1}, {"a b/\x01", 1}, {"...", 1},   {"", 0},
        {"/a", 0},   {"a/", 0},      {"a//b", 0},     {".", 0},     {"./a", 0},
        {"a/..", 0}, {"a\\b", 0},    {"a:b", 0},      {nullptr, 0},
    };
    for (auto [path, ok] : rows) {
        EXPECT_EQ(relative_path(path), ok) << (path ? path : "(null)");
    }
}

TEST(StriderOptions, TouchScriptReadsOneTapAtATime) {
    // Taps are frame:x,y separated by semicolons; "-0" reads as x 0.
    const char* text = "0:319,239;12:-0,5;40:1,2";
    const char* cursor = text;
    touch_tap tap{};
    ASSERT_EQ(touch_script_next(&cursor, &tap), 1);
    EXPECT_EQ(tap.frame, 0u);
    EXPECT_EQ(tap.x, 319);
    EXPECT_EQ(tap.y, 239);
    ASSERT_EQ(touch_script_next(&cursor, &tap), 1);
    EXPECT_EQ(tap.frame, 12u);
    EXPECT_EQ(tap.x, 0);
    EXPECT_EQ(tap.y, 5);
    ASSERT_EQ(touch_script_next(&cursor, &tap), 1);
    EXPECT_EQ(tap.frame, 40u);
    // After the last tap the cursor rests on the terminator, and a further call returns 0.
    EXPECT_EQ(*cursor, '\0');
    EXPECT_EQ(touch_script_next(&cursor, &tap), 0);

    // A tap off the screen ends the list and leaves the cursor where it was.
    const char* off = "3:320,0";
    cursor = off;
    // x 319 is accepted above and 320 is not, so the off-screen tap is refused without moving the
    // cursor.
    EXPECT_EQ(touch_script_next(&cursor, &tap), 0);
    EXPECT_EQ(cursor, off);
}
