/*
 * Tests the LZ10/LZ11 decoder `kr_lz_decode` through its C interface: argument and header checks,
 * token decoding, trailing-data rules, the byte budget and allocation failure. It also runs round
 * trips through the test-side `lz_compress` and `lz_stream` builders, and decodes sample files
 * when they are present. Every decode goes through `decode`, which checks the slot and message
 * rules that hold for any input. `model_decode` is a plain restatement of the stream rules, and
 * the random-stream test compares the decoder against it. `noise`, `runs` and `sparse` build
 * deterministic data from an xorshift generator, so each run sees the same inputs.
 */
#include "formats/limits.h"
#include "formats/lz.h"
#include "tests/support/alloc_limit.h"
#include "tests/support/lz_writer.h"
#include "tests/support/temp_dir.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using kr_test::byte_vec;
using kr_test::bytes_of;
using kr_test::lz_compress;
using kr_test::lz_kind;
using kr_test::lz_stats;
using kr_test::lz_stream;

// Passed as the budget when a test has no size cap, so `size > budget` can never trigger.
constexpr std::size_t no_limit = std::numeric_limits<std::size_t>::max();

// "10 01 00 00" -> bytes.
byte_vec hex(std::string_view text) {
    // Spaces are dropped first and the remaining digits are read in pairs, so "10 01" gives {0x10,
    // 0x01}. An odd final digit is ignored and empty text gives an empty vector.
    byte_vec out;
    std::string digits;
    for (char c : text) {
        if (c != ' ') {
            digits.push_back(c);
        }
    }
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// `a` is taken by value, so the caller's vector is left as it was and the result is `a` followed
// by `b`.
byte_vec concat(byte_vec a, const byte_vec& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// xorshift32 with shifts 13, 17 and 5. `seed | 1` keeps the state nonzero, because a zero state
// would stay zero and produce only zero bytes. Each byte is the top byte of the new state, so
// equal seeds always give equal data.
byte_vec noise(std::size_t size, std::uint32_t seed) {
    byte_vec out(size);
    std::uint32_t s = seed | 1;
    for (auto& b : out) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        b = static_cast<std::uint8_t>(s >> 24);
    }
    return out;
}

// `result` stays -1 until a decode sets it, and `bytes` is filled only on success.
struct decoded {
    int result = -1;
    byte_vec bytes;
    std::string message;
};

// Decodes and checks what holds for every input: on success an empty message;
// on failure cleared slots and a single "LZ: " message.
decoded decode(std::span<const std::uint8_t> in, std::size_t budget = no_limit) {
    // A non-null pointer is passed even for empty input, because a null input pointer is refused
    // as an invalid argument. An empty span's `data()` may be null.
    static const std::uint8_t empty_input = 0;
    // The sentinel pointer and the odd size 12345 make it visible whether the decoder wrote both
    // slots. On failure they must become nullptr and 0; on success the pointer must be a fresh
    // buffer.
    std::uint8_t sentinel = 0;
    std::uint8_t* out = &sentinel;
    std::size_t out_size = 12345;
    char err[300];
    // The buffer is filled with 'x' and terminated. A decoder that never writes a message then
    // leaves a long run of 'x', which fails both the empty-message and the "LZ: " checks.
    std::memset(err, 'x', sizeof err);
    err[sizeof err - 1] = '\0';
    decoded d;
    d.result = kr_lz_decode(in.empty() ? &empty_input : in.data(), in.size(), budget, &out,
                            &out_size, err, sizeof err);
    d.message = err;
    // On success the buffer is released with `std::free`, so the decoder's output is expected to
    // come from a malloc-compatible allocation.
    if (d.result == 1) {
        EXPECT_NE(out, nullptr);
        EXPECT_NE(out, &sentinel);
        EXPECT_EQ(d.message, "");
        // This guard keeps the copy and the free away from the sentinel or a null pointer even
        // after the expectations above have failed.
        if (out != nullptr && out != &sentinel) {
            d.bytes.assign(out, out + out_size);
            std::free(out);
        }
    } else {
        EXPECT_EQ(d.result, 0);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(out_size, 0u);
        // `rfind` starting at position 0 only matches at the start, so this is a prefix test for
        // "LZ: ".
        EXPECT_EQ(d.message.rfind("LZ: ", 0), 0u) << d.message;
    }
    return d;
}

void expect_fails(std::span<const std::uint8_t> in, const std::string& message,
                  std::size_t budget = no_limit) {
    const decoded d = decode(in, budget);
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(d.message, message);
}

void expect_decodes(std::span<const std::uint8_t> in, const byte_vec& expected,
                    std::size_t budget = no_limit) {
    const decoded d = decode(in, budget);
    // These are assertions so that the mismatch report below only runs when the sizes are equal.
    // `std::mismatch` with one end iterator needs `expected` to be at least as long as `bytes`.
    ASSERT_EQ(d.result, 1) << d.message;
    ASSERT_EQ(d.bytes.size(), expected.size());
    EXPECT_TRUE(d.bytes == expected)
        << "first difference at "
        << std::mismatch(d.bytes.begin(), d.bytes.end(), expected.begin()).first - d.bytes.begin();
}

// What a back-reference must produce: `history`, then `length` bytes each copied
// from `distance` bytes behind it, one at a time.
byte_vec with_copy(byte_vec history, std::size_t length, std::size_t distance) {
    // Precondition: 1 <= distance <= history.size(). Copying one byte at a time lets the copy read
    // bytes it has just written. For example, "AB" with length 3 and distance 2 gives "ABABA".
    for (std::size_t i = 0; i < length; ++i) {
        history.push_back(history[history.size() - distance]);
    }
    return history;
}

// --- Arguments and header -------------------------------------------------

TEST(LzDecode, NullArgumentsAreRefusedAndSlotsCleared) {
    // LZ10 type byte 0x10, then a 24-bit little-endian size of 1, a flag byte of 00 (all literals)
    // and the literal 'A'.
    const byte_vec stream = hex("10 01 00 00 00 41");
    struct row {
        const char* name;
        bool null_in;
        bool null_out;
        bool null_size;
    };
    // Each row nulls one pointer, or all three. Afterwards only the slots that were actually
    // passed are read.
    const row rows[] = {
        {"input", true, false, false},
        {"output slot", false, true, false},
        {"size slot", false, false, true},
        {"all", true, true, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::uint8_t sentinel = 0;
        std::uint8_t* out = &sentinel;
        std::size_t size = 7;
        // The "previous" text must be replaced by the message, not appended to.
        char err[64] = "previous";
        const int ok = kr_lz_decode(r.null_in ? nullptr : stream.data(), stream.size(), no_limit,
                                    r.null_out ? nullptr : &out, r.null_size ? nullptr : &size, err,
                                    sizeof err);
        EXPECT_EQ(ok, 0);
        EXPECT_STREQ(err, "LZ: invalid argument");
        if (!r.null_out) {
            EXPECT_EQ(out, nullptr);
        }
        if (!r.null_size) {
            EXPECT_EQ(size, 0u);
        }
    }
}

TEST(LzDecode, MessageBufferIsOptional) {
    const byte_vec good = hex("10 01 00 00 00 41");
    // Flag 0x80 marks the first token as a back-reference, and there is no output yet for it to
    // copy from.
    const byte_vec bad = hex("10 01 00 00 80 00 00");
    std::uint8_t* out = nullptr;
    std::size_t size = 0;

    // A null message buffer with size 0 is accepted on both success and failure.
    ASSERT_EQ(kr_lz_decode(good.data(), good.size(), no_limit, &out, &size, nullptr, 0), 1);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(out[0], 0x41);
    std::free(out);

    EXPECT_EQ(kr_lz_decode(bad.data(), bad.size(), no_limit, &out, &size, nullptr, 0), 0);
    EXPECT_EQ(out, nullptr);

    // A zero size means the buffer is not to be touched at all.
    char err[8] = "keep";
    EXPECT_EQ(kr_lz_decode(bad.data(), bad.size(), no_limit, &out, &size, err, 0), 0);
    EXPECT_STREQ(err, "keep");

    // A short buffer gets a cut but terminated message.
    char tiny[5];
    // Five bytes hold "LZ: " plus the terminator, so exactly the first four characters of the
    // message survive.
    EXPECT_EQ(kr_lz_decode(bad.data(), bad.size(), no_limit, &out, &size, tiny, sizeof tiny), 0);
    EXPECT_STREQ(tiny, "LZ: ");
}

TEST(LzDecode, HeaderFailures) {
    struct row {
        const char* bytes;
        std::size_t budget;
        const char* message;
    };
    // Zero and 0x12 are both outside the two accepted type bytes 0x10 and 0x11. "11 00 00 00 00 00
    // 00 01" declares the extended size 0x01000000, one more than the budget 0xFFFFFF allows.
    const row rows[] = {
        {"", no_limit, "LZ: truncated header"},
        {"10 01 00", no_limit, "LZ: truncated header"},
        {"12 01 00 00 41", no_limit, "LZ: only LZ10 and LZ11 are supported"},
        {"00 00 00 00", no_limit, "LZ: only LZ10 and LZ11 are supported"},
        {"10 00 00 00", no_limit, "LZ: empty streams are unsupported"},
        // LZ10 has no extended size: a zero size is empty whatever follows.
        {"10 00 00 00 05 00 00 00 00 41", no_limit, "LZ: empty streams are unsupported"},
        {"11 00 00 00 00 00 00 00", no_limit, "LZ: empty streams are unsupported"},
        {"11 00 00 00", no_limit, "LZ: truncated extended size"},
        {"11 00 00 00 01", no_limit, "LZ: truncated extended size"},
        {"11 00 00 00 05 00 00", no_limit, "LZ: truncated extended size"},
        {"10 05 00 00 00 41 42 43 44 45", 4, "LZ: output exceeds byte budget"},
        // The budget is checked before any token is looked at.
        {"11 05 00 00", 4, "LZ: output exceeds byte budget"},
        {"11 00 00 00 00 00 00 01", 0xFFFFFF, "LZ: output exceeds byte budget"},
        {"10 01 00 00 00 41", 0, "LZ: output exceeds byte budget"},
    };
    // Each row is traced by its hex text, so a failure names the exact stream.
    for (const row& r : rows) {
        SCOPED_TRACE(r.bytes);
        expect_fails(hex(r.bytes), r.message, r.budget);
    }
}

// The budget comparison is strict (size > budget fails), so a budget equal to the declared size
// decodes, in both the plain and the extended header.
TEST(LzDecode, BudgetEqualToTheSizeIsEnough) {
    expect_decodes(hex("10 05 00 00 00 41 42 43 44 45"), bytes_of("ABCDE"), 5);
    expect_decodes(hex("11 00 00 00 05 00 00 00 00 41 42 43 44 45"), bytes_of("ABCDE"), 5);
}

// --- Tokens ---------------------------------------------------------------

TEST(LzDecode, TokenLevelStreams) {
    struct row {
        const char* name;
        const char* bytes;
        const char* output; // null when the stream must fail
        const char* message;
    };
    // Worked tokens: LZ10 "20 00" is length 2+3=5 and distance 0+1=1. LZ11 "40 00" is form 4,
    // length 4+1=5. "40 01" is length 7 and distance 2, which follows "AB" to make 9 bytes. In "80
    // F0 00" the length of 18 overruns the size, but the distance fault is reported first. Flag
    // 0x3F stops after two literals because the output is full, and its remaining set bits are
    // never read. After the output is complete, up to three zero bytes may follow.
    const row rows[] = {
        {"one literal", "10 01 00 00 00 41", "A", nullptr},
        {"three zero bytes after the end", "10 01 00 00 00 41 00 00 00", "A", nullptr},
        {"four zero bytes after the end", "10 01 00 00 00 41 00 00 00 00", nullptr,
         "LZ: unexpected trailing data"},
        {"four bytes after the end", "10 01 00 00 00 41 FF FF FF FF", nullptr,
         "LZ: unexpected trailing data"},
        {"one nonzero byte after the end", "10 01 00 00 00 41 01", nullptr,
         "LZ: nonzero trailing data"},
        {"nonzero third byte after the end", "10 01 00 00 00 41 00 00 01", nullptr,
         "LZ: nonzero trailing data"},
        {"LZ10 distance 1 length 5", "10 06 00 00 40 41 20 00", "AAAAAA", nullptr},
        {"LZ11 distance 1 length 5", "11 06 00 00 40 41 40 00", "AAAAAA", nullptr},
        {"LZ10 distance 2 overlapping", "10 09 00 00 20 41 42 40 01", "ABABABABA", nullptr},
        {"distance equal to the output so far", "10 05 00 00 20 41 42 00 01", "ABABA", nullptr},
        {"back-reference first", "10 03 00 00 80 00 00", nullptr,
         "LZ: backreference precedes output"},
        {"LZ11 back-reference first", "11 03 00 00 80 20 00", nullptr,
         "LZ: backreference precedes output"},
        {"distance one past the output so far", "10 05 00 00 20 41 42 00 02", nullptr,
         "LZ: backreference precedes output"},
        {"distance is tested before length", "10 03 00 00 80 F0 00", nullptr,
         "LZ: backreference precedes output"},
        {"length overshoots by one", "10 03 00 00 40 41 00 00", nullptr,
         "LZ: token exceeds declared output size"},
        {"length fills exactly", "10 04 00 00 40 41 00 00", "AAAA", nullptr},
        {"LZ11 extended header declaring 5", "11 00 00 00 05 00 00 00 00 41 42 43 44 45", "ABCDE",
         nullptr},
        {"full in the middle of a group, literals", "10 02 00 00 3F 41 42", "AB", nullptr},
        {"full in the middle of a group, reference", "10 04 00 00 5F 41 00 00", "AAAA", nullptr},
        {"ends after a flag byte", "10 02 00 00 00", nullptr, "LZ: truncated token"},
        {"ends before a literal", "10 02 00 00 00 41", nullptr, "LZ: truncated token"},
        {"ends before the next flag byte", "10 09 00 00 00 41 42 43 44 45 46 47 48", nullptr,
         "LZ: truncated token"},
        {"LZ10 reference cut short", "10 05 00 00 40 41 20", nullptr, "LZ: truncated token"},
        {"LZ11 2-byte reference cut short", "11 05 00 00 40 41 40", nullptr, "LZ: truncated token"},
        {"LZ11 3-byte reference cut short", "11 20 00 00 40 41 00 F0", nullptr,
         "LZ: truncated token"},
        {"LZ11 4-byte reference cut short", "11 20 01 00 40 41 10 00 00", nullptr,
         "LZ: truncated token"},
    };
    // Rows with a null output must fail with their message. All other rows must decode to their
    // text.
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.output != nullptr) {
            expect_decodes(hex(r.bytes), bytes_of(r.output));
        } else {
            expect_fails(hex(r.bytes), r.message);
        }
    }
}

