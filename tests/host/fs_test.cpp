/*
 * Exercises the host file layer: three archive slots, each mounted on a host directory, that
 * validate archive paths, open and read files under a size cap, and replace files on writable
 * slots through a temporary file and a rename. Every test starts and ends with kr_fs_reset, so
 * slots never carry over between tests. The rename defined here sits between the library and the
 * kernel, so a test can make the final step of a write fail while the old file is still present.
 * Allocation failure is reached in a forked child through run_with_allocation_limit.
 */
#include "host/fs.h"
#include "tests/support/alloc_limit.h"
#include "tests/support/temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

using namespace kr_test;
namespace fs = std::filesystem;

// The one way to make a rename fail while its destination exists: this test
// program's own rename, which the library's call binds to, can be told to refuse.
namespace {
bool g_fail_rename = false;
}

// Uses the C library's signature and C linkage so the library's rename calls land here. When told
// to fail, it sets errno and returns -1 as the C function does.
extern "C" int rename(const char* from, const char* to) noexcept {
    if (g_fail_rename) {
        errno = EIO;
        return -1;
    }
    // Otherwise it goes straight to renameat with both paths taken from the working directory,
    // which matches the usual rename.
    return static_cast<int>(syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to));
}

namespace {

class Fs : public ::testing::Test {
  protected:
    void SetUp() override { kr_fs_reset(); }
    void TearDown() override {
        kr_fs_reset();
        // Clears the flag here as well, so an assertion that ends a test before it clears the flag
        // cannot make later tests' writes fail.
        g_fail_rename = false;
    }

    // Frees whatever buffer kr_fs_read_all hands back, using std::free. When no buffer is
    // returned, the text is empty; the caller tells failure from an empty file by *result.
    std::string read_text(int slot, const char* path, std::size_t cap, int* result) {
        std::uint8_t* data = nullptr;
        std::size_t size = 0;
        *result = kr_fs_read_all(slot, path, cap, &data, &size);
        std::string text = data ? std::string(reinterpret_cast<char*>(data), size) : "";
        std::free(data);
        return text;
    }

    // gtest builds a new fixture for each test, so each test gets its own directory.
    temp_dir dir;
};

} // namespace

TEST_F(Fs, ArchivePathRule) {
    // The accepted rows show the rule: 1 to 255 bytes, no leading, trailing or doubled slash, no
    // component that is exactly "." or "..", and no backslash, colon or control character. Dots
    // inside a component, as in "..a/b.", are allowed.
    const std::pair<std::string, int> rows[] = {
        {"a/0/1/2", 1},
        {"x", 1},
        {"code.bin", 1},
        {"..a/b.", 1},
        {std::string(255, 'a'), 1},
        {std::string(256, 'a'), 0},
        {"", 0},
        {"/a", 0},
        {"a/", 0},
        {"a//b", 0},
        {".", 0},
        {"a/./b", 0},
        {"..", 0},
        {"a/../b", 0},
        {"a\\b", 0},
        {"c:x", 0},
        {"a\tb", 0},
        {"a\x1f", 0},
    };
    for (const auto& [path, valid] : rows) {
        EXPECT_EQ(kr_fs_path_valid(path.c_str()), valid) << path;
    }
    EXPECT_EQ(kr_fs_path_valid(nullptr), 0);
}

TEST_F(Fs, MountJoinsRootAndPath) {
    dir.write("romfs/a/0/1/2", "garc");
    // The trailing slashes on the root are dropped when the path is joined, so "a/0/1/2" still
    // resolves.
    std::string root = dir.str() + "/romfs///";
    ASSERT_EQ(kr_fs_mount(0, root.c_str(), 0), KR_FS_OK);
    EXPECT_EQ(kr_fs_mounted(0), 1);
    int r = -1;
    EXPECT_EQ(read_text(0, "a/0/1/2", 100, &r), "garc");
    EXPECT_EQ(r, KR_FS_OK);

    // The root "/" keeps its one slash: "x" is "/x", not "//x".
    ASSERT_EQ(kr_fs_mount(1, "/", 0), KR_FS_OK);
    // The path of the file relative to "/", which is a valid archive path for a slot rooted at
    // "/".
    std::string inside = fs::relative(dir.path() / "romfs/a/0/1/2", "/").string();
    EXPECT_EQ(kr_fs_exists(1, inside.c_str()), 1);
}

