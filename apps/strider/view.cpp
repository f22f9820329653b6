/*
 * Holds the interactive view state and turns keyboard input into it. Key-down events either orbit
 * and zoom the camera or, when a zone or battle is active, press buttons on the view's own hid
 * pad, while held keys are sampled separately into a button mask. drain_events hands each queued
 * key to event, which routes to battle handling when battle is set and otherwise clamps yaw, pitch
 * and zoom after every key. pad_frame then turns newly pressed pad buttons into a queued move,
 * talk or battle command letter. input_test pushes synthetic key events through this same path.
 */
#include "apps/strider/view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace {

// Bounds applied after every non-battle key: pitch stays within ±1.5 radians and zoom between 1/32
// and 32.
constexpr double pitch_limit = 1.5;
constexpr double zoom_min = 0.03125;
constexpr double zoom_max = 32.0;
constexpr double two_pi = 6.283185307179586476925286766559;

// Starting angles depend on whether a walker is attached: with a walker the view looks down
// steeply (pitch 0.9) at zoom 2.5, otherwise it shows the model at an angle at zoom 1.
void defaults(view* v) {
    if (v->walker != nullptr) {
        v->yaw = 0.0;
        v->pitch = 0.9;
        v->zoom = 2.5;
    } else {
        v->yaw = 0.55;
        v->pitch = -0.35;
        v->zoom = 1.0;
    }
}

// In battle every key becomes a pad press or a save request instead of moving the camera. Escape
// still stops the view, and the angles are left untouched and unclamped.
void battle_event(view* v, SDL_Keycode key) {
    switch (key) {
    case SDLK_ESCAPE:
        v->running = 0;
        break;
    case SDLK_RETURN:
    case SDLK_SPACE:
        kr_hid_press(&v->hid, KR_HID_A);
        break;
    case SDLK_BACKSPACE:
    case SDLK_x:
        kr_hid_press(&v->hid, KR_HID_B);
        break;
    case SDLK_UP:
    case SDLK_w:
        kr_hid_press(&v->hid, KR_HID_DUP);
        break;
    case SDLK_LEFT:
    case SDLK_a:
        kr_hid_press(&v->hid, KR_HID_DLEFT);
        break;
    case SDLK_DOWN:
    case SDLK_s:
        kr_hid_press(&v->hid, KR_HID_DDOWN);
        break;
    case SDLK_RIGHT:
    case SDLK_d:
        kr_hid_press(&v->hid, KR_HID_DRIGHT);
        break;
    case SDLK_F5:
        v->save_request = 1;
        break;
    default:
        break;
    }
}

// Walking keys reach the pad only when a zone is set.
void walk_key(view* v, std::uint32_t button) {
    if (v->zone) {
        kr_hid_press(&v->hid, button);
    }
    // Without a zone the keys move a placed walk marker; walk grids join later.
}

// The first newly pressed button of `order`, as its command letter.
char first_pressed(std::uint32_t down, const std::uint32_t* buttons, const char* letters, int n) {
    // Earlier entries win when several buttons go down together; for example, up and right in the
    // same frame give 'U'.
    for (int i = 0; i < n; ++i) {
        if (down & buttons[i]) {
            return letters[i];
        }
    }
    return 0;
}

} // namespace

// Empties the whole SDL event queue on each call, so several presses queued in one frame each act
// in order. Only key-down events matter, and a quit request stops the view.
void drain_events(view* v) {
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
        if (e.type == SDL_QUIT) {
            v->running = 0;
        } else if (e.type == SDL_KEYDOWN) {
            event(v, e.key.keysym.sym);
        }
    }
}

// Zeroes the whole view before setting it up, then points pad at the view's own hid record.
void view_init(view* v, kr_walker* walker, int zone) {
    *v = view{};
    v->walker = walker;
    v->zone = zone;
    v->running = 1;
    kr_hid_init(&v->hid);
    v->pad = &v->hid;
    defaults(v);
}

// Restores the default angles and sets running again, which also undoes a stop made by Escape.
void view_reset(view* v) {
    defaults(v);
    v->running = 1;
}