// The same failures deep inside a long stream, where a whole group of tokens is
// in the input, and right at its end.
TEST(LzDecode, TokenFailuresAnywhereInTheStream) {
    // 100 noise bytes of history. `ref(3, 101)` reaches one byte before the start, and `ref(16,
    // 1)` makes 116 bytes against a declared 115. Each case runs with no tail and with 64 more
    // literals, so each fault is hit both at the end and in the middle.
    const byte_vec history = noise(100, 7);
    const byte_vec more = noise(64, 8);
    for (lz_kind kind : {lz_kind::lz10, lz_kind::lz11}) {
        for (std::size_t tail : {std::size_t{0}, more.size()}) {
            SCOPED_TRACE(testing::Message()
                         << "kind " << static_cast<int>(kind) << " tail " << tail);
            const std::span<const std::uint8_t> tail_bytes(more.data(), tail);
            expect_fails(
                lz_stream(kind, 300).literals(history).ref(3, 101).literals(tail_bytes).finish(),
                "LZ: backreference precedes output");
            expect_fails(
                lz_stream(kind, 115).literals(history).ref(16, 1).literals(tail_bytes).finish(),
                "LZ: token exceeds declared output size");
        }
        // Drop the last literal, then cut the reference before it.
        byte_vec cut = lz_stream(kind, 117).literals(history).ref(16, 50).literal(1).finish();
        expect_decodes(cut, concat(with_copy(history, 16, 50), byte_vec{1}));
        for (int i = 0; i < 2; ++i) {
            cut.pop_back();
            expect_fails(cut, "LZ: truncated token");
        }
    }
    // Complete output followed by a whole group's worth of input.
    const byte_vec whole = lz_stream(lz_kind::lz11, 100).literals(history).finish();
    expect_fails(concat(whole, byte_vec(40, 0)), "LZ: unexpected trailing data");
}