TEST_F(Fs, MountArguments) {
    // Roots of up to 1023 bytes are accepted. The mount does not check that the root exists,
    // because the 1023-byte name is not a real directory.
    std::string longest(1023, 'd'), too_long(1024, 'd');
    // Only slots 0 to 2 exist, and a bad slot reports an invalid path.
    EXPECT_EQ(kr_fs_mount(3, "x", 0), KR_FS_INVALID_PATH);
    EXPECT_EQ(kr_fs_mount(-1, "x", 0), KR_FS_INVALID_PATH);
    EXPECT_EQ(kr_fs_mount(0, nullptr, 0), KR_FS_INVALID_PATH);
    EXPECT_EQ(kr_fs_mount(0, "", 0), KR_FS_INVALID_PATH);
    EXPECT_EQ(kr_fs_mount(0, too_long.c_str(), 0), KR_FS_INVALID_PATH);
    // None of the rejected calls mounted the slot.
    EXPECT_EQ(kr_fs_mounted(0), 0);
    EXPECT_EQ(kr_fs_mount(0, longest.c_str(), 0), KR_FS_OK);
    EXPECT_EQ(kr_fs_mounted(0), 1);
    EXPECT_EQ(kr_fs_mounted(3), 0);
    kr_fs_reset();
    EXPECT_EQ(kr_fs_mounted(0), 0);
}

// The host file is split at its last slash. The directory part is mounted in the slot, and the
// name part, which must itself be a valid archive path, is copied into the caller's buffer.
TEST_F(Fs, MountFileSplitsDirectoryAndName) {
    struct row {
        const char* host_file;
        int result;
        const char* name;
        const char* probe; // a file that must then be visible in the slot, or null
    };
    dir.write("sub/save.bin", "s");
    std::string in_sub = dir.str() + "/sub/save.bin";
    const row rows[] = {
        {in_sub.c_str(), KR_FS_OK, "save.bin", "save.bin"},
        {"/save.bin", KR_FS_OK, "save.bin", nullptr},
        {"save.bin", KR_FS_OK, "save.bin", nullptr},
        {"dir/", KR_FS_INVALID_PATH, "", nullptr},
        {"dir/..", KR_FS_INVALID_PATH, "", nullptr},
        {"a\\b.bin", KR_FS_INVALID_PATH, "", nullptr},
        {"", KR_FS_INVALID_PATH, "", nullptr},
    };
    for (const row& r : rows) {
        kr_fs_reset();
        char name[16] = "";
        // For the rows that fail, the buffer is expected to still hold an empty string.
        EXPECT_EQ(kr_fs_mount_file(2, r.host_file, 1, name, sizeof name), r.result) << r.host_file;
        EXPECT_STREQ(name, r.name) << r.host_file;
        if (r.probe) {
            EXPECT_EQ(kr_fs_exists(2, r.probe), 1) << r.host_file;
        }
    }

    // "/save.bin" mounts the root itself; a bare name mounts the working directory.
    kr_fs_reset();
    char name[16];
    ASSERT_EQ(kr_fs_mount_file(2, "/x", 1, name, sizeof name), KR_FS_OK);
    EXPECT_EQ(kr_fs_exists(2, fs::relative(dir.path() / "sub/save.bin", "/").c_str()), 1);

    // The name must fit its buffer, terminator included.
    kr_fs_reset();
    char small[8];
    // "1234567" is 7 bytes plus the terminator, which fits 8; "12345678" needs 9.
    EXPECT_EQ(kr_fs_mount_file(2, "dir/1234567", 1, small, sizeof small), KR_FS_OK);
    EXPECT_EQ(kr_fs_mount_file(2, "dir/12345678", 1, small, sizeof small), KR_FS_INVALID_PATH);
    EXPECT_EQ(kr_fs_mount_file(2, "dir/x", 1, nullptr, 8), KR_FS_INVALID_PATH);
    EXPECT_EQ(kr_fs_mount_file(2, "dir/x", 1, small, 0), KR_FS_INVALID_PATH);
    // The directory part alone is 1024 bytes, one past the root limit shown in MountArguments.
    std::string long_dir = std::string(1024, 'd') + "/x";
    EXPECT_EQ(kr_fs_mount_file(2, long_dir.c_str(), 1, small, sizeof small), KR_FS_INVALID_PATH);
}

