// Vertex shader binaries (DVLB) and an interpreter for the GPU's vertex shader unit.
//
// A DVLB holds one shared program (DVLP: instruction words and operand
// descriptors) and up to 16 entry descriptions (DVLE). All integers are
// little-endian; offsets are in bytes.
//
// DVLB header
// | Offset | Size  | Field        | Rule                                              |
// |--------|-------|--------------|---------------------------------------------------|
// | 0      | 4     | magic        | "DVLB"                                            |
// | 4      | 4     | entry count  | E, 1..16; the file holds at least 4E + 48 bytes   |
// | 8      | 4 * E | DVLE offsets | from the start of the file                        |
// | 8 + 4E | 40    | DVLP header  |                                                   |
//
// DVLP header (offsets from its own start)
// | Offset | Size | Field              | Rule                                        |
// |--------|------|--------------------|---------------------------------------------|
// | 0      | 4    | magic              | "DVLP"                                      |
// | 4      | 4    | (not read)         |                                             |
// | 8      | 4    | code offset        | from the DVLP start; the words in the file  |
// | 12     | 4    | instruction count  | at most 4096                                |
// | 16     | 4    | descriptor offset  | from the DVLP start; 8 bytes per descriptor |
// | 20     | 4    | descriptor count   | at most 128; the first u32 of each is used  |
//
// DVLE header, 64 bytes (table offsets count from the DVLE start)
// | Offset | Size | Field             | Rule                                         |
// |--------|------|-------------------|----------------------------------------------|
// | 0      | 4    | magic             | "DVLE"                                       |
// | 6      | 1    | shader type       | 0 vertex, 1 geometry; kept                   |
// | 8      | 4    | main              | below the instruction count                  |
// | 12     | 4    | end               | kept                                         |
// | 16     | 2    | input mask        | kept                                         |
// | 18     | 2    | output mask       | kept                                         |
// | 24     | 8    | constants         | offset, count <= 96; 20 bytes each           |
// | 40     | 8    | outputs           | offset, count <= 16; 8 bytes each            |
// | 48     | 8    | uniforms          | offset, count <= 96; 8 bytes each            |
// | 56     | 8    | symbol table      | offset, size                                 |
//
// Constant: u8 type (0 bool, 1 int, 2 float), u8 at 2 register, four u32 values
// at 4. Output: two raw u32. Uniform: u32 symbol offset (below the symbol table
// size), u16 first register, u16 last register in the GPU's uniform numbering
// (0x10.. float, 0x70.. int, 0x78.. bool).
//
// Every table must lie inside the file. A failed decode leaves the whole record
// zero.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

enum kr_pica_result : unsigned {
    KR_PICA_OK = 0,
    KR_PICA_TRUNCATED = 1,
    KR_PICA_INVALID = 2, // malformed program, or an access outside the machine's registers
    KR_PICA_LIMIT = 3,
    KR_PICA_UNSUPPORTED = 4,
    KR_PICA_STACK_OVERFLOW = 5,
    KR_PICA_STEP_LIMIT = 6,
};

inline constexpr std::uint32_t kr_pica_entry_limit = 16;
inline constexpr std::uint32_t kr_pica_code_limit = 4096;
inline constexpr std::uint32_t kr_pica_descriptor_limit = 128;
inline constexpr std::uint32_t kr_pica_constant_limit = 96;
inline constexpr std::uint32_t kr_pica_output_limit = 16;
inline constexpr std::uint32_t kr_pica_uniform_limit = 96;
inline constexpr std::size_t kr_pica_name_size = 48; // 47 characters and the NUL
inline constexpr std::uint32_t kr_pica_stack_limit = 16;
inline constexpr std::uint32_t kr_pica_step_limit = 0x100000;
inline constexpr std::uint32_t kr_pica_no_uniform = 0xFFFFFFFF;