// Every proper prefix of a valid stream lacks some token.
TEST(LzDecode, EveryPrefixOfAStreamIsTruncated) {
    // 300 noise bytes, a 400-byte run of 0x55, then a copy of bytes 10 to 59. This gives the
    // compressor literals, a long run and a distant match to encode.
    byte_vec data = concat(noise(300, 3), byte_vec(400, 0x55));
    data = concat(data, byte_vec(data.begin() + 10, data.begin() + 60));
    for (lz_kind kind : {lz_kind::lz10, lz_kind::lz11}) {
        const byte_vec stream = lz_compress(kind, data);
        expect_decodes(stream, data);
        // Prefixes shorter than four bytes cannot hold the header. Every longer prefix must stop
        // inside or before some token.
        for (std::size_t n = 0; n < stream.size(); ++n) {
            SCOPED_TRACE(n);
            const std::span<const std::uint8_t> prefix(stream.data(), n);
            expect_fails(prefix, n < 4 ? "LZ: truncated header" : "LZ: truncated token");
        }
    }
}

// Each length at the edge of its form, at the nearest and the farthest distance,
// with the exact token bytes it must have.
TEST(LzDecode, LengthAndDistanceBoundaries) {
    struct row {
        lz_kind kind;
        std::uint32_t length;
        std::uint32_t distance;
        const char* token;
    };
    // Worked values: LZ10 "FF FF" gives 0xF+3=18 and 0xFFF+1=4096. LZ11 "0F F0 00" gives
    // (0xF<<4|0xF)+0x11=272. LZ11 "1F FF F0 00" gives 0xFFFF+0x111=65808. The LZ11 lengths 3 and
    // 16 are the two-byte forms 2 and 15, each plus one.
    const row rows[] = {
        {lz_kind::lz10, 3, 1, "00 00"},           {lz_kind::lz10, 3, 4096, "0F FF"},
        {lz_kind::lz10, 18, 1, "F0 00"},          {lz_kind::lz10, 18, 4096, "FF FF"},
        {lz_kind::lz11, 3, 1, "20 00"},           {lz_kind::lz11, 3, 4096, "2F FF"},
        {lz_kind::lz11, 16, 1, "F0 00"},          {lz_kind::lz11, 16, 4096, "FF FF"},
        {lz_kind::lz11, 17, 1, "00 00 00"},       {lz_kind::lz11, 17, 4096, "00 0F FF"},
        {lz_kind::lz11, 272, 1, "0F F0 00"},      {lz_kind::lz11, 272, 4096, "0F FF FF"},
        {lz_kind::lz11, 273, 1, "10 00 00 00"},   {lz_kind::lz11, 273, 4096, "10 00 0F FF"},
        {lz_kind::lz11, 65808, 1, "1F FF F0 00"}, {lz_kind::lz11, 65808, 4096, "1F FF FF FF"},
    };
    // 4096 bytes of history let the farthest distance, 4096, land exactly on byte 0.
    const byte_vec history = noise(4096, 11);
    const byte_vec more = noise(40, 12);
    for (const row& r : rows) {
        for (std::size_t tail : {std::size_t{0}, more.size()}) {
            SCOPED_TRACE(testing::Message()
                         << "kind " << static_cast<int>(r.kind) << " length " << r.length
                         << " distance " << r.distance << " tail " << tail);
            const std::span<const std::uint8_t> tail_bytes(more.data(), tail);
            const auto size = static_cast<std::uint32_t>(history.size() + r.length + tail);
            const byte_vec built = lz_stream(r.kind, size)
                                       .literals(history)
                                       .ref(r.length, r.distance)
                                       .literals(tail_bytes)
                                       .finish();
            const byte_vec raw = lz_stream(r.kind, size)
                                     .literals(history)
                                     .raw_ref(hex(r.token))
                                     .literals(tail_bytes)
                                     .finish();
            // The builder must pick exactly the token bytes listed in the row, and the decoder
            // must then expand those raw bytes correctly.
            EXPECT_TRUE(built == raw);
            byte_vec expected = with_copy(history, r.length, r.distance);
            expected.insert(expected.end(), tail_bytes.begin(), tail_bytes.end());
            expect_decodes(raw, expected);
        }
    }
}

