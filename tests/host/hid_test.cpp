/*
 * Tests input state that is advanced by kr_hid_update. Between updates, the caller sets held
 * buttons, one-update presses, a circle pad position and a touch point; each update then derives
 * the held, down and up masks and counts frames. Derived bits are kept out of the caller's masks,
 * the circle pad has a dead zone and a clamp, and touch coordinates are clamped. Script letters
 * map to button masks for scripted input.
 */
#include "host/hid.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

kr_hid fresh() {
    kr_hid h;
    kr_hid_init(&h);
    return h;
}

} // namespace

TEST(Hid, InitZeroesEverything) {
    kr_hid h;
    // Filling with 0xAB shows that kr_hid_init sets every field rather than relying on memory that
    // was already zero.
    std::memset(&h, 0xAB, sizeof h);
    kr_hid_init(&h);
    EXPECT_EQ(h.held | h.down | h.up | h.raw_held | h.pending, 0u);
    EXPECT_EQ(h.frame, 0u);
    EXPECT_EQ(h.touching, 0);
    EXPECT_EQ(h.circle_x, 0);
    EXPECT_EQ(h.touch_x, 0);
}

TEST(Hid, HoldingGivesDownThenHeldThenUp) {
    kr_hid h = fresh();
    kr_hid_set_held(&h, KR_HID_A);
    // Down holds the bits held now but not at the previous update, and up holds the reverse.
    kr_hid_update(&h);
    EXPECT_EQ(h.down, KR_HID_A);
    EXPECT_EQ(h.held, KR_HID_A);
    EXPECT_EQ(h.up, 0u);

    kr_hid_update(&h);
    EXPECT_EQ(h.down, 0u);
    EXPECT_EQ(h.held, KR_HID_A);

    kr_hid_set_held(&h, 0);
    kr_hid_update(&h);
    EXPECT_EQ(h.up, KR_HID_A);
    EXPECT_EQ(h.held, 0u);
    kr_hid_update(&h);
    EXPECT_EQ(h.up, 0u);
    // Four updates were made, and each one advances the frame count by one.
    EXPECT_EQ(h.frame, 4u);
}

TEST(Hid, PressIsDownForExactlyOneUpdate) {
    kr_hid h = fresh();
    kr_hid_press(&h, KR_HID_A);
    // A press appears in down for one update without ever appearing in held, and no up follows it.
    kr_hid_update(&h);
    EXPECT_EQ(h.down, KR_HID_A);
    EXPECT_EQ(h.held, 0u);
    EXPECT_EQ(h.up, 0u);
    kr_hid_update(&h);
    EXPECT_EQ(h.down | h.held | h.up, 0u);
}

TEST(Hid, DerivedBitsAreNeverTakenFromTheCaller) {
    kr_hid h = fresh();
    kr_hid_set_held(&h, 0xFFFFFFFF);
    kr_hid_press(&h, 0xFFFFFFFF);
    // Bits outside kr_hid_caller_mask are dropped from both the held and the pressed masks.
    EXPECT_EQ(h.raw_held, kr_hid_caller_mask);
    EXPECT_EQ(h.pending, kr_hid_caller_mask);
    kr_hid_update(&h);
    EXPECT_EQ(h.held & (KR_HID_TOUCH | 0xF0000000u), 0u);
}

TEST(Hid, CirclePadDeadZoneAndClamp) {
    struct row {
        int x, y;
        std::uint32_t expected;
        std::int16_t cx, cy;
    };
    // The dead zone is |v| <= 40 on each axis: 40 gives no direction and 41 does. Positive y is
    // up. Both axes are clamped to ±156, and the clamped values are what circle reports.
    const row rows[] = {
        {41, -41, KR_HID_CPAD_RIGHT | KR_HID_CPAD_DOWN, 41, -41},
        {40, -40, 0, 40, -40},
        {-41, 41, KR_HID_CPAD_LEFT | KR_HID_CPAD_UP, -41, 41},
        {1000, -1000, KR_HID_CPAD_RIGHT | KR_HID_CPAD_DOWN, 156, -156},
    };
    for (const row& r : rows) {
        kr_hid h = fresh();
        kr_hid_circle_pad(&h, r.x, r.y);
        kr_hid_update(&h);
        EXPECT_EQ(h.held, r.expected) << r.x << "," << r.y;
        EXPECT_EQ(h.circle[0], r.cx);
        EXPECT_EQ(h.circle[1], r.cy);
    }
}

TEST(Hid, TouchIsClampedAndKeptAfterRelease) {
    kr_hid h = fresh();
    // The touch point is clamped to x 0..319 and y >= 0 as soon as it is set, before any update.
    kr_hid_touch(&h, 5, 400, -5);
    EXPECT_EQ(h.touching, 1);
    EXPECT_EQ(h.touch_x, 319);
    EXPECT_EQ(h.touch_y, 0);
    kr_hid_update(&h);
    EXPECT_EQ(h.held, KR_HID_TOUCH);
    EXPECT_EQ(h.down, KR_HID_TOUCH);
    EXPECT_EQ(h.touch[0], 319);
    EXPECT_EQ(h.touch[1], 0);

    // Touching 0 releases the touch, so the point (10, 20) given with it is not taken.
    kr_hid_touch(&h, 0, 10, 20);
    kr_hid_update(&h);
    EXPECT_EQ(h.up, KR_HID_TOUCH);
    // The point of the last touched frame stays.
    EXPECT_EQ(h.touch[0], 319);
    EXPECT_EQ(h.touch[1], 0);
}

TEST(Hid, ScriptLetters) {
    // Each lowercase direction letter is its uppercase letter plus B. 's', 'q' and space all map
    // to no buttons, yet only 's' counts as a valid script letter.
    const std::pair<char, std::uint32_t> rows[] = {
        {'.', KR_HID_A},
        {'x', KR_HID_B},
        {'U', KR_HID_DUP},
        {'D', KR_HID_DDOWN},
        {'L', KR_HID_DLEFT},
        {'R', KR_HID_DRIGHT},
        {'u', KR_HID_DUP | KR_HID_B},
        {'d', KR_HID_DDOWN | KR_HID_B},
        {'l', KR_HID_DLEFT | KR_HID_B},
        {'r', KR_HID_DRIGHT | KR_HID_B},
        {'s', 0},
        {'q', 0},
        {' ', 0},
    };
    for (auto [letter, buttons] : rows) {
        EXPECT_EQ(kr_hid_script_buttons(letter), buttons) << letter;
    }
    EXPECT_TRUE(kr_hid_script_valid("UdLr.sx"));
    EXPECT_TRUE(kr_hid_script_valid(""));
    EXPECT_FALSE(kr_hid_script_valid("U D"));
    EXPECT_FALSE(kr_hid_script_valid("Uq"));
    EXPECT_FALSE(kr_hid_script_valid(nullptr));
}
