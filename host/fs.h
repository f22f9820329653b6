// Archive slots: the console's storage as three host directories.
//
// Slot 0 "romfs" is the extracted RomFS directory, slot 1 "exefs" the directory
// of code.bin, slot 2 "save" the directory of the save file. Callers name files
// by a relative archive path inside a slot; this module joins it to the slot's
// root, reads whole files, and writes whole files atomically (a temporary file
// renamed over the destination, so a failed write leaves the old file intact).
//
// Archive path rule: non-empty, shorter than 256 characters, no backslash,
// colon or control character 1..31, "/"-separated components none of which is
// empty, "." or "..".
//
// The slot table is module state, written once at start-up before any thread
// exists and only read afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

enum kr_fs_result : int {
    KR_FS_OK = 0,
    KR_FS_NOT_MOUNTED = 1,
    KR_FS_INVALID_PATH = 2,
    KR_FS_NOT_FOUND = 3,
    KR_FS_READ_ONLY = 4,
    KR_FS_TOO_LARGE = 5,
    KR_FS_IO_ERROR = 6,
    KR_FS_NO_MEMORY = 7,
};

inline constexpr int kr_fs_slot_count = 3;
inline constexpr std::size_t kr_fs_root_capacity = 1024; // including the terminator
inline constexpr std::size_t kr_fs_path_limit = 256;     // archive paths are shorter
inline constexpr std::size_t kr_fs_host_path_capacity = 1300;

void kr_fs_reset();
[[nodiscard]] int kr_fs_mount(int slot, const char* root, int writable);
[[nodiscard]] int kr_fs_mounted(int slot);
[[nodiscard]] int kr_fs_path_valid(const char* path);

// Mounts the directory of `host_file` and writes the file's own name into `name`.
[[nodiscard]] int kr_fs_mount_file(int slot, const char* host_file, int writable, char* name,
                                   std::size_t name_capacity);

// Opens a regular file for binary reading; the caller closes it.
[[nodiscard]] int kr_fs_open(int slot, const char* path, std::FILE** file);
[[nodiscard]] int kr_fs_exists(int slot, const char* path);

// Reads a whole file of at most `cap` bytes into a new buffer released with std::free
// (one byte is allocated for an empty file).
[[nodiscard]] int kr_fs_read_all(int slot, const char* path, std::size_t cap, std::uint8_t** data,
                                 std::size_t* size);

[[nodiscard]] int kr_fs_write_all(int slot, const char* path, const std::uint8_t* data,
                                  std::size_t size);

const char* kr_fs_result_string(int code);
const char* kr_fs_archive_name(int slot);
