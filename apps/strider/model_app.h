// strider's whole run: command line, archive slots, the non-windowed modes, and
// (as the later stages land) loading, the window and the frame loop.
#pragma once

#include <SDL_main.h>
#include <cstddef>
#include <cstdint>

inline constexpr std::size_t strider_name_capacity = 256;

// The file names inside the exefs and save slots, set while mounting.
extern char g_code_name[strider_name_capacity];
extern char g_load_name[strider_name_capacity];
extern char g_save_name[strider_name_capacity];

// The platform's high-resolution counter in nanoseconds: the frame clock's time source.
[[nodiscard]] std::uint64_t host_now_ns();
