/*
 * Reads one resource out of a GARC archive and peels off its layers. The archive member is read
 * whole and undone from LZ10 or LZ11 when its first byte says so. When a section is wanted, the
 * member is checked for a two-letter minipack tag, narrowed to that section and undone from LZ
 * once more. The resource record owns every buffer it allocates, and after each step its data and
 * size point at the newest layer, so the caller sees the last one. The stored and decoded sizes
 * are charged against kr_file_limit, and each decoder gets only what remains; any failure prints
 * one line with the label and empties the record.
 */
#include "apps/strider/resource.h"

#include "formats/field.h"
#include "formats/limits.h"
#include "formats/lz.h"
#include "host/fs.h"

#include <cstring>

namespace {

constexpr const char* minipack_message =
    "--section requires an AD, GR, BM, MM, PC, PT, PF, PB or CR minipack";
constexpr const char* budget_message = "aggregate model input budget exceeded";

constexpr const char* minipack_tags[] = {"AD", "GR", "BM", "MM", "PC", "PT", "PF", "PB", "CR"};

// True when the first two bytes match one of minipack_tags. Buffers under two bytes never match,
// so data[1] is only read when it exists.
bool is_minipack(const std::uint8_t* data, std::uint64_t size) {
    if (size < 2) {
        return false;
    }
    for (const char* tag : minipack_tags) {
        if (data[0] == static_cast<std::uint8_t>(tag[0]) &&
            data[1] == static_cast<std::uint8_t>(tag[1])) {
            return true;
        }
    }
    return false;
}

// Chooses the LZ variant from the first byte alone: 0x10 gives LZ10, 0x11 gives LZ11, and anything
// else, or an empty buffer, counts as uncompressed.
const char* lz_name(const std::uint8_t* data, std::uint64_t size) {
    if (size == 0) {
        return nullptr;
    }
    return data[0] == 0x10 ? "LZ10" : data[0] == 0x11 ? "LZ11" : nullptr;
}

// Undoes one LZ layer into `into` under `budget`; the message is the decoder's.
bool inflate_layer(const std::uint8_t* data, std::uint64_t size, std::uint64_t budget,
                   malloc_bytes& into, std::uint64_t& into_size, char* message) {
    std::uint8_t* out = nullptr;
    std::size_t out_size = 0;
    // The budget caps the decoded size. On failure the decoder has written its message and `into`
    // keeps what it held before.
    if (!kr_lz_decode(data, static_cast<std::size_t>(size), static_cast<std::size_t>(budget), &out,
                      &out_size, message, strider_message_capacity)) {
        return false;
    }
    // Ownership of the malloc'd output passes to `into`, which releases it with free through
    // malloc_deleter.
    into.reset(out);
    into_size = out_size;
    return true;
}

} // namespace

// Clears the handles first so that a failed open leaves both null. The file is closed again when
// the GARC cannot be opened, so only a return of 1 leaves anything for the caller to close.
int romfs_garc_open(const char* archive, garc_handles* handles, char* message) {
    *handles = garc_handles{};
    std::FILE* file = nullptr;
    int r = kr_fs_open(0, archive, &file);
    if (r != KR_FS_OK) {
        std::snprintf(message, strider_message_capacity, "%s: %s", archive, kr_fs_result_string(r));
        return 0;
    }
    kr_garc* garc = nullptr;
    if (!kr_garc_open_file(file, &garc, message, strider_message_capacity)) {
        std::fclose(file);
        return 0;
    }
    handles->file = file;
    handles->garc = garc;
    return 1;
}

// Closes the GARC before the file beneath it, then zeroes the record.
void garc_handles_close(garc_handles* handles) {
    kr_garc_close(handles->garc);
    if (handles->file != nullptr) {
        std::fclose(handles->file);
    }
    *handles = garc_handles{};
}

// Releases the three buffers and resets every field, so data no longer points into freed memory.
void resource_free(resource* res) {
    res->section_decoded.reset();
    res->decoded.reset();
    res->raw.reset();
    *res = resource{};
}

