// The orbit camera and the per-frame input of a run: key presses (`event`), held
// keys turned into console buttons (`pad_frame`), injected keys and the input
// self-test.
#pragma once

#include "host/hid.h"

#include <SDL.h>
#include <cstdint>

struct kr_walker; // the walking state of a loaded walk grid

struct view {
    double yaw;   // radians about the vertical axis
    double pitch; // radians, kept in -1.5..1.5
    double zoom;  // kept in 0.03125..32
    std::int32_t running;
    kr_walker* walker;
    std::int32_t zone;
    char move; // queued walk direction 'U', 'D', 'L', 'R' or 0
    std::int32_t save_request;
    std::int32_t talk;
    const char* play;
    std::int32_t render_width; // fixed render size; 0 follows the window
    std::int32_t render_height;
    std::int32_t battle;
    char battle_command; // 'U', 'D', 'L', 'R', '.' (A) or 'x' (B)
    kr_hid hid;
    const kr_hid* pad; // the pad after this frame's update
};

inline constexpr double view_orbit_step = 0.1;
inline constexpr double view_zoom_step = 1.25;

// Zeroes the view and sets the camera defaults for a run with or without a walker.
void view_init(view* v, kr_walker* walker, int zone);
// Camera back to the defaults; running again.
void view_reset(view* v);

void event(view* v, SDL_Keycode key);
void pad_frame(view* v, std::uint32_t buttons);

// The console buttons of the keys held right now (interactive runs only).
[[nodiscard]] std::uint32_t held_buttons(const view* v);

// Drains the platform's event queue: key presses go to `event`, a quit event
// stops the view.
void drain_events(view* v);

// Pushes a key press into the platform's event queue and drains the queue into
// `event`; a quit event stops the view. 0 only when the event cannot be pushed.
[[nodiscard]] int inject(view* v, SDL_Keycode key);

// The input self-test: 1 when it passes, after its line on standard error.
[[nodiscard]] int input_test(view* v);