TEST(LzStream, RefusesWhatCannotBeEncoded) {
    struct row {
        lz_kind kind;
        std::uint32_t length;
        std::uint32_t distance;
    };
    // Each row is one step outside a limit: LZ10 lengths 3 to 18, LZ11 lengths 3 to 65808, and
    // distances 1 to 4096.
    const row rows[] = {
        {lz_kind::lz10, 2, 1},    {lz_kind::lz10, 19, 1},     {lz_kind::lz10, 3, 0},
        {lz_kind::lz10, 3, 4097}, {lz_kind::lz11, 2, 1},      {lz_kind::lz11, 65809, 1},
        {lz_kind::lz11, 17, 0},   {lz_kind::lz11, 273, 4097},
    };
    for (const row& r : rows) {
        lz_stream s(r.kind, 100);
        EXPECT_THROW(s.ref(r.length, r.distance), std::invalid_argument)
            << static_cast<int>(r.kind) << " " << r.length << " " << r.distance;
    }
    // LZ10 has only the 3-byte size field, so 0xFFFFFF is its largest size. A true third argument
    // is refused for LZ10.
    EXPECT_NO_THROW(lz_stream(lz_kind::lz10, 0xFFFFFF));
    EXPECT_THROW(lz_stream(lz_kind::lz10, 0x1000000), std::invalid_argument);
    EXPECT_THROW(lz_stream(lz_kind::lz10, 5, true), std::invalid_argument);
    // 0xFFFFFF still fits the short header. 0x1000000 moves to the extended form: three zero
    // bytes, then the size as 32-bit little-endian.
    EXPECT_TRUE(lz_stream(lz_kind::lz11, 0xFFFFFF).finish() == hex("11 FF FF FF"));
    EXPECT_TRUE(lz_stream(lz_kind::lz11, 0x1000000).finish() == hex("11 00 00 00 00 00 00 01"));
}

