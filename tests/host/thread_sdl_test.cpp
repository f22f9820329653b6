// Every cross-thread test orders its steps with events, semaphores or joins; the
// only waits that can time out are the ones testing timeouts.
#include "host/thread_sdl.h"
#include "tests/support/alloc_limit.h"

#include <SDL.h>
#include <atomic>
#include <gtest/gtest.h>
#include <vector>

namespace {

constexpr std::int64_t forever = -1;

int return_argument(void* arg) {
    return *static_cast<int*>(arg);
}

struct counter_job {
    kr_mutex* mutex;
    long* counter;
    int rounds;
};

int count_under_lock(void* arg) {
    auto* job = static_cast<counter_job*>(arg);
    for (int i = 0; i < job->rounds; ++i) {
        if (kr_mutex_lock(job->mutex) != 0) {
            return 1;
        }
        // A read and a separate write: lost updates would show without the lock.
        const long v = *job->counter;
        *job->counter = v + 1;
        if (kr_mutex_unlock(job->mutex) != 0) {
            return 1;
        }
    }
    return 0;
}

// Waits on `event` without limit, then reports on `done`.
struct waiter_job {
    kr_event* event;
    kr_semaphore* done;
    std::atomic<int> woke{0};
};

int wait_then_report(void* arg) {
    auto* job = static_cast<waiter_job*>(arg);
    const int r = kr_event_wait(job->event, forever);
    job->woke.fetch_add(1);
    return kr_semaphore_release(job->done, 1) == 1 ? r : -1;
}

} // namespace

TEST(Thread, JoinReturnsTheEntrysExitStatus) {
    for (int status : {0, 42, -7}) {
        int arg = status;
        kr_thread* t = kr_thread_create(return_argument, &arg, "band", 0x30, 1);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(kr_thread_priority(t), 0x30);
        EXPECT_EQ(t->core, 1);
        EXPECT_EQ(kr_thread_join(t), status);
    }
    int arg = 5;
    kr_thread* unnamed = kr_thread_create(return_argument, &arg, nullptr, -3, -2);
    ASSERT_NE(unnamed, nullptr);
    EXPECT_EQ(kr_thread_priority(unnamed), -3);
    EXPECT_EQ(kr_thread_join(unnamed), 5);

    EXPECT_EQ(kr_thread_join(nullptr), 0);
    EXPECT_EQ(kr_thread_priority(nullptr), 0);
    EXPECT_EQ(kr_thread_create(nullptr, nullptr, "none", 0, 0), nullptr);
}

namespace {

int wait_for_event(void* arg) {
    return kr_event_wait(static_cast<kr_event*>(arg), -1);
}

} // namespace

TEST(Thread, CreateReportsAFailedStart) {
    // With almost no address space left, new thread stacks cannot be mapped. The C
    // library may still hand out a few stacks cached from threads that earlier
    // tests joined, so threads are started, and kept waiting, until one fails.
    const int r = kr_test::run_with_allocation_limit(std::size_t{1} << 20, [] {
        kr_event* release = kr_event_create(KR_EVENT_STICKY);
        if (release == nullptr) {
            return 2;
        }
        std::vector<kr_thread*> started;
        started.reserve(64);
        bool failed = false;
        while (!failed && started.size() < 64) {
            kr_thread* t = kr_thread_create(wait_for_event, release, "band", 0, 0);
            if (t == nullptr) {
                failed = true;
            } else {
                started.push_back(t);
            }
        }
        kr_event_signal(release);
        int joined_ok = 1;
        for (kr_thread* t : started) {
            joined_ok &= kr_thread_join(t);
        }
        kr_event_destroy(release);
        return failed && joined_ok == 1 ? 0 : 1;
    });
    EXPECT_EQ(r, 0);
}

TEST(Thread, MutexSerialisesUpdates) {
    kr_mutex* m = kr_mutex_create();
    ASSERT_NE(m, nullptr);
    long counter = 0;
    constexpr int threads = 4;
    constexpr int rounds = 20000;
    counter_job job{m, &counter, rounds};
    std::vector<kr_thread*> ts;
    for (int i = 0; i < threads; ++i) {
        ts.push_back(kr_thread_create(count_under_lock, &job, "count", 0, 0));
        ASSERT_NE(ts.back(), nullptr);
    }
    for (kr_thread* t : ts) {
        EXPECT_EQ(kr_thread_join(t), 0);
    }
    EXPECT_EQ(counter, long{threads} * rounds);
    kr_mutex_destroy(m);
    kr_mutex_destroy(nullptr);
    EXPECT_LT(kr_mutex_lock(nullptr), 0);
    EXPECT_LT(kr_mutex_unlock(nullptr), 0);
}

