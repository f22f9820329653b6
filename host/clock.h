// The frame clock: counts frames, measures time from a real source or in fixed
// 1/60 s steps (so that batch runs are reproducible), converts nanoseconds to
// the console's tick rate, and says how long to sleep to hold 60 frames per second.
#pragma once

#include <cstdint>

inline constexpr std::uint64_t kr_clock_tick_rate = 268111856; // console ticks per second
inline constexpr std::uint64_t kr_clock_frame_ns = 16666666;

using kr_clock_source = std::uint64_t (*)(void* user_data); // nanoseconds

struct kr_clock {
    std::int32_t fixed;
    std::uint64_t frame;
    std::uint64_t start;
    std::uint64_t deadline;
    kr_clock_source now;
    void* user_data;
};

// Without a time source the clock is fixed whatever `fixed` says.
void kr_clock_init(kr_clock* clock, int fixed, kr_clock_source now, void* user_data);
std::uint64_t kr_clock_ms(const kr_clock* clock);
std::uint64_t kr_clock_ns_to_ticks(std::uint64_t ns);
std::uint64_t kr_clock_ticks(const kr_clock* clock);
// Ends a frame; returns the nanoseconds to wait before the next one (0: do not wait).
std::uint64_t kr_clock_end_frame(kr_clock* clock);