// Overlapping and near-overlapping copies of every short distance, ending at the
// declared size or followed by more output, must equal a byte-by-byte copy.
TEST(LzDecode, OverlappingCopiesMatchByteByByteCopies) {
    const byte_vec history = noise(24, 5);
    const byte_vec more = noise(40, 6);
    std::vector<std::uint32_t> lengths;
    // Lengths 3 to 40 cover every two-byte LZ11 length and the start of the 3-byte form. The
    // values 272, 273 and 1000 add the 3-byte/4-byte edge and a long copy.
    for (std::uint32_t n = 3; n <= 40; ++n) {
        lengths.push_back(n);
    }
    for (std::uint32_t n : {64u, 100u, 272u, 273u, 1000u}) {
        lengths.push_back(n);
    }
    // With 24 bytes of history, every distance from 1 to 20 is valid, and all distances below the
    // length overlap their own output.
    for (std::uint32_t distance = 1; distance <= 20; ++distance) {
        for (std::uint32_t length : lengths) {
            for (std::size_t tail :
                 {std::size_t{0}, std::size_t{3}, std::size_t{17}, more.size()}) {
                SCOPED_TRACE(testing::Message() << "distance " << distance << " length " << length
                                                << " tail " << tail);
                const std::span<const std::uint8_t> tail_bytes(more.data(), tail);
                const auto size = static_cast<std::uint32_t>(history.size() + length + tail);
                const byte_vec stream = lz_stream(lz_kind::lz11, size)
                                            .literals(history)
                                            .ref(length, distance)
                                            .literals(tail_bytes)
                                            .finish();
                byte_vec expected = with_copy(history, length, distance);
                expected.insert(expected.end(), tail_bytes.begin(), tail_bytes.end());
                expect_decodes(stream, expected);
                // There are 20 distances × 43 lengths × 4 tails = 3440 cases, so the test stops at
                // the first failure instead of reporting thousands.
                if (testing::Test::HasFailure()) {
                    return;
                }
            }
        }
    }
}

// --- A plain model of the stream rules, to compare against on many streams ---

decoded model_decode(std::span<const std::uint8_t> in, std::size_t budget) {
    // The result starts at 0. `fail` sets the message, clears the bytes and returns a copy, so
    // every failure path returns empty bytes.
    decoded d;
    d.result = 0;
    auto fail = [&](const char* message) {
        d.message = message;
        d.bytes.clear();
        return d;
    };
    if (in.size() < 4) {
        return fail("LZ: truncated header");
    }
    const bool lz11 = in[0] == 0x11;
    if (in[0] != 0x10 && !lz11) {
        return fail("LZ: only LZ10 and LZ11 are supported");
    }
    // 24-bit little-endian size from bytes 1 to 3. The shifted bytes are promoted to int, which
    // cannot overflow at 16 bits.
    std::size_t size = in[1] | in[2] << 8 | in[3] << 16;
    std::size_t ip = 4;
    // Only LZ11 treats a zero short size as a marker for the 32-bit size in bytes 4 to 7. For
    // LZ10, a zero size is simply empty.
    if (size == 0 && lz11) {
        if (in.size() < 8) {
            return fail("LZ: truncated extended size");
        }
        // `in[7]` is widened to size_t before the 24-bit shift, so a top byte of 0x80 or more does
        // not shift into the sign bit of an int.
        size = static_cast<std::size_t>(in[4] | in[5] << 8 | in[6] << 16) |
               static_cast<std::size_t>(in[7]) << 24;
        ip = 8;
    }
    if (size == 0) {
        return fail("LZ: empty streams are unsupported");
    }
    // The budget is checked before any allocation or token, so the reserve below is bounded by the
    // budget.
    if (size > budget) {
        return fail("LZ: output exceeds byte budget");
    }
    byte_vec& out = d.bytes;
    out.reserve(size);
    // `ip` never passes `in.size()`, so the subtraction does not wrap.
    auto have = [&](std::size_t n) { return in.size() - ip >= n; };
    while (out.size() < size) {
        if (!have(1)) {
            return fail("LZ: truncated token");
        }
        const std::uint8_t flags = in[ip++];
        // Flag bits are read from the most significant bit down. The loop also ends mid-group once
        // the output reaches the declared size.
        for (int bit = 7; bit >= 0 && out.size() < size; --bit) {
            // One byte must remain for either a literal or the first byte of a reference.
            if (!have(1)) {
                return fail("LZ: truncated token");
            }
            if ((flags >> bit & 1) == 0) {
                out.push_back(in[ip++]);
                continue;
            }
            const std::size_t b0 = in[ip];
            const std::size_t form = lz11 ? b0 >> 4 : 2;
            // Form 0 takes 3 bytes, form 1 takes 4 bytes, and every other form takes 2 bytes.
            const std::size_t bytes = form == 0 ? 3 : form == 1 ? 4 : 2;
            if (!have(bytes)) {
                return fail("LZ: truncated token");
            }
            std::size_t length = 0;
            std::size_t distance = 0;
            if (!lz11) {
                length = (b0 >> 4) + 3;
                distance = ((b0 & 0x0F) << 8 | in[ip + 1]) + 1;
            } else if (form == 0) {
                // For example, "0F F0 00" gives (0x0F<<4 | 0xF) + 0x11 = 272 and distance 1.
                length = ((b0 & 0x0F) << 4 | in[ip + 1] >> 4) + 0x11;
                distance = ((in[ip + 1] & 0x0Fu) << 8 | in[ip + 2]) + 1;
            } else if (form == 1) {
                length = ((b0 & 0x0F) << 12 | in[ip + 1] << 4 | in[ip + 2] >> 4) + 0x111;
                distance = ((in[ip + 2] & 0x0Fu) << 8 | in[ip + 3]) + 1;
            } else {
                length = form + 1;
                distance = ((b0 & 0x0F) << 8 | in[ip + 1]) + 1;
            }
            ip += bytes;
            // The distance is checked before the length, which matches the "distance is tested
            // before length" row.
            if (distance > out.size()) {
                return fail("LZ: backreference precedes output");
            }
            // Written as `size - out.size()` so the comparison cannot overflow. A length of 999
            // with 1 byte left fails here.
            if (length > size - out.size()) {
                return fail("LZ: token exceeds declared output size");
            }
            for (std::size_t i = 0; i < length; ++i) {
                // One byte at a time, so overlapping copies repeat the pattern as `with_copy`
                // does.
                out.push_back(out[out.size() - distance]);
            }
        }
    }
    // More than three leftover bytes is an error whatever their values. Three or fewer must all be
    // zero, so "00 00 01" fails on its third byte.
    if (in.size() - ip > 3) {
        return fail("LZ: unexpected trailing data");
    }
    for (; ip < in.size(); ++ip) {
        if (in[ip] != 0) {
            return fail("LZ: nonzero trailing data");
        }
    }
    d.result = 1;
    return d;
}

