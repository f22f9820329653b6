/*
 * Creates a uniquely named directory under the system temporary path and removes it recursively on
 * destruction. write places a file under that directory, creating parent directories. The free
 * functions write and read whole files in binary.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kr_test {

temp_dir::temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kr-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place inside pattern's buffer, so pattern then holds the
    // created path.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed for " + pattern);
    }
    path_ = pattern;
}

temp_dir::~temp_dir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path temp_dir::write(const std::string& relative,
                                      std::span<const std::uint8_t> bytes) const {
    auto target = path_ / relative;
    std::filesystem::create_directories(target.parent_path());
    write_file(target, bytes);
    return target;
}

std::filesystem::path temp_dir::write(const std::string& relative, const std::string& text) const {
    return write(relative,
                 std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
    // The stream state covers a failed open as well as a failed write.
    if (!f) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        throw std::runtime_error("cannot read " + path.string());
    }
    // Reads up to end of file, so an empty file gives an empty vector.
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {});
}

} // namespace kr_test
