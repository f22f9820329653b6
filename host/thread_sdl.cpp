/*
 * Maps the console's threads, mutexes, events and semaphores onto SDL. Threads and mutexes wrap
 * one SDL handle. Events and semaphores pair an SDL mutex with a condition variable guarding a
 * flag or a count, and every wait loops on that state, so a wake-up without a signal only sends
 * the waiter back to sleep. Each create allocates with nothrow new, undoes what it already made on
 * any failure and returns null.
 */
#include "host/thread_sdl.h"

#include <SDL.h>
#include <algorithm>
#include <new>

namespace {

// Each step of a timed wait sleeps at most this long, which keeps the platform's
// 32-bit millisecond argument clear of its "wait forever" value.
constexpr std::uint64_t max_wait_step_ms = 0x7FFFFFFF;

} // namespace

kr_thread* kr_thread_create(kr_thread_entry entry, void* argument, const char* name,
                            std::int32_t priority, std::int32_t core) {
    if (entry == nullptr) {
        return nullptr;
    }
    // nothrow turns an allocation failure into a null return instead of an exception.
    auto* thread = new (std::nothrow) kr_thread{};
    if (thread == nullptr) {
        return nullptr;
    }
    thread->priority = priority;
    thread->core = core;
    // Only entry, name and argument reach SDL; priority and core stay in the record for
    // kr_thread_priority and callers.
    thread->handle = SDL_CreateThread(entry, name != nullptr ? name : "kr", argument);
    if (thread->handle == nullptr) {
        delete thread;
        return nullptr;
    }
    return thread;
}

int kr_thread_join(kr_thread* thread) {
    if (thread == nullptr) {
        return 0;
    }
    int status = 0;
    // The entry's return value arrives in status; the record is freed afterwards, so the pointer
    // must not be used again.
    SDL_WaitThread(thread->handle, &status);
    delete thread;
    return status;
}

std::int32_t kr_thread_priority(const kr_thread* thread) {
    return thread != nullptr ? thread->priority : 0;
}

kr_mutex* kr_mutex_create() {
    auto* mutex = new (std::nothrow) kr_mutex{};
    if (mutex == nullptr) {
        return nullptr;
    }
    mutex->handle = SDL_CreateMutex();
    if (mutex->handle == nullptr) {
        delete mutex;
        return nullptr;
    }
    return mutex;
}

int kr_mutex_lock(kr_mutex* mutex) {
    return mutex != nullptr ? SDL_LockMutex(mutex->handle) : -1;
}

int kr_mutex_unlock(kr_mutex* mutex) {
    return mutex != nullptr ? SDL_UnlockMutex(mutex->handle) : -1;
}

void kr_mutex_destroy(kr_mutex* mutex) {
    if (mutex == nullptr) {
        return;
    }
    SDL_DestroyMutex(mutex->handle);
    delete mutex;
}

kr_event* kr_event_create(std::int32_t reset_type) {
    auto* event = new (std::nothrow) kr_event{};
    if (event == nullptr) {
        return nullptr;
    }
    event->reset_type = reset_type;
    event->mutex = SDL_CreateMutex();
    // The condition is only attempted once the mutex exists, so the single check of cond covers
    // both failures.
    event->cond = event->mutex != nullptr ? SDL_CreateCond() : nullptr;
    if (event->cond == nullptr) {
        SDL_DestroyMutex(event->mutex);
        delete event;
        return nullptr;
    }
    return event;
}

void kr_event_signal(kr_event* event) {
    if (event == nullptr) {
        return;
    }
    SDL_LockMutex(event->mutex);
    event->signaled = 1;
    // Sticky events wake every waiter because the flag stays set for all of them; other types wake
    // one.
    if (event->reset_type == KR_EVENT_STICKY) {
        SDL_CondBroadcast(event->cond);
    } else {
        SDL_CondSignal(event->cond);
    }
    SDL_UnlockMutex(event->mutex);
}

void kr_event_clear(kr_event* event) {
    if (event == nullptr) {
        return;
    }
    SDL_LockMutex(event->mutex);
    event->signaled = 0;
    SDL_UnlockMutex(event->mutex);
}

