// The system's size limits, kept in one place so that every decoder checks the
// same numbers before it allocates.
#pragma once

#include <cstddef>
#include <cstdint>

// Any file handed to a decoder, and each loaded resource (all of its layers together).
inline constexpr std::size_t kr_file_limit = 0x4000000; // 64 MiB

// Everything in front of a GARC archive's member data.
inline constexpr std::size_t kr_garc_index_limit = 0x800000; // 8 MiB

// Members of one GARC archive.
inline constexpr std::uint32_t kr_garc_member_limit = 0x40000;

// The game data tables read whole from their archives.
inline constexpr std::size_t kr_table_limit = 0x100000; // 1 MiB

// Whole-file reads of sound files.
inline constexpr std::size_t kr_sound_file_limit = 0x80000000; // 2 GiB

// Sections of one minipack.
inline constexpr std::uint32_t kr_minipack_section_limit = 256;

// Zero bytes allowed after a minipack's last section.
inline constexpr std::size_t kr_minipack_tail_limit = 127;
