/*
 * Turns raw input reported between frames into one frame's pad state. The setters only store
 * masked or clamped values in the raw fields. kr_hid_update then derives the circle-pad and touch
 * bits, takes pressed and released edges against the previous frame's held word, publishes the
 * stick and touch values, clears one-frame presses and counts the frame. Script letters map to
 * button words, and a script is valid when each letter maps or is 's'.
 */
#include "host/hid.h"

#include <algorithm>

void kr_hid_init(kr_hid* hid) {
    *hid = kr_hid{};
}

void kr_hid_set_held(kr_hid* hid, std::uint32_t buttons) {
    // Masking drops the touch and circle-pad bits, which only kr_hid_update sets.
    hid->raw_held = buttons & kr_hid_caller_mask;
}

void kr_hid_press(kr_hid* hid, std::uint32_t buttons) {
    // Presses accumulate with OR until the next update, then count as pressed for that one frame
    // without ever entering held.
    hid->pending |= buttons & kr_hid_caller_mask;
}

void kr_hid_circle_pad(kr_hid* hid, int x, int y) {
    // Clamping before the narrowing cast keeps large values from wrapping: x = 40000 becomes 156.
    hid->circle_x =
        static_cast<std::int16_t>(std::clamp(x, -kr_hid_circle_limit, kr_hid_circle_limit));
    hid->circle_y =
        static_cast<std::int16_t>(std::clamp(y, -kr_hid_circle_limit, kr_hid_circle_limit));
}

void kr_hid_touch(kr_hid* hid, int touching, int x, int y) {
    hid->touching = touching ? 1 : 0;
    // The point is clamped into 0..319 by 0..239 and stored even when not touching.
    hid->touch_x = static_cast<std::uint16_t>(std::clamp(x, 0, kr_hid_touch_width - 1));
    hid->touch_y = static_cast<std::uint16_t>(std::clamp(y, 0, kr_hid_touch_height - 1));
}

void kr_hid_update(kr_hid* hid) {
    std::uint32_t held = hid->raw_held;
    // Strictly above the dead zone: 40 sets nothing, 41 sets the bit.
    if (hid->circle_x > kr_hid_circle_dead_zone) {
        held |= KR_HID_CPAD_RIGHT;
    }
    if (hid->circle_x < -kr_hid_circle_dead_zone) {
        held |= KR_HID_CPAD_LEFT;
    }
    if (hid->circle_y > kr_hid_circle_dead_zone) {
        held |= KR_HID_CPAD_UP;
    }
    if (hid->circle_y < -kr_hid_circle_dead_zone) {
        held |= KR_HID_CPAD_DOWN;
    }
    if (hid->touching) {
        held |= KR_HID_TOUCH;
        // Published only while touching, so after release touch keeps the last point.
        hid->touch[0] = hid->touch_x;
        hid->touch[1] = hid->touch_y;
    }
    std::uint32_t previous = hid->held;
    // With previous A, raw held A|B and pending X, down is B|X; a pending press of a button
    // already held gives no edge.
    hid->down = (held | hid->pending) & ~previous;
    hid->up = previous & ~held;
    hid->held = held;
    hid->circle[0] = hid->circle_x;
    hid->circle[1] = hid->circle_y;
    hid->pending = 0;
    hid->frame += 1;
}

std::uint32_t kr_hid_script_buttons(char letter) {
    switch (letter) {
    case '.':
        return KR_HID_A;
    case 'x':
        return KR_HID_B;
    case 'U':
        return KR_HID_DUP;
    case 'D':
        return KR_HID_DDOWN;
    case 'L':
        return KR_HID_DLEFT;
    case 'R':
        return KR_HID_DRIGHT;
    case 'u':
        return KR_HID_DUP | KR_HID_B;
    case 'd':
        return KR_HID_DDOWN | KR_HID_B;
    case 'l':
        return KR_HID_DLEFT | KR_HID_B;
    case 'r':
        return KR_HID_DRIGHT | KR_HID_B;
    default:
        return 0;
    }
}

int kr_hid_script_valid(const char* text) {
    if (text == nullptr) {
        return 0;
    }
    for (const char* p = text; *p != '\0'; ++p) {
        // "s" presses nothing; the caller reads it as the save key.
        if (*p != 's' && kr_hid_script_buttons(*p) == 0) {
            return 0;
        }
    }
    return 1;
}
