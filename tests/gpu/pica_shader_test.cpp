// The shader binary decoder and the vertex shader interpreter. Programs are built
// with the DVLB writer's instruction helpers; every expected register value is
// computed here in plain C++ from the operands the instruction selects.
#include "formats/limits.h"
#include "gpu/pica_shader.h"
#include "tests/support/dvlb_writer.h"
#include "tests/support/temp_dir.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace kr_test;
namespace fs = std::filesystem;

namespace {

using vec4 = kr_pica_vec4;

// same() treats every NaN as equal, so the payload of this quiet NaN does not matter in
// expectations.
constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float qnan = std::numeric_limits<float>::quiet_NaN();

// ---------------------------------------------------------------------------
// Plain reference arithmetic

std::size_t comp(char c) {
    // Any letter other than x, y or z selects w.
    return c == 'x' ? 0 : c == 'y' ? 1 : c == 'z' ? 2 : 3;
}

// `s` names four components.
vec4 swizzled(const vec4& v, std::string_view s) {
    // Component i of the result is the component of v named by s[i]; "wzyx" reverses v.
    return {v[comp(s[0])], v[comp(s[1])], v[comp(s[2])], v[comp(s[3])]};
}

vec4 negated(vec4 v) {
    for (float& f : v) {
        // Flipping the sign bit directly turns 0 into -0 and leaves a NaN a NaN with the other
        // sign, which 0 - f would not do: 0 - 0 gives +0.
        f = std::bit_cast<float>(std::bit_cast<std::uint32_t>(f) ^ 0x80000000u);
    }
    return v;
}

vec4 fetched(const vec4& v, std::string_view s, bool negate) {
    // Negation acts on each component separately, so applying it after the swizzle gives the same
    // result as applying it before.
    return negate ? negated(swizzled(v, s)) : swizzled(v, s);
}

// A zero factor wins over infinity and NaN, and the product is +0.
float rule_mul(float a, float b) {
    // Both +0 and -0 count as zero, and a zero factor yields +0 even against infinity or NaN: 0 *
    // inf is 0, and -0 * 3 is +0. Without a zero the product is plain IEEE, so 1e30 * 1e30
    // overflows to infinity.
    if (a == 0.0f || b == 0.0f) {
        return 0.0f;
    }
    return a * b;
}

vec4 merged(vec4 old, const vec4& v, std::string_view mask) {
    // Components named in the mask take the new value and the rest keep the old one; an empty mask
    // returns old untouched.
    for (char c : mask) {
        old[comp(c)] = v[comp(c)];
    }
    return old;
}

vec4 all(float f) {
    return {f, f, f, f};
}

bool same(float a, float b) {
    // Equality is bit for bit, except that any two NaNs match. So 0 and -0 differ, which the
    // negation and multiply tests rely on.
    return (std::isnan(a) && std::isnan(b)) ||
           std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

testing::AssertionResult same_vec(const vec4& got, const vec4& want) {
    for (std::size_t i = 0; i < 4; ++i) {
        if (!same(got[i], want[i])) {
            // Reports both vectors and the first component that differs.
            return testing::AssertionFailure()
                   << "got (" << got[0] << ", " << got[1] << ", " << got[2] << ", " << got[3]
                   << ") want (" << want[0] << ", " << want[1] << ", " << want[2] << ", " << want[3]
                   << "), component " << i;
        }
    }
    return testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// Programs placed straight into a record, so the interpreter tests do not lean on
// the decoder.

std::unique_ptr<kr_dvlb> program(const std::vector<std::uint32_t>& code,
                                 const std::vector<std::uint32_t>& descriptors = {},
                                 std::uint32_t main = 0) {
    // make_unique value-initialises the record, so every field not set here is zero; the code and
    // descriptors must fit their fixed arrays. Only entry 0 is filled, with the given main, and
    // that is the entry run() executes.
    auto d = std::make_unique<kr_dvlb>();
    std::copy(code.begin(), code.end(), d->code.begin());
    d->code_count = static_cast<std::uint32_t>(code.size());
    std::copy(descriptors.begin(), descriptors.end(), d->descriptors.begin());
    d->descriptor_count = static_cast<std::uint32_t>(descriptors.size());
    d->entry_count = 1;
    d->entries[0].main = main;
    return d;
}

// Runs entry 0 of d on s and returns the result code.
unsigned run(const kr_dvlb& d, kr_pica_state& s) {
    return kr_pica_run(&d, &d.entries[0], &s);
}

const std::uint32_t end_word = pica_flow(pica_op::end);
const std::uint32_t nop_word = pica_flow(pica_op::nop);

std::uint32_t identity() {
    // Built from default operands. The tests use it wherever an instruction should read its
    // sources unchanged and write all four components; MultiplyRule, for example, expects the full
    // result in every component.
    return pica_descriptor({});
}

// r0.x += 1 through c95 = (1, 1, 1, 1): a visible mark that an instruction ran.
constexpr unsigned one_reg = 95;
std::uint32_t bump(unsigned temp, std::uint8_t descriptor = 0) {
    // Adds c95 to r[temp] and writes the sum back, so with c95 = (1, 1, 1, 1), r[temp].x counts
    // how often the instruction ran.
    return pica_arith(pica_op::add, pica_temp(temp), pica_c(one_reg), pica_temp(temp), descriptor);
}

kr_pica_state counting_state() {
    // A zeroed state except c95, which bump() needs.
    kr_pica_state s{};
    s.float_uniform[one_reg] = all(1.0f);
    return s;
}

// ---------------------------------------------------------------------------
// DVLB fixtures

dvlb_desc sample_desc() {
    // Two entries share one code block: entry a runs instructions 0 and 1, entry b runs 2 and 3.
    // Descriptor 1 writes only xy. Each entry has its own constants, outputs and uniforms, so
    // decoding them shows that each table is read relative to its own entry.
    dvlb_desc d;
    d.code = {pica_arith(pica_op::mov, pica_out(0), pica_in(0), pica_in(0), 0), end_word,
              pica_arith(pica_op::mov, pica_out(1), pica_c(3), pica_in(0), 1), end_word};
    d.descriptors = {identity(), pica_descriptor({.mask = "xy"})};
    dvle_desc a;
    a.main = 0;
    a.end = 2;
    a.input_mask = 0x0001;
    a.output_mask = 0x0001;
    // One constant of each kind: float c95, bool b3 and int i1.
    a.constants = {dvle_float_constant(95, 0.0f, 1.0f, 0.5f, 2.0f), dvle_bool_constant(3, true),
                   dvle_int_constant(1, 4, 5, 6, 7)};
    // Output rows are {type, register, mask}; the decoder packs the first two into one word, which
    // is checked below.
    a.outputs = {{0, 0, 0xF}, {2, 1, 0x3}};
    // Each uniform is a name with the first and last register it covers.
    a.uniforms = {{"mvp", dvle_float_reg(0), dvle_float_reg(3)},
                  {"flag", dvle_bool_reg(2), dvle_bool_reg(2)}};
    dvle_desc b;
    b.type = 1;
    b.main = 2;
    b.end = 4;
    b.input_mask = 0x0003;
    b.output_mask = 0x0002;
    b.constants = {dvle_float_constant(3, -1.0f, 0.25f, 8.0f, -0.5f)};
    b.outputs = {{1, 1, 0xF}};
    b.uniforms = {{"bones", dvle_float_reg(20), dvle_float_reg(79)}};
    d.entries = {a, b};
    return d;
}

unsigned decode_bytes(const byte_vec& bytes, kr_dvlb& out) {
    return kr_dvlb_decode(bytes.data(), bytes.size(), &out);
}

bool record_is_zero(const kr_dvlb& d) {
    // Compares every byte of the record with zero; a failing decode must leave the record in this
    // state.
    const std::vector<unsigned char> zero(sizeof d, 0);
    return std::memcmp(&d, zero.data(), sizeof d) == 0;
}

std::string name_of(const kr_dvle_uniform& u) {
    // The name is a fixed char array, read up to its first NUL.
    return std::string(u.name.data());
}

fs::path corpus_bin() {
    return fs::path(KR_CORPUS_DIR) / "shaders" / "bin";
}

// ===========================================================================
// Decoding

TEST(DvlbDecode, CopiesProgramAndEntriesWithTablesCountedFromEachEntry) {
    const dvlb_desc desc = sample_desc();
    const dvlb_image image = dvlb_plan(desc);
    // The second entry's tables sit at the same relative offsets as the first's
    // but at a different absolute place; reading them right proves the base.
    ASSERT_NE(image.dvle_offsets[0], image.dvle_offsets[1]);
    const byte_vec bytes = dvlb_bytes(image);
    auto d = std::make_unique<kr_dvlb>();
    // Filling with 0xAB makes any byte the decoder does not write stand out, so the zero checks
    // below show that it clears the record before copying.
    std::memset(d.get(), 0xAB, sizeof *d);
    ASSERT_EQ(decode_bytes(bytes, *d), KR_PICA_OK);

    // The code is copied word for word, and only as many words as the count says.
    ASSERT_EQ(d->code_count, desc.code.size());
    for (std::size_t i = 0; i < desc.code.size(); ++i) {
        EXPECT_EQ(d->code[i], desc.code[i]) << i;
    }
    EXPECT_EQ(d->code[desc.code.size()], 0u); // the record was zeroed first
    ASSERT_EQ(d->descriptor_count, desc.descriptors.size());
    EXPECT_EQ(d->descriptors[0], desc.descriptors[0]);
    EXPECT_EQ(d->descriptors[1], desc.descriptors[1]);
    ASSERT_EQ(d->entry_count, 2u);
    // Slots past entry_count stay zero.
    EXPECT_EQ(d->entries[2].main, 0u);

    for (std::size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        const dvle_desc& want = desc.entries[k];
        const kr_dvle& e = d->entries[k];
        EXPECT_EQ(e.type, want.type);
        EXPECT_EQ(e.main, want.main);
        EXPECT_EQ(e.end, want.end);
        EXPECT_EQ(e.input_mask, want.input_mask);
        EXPECT_EQ(e.output_mask, want.output_mask);
        ASSERT_EQ(e.constant_count, want.constants.size());
        for (std::size_t i = 0; i < want.constants.size(); ++i) {
            EXPECT_EQ(e.constants[i].type, want.constants[i].type);
            EXPECT_EQ(e.constants[i].reg, want.constants[i].reg);
            EXPECT_EQ(e.constants[i].values, want.constants[i].values);
        }
        ASSERT_EQ(e.output_count, want.outputs.size());
        for (std::size_t i = 0; i < want.outputs.size(); ++i) {
            const dvle_output& o = want.outputs[i];
            // The type goes in the low 16 bits and the register in the high 16, so the output {2,
            // 1, 0x3} becomes 0x00010002.
            EXPECT_EQ(e.outputs[i][0], std::uint32_t{o.type} | std::uint32_t{o.reg} << 16);
            EXPECT_EQ(e.outputs[i][1], o.mask);
        }
        ASSERT_EQ(e.uniform_count, want.uniforms.size());
        for (std::size_t i = 0; i < want.uniforms.size(); ++i) {
            EXPECT_EQ(name_of(e.uniforms[i]), want.uniforms[i].name);
            EXPECT_EQ(e.uniforms[i].first, want.uniforms[i].first);
            EXPECT_EQ(e.uniforms[i].last, want.uniforms[i].last);
        }
    }
}

TEST(DvlbDecode, RefusesBrokenFilesAndLeavesTheRecordZero) {
    struct row {
        const char* name;
        // mutate edits the plan before it is serialised and cut edits the bytes afterwards; either
        // may be empty.
        std::function<void(dvlb_image&)> mutate;
        std::function<void(byte_vec&)> cut;
        unsigned expected;
    };
    // The serialised length of the current plan, so a row can point an offset at or near the
    // file's end.
    const auto size_of = [](const dvlb_image& im) {
        return static_cast<std::uint32_t>(dvlb_bytes(im).size());
    };
    // The count limits are 16 entries, 4096 instructions, 128 descriptors, 96 constants, 16
    // outputs and 96 uniforms, and main must be below the instruction count, here 4. Offsets near
    // the top of the 32-bit range must count as past the end, not wrap into range when a length is
    // added. A DVLE header needs 64 bytes: at 63 bytes from the end it is truncated, at 64 it
    // fits. A symbol offset must be below the symbol table size.
    const std::vector<row> rows = {
        {"as planned", {}, {}, KR_PICA_OK},
        {"seven bytes", {}, [](byte_vec& b) { b.resize(7); }, KR_PICA_TRUNCATED},
        {"bad magic", [](dvlb_image& im) { im.magic = "DVLC"; }, {}, KR_PICA_INVALID},
        {"no entries", [](dvlb_image& im) { im.entry_count = 0; }, {}, KR_PICA_LIMIT},
        {"seventeen entries claimed",
         [](dvlb_image& im) { im.entry_count = 17; },
         {},
         KR_PICA_LIMIT},
        {"entry count far too large",
         [](dvlb_image& im) { im.entry_count = 0xFFFFFFFF; },
         {},
         KR_PICA_LIMIT},
        {"ends one byte before the DVLP header does",
         {},
         [](byte_vec& b) { b.resize(4 * 2 + 47); },
         KR_PICA_TRUNCATED},
        {"bad DVLP magic", [](dvlb_image& im) { im.dvlp_magic = "DVLQ"; }, {}, KR_PICA_INVALID},
        {"4097 instructions", [](dvlb_image& im) { im.code_count = 4097; }, {}, KR_PICA_LIMIT},
        {"129 descriptors", [](dvlb_image& im) { im.descriptor_count = 129; }, {}, KR_PICA_LIMIT},
        {"code past the end",
         [](dvlb_image& im) { im.code_offset = 0xFFFFFFF0; },
         {},
         KR_PICA_TRUNCATED},
        {"descriptors past the end",
         [](dvlb_image& im) { im.descriptor_offset = 0xFFFFFFFF; },
         {},
         KR_PICA_TRUNCATED},
        {"DVLE header runs past the end",
         [&](dvlb_image& im) { im.dvle_offsets[1] = size_of(im) - 63; },
         {},
         KR_PICA_TRUNCATED},
        {"DVLE header ends at the end",
         [&](dvlb_image& im) {
             // An empty entry in the file's last 64 bytes.
             im.trailing = bytes_of("DVLE");
             im.trailing.resize(64, 0);
             im.dvle_offsets[1] = size_of(im) - 64;
         },
         {},
         KR_PICA_OK},
        {"bad DVLE magic",
         [](dvlb_image& im) { im.entries[1].magic = "DVLF"; },
         {},
         KR_PICA_INVALID},
        {"97 constants",
         [](dvlb_image& im) { im.entries[0].constant_count = 97; },
         {},
         KR_PICA_LIMIT},
        {"17 outputs", [](dvlb_image& im) { im.entries[1].output_count = 17; }, {}, KR_PICA_LIMIT},
        {"97 uniforms",
         [](dvlb_image& im) { im.entries[0].uniform_count = 97; },
         {},
         KR_PICA_LIMIT},
        {"main at the instruction count",
         [](dvlb_image& im) { im.entries[1].main = 4; },
         {},
         KR_PICA_LIMIT},
        {"main at the last instruction",
         [](dvlb_image& im) { im.entries[1].main = 3; },
         {},
         KR_PICA_OK},
        {"constant table past the end",
         [](dvlb_image& im) { im.entries[0].constant_offset = 0xFFFFFFF0; },
         {},
         KR_PICA_TRUNCATED},
        {"output table past the end",
         [&](dvlb_image& im) { im.entries[1].output_offset = size_of(im); },
         {},
         KR_PICA_TRUNCATED},
        {"uniform table past the end",
         [](dvlb_image& im) { im.entries[1].uniform_offset = 0x7FFFFFFF; },
         {},
         KR_PICA_TRUNCATED},
        {"symbol table past the end",
         [](dvlb_image& im) { im.entries[1].symbol_size = 0xFFFFFFFF; },
         {},
         KR_PICA_TRUNCATED},
        {"last entry cut short", {}, [](byte_vec& b) { b.pop_back(); }, KR_PICA_TRUNCATED},
        {"symbol offset at the table size",
         [](dvlb_image& im) { im.entries[0].uniforms[1].symbol = im.entries[0].symbol_size; },
         {},
         KR_PICA_INVALID},
        {"symbol offset at the table's last byte",
         [](dvlb_image& im) { im.entries[0].uniforms[1].symbol = im.entries[0].symbol_size - 1; },
         {},
         KR_PICA_OK},
        {"a bad first entry is reported before a bad second one",
         [](dvlb_image& im) {
             // Entries are checked in order: the first entry's bad magic is reported as invalid,
             // although the second entry's 1000 constants would also exceed the limit.
             im.entries[0].magic = "XXXX";
             im.entries[1].constant_count = 1000;
         },
         {},
         KR_PICA_INVALID},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        dvlb_image image = dvlb_plan(sample_desc());
        if (r.mutate) {
            r.mutate(image);
        }
        byte_vec bytes = dvlb_bytes(image);
        if (r.cut) {
            r.cut(bytes);
        }
        auto d = std::make_unique<kr_dvlb>();
        // This fill differs from the one in the success test, so a failing decode must zero the
        // record itself.
        std::memset(d.get(), 0x5A, sizeof *d);
        EXPECT_EQ(decode_bytes(bytes, *d), r.expected);
        if (r.expected == KR_PICA_OK) {
            // After success the decoded entry count is checked; after failure every byte must be
            // zero.
            EXPECT_EQ(d->entry_count, 2u);
        } else {
            EXPECT_TRUE(record_is_zero(*d));
        }
    }
}

TEST(DvlbDecode, EveryCountLimitAtItsBoundary) {
    struct row {
        const char* name;
        std::size_t entries, code, descriptors, constants, outputs, uniforms;
        unsigned expected;
    };
    const row rows[] = {
        {"16 entries", 16, 1, 0, 0, 0, 0, KR_PICA_OK},
        {"17 entries", 17, 1, 0, 0, 0, 0, KR_PICA_LIMIT},
        {"4096 instructions", 1, 4096, 0, 0, 0, 0, KR_PICA_OK},
        {"4097 instructions", 1, 4097, 0, 0, 0, 0, KR_PICA_LIMIT},
        {"128 descriptors", 1, 1, 128, 0, 0, 0, KR_PICA_OK},
        {"129 descriptors", 1, 1, 129, 0, 0, 0, KR_PICA_LIMIT},
        {"96 constants", 1, 1, 0, 96, 0, 0, KR_PICA_OK},
        {"97 constants", 1, 1, 0, 97, 0, 0, KR_PICA_LIMIT},
        {"16 outputs", 1, 1, 0, 0, 16, 0, KR_PICA_OK},
        {"17 outputs", 1, 1, 0, 0, 17, 0, KR_PICA_LIMIT},
        {"96 uniforms", 1, 1, 0, 0, 0, 96, KR_PICA_OK},
        {"97 uniforms", 1, 1, 0, 0, 0, 97, KR_PICA_LIMIT},
        {"no instructions", 1, 0, 0, 0, 0, 0, KR_PICA_LIMIT}, // main 0 is not below 0
    };
    // Each row builds a file with one count at its limit or one past it and the other counts
    // minimal. Every instruction is END, so main 0 is valid whenever there is at least one
    // instruction.
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        dvlb_desc desc;
        desc.code.assign(r.code, end_word);
        desc.descriptors.assign(r.descriptors, identity());
        dvle_desc e;
        for (std::size_t i = 0; i < r.constants; ++i) {
            // Register numbers stay below 96 so that only the count varies. The last constant's w
            // carries its index, which is checked below.
            e.constants.push_back(dvle_float_constant(static_cast<std::uint8_t>(i % 96), 1, 2, 3,
                                                      static_cast<float>(i)));
        }
        e.outputs.assign(r.outputs, dvle_output{2, 3, 0xF});
        for (std::size_t i = 0; i < r.uniforms; ++i) {
            e.uniforms.push_back({"u" + std::to_string(i), dvle_float_reg(0), dvle_float_reg(1)});
        }
        desc.entries.assign(r.entries, e);
        auto d = std::make_unique<kr_dvlb>();
        ASSERT_EQ(decode_bytes(dvlb_build(desc), *d), r.expected);
        if (r.expected == KR_PICA_OK) {
            EXPECT_EQ(d->entry_count, r.entries);
            EXPECT_EQ(d->code_count, r.code);
            // The last item of each table is compared, so a table read short would fail.
            EXPECT_EQ(d->code[r.code - 1], end_word);
            EXPECT_EQ(d->descriptor_count, r.descriptors);
            const kr_dvle& last = d->entries[r.entries - 1];
            EXPECT_EQ(last.constant_count, r.constants);
            EXPECT_EQ(last.output_count, r.outputs);
            ASSERT_EQ(last.uniform_count, r.uniforms);
            if (r.uniforms != 0) {
                EXPECT_EQ(name_of(last.uniforms[r.uniforms - 1]),
                          "u" + std::to_string(r.uniforms - 1));
            }
            if (r.constants != 0) {
                EXPECT_EQ(last.constants[r.constants - 1].values[3],
                          pica_f24(static_cast<float>(r.constants - 1)));
            }
        }
    }
}

TEST(DvlbDecode, InputSizeLimit) {
    byte_vec bytes = dvlb_build(sample_desc());
    // Zeros padded after the tables up to kr_file_limit bytes are accepted. One more byte makes
    // the file exceed the limit, and the record ends zeroed.
    bytes.resize(kr_file_limit, 0);
    auto d = std::make_unique<kr_dvlb>();
    EXPECT_EQ(decode_bytes(bytes, *d), KR_PICA_OK);
    bytes.push_back(0);
    EXPECT_EQ(decode_bytes(bytes, *d), KR_PICA_LIMIT);
    EXPECT_TRUE(record_is_zero(*d));
}

TEST(DvlbDecode, UniformNamesAreCutNotRefused) {
    const std::string sixty(60, 'n');
    std::string varied;
    // 60 letters cycling from a to z, so the place where a long name is cut is visible.
    for (int i = 0; i < 60; ++i) {
        varied.push_back(static_cast<char>('a' + i % 26));
    }
    dvlb_desc desc;
    desc.code = {end_word};
    dvle_desc e;
    e.uniforms = {{varied, 0x10, 0x13},
                  {std::string(47, 'k'), 0x14, 0x14},
                  {"", 0x15, 0x15},
                  {"tail", 0x16, 0x16}};
    desc.entries = {e};
    dvlb_image image = dvlb_plan(desc);
    // Cut the symbol table inside "tail": the name stops at the table's end.
    image.entries[0].symbol_size = image.entries[0].uniforms[3].symbol + 2;
    auto d = std::make_unique<kr_dvlb>();
    ASSERT_EQ(decode_bytes(dvlb_bytes(image), *d), KR_PICA_OK);
    const kr_dvle& got = d->entries[0];
    // Names keep at most 47 characters: a 60-character name is cut to 47, and a name of exactly 47
    // is kept whole.
    EXPECT_EQ(name_of(got.uniforms[0]), varied.substr(0, 47));
    EXPECT_EQ(name_of(got.uniforms[1]), std::string(47, 'k'));
    // An empty name is accepted as it is.
    EXPECT_EQ(name_of(got.uniforms[2]), "");
    EXPECT_EQ(name_of(got.uniforms[3]), "ta");
    EXPECT_EQ(got.uniforms[3].first, 0x16);
}

TEST(DvlbDecode, NullArguments) {
    const byte_vec bytes = dvlb_build(sample_desc());
    EXPECT_EQ(kr_dvlb_decode(bytes.data(), bytes.size(), nullptr), KR_PICA_INVALID);
    auto d = std::make_unique<kr_dvlb>();
    // A null buffer with a non-zero size is invalid, while with size zero the file is reported as
    // truncated; both leave the record zero.
    EXPECT_EQ(kr_dvlb_decode(nullptr, 100, d.get()), KR_PICA_INVALID);
    EXPECT_EQ(kr_dvlb_decode(nullptr, 0, d.get()), KR_PICA_TRUNCATED);
    EXPECT_TRUE(record_is_zero(*d));
}

TEST(DvlbDecode, RealBinaries) {
    if (!fs::is_directory(corpus_bin())) {
        GTEST_SKIP() << "no corpus at " << corpus_bin();
    }
    std::size_t files = 0;
    // Every corpus file must decode except the one with seventeen entries, one past the limit, and
    // each entry's main must lie inside the code.
    for (const auto& f : fs::directory_iterator(corpus_bin())) {
        const std::string name = f.path().stem().string();
        SCOPED_TRACE(name);
        const byte_vec bytes = read_file(f.path());
        auto d = std::make_unique<kr_dvlb>();
        const unsigned rc = decode_bytes(bytes, *d);
        ++files;
        if (name == "cf_seventeen") {
            EXPECT_EQ(rc, KR_PICA_LIMIT);
            EXPECT_TRUE(record_is_zero(*d));
            continue;
        }
        ASSERT_EQ(rc, KR_PICA_OK);
        ASSERT_GE(d->entry_count, 1u);
        for (std::uint32_t i = 0; i < d->entry_count; ++i) {
            EXPECT_LT(d->entries[i].main, d->code_count);
        }
    }
    // The corpus is expected to hold 39 files, so a missing file fails here too.
    EXPECT_EQ(files, 39u);

    // cf_multi: three entries, each with its own tables behind its own header.
    auto d = std::make_unique<kr_dvlb>();
    ASSERT_EQ(decode_bytes(read_file(corpus_bin() / "cf_multi.shbin"), *d), KR_PICA_OK);
    ASSERT_EQ(d->entry_count, 3u);
    EXPECT_EQ(d->entries[0].type, 0);
    EXPECT_EQ(d->entries[1].type, 0);
    EXPECT_EQ(d->entries[2].type, 1);
    // Names resolve only within the entry that is asked: "lit" is in entry 0 but not in entry 2.
    EXPECT_EQ(kr_pica_uniform(&d->entries[0], "lit"), 0x78u);
    EXPECT_EQ(kr_pica_uniform(&d->entries[1], "weights"), 0x14u);
    EXPECT_EQ(kr_pica_uniform(&d->entries[2], "proj"), 0x10u);
    EXPECT_EQ(kr_pica_uniform(&d->entries[2], "lit"), kr_pica_no_uniform);

    // Reusing d, a file with sixteen entries decodes at the limit.
    ASSERT_EQ(decode_bytes(read_file(corpus_bin() / "cf_sixteen.shbin"), *d), KR_PICA_OK);
    EXPECT_EQ(d->entry_count, 16u);
}

// ===========================================================================
// 24-bit floats, constants and uniforms

TEST(PicaFloat24, NamedValues) {
    struct row {
        std::uint32_t in;
        float want;
    };
    // A 24-bit value holds the sign in bit 23, a 7-bit exponent biased by 63 in bits 16 to 22, and
    // a 16-bit mantissa. 0x3F8000 has exponent 63 and mantissa 0x8000, so it is 1.5, and 0x408000
    // doubles that to 3. Exponent 0x7F with a zero mantissa is infinity.
    const row rows[] = {
        {0x3F0000, 1.0f},  {0xBF0000, -1.0f}, {0x7F0000, inf},    {0xFF0000, -inf},
        {0x800000, -0.0f}, {0x000000, 0.0f},  {0x400000, 2.0f},   {0x3E0000, 0.5f},
        {0x3F8000, 1.5f},  {0x408000, 3.0f},  {0xFF3F0000, 1.0f}, // bits above 23 ignored
    };
    for (const row& r : rows) {
        EXPECT_TRUE(same(std::bit_cast<float>(kr_pica_float24(r.in)), r.want)) << std::hex << r.in;
    }
    // NaN keeps its mantissa, moved up to the single-precision position.
    EXPECT_EQ(kr_pica_float24(0x7F0001), 0x7F800080u);
    // All 24 bits set means sign, all-ones exponent and mantissa 0xFFFF << 7 = 0x7FFF80, giving
    // 0xFFFFFF80.
    EXPECT_EQ(kr_pica_float24(0xFFFFFF), 0xFFFFFF80u);
}

TEST(PicaFloat24, EveryEncodingMatchesItsValue) {
    // All 2^24 encodings are tried; FAIL stops the test at the first mismatch instead of reporting
    // millions.
    for (std::uint32_t v = 0; v < 0x1000000; ++v) {
        const std::uint32_t sign = v >> 23;
        const int exponent = static_cast<int>((v >> 16) & 0x7F);
        const std::uint32_t mantissa = v & 0xFFFF;
        if (exponent == 0x7F || (exponent == 0 && mantissa == 0)) {
            continue; // the named cases above
        }
        // A zero exponent with a mantissa is still a normal number: 2^-63 * 1.m.
        const double magnitude = std::ldexp(1.0 + mantissa / 65536.0, exponent - 63);
        const float want = static_cast<float>(sign != 0 ? -magnitude : magnitude);
        const std::uint32_t got = kr_pica_float24(v);
        if (got != std::bit_cast<std::uint32_t>(want)) {
            FAIL() << std::hex << v << " gave " << got;
        }
    }
}

TEST(PicaConstants, LoadsEachTypeIntoItsRegistersAndIgnoresTheRest) {
    kr_dvle e{};
    // Types are 0 bool, 1 int and 2 float; any other type is ignored. Registers run up to b15, i3
    // and c95, and a constant past them is skipped without touching a neighbour. An int packs four
    // bytes, low byte first, so 0x04030201 is (1, 2, 3, 4). Float values are 24-bit encodings.
    const std::vector<kr_dvle_constant> constants = {
        {0, 3, {1, 0, 0, 0}},
        {0, 4, {0x100, 0, 0, 0}}, // only the low byte counts: false
        {0, 5, {0xFF, 0, 0, 0}},
        {0, 16, {1, 0, 0, 0}}, // no b16
        {1, 2, {0x04030201, 0, 0, 0}},
        {1, 4, {0x01010101, 0, 0, 0}}, // no i4
        {2, 95, {0x3F0000, 0xBF0000, 0x400000, 0x3E0000}},
        {2, 96, {0x3F0000, 0x3F0000, 0x3F0000, 0x3F0000}}, // no c96
        {3, 0, {0x3F0000, 0x3F0000, 0x3F0000, 0x3F0000}},  // unknown type
        {2, 7, {0x3F0000, 0x3F0000, 0x3F0000, 0x3F0000}},
        {2, 7, {0x400000, 0x408000, 0x000000, 0x800000}}, // later constants win
    };
    std::copy(constants.begin(), constants.end(), e.constants.begin());
    e.constant_count = static_cast<std::uint32_t>(constants.size());

    kr_pica_state s{};
    // Set beforehand so the false constant for b4 must actually write 0.
    s.bool_uniform[4] = 1;
    kr_pica_constants(&e, &s);
    EXPECT_EQ(s.bool_uniform[3], 1);
    EXPECT_EQ(s.bool_uniform[4], 0);
    EXPECT_EQ(s.bool_uniform[5], 1);
    EXPECT_EQ(s.int_uniform[2], (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(s.int_uniform[3], (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
    EXPECT_TRUE(same_vec(s.float_uniform[95], {1.0f, -1.0f, 2.0f, 0.5f}));
    EXPECT_TRUE(same_vec(s.float_uniform[7], {2.0f, 3.0f, 0.0f, -0.0f}));
    EXPECT_TRUE(same_vec(s.float_uniform[0], all(0.0f)));
    // Besides c7 and c95 no float register changes, so the c96 constant did not spill into c0 or
    // anywhere else.
    for (std::size_t m = 0; m < s.float_uniform.size(); ++m) {
        if (m != 7 && m != 95) {
            EXPECT_TRUE(same_vec(s.float_uniform[m], all(0.0f))) << m;
        }
    }

    // A null entry or a null state is ignored and has no effect.
    kr_pica_constants(nullptr, &s); // accepted, does nothing
    kr_pica_constants(&e, nullptr);
}

TEST(PicaUniform, FirstExactMatch) {
    kr_dvle e{};
    // The duplicate "mvp" later in the table, the prefix "mv" and the extension "lights" show that
    // the lookup returns only the first exact match.
    const char* names[] = {"mvp", "mvpx", "light", "mvp"};
    const std::uint16_t firsts[] = {0x10, 0x20, 0x78, 0x30};
    for (std::size_t i = 0; i < 4; ++i) {
        // snprintf truncates to the array and always ends the name with a NUL.
        std::snprintf(e.uniforms[i].name.data(), e.uniforms[i].name.size(), "%s", names[i]);
        e.uniforms[i].first = firsts[i];
        e.uniforms[i].last = firsts[i];
    }
    e.uniform_count = 4;
    EXPECT_EQ(kr_pica_uniform(&e, "mvp"), 0x10u);
    EXPECT_EQ(kr_pica_uniform(&e, "mvpx"), 0x20u);
    EXPECT_EQ(kr_pica_uniform(&e, "light"), 0x78u);
    EXPECT_EQ(kr_pica_uniform(&e, "mv"), kr_pica_no_uniform);
    EXPECT_EQ(kr_pica_uniform(&e, "lights"), kr_pica_no_uniform);
    EXPECT_EQ(kr_pica_uniform(&e, ""), kr_pica_no_uniform);
    EXPECT_EQ(kr_pica_uniform(&e, nullptr), kr_pica_no_uniform);
    EXPECT_EQ(kr_pica_uniform(nullptr, "mvp"), kr_pica_no_uniform);
    e.uniform_count = 0;
    EXPECT_EQ(kr_pica_uniform(&e, "mvp"), kr_pica_no_uniform);
}

TEST(PicaResult, Messages) {
    const char* const want[] = {
        "success",
        "truncated DVLB",
        "invalid shader program or access",
        "shader program limit exceeded",
        "unsupported shader instruction",
        "shader call stack overflow",
        "shader step limit exceeded",
    };
    // Codes 0 to 6 have messages; any other code, including the largest unsigned value, gets the
    // unknown message.
    for (unsigned code = 0; code < 7; ++code) {
        EXPECT_STREQ(kr_pica_result_string(code), want[code]);
    }
    EXPECT_STREQ(kr_pica_result_string(7), "unknown result");
    EXPECT_STREQ(kr_pica_result_string(0xFFFFFFFF), "unknown result");
}

// ===========================================================================
// Arithmetic

// The two-source instructions, with results from the fetched operands s1 and s2.
struct arith_row {
    const char* name;
    pica_op op;
    // expect receives the already swizzled and negated sources s1 and s2 and returns the result
    // before the mask is applied.
    vec4 (*expect)(const vec4& a, const vec4& b);
};

float ref_dp3(const vec4& a, const vec4& b) {
    // Only x, y and z enter the sum, and each product follows the zero rule.
    return rule_mul(a[0], b[0]) + rule_mul(a[1], b[1]) + rule_mul(a[2], b[2]);
}

// The scalar ops ex2, lg2, rcp and rsq use s1.x and broadcast it. DPH adds s2.w to the
// three-component dot product and ignores s1.w; DST gives (1, s1.y * s2.y, s1.z, s2.w). Each form
// ending in i computes the same as its plain twin. MAX keeps s2 unless s2 < s1.
const arith_row arith_rows[] = {
    {"add", pica_op::add,
     [](const vec4& a, const vec4& b) {
         return vec4{a[0] + b[0], a[1] + b[1], a[2] + b[2], a[3] + b[3]};
     }},
    {"dp3", pica_op::dp3, [](const vec4& a, const vec4& b) { return all(ref_dp3(a, b)); }},
    {"dp4", pica_op::dp4,
     [](const vec4& a, const vec4& b) { return all(ref_dp3(a, b) + rule_mul(a[3], b[3])); }},
    {"dph", pica_op::dph, [](const vec4& a, const vec4& b) { return all(ref_dp3(a, b) + b[3]); }},
    {"dphi", pica_op::dphi, [](const vec4& a, const vec4& b) { return all(ref_dp3(a, b) + b[3]); }},
    {"dst", pica_op::dst,
     [](const vec4& a, const vec4& b) {
         return vec4{1.0f, rule_mul(a[1], b[1]), a[2], b[3]};
     }},
    {"dsti", pica_op::dsti,
     [](const vec4& a, const vec4& b) {
         return vec4{1.0f, rule_mul(a[1], b[1]), a[2], b[3]};
     }},
    {"ex2", pica_op::ex2, [](const vec4& a, const vec4&) { return all(std::exp2(a[0])); }},
    {"lg2", pica_op::lg2, [](const vec4& a, const vec4&) { return all(std::log2(a[0])); }},
    {"mul", pica_op::mul,
     [](const vec4& a, const vec4& b) {
         return vec4{rule_mul(a[0], b[0]), rule_mul(a[1], b[1]), rule_mul(a[2], b[2]),
                     rule_mul(a[3], b[3])};
     }},
    {"sge", pica_op::sge,
     [](const vec4& a, const vec4& b) {
         vec4 r;
         for (std::size_t i = 0; i < 4; ++i) {
             r[i] = a[i] >= b[i] ? 1.0f : 0.0f;
         }
         return r;
     }},
    {"sgei", pica_op::sgei,
     [](const vec4& a, const vec4& b) {
         vec4 r;
         for (std::size_t i = 0; i < 4; ++i) {
             r[i] = a[i] >= b[i] ? 1.0f : 0.0f;
         }
         return r;
     }},
    {"slt", pica_op::slt,
     [](const vec4& a, const vec4& b) {
         vec4 r;
         for (std::size_t i = 0; i < 4; ++i) {
             r[i] = a[i] < b[i] ? 1.0f : 0.0f;
         }
         return r;
     }},
    {"slti", pica_op::slti,
     [](const vec4& a, const vec4& b) {
         vec4 r;
         for (std::size_t i = 0; i < 4; ++i) {
             r[i] = a[i] < b[i] ? 1.0f : 0.0f;
         }
         return r;
     }},
    {"flr", pica_op::flr,
     [](const vec4& a, const vec4&) {
         return vec4{std::floor(a[0]), std::floor(a[1]), std::floor(a[2]), std::floor(a[3])};
     }},
    {"max", pica_op::max,
     [](const vec4& a, const vec4& b) {
         vec4 r;
         for (std::size_t i = 0; i < 4; ++i) {
             r[i] = b[i] < a[i] ? a[i] : b[i];
         }
         return r;
     }},
    {"min", pica_op::min,
     [](const vec4& a, const vec4& b) {
         vec4 r;
         for (std::size_t i = 0; i < 4; ++i) {
             r[i] = a[i] < b[i] ? a[i] : b[i];
         }
         return r;
     }},
    {"rcp", pica_op::rcp, [](const vec4& a, const vec4&) { return all(1.0f / a[0]); }},
    {"rsq", pica_op::rsq, [](const vec4& a, const vec4&) { return all(1.0f / std::sqrt(a[0])); }},
    {"mov", pica_op::mov, [](const vec4& a, const vec4&) { return a; }},
};

struct operand_variant {
    std::string_view mask;
    std::string_view swizzle1, swizzle2, swizzle3;
    bool negate1, negate2, negate3;
};

// Each row pairs a write mask with a swizzle and a negate flag for each source. The last row's
// empty mask writes nothing, so the destination must stay untouched.
const operand_variant operand_variants[] = {
    {"xyzw", "xyzw", "xyzw", "xyzw", false, false, false},
    {"xyzw", "wzyx", "yxwz", "zwxy", true, false, true},
    {"xz", "zzxy", "wwww", "xxyy", false, true, false},
    {"yw", "yyyy", "xzyw", "wzyx", true, true, true},
    {"w", "xwzy", "zyxw", "yyyy", false, false, false},
    {"", "xyzw", "xyzw", "xyzw", false, false, false},
};

// The values include 0 and -0 so the zero rule and sign handling show in the results; untouched
// marks the components the mask leaves alone.
const vec4 value_a{1.5f, -2.25f, 0.0f, 3.0f};
const vec4 value_b{-0.5f, -2.25f, 4.0f, 0.75f};
const vec4 value_c{0.125f, 7.0f, -0.0f, -6.5f};
const vec4 untouched{10.0f, 20.0f, 30.0f, 40.0f};

pica_operands operands_of(const operand_variant& v) {
    // Converts a variant into the writer's operand description: the mask, three swizzles and three
    // negate flags.
    return {v.mask, {v.swizzle1, v.swizzle2, v.swizzle3}, {v.negate1, v.negate2, v.negate3}};
}

TEST(PicaArithmetic, EveryTwoSourceInstructionWithSwizzlesNegationAndMasks) {
    constexpr unsigned c_reg = 7, in_reg = 2;
    // Results go to an output or a temporary, whose masked-out components must stay.
    const std::uint8_t destinations[] = {pica_out(3), pica_temp(5)};
    for (const arith_row& row : arith_rows) {
        // Opcodes from 0x18 up are the inverted forms, which take the 7-bit register as their
        // second source instead of their first.
        const bool inverted = static_cast<unsigned>(row.op) >= 0x18;
        for (const operand_variant& v : operand_variants) {
            for (std::uint8_t dst : destinations) {
                SCOPED_TRACE(testing::Message()
                             << row.name << " mask " << v.mask << " swizzles " << v.swizzle1 << "/"
                             << v.swizzle2 << " dst " << int{dst});
                // Format 1 takes the 7-bit source first, format 1i second.
                const std::uint32_t word =
                    inverted ? pica_arith_i(row.op, dst, pica_in(in_reg), pica_c(c_reg), 0)
                             : pica_arith(row.op, dst, pica_c(c_reg), pica_in(in_reg), 0);
                auto d = program({word, end_word}, {pica_descriptor(operands_of(v))});
                kr_pica_state s{};
                s.float_uniform[c_reg] = value_a;
                s.input[in_reg] = value_b;
                s.output[3] = untouched;
                s.temporary[5] = untouched;
                ASSERT_EQ(run(*d, s), KR_PICA_OK);
                // One step for the instruction and one for END.
                EXPECT_EQ(s.steps, 2u);

                // In both forms c7 sits in the 7-bit slot and v2 in the other, so the inverted
                // form reads v2 as s1 and c7 as s2; first and second follow that order.
                const vec4& first = inverted ? value_b : value_a;
                const vec4& second = inverted ? value_a : value_b;
                const vec4 result = row.expect(fetched(first, v.swizzle1, v.negate1),
                                               fetched(second, v.swizzle2, v.negate2));
                // Destination numbers below 0x10 name outputs and numbers from 0x10 up name
                // temporaries, so pica_temp(5) reads back as temporary[5].
                const vec4& got = dst < 0x10 ? s.output[dst] : s.temporary[dst - 0x10];
                EXPECT_TRUE(same_vec(got, merged(untouched, result, v.mask)));
            }
        }
    }
}

TEST(PicaArithmetic, MadAndMadiWithEveryDestinationBit) {
    // MAD's destination shares bits 26-28 with the opcode field, so every
    // destination must still decode as MAD (0x38-0x3F) or MADI (0x30-0x37).
    const std::uint8_t destinations[] = {pica_out(0), pica_out(7), pica_temp(0), pica_temp(15)};
    // MAD and MADI are both run against the first and last output and temporary registers.
    for (bool madi : {false, true}) {
        for (const operand_variant& v : operand_variants) {
            for (std::uint8_t dst : destinations) {
                SCOPED_TRACE(testing::Message() << (madi ? "madi" : "mad") << " mask " << v.mask
                                                << " dst " << int{dst});
                // MAD: v1 * c9 + r4; MADI: v1 * r4 + c9 (the 7-bit source moves).
                const std::uint32_t word =
                    madi ? pica_madi(dst, pica_in(1), pica_temp(4), pica_c(9), 0)
                         : pica_mad(dst, pica_in(1), pica_c(9), pica_temp(4), 0);
                auto d = program({word, end_word}, {pica_descriptor(operands_of(v))});
                kr_pica_state s{};
                s.input[1] = value_a;
                s.float_uniform[9] = value_b;
                s.temporary[4] = value_c;
                if (dst < 0x10) {
                    s.output[dst] = untouched;
                } else if (dst != pica_temp(4)) {
                    s.temporary[dst - 0x10] = untouched;
                }
                const vec4 before = dst < 0x10 ? s.output[dst] : s.temporary[dst - 0x10];
                ASSERT_EQ(run(*d, s), KR_PICA_OK);

                const vec4 s1 = fetched(value_a, v.swizzle1, v.negate1);
                // MADI swaps which of r4 and c9 is the multiplier and which is the addend.
                const vec4 s2 = fetched(madi ? value_c : value_b, v.swizzle2, v.negate2);
                const vec4 s3 = fetched(madi ? value_b : value_c, v.swizzle3, v.negate3);
                vec4 result;
                for (std::size_t i = 0; i < 4; ++i) {
                    // The product follows the zero rule; the addition is plain.
                    result[i] = rule_mul(s1[i], s2[i]) + s3[i];
                }
                const vec4& got = dst < 0x10 ? s.output[dst] : s.temporary[dst - 0x10];
                EXPECT_TRUE(same_vec(got, merged(before, result, v.mask)));
            }
        }
    }
}

TEST(PicaArithmetic, MultiplyRuleZeroBeatsInfinityAndNaN) {
    struct row {
        const char* name;
        pica_op op;
        vec4 a, b;
        vec4 want;
    };
    // In dp4, 1 * NaN in x gives NaN, while zeros against NaN contribute 0, so the other row sums
    // to 1 * 2 = 2. dp3 skips w and counts 0 * inf as 0, giving 0 + 1 + 1. dph adds s2.w = 4 to
    // three zero products. For dst, y is 0 * inf = 0.
    const row rows[] = {
        {"mul zero by infinity",
         pica_op::mul,
         {0.0f, -0.0f, inf, qnan},
         {inf, -inf, 0.0f, -0.0f},
         all(0.0f)},
        {"mul negative zero by a number",
         pica_op::mul,
         {-0.0f, 2.0f, -3.0f, 1.0f},
         {3.0f, -0.0f, 0.0f, -0.0f},
         all(0.0f)},
        {"mul without zeros is plain",
         pica_op::mul,
         {2.0f, -3.0f, 1e30f, inf},
         {4.0f, 5.0f, 1e30f, -1.0f},
         {8.0f, -15.0f, inf, -inf}},
        {"dp4 NaN against a one", pica_op::dp4, {1, 0, 0, 0}, {qnan, 5, 5, 5}, all(qnan)},
        {"dp4 NaN against zeros", pica_op::dp4, {1, 0, 0, 0}, {2, qnan, qnan, qnan}, all(2.0f)},
        {"dp3 infinity against zero", pica_op::dp3, {0, 1, 1, 9}, {inf, 1, 1, qnan}, all(2.0f)},
        {"dph infinities against zeros", pica_op::dph, {0, 0, 0, 9}, {inf, inf, inf, 4}, all(4.0f)},
        {"dst y", pica_op::dst, {5, 0, 6, 7}, {8, inf, 9, 10}, {1, 0, 6, 10}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // c0 is s1 (the a column) and v0 is s2 (the b column).
        auto d = program({pica_arith(r.op, pica_out(0), pica_c(0), pica_in(0), 0), end_word},
                         {identity()});
        kr_pica_state s{};
        s.float_uniform[0] = r.a;
        s.input[0] = r.b;
        ASSERT_EQ(run(*d, s), KR_PICA_OK);
        EXPECT_TRUE(same_vec(s.output[0], r.want));
    }

    // MAD: 0 * infinity + 1 is 1.
    auto d = program({pica_mad(pica_out(0), pica_in(0), pica_c(0), pica_in(1), 0), end_word},
                     {identity()});
    kr_pica_state s{};
    s.input[0] = {0.0f, -0.0f, inf, 2.0f};
    s.float_uniform[0] = {inf, qnan, 0.0f, 3.0f};
    s.input[1] = {1.0f, -1.0f, -0.0f, 0.5f};
    ASSERT_EQ(run(*d, s), KR_PICA_OK);
    // Per component: 0 * inf + 1 = 1; -0 * NaN + -1 = -1; inf * 0 + -0 = +0, because +0 + -0 is
    // +0; 2 * 3 + 0.5 = 6.5.
    EXPECT_TRUE(same_vec(s.output[0], {1.0f, -1.0f, 0.0f, 6.5f}));
}

TEST(PicaArithmetic, RawSwizzleBytesAndNegatedZero) {
    // Descriptor words written out by hand: mask in bits 0-3, negate bit 4,
    // swizzle in bits 5-12.
    struct row {
        std::uint32_t descriptor;
        vec4 want;
    };
    const vec4 v{0.0f, -0.0f, 1.0f, qnan};
    const vec4 w{1.0f, 2.0f, 3.0f, 4.0f};
    // Each 2-bit swizzle field names a component, with the first result component in the top pair:
    // 0x1B is 00 01 10 11, so x y z w unchanged, and 0xE4 is 11 10 01 00, so w z y x. Mask bit 3
    // writes x and bit 0 writes w, so 0x8 leaves y, z and w at -7.
    const row rows[] = {
        {0xF | 0x1Bu << 5, w},
        {0xF | 0xE4u << 5, {4.0f, 3.0f, 2.0f, 1.0f}},
        {0xF | 0x00u << 5, all(1.0f)},
        {0xF | 0xFFu << 5, all(4.0f)},
        {0x8 | 0x1Bu << 5, {1.0f, -7.0f, -7.0f, -7.0f}},
        {0x1 | 0xE4u << 5, {-7.0f, -7.0f, -7.0f, 1.0f}},
    };
    for (const row& r : rows) {
        auto d =
            program({pica_arith(pica_op::mov, pica_out(2), pica_c(4), pica_in(0), 0), end_word},
                    {r.descriptor});
        kr_pica_state s{};
        s.float_uniform[4] = w;
        s.output[2] = all(-7.0f);
        ASSERT_EQ(run(*d, s), KR_PICA_OK);
        EXPECT_TRUE(same_vec(s.output[2], r.want)) << std::hex << r.descriptor;
    }

    // Negate bit 0x10 with the identity swizzle: +0 becomes -0, -0 becomes +0, 1 becomes -1, and
    // the NaN's sign bit flips.
    auto d = program({pica_arith(pica_op::mov, pica_out(2), pica_c(4), pica_in(0), 0), end_word},
                     {0xF | 0x10 | 0x1Bu << 5});
    kr_pica_state s{};
    s.float_uniform[4] = v;
    ASSERT_EQ(run(*d, s), KR_PICA_OK);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(s.output[2][0]), 0x80000000u);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(s.output[2][1]), 0x00000000u);
    EXPECT_EQ(s.output[2][2], -1.0f);
    EXPECT_TRUE(std::isnan(s.output[2][3]));
    EXPECT_TRUE(std::signbit(s.output[2][3]) != std::signbit(v[3]));
}

TEST(PicaArithmetic, EveryWriteMask) {
    // All 16 masks. Component i is written when bit 3 - i is set; for example, mask 0b1010 writes
    // x and z.
    for (std::uint32_t mask = 0; mask < 16; ++mask) {
        auto d =
            program({pica_arith(pica_op::mov, pica_temp(9), pica_in(3), pica_in(0), 0), end_word},
                    {mask | 0x1Bu << 5});
        kr_pica_state s{};
        s.input[3] = {1.0f, 2.0f, 3.0f, 4.0f};
        s.temporary[9] = untouched;
        ASSERT_EQ(run(*d, s), KR_PICA_OK);
        for (std::size_t i = 0; i < 4; ++i) {
            const bool written = (mask >> (3 - i)) & 1u;
            EXPECT_EQ(s.temporary[9][i], written ? s.input[3][i] : untouched[i])
                << "mask " << mask << " component " << i;
        }
    }
}

TEST(PicaArithmetic, FloorKeepsLargeMagnitudes) {
    auto d = program({pica_arith(pica_op::flr, pica_out(0), pica_c(0), pica_in(0), 0), end_word},
                     {identity()});
    kr_pica_state s{};
    // Floats of magnitude 2^23 and above have no fraction, so flr must return them unchanged.
    // 16777217.5f is not representable and is stored rounded, which is why the expectation reads
    // the register back. -2.5 checks rounding toward minus infinity.
    s.float_uniform[0] = {8388608.0f, -8388609.0f, 16777217.5f, -2.5f};
    ASSERT_EQ(run(*d, s), KR_PICA_OK);
    EXPECT_TRUE(same_vec(s.output[0], {8388608.0f, -8388609.0f, s.float_uniform[0][2], -3.0f}));
}

TEST(PicaArithmetic, MaxAndMinWithNaN) {
    // MAX keeps s2 unless s2 < s1, MIN keeps s1 only when s1 < s2: a NaN anywhere
    // yields s2 in both.
    const vec4 a{qnan, 1.0f, qnan, 5.0f};
    const vec4 b{2.0f, qnan, qnan, -5.0f};
    for (pica_op op : {pica_op::max, pica_op::min}) {
        auto d = program({pica_arith(op, pica_out(0), pica_c(0), pica_in(0), 0), end_word},
                         {identity()});
        kr_pica_state s{};
        s.float_uniform[0] = a;
        s.input[0] = b;
        ASSERT_EQ(run(*d, s), KR_PICA_OK);
        // For w, comparing 5 with -5: MAX keeps s1 = 5 because s2 < s1 holds, and MIN keeps s2 =
        // -5 because s1 < s2 fails.
        const float last = op == pica_op::max ? 5.0f : -5.0f;
        EXPECT_TRUE(same_vec(s.output[0], {2.0f, qnan, qnan, last}));
    }
}

TEST(PicaArithmetic, MovaTruncatesIntoTheAddressRegister) {
    struct row {
        float x, y;
        std::string_view mask;
        std::int32_t want_x, want_y;
    };
    constexpr std::int32_t i32_max = std::numeric_limits<std::int32_t>::max();
    constexpr std::int32_t i32_min = std::numeric_limits<std::int32_t>::min();
    // The conversion truncates toward zero, so -1.7 gives -1 and 0.99 gives 0. Mask x writes a0.x
    // and mask y writes a0.y; z and w have nothing to set, so a zw mask leaves the preset 77 and
    // 88.
    const row rows[] = {
        {-1.7f, 2.9f, "xy", -1, 2},
        {5.5f, 6.5f, "x", 5, 88},
        {5.5f, 6.5f, "y", 77, 6},
        {5.5f, 6.5f, "zw", 77, 88},
        {-0.5f, 0.99f, "xyzw", 0, 0},
        // Out of range saturates and NaN gives 0, rather than undefined conversions.
        {qnan, 1e10f, "xy", 0, i32_max},
        {-1e10f, inf, "xy", i32_min, i32_max},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.x << ", " << r.y << " mask " << r.mask);
        auto d =
            program({pica_arith(pica_op::mova, pica_out(0), pica_c(1), pica_in(0), 0), end_word},
                    {pica_descriptor({.mask = r.mask})});
        kr_pica_state s{};
        s.float_uniform[1] = {r.x, r.y, 3.0f, 4.0f};
        // The preset values reveal which halves of a0 were written.
        s.a0 = {77, 88};
        s.output[0] = untouched;
        ASSERT_EQ(run(*d, s), KR_PICA_OK);
        EXPECT_EQ(s.a0[0], r.want_x);
        EXPECT_EQ(s.a0[1], r.want_y);
        EXPECT_TRUE(same_vec(s.output[0], untouched)); // MOVA writes no register
    }
}

TEST(PicaArithmetic, CompareSetsBothFlags) {
    // Truth of ops 0..7 (eq, ne, lt, le, gt, ge, false, false) for one pair.
    struct row {
        float a, b;
        bool truth[8];
    };
    // Ops 6 and 7 are always false. Every ordered comparison with NaN is false, so only ne holds,
    // and -0 equals 0.
    const row rows[] = {
        {1.0f, 2.0f, {false, true, true, true, false, false, false, false}},
        {2.0f, 2.0f, {true, false, false, true, false, true, false, false}},
        {3.0f, 2.0f, {false, true, false, false, true, true, false, false}},
        {-0.0f, 0.0f, {true, false, false, true, false, true, false, false}},
        {qnan, 2.0f, {false, true, false, false, false, false, false, false}},
        {-inf, qnan, {false, true, false, false, false, false, false, false}},
    };
    for (const row& r : rows) {
        for (unsigned ox = 0; ox < 8; ++ox) {
            // Only y ops 0, 3 and 6 are tried, matching the switch below.
            for (unsigned oy = 0; oy < 8; oy += 3) {
                SCOPED_TRACE(testing::Message()
                             << r.a << " vs " << r.b << " ops " << ox << "," << oy);
                // x compares (a, b); y compares (b, a) through the swizzles.
                auto d = program({pica_compare(static_cast<pica_cmp>(ox), static_cast<pica_cmp>(oy),
                                               pica_c(2), pica_in(5), 0),
                                  end_word},
                                 {identity()});
                kr_pica_state s{};
                // x compares c2.x = a with v5.x = b; y compares c2.y = b with v5.y = a, so the y
                // flag compares the pair reversed.
                s.float_uniform[2] = {r.a, r.b, 0.0f, 0.0f};
                s.input[5] = {r.b, r.a, 0.0f, 0.0f};
                // 7 is neither 0 nor 1, so each flag must actually be written.
                s.cond = {7, 7};
                ASSERT_EQ(run(*d, s), KR_PICA_OK);
                EXPECT_EQ(s.cond[0], r.truth[ox] ? 1 : 0);
                // y: b against a, so the truth table of the pair read backwards.
                bool want_y = false;
                // For the y flag only eq, le and false are checked, on the reversed pair.
                switch (oy) {
                case 0:
                    want_y = r.b == r.a;
                    break;
                case 3:
                    want_y = r.b <= r.a;
                    break;
                case 6:
                    want_y = false;
                    break;
                default:
                    FAIL();
                }
                EXPECT_EQ(s.cond[1], want_y ? 1 : 0);
            }
        }
    }
}

// ===========================================================================
// Relative addressing

// c[m] = (m, m + 0.5, -m, 1) makes every uniform recognisable.
kr_pica_state numbered_uniforms() {
    // Because c[m].x = m, any relative read shows which register it reached.
    kr_pica_state s{};
    for (std::size_t m = 0; m < s.float_uniform.size(); ++m) {
        const float f = static_cast<float>(m);
        s.float_uniform[m] = {f, f + 0.5f, -f, 1.0f};
    }
    return s;
}

TEST(PicaRelative, MovThroughA0AndAl) {
    struct row {
        const char* name;
        std::uint8_t src;
        pica_rel rel;
        std::int32_t a0x, a0y, al;
        int want_c; // -1: the access fails and reads zeros
    };
    constexpr std::int32_t i32_max = std::numeric_limits<std::int32_t>::max();
    // The register read is the source plus a0.x, a0.y or aL, and it must stay within c0 to c95. So
    // c5 + 3 = c8, c5 - 2 = c3 and c5 + 10 = c15 work, while c95 + 1, c0 - 1 and c10 + 86 = c96
    // fail. The largest a0 must also fail rather than wrap around to a small register.
    const row rows[] = {
        {"none", pica_c(5), pica_rel::none, 3, -2, 10, 5},
        {"a0.x", pica_c(5), pica_rel::a0x, 3, -2, 10, 8},
        {"a0.y", pica_c(5), pica_rel::a0y, 3, -2, 10, 3},
        {"aL", pica_c(5), pica_rel::al, 3, -2, 10, 15},
        {"up to c95", pica_c(90), pica_rel::a0x, 5, 0, 0, 95},
        {"down to c0", pica_c(4), pica_rel::a0y, 0, -4, 0, 0},
        {"c95 + 1", pica_c(95), pica_rel::a0x, 1, 0, 0, -1},
        {"c0 - 1", pica_c(0), pica_rel::a0y, 0, -1, 0, -1},
        {"aL past the end", pica_c(10), pica_rel::al, 0, 0, 86, -1},
        {"largest a0", pica_c(95), pica_rel::a0x, i32_max, 0, 0, -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        auto d =
            program({pica_arith(pica_op::mov, pica_out(1), r.src, pica_in(0), 0, r.rel),
                     pica_arith(pica_op::mov, pica_temp(0), pica_c(1), pica_in(0), 0), end_word},
                    {identity()});
        kr_pica_state s = numbered_uniforms();
        s.a0 = {r.a0x, r.a0y};
        s.al = r.al;
        s.output[1] = untouched;
        const unsigned rc = run(*d, s);
        // A failed access does not stop the run: it reads zeros and END reports it.
        EXPECT_EQ(s.steps, 3u);
        EXPECT_EQ(rc, r.want_c < 0 ? KR_PICA_INVALID : KR_PICA_OK);
        const vec4 want = r.want_c < 0 ? all(0.0f) : s.float_uniform[r.want_c];
        EXPECT_TRUE(same_vec(s.output[1], want));
        EXPECT_TRUE(same_vec(s.temporary[0], s.float_uniform[1])); // later instructions ran
    }
}

TEST(PicaRelative, OnlyFloatUniformsMove) {
    // The relative flag moves only a float-uniform source: v3 with a0.x = 1 still reads v3, not
    // v4, and r2 with aL = 100 still reads r2.
    auto d =
        program({pica_arith(pica_op::mov, pica_out(0), pica_in(3), pica_in(0), 0, pica_rel::a0x),
                 pica_arith(pica_op::mov, pica_out(1), pica_temp(2), pica_in(0), 0, pica_rel::al),
                 end_word},
                {identity()});
    kr_pica_state s = numbered_uniforms();
    s.input[3] = {1, 2, 3, 4};
    s.input[4] = {5, 6, 7, 8};
    s.temporary[2] = {9, 10, 11, 12};
    s.a0 = {1, 0};
    s.al = 100;
    ASSERT_EQ(run(*d, s), KR_PICA_OK);
    EXPECT_TRUE(same_vec(s.output[0], s.input[3]));
    EXPECT_TRUE(same_vec(s.output[1], s.temporary[2]));
}

TEST(PicaRelative, TheSevenBitSourceOfEachFormatMoves) {
    kr_pica_state base = numbered_uniforms();
    // With a0 = (3, -1) and aL = 6, each case below names the register the relative source should
    // reach.
    base.a0 = {3, -1};
    base.al = 6;
    base.input[0] = {2.0f, -1.0f, 0.5f, 4.0f};
    base.temporary[1] = {0.25f, 0.5f, 0.75f, 1.0f};

    // DSTI o0, v0, c[10 + a0.x]: s2 is the relative one.
    {
        auto d = program(
            {pica_arith_i(pica_op::dsti, pica_out(0), pica_in(0), pica_c(10), 0, pica_rel::a0x),
             end_word},
            {identity()});
        kr_pica_state s = base;
        ASSERT_EQ(run(*d, s), KR_PICA_OK);
        // c10 plus a0.x = 3 is c13.
        const vec4& c = s.float_uniform[13];
        EXPECT_TRUE(
            same_vec(s.output[0], {1.0f, rule_mul(s.input[0][1], c[1]), s.input[0][2], c[3]}));
    }
    // MAD o0, v0, c[2 + aL], r1.
    {
        auto d = program(
            {pica_mad(pica_out(0), pica_in(0), pica_c(2), pica_temp(1), 0, pica_rel::al), end_word},
            {identity()});
        kr_pica_state s = base;
        ASSERT_EQ(run(*d, s), KR_PICA_OK);
        vec4 want;
        for (std::size_t i = 0; i < 4; ++i) {
            // c2 plus aL = 6 is c8.
            want[i] = rule_mul(s.input[0][i], s.float_uniform[8][i]) + s.temporary[1][i];
        }
        EXPECT_TRUE(same_vec(s.output[0], want));
    }
    // MADI o0, v0, r1, c[20 + a0.y].
    {
        auto d =
            program({pica_madi(pica_out(0), pica_in(0), pica_temp(1), pica_c(20), 0, pica_rel::a0y),
                     end_word},
                    {identity()});
        kr_pica_state s = base;
        ASSERT_EQ(run(*d, s), KR_PICA_OK);
        vec4 want;
        for (std::size_t i = 0; i < 4; ++i) {
            // c20 plus a0.y = -1 is c19.
            want[i] = rule_mul(s.input[0][i], s.temporary[1][i]) + s.float_uniform[19][i];
        }
        EXPECT_TRUE(same_vec(s.output[0], want));
    }
    // CMP c[1 + a0.x] == v0 on x (c4.x is 4, v0.x made 4), < on y.
    {
        auto d = program(
            {pica_compare(pica_cmp::eq, pica_cmp::lt, pica_c(1), pica_in(0), 0, pica_rel::a0x),
             end_word},
            {identity()});
        kr_pica_state s = base;
        s.input[0] = {4.0f, 4.0f, 0.0f, 0.0f};
        ASSERT_EQ(run(*d, s), KR_PICA_OK);
        EXPECT_EQ(s.cond[0], 1);                                    // 4 == 4
        EXPECT_EQ(s.cond[1], s.float_uniform[4][1] < 4.0f ? 1 : 0); // 4.5 < 4
    }
}

// ===========================================================================
// Flow control

TEST(PicaFlow, LoopRunsCountPlusOnePassesStepping_aL) {
    // LOOP i0 = (3, 10, 2): aL = 10, 12, 14, 16 during the four passes.
    auto d =
        program({pica_loop(0, 2),
                 pica_arith(pica_op::add, pica_temp(0), pica_c(0), pica_temp(0), 0, pica_rel::al),
                 bump(1), end_word},
                {identity()});
    // The numbered uniforms give each pass a distinct c[aL]; c95 is set back to ones afterwards
    // for bump.
    kr_pica_state s = numbered_uniforms();
    s.float_uniform[one_reg] = all(1.0f);
    // i0 holds count 3, start 10 and step 2; count + 1 = 4 passes.
    s.int_uniform[0] = {3, 10, 2, 0};
    ASSERT_EQ(run(*d, s), KR_PICA_OK);
    vec4 sum{};
    for (int al : {10, 12, 14, 16}) {
        for (std::size_t i = 0; i < 4; ++i) {
            sum[i] += s.float_uniform[al][i];
        }
    }
    EXPECT_TRUE(same_vec(s.temporary[0], sum));
    EXPECT_EQ(s.temporary[1][0], 4.0f);
    EXPECT_EQ(s.al, 18); // the increment also follows the last pass
    // LOOP counts once, then 4 passes of two body instructions each, then END: 10 steps in all.
    EXPECT_EQ(s.steps, 1u + 4 * 2 + 1);
}

TEST(PicaFlow, LoopCountsAreUnsignedAndTheIncrementSigned) {
    // 256 passes starting at aL = 200 stepping by -1; the body adds one per pass.
    auto d = program({pica_loop(1, 1), bump(0), end_word}, {identity()});
    kr_pica_state s = counting_state();
    // The count 255 is read unsigned, giving 256 passes, and the step byte 0xFF reads as -1, so aL
    // ends at 200 - 256 = -56.
    s.int_uniform[1] = {255, 200, 0xFF, 0};
    ASSERT_EQ(run(*d, s), KR_PICA_OK);
    EXPECT_EQ(s.temporary[0][0], 256.0f);
    EXPECT_EQ(s.al, 200 - 256);
}

TEST(PicaFlow, NestedLoopsAndALoopWithAnEmptyBody) {
    // Outer i1 = 2 passes, inner i2 = 3 passes of one bump each.
    auto d = program({pica_loop(1, 3), pica_loop(2, 2), bump(0), bump(1), end_word}, {identity()});
    kr_pica_state s = counting_state();
    // i1 count 1 gives 2 outer passes and i2 count 2 gives 3 inner passes each time, so r0 = 2 * 3
    // = 6 and r1 = 2.
    s.int_uniform[1] = {1, 0, 1, 0};
    s.int_uniform[2] = {2, 0, 1, 0};
    ASSERT_EQ(run(*d, s), KR_PICA_OK);
    EXPECT_EQ(s.temporary[0][0], 6.0f);
    EXPECT_EQ(s.temporary[1][0], 2.0f);

    // LOOP whose last instruction is itself: nothing runs between the passes.
    auto e = program({pica_loop(0, 0), bump(0), end_word}, {identity()});
    kr_pica_state t = counting_state();
    // Count 4 gives 5 passes, each adding 3 to aL. The empty passes take no steps, so only LOOP,
    // the bump and END are counted.
    t.int_uniform[0] = {4, 1, 3, 0};
    ASSERT_EQ(run(*e, t), KR_PICA_OK);
    EXPECT_EQ(t.temporary[0][0], 1.0f);
    EXPECT_EQ(t.al, 1 + 5 * 3);
    EXPECT_EQ(t.steps, 3u);
}

TEST(PicaFlow, BreakLeavesTheLoopAndAnyIfInsideIt) {
    // loop i0 (5 passes) { bump r0; ifu b0 { break } ; bump r1 } bump r2
    auto d = program({pica_loop(0, 4), bump(0), pica_flow_bool(pica_op::ifu, 0, 4, 0),
                      pica_flow(pica_op::brk), bump(1), bump(2), end_word},
                     {identity()});
    for (bool early : {false, true}) {
        SCOPED_TRACE(early);
        kr_pica_state s = counting_state();
        s.int_uniform[0] = {4, 0, 1, 0};
        // When b0 holds, BREAK in the first pass leaves both the IF and the loop, so r1 never
        // counts, and r2 still runs once after the loop.
        s.bool_uniform[0] = early ? 1 : 0;
        ASSERT_EQ(run(*d, s), KR_PICA_OK);
        EXPECT_EQ(s.temporary[0][0], early ? 1.0f : 5.0f);
        EXPECT_EQ(s.temporary[1][0], early ? 0.0f : 5.0f);
        EXPECT_EQ(s.temporary[2][0], 1.0f);
    }
}

TEST(PicaFlow, BreakcStopsWhenTheConditionHolds) {
    // loop aL = 0..9 { cmp c[aL].x >= v0.x; breakc x; bump r0 }: passes with aL < 3 count.
    auto d =
        program({pica_loop(0, 3),
                 pica_compare(pica_cmp::ge, pica_cmp::eq, pica_c(0), pica_in(0), 0, pica_rel::al),
                 pica_flow_cond(pica_op::breakc, pica_cond::x, true, false), bump(0), end_word},
                {identity()});
    kr_pica_state s = numbered_uniforms();
    s.float_uniform[one_reg] = all(1.0f);
    // Passes aL = 0 to 9 compare c[aL].x = aL with 3. At aL = 3 the break skips both the bump and
    // the loop's increment, which leaves aL at 3.
    s.int_uniform[0] = {9, 0, 1, 0};
    s.input[0] = all(3.0f);
    ASSERT_EQ(run(*d, s), KR_PICA_OK);
    EXPECT_EQ(s.temporary[0][0], 3.0f);
    EXPECT_EQ(s.al, 3);
}

TEST(PicaFlow, BreakWithoutALoopIsInvalid) {
    // Plain, inside an IF, inside a CALL: no loop frame is ever found.
    const std::vector<std::vector<std::uint32_t>> programs = {
        {pica_flow(pica_op::brk), end_word},
        {pica_flow_bool(pica_op::ifu, 0, 2, 0), pica_flow(pica_op::brk), end_word},
        {pica_flow(pica_op::call, 2, 1), end_word, pica_flow(pica_op::brk)},
    };
    for (const auto& code : programs) {
        auto d = program(code, {identity()});
        kr_pica_state s{};
        // Set so the IF in the second program is taken and reaches BREAK.
        s.bool_uniform[0] = 1;
        EXPECT_EQ(run(*d, s), KR_PICA_INVALID);
    }
}

TEST(PicaFlow, CallsReturnAfterCountInstructions) {
    // main: call sub (2 instructions); bump r1; end.  sub: bump r0; bump r0; bump r2 (not in sub)
    auto d = program({pica_flow(pica_op::call, 3, 2), bump(1), end_word, bump(0), bump(0), bump(2)},
                     {identity()});
    kr_pica_state s = counting_state();
    ASSERT_EQ(run(*d, s), KR_PICA_OK);
    EXPECT_EQ(s.temporary[0][0], 2.0f);
    EXPECT_EQ(s.temporary[1][0], 1.0f);
    EXPECT_EQ(s.temporary[2][0], 0.0f);
    // CALL, the two subroutine instructions, the bump after the return and END make 5 steps; r2's
    // bump lies past the call's count and never runs.
    EXPECT_EQ(s.steps, 1u + 2 + 1 + 1);
}

TEST(PicaFlow, ConditionalAndBoolCalls) {
    // CALLC with condition both and references (1, 0) needs x = 1 and y = 0; CALLU tests b6. An
    // untaken call falls through, so r1 counts 1 either way.
    const std::uint32_t callc = pica_flow_cond(pica_op::callc, pica_cond::both, true, false, 3, 1);
    const std::uint32_t callu = pica_flow_bool(pica_op::callu, 6, 3, 1);
    for (std::uint32_t call : {callc, callu}) {
        auto d = program({call, bump(1), end_word, bump(0)}, {identity()});
        for (int taken = 0; taken < 2; ++taken) {
            kr_pica_state s = counting_state();
            if (call == callc) {
                s.cond = {static_cast<std::uint8_t>(taken), 0};
            } else {
                s.bool_uniform[6] = static_cast<std::uint8_t>(taken);
            }
            ASSERT_EQ(run(*d, s), KR_PICA_OK);
            EXPECT_EQ(s.temporary[0][0], taken ? 1.0f : 0.0f);
            EXPECT_EQ(s.temporary[1][0], 1.0f);
        }
    }
}

// main calls p0; p_k calls p_{k+1}; the innermost procedure only counts. `depth`
// frames are on the stack at the deepest point.
std::vector<std::uint32_t> call_chain(unsigned depth) {
    // Layout: main's CALL to instruction 2 and END, then for each level a CALL to the next pair
    // followed by a bump, and finally two bumps. Each intermediate procedure bumps once after its
    // call returns and the innermost one twice, so r0 ends at depth + 1.
    constexpr std::uint16_t base = 2;
    std::vector<std::uint32_t> code = {pica_flow(pica_op::call, base, 2), end_word};
    for (unsigned k = 0; k + 1 < depth; ++k) {
        code.push_back(pica_flow(pica_op::call, static_cast<std::uint16_t>(base + 2 * (k + 1)), 2));
        code.push_back(bump(0));
    }
    code.push_back(bump(0));
    code.push_back(bump(0));
    return code;
}

TEST(PicaFlow, SixteenFramesFitTheSeventeenthOverflows) {
    for (unsigned depth : {1u, 15u, 16u, 17u, 40u}) {
        SCOPED_TRACE(depth);
        auto d = program(call_chain(depth), {identity()});
        kr_pica_state s = counting_state();
        const unsigned rc = run(*d, s);
        if (depth <= 16) {
            ASSERT_EQ(rc, KR_PICA_OK);
            EXPECT_EQ(s.temporary[0][0], static_cast<float>(depth + 1));
        } else {
            EXPECT_EQ(rc, KR_PICA_STACK_OVERFLOW);
            // Depth 17 means 17 CALLs in a row, each counted as a step, and the last of them fails
            // to push its frame.
            EXPECT_EQ(s.steps, 17u); // the seventeenth CALL
        }
    }

    // Loop and IF frames count against the same sixteen.
    std::vector<std::uint32_t> code;
    // 17 nested LOOPs at instructions 0 to 16, ending at 33 down to 17, so each one contains the
    // next and 17 frames are open before any body runs.
    for (std::uint16_t k = 0; k < 17; ++k) {
        code.push_back(pica_loop(0, static_cast<std::uint16_t>(33 - k)));
    }
    code.resize(40, nop_word);
    code.push_back(end_word);
    auto d = program(code, {identity()});
    kr_pica_state s{};
    EXPECT_EQ(run(*d, s), KR_PICA_STACK_OVERFLOW);
}

TEST(PicaFlow, IfThenElseOnBoolsAndConditions) {
    // if (b3 | cond) { bump r0; bump r0 } else { bump r1; bump r1; bump r1 } bump r2
    const std::uint32_t ifu = pica_flow_bool(pica_op::ifu, 3, 3, 3);
    // IFC on y with reference 0 is taken when the y flag is 0; x is set to 1 to show that it does
    // not matter.
    const std::uint32_t ifc = pica_flow_cond(pica_op::ifc, pica_cond::y, false, false, 3, 3);
    for (std::uint32_t head : {ifu, ifc}) {
        auto d = program({head, bump(0), bump(0), bump(1), bump(1), bump(1), bump(2), end_word},
                         {identity()});
        for (int taken = 0; taken < 2; ++taken) {
            SCOPED_TRACE(testing::Message() << (head == ifu ? "ifu" : "ifc") << " " << taken);
            kr_pica_state s = counting_state();
            if (head == ifu) {
                s.bool_uniform[3] = static_cast<std::uint8_t>(taken);
            } else {
                s.cond = {1, static_cast<std::uint8_t>(taken ? 0 : 1)}; // y must equal 0
            }
            ASSERT_EQ(run(*d, s), KR_PICA_OK);
            EXPECT_EQ(s.temporary[0][0], taken ? 2.0f : 0.0f);
            EXPECT_EQ(s.temporary[1][0], taken ? 0.0f : 3.0f);
            EXPECT_EQ(s.temporary[2][0], 1.0f);
        }
    }
}

TEST(PicaFlow, IfTargetMustLieAfterTheIf) {
    struct row {
        std::uint16_t target;
        unsigned want;
    };
    // The IF sits at instruction 1.
    for (const row& r : {row{0, KR_PICA_INVALID}, row{1, KR_PICA_INVALID}, row{2, KR_PICA_OK}}) {
        for (pica_op op : {pica_op::ifu, pica_op::ifc}) {
            const std::uint32_t head =
                op == pica_op::ifu ? pica_flow_bool(op, 0, r.target, 1)
                                   : pica_flow_cond(op, pica_cond::x, false, false, r.target, 1);
            auto d = program({nop_word, head, nop_word, end_word}, {identity()});
            kr_pica_state s{};
            // The IF at instruction 1 must name a later instruction: targets 0 and 1 are invalid,
            // and 2 is the first one allowed.
            EXPECT_EQ(run(*d, s), r.want) << r.target;
        }
    }
    // LOOP may end on itself but not before.
    auto d = program({nop_word, pica_loop(0, 0), end_word}, {identity()});
    kr_pica_state s{};
    EXPECT_EQ(run(*d, s), KR_PICA_INVALID);
}

TEST(PicaFlow, JumpsOnConditionsAndBools) {
    // The condition combines (flag x == ref x) and (flag y == ref y).
    for (unsigned op = 0; op < 4; ++op) {
        for (unsigned flags = 0; flags < 4; ++flags) {
            for (unsigned refs = 0; refs < 4; ++refs) {
                const bool fx = flags & 1, fy = flags & 2, rx = refs & 1, ry = refs & 2;
                const bool ok_x = fx == rx, ok_y = fy == ry;
                // Op 0 needs either flag to match its reference, op 1 both flags, op 2 only x and
                // op 3 only y. A taken jump to instruction 2 skips the bump.
                const bool want = op == 0   ? (ok_x || ok_y)
                                  : op == 1 ? (ok_x && ok_y)
                                  : op == 2 ? ok_x
                                            : ok_y;
                auto d =
                    program({pica_flow_cond(pica_op::jmpc, static_cast<pica_cond>(op), rx, ry, 2),
                             bump(0), end_word},
                            {identity()});
                kr_pica_state s = counting_state();
                s.cond = {static_cast<std::uint8_t>(fx), static_cast<std::uint8_t>(fy)};
                ASSERT_EQ(run(*d, s), KR_PICA_OK);
                EXPECT_EQ(s.temporary[0][0], want ? 0.0f : 1.0f)
                    << "op " << op << " flags " << flags << " refs " << refs;
            }
        }
    }
    for (int value = 0; value < 2; ++value) {
        for (bool invert : {false, true}) {
            auto d = program({pica_flow_bool(pica_op::jmpu, 15, 2, 0, invert), bump(0), end_word},
                             {identity()});
            kr_pica_state s = counting_state();
            s.bool_uniform[15] = static_cast<std::uint8_t>(value);
            ASSERT_EQ(run(*d, s), KR_PICA_OK);
            // JMPU jumps when the bool, flipped by invert, is true.
            const bool jumped = (value != 0) != invert;
            EXPECT_EQ(s.temporary[0][0], jumped ? 0.0f : 1.0f) << value << invert;
        }
    }
}

TEST(PicaFlow, StepLimit) {
    // A jump to itself ends after exactly the limit of instructions.
    auto spin = program({pica_flow_bool(pica_op::jmpu, 0, 0, 0, true), end_word});
    kr_pica_state s{};
    // b0 is 0 and the inverted test makes it true, so the jump to instruction 0 repeats until the
    // limit of 0x100000 steps.
    EXPECT_EQ(run(*spin, s), KR_PICA_STEP_LIMIT);
    EXPECT_EQ(s.steps, 0x100000u);

    // A counted loop of three instructions per pass plus END: n passes take 3n + 1
    // steps, so 349525 passes end on the limit exactly and one more exceeds it.
    for (std::uint32_t passes : {349525u, 349526u}) {
        // Each pass is bump, compare r0.x < v0.x, and jump back to 0 while x holds, so the run
        // stops once r0.x reaches passes. 3 * 349525 + 1 = 1048576 = 0x100000 exactly.
        auto d =
            program({bump(0), pica_compare(pica_cmp::lt, pica_cmp::eq, pica_temp(0), pica_in(0), 0),
                     pica_flow_cond(pica_op::jmpc, pica_cond::x, true, false, 0), end_word},
                    {identity()});
        kr_pica_state t = counting_state();
        // v0 holds the pass count that the comparison stops at.
        t.input[0] = all(static_cast<float>(passes));
        const unsigned rc = run(*d, t);
        if (3 * passes + 1 <= 0x100000) {
            EXPECT_EQ(rc, KR_PICA_OK);
            EXPECT_EQ(t.steps, 3 * passes + 1);
            EXPECT_EQ(t.temporary[0][0], static_cast<float>(passes));
        } else {
            EXPECT_EQ(rc, KR_PICA_STEP_LIMIT);
            EXPECT_EQ(t.steps, 0x100000u);
        }
    }
}

TEST(PicaFlow, UnsupportedAndReservedInstructions) {
    struct row {
        const char* name;
        std::uint32_t word;
        unsigned want;
    };
    // LITP, EMIT and SETEMIT are recognised but unsupported; the listed opcodes are reserved and
    // invalid.
    std::vector<row> rows = {
        {"litp", pica_arith(pica_op::litp, pica_out(0), pica_c(0), pica_in(0), 0),
         KR_PICA_UNSUPPORTED},
        {"emit", pica_flow(pica_op::emit), KR_PICA_UNSUPPORTED},
        {"setemit", pica_flow(pica_op::setemit), KR_PICA_UNSUPPORTED},
    };
    for (std::uint32_t op : {0x10u, 0x11u, 0x14u, 0x15u, 0x16u, 0x17u}) {
        // The opcode occupies bits 26 to 31 of the word.
        rows.push_back({"reserved", op << 26, KR_PICA_INVALID});
    }
    for (std::uint32_t op : {0x1Cu, 0x1Du, 0x1Eu, 0x1Fu}) {
        rows.push_back({"reserved inverted", op << 26, KR_PICA_INVALID});
    }
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.name << " " << std::hex << (r.word >> 26));
        auto d = program({bump(0), r.word, bump(0), end_word}, {identity()});
        kr_pica_state s = counting_state();
        EXPECT_EQ(run(*d, s), r.want);
        // The first bump and the faulting instruction count as steps. The run stops there, so the
        // second bump never adds to r0.
        EXPECT_EQ(s.steps, 2u);
        EXPECT_EQ(s.temporary[0][0], 1.0f);
    }
}

TEST(PicaFlow, ProgramFaultsAreInvalid) {
    struct row {
        const char* name;
        std::vector<std::uint32_t> code;
        std::size_t descriptors;
    };
    // A descriptor index must be below the descriptor count in every instruction format. Running
    // off the end of the code without END is invalid, and jump and call targets must lie inside
    // the code.
    const row rows[] = {
        {"descriptor index at the count",
         {pica_arith(pica_op::mov, pica_out(0), pica_c(0), pica_in(0), 1), end_word},
         1},
        {"mad descriptor index at the count",
         {pica_mad(pica_out(0), pica_in(0), pica_c(0), pica_in(0), 2), end_word},
         2},
        {"cmp descriptor index at the count",
         {pica_compare(pica_cmp::eq, pica_cmp::eq, pica_c(0), pica_in(0), 0), end_word},
         0},
        {"running off the end", {nop_word, nop_word}, 1},
        {"jump past the end", {pica_flow_bool(pica_op::jmpu, 0, 4095, 0, true), end_word}, 1},
        {"call past the end", {pica_flow(pica_op::call, 100, 1), end_word}, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        auto d = program(r.code, std::vector<std::uint32_t>(r.descriptors, identity()));
        kr_pica_state s{};
        EXPECT_EQ(run(*d, s), KR_PICA_INVALID);
    }

    // With code_count 1, main 1 fails because main must be below the count.
    auto d = program({end_word}, {}, 1); // main at the instruction count
    kr_pica_state s{};
    EXPECT_EQ(run(*d, s), KR_PICA_INVALID);
    EXPECT_EQ(kr_pica_run(nullptr, &d->entries[0], &s), KR_PICA_INVALID);
    EXPECT_EQ(kr_pica_run(d.get(), nullptr, &s), KR_PICA_INVALID);
    EXPECT_EQ(kr_pica_run(d.get(), &d->entries[0], nullptr), KR_PICA_INVALID);
    // run refuses a record whose code count exceeds kr_pica_code_limit even with main 0, so counts
    // in a hand-built record are checked rather than assumed.
    d->code_count = kr_pica_code_limit + 1; // a hand-made record claiming too much
    d->entries[0].main = 0;
    EXPECT_EQ(run(*d, s), KR_PICA_INVALID);
}

TEST(PicaRun, StartsAtMainAndKeepsWhatTheCallerPrepared) {
    // Entry 1 starts at instruction 2; a0, aL, flags, outputs and temporaries are
    // the caller's and only change where the program writes them.
    auto d = program(
        {bump(0), end_word,
         pica_arith(pica_op::mov, pica_out(2), pica_c(0), pica_in(0), 0, pica_rel::a0y), end_word},
        {identity()});
    d->entry_count = 2;
    d->entries[1].main = 2;
    kr_pica_state s = numbered_uniforms();
    s.a0 = {-5, 7};
    s.al = 33;
    s.cond = {1, 0};
    s.output[3] = untouched;
    s.temporary[0] = untouched;
    ASSERT_EQ(kr_pica_run(d.get(), &d->entries[1], &s), KR_PICA_OK);
    // The source is c[0 + a0.y] = c7; a0.y is read, not changed.
    EXPECT_TRUE(same_vec(s.output[2], s.float_uniform[7]));
    EXPECT_EQ(s.a0, (std::array<std::int32_t, 2>{-5, 7}));
    EXPECT_EQ(s.al, 33);
    EXPECT_EQ(s.cond, (std::array<std::uint8_t, 2>{1, 0}));
    EXPECT_TRUE(same_vec(s.output[3], untouched));
    EXPECT_TRUE(same_vec(s.temporary[0], untouched));
    // Only instructions 2 and 3 ran; the bump at 0 did not.
    EXPECT_EQ(s.steps, 2u);
}

TEST(PicaRun, ConcurrentRunsShareOneProgram) {
    // A loop with calls and relative reads, run from several threads at once on
    // their own states, gives what one thread alone gives.
    auto d =
        program({pica_loop(0, 3),
                 pica_arith(pica_op::add, pica_temp(0), pica_c(0), pica_temp(0), 0, pica_rel::al),
                 pica_flow(pica_op::call, 5, 1), nop_word, end_word,
                 pica_arith(pica_op::mul, pica_temp(0), pica_in(0), pica_temp(0), 0)},
                {identity()});
    // The loop covers instructions 1 to 3: add c[aL] to r0, call instruction 5, which multiplies
    // r0 by v0, then NOP; END is at 4. Every run reads the same const record and owns its own
    // state.
    const auto run_one = [&](int seed, vec4& out) {
        kr_pica_state s = numbered_uniforms();
        // 21 passes start at aL = seed % 50 and step by 1, so c[aL] stays within c0 to c69.
        s.int_uniform[0] = {20, static_cast<std::uint8_t>(seed % 50), 1, 0};
        s.input[0] = all(1.0f + static_cast<float>(seed % 7) / 64.0f);
        const unsigned rc = run(*d, s);
        out = s.temporary[0];
        return rc;
    };
    // 4 threads run 200 seeds each, and each thread fills only its own index range of together.
    constexpr int per_thread = 200;
    std::vector<vec4> alone(4 * per_thread);
    for (int i = 0; i < 4 * per_thread; ++i) {
        ASSERT_EQ(run_one(i, alone[static_cast<std::size_t>(i)]), KR_PICA_OK);
    }
    std::vector<vec4> together(4 * per_thread);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = t * per_thread; i < (t + 1) * per_thread; ++i) {
                if (run_one(i, together[static_cast<std::size_t>(i)]) != KR_PICA_OK) {
                    // A failed run stores NaN in every component, which cannot match the finite
                    // baseline.
                    together[static_cast<std::size_t>(i)] = all(qnan);
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    // Each index compares the threaded result with the single-threaded one for the same seed.
    for (std::size_t i = 0; i < alone.size(); ++i) {
        EXPECT_TRUE(same_vec(together[i], alone[i])) << i;
    }
}

// ===========================================================================
// Real programs, checked against their sources' arithmetic

struct real_program {
    std::unique_ptr<kr_dvlb> dvlb;
    const kr_dvle* entry = nullptr;
};

real_program load_real(const char* file) {
    real_program p;
    p.dvlb = std::make_unique<kr_dvlb>();
    const byte_vec bytes = read_file(corpus_bin() / file);
    if (decode_bytes(bytes, *p.dvlb) == KR_PICA_OK) {
        // entry stays null when decoding fails, and each test asserts it before use.
        p.entry = &p.dvlb->entries[0];
    }
    return p;
}

std::uint32_t float_reg(const kr_dvle* e, const char* name) {
    const std::uint32_t first = kr_pica_uniform(e, name);
    // Subtracts 0x10 from the uniform's first register to index float_uniform, so a first register
    // of 0x10 gives c0, as the projection test expects. The no-uniform value is passed through
    // unchanged.
    return first == kr_pica_no_uniform ? first : first - 0x10;
}

// The output register the entry maps to an output type (0 position, 2 colour).
std::size_t output_reg(const kr_dvle* e, std::uint32_t type) {
    for (std::uint32_t i = 0; i < e->output_count; ++i) {
        // The type is in the low 16 bits and the register in the high 16. The value 16 means no
        // match; it is one past the last output, and the ASSERT_LT checks catch it.
        if ((e->outputs[i][0] & 0xFFFF) == type) {
            return e->outputs[i][0] >> 16;
        }
    }
    return 16;
}

float dot4(const vec4& a, const vec4& b) {
    // Plain products without the zero rule; the inputs below are finite.
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
}

TEST(PicaRealPrograms, SimpleTriangleProjects) {
    if (!fs::is_directory(corpus_bin())) {
        GTEST_SKIP() << "no corpus at " << corpus_bin();
    }
    real_program p = load_real("ex_simple_tri.shbin");
    ASSERT_NE(p.entry, nullptr);
    const std::uint32_t proj = float_reg(p.entry, "projection");
    ASSERT_EQ(proj, 0u);
    kr_pica_state s{};
    // The entry's own constants are loaded first, and the uniform rows written afterwards replace
    // any constant in the same registers.
    kr_pica_constants(p.entry, &s);
    const vec4 rows[4] = {{0.5f, 0.25f, -1.0f, 2.0f},
                          {1.5f, -0.75f, 0.125f, -3.0f},
                          {-2.0f, 1.0f, 0.5f, 0.25f},
                          {0.0625f, 0.5f, 1.25f, 1.0f}};
    for (std::size_t r = 0; r < 4; ++r) {
        s.float_uniform[proj + r] = rows[r];
    }
    s.input[0] = {3.0f, -1.5f, 0.75f, 9.0f}; // w is replaced by 1
    s.input[1] = {0.1f, 0.2f, 0.3f, 0.4f};
    ASSERT_EQ(kr_pica_run(p.dvlb.get(), p.entry, &s), KR_PICA_OK);
    const vec4 pos{3.0f, -1.5f, 0.75f, 1.0f};
    const std::size_t opos = output_reg(p.entry, 0), oclr = output_reg(p.entry, 2);
    ASSERT_LT(opos, 16u);
    ASSERT_LT(oclr, 16u);
    for (std::size_t r = 0; r < 4; ++r) {
        // Each output component is the dot product of one matrix row with the position; FLOAT_EQ
        // allows for a different summation order.
        EXPECT_FLOAT_EQ(s.output[opos][r], dot4(rows[r], pos)) << r;
    }
    EXPECT_TRUE(same_vec(s.output[oclr], s.input[1]));
}

TEST(PicaRealPrograms, NestedLoopsShareOneLoopCounter) {
    if (!fs::is_directory(corpus_bin())) {
        GTEST_SKIP() << "no corpus at " << corpus_bin();
    }
    real_program p = load_real("cf_loops.shbin");
    ASSERT_NE(p.entry, nullptr);
    const std::uint32_t table = float_reg(p.entry, "table");
    ASSERT_NE(table, kr_pica_no_uniform);
    for (int early = 0; early < 2; ++early) {
        kr_pica_state s{};
        kr_pica_constants(p.entry, &s);
        for (std::size_t m = 0; m < 24; ++m) {
            const float f = static_cast<float>(m);
            // table[m] = (m, m * m, 1, -m) gives each of the 24 rows distinct values.
            s.float_uniform[table + m] = {f, f * f, 1.0f, -f};
        }
        // b0 selects whether the program's third loop breaks out after its first pass.
        s.bool_uniform[0] = static_cast<std::uint8_t>(early);
        ASSERT_EQ(kr_pica_run(p.dvlb.get(), p.entry, &s), KR_PICA_OK);

        // There is one aL: the inner LOOP sets it to 0 and leaves it at 2, so only
        // the first outer pass reads table[10]; the later ones read table[4].
        vec4 r0{};
        int al = 10;
        for (int pass = 0; pass < 4; ++pass) {
            const vec4& before = s.float_uniform[table + static_cast<std::size_t>(al)];
            al = 0 + 1 + 1; // inner loop (1, 0, 1): two passes
            const vec4& after = s.float_uniform[table + static_cast<std::size_t>(al) + 1];
            for (std::size_t i = 0; i < 4; ++i) {
                r0[i] = after[i] + (before[i] + r0[i]);
            }
            al += 2; // the outer increment
        }
        const std::size_t oclr = output_reg(p.entry, 2);
        ASSERT_LT(oclr, 16u);
        EXPECT_TRUE(same_vec(s.output[oclr], r0));
        // Inner loop: two passes of +1 per outer pass. The third loop: +0.5 then
        // *2 per pass over six passes, or a single +0.5 when 'early' breaks out.
        EXPECT_EQ(s.temporary[1][0], 8.0f);
        float r2 = 0.0f;
        // Without the break, six passes of add 0.5 then double give 1, 3, 7, 15, 31 and 63; the
        // early break leaves only 0.5.
        for (int pass = 0; pass < (early ? 1 : 6); ++pass) {
            r2 += 0.5f;
            if (!early) {
                r2 *= 2.0f;
            }
        }
        EXPECT_EQ(s.temporary[2][0], r2);
    }
}

TEST(PicaRealPrograms, MovaSelectsBoneRows) {
    if (!fs::is_directory(corpus_bin())) {
        GTEST_SKIP() << "no corpus at " << corpus_bin();
    }
    real_program p = load_real("cf_mova_rel.shbin");
    ASSERT_NE(p.entry, nullptr);
    const std::uint32_t mvp = float_reg(p.entry, "mvp");
    const std::uint32_t bones = float_reg(p.entry, "bones");
    ASSERT_NE(bones, kr_pica_no_uniform);
    for (float w : {0.0f, 1.0f, 2.5f}) {
        kr_pica_state s{};
        kr_pica_constants(p.entry, &s);
        for (std::size_t m = 0; m < 12; ++m) {
            const float f = static_cast<float>(m + 1);
            // bones[m] = (m + 1, (m + 1) / 2, -0.25, 1 - m), so every row is distinct.
            s.float_uniform[bones + m] = {f, 0.5f * f, -0.25f, 2.0f - f};
        }
        for (std::size_t r = 0; r < 4; ++r) {
            // The mvp rows are unit rows with extra terms, so each output mixes several components
            // of r1.
            s.float_uniform[mvp + r] = {r == 0 ? 1.0f : 0.5f, r == 1 ? 1.0f : 0.0f,
                                        r == 2 ? 1.0f : 0.25f, r == 3 ? 1.0f : 0.0f};
        }
        s.input[0] = {1.5f, -2.0f, 0.75f, w};
        ASSERT_EQ(kr_pica_run(p.dvlb.get(), p.entry, &s), KR_PICA_OK);
        // a0.x = trunc(3 * w); r1 = (bones[a0.x + k] . v0 for k = 0..2, 1).
        const auto joint = static_cast<std::size_t>(3.0f * w);
        // w = 2.5 gives 7.5, truncated to joint 7, which reads bones 7 to 9 of the 12 set; w = 0
        // reads bones 0 to 2.
        const vec4 r1{dot4(s.float_uniform[bones + joint], s.input[0]),
                      dot4(s.float_uniform[bones + joint + 1], s.input[0]),
                      dot4(s.float_uniform[bones + joint + 2], s.input[0]), 1.0f};
        const std::size_t opos = output_reg(p.entry, 0);
        ASSERT_LT(opos, 16u);
        for (std::size_t r = 0; r < 4; ++r) {
            EXPECT_FLOAT_EQ(s.output[opos][r], dot4(s.float_uniform[mvp + r], r1))
                << "w " << w << " row " << r;
        }
        // The program leaves a0.x at the chosen joint, so that value is checked directly.
        EXPECT_EQ(s.a0[0], static_cast<std::int32_t>(joint));
    }
}

} // namespace