int kr_event_wait(kr_event* event, std::int64_t timeout_ns) {
    if (event == nullptr) {
        return 0;
    }
    SDL_LockMutex(event->mutex);
    if (timeout_ns < 0) {
        while (!event->signaled) {
            SDL_CondWait(event->cond, event->mutex);
        }
    } else {
        // Nanoseconds become whole milliseconds by truncation: 1,500,000 ns waits about 1 ms, and
        // 999,999 ns gives a deadline of now, so the loop returns 0 at once unless the flag is
        // already set.
        const std::uint64_t deadline =
            SDL_GetTicks64() + static_cast<std::uint64_t>(timeout_ns) / 1000000;
        while (!event->signaled) {
            const std::uint64_t now = SDL_GetTicks64();
            bool timed_out = now >= deadline;
            if (!timed_out) {
                // deadline - now is positive here; the min splits a very long wait into several
                // steps.
                const auto step = static_cast<Uint32>(std::min(deadline - now, max_wait_step_ms));
                timed_out =
                    SDL_CondWaitTimeout(event->cond, event->mutex, step) == SDL_MUTEX_TIMEDOUT;
            }
            // A timed-out wait rechecks the flag because a signal may have landed as the timeout
            // expired; a wake before the deadline just loops back to the flag test.
            if (timed_out && !event->signaled) {
                SDL_UnlockMutex(event->mutex);
                return 0;
            }
        }
    }
    // Only one-shot events consume the signal; sticky and any other reset type leave it set.
    if (event->reset_type == KR_EVENT_ONESHOT) {
        event->signaled = 0;
    }
    SDL_UnlockMutex(event->mutex);
    return 1;
}

void kr_event_destroy(kr_event* event) {
    if (event == nullptr) {
        return;
    }
    // Freeing these means no thread may still wait on the event or hold its mutex.
    SDL_DestroyCond(event->cond);
    SDL_DestroyMutex(event->mutex);
    delete event;
}

kr_semaphore* kr_semaphore_create(std::uint32_t initial, std::uint32_t maximum) {
    // Rejecting initial > maximum sets up the invariant count <= max_count that release relies on.
    if (initial > maximum) {
        return nullptr;
    }
    auto* semaphore = new (std::nothrow) kr_semaphore{};
    if (semaphore == nullptr) {
        return nullptr;
    }
    semaphore->count = initial;
    semaphore->max_count = maximum;
    semaphore->mutex = SDL_CreateMutex();
    semaphore->cond = semaphore->mutex != nullptr ? SDL_CreateCond() : nullptr;
    if (semaphore->cond == nullptr) {
        SDL_DestroyMutex(semaphore->mutex);
        delete semaphore;
        return nullptr;
    }
    return semaphore;
}

int kr_semaphore_release(kr_semaphore* semaphore, std::uint32_t n) {
    if (semaphore == nullptr) {
        return 0;
    }
    SDL_LockMutex(semaphore->mutex);
    // Comparing the remaining room avoids computing count + n, which could wrap: max 5, count 3, n
    // 3 gives room 2 < 3, so nothing changes and 0 is returned.
    const bool fits = semaphore->max_count - semaphore->count >= n;
    if (fits) {
        semaphore->count += n;
        // Broadcast because n may be more than one and each woken waiter takes only one.
        SDL_CondBroadcast(semaphore->cond);
    }
    SDL_UnlockMutex(semaphore->mutex);
    return fits ? 1 : 0;
}

void kr_semaphore_acquire(kr_semaphore* semaphore) {
    if (semaphore == nullptr) {
        return;
    }
    SDL_LockMutex(semaphore->mutex);
    // Loops so a waiter that loses the race for a released unit sleeps again.
    while (semaphore->count == 0) {
        SDL_CondWait(semaphore->cond, semaphore->mutex);
    }
    semaphore->count -= 1;
    SDL_UnlockMutex(semaphore->mutex);
}

void kr_semaphore_destroy(kr_semaphore* semaphore) {
    if (semaphore == nullptr) {
        return;
    }
    SDL_DestroyCond(semaphore->cond);
    SDL_DestroyMutex(semaphore->mutex);
    delete semaphore;
}
