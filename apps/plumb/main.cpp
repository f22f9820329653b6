// plumb: decodes shader binaries and runs every entry point through the shader
// interpreter with synthetic inputs, once per combination of the bool uniforms the
// entry declares, so that a batch of binaries shows which ones the interpreter
// can execute. Everything goes to standard output; the exit status is 1 when any
// vertex entry failed a run or any file could not be probed.
#include "formats/limits.h"
#include "gpu/pica_shader.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <vector>

namespace {

// Bool uniforms b0-b15 in the GPU's uniform register numbering.
constexpr std::uint32_t bool_register_first = 0x78;
constexpr std::uint32_t bool_register_last = 0x87;
constexpr std::size_t bool_list_limit = 16;
// Runs per entry: every combination of up to eight listed bools.
constexpr std::size_t varied_bool_limit = 8;

constexpr kr_pica_vec4 probe_input{0.25f, 0.5f, 0.75f, 1.0f};

enum class read_result { ok, unreadable, too_large };

read_result read_whole_file(const char* path, std::vector<std::uint8_t>& bytes) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        return read_result::unreadable;
    }
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        return read_result::unreadable;
    }
    read_result result = read_result::unreadable;
    long size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) {
        size = std::ftell(f);
    }
    if (size > 0 && static_cast<unsigned long>(size) > kr_file_limit) {
        // Only the magic is read: decoding looks at it before the size.
        bytes.assign(4, 0);
        if (std::fseek(f, 0, SEEK_SET) == 0 && std::fread(bytes.data(), 1, 4, f) == 4) {
            result = read_result::too_large;
        }
    } else if (size > 0 && std::fseek(f, 0, SEEK_SET) == 0) {
        try {
            bytes.resize(static_cast<std::size_t>(size));
            if (std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size()) {
                result = read_result::ok;
            }
        } catch (const std::bad_alloc&) {
            result = read_result::unreadable;
        }
    }
    std::fclose(f);
    return result;
}

void print_opcodes(const kr_dvlb& dvlb) {
    bool used[64] = {};
    for (std::uint32_t i = 0; i < dvlb.code_count; ++i) {
        std::uint32_t op = dvlb.code[i] >> 26;
        if (op >= 0x38) {
            op = 0x38; // MAD: the low opcode bits belong to the destination
        } else if (op >= 0x30) {
            op = 0x30; // MADI
        }
        used[op] = true;
    }
    const char* separator = "";
    for (std::uint32_t op = 0; op < 64; ++op) {
        if (used[op]) {
            std::printf("%s%02x", separator, static_cast<unsigned>(op));
            separator = ",";
        }
    }
    std::printf("\n");
}

// Returns true when the entry counts as failed.
bool probe_entry(const kr_dvlb& dvlb, std::uint32_t index) {
    const kr_dvle& entry = dvlb.entries[index];

    // A register covered by two uniforms is listed twice, as the entry declares it.
    std::uint32_t bools[bool_list_limit] = {};
    std::size_t bool_count = 0;
    for (std::uint32_t u = 0; u < entry.uniform_count; ++u) {
        const kr_dvle_uniform& uniform = entry.uniforms[u];
        for (std::uint32_t reg = uniform.first; reg <= uniform.last; ++reg) {
            if (bool_count == bool_list_limit) {
                break;
            }
            if (reg >= bool_register_first && reg <= bool_register_last) {
                bools[bool_count++] = reg - bool_register_first;
            }
        }
    }
    const std::uint32_t runs =
        bool_count <= varied_bool_limit ? 1u << bool_count : 1u << varied_bool_limit;

    std::uint32_t ok = 0;
    std::uint32_t max_steps = 0;
    unsigned error = KR_PICA_OK;
    for (std::uint32_t k = 0; k < runs; ++k) {
        kr_pica_state state{};
        for (std::size_t m = 0; m < state.float_uniform.size(); ++m) {
            state.float_uniform[m][m % 4] = 1.0f;
        }
        kr_pica_constants(&entry, &state);
        state.input.fill(probe_input);
        for (std::size_t i = 0; i < bool_count; ++i) {
            state.bool_uniform[bools[i]] = static_cast<std::uint8_t>((k >> i) & 1u);
        }
        const unsigned rc = kr_pica_run(&dvlb, &entry, &state);
        if (rc == KR_PICA_OK) {
            ++ok;
        } else {
            error = rc;
        }
        if (state.steps > max_steps) {
            max_steps = state.steps;
        }
    }

    const bool failed = ok != runs;
    std::printf("  entry=%u type=%u main=%u end=%u outputs=%u uniforms=%u bools=%d runs=%d ok=%u "
                "max_steps=%u%s%s\n",
                static_cast<unsigned>(index), static_cast<unsigned>(entry.type),
                static_cast<unsigned>(entry.main), static_cast<unsigned>(entry.end),
                static_cast<unsigned>(entry.output_count),
                static_cast<unsigned>(entry.uniform_count), static_cast<int>(bool_count),
                static_cast<int>(runs), static_cast<unsigned>(ok), static_cast<unsigned>(max_steps),
                failed ? " error=" : "", failed ? kr_pica_result_string(error) : "");
    // Only vertex entries count: geometry programs need EMIT, which is not run here.
    return failed && entry.type == 0;
}

// Returns the number of failures the file adds.
int probe_file(const char* path) {
    static kr_dvlb dvlb; // about 130 KiB: kept off the stack
    std::vector<std::uint8_t> bytes;
    unsigned rc = KR_PICA_OK;
    switch (read_whole_file(path, bytes)) {
    case read_result::unreadable:
        std::printf("file=%s error=unreadable\n", path);
        return 1;
    case read_result::too_large:
        // What decoding would answer, without reading it all first.
        rc = std::memcmp(bytes.data(), "DVLB", 4) == 0 ? KR_PICA_LIMIT : KR_PICA_INVALID;
        break;
    case read_result::ok:
        rc = kr_dvlb_decode(bytes.data(), bytes.size(), &dvlb);
        break;
    }
    if (rc != KR_PICA_OK) {
        std::printf("file=%s error=%s\n", path, kr_pica_result_string(rc));
        return 1;
    }

    std::printf("file=%s instructions=%u descriptors=%u entries=%u opcodes=", path,
                static_cast<unsigned>(dvlb.code_count),
                static_cast<unsigned>(dvlb.descriptor_count),
                static_cast<unsigned>(dvlb.entry_count));
    print_opcodes(dvlb);
    int failures = 0;
    for (std::uint32_t i = 0; i < dvlb.entry_count; ++i) {
        if (probe_entry(dvlb, i)) {
            ++failures;
        }
    }
    return failures;
}

} // namespace

int main(int argc, char** argv) {
    int failures = 0;
    for (int i = 1; i < argc; ++i) {
        failures += probe_file(argv[i]);
    }
    std::printf("probe failures=%d\n", failures);
    return failures != 0 ? 1 : 0;
}