TEST(Event, StickySignalSatisfiesEveryWaitUntilCleared) {
    kr_event* e = kr_event_create(KR_EVENT_STICKY);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(kr_event_wait(e, 0), 0);
    kr_event_signal(e);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(kr_event_wait(e, 0), 1) << i;
    }
    EXPECT_EQ(kr_event_wait(e, forever), 1);
    kr_event_clear(e);
    EXPECT_EQ(kr_event_wait(e, 0), 0);
    kr_event_destroy(e);
}

TEST(Event, OneShotSignalSatisfiesExactlyOneWait) {
    kr_event* e = kr_event_create(KR_EVENT_ONESHOT);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(kr_event_wait(e, 0), 0);
    kr_event_signal(e);
    EXPECT_EQ(kr_event_wait(e, 0), 1);
    EXPECT_EQ(e->signaled, 0u);
    EXPECT_EQ(kr_event_wait(e, 0), 0);
    // Signals do not add up.
    kr_event_signal(e);
    kr_event_signal(e);
    EXPECT_EQ(kr_event_wait(e, forever), 1);
    EXPECT_EQ(kr_event_wait(e, 0), 0);
    // Clearing withdraws a pending signal.
    kr_event_signal(e);
    kr_event_clear(e);
    EXPECT_EQ(kr_event_wait(e, 0), 0);
    kr_event_destroy(e);
}

TEST(Event, OtherResetTypesKeepTheSignal) {
    kr_event* e = kr_event_create(2);
    ASSERT_NE(e, nullptr);
    kr_event_signal(e);
    EXPECT_EQ(kr_event_wait(e, 0), 1);
    EXPECT_EQ(kr_event_wait(e, 0), 1);
    kr_event_clear(e);
    EXPECT_EQ(kr_event_wait(e, 0), 0);
    kr_event_destroy(e);
}

TEST(Event, TimedWaitOnAClearEventTimesOut) {
    kr_event* e = kr_event_create(KR_EVENT_ONESHOT);
    ASSERT_NE(e, nullptr);
    // Below one millisecond the deadline is already reached.
    EXPECT_EQ(kr_event_wait(e, 999999), 0);
    const std::uint64_t start = SDL_GetTicks64();
    EXPECT_EQ(kr_event_wait(e, 30000000), 0); // 30 ms
    // Tick counts are whole milliseconds, so allow the truncation of both readings.
    EXPECT_GE(SDL_GetTicks64() - start, 29u);
    kr_event_destroy(e);
}

