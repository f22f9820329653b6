/*
 * Drives a view through event, pad_frame, inject and input_test, then checks the camera fields,
 * the move, talk and battle queues, and the running flag. Key events change the camera at once,
 * while zone and battle actions land only when pad_frame runs.
 */
#include "apps/strider/view.h"

#include <cmath>
#include <gtest/gtest.h>

namespace {

// Zone 0 stands for being outside a zone; the tests pass 1 to enable moves, talking and saving.
view fresh(int zone = 0) {
    view v;
    view_init(&v, nullptr, zone);
    return v;
}

// Sends the same key `times` times, one event call each.
void press(view& v, SDL_Keycode key, int times = 1) {
    for (int i = 0; i < times; ++i) {
        event(&v, key);
    }
}

// The platform's event queue, for inject and the self-test.
class ViewEvents : public ::testing::Test {
  protected:
    // Only SDL's event subsystem is started, which inject and input_test need.
    void SetUp() override { ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0) << SDL_GetError(); }
    void TearDown() override { SDL_Quit(); }
};

} // namespace

TEST(View, CameraDefaultsAndLimits) {
    view v = fresh();
    EXPECT_EQ(v.yaw, 0.55);
    EXPECT_EQ(v.pitch, -0.35);
    EXPECT_EQ(v.zoom, 1.0);
    EXPECT_EQ(v.running, 1);

    // Pitch clamps at ±1.5 and zoom at 1/32 and 32. The keypad minus divides zoom by 1.25 and
    // equals multiplies it back.
    press(v, SDLK_UP, 20);
    EXPECT_EQ(v.pitch, -1.5);
    press(v, SDLK_DOWN, 40);
    EXPECT_EQ(v.pitch, 1.5);
    press(v, SDLK_MINUS, 200);
    EXPECT_EQ(v.zoom, 0.03125);
    press(v, SDLK_PLUS, 200);
    EXPECT_EQ(v.zoom, 32.0);
    press(v, SDLK_KP_MINUS);
    EXPECT_DOUBLE_EQ(v.zoom, 32.0 / 1.25);
    press(v, SDLK_EQUALS);
    EXPECT_DOUBLE_EQ(v.zoom, 32.0);

    // 63 steps of 0.1 from 0.55 pass 2 pi once and wrap, keeping the sign.
    view w = fresh();
    press(w, SDLK_RIGHT, 63);
    double expected = 0.55;
    for (int i = 0; i < 63; ++i) {
        expected = std::fmod(expected + 0.1, 2 * M_PI);
    }
    EXPECT_DOUBLE_EQ(w.yaw, expected);
    EXPECT_NEAR(w.yaw, 0.567, 0.001);
    // Seventy left steps take yaw below zero. It stays above -2π because the wrap keeps the sign.
    press(w, SDLK_LEFT, 70);
    EXPECT_LT(w.yaw, 0.0);
    EXPECT_GT(w.yaw, -2 * M_PI);

    // Escape clears running. r sets it again and restores the default yaw and pitch, and Home
    // restores pitch alone.
    press(w, SDLK_ESCAPE);
    EXPECT_EQ(w.running, 0);
    press(w, SDLK_r);
    EXPECT_EQ(w.running, 1);
    EXPECT_EQ(w.yaw, 0.55);
    EXPECT_EQ(w.pitch, -0.35);
    press(w, SDLK_UP);
    press(w, SDLK_HOME);
    EXPECT_EQ(w.pitch, -0.35);
}

// The key sets nothing until pad_frame runs. A button still held on the next frame queues nothing.
TEST(View, ZoneKeysQueueMovesAndTalk) {
    view v = fresh(1);
    press(v, SDLK_d);
    pad_frame(&v, 0);
    EXPECT_EQ(v.move, 'R');
    press(v, SDLK_SPACE);
    pad_frame(&v, 0);
    EXPECT_EQ(v.talk, 1);
    press(v, SDLK_F5);
    EXPECT_EQ(v.save_request, 1);
    // Held buttons press on their first frame only.
    v.move = 0;
    pad_frame(&v, KR_HID_DUP);
    EXPECT_EQ(v.move, 'U');
    v.move = 0;
    pad_frame(&v, KR_HID_DUP);
    EXPECT_EQ(v.move, 0);
    // Outside a zone nothing is queued and F5 saves nothing.
    view m = fresh();
    press(m, SDLK_d);
    press(m, SDLK_F5);
    pad_frame(&m, KR_HID_A);
    EXPECT_EQ(m.move, 0);
    EXPECT_EQ(m.talk, 0);
    EXPECT_EQ(m.save_request, 0);
}

// In battle, the arrows set battle_command and leave yaw alone. The command stays set across a
// frame with no input.
TEST(View, BattleKeysMoveTheCursorNotTheCamera) {
    view v = fresh(1);
    v.battle = 1;
    const double yaw = v.yaw;
    press(v, SDLK_RIGHT);
    pad_frame(&v, 0);
    EXPECT_EQ(v.yaw, yaw);
    EXPECT_EQ(v.battle_command, 'R');
    press(v, SDLK_x);
    pad_frame(&v, 0);
    EXPECT_EQ(v.battle_command, 'x');
    // Up wins over A when both arrive in one frame.
    press(v, SDLK_RETURN);
    press(v, SDLK_w);
    pad_frame(&v, 0);
    EXPECT_EQ(v.battle_command, 'U');
    pad_frame(&v, 0);
    EXPECT_EQ(v.battle_command, 'U');
    press(v, SDLK_ESCAPE);
    EXPECT_EQ(v.running, 0);
}

// inject applies the key at once, moving yaw by 0.1. input_test leaves running set and yaw back at
// its default.
TEST_F(ViewEvents, InjectAndSelfTest) {
    view v = fresh();
    ASSERT_EQ(inject(&v, SDLK_RIGHT), 1);
    EXPECT_DOUBLE_EQ(v.yaw, 0.65);
    EXPECT_EQ(input_test(&v), 1);
    EXPECT_EQ(v.running, 1);
    EXPECT_EQ(v.yaw, 0.55);

    view z = fresh(1);
    EXPECT_EQ(input_test(&z), 1);
    EXPECT_EQ(z.move, 0); // the zone self-test leaves nothing queued
    EXPECT_EQ(z.talk, 0);
}
