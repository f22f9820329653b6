/*
 * Opens GARC archives and reads their members. kr_garc_open_file measures the stream and reads the
 * 28-byte header. It then reads the whole index [0, D) into a temporary buffer and passes it to
 * check_sections, which cross-checks the FATO, FATB and FIMB headers and returns spans into that
 * buffer. walk_records expands the packed entry records into the member table, and only that table
 * outlives the call. kr_garc_read finds a member by (entry, subentry), then seeks and reads it
 * into a new buffer. Failures write a message through fail and return 0, and the unique_ptr
 * holders free partial allocations.
 */
#include "formats/garc.h"

#include "formats/bytes.h"
#include "formats/limits.h"
#include "formats/message.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <span>
#include <utility>

namespace {

constexpr std::size_t header_bytes = 0x1C;
constexpr std::size_t section_header_bytes = 12;
// The header and three bare section headers: nothing smaller can be an index.
constexpr std::uint32_t smallest_index = header_bytes + 3 * section_header_bytes;
constexpr std::size_t member_record_bytes = 12;

constexpr std::uint32_t magic_garc = 0x47415243; // "CRAG"
constexpr std::uint32_t magic_fato = 0x4641544F; // "OTAF"
constexpr std::uint32_t magic_fatb = 0x46415442; // "BTAF"
constexpr std::uint32_t magic_fimb = 0x46494D42; // "BMIF"

// File sizes and member offsets stay below 2 GiB: a signed 32-bit stream position
// reaches no further, and the format's own fields are 32-bit anyway.
constexpr std::uint32_t seek_limit = 0x80000000;

// Returns 0 so that callers can write `return fail(...)`.
int fail(char* err, std::size_t err_size, const char* message) {
    kr_message_set(err, err_size, message);
    return 0;
}

struct free_deleter {
    void operator()(void* p) const noexcept { std::free(p); }
};

// On failure paths this frees a half-built archive through kr_garc_close. owns_stream is still
// zero there, so the caller's stream stays open.
struct garc_closer {
    void operator()(kr_garc* g) const noexcept { kr_garc_close(g); }
};

using byte_buffer = std::unique_ptr<std::uint8_t, free_deleter>;
using garc_ptr = std::unique_ptr<kr_garc, garc_closer>;

// What the section headers say, once they agree with each other and with D.
struct index_layout {
    std::uint32_t data_offset = 0;
    std::uint32_t data_size = 0;
    std::uint32_t member_count = 0;
    kr_bytes entry_offsets; // FATO's table, 4 bytes an entry
    kr_bytes records;       // FATB's record area
};

// Checks FATO, FATB and FIMB headers; returns the failure message or null.
const char* check_sections(kr_bytes index, std::uint32_t file_size, index_layout& out) {
    // d is the data offset D, which is also the length of the index buffer.
    const std::size_t d = index.size();

    kr_reader fato(index);
    std::uint32_t magic = 0;
    std::uint32_t fato_size = 0;
    std::uint16_t entry_count = 0;
    // FATO must start right after the header, at 0x1C.
    if (!fato.seek(header_bytes) || !fato.u32(magic) || magic != magic_fato) {
        return "GARC: missing FATO section";
    }
    // The size must be exactly 12 + 4 * count and fit in the index: count 3 needs 24. The size_t
    // arithmetic on a u16 count cannot overflow.
    if (!fato.u32(fato_size) || !fato.u16(entry_count) ||
        fato_size != section_header_bytes + 4 * std::size_t{entry_count} ||
        fato_size > d - header_bytes) {
        return "GARC: invalid FATO size";
    }
    kr_bytes entry_offsets;
    if (!kr_sub(index, header_bytes + section_header_bytes, 4 * std::size_t{entry_count},
                entry_offsets)) {
        return "GARC: invalid FATO size";
    }

    // FATB follows FATO with no gap. The size check above keeps fatb_start <= d, so d - fatb_start
    // cannot underflow.
    const std::size_t fatb_start = header_bytes + fato_size;
    kr_reader fatb(index);
    std::uint32_t fatb_size = 0;
    std::uint32_t member_count = 0;
    if (d - fatb_start < section_header_bytes || !fatb.seek(fatb_start) || !fatb.u32(magic) ||
        magic != magic_fatb) {
        return "GARC: missing FATB section";
    }
    if (!fatb.u32(fatb_size) || fatb_size < section_header_bytes || fatb_size > d - fatb_start) {
        return "GARC: invalid FATB size";
    }
    // This is only an upper bound: 12-byte records must fit in the section. walk_records later
    // requires the exact count and exact fill.
    if (!fatb.u32(member_count) || member_count > kr_garc_member_limit ||
        member_count > (fatb_size - section_header_bytes) / member_record_bytes) {
        return "GARC: member count exceeds bounded index";
    }
    kr_bytes records;
    if (!kr_sub(index, fatb_start + section_header_bytes, fatb_size - section_header_bytes,
                records)) {
        return "GARC: invalid FATB size";
    }

    // FIMB closes the index: no gap after FATB and nothing between it and the data.
    const std::size_t fimb_start = fatb_start + fatb_size;
    kr_reader fimb(index);
    std::uint32_t fimb_header = 0;
    std::uint32_t data_size = 0;
    // FIMB's 12-byte header must end exactly at D, leaving no gap between it and the data.
    if (fimb_start != d - section_header_bytes || !fimb.seek(fimb_start) || !fimb.u32(magic) ||
        magic != magic_fimb || !fimb.u32(fimb_header) || fimb_header != section_header_bytes) {
        return "GARC: invalid FIMB section/data offset";
    }
    // The caller has already checked D <= file size, so file_size - d does not wrap.
    if (!fimb.u32(data_size) || data_size != file_size - d) {
        return "GARC: data size disagrees with file size";
    }

    // D is at most the index limit, so it fits in 32 bits.
    out.data_offset = static_cast<std::uint32_t>(d);
    out.data_size = data_size;
    out.member_count = member_count;
    out.entry_offsets = entry_offsets;
    out.records = records;
    return nullptr;
}

// Walks the packed entry records into the member table (room for member_count).
const char* walk_records(const index_layout& layout, kr_garc& garc) {
    // The two readers advance together: each entry offset must name the record reader's current
    // position.
    kr_reader offsets(layout.entry_offsets);
    kr_reader records(layout.records);
    std::size_t stored = 0;
    for (std::uint32_t entry = 0; offsets.remaining() != 0; ++entry) {
        std::uint32_t expected = 0;
        std::uint32_t bitmap = 0;
        // The packed-order check, traced: entry 0 is at 0, and a bitmap of 0b101 brings 4 + 2 * 12
        // bytes, so entry 1 must be at 28.
        if (!offsets.u32(expected) || expected != records.pos() || records.remaining() < 4 ||
            !records.u32(bitmap)) {
            return "GARC: unsupported/nonpacked FATO record offset";
        }
        // Bit 0 is read first, so members are stored in entry order, then bit order.
        for (std::uint32_t bit = 0; bit < 32; ++bit) {
            if ((bitmap >> bit & 1u) == 0) {
                continue;
            }
            std::uint32_t start = 0;
            std::uint32_t end = 0;
            std::uint32_t length = 0;
            // The `stored` bound protects the member table, which was allocated for exactly
            // member_count members.
            if (records.remaining() < member_record_bytes || stored >= layout.member_count ||
                !records.u32(start) || !records.u32(end) || !records.u32(length)) {
                return "GARC: truncated/excess FATB member records";
            }
            // The length may be shorter than end - start; the rest of that span is padding.
            if (start > end || end > layout.data_size || length > end - start) {
                return "GARC: member outside data section";
            }
            // Computed in 32 bits; cannot wrap, since start <= data size = file size - D.
            garc.members[stored] = {entry, bit, layout.data_offset + start, length};
            ++stored;
        }
    }
    // The records must be consumed exactly and yield exactly the declared member count.
    if (stored != layout.member_count || records.remaining() != 0) {
        return "GARC: allocation table count/size mismatch";
    }
    return nullptr;
}

} // namespace