TEST(Event, OneShotSignalWakesOneWaiterAtATime) {
    kr_event* e = kr_event_create(KR_EVENT_ONESHOT);
    kr_semaphore* done = kr_semaphore_create(0, 2);
    ASSERT_NE(e, nullptr);
    ASSERT_NE(done, nullptr);
    waiter_job job{e, done};
    kr_thread* a = kr_thread_create(wait_then_report, &job, "a", 0, 0);
    kr_thread* b = kr_thread_create(wait_then_report, &job, "b", 0, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Each signal lets exactly one waiter through, whether it was already waiting
    // or arrives later; the second signal is needed for the second waiter.
    kr_event_signal(e);
    kr_semaphore_acquire(done);
    EXPECT_EQ(job.woke.load(), 1);
    kr_event_signal(e);
    kr_semaphore_acquire(done);
    EXPECT_EQ(job.woke.load(), 2);
    EXPECT_EQ(kr_thread_join(a), 1);
    EXPECT_EQ(kr_thread_join(b), 1);
    // Both signals were consumed.
    EXPECT_EQ(kr_event_wait(e, 0), 0);
    kr_semaphore_destroy(done);
    kr_event_destroy(e);
}

TEST(Event, StickySignalWakesEveryWaiter) {
    kr_event* e = kr_event_create(KR_EVENT_STICKY);
    constexpr int waiters = 4;
    kr_semaphore* done = kr_semaphore_create(0, waiters);
    ASSERT_NE(e, nullptr);
    ASSERT_NE(done, nullptr);
    waiter_job job{e, done};
    std::vector<kr_thread*> ts;
    for (int i = 0; i < waiters; ++i) {
        ts.push_back(kr_thread_create(wait_then_report, &job, "w", 0, 0));
        ASSERT_NE(ts.back(), nullptr);
    }
    kr_event_signal(e);
    for (int i = 0; i < waiters; ++i) {
        kr_semaphore_acquire(done);
    }
    for (kr_thread* t : ts) {
        EXPECT_EQ(kr_thread_join(t), 1);
    }
    EXPECT_EQ(job.woke.load(), waiters);
    EXPECT_EQ(kr_event_wait(e, 0), 1);
    kr_semaphore_destroy(done);
    kr_event_destroy(e);
}

namespace {

struct timed_job {
    kr_event* ready; // set by the waiter just before it waits
    kr_event* event;
    int result;
};

int timed_wait(void* arg) {
    auto* job = static_cast<timed_job*>(arg);
    kr_event_signal(job->ready);
    job->result = kr_event_wait(job->event, 60000000000); // a minute
    return 0;
}

} // namespace

TEST(Event, TimedWaitReturnsWhenSignaled) {
    kr_event* ready = kr_event_create(KR_EVENT_ONESHOT);
    kr_event* e = kr_event_create(KR_EVENT_ONESHOT);
    ASSERT_NE(ready, nullptr);
    ASSERT_NE(e, nullptr);
    timed_job job{ready, e, -1};
    kr_thread* t = kr_thread_create(timed_wait, &job, "timed", 0, 0);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(kr_event_wait(ready, forever), 1);
    kr_event_signal(e);
    EXPECT_EQ(kr_thread_join(t), 0);
    EXPECT_EQ(job.result, 1);
    EXPECT_EQ(kr_event_wait(e, 0), 0); // consumed by the waiter
    kr_event_destroy(e);
    kr_event_destroy(ready);
}

TEST(Event, NullIsHarmless) {
    kr_event_signal(nullptr);
    kr_event_clear(nullptr);
    EXPECT_EQ(kr_event_wait(nullptr, 0), 0);
    kr_event_destroy(nullptr);
}

TEST(Semaphore, ReleaseRespectsTheMaximum) {
    kr_semaphore* s = kr_semaphore_create(0, 1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(kr_semaphore_release(s, 2), 0);
    EXPECT_EQ(s->count, 0u);
    EXPECT_EQ(kr_semaphore_release(s, 1), 1);
    EXPECT_EQ(s->count, 1u);
    EXPECT_EQ(kr_semaphore_release(s, 1), 0);
    EXPECT_EQ(s->count, 1u);
    kr_semaphore_acquire(s);
    EXPECT_EQ(s->count, 0u);
    kr_semaphore_destroy(s);

    // The check cannot wrap around at the top of the range.
    kr_semaphore* big = kr_semaphore_create(5, 0xFFFFFFFF);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(kr_semaphore_release(big, 0xFFFFFFFF), 0);
    EXPECT_EQ(kr_semaphore_release(big, 0xFFFFFFFA), 1);
    EXPECT_EQ(big->count, 0xFFFFFFFFu);
    kr_semaphore_destroy(big);
}

TEST(Semaphore, CreateRejectsInitialAboveMaximum) {
    EXPECT_EQ(kr_semaphore_create(2, 1), nullptr);
    kr_semaphore* s = kr_semaphore_create(3, 3);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->count, 3u);
    EXPECT_EQ(s->max_count, 3u);
    kr_semaphore_destroy(s);
    kr_semaphore_destroy(nullptr);
    EXPECT_EQ(kr_semaphore_release(nullptr, 1), 0);
}

namespace {

struct consumer_job {
    kr_semaphore* items;
    int rounds;
};

int consume(void* arg) {
    auto* job = static_cast<consumer_job*>(arg);
    for (int i = 0; i < job->rounds; ++i) {
        kr_semaphore_acquire(job->items);
    }
    return job->rounds;
}

} // namespace

TEST(Semaphore, AcquireBlocksUntilReleased) {
    constexpr int rounds = 5000;
    kr_semaphore* items = kr_semaphore_create(0, rounds);
    ASSERT_NE(items, nullptr);
    consumer_job job{items, rounds};
    kr_thread* t = kr_thread_create(consume, &job, "consume", 0, 0);
    ASSERT_NE(t, nullptr);
    // The consumer can only finish once every item has been released; with the
    // maximum at the total no release can fail, however the threads interleave.
    for (int i = 0; i < rounds; ++i) {
        ASSERT_EQ(kr_semaphore_release(items, 1), 1) << i;
    }
    EXPECT_EQ(kr_thread_join(t), rounds);
    EXPECT_EQ(items->count, 0u);
    kr_semaphore_destroy(items);
}
