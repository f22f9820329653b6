// GARC archives: a validated index of members, read one at a time from a stream.
//
// Only one variant is accepted (little-endian, version 4, four sections, members
// packed in order). All integers are little-endian; offsets count from the start
// of the file unless said otherwise; magics are the four bytes in file order.
//
// Header, 28 bytes
// | Offset | Size | Field          | Rule                                                  |
// |--------|------|----------------|-------------------------------------------------------|
// | 0x00   | 4    | magic          | "CRAG"                                                |
// | 0x04   | 4    | header size    | 0x1C                                                  |
// | 0x08   | 2    | byte order     | 0xFEFF (bytes FF FE)                                  |
// | 0x0A   | 2    | version        | 0x0400                                                |
// | 0x0C   | 4    | section count  | 4                                                     |
// | 0x10   | 4    | data offset    | 64 <= D <= file size, D <= 8 MiB; [0, D) is the index |
// | 0x14   | 4    | file size      | the stream's real size, below 2 GiB                   |
// | 0x18   | 4    | (unused)       | not read                                              |
//
// FATO at 0x1C: where each entry's record starts
// | Offset | Size  | Field         | Rule                                                  |
// |--------|-------|---------------|-------------------------------------------------------|
// | 0      | 4     | magic         | "OTAF"                                                |
// | 4      | 4     | section size  | 12 + 4 * entry count, at most D - 0x1C                |
// | 8      | 2     | entry count   |                                                       |
// | 10     | 2     | (padding)     | not read                                              |
// | 12     | 4 * n | entry offsets | entry j's record, counted from FATB's record area;    |
// |        |       |               | records are packed in entry order, so offset j == p_j |
//
// FATB directly after FATO: the allocation table
// | Offset | Size | Field         | Rule                                                   |
// |--------|------|---------------|--------------------------------------------------------|
// | 0      | 4    | magic         | "BTAF"; at least 12 bytes before D                     |
// | 4      | 4    | section size  | >= 12, ends at or before D                             |
// | 8      | 4    | member count  | set bits of all bitmaps; <= 0x40000, <= (size - 12)/12 |
// | 12     | ...  | entry records | one per entry, filling the section exactly             |
//
// Entry record: u32 subentry bitmap, then one member record per set bit, bit 0 first
// | Offset | Size | Field  | Rule                                                         |
// |--------|------|--------|--------------------------------------------------------------|
// | 0      | 4    | start  | relative to D                                                |
// | 4      | 4    | end    | start <= end <= data size                                    |
// | 8      | 4    | length | length <= end - start (the rest is padding)                  |
//
// FIMB directly after FATB, ending exactly at D
// | Offset | Size | Field       | Rule                                                     |
// |--------|------|-------------|----------------------------------------------------------|
// | 0      | 4    | magic       | "BMIF"                                                   |
// | 4      | 4    | header size | 12                                                       |
// | 8      | 4    | data size   | file size - D                                            |
//
// Every operation returns 1 on success and 0 on failure, writing one line that
// starts with "GARC: " into the optional error buffer (cleared first).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct kr_garc_member {
    std::uint32_t entry;    // index into FATO
    std::uint32_t subentry; // bit number 0..31 of the entry's bitmap
    std::uint32_t offset;   // absolute: data offset + start
    std::uint32_t length;   // bytes of the member, without padding
};

struct kr_garc {
    std::FILE* stream;       // every read seeks it from the start
    int owns_stream;         // set only by kr_garc_open, which opened the stream itself
    std::size_t count;       // members in the table
    kr_garc_member* members; // entry by entry, bit by bit; null when count is 0
};

// Validates the archive on a stream opened for binary reading. The archive borrows
// the stream: the caller closes it after kr_garc_close. `*out` is null on failure.
[[nodiscard]] int kr_garc_open_file(std::FILE* stream, kr_garc** out, char* err,
                                    std::size_t err_size);

// Opens `path` and validates it; on success the archive owns (and closes) the stream.
[[nodiscard]] int kr_garc_open(const char* path, kr_garc** out, char* err, std::size_t err_size);

// Members in the archive; 0 for null.
std::size_t kr_garc_count(const kr_garc* garc);

// The index-th member, or null when the archive is null or the index is out of range.
const kr_garc_member* kr_garc_member_at(const kr_garc* garc, std::size_t index);

// Reads member (entry, subentry) into a new buffer of max(length, 1) bytes that the
// caller releases with std::free; `*size` receives the length. A member longer than
// `budget` is refused before anything is allocated.
[[nodiscard]] int kr_garc_read(kr_garc* garc, int entry, int subentry, std::size_t budget,
                               std::uint8_t** data, std::size_t* size, char* err,
                               std::size_t err_size);

// Frees the archive and closes the stream when the archive owns it; null is accepted.
void kr_garc_close(kr_garc* garc);