int kr_garc_open_file(std::FILE* stream, kr_garc** out, char* err, std::size_t err_size) {
    // The error buffer is cleared and `*out` nulled before the argument check, so a failure leaves
    // no stale result.
    kr_message_clear(err, err_size);
    if (out != nullptr) {
        *out = nullptr;
    }
    if (out == nullptr || stream == nullptr) {
        return fail(err, err_size, "GARC: invalid argument");
    }

    // The size comes from seeking to the end. Rejecting anything past INT32_MAX keeps real_size
    // inside u32 and under 2 GiB.
    if (std::fseek(stream, 0, SEEK_END) != 0) {
        return fail(err, err_size, "GARC: stream is not seekable");
    }
    const long end_pos = std::ftell(stream);
    if (end_pos < 0 || end_pos > INT32_MAX) {
        return fail(err, err_size, "GARC: unsupported file size");
    }
    // Rewinds, so the header read starts at byte 0.
    if (std::fseek(stream, 0, SEEK_SET) != 0) {
        return fail(err, err_size, "GARC: seek failed");
    }
    const auto real_size = static_cast<std::uint32_t>(end_pos);

    std::uint8_t header[header_bytes];
    if (std::fread(header, 1, sizeof header, stream) != sizeof header) {
        return fail(err, err_size, "GARC: truncated header");
    }
    kr_reader h{kr_bytes(header)};
    std::uint32_t magic = 0;
    std::uint32_t header_size = 0;
    std::uint16_t byte_order = 0;
    std::uint16_t version = 0;
    std::uint32_t section_count = 0;
    std::uint32_t data_offset = 0;
    std::uint32_t file_size = 0;
    if (!h.u32(magic) || !h.u32(header_size) || !h.u16(byte_order) || !h.u16(version) ||
        !h.u32(section_count) || !h.u32(data_offset) || !h.u32(file_size)) {
        return fail(err, err_size, "GARC: truncated header");
    }
    if (magic != magic_garc) {
        return fail(err, err_size, "GARC: unrecognized magic");
    }
    if (byte_order != 0xFEFF || version != 0x0400 || header_size != header_bytes ||
        section_count != 4) {
        return fail(err, err_size, "GARC: only little-endian v4 with four sections is supported");
    }
    // The declared size must match the stream's real size, and D must lie between 64 and the file
    // size.
    if (file_size != real_size || data_offset > real_size || data_offset < smallest_index) {
        return fail(err, err_size, "GARC: inconsistent header sizes");
    }
    if (data_offset > kr_garc_index_limit) {
        return fail(err, err_size, "GARC: index exceeds 8 MiB limit");
    }

    // malloc runs only after D is bounded by kr_garc_index_limit.
    byte_buffer buffer(static_cast<std::uint8_t*>(std::malloc(data_offset)));
    if (!buffer) {
        return fail(err, err_size, "GARC: index allocation failed");
    }
    const std::span<std::uint8_t> index(buffer.get(), data_offset);
    // The header is copied in first, so offsets within the index buffer count from the start of
    // the file.
    std::copy(std::begin(header), std::end(header), index.begin());
    const std::span<std::uint8_t> rest = index.subspan(header_bytes);
    // The stream already sits at byte 28 after the header read.
    if (std::fread(rest.data(), 1, rest.size(), stream) != rest.size()) {
        return fail(err, err_size, "GARC: truncated index");
    }

    index_layout layout;
    if (const char* message = check_sections(index, file_size, layout)) {
        return fail(err, err_size, message);
    }

    // calloc zeroes every field, so a failure below frees only what has been set.
    garc_ptr garc(static_cast<kr_garc*>(std::calloc(1, sizeof(kr_garc))));
    if (!garc) {
        return fail(err, err_size, "GARC: allocation failed");
    }
    garc->stream = stream;
    // With zero members, `members` stays null and count stays 0.
    if (layout.member_count != 0) {
        // At most kr_garc_member_limit records of 16 bytes: 4 MiB.
        garc->members =
            static_cast<kr_garc_member*>(std::calloc(layout.member_count, sizeof(kr_garc_member)));
        if (garc->members == nullptr) {
            return fail(err, err_size, "GARC: index allocation failed");
        }
        garc->count = layout.member_count;
    }
    if (const char* message = walk_records(layout, *garc)) {
        return fail(err, err_size, message);
    }

    *out = garc.release();
    return 1;
}