// Register file sizes of the vertex shader unit.
inline constexpr std::size_t kr_pica_input_count = 16;
inline constexpr std::size_t kr_pica_output_count = 16;
inline constexpr std::size_t kr_pica_temporary_count = 16;
inline constexpr std::size_t kr_pica_float_uniform_count = 96;
inline constexpr std::size_t kr_pica_int_uniform_count = 4;
inline constexpr std::size_t kr_pica_bool_uniform_count = 16;

struct kr_dvle_constant {
    std::uint16_t type; // 0 bool, 1 int, 2 float
    std::uint16_t reg;
    std::array<std::uint32_t, 4> values;
};

struct kr_dvle_uniform {
    std::array<char, kr_pica_name_size> name; // NUL-terminated
    std::uint16_t first;                      // the GPU's uniform register numbering
    std::uint16_t last;
};

struct kr_dvle {
    std::uint16_t type; // 0 vertex, 1 geometry
    std::uint32_t main;
    std::uint32_t end;
    std::uint16_t input_mask;
    std::uint16_t output_mask;
    std::array<std::array<std::uint32_t, 2>, kr_pica_output_limit> outputs; // raw, as stored
    std::uint32_t output_count;
    std::array<kr_dvle_constant, kr_pica_constant_limit> constants;
    std::uint32_t constant_count;
    std::array<kr_dvle_uniform, kr_pica_uniform_limit> uniforms;
    std::uint32_t uniform_count;
};

// A decoded DVLB: plain data without allocation, shared read-only by any number of runs.
struct kr_dvlb {
    std::array<std::uint32_t, kr_pica_code_limit> code;
    std::uint32_t code_count;
    std::array<std::uint32_t, kr_pica_descriptor_limit> descriptors;
    std::uint32_t descriptor_count;
    std::array<kr_dvle, kr_pica_entry_limit> entries;
    std::uint32_t entry_count;
};

using kr_pica_vec4 = std::array<float, 4>; // x, y, z, w

// One vertex's machine state. The caller fills inputs and uniforms and reads the
// outputs; a run leaves everything else as the program left it.
struct kr_pica_state {
    std::array<kr_pica_vec4, kr_pica_input_count> input;
    std::array<kr_pica_vec4, kr_pica_output_count> output;
    std::array<kr_pica_vec4, kr_pica_temporary_count> temporary;
    std::array<kr_pica_vec4, kr_pica_float_uniform_count> float_uniform;
    std::array<std::array<std::uint8_t, 4>, kr_pica_int_uniform_count> int_uniform; // x, y, z, w
    std::array<std::uint8_t, kr_pica_bool_uniform_count> bool_uniform;
    std::array<std::int32_t, 2> a0;   // x, y
    std::int32_t al;                  // loop counter aL
    std::array<std::uint8_t, 2> cond; // condition flags x, y
    std::uint32_t steps;              // instructions executed by the last run
};

// Zeroes the whole record, then decodes `length` bytes. Returns a kr_pica_result;
// on failure the record is left zero.
[[nodiscard]] unsigned kr_dvlb_decode(const std::uint8_t* bytes, std::size_t length, kr_dvlb* dvlb);

// The IEEE single-precision bits of the GPU's 24-bit float in the low 24 bits of
// `value`: bit 23 sign, bits 16-22 exponent (bias 63), bits 0-15 mantissa.
[[nodiscard]] std::uint32_t kr_pica_float24(std::uint32_t value);

// Loads the entry's constants into the state's uniforms, in table order. Constants
// of an unknown type or naming a register the machine lacks are ignored.
void kr_pica_constants(const kr_dvle* entry, kr_pica_state* state);

// The first register of the first uniform named exactly `name`, or kr_pica_no_uniform.
[[nodiscard]] std::uint32_t kr_pica_uniform(const kr_dvle* entry, const char* name);

// Runs `entry` from its main instruction on `state` until END. Nothing in the state
// is reset first. Returns a kr_pica_result; `state->steps` tells how many
// instructions ran.
[[nodiscard]] unsigned kr_pica_run(const kr_dvlb* dvlb, const kr_dvle* entry, kr_pica_state* state);

[[nodiscard]] const char* kr_pica_result_string(unsigned code);
