/*
 * Opens a BCH file and builds one record per texture by running each texture object's three
 * command lists through the matching texture unit's registers. open sets up an opener, open_file
 * checks the header words, relocations and entry counts, and read_textures and read_texture fill
 * the records through run_list, write_register and settle_status. The opener's list_words counter
 * is shared by every list in the file, so the word limit covers the whole file. A texture that
 * cannot be decoded gets a non-zero status without failing the file, and kr_bch_decode_texture
 * returns that status instead of decoding.
 */
#include "formats/bch_texture.h"

#include <array>
#include <bit>
#include <cstring>
#include <iterator>
#include <new>
#include <utility>
#include <vector>

// The opened file: the container moved out of the opener, and one record per object of the texture
// entry, in entry order.
struct kr_bch {
    kr_bch_container container;
    std::vector<kr_bch_texture_info> textures;
};

namespace {

// Indexed by kr_bch result code; the static_assert below ties the length to kr_bch_not_found, so a
// new code needs a message here too.
constexpr const char* messages[] = {
    "success",
    "invalid BCH argument",
    "truncated BCH data",
    "invalid BCH index, relocation, command, or texture extent",
    "unsupported BCH version, resource, relocation, or texture layout",
    "BCH file, resource, command, or texture dimension limit exceeded",
    "cannot allocate BCH index or texture",
    "BCH texture index does not exist",
};
static_assert(std::size(messages) == kr_bch_not_found + 1);

// The BCH code of each kr_texture_code: the texture decoder's "unsupported" and
// "limit" sit one place lower than the BCH ones.
constexpr int texture_results[] = {
    kr_bch_ok,    kr_bch_invalid_argument, kr_bch_truncated, kr_bch_unsupported,
    kr_bch_limit, kr_bch_no_memory,
};
static_assert(std::size(texture_results) == kr_texture_no_memory + 1);

constexpr std::size_t texture_object_size = 32;
// Smallest decodable side; side_decodable also requires a power of two.
constexpr std::uint32_t texture_side_minimum = 8;
constexpr std::uint32_t format_etc1 = 12;
constexpr std::uint32_t format_etc1a4 = 13;
// A write with this mask replaces all 32 bits of a register.
constexpr std::uint32_t full_mask = 0xFFFFFFFF;
// Relocation kind the address parameter's word is resolved with.
constexpr std::uint32_t address_kind = 36;
// Relocation kind the pointer word of each list descriptor must carry.
constexpr std::uint32_t list_pointer_kind = 2;
constexpr std::uint32_t end_register = 0x23D;
constexpr std::uint32_t end_value = 1;

// Register numbers of one texture unit; list k of a texture object runs through units[k].
struct unit_registers {
    std::uint32_t dimensions;
    std::uint32_t format;
    std::uint32_t address;
};
constexpr std::array<unit_registers, 3> units = {{
    {0x082, 0x08E, 0x085},
    {0x092, 0x096, 0x095},
    {0x09A, 0x09E, 0x09D},
}};

// Relocation kinds the plain opener accepts; the mixed set adds the model kinds and 37.
constexpr kr_bch_kinds plain_kinds =
    kr_bch_kind(0) | kr_bch_kind(1) | kr_bch_kind(2) | kr_bch_kind(36);
constexpr kr_bch_kinds mixed_kinds = kr_bch_model_kinds | kr_bch_kind(37);

// State for one open; c is moved into the kr_bch on success.
struct opener {
    kr_bch_container c;
    bool mixed = false;
    std::uint32_t list_words = 0; // words of every texture command list run so far
};

// What one command list says about its texture.
struct list_state {
    std::uint32_t dimensions = 0;
    // Bits written so far; the list passes only when this is full_mask.
    std::uint32_t dimensions_mask = 0;
    std::uint32_t format = 0;
    std::uint32_t format_mask = 0;
    std::uint32_t address = 0; // absolute payload offset
    bool has_address = false;
    bool ended = false;
    // Set by a write to an unrelated register or a partial-mask address write; it makes the
    // texture unsupported, not invalid.
    bool other_state = false;
};

// Applies one parameter write to the list state. A zero mask returns before the relocation lookup,
// so such parameters are not checked at all.
int write_register(const opener& o, const unit_registers& unit, std::uint32_t reg,
                   std::uint32_t value, std::uint32_t mask, std::size_t location, bool last,
                   list_state& s) {
    if (mask == 0) {
        return kr_bch_ok;
    }
    const bool relocated = kr_bch_container_relocation_at(o.c, location) != nullptr;
    if (reg == unit.dimensions || reg == unit.format) {
        // Dimensions and format must be literal values, so a relocated word is rejected.
        if (relocated) {
            return kr_bch_invalid;
        }
        std::uint32_t& v = reg == unit.dimensions ? s.dimensions : s.format;
        std::uint32_t& m = reg == unit.dimensions ? s.dimensions_mask : s.format_mask;
        // Merges through the mask: v = 0x00100020, value 0x00400000 and mask 0xFFFF0000 give v =
        // 0x00400020, and the high half joins m.
        v = (value & mask) | (v & ~mask);
        m |= mask;
    } else if (reg == unit.address) {
        // The location fits: the file is at most 64 MiB.
        if (const int rc = kr_bch_container_raw_pointer(o.c, static_cast<std::int32_t>(location),
                                                        address_kind, 0, s.address);
            rc != kr_bch_ok) {
            return rc;
        }
        // The address comes from resolving the parameter's word at `location`, not from `value`; a
        // partial mask still sets it but marks other state.
        s.has_address = true;
        if (mask != full_mask) {
            s.other_state = true;
        }
    } else if (reg == end_register) {
        // The end write must be the list's last parameter, fully masked, equal to 1 and
        // unrelocated.
        if (mask != full_mask || value != end_value || !last || relocated) {
            return kr_bch_invalid;
        }
        s.ended = true;
    } else {
        s.other_state = true;
    }
    return kr_bch_ok;
}

// Runs the command list whose descriptor (pointer word, word count) is at
// `descriptor` through texture unit `unit`'s registers.
int run_list(opener& o, std::size_t descriptor, const unit_registers& unit, list_state& s) {
    // Cleared first so that nothing from an earlier list carries over.
    s = list_state{};
    std::uint32_t words = 0;
    if (!kr_load_u32le(o.c.file, descriptor + 4, words)) {
        return kr_bch_invalid;
    }
    // Written as a subtraction so the running total cannot overflow; limits are checked before
    // shape, so an oversized odd count reports limit.
    if (words > kr_bch_texture_list_word_limit ||
        words > kr_bch_texture_file_word_limit - o.list_words) {
        return kr_bch_limit;
    }
    if (words % 2 != 0 || words < 2) {
        return kr_bch_invalid;
    }
    // Counted before the remaining checks; any failure after this fails the whole file anyway.
    o.list_words += words;
    // The descriptor's pointer word must be relocated, with kind 2.
    const kr_bch_relocation* r = kr_bch_container_relocation_at(o.c, descriptor);
    if (r == nullptr || r->kind != list_pointer_kind) {
        return kr_bch_invalid;
    }
    std::uint32_t start = 0;
    if (const int rc = kr_bch_container_pointer(o.c, descriptor, kr_bch_section_command,
                                                std::size_t{words} * 4, start);
        rc != kr_bch_ok) {
        return rc;
    }
    kr_bytes list;
    // The list's extent was checked by the pointer call; the start must also sit on a multiple of
    // 8.
    if (start % 8 != 0 || !kr_sub(o.c.file, start, std::size_t{words} * 4, list)) {
        return kr_bch_invalid;
    }
    if (const int rc = kr_pica_walk(list,
                                    [&](const kr_pica_write& w) {
                                        return write_register(o, unit, w.reg, w.value, w.mask,
                                                              start + w.word, w.last, s);
                                    });
        rc != kr_bch_ok) {
        return rc;
    }
    // A list passes only with its end marker, an address, and dimensions and format written in
    // full.
    if (!s.ended || !s.has_address || s.dimensions_mask != full_mask ||
        s.format_mask != full_mask) {
        return kr_bch_invalid;
    }
    return kr_bch_ok;
}

// True for 8, 16, ... and false for 4 or 12; the upper bound of 4096 is checked in settle_status.
bool side_decodable(std::uint32_t side) {
    return side >= texture_side_minimum && std::has_single_bit(side);
}

// Sets the status and payload size of a texture whose lists ran; a payload of a
// known format outside the data section fails the whole file.
int settle_status(const opener& o, const list_state& s, kr_bch_texture_info& t) {
    // Dimensions 0x01000080 give width 256 and height 128.
    t.width = s.dimensions >> 16;
    t.height = s.dimensions & 0xFFFF;
    t.format = s.format;
    t.mipmap_levels = (t.format_word >> 8) & 0xFF;
    t.payload_offset = s.address;
    // A zero side gets status 3 and no payload size; the file still opens.
    if (t.width == 0 || t.height == 0) {
        t.status = kr_bch_invalid;
        return kr_bch_ok;
    }
    if (t.width > kr_texture_side_limit || t.height > kr_texture_side_limit) {
        t.status = kr_bch_limit;
        return kr_bch_ok;
    }
    // 0 means an unknown format: no payload size, and status 4 below.
    const std::uint32_t bits = kr_texture_bits_per_pixel(t.format);
    if (bits != 0) {
        // At most 4096 x 4096 x 32 / 8 bytes: the size fits in 32 bits.
        const std::uint64_t size = std::uint64_t{t.width} * t.height * bits / 8;
        const std::uint32_t data_end = kr_bch_container_section_end(o.c, kr_bch_section_data);
        // A known-format payload outside the data section fails the file instead of setting a
        // status.
        if (size == 0 || !kr_range_ok(data_end, t.payload_offset, size)) {
            return kr_bch_invalid;
        }
        t.payload_size = static_cast<std::uint32_t>(size);
    }
    // An unknown format cannot be decoded by either opener.
    const bool decodable = bits != 0 &&
                           (o.mixed || t.format == format_etc1 || t.format == format_etc1a4) &&
                           (t.format_word & 0xFF) == t.format && (t.format_word >> 16) == 0 &&
                           t.mipmap_levels >= 1 && t.mipmap_levels <= kr_bch_texture_mipmap_limit &&
                           side_decodable(t.width) && side_decodable(t.height) && !s.other_state;
    t.status = decodable ? kr_bch_ok : kr_bch_unsupported;
    return kr_bch_ok;
}

// Reads object i of the texture entry; the name at 0x1C must equal the dictionary name byte for
// byte.
int read_texture(opener& o, const kr_bch_entry& entry, std::uint32_t i, kr_bch_texture_info& t) {
    const kr_bch_container& c = o.c;
    std::uint32_t at = 0;
    if (const int rc = kr_bch_container_object(c, entry, i, texture_object_size, at);
        rc != kr_bch_ok) {
        return rc;
    }
    if (at % 4 != 0) {
        return kr_bch_invalid;
    }
    t.object_offset = at;
    std::uint32_t name = 0;
    std::uint32_t dictionary_name = 0;
    if (const int rc = kr_bch_container_name_extent(c, at + 0x1C, name, t.name_length);
        rc != kr_bch_ok) {
        return rc;
    }
    if (const int rc =
            kr_bch_container_name_extent(c, kr_bch_dictionary_name_word(entry.dictionary, i),
                                         dictionary_name, t.dictionary_name_length);
        rc != kr_bch_ok) {
        return rc;
    }
    // Both names point into the file bytes and are not NUL-terminated; their lengths bound them.
    const auto* text = reinterpret_cast<const char*>(c.file.data());
    t.name = text + name;
    t.dictionary_name = text + dictionary_name;
    if (t.name_length != t.dictionary_name_length ||
        std::memcmp(t.name, t.dictionary_name, t.name_length) != 0) {
        return kr_bch_invalid;
    }
    if (!kr_load_u32le(c.file, at + 0x18, t.format_word)) {
        return kr_bch_invalid;
    }
    std::array<list_state, 3> lists;
    // Descriptor k sits 8 bytes after descriptor k - 1.
    for (std::size_t k = 0; k < units.size(); ++k) {
        if (const int rc = run_list(o, at + 8 * k, units[k], lists[k]); rc != kr_bch_ok) {
            return rc;
        }
    }
    // Lists 1 and 2 must repeat list 0's dimensions, format and address exactly, or the file
    // fails.
    for (std::size_t k = 1; k < units.size(); ++k) {
        if (lists[k].dimensions != lists[0].dimensions || lists[k].format != lists[0].format ||
            lists[k].address != lists[0].address) {
            return kr_bch_invalid;
        }
    }
    // Other state in any of the three lists makes the texture unsupported.
    bool other_state = false;
    for (const list_state& s : lists) {
        other_state = other_state || s.other_state;
    }
    list_state merged = lists[0];
    merged.other_state = other_state;
    return settle_status(o, merged, t);
}

// The texture entry's array and dictionary, when present, start on a multiple of 4.
bool entry_aligned(const kr_bch_entry& entry) {
    return entry.array % 4 == 0 && entry.dictionary % 4 == 0;
}

// Fills `out` with `count` records; the first failing object fails the file. Alignment is checked
// even when the entry is empty.
int read_textures(opener& o, std::uint32_t count, std::vector<kr_bch_texture_info>& out) {
    out.resize(count);
    kr_bch_entry entry;
    if (const int rc = kr_bch_container_entry(o.c, kr_bch_entry_textures, true, entry);
        rc != kr_bch_ok) {
        return rc;
    }
    if (!entry_aligned(entry)) {
        return kr_bch_invalid;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        if (const int rc = read_texture(o, entry, i, out[i]); rc != kr_bch_ok) {
            return rc;
        }
    }
    return kr_bch_ok;
}

// Order matters: sections first, then header words, then relocations with the opener's kinds, then
// the content index and entries.
int open_file(opener& o, kr_bytes file, std::vector<kr_bch_texture_info>& textures) {
    if (const int rc = kr_bch_container_open_sections(file, o.c); rc != kr_bch_ok) {
        return rc;
    }
    std::uint32_t header_words[2] = {};
    if (!kr_load_u32le(file, 0x30, header_words[0]) ||
        !kr_load_u32le(file, 0x34, header_words[1])) {
        return kr_bch_truncated;
    }
    if (header_words[0] != 0 || header_words[1] != 0) {
        return kr_bch_unsupported;
    }
    if (const int rc = kr_bch_container_read_relocations(o.c, o.mixed ? mixed_kinds : plain_kinds);
        rc != kr_bch_ok) {
        return rc;
    }
    if (o.c.sections[kr_bch_section_content].length < kr_bch_content_index_size) {
        return kr_bch_invalid;
    }
    std::uint32_t total = 0;
    for (int e = 0; e < kr_bch_entry_count; ++e) {
        std::uint32_t count = 0;
        if (const int rc = kr_bch_container_entry_count(o.c, e, count); rc != kr_bch_ok) {
            return rc;
        }
        // Running total of objects over all entries, kept overflow-free like the list words.
        if (count > kr_bch_object_limit - total) {
            return kr_bch_limit;
        }
        total += count;
        if (e == kr_bch_entry_textures) {
            if (const int rc = read_textures(o, count, textures); rc != kr_bch_ok) {
                return rc;
            }
        } else if (!o.mixed) {
            if (count != 0) {
                return kr_bch_unsupported;
            }
            kr_bch_entry entry;
            if (const int rc = kr_bch_container_entry(o.c, e, true, entry); rc != kr_bch_ok) {
                return rc;
            }
        }
    }
    return kr_bch_ok;
}

// `*out` is nulled as soon as it is known non-null and is set only on full success.
int open(const std::uint8_t* file, std::size_t size, kr_bch** out, bool mixed) {
    if (out == nullptr) {
        return kr_bch_invalid_argument;
    }
    *out = nullptr;
    if (file == nullptr) {
        return kr_bch_invalid_argument;
    }
    try {
        opener o;
        o.mixed = mixed;
        std::vector<kr_bch_texture_info> textures;
        if (const int rc = open_file(o, kr_bytes(file, size), textures); rc != kr_bch_ok) {
            return rc;
        }
        *out = new kr_bch{std::move(o.c), std::move(textures)};
    } catch (const std::bad_alloc&) {
        return kr_bch_no_memory;
    }
    return kr_bch_ok;
}

} // namespace