// Camera keys step yaw and pitch by view_orbit_step and multiply or divide zoom by view_zoom_step.
// R and Home go through view_reset.
void event(view* v, SDL_Keycode key) {
    if (v->battle) {
        battle_event(v, key);
        return;
    }
    switch (key) {
    case SDLK_ESCAPE:
        v->running = 0;
        break;
    case SDLK_RIGHT:
        v->yaw += view_orbit_step;
        break;
    case SDLK_LEFT:
        v->yaw -= view_orbit_step;
        break;
    case SDLK_DOWN:
        v->pitch += view_orbit_step;
        break;
    case SDLK_UP:
        v->pitch -= view_orbit_step;
        break;
    case SDLK_PLUS:
    case SDLK_EQUALS:
    case SDLK_KP_PLUS:
        v->zoom *= view_zoom_step;
        break;
    case SDLK_MINUS:
    case SDLK_KP_MINUS:
        v->zoom /= view_zoom_step;
        break;
    case SDLK_r:
    case SDLK_HOME:
        view_reset(v);
        break;
    case SDLK_RETURN:
    case SDLK_SPACE:
        if (v->zone) {
            kr_hid_press(&v->hid, KR_HID_A);
        }
        break;
    case SDLK_w:
        walk_key(v, KR_HID_DUP);
        break;
    case SDLK_a:
        walk_key(v, KR_HID_DLEFT);
        break;
    case SDLK_s:
        walk_key(v, KR_HID_DDOWN);
        break;
    case SDLK_d:
        walk_key(v, KR_HID_DRIGHT);
        break;
    case SDLK_F5:
        if (v->zone) {
            v->save_request = 1;
        }
        break;
    default:
        break;
    }
    // Normalising after every key keeps yaw within one turn (fmod keeps the sign), pitch short of
    // straight up or down, and zoom in range. For example, pressing plus at zoom 32 leaves it at
    // 32.
    v->yaw = std::fmod(v->yaw, two_pi);
    v->pitch = std::clamp(v->pitch, -pitch_limit, pitch_limit);
    v->zoom = std::clamp(v->zoom, zoom_min, zoom_max);
}

// Sets the held mask, runs kr_hid_update and then reads only hid.down, so commands come from
// buttons newly down this frame. Each direction accepts both its D-pad and CPAD bit.
void pad_frame(view* v, std::uint32_t buttons) {
    kr_hid_set_held(&v->hid, buttons);
    kr_hid_update(&v->hid);
    v->pad = &v->hid;
    const std::uint32_t down = v->hid.down;
    const std::uint32_t up = KR_HID_DUP | KR_HID_CPAD_UP;
    const std::uint32_t dn = KR_HID_DDOWN | KR_HID_CPAD_DOWN;
    const std::uint32_t left = KR_HID_DLEFT | KR_HID_CPAD_LEFT;
    const std::uint32_t right = KR_HID_DRIGHT | KR_HID_CPAD_RIGHT;
    // In battle, A and B join the four directions and become '.' and 'x'. Outside battle, with a
    // zone, only directions queue a move and A sets talk. Nothing here clears move, talk or
    // battle_command.
    if (v->battle) {
        static constexpr char letters[] = {'U', 'D', 'L', 'R', '.', 'x'};
        const std::uint32_t order[] = {up, dn, left, right, KR_HID_A, KR_HID_B};
        if (const char c = first_pressed(down, order, letters, 6); c != 0) {
            v->battle_command = c;
        }
    } else if (v->zone) {
        static constexpr char letters[] = {'U', 'D', 'L', 'R'};
        const std::uint32_t order[] = {up, dn, left, right};
        if (const char c = first_pressed(down, order, letters, 4); c != 0) {
            v->move = c;
        }
        if (down & KR_HID_A) {
            v->talk = 1;
        }
    }
}