TEST_F(Fs, OpenResults) {
    dir.write("romfs/a/file", "x");
    std::filesystem::create_directories(dir.path() / "romfs/a/dir");
    // A non-null value planted beforehand shows that a failed open writes null rather than leaving
    // the output alone.
    std::FILE* f = reinterpret_cast<std::FILE*>(1);

    // An unmounted slot answers before the path is looked at.
    EXPECT_EQ(kr_fs_open(0, "../../etc/passwd", &f), KR_FS_NOT_MOUNTED);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(kr_fs_open(3, "a/file", &f), KR_FS_NOT_MOUNTED);

    ASSERT_EQ(kr_fs_mount(0, (dir.str() + "/romfs").c_str(), 0), KR_FS_OK);
    // A ".." component is refused even where it would lead back to the same file.
    EXPECT_EQ(kr_fs_open(0, "../romfs/a/file", &f), KR_FS_INVALID_PATH);
    EXPECT_EQ(kr_fs_open(0, "a/missing", &f), KR_FS_NOT_FOUND);
    // A directory is not a file, even though the C library would open it.
    EXPECT_EQ(kr_fs_open(0, "a/dir", &f), KR_FS_NOT_FOUND);
    EXPECT_EQ(f, nullptr);
    ASSERT_EQ(kr_fs_open(0, "a/file", &f), KR_FS_OK);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::fgetc(f), 'x');
    std::fclose(f);
    EXPECT_EQ(kr_fs_exists(0, "a/file"), 1);
    EXPECT_EQ(kr_fs_exists(0, "a/dir"), 0);
}

TEST_F(Fs, ReadAllHonoursTheCap) {
    dir.write("r/ten", "0123456789");
    dir.write("r/empty", "");
    ASSERT_EQ(kr_fs_mount(0, (dir.str() + "/r").c_str(), 0), KR_FS_OK);
    int r = -1;
    // The cap is inclusive: a 10-byte file passes a cap of 10 and fails a cap of 9.
    EXPECT_EQ(read_text(0, "ten", 10, &r), "0123456789");
    EXPECT_EQ(r, KR_FS_OK);

    // Planted values show that a refused read resets both outputs.
    std::uint8_t* data = reinterpret_cast<std::uint8_t*>(1);
    std::size_t size = 99;
    EXPECT_EQ(kr_fs_read_all(0, "ten", 9, &data, &size), KR_FS_TOO_LARGE);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(kr_fs_read_all(0, "nothing", 9, &data, &size), KR_FS_NOT_FOUND);
    EXPECT_EQ(kr_fs_read_all(1, "ten", 9, &data, &size), KR_FS_NOT_MOUNTED);

    // An empty file still hands out a (one-byte) buffer.
    ASSERT_EQ(kr_fs_read_all(0, "empty", 0, &data, &size), KR_FS_OK);
    EXPECT_NE(data, nullptr);
    EXPECT_EQ(size, 0u);
    std::free(data);
}

TEST_F(Fs, ReadAllReportsAShortReadAsAnIoError) {
    // Kernel attribute files claim a page of size and deliver a line.
    const char* sys_dir = "/sys/kernel/mm/transparent_hugepage";
    if (!fs::exists(std::string(sys_dir) + "/enabled")) {
        GTEST_SKIP() << "no " << sys_dir;
    }
    ASSERT_EQ(kr_fs_mount(0, sys_dir, 0), KR_FS_OK);
    int r = -1;
    // The 1 MiB cap admits the claimed size, so only the short read can make the read fail.
    read_text(0, "enabled", 1 << 20, &r);
    EXPECT_EQ(r, KR_FS_IO_ERROR);
}

TEST_F(Fs, ReadAllReportsAllocationFailure) {
    // A sparse gigabyte: nothing is written to disk, but the buffer cannot be had.
    auto big = dir.write("r/big", "");
    // The 2 GiB cap in the child passes this size, so only the allocation can fail.
    fs::resize_file(big, 1ull << 30);
    ASSERT_EQ(kr_fs_mount(0, (dir.str() + "/r").c_str(), 0), KR_FS_OK);
    // The mount is made before the fork, and the forked child inherits the mounted slot. The child
    // exits with 0 only if the result and both cleared outputs are all as expected.
    int child = run_with_allocation_limit(64 << 20, [] {
        std::uint8_t* data = nullptr;
        std::size_t size = 0;
        int r = kr_fs_read_all(0, "big", std::size_t{1} << 31, &data, &size);
        return r == KR_FS_NO_MEMORY && data == nullptr && size == 0 ? 0 : 1;
    });
    EXPECT_EQ(child, 0);
}