// Plain opener: only ETC1 and ETC1A4 textures can be decodable.
int kr_bch_open(const std::uint8_t* file, std::size_t size, kr_bch** out) {
    return open(file, size, out, false);
}

// Mixed opener: any known format can be decodable.
int kr_bch_open_mixed(const std::uint8_t* file, std::size_t size, kr_bch** out) {
    return open(file, size, out, true);
}

std::uint32_t kr_bch_texture_count(const kr_bch* bch) {
    return bch == nullptr ? 0 : static_cast<std::uint32_t>(bch->textures.size());
}

// The record stays valid until kr_bch_close.
const kr_bch_texture_info* kr_bch_texture(const kr_bch* bch, std::uint32_t index) {
    if (bch == nullptr || index >= bch->textures.size()) {
        return nullptr;
    }
    return &bch->textures[index];
}

// Maps a texture decoder code to a BCH code; values outside the table become kr_bch_invalid.
int kr_bch_texture_result(int texture_result) {
    if (texture_result < 0 || texture_result >= static_cast<int>(std::size(texture_results))) {
        return kr_bch_invalid;
    }
    return texture_results[texture_result];
}

// Clears `out` before any check, so it is empty on every failure path.
int kr_bch_decode_texture(const kr_bch* bch, std::uint32_t index, kr_texture* out) {
    kr_texture_free(out);
    if (bch == nullptr || out == nullptr) {
        return kr_bch_invalid_argument;
    }
    const kr_bch_texture_info* t = kr_bch_texture(bch, index);
    if (t == nullptr) {
        return kr_bch_not_found;
    }
    // For example a texture with an unknown format returns 4 here without touching the payload.
    if (t->status != kr_bch_ok) {
        return static_cast<int>(t->status);
    }
    kr_bytes payload;
    if (!kr_sub(bch->container.file, t->payload_offset, t->payload_size, payload)) {
        return kr_bch_invalid; // the opener checked the extent of every decodable texture
    }
    int rc = kr_bch_no_memory;
    try {
        rc = kr_bch_texture_result(kr_texture_decode_payload(payload.data(), payload.size(),
                                                             t->width, t->height, t->width,
                                                             t->height, t->format, out));
    } catch (const std::bad_alloc&) {
        rc = kr_bch_no_memory;
    }
    // Frees any partial output so a failed decode leaves nothing allocated.
    if (rc != kr_bch_ok) {
        kr_texture_free(out);
    }
    return rc;
}

// Deletes the record; name pointers from kr_bch_texture are invalid afterwards.
void kr_bch_close(kr_bch* bch) {
    delete bch;
}

// Codes outside the message table get a fixed fallback string.
const char* kr_bch_result_string(int result) {
    if (result < 0 || result >= static_cast<int>(std::size(messages))) {
        return "unknown BCH result";
    }
    return messages[result];
}