// Random streams, mostly valid, some broken on purpose, decode exactly as the
// model says: same result, same bytes, same message.
TEST(LzDecode, AgreesWithAPlainModelOnRandomStreams) {
    // A fixed seed makes all 4000 iterations the same on every run.
    std::uint32_t s = 0x1234567;
    auto rnd = [&](std::uint32_t n) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s % n;
    };
    std::size_t successes = 0;
    for (int iter = 0; iter < 4000; ++iter) {
        const lz_kind kind = rnd(2) == 0 ? lz_kind::lz10 : lz_kind::lz11;
        // The declared size is usually 1 to 300 and, in one stream in eight, 1 to 3000.
        const std::uint32_t declared = 1 + rnd(rnd(8) == 0 ? 3000 : 300);
        lz_stream stream(kind, declared, kind == lz_kind::lz11 && rnd(8) == 0);
        std::size_t produced = 0;
        // One stream in ten skips the trimming below and sometimes uses an impossible distance, so
        // these streams can overrun the declared size or reach before the output.
        const bool misfit = rnd(10) == 0; // allow tokens that break the rules
        while (produced < declared) {
            // The first token is always a literal run, because a reference needs history to copy
            // from.
            if (produced == 0 || rnd(5) < 2) {
                const std::uint32_t run = 1 + rnd(12);
                for (std::uint32_t i = 0; i < run; ++i) {
                    stream.literal(
                        static_cast<std::uint8_t>(rnd(4) == 0 ? rnd(256) : 'a' + rnd(4)));
                }
                produced += run;
                continue;
            }
            std::uint32_t length = 0;
            // For LZ11, about 70% of references use the two-byte lengths 3 to 16, 20% use 17 to
            // 272 and 10% use 273 to 2272.
            const std::uint32_t form = rnd(10);
            if (kind == lz_kind::lz10) {
                length = 3 + rnd(16);
            } else if (form < 7) {
                length = 3 + rnd(14);
            } else if (form < 9) {
                length = 17 + rnd(256);
            } else {
                length = 273 + rnd(2000);
            }
            // A distance is drawn up to the output so far, capped at 4096. One time in three it is
            // at most 9, to favour overlapping copies.
            const std::size_t reach = std::min<std::size_t>(produced, 4096);
            std::uint32_t distance = 1 + rnd(static_cast<std::uint32_t>(reach));
            if (rnd(3) == 0) {
                distance = 1 + rnd(static_cast<std::uint32_t>(std::min<std::size_t>(reach, 9)));
            }
            if (misfit && rnd(20) == 0) {
                // `produced + 1` is one byte past the start of the output, and it is only an error
                // while fewer than 4096 bytes exist.
                distance = static_cast<std::uint32_t>(std::min<std::size_t>(produced + 1, 4096));
            }
            // Well-behaved streams cut the last reference to the bytes remaining, capped at 18 for
            // LZ10. With fewer than 3 bytes remaining no reference fits, so the loop tries again
            // until a literal run is chosen.
            if (!misfit && length > declared - produced) {
                if (declared - produced < 3) {
                    continue;
                }
                length = static_cast<std::uint32_t>(declared - produced);
                if (kind == lz_kind::lz10) {
                    length = std::min(length, 18u);
                }
            }
            stream.ref(length, distance);
            produced += length;
        }
        byte_vec bytes = stream.finish();
        // In 4 of 12 cases the stream is damaged: cut to a shorter prefix, extended with 0 to 5
        // bytes of 0 or 1, extended with 40 to 79 zeros, or given one changed byte. The other 8
        // cases are left as built.
        switch (rnd(12)) {
        case 0:
            bytes.resize(rnd(static_cast<std::uint32_t>(bytes.size())));
            break;
        case 1:
            bytes.insert(bytes.end(), rnd(6), static_cast<std::uint8_t>(rnd(3) == 0 ? 1 : 0));
            break;
        case 2:
            bytes.insert(bytes.end(), 40 + rnd(40), 0);
            break;
        case 3:
            bytes[rnd(static_cast<std::uint32_t>(bytes.size()))] ^=
                static_cast<std::uint8_t>(1 + rnd(255));
            break;
        default:
            break;
        }
        // One stream in twenty gets a budget of the declared size or one less, which tests the
        // strict budget comparison.
        const std::size_t budget = rnd(20) == 0 ? declared - rnd(2) : no_limit;
        const decoded want = model_decode(bytes, budget);
        const decoded got = decode(bytes, budget);
        // The test stops at the first disagreement, so the reported iteration is the first one to
        // differ.
        ASSERT_EQ(got.result, want.result) << "iteration " << iter << ": " << got.message;
        ASSERT_EQ(got.message, want.message) << "iteration " << iter;
        ASSERT_TRUE(got.bytes == want.bytes) << "iteration " << iter;
        successes += static_cast<std::size_t>(got.result == 1);
    }
    // Both outcomes must be well represented, or the comparison proves little.
    EXPECT_GT(successes, 1500u);
    EXPECT_LT(successes, 3500u);
}

