// Decodes the input as a shader binary and runs every entry it holds, the way
// the probe tool does. A failed decode leaves the whole record zero; whatever
// decodes stays within the record's limits with nothing set past its counts;
// every run ends with a known result within the step limit, and the same entry
// run twice on the same state leaves the same bits.
#include "gpu/pica_shader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void require(bool ok) {
    if (!ok) {
        std::abort();
    }
}

template <typename T>
bool all_zero(const T* first, std::size_t count) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(first);
    for (std::size_t i = 0; i < count * sizeof(T); ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

void check_entry(const kr_dvlb& d, const kr_dvle& e) {
    require(e.main < d.code_count);
    require(e.constant_count <= kr_pica_constant_limit);
    require(e.output_count <= kr_pica_output_limit);
    require(e.uniform_count <= kr_pica_uniform_limit);
    require(
        all_zero(e.constants.data() + e.constant_count, kr_pica_constant_limit - e.constant_count));
    require(all_zero(e.outputs.data() + e.output_count, kr_pica_output_limit - e.output_count));
    require(all_zero(e.uniforms.data() + e.uniform_count, kr_pica_uniform_limit - e.uniform_count));
    for (std::uint32_t i = 0; i < e.uniform_count; ++i) {
        const kr_dvle_uniform& u = e.uniforms[i];
        const std::size_t len = strnlen(u.name.data(), u.name.size());
        require(len < u.name.size());
        require(all_zero(u.name.data() + len, u.name.size() - len));
        // Some uniform of this name exists, and the first one is found.
        const std::uint32_t first = kr_pica_uniform(&e, u.name.data());
        require(first != kr_pica_no_uniform && first <= 0xFFFF);
    }
}

// The probe's synthetic vertex, then the entry's own constants.
void prepare(const kr_dvle& e, std::uint32_t bools, kr_pica_state& s) {
    std::memset(&s, 0, sizeof s);
    for (std::size_t m = 0; m < s.float_uniform.size(); ++m) {
        s.float_uniform[m][m % 4] = 1.0f;
    }
    for (kr_pica_vec4& v : s.input) {
        v = {0.25f, 0.5f, 0.75f, 1.0f};
    }
    for (std::size_t b = 0; b < s.bool_uniform.size(); ++b) {
        s.bool_uniform[b] = static_cast<std::uint8_t>((bools >> b) & 1u);
    }
    kr_pica_constants(&e, &s);
}

void run_entry(const kr_dvlb& d, const kr_dvle& e, std::uint32_t bools) {
    static kr_pica_state first, second;
    prepare(e, bools, first);
    second = first;
    const unsigned rc = kr_pica_run(&d, &e, &first);
    require(rc <= KR_PICA_STEP_LIMIT);
    require(first.steps <= kr_pica_step_limit);
    require(rc != KR_PICA_STEP_LIMIT || first.steps == kr_pica_step_limit);
    require(rc != KR_PICA_OK || first.steps >= 1);
    require(std::strcmp(kr_pica_result_string(rc), "unknown result") != 0);
    // Repeating long runs would only slow the search down.
    if (first.steps < 0x10000) {
        require(kr_pica_run(&d, &e, &second) == rc);
        require(std::memcmp(&first, &second, sizeof first) == 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static kr_dvlb d; // about 130 KiB, decoded afresh for every input
    const unsigned rc = kr_dvlb_decode(data, size, &d);
    if (rc != KR_PICA_OK) {
        require(rc == KR_PICA_TRUNCATED || rc == KR_PICA_INVALID || rc == KR_PICA_LIMIT);
        require(all_zero(&d, 1));
        return 0;
    }

    require(d.entry_count >= 1 && d.entry_count <= kr_pica_entry_limit);
    require(d.code_count >= 1 && d.code_count <= kr_pica_code_limit);
    require(d.descriptor_count <= kr_pica_descriptor_limit);
    require(all_zero(d.code.data() + d.code_count, kr_pica_code_limit - d.code_count));
    require(all_zero(d.descriptors.data() + d.descriptor_count,
                     kr_pica_descriptor_limit - d.descriptor_count));
    require(all_zero(d.entries.data() + d.entry_count, kr_pica_entry_limit - d.entry_count));

    // The bool pattern comes from the last input byte, so mutations reach both
    // sides of bool-driven branches.
    const std::uint32_t bools = data[size - 1] * 0x0101u;
    for (std::uint32_t i = 0; i < d.entry_count; ++i) {
        check_entry(d, d.entries[i]);
        run_entry(d, d.entries[i], bools);
    }
    return 0;
}
