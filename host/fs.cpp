/*
 * Maps numbered archive slots to host directories and gives path-checked access to whole files
 * under them. kr_fs_mount (or kr_fs_mount_file) records a root per slot in module-global state
 * shared by every caller, and kr_fs_reset clears all slots. Each file call goes through resolve,
 * which needs a mounted slot and a path that passes kr_fs_path_valid before joining the two into a
 * host path. Reads load a whole regular file up to a caller's cap into a malloc'd buffer. Writes
 * go to a ".tmp" sibling that is flushed, synced and then renamed over the target.
 */
#include "host/fs.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A root is NUL-terminated and has no trailing '/' unless it is exactly "/".
struct mount {
    char root[kr_fs_root_capacity];
    int mounted;
    int writable;
};

// Indexed by slot; a zeroed entry counts as unmounted.
std::array<mount, kr_fs_slot_count> mounts{};

// Indexed by result code; the static_assert in kr_fs_result_string ties the count to
// KR_FS_NO_MEMORY + 1.
constexpr const char* messages[] = {
    "success",
    "archive not mounted",
    "invalid archive path",
    "file not found",
    "archive is read-only",
    "file too large",
    "input/output error",
    "out of memory",
};

bool slot_ok(int slot) {
    return slot >= 0 && slot < kr_fs_slot_count;
}

// Builds root + "/" + path (or "/" + path for the root "/").
bool host_path(int slot, const char* path, char (&out)[kr_fs_host_path_capacity]) {
    // The slot is not checked here; resolve calls kr_fs_mounted first, which range-checks it.
    const char* root = mounts[static_cast<std::size_t>(slot)].root;
    const char* sep = std::strcmp(root, "/") == 0 ? "" : "/";
    int n = std::snprintf(out, sizeof out, "%s%s%s", root, sep, path);
    // snprintf returns the length it wanted to write, so n at or above the capacity means
    // truncation, and the join is rejected rather than opening a shortened path.
    return n > 0 && static_cast<std::size_t>(n) < sizeof out;
}

// A mounted slot and a valid path, joined; otherwise the result code.
int resolve(int slot, const char* path, char (&out)[kr_fs_host_path_capacity]) {
    if (!kr_fs_mounted(slot)) {
        return KR_FS_NOT_MOUNTED;
    }
    if (!kr_fs_path_valid(path) || !host_path(slot, path, out)) {
        return KR_FS_INVALID_PATH;
    }
    return KR_FS_OK;
}

} // namespace

void kr_fs_reset() {
    mounts = {};
}

int kr_fs_mount(int slot, const char* root, int writable) {
    if (!slot_ok(slot) || root == nullptr || root[0] == '\0') {
        return KR_FS_INVALID_PATH;
    }
    std::size_t len = std::strlen(root);
    if (len >= kr_fs_root_capacity) {
        return KR_FS_INVALID_PATH;
    }
    mount& m = mounts[static_cast<std::size_t>(slot)];
    std::memcpy(m.root, root, len + 1);
    // "data//" becomes "data" and "/" stays "/", so host_path never doubles the separator.
    while (len > 1 && m.root[len - 1] == '/') {
        m.root[--len] = '\0';
    }
    m.mounted = 1;
    m.writable = writable ? 1 : 0;
    return KR_FS_OK;
}

int kr_fs_mounted(int slot) {
    return slot_ok(slot) && mounts[static_cast<std::size_t>(slot)].mounted;
}

int kr_fs_path_valid(const char* path) {
    if (path == nullptr) {
        return 0;
    }
    std::size_t len = std::strlen(path);
    if (len == 0 || len >= kr_fs_path_limit) {
        return 0;
    }
    std::size_t begin = 0;
    // The loop runs through the terminating NUL so that it closes the last component just as a '/'
    // would.
    for (std::size_t i = 0; i <= len; ++i) {
        unsigned char c = static_cast<unsigned char>(path[i]);
        // Backslash, colon and control bytes are refused anywhere in the path; bytes of 128 and
        // above pass.
        if (c == '\\' || c == ':' || (c >= 1 && c <= 31)) {
            return 0;
        }
        if (c == '/' || c == '\0') {
            std::size_t n = i - begin;
            // Every component must be non-empty and not "." or "..", so "/a", "a/", "a//b" and
            // "a/../b" all fail and a path cannot be absolute or climb above the root.
            if (n == 0 || (n == 1 && path[begin] == '.') ||
                (n == 2 && path[begin] == '.' && path[begin + 1] == '.')) {
                return 0;
            }
            begin = i + 1;
        }
    }
    return 1;
}

int kr_fs_mount_file(int slot, const char* host_file, int writable, char* name,
                     std::size_t name_capacity) {
    if (host_file == nullptr || host_file[0] == '\0' || name == nullptr || name_capacity == 0) {
        return KR_FS_INVALID_PATH;
    }
    // Splits at the last '/': "saves/game.bin" mounts "saves" and names "game.bin", a bare name
    // mounts ".", and "/x" mounts "/".
    const char* slash = std::strrchr(host_file, '/');
    const char* file = slash ? slash + 1 : host_file;
    // Validating the file part also refuses a trailing slash such as "dir/", whose file part is
    // empty.
    if (!kr_fs_path_valid(file) || std::strlen(file) >= name_capacity) {
        return KR_FS_INVALID_PATH;
    }
    char dir[kr_fs_root_capacity];
    if (slash == nullptr) {
        std::strcpy(dir, ".");
    } else if (slash == host_file) {
        std::strcpy(dir, "/");
    } else {
        std::size_t n = static_cast<std::size_t>(slash - host_file);
        if (n >= sizeof dir) {
            return KR_FS_INVALID_PATH;
        }
        std::memcpy(dir, host_file, n);
        dir[n] = '\0';
    }
    // The name is written before mounting, so it is filled even when kr_fs_mount then fails.
    std::strcpy(name, file);
    return kr_fs_mount(slot, dir, writable);
}

