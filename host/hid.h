// The console's pad as the game sees it: a 32-bit button word with pressed and
// released edges per frame, a circle pad with a dead zone, and a touch point on
// the 320x240 bottom screen. The caller reports raw input; kr_hid_update turns
// it into one frame's state.
#pragma once

#include <cstdint>

enum kr_hid_button : std::uint32_t {
    KR_HID_A = 0x00000001,
    KR_HID_B = 0x00000002,
    KR_HID_SELECT = 0x00000004,
    KR_HID_START = 0x00000008,
    KR_HID_DRIGHT = 0x00000010,
    KR_HID_DLEFT = 0x00000020,
    KR_HID_DUP = 0x00000040,
    KR_HID_DDOWN = 0x00000080,
    KR_HID_R = 0x00000100,
    KR_HID_L = 0x00000200,
    KR_HID_X = 0x00000400,
    KR_HID_Y = 0x00000800,
    KR_HID_ZL = 0x00004000,
    KR_HID_ZR = 0x00008000,
    KR_HID_TOUCH = 0x00100000,
    KR_HID_CSTICK_RIGHT = 0x01000000,
    KR_HID_CSTICK_LEFT = 0x02000000,
    KR_HID_CSTICK_UP = 0x04000000,
    KR_HID_CSTICK_DOWN = 0x08000000,
    KR_HID_CPAD_RIGHT = 0x10000000,
    KR_HID_CPAD_LEFT = 0x20000000,
    KR_HID_CPAD_UP = 0x40000000,
    KR_HID_CPAD_DOWN = 0x80000000,
};

// The touch bit and the circle-pad bits are derived, never taken from the caller.
inline constexpr std::uint32_t kr_hid_caller_mask = 0x0FEFFFFF;
inline constexpr int kr_hid_circle_limit = 156;
inline constexpr int kr_hid_circle_dead_zone = 40;
inline constexpr int kr_hid_touch_width = 320;
inline constexpr int kr_hid_touch_height = 240;

struct kr_hid {
    std::uint32_t held;
    std::uint32_t down;
    std::uint32_t up;
    std::int16_t circle[2];
    std::uint16_t touch[2];
    std::uint64_t frame;
    std::uint32_t raw_held;
    std::uint32_t pending;
    std::int16_t circle_x;
    std::int16_t circle_y;
    std::int32_t touching;
    std::uint16_t touch_x;
    std::uint16_t touch_y;
};

void kr_hid_init(kr_hid* hid);
void kr_hid_set_held(kr_hid* hid, std::uint32_t buttons);
void kr_hid_press(kr_hid* hid, std::uint32_t buttons);
void kr_hid_circle_pad(kr_hid* hid, int x, int y);
void kr_hid_touch(kr_hid* hid, int touching, int x, int y);
void kr_hid_update(kr_hid* hid);

// The buttons of one letter of a --play script, 0 for any other character.
std::uint32_t kr_hid_script_buttons(char letter);
// 1 when every character of `text` is a script letter (an empty text is valid), else 0.
[[nodiscard]] int kr_hid_script_valid(const char* text);
