#include "host/clock.h"

#include <cstdint>
#include <gtest/gtest.h>

namespace {

// A time source the test moves by hand.
std::uint64_t manual_now(void* user) {
    return *static_cast<std::uint64_t*>(user);
}

} // namespace

TEST(Clock, NanosecondsToTicks) {
    const std::pair<std::uint64_t, std::uint64_t> rows[] = {
        {0, 0},
        {1000000000, 268111856},
        {500000000, 134055928},
        {1, 0},
        {3000000000, 3 * 268111856ull},
        // The largest count would overflow a plain ns * rate / 10^9.
        {UINT64_MAX, 18446744073ull * 268111856ull + 709551615ull * 16756991ull / 62500000ull},
    };
    for (auto [ns, ticks] : rows) {
        EXPECT_EQ(kr_clock_ns_to_ticks(ns), ticks) << ns;
    }
}

TEST(Clock, FixedClockAdvancesASixtiethPerFrame) {
    kr_clock c;
    kr_clock_init(&c, 1, nullptr, nullptr);
    EXPECT_EQ(kr_clock_ms(&c), 0u);
    for (int i = 0; i < 60; ++i) {
        EXPECT_EQ(kr_clock_end_frame(&c), 0u);
    }
    EXPECT_EQ(kr_clock_ms(&c), 1000u);
    EXPECT_EQ(kr_clock_ticks(&c), 268111856u);
    kr_clock_end_frame(&c);
    EXPECT_EQ(kr_clock_ms(&c), 1016u); // 61 * 1000 / 60, integer division
}

TEST(Clock, WithoutATimeSourceTheClockIsFixed) {
    kr_clock c;
    kr_clock_init(&c, 0, nullptr, nullptr);
    EXPECT_EQ(c.fixed, 1);
}

TEST(Clock, RealClockMeasuresFromStart) {
    std::uint64_t now = 5000000000;
    kr_clock c;
    kr_clock_init(&c, 0, manual_now, &now);
    EXPECT_EQ(c.fixed, 0);
    EXPECT_EQ(c.start, now);
    now += 1500000000;
    EXPECT_EQ(kr_clock_ms(&c), 1500u);
    EXPECT_EQ(kr_clock_ticks(&c), kr_clock_ns_to_ticks(1500000000));
}

TEST(Clock, PacingWaitsForTheNextDeadline) {
    std::uint64_t now = 1000;
    kr_clock c;
    kr_clock_init(&c, 0, manual_now, &now);

    now += 5000000; // a 5 ms frame leaves the rest of the 1/60 s to sleep
    EXPECT_EQ(kr_clock_end_frame(&c), 16666666u - 5000000u);
    EXPECT_EQ(c.deadline, 1000u + 16666666u);

    now = c.deadline + 1000000; // on time for the next one: 1 ms into it
    EXPECT_EQ(kr_clock_end_frame(&c), 16666666u - 1000000u);

    now = c.deadline + 20000000; // overran: no wait, deadline restarts from now
    EXPECT_EQ(kr_clock_end_frame(&c), 0u);
    EXPECT_EQ(c.deadline, now);

    now -= 10; // a time before the deadline also resynchronises
    EXPECT_EQ(kr_clock_end_frame(&c), 0u);
    EXPECT_EQ(c.deadline, now);
    EXPECT_EQ(c.frame, 4u);
}