// --- Compressor round trips -----------------------------------------------

byte_vec runs(std::size_t size, std::uint32_t seed) {
    byte_vec out;
    std::uint32_t s = seed | 1;
    while (out.size() < size) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        // When the two low state bits are zero (about one time in four), a run is up to 100000
        // bytes long; otherwise it is at most 300. The last run is cut to fit `size`.
        const std::size_t run = 1 + (s >> 8) % ((s & 3) == 0 ? 100000 : 300);
        out.insert(out.end(), std::min(run, size - out.size()), static_cast<std::uint8_t>(s >> 24));
    }
    return out;
}

// Mostly long repeats with a little noise: cheap to compress at any size.
byte_vec sparse(std::size_t size) {
    // Zeros, with the same 4096 noise bytes at each 1 MiB boundary and the last byte set to 0xEE.
    // `size` must be at least 1.
    byte_vec out(size, 0);
    const byte_vec n = noise(4096, 21);
    for (std::size_t at = 0; at < size; at += 1 << 20) {
        std::copy_n(n.begin(), std::min(n.size(), size - at),
                    out.begin() + static_cast<std::ptrdiff_t>(at));
    }
    out[size - 1] = 0xEE;
    return out;
}

TEST(LzCompress, RoundTripsVariedData) {
    struct row {
        const char* name;
        byte_vec data;
        // Compressed size over input size, LZ10 then LZ11, for data that should shrink.
        double max_ratio[2];
    };
    // A ratio of 0 skips the size check. For the runs row, LZ10 needs about (2 bytes + 1/8 byte) /
    // 18 ≈ 0.118 of the input, just under 0.13.
    const row rows[] = {
        {"one byte", byte_vec{0x5A}, {0, 0}},
        {"two bytes", byte_vec{0x5A, 0x5A}, {0, 0}},
        {"four equal bytes", byte_vec(4, 0x33), {0, 0}},
        {"random", noise(100000, 1), {0, 0}},
        // LZ10 cannot do better than 2 bytes and a bit per 18 repeated bytes.
        {"runs", runs(1 << 20, 2), {0.13, 0.01}},
        {"text", kr_test::lz_sample_text(1 << 20, 3), {0.5, 0.5}},
        {"mesh", kr_test::lz_sample_mesh(1 << 20, 4), {0.9, 0.9}},
        {"large", concat(kr_test::lz_sample_text(3 << 20, 5), runs(3 << 20, 6)), {0.3, 0.3}},
    };
    for (const row& r : rows) {
        for (lz_kind kind : {lz_kind::lz10, lz_kind::lz11}) {
            SCOPED_TRACE(testing::Message() << r.name << " kind " << static_cast<int>(kind));
            const byte_vec stream = lz_compress(kind, r.data);
            // The budget equals the data size, so the header's declared size must be exact.
            expect_decodes(stream, r.data, r.data.size());
            const double max_ratio = r.max_ratio[kind == lz_kind::lz10 ? 0 : 1];
            if (max_ratio > 0) {
                EXPECT_LT(static_cast<double>(stream.size()),
                          max_ratio * static_cast<double>(r.data.size()));
            }
            // Compression depends on nothing but the input.
            if (r.data.size() <= (1u << 20)) {
                EXPECT_TRUE(lz_compress(kind, r.data) == stream);
            }
        }
    }
}

TEST(LzCompress, SizesAroundTheExtendedHeader) {
    // 0xFFFFFF is the largest size for the short header. The two larger sizes need the LZ11
    // extended header.
    for (std::size_t size :
         {std::size_t{0xFFFFFF}, std::size_t{0x1000000}, std::size_t{0x1000000 + 12345}}) {
        SCOPED_TRACE(size);
        const byte_vec data = sparse(size);
        const byte_vec stream = lz_compress(lz_kind::lz11, data);
        if (size <= 0xFFFFFF) {
            EXPECT_TRUE(byte_vec(stream.begin(), stream.begin() + 4) == hex("11 FF FF FF"));
        } else {
            byte_vec header = hex("11 00 00 00");
            // The header is the zero short size followed by the 32-bit size, the same layout that
            // `model_decode` reads from bytes 4 to 7.
            kr_test::put_u32(header, static_cast<std::uint32_t>(size));
            EXPECT_TRUE(byte_vec(stream.begin(), stream.begin() + 8) == header);
        }
        expect_decodes(stream, data, size);
        // One byte of budget below the declared size must be refused.
        expect_fails(stream, "LZ: output exceeds byte budget", size - 1);
    }
    // LZ10 cannot declare 0x1000000 bytes, and empty input cannot be encoded by either kind.
    EXPECT_THROW(lz_compress(lz_kind::lz10, sparse(0x1000000)), std::invalid_argument);
    EXPECT_THROW(lz_compress(lz_kind::lz11, byte_vec{}), std::invalid_argument);
}