// Samples the live keyboard state rather than events. WASD always map to the D-pad, the arrow keys
// only in battle because outside it they orbit the camera, and either Shift also counts as B.
std::uint32_t held_buttons(const view* v) {
    const Uint8* keys = SDL_GetKeyboardState(nullptr);
    std::uint32_t b = 0;
    auto held = [&](SDL_Scancode s) { return keys != nullptr && keys[s] != 0; };
    if (held(SDL_SCANCODE_W)) {
        b |= KR_HID_DUP;
    }
    if (held(SDL_SCANCODE_S)) {
        b |= KR_HID_DDOWN;
    }
    if (held(SDL_SCANCODE_A)) {
        b |= KR_HID_DLEFT;
    }
    if (held(SDL_SCANCODE_D)) {
        b |= KR_HID_DRIGHT;
    }
    if (v->battle) {
        const std::pair<SDL_Scancode, std::uint32_t> arrows[] = {
            {SDL_SCANCODE_UP, KR_HID_DUP},
            {SDL_SCANCODE_DOWN, KR_HID_DDOWN},
            {SDL_SCANCODE_LEFT, KR_HID_DLEFT},
            {SDL_SCANCODE_RIGHT, KR_HID_DRIGHT},
        };
        for (const auto& [key, button] : arrows) {
            if (held(key)) {
                b |= button;
            }
        }
    }
    if (held(SDL_SCANCODE_SPACE) || held(SDL_SCANCODE_RETURN)) {
        b |= KR_HID_A;
    }
    if (held(SDL_SCANCODE_X) || held(SDL_SCANCODE_BACKSPACE) || held(SDL_SCANCODE_LSHIFT) ||
        held(SDL_SCANCODE_RSHIFT)) {
        b |= KR_HID_B;
    }
    return b;
}

// Pushes a synthetic key-down with a matching scancode and handles it at once through
// drain_events; returns 0 when SDL refuses the event.
int inject(view* v, SDL_Keycode key) {
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.type = SDL_KEYDOWN;
    e.key.state = SDL_PRESSED;
    e.key.keysym.sym = key;
    e.key.keysym.scancode = SDL_GetScancodeFromKey(key);
    if (SDL_PushEvent(&e) < 0) {
        return 0;
    }
    drain_events(v);
    return 1;
}

// Clears pending events and resets first, so each comparison starts from the defaults. Each check
// runs only if the previous one passed, because ok short-circuits.
int input_test(view* v) {
    drain_events(v);
    view_reset(v);
    const double yaw = v->yaw;
    const double pitch = v->pitch;
    const double zoom = v->zoom;
    bool ok = inject(v, SDLK_RIGHT) && v->yaw > yaw;
    ok = ok && inject(v, SDLK_UP) && v->pitch < pitch;
    ok = ok && inject(v, SDLK_PLUS) && v->zoom > zoom;
    // Home must restore exactly the saved defaults, compared with ==, because view_reset sets the
    // same constants again.
    ok = ok && inject(v, SDLK_HOME) && v->yaw == yaw && v->pitch == pitch && v->zoom == zoom;
    ok = ok && inject(v, SDLK_ESCAPE) && v->running == 0;
    // Resets again so that the Escape just tested does not leave the view stopped.
    view_reset(v);
    if (!ok) {
        return 0;
    }
    // With a zone, injected keys press pad buttons, and pad_frame(v, 0) turns them into move and
    // talk; with no held buttons passed, the test relies on the injected presses alone.
    if (v->zone) {
        ok = inject(v, SDLK_d);
        pad_frame(v, 0);
        ok = ok && v->move == 'R' && inject(v, SDLK_w);
        pad_frame(v, 0);
        ok = ok && v->move == 'U' && inject(v, SDLK_SPACE);
        pad_frame(v, 0);
        ok = ok && v->talk == 1;
        // Clears the queued move and talk so the test leaves nothing for later frames to act on.
        v->move = 0;
        v->talk = 0;
        if (!ok) {
            return 0;
        }
        std::fputs("[strider] Input self-test passed: orbit, zoom, reset, Escape, WASD queue, "
                   "talk.\n",
                   stderr);
        return 1;
    }
    std::fputs("[strider] Input self-test passed: orbit, zoom, reset, Escape.\n", stderr);
    return 1;
}
