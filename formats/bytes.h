// Bounds-checked little-endian reading of borrowed bytes.
//
// Every count, offset and size a decoder takes from a file goes through these
// helpers. A failed read never yields a plausible zero: it reports failure, and
// a kr_reader stays failed, so a run of reads can be checked once at its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

using kr_bytes = std::span<const std::uint8_t>;

// True when [off, off + len) lies inside a buffer of `size` bytes, without overflow.
[[nodiscard]] constexpr bool kr_range_ok(std::size_t size, std::size_t off,
                                         std::size_t len) noexcept {
    return off <= size && len <= size - off;
}

[[nodiscard]] constexpr bool kr_sub(kr_bytes b, std::size_t off, std::size_t len,
                                    kr_bytes& out) noexcept {
    if (!kr_range_ok(b.size(), off, len)) {
        return false;
    }
    out = b.subspan(off, len);
    return true;
}

[[nodiscard]] constexpr bool kr_load_u8(kr_bytes b, std::size_t off, std::uint8_t& v) noexcept {
    if (off >= b.size()) {
        return false;
    }
    v = b[off];
    return true;
}

[[nodiscard]] constexpr bool kr_load_u16le(kr_bytes b, std::size_t off, std::uint16_t& v) noexcept {
    if (!kr_range_ok(b.size(), off, 2)) {
        return false;
    }
    v = static_cast<std::uint16_t>(b[off] | b[off + 1] << 8);
    return true;
}

[[nodiscard]] constexpr bool kr_load_u32le(kr_bytes b, std::size_t off, std::uint32_t& v) noexcept {
    if (!kr_range_ok(b.size(), off, 4)) {
        return false;
    }
    v = static_cast<std::uint32_t>(b[off]) | static_cast<std::uint32_t>(b[off + 1]) << 8 |
        static_cast<std::uint32_t>(b[off + 2]) << 16 | static_cast<std::uint32_t>(b[off + 3]) << 24;
    return true;
}

// A cursor over a byte span whose failure sticks.
class kr_reader {
  public:
    constexpr explicit kr_reader(kr_bytes bytes) noexcept : bytes_(bytes) {}

    [[nodiscard]] constexpr bool ok() const noexcept { return ok_; }
    [[nodiscard]] constexpr std::size_t pos() const noexcept { return pos_; }
    [[nodiscard]] constexpr std::size_t size() const noexcept { return bytes_.size(); }
    [[nodiscard]] constexpr std::size_t remaining() const noexcept {
        return ok_ ? bytes_.size() - pos_ : 0;
    }

    constexpr bool seek(std::size_t off) noexcept {
        if (!ok_ || off > bytes_.size()) {
            return fail();
        }
        pos_ = off;
        return true;
    }
    constexpr bool skip(std::size_t n) noexcept {
        if (!ok_ || n > bytes_.size() - pos_) {
            return fail();
        }
        pos_ += n;
        return true;
    }
    constexpr bool u8(std::uint8_t& v) noexcept {
        return ok_ && take(kr_load_u8(bytes_, pos_, v), 1);
    }
    constexpr bool u16(std::uint16_t& v) noexcept {
        return ok_ && take(kr_load_u16le(bytes_, pos_, v), 2);
    }
    constexpr bool u32(std::uint32_t& v) noexcept {
        return ok_ && take(kr_load_u32le(bytes_, pos_, v), 4);
    }
    constexpr bool bytes(std::size_t n, kr_bytes& out) noexcept {
        return ok_ && take(kr_sub(bytes_, pos_, n, out), n);
    }

  private:
    constexpr bool fail() noexcept {
        ok_ = false;
        return false;
    }
    constexpr bool take(bool loaded, std::size_t n) noexcept {
        if (!loaded) {
            return fail();
        }
        pos_ += n;
        return true;
    }

    kr_bytes bytes_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};
