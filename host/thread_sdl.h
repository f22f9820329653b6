// The console's threading primitives on top of the platform layer: threads that
// carry a priority and a processor number, mutexes, events with a reset type and
// counting semaphores. Every object is a heap record owned by its creator and
// released by the matching destroy or join; every destroy accepts null.
#pragma once

#include <cstdint>

struct SDL_Thread;
struct SDL_mutex;
struct SDL_cond;

using kr_thread_entry = int (*)(void* argument);

struct kr_thread {
    SDL_Thread* handle;
    // The console's thread attributes, kept for the caller; the platform thread
    // ignores them.
    std::int32_t priority;
    std::int32_t core;
};

struct kr_mutex {
    SDL_mutex* handle;
};

enum kr_event_reset : std::int32_t {
    KR_EVENT_ONESHOT = 0, // a successful wait consumes the signal; a signal wakes one waiter
    KR_EVENT_STICKY = 1,  // the signal stays until cleared; a signal wakes every waiter
    // Any other value wakes one waiter and keeps the signal.
};

struct kr_event {
    SDL_mutex* mutex;
    SDL_cond* cond;
    std::uint32_t signaled;
    std::int32_t reset_type;
};

struct kr_semaphore {
    SDL_mutex* mutex;
    SDL_cond* cond;
    std::uint32_t count;
    std::uint32_t max_count;
};

// Starts entry(argument) on a new thread named `name` ("kr" when null). Null when
// the record or the thread cannot be made.
[[nodiscard]] kr_thread* kr_thread_create(kr_thread_entry entry, void* argument, const char* name,
                                          std::int32_t priority, std::int32_t core);
// Waits for the thread, frees the record and returns the entry's exit status;
// null gives 0.
int kr_thread_join(kr_thread* thread);
// The stored priority; null gives 0.
[[nodiscard]] std::int32_t kr_thread_priority(const kr_thread* thread);

[[nodiscard]] kr_mutex* kr_mutex_create();
// The platform's result: 0 on success, negative on failure (also for null).
int kr_mutex_lock(kr_mutex* mutex);
int kr_mutex_unlock(kr_mutex* mutex);
void kr_mutex_destroy(kr_mutex* mutex);

// Null when any part cannot be made.
[[nodiscard]] kr_event* kr_event_create(std::int32_t reset_type);
void kr_event_signal(kr_event* event);
void kr_event_clear(kr_event* event);
// 1 when signaled, 0 on timeout. A negative timeout waits without limit; the
// deadline is counted on the platform's millisecond ticks, so a timeout below one
// millisecond only tests the current state. Null gives 0.
[[nodiscard]] int kr_event_wait(kr_event* event, std::int64_t timeout_ns);
void kr_event_destroy(kr_event* event);

// Null when initial exceeds maximum or creation fails.
[[nodiscard]] kr_semaphore* kr_semaphore_create(std::uint32_t initial, std::uint32_t maximum);
// Adds n and wakes every waiter when the count stays within the maximum (1);
// otherwise changes nothing (0). Null gives 0.
[[nodiscard]] int kr_semaphore_release(kr_semaphore* semaphore, std::uint32_t n);
// Waits until the count is non-zero, then takes one.
void kr_semaphore_acquire(kr_semaphore* semaphore);
void kr_semaphore_destroy(kr_semaphore* semaphore);
