#include "host/clock.h"

namespace {

constexpr std::uint64_t ns_per_second = 1000000000;
// kr_clock_tick_rate / 10^9 in lowest terms: whole seconds and the remainder are
// scaled separately so that no 64-bit nanosecond count can overflow.
constexpr std::uint64_t tick_num = 16756991;
constexpr std::uint64_t tick_den = 62500000;
static_assert(kr_clock_tick_rate * tick_den == ns_per_second * tick_num);

} // namespace

void kr_clock_init(kr_clock* clock, int fixed, kr_clock_source now, void* user_data) {
    *clock = kr_clock{};
    clock->now = now;
    clock->user_data = user_data;
    clock->fixed = fixed || now == nullptr ? 1 : 0;
    if (!clock->fixed) {
        clock->start = clock->deadline = now(user_data);
    }
}

std::uint64_t kr_clock_ms(const kr_clock* clock) {
    if (clock->fixed) {
        return clock->frame * 1000 / 60;
    }
    return (clock->now(clock->user_data) - clock->start) / 1000000;
}

std::uint64_t kr_clock_ns_to_ticks(std::uint64_t ns) {
    return ns / ns_per_second * kr_clock_tick_rate + ns % ns_per_second * tick_num / tick_den;
}

std::uint64_t kr_clock_ticks(const kr_clock* clock) {
    if (clock->fixed) {
        return clock->frame * kr_clock_tick_rate / 60;
    }
    return kr_clock_ns_to_ticks(clock->now(clock->user_data) - clock->start);
}

std::uint64_t kr_clock_end_frame(kr_clock* clock) {
    clock->frame += 1;
    if (clock->fixed) {
        return 0;
    }
    std::uint64_t t = clock->now(clock->user_data);
    // Unsigned: a time before the deadline wraps to a huge difference and resyncs too.
    if (t - clock->deadline < kr_clock_frame_ns) {
        clock->deadline += kr_clock_frame_ns;
        return clock->deadline - t;
    }
    clock->deadline = t;
    return 0;
}