// Stream size follows from the counted tokens, so the counts are the real ones.
TEST(LzCompress, StatsCountEveryTokenForm) {
    byte_vec data = concat(noise(3000, 9), kr_test::lz_sample_text(20000, 10));
    // Runs of 10 to 20000 equal bytes, each followed by 0xA5, push the LZ11 compressor into its
    // 3-byte and 4-byte reference forms.
    for (std::size_t length : {10u, 100u, 1000u, 5u, 250u, 20000u}) {
        data.insert(data.end(), length, static_cast<std::uint8_t>(length));
        data.push_back(0xA5);
    }
    for (lz_kind kind : {lz_kind::lz10, lz_kind::lz11}) {
        SCOPED_TRACE(static_cast<int>(kind));
        lz_stats st;
        const byte_vec stream = lz_compress(kind, data, &st);
        expect_decodes(stream, data);
        EXPECT_GT(st.literals, 3000u);
        EXPECT_GT(st.refs_short, 0u);
        const std::size_t tokens = st.literals + st.refs_short + st.refs_medium + st.refs_long;
        // The expected size is a 4-byte header, one flag byte per eight tokens rounded up, and
        // each token's own bytes. This data stays below 0xFFFFFF, so no extended header is
        // involved.
        const std::size_t expected_size = 4 + (tokens + 7) / 8 + st.literals + 2 * st.refs_short +
                                          3 * st.refs_medium + 4 * st.refs_long;
        EXPECT_EQ(stream.size(), expected_size);
        if (kind == lz_kind::lz11) {
            EXPECT_GT(st.refs_medium, 0u);
            EXPECT_GT(st.refs_long, 0u);
        } else {
            EXPECT_EQ(st.refs_medium, 0u);
            EXPECT_EQ(st.refs_long, 0u);
        }
    }
}

// --- Allocation failure ------------------------------------------------------

TEST(LzDecode, AllocationFailureIsReported) {
    // `small` needs a 1000-byte buffer: one literal and then 999 copies at distance 1. `huge`
    // declares 0xFFFFFFFF bytes, which passes the unlimited budget but not the 64 MiB allocation
    // limit.
    const byte_vec small = lz_stream(lz_kind::lz11, 1000).literal(1).ref(999, 1).finish();
    const byte_vec huge = lz_stream(lz_kind::lz11, 0xFFFFFFFF).literal(1).finish();
    // Each failing step returns its own code (2 to 5), so the final check shows which step went
    // wrong. Only 1 means every step passed.
    const int status = kr_test::run_with_allocation_limit(64u << 20, [&] {
        std::uint8_t* out = nullptr;
        std::size_t size = 0;
        char err[300];
        // Small buffers still come, so the failure below is the large one's alone.
        if (kr_lz_decode(small.data(), small.size(), no_limit, &out, &size, err, sizeof err) != 1) {
            return 2;
        }
        std::free(out);
        if (kr_lz_decode(huge.data(), huge.size(), no_limit, &out, &size, err, sizeof err) != 0) {
            return 3;
        }
        if (out != nullptr || size != 0) {
            return 4;
        }
        return std::strcmp(err, "LZ: output allocation failed") == 0 ? 1 : 5;
    });
    EXPECT_EQ(status, 1);
}

// --- Real files ---------------------------------------------------------------

std::filesystem::path corpus(const char* relative) {
    // `KR_CORPUS_DIR` is a macro that the build must define.
    return std::filesystem::path(KR_CORPUS_DIR) / relative;
}

TEST(LzCorpus, Lz10StreamsDecodeToTheirSizes) {
    struct row {
        const char* file;
        std::size_t size;
    };
    const row rows[] = {
        {"lz10/ndsb_font_ascii.lz77", 1024},
        {"lz10/ndsb_bootloader_images.lz77", 196608},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.file);
        // If any sample file is missing, the whole test is skipped.
        if (!std::filesystem::exists(corpus(r.file))) {
            GTEST_SKIP() << "sample files absent";
        }
        const byte_vec file = kr_test::read_file(corpus(r.file));
        // The budget comes from `kr_file_limit`, so each sample must also fit that limit.
        const decoded d = decode(file, kr_file_limit);
        ASSERT_EQ(d.result, 1) << d.message;
        EXPECT_EQ(d.bytes.size(), r.size);
        // Our own compressor reproduces the same bytes.
        expect_decodes(lz_compress(lz_kind::lz10, d.bytes), d.bytes);
    }
}

TEST(LzCorpus, Lz11StreamsInsideZeroPadding) {
    struct row {
        const char* file;
        std::size_t offset;
        std::size_t stream;
        std::size_t size;
        const char* magic;
    };
    // Each row gives where the stream starts in the file, the stream's length, the decoded size,
    // and the four bytes the decoded data must start with.
    const row rows[] = {
        {"lz11/hblogo.bcma.lz", 0, 7093, 58944, "darc"},
        {"lz11/ptc3run_logo.bcma.lz", 0, 4974, 34056, "darc"},
        {"lz11/lovepotion_logo.lz11", 0, 2597, 527560, "darc"},
        {"lz11/hmm2_logo.lz11", 0, 1158, 527560, "darc"},
        {"cbmd/thenaya_banner.bnr", 0x88, 6358, 71040, "CGFX"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.file);
        if (!std::filesystem::exists(corpus(r.file))) {
            GTEST_SKIP() << "sample files absent";
        }
        const byte_vec file = kr_test::read_file(corpus(r.file));
        // The file must hold the stream plus at least four bytes of what follows it, for the
        // padding checks below.
        ASSERT_GE(file.size(), r.offset + r.stream + 4);
        const std::span<const std::uint8_t> from(file.data() + r.offset, file.size() - r.offset);

        // Only streams at offset 0 check that decoding the whole rest of the file fails on
        // trailing data.
        if (r.offset == 0) {
            expect_fails(from, "LZ: unexpected trailing data", kr_file_limit);
        }
        const decoded d = decode(from.first(r.stream), kr_file_limit);
        ASSERT_EQ(d.result, 1) << d.message;
        ASSERT_EQ(d.bytes.size(), r.size);
        EXPECT_EQ(std::string(d.bytes.begin(), d.bytes.begin() + 4), r.magic);
        // Up to three of the padding's zero bytes are allowed, not four.
        expect_decodes(from.first(r.stream + 3), d.bytes, kr_file_limit);
        expect_fails(from.first(r.stream + 4), "LZ: unexpected trailing data", kr_file_limit);
        // Our LZ11 compressor's output must round-trip the decoded sample bytes.
        expect_decodes(lz_compress(lz_kind::lz11, d.bytes), d.bytes);
    }
}

} // namespace
