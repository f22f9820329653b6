// One-line failure messages written into a caller's buffer. A null buffer or a
// zero size means the caller does not want the text; the checks still run.
#pragma once

#include <cstddef>
#include <cstdio>

inline void kr_message_clear(char* buf, std::size_t size) noexcept {
    if (buf != nullptr && size != 0) {
        buf[0] = '\0';
    }
}

inline void kr_message_set(char* buf, std::size_t size, const char* text) noexcept {
    if (buf != nullptr && size != 0) {
        std::snprintf(buf, size, "%s", text);
    }
}
