// Turning (archive, entry, subentry, section) into the bytes of one resource.
//
// A GARC member is read, LZ-decompressed when compressed, a minipack section of
// it selected when asked, and that section decompressed in turn; the stored
// member and both decompressed layers share one 64 MiB budget. Failures print one
// "[strider] " line naming the resource by its label.
#pragma once

#include "formats/garc.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

inline constexpr std::size_t strider_message_capacity = 300;

struct malloc_deleter {
    void operator()(std::uint8_t* p) const noexcept { std::free(p); }
};
using malloc_bytes = std::unique_ptr<std::uint8_t[], malloc_deleter>;

struct resource {
    malloc_bytes raw;             // the member as stored
    malloc_bytes decoded;         // the member after LZ decompression
    malloc_bytes section_decoded; // the selected section after LZ decompression
    const std::uint8_t* data;     // what the caller uses: a view into one of the above
    std::uint64_t size;
    std::uint64_t raw_size;
    std::uint64_t decoded_size;
    const char* compression;         // "none", "LZ10" or "LZ11"
    const char* section_compression; // the same, for the section
};

struct garc_handles {
    std::FILE* file;
    kr_garc* garc;
};

// Opens a GARC archive of the RomFS slot. On failure writes one message into
// `message` (strider_message_capacity bytes) and returns 0 with nothing open.
[[nodiscard]] int romfs_garc_open(const char* archive, garc_handles* handles, char* message);
void garc_handles_close(garc_handles* handles);

// Reads one resource into `out`; returns 1, or 0 after printing a message with
// `out` left empty.
[[nodiscard]] int read_resource(const char* archive, std::uint32_t entry, std::uint32_t subentry,
                                int want_section, std::uint32_t section, const char* label,
                                resource* out);

// The resource line of the inspection report. `prefix` is "" for the model,
// "texture_" or "environment_" for the others; only the model prints its index.
void print_resource(const char* prefix, const char* archive, std::uint32_t entry,
                    std::uint32_t subentry, std::uint32_t model, int want_section,
                    std::uint32_t section, const resource* res);

void resource_free(resource* res);
