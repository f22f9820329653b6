// LZ10 and LZ11 streams: the 3DS's byte-oriented LZ77 compression, which wraps
// many GARC members and minipack sections.
//
// Stream layout (little-endian):
//
//   Offset  Size  Meaning                        Rule
//   0       1     type                           0x10 (LZ10) or 0x11 (LZ11)
//   1       3     decompressed size, 24 bits     0 means "extended" for LZ11, empty for LZ10
//   4       4     extended decompressed size     LZ11 only, only when the 24-bit size is 0;
//                                                must not be 0 either
//   4 or 8  ...   groups                         until the output holds the declared size
//   ...     0..3  trailing bytes                 all zero; nothing else may follow
//
// A group is one flag byte and up to eight tokens, one per flag bit from 0x80
// down to 0x01. A clear bit is a literal (one byte copied to the output); a set
// bit is a back-reference that copies `length` bytes from `distance` bytes behind
// the output position, front to back, so a distance below the length repeats the
// latest bytes. Decoding stops as soon as the output is full, even inside a group.
//
// Back-reference tokens (b0, b1, ... the token's bytes):
//
//   Scheme  Form        Bytes  Length                                    Distance
//   LZ10    always      2      (b0 >> 4) + 3                 3..18       ((b0 & 0xF) << 8 | b1) + 1
//   LZ11    b0>>4 == 0  3      ((b0 & 0xF) << 4 | b1 >> 4)   17..272     ((b1 & 0xF) << 8 | b2) + 1
//                              + 0x11
//   LZ11    b0>>4 == 1  4      ((b0 & 0xF) << 12 | b1 << 4   273..65808  ((b2 & 0xF) << 8 | b3) + 1
//                              | b2 >> 4) + 0x111
//   LZ11    b0>>4 >= 2  2      (b0 >> 4) + 1                 3..16       ((b0 & 0xF) << 8 | b1) + 1
//
// Distances run 1..4096 and may not reach before the first output byte; a
// length may not run past the declared size.
#pragma once

#include <cstddef>
#include <cstdint>

// Decodes one whole stream into a new buffer of exactly the declared size.
//
// `out` and `out_size` are cleared first. On success `*out` receives a buffer from
// std::malloc (the caller frees it with std::free) and `*out_size` its size, and 1
// is returned. A declared size above `budget` is refused before anything is
// allocated. On failure 0 is returned, the slots stay cleared, and when `err` is
// non-null with a non-zero `err_size` it receives one message starting "LZ: "
// (it is set to the empty string first in every case).
[[nodiscard]] int kr_lz_decode(const std::uint8_t* in, std::size_t in_size, std::size_t budget,
                               std::uint8_t** out, std::size_t* out_size, char* err,
                               std::size_t err_size);