int kr_fs_open(int slot, const char* path, std::FILE** file) {
    if (file == nullptr) {
        return KR_FS_INVALID_PATH;
    }
    *file = nullptr;
    char host[kr_fs_host_path_capacity];
    if (int r = resolve(slot, path, host); r != KR_FS_OK) {
        return r;
    }
    std::FILE* f = std::fopen(host, "rb");
    if (f == nullptr) {
        return KR_FS_NOT_FOUND;
    }
    // A directory (or device) opens as a stream too; it is not a file the game could name.
    struct stat st {};
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fclose(f);
        return KR_FS_NOT_FOUND;
    }
    *file = f;
    return KR_FS_OK;
}

int kr_fs_exists(int slot, const char* path) {
    std::FILE* f = nullptr;
    if (kr_fs_open(slot, path, &f) != KR_FS_OK) {
        return 0;
    }
    std::fclose(f);
    return 1;
}

int kr_fs_read_all(int slot, const char* path, std::size_t cap, std::uint8_t** data,
                   std::size_t* size) {
    // The outputs are cleared before any check, so every failure leaves null and 0.
    if (data != nullptr) {
        *data = nullptr;
    }
    if (size != nullptr) {
        *size = 0;
    }
    if (data == nullptr || size == nullptr) {
        return KR_FS_INVALID_PATH;
    }
    std::FILE* f = nullptr;
    if (int r = kr_fs_open(slot, path, &f); r != KR_FS_OK) {
        return r;
    }
    int result = KR_FS_OK;
    std::uint8_t* buf = nullptr;
    long end = -1;
    if (std::fseek(f, 0, SEEK_END) != 0 || (end = std::ftell(f)) < 0 ||
        std::fseek(f, 0, SEEK_SET) != 0) {
        result = KR_FS_IO_ERROR;
    } else if (static_cast<unsigned long>(end) > cap) {
        result = KR_FS_TOO_LARGE;
    } else {
        std::size_t n = static_cast<std::size_t>(end);
        // malloc(0) may return null, so an empty file gets a 1-byte buffer while *size stays 0;
        // the caller frees it either way.
        buf = static_cast<std::uint8_t*>(std::malloc(n == 0 ? 1 : n));
        if (buf == nullptr) {
            result = KR_FS_NO_MEMORY;
        } else if (std::fread(buf, 1, n, f) != n) {
            std::free(buf);
            buf = nullptr;
            result = KR_FS_IO_ERROR;
        } else {
            *data = buf;
            *size = n;
        }
    }
    std::fclose(f);
    return result;
}

int kr_fs_write_all(int slot, const char* path, const std::uint8_t* data, std::size_t size) {
    char host[kr_fs_host_path_capacity];
    if (int r = resolve(slot, path, host); r != KR_FS_OK) {
        return r;
    }
    // resolve has already shown the slot mounted, so the index is in range.
    if (!mounts[static_cast<std::size_t>(slot)].writable) {
        return KR_FS_READ_ONLY;
    }
    if (data == nullptr && size != 0) {
        return KR_FS_INVALID_PATH;
    }
    // Four extra bytes hold ".tmp"; host is at most capacity - 1 long, so the name always fits.
    char tmp[kr_fs_host_path_capacity + 4];
    std::snprintf(tmp, sizeof tmp, "%s.tmp", host);

    std::FILE* f = std::fopen(tmp, "wb");
    if (f == nullptr) {
        std::remove(tmp);
        return KR_FS_IO_ERROR;
    }
    bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    // The rename below must never publish a file whose bytes are still in a cache.
    ok = ok && std::fflush(f) == 0 && fsync(fileno(f)) == 0;
    // fclose runs even after a failed write so the stream is always released; its result is joined
    // with the earlier ones.
    ok = std::fclose(f) == 0 && ok;
    // On any failure the temporary file is removed and the target is left as it was, since it is
    // only replaced by the rename.
    if (!ok || std::rename(tmp, host) != 0) {
        std::remove(tmp);
        return KR_FS_IO_ERROR;
    }
    return KR_FS_OK;
}

const char* kr_fs_result_string(int code) {
    static_assert(std::size(messages) == KR_FS_NO_MEMORY + 1);
    // Negative or unlisted codes get a fixed string instead of indexing past the table.
    if (code < 0 || static_cast<std::size_t>(code) >= std::size(messages)) {
        return "unknown result";
    }
    return messages[code];
}

const char* kr_fs_archive_name(int slot) {
    static constexpr const char* names[kr_fs_slot_count] = {"romfs", "exefs", "save"};
    return slot_ok(slot) ? names[slot] : "?";
}