int kr_garc_open(const char* path, kr_garc** out, char* err, std::size_t err_size) {
    kr_message_clear(err, err_size);
    if (out != nullptr) {
        *out = nullptr;
    }
    if (out == nullptr || path == nullptr) {
        return fail(err, err_size, "GARC: invalid argument");
    }
    std::FILE* stream = std::fopen(path, "rb");
    if (stream == nullptr) {
        return fail(err, err_size, "GARC: cannot open archive");
    }
    // kr_garc_open_file has already nulled `*out` and freed everything else. The stream is closed
    // here because no caller holds it.
    if (!kr_garc_open_file(stream, out, err, err_size)) {
        std::fclose(stream);
        return 0;
    }
    (*out)->owns_stream = 1;
    return 1;
}

std::size_t kr_garc_count(const kr_garc* garc) {
    return garc != nullptr ? garc->count : 0;
}

const kr_garc_member* kr_garc_member_at(const kr_garc* garc, std::size_t index) {
    if (garc == nullptr || index >= garc->count) {
        return nullptr;
    }
    return &std::span(garc->members, garc->count)[index];
}

int kr_garc_read(kr_garc* garc, int entry, int subentry, std::size_t budget, std::uint8_t** data,
                 std::size_t* size, char* err, std::size_t err_size) {
    kr_message_clear(err, err_size);
    if (data != nullptr) {
        *data = nullptr;
    }
    if (size != nullptr) {
        *size = 0;
    }
    if (size == nullptr || garc == nullptr || data == nullptr) {
        return fail(err, err_size, "GARC: invalid argument");
    }

    const std::span<const kr_garc_member> table(garc->members, garc->count);
    // cmp_equal compares int with uint32 by value, so a negative entry such as -1 never matches
    // 0xFFFFFFFF. The scan is linear and takes the first match.
    const auto found = std::find_if(table.begin(), table.end(), [&](const kr_garc_member& m) {
        return std::cmp_equal(m.entry, entry) && std::cmp_equal(m.subentry, subentry);
    });
    if (found == table.end()) {
        return fail(err, err_size, "GARC: member does not exist");
    }
    const kr_garc_member member = *found;
    // The budget is checked before allocating, so an oversized member costs no memory.
    if (member.length > budget) {
        return fail(err, err_size, "GARC: member exceeds byte budget");
    }
    // This keeps the long cast below in range.
    if (member.offset >= seek_limit) {
        return fail(err, err_size, "GARC: offset exceeds platform seek range");
    }

    // Allocating at least 1 byte gives a zero-length member a non-null buffer to return.
    byte_buffer buffer(
        static_cast<std::uint8_t*>(std::malloc(std::max<std::size_t>(member.length, 1))));
    if (!buffer) {
        return fail(err, err_size, "GARC: member allocation failed");
    }
    // Each read seeks to an absolute offset, so where the stream was left by an earlier call does
    // not matter.
    if (std::fseek(garc->stream, static_cast<long>(member.offset), SEEK_SET) != 0 ||
        std::fread(buffer.get(), 1, member.length, garc->stream) != member.length) {
        return fail(err, err_size, "GARC: member read failed/truncated");
    }

    *data = buffer.release();
    *size = member.length;
    return 1;
}

void kr_garc_close(kr_garc* garc) {
    if (garc == nullptr) {
        return;
    }
    // A borrowed stream is left open for its owner to close.
    if (garc->owns_stream != 0 && garc->stream != nullptr) {
        std::fclose(garc->stream);
    }
    std::free(garc->members);
    std::free(garc);
}