TEST_F(Fs, WriteAllReplacesTheFileInOneStep) {
    // The last argument of 1 makes the slot writable; slot 0 in WriteAllRefusals is mounted with 0
    // and refuses writes.
    ASSERT_EQ(kr_fs_mount(2, dir.str().c_str(), 1), KR_FS_OK);
    const std::uint8_t first[] = {1, 2, 3};
    ASSERT_EQ(kr_fs_write_all(2, "save.bin", first, sizeof first), KR_FS_OK);
    EXPECT_EQ(read_file(dir.path() / "save.bin"), std::vector<std::uint8_t>(first, first + 3));
    // The write goes through "save.bin.tmp", which must be gone once the rename has succeeded.
    EXPECT_FALSE(fs::exists(dir.path() / "save.bin.tmp"));

    // A null buffer with size 0 is accepted and truncates the file.
    ASSERT_EQ(kr_fs_write_all(2, "save.bin", nullptr, 0), KR_FS_OK);
    EXPECT_EQ(fs::file_size(dir.path() / "save.bin"), 0u);
}

TEST_F(Fs, FailedWriteLeavesThePreviousFileIntact) {
    ASSERT_EQ(kr_fs_mount(2, dir.str().c_str(), 1), KR_FS_OK);
    const std::uint8_t old_bytes[] = {'o', 'l', 'd'};
    const std::uint8_t new_bytes[] = {'n', 'e', 'w', '!'};
    ASSERT_EQ(kr_fs_write_all(2, "save.bin", old_bytes, sizeof old_bytes), KR_FS_OK);
    const std::vector<std::uint8_t> expected(old_bytes, old_bytes + 3);

    g_fail_rename = true;
    EXPECT_EQ(kr_fs_write_all(2, "save.bin", new_bytes, sizeof new_bytes), KR_FS_IO_ERROR);
    g_fail_rename = false;
    EXPECT_EQ(read_file(dir.path() / "save.bin"), expected);
    // After the failed rename, the temporary file has been removed.
    EXPECT_FALSE(fs::exists(dir.path() / "save.bin.tmp"));

    // The temporary file cannot be created: something else holds its name.
    dir.write("save.bin.tmp/keep", "k");
    // A directory at the temporary file's name blocks its creation. The directory and its contents
    // are left as they were.
    EXPECT_EQ(kr_fs_write_all(2, "save.bin", new_bytes, sizeof new_bytes), KR_FS_IO_ERROR);
    EXPECT_EQ(read_file(dir.path() / "save.bin"), expected);
    EXPECT_TRUE(fs::exists(dir.path() / "save.bin.tmp/keep"));
}

TEST_F(Fs, WriteAllRefusals) {
    const std::uint8_t b[] = {1};
    EXPECT_EQ(kr_fs_write_all(2, "save.bin", b, 1), KR_FS_NOT_MOUNTED);
    ASSERT_EQ(kr_fs_mount(0, dir.str().c_str(), 0), KR_FS_OK);
    // Mounted with 0, so the slot is read-only.
    EXPECT_EQ(kr_fs_write_all(0, "save.bin", b, 1), KR_FS_READ_ONLY);
    // Even on a read-only slot, a bad path reports an invalid path rather than read-only, so the
    // path is checked first.
    EXPECT_EQ(kr_fs_write_all(0, "../save.bin", b, 1), KR_FS_INVALID_PATH);
    EXPECT_FALSE(fs::exists(dir.path() / "save.bin"));
}

TEST_F(Fs, MessagesAndSlotNames) {
    // Codes 0 to 7 each have a message, and any other code gets the same fallback text.
    const std::pair<int, const char*> rows[] = {
        {0, "success"},
        {1, "archive not mounted"},
        {2, "invalid archive path"},
        {3, "file not found"},
        {4, "archive is read-only"},
        {5, "file too large"},
        {6, "input/output error"},
        {7, "out of memory"},
        {8, "unknown result"},
        {-1, "unknown result"},
    };
    for (auto [code, text] : rows) {
        EXPECT_STREQ(kr_fs_result_string(code), text) << code;
    }
    EXPECT_STREQ(kr_fs_archive_name(0), "romfs");
    EXPECT_STREQ(kr_fs_archive_name(1), "exefs");
    EXPECT_STREQ(kr_fs_archive_name(2), "save");
    // Slots outside 0 to 2 are named "?".
    EXPECT_STREQ(kr_fs_archive_name(3), "?");
    EXPECT_STREQ(kr_fs_archive_name(-1), "?");
}