int read_resource(const char* archive, std::uint32_t entry, std::uint32_t subentry,
                  int want_section, std::uint32_t section, const char* label, resource* out) {
    // Starts from an empty record with both compression names at "none", which is what
    // print_resource shows for layers that were not compressed.
    resource_free(out);
    out->compression = "none";
    out->section_compression = "none";
    char message[strider_message_capacity] = "";

    garc_handles handles{};
    if (!romfs_garc_open(archive, &handles, message)) {
        std::fprintf(stderr, "[strider] %s archive: %s\n", label, message);
        resource_free(out);
        return 0;
    }
    std::uint8_t* raw = nullptr;
    std::size_t raw_size = 0;
    // The archive is closed straight after the read because the member bytes now live in their own
    // buffer; kr_file_limit caps the stored size.
    int read_ok = kr_garc_read(handles.garc, static_cast<int>(entry), static_cast<int>(subentry),
                               kr_file_limit, &raw, &raw_size, message, sizeof message);
    garc_handles_close(&handles);
    if (!read_ok) {
        std::fprintf(stderr, "[strider] %s member: %s\n", label, message);
        resource_free(out);
        return 0;
    }
    out->raw.reset(raw);
    out->raw_size = raw_size;
    out->data = out->raw.get();
    out->size = out->raw_size;

    bool ok = true;
    if (const char* lz = lz_name(out->data, out->size)) {
        out->compression = lz;
        std::uint64_t cap = kr_file_limit;
        // With a section wanted, the member may only decode into what the stored bytes leave of
        // the limit, so room remains for the section. For example, a limit of 100 with 30 stored
        // leaves 70.
        if (want_section) {
            if (out->raw_size >= kr_file_limit) {
                std::snprintf(message, sizeof message, "%s", budget_message);
                ok = false;
            }
            cap = kr_file_limit - out->raw_size;
        }
        ok = ok &&
             inflate_layer(out->data, out->size, cap, out->decoded, out->decoded_size, message);
        if (ok) {
            out->data = out->decoded.get();
            out->size = out->decoded_size;
        }
    }
    // Without a section, the member (decompressed or not) is the result.
    if (ok && !want_section) {
        return 1;
    }

    if (ok && !is_minipack(out->data, out->size)) {
        std::snprintf(message, sizeof message, "%s", minipack_message);
        ok = false;
    }
    kr_field_section_view view{};
    if (ok) {
        // The member's own first two bytes are the tag given to the section lookup, so the section
        // is found under whichever accepted tag the member carries.
        const char tag[2] = {static_cast<char>(out->data[0]), static_cast<char>(out->data[1])};
        unsigned r = kr_field_section(out->data, static_cast<std::size_t>(out->size), tag,
                                      static_cast<std::uint16_t>(section), &view);
        if (r != KR_FIELD_OK) {
            std::snprintf(message, sizeof message, "minipack section: %s",
                          kr_field_result_string(r));
            ok = false;
        }
    }
    if (ok) {
        out->data = view.data;
        out->size = view.size;
        if (const char* lz = lz_name(out->data, out->size)) {
            out->section_compression = lz;
            // The section decode gets what the stored and decoded member leave together. For
            // example, limit 100, 30 stored and 50 decoded leaves 20; decoded_size is 0 when the
            // member was not compressed.
            std::uint64_t used = out->raw_size + out->decoded_size;
            if (used >= kr_file_limit) {
                std::snprintf(message, sizeof message, "%s", budget_message);
                ok = false;
            } else {
                std::uint64_t section_size = 0;
                ok = inflate_layer(out->data, out->size, kr_file_limit - used, out->section_decoded,
                                   section_size, message);
                if (ok) {
                    out->data = out->section_decoded.get();
                    out->size = section_size;
                }
            }
        }
    }
    if (ok) {
        return 1;
    }
    // Every failure after the read ends here, printing the failing step's message after the label.
    std::fprintf(stderr, "[strider] %s %s\n", label, message);
    resource_free(out);
    return 0;
}

// Prints one line of key=value pairs, each key carrying the prefix; the section pairs appear only
// when a section was requested.
void print_resource(const char* prefix, const char* archive, std::uint32_t entry,
                    std::uint32_t subentry, std::uint32_t model, int want_section,
                    std::uint32_t section, const resource* res) {
    std::printf("%sarchive=%s %sentry=%u %ssubentry=%u", prefix, archive, prefix, entry, prefix,
                subentry);
    // An empty prefix marks the model line, the only one that shows the model index.
    if (prefix[0] == '\0') {
        std::printf(" model=%u", model);
    }
    std::printf(" %scompression=%s", prefix, res->compression);
    if (want_section) {
        std::printf(" %ssection=%u %ssection_compression=%s", prefix, section, prefix,
                    res->section_compression);
    }
    std::printf("\n");
}
