/*
 * Builds a RomFS tree on disk for tests. put writes raw bytes under the romfs subdirectory, and
 * put_garc and put_member wrap the content in a GARC archive first.
 */
#include "tests/support/romfs_writer.h"

namespace kr_test {

// dir_ is declared before root_, so it already exists here.
romfs_tree::romfs_tree() : root_(dir_.path() / "romfs") {
    std::filesystem::create_directories(root_);
}

void romfs_tree::put(const std::string& path, const byte_vec& bytes) const {
    dir_.write("romfs/" + path, bytes);
}

void romfs_tree::put_garc(const std::string& path, const std::vector<garc_entry>& entries) const {
    put(path, garc_build(entries));
}

void romfs_tree::put_member(const std::string& path, const byte_vec& member) const {
    put_garc(path, {garc_entry{1, {member}}});
}

} // namespace kr_test
