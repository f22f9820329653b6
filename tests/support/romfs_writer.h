// A RomFS directory on disk, built file by file from code. Today it holds GARC
// archives; it grows with the formats until it can hold a whole synthetic game.
#pragma once

#include "tests/support/garc_writer.h"
#include "tests/support/temp_dir.h"

#include <filesystem>
#include <string>

namespace kr_test {

class romfs_tree {
  public:
    // The RomFS root, inside a fresh temporary directory.
    romfs_tree();

    const std::filesystem::path& root() const { return root_; }
    std::string root_str() const { return root_.string(); }
    // The temporary directory around the root, for files that live beside it.
    const temp_dir& scratch() const { return dir_; }

    // Writes raw bytes to `path` (an archive path such as "a/0/1/2").
    void put(const std::string& path, const byte_vec& bytes) const;
    // Writes a GARC archive of the given entries.
    void put_garc(const std::string& path, const std::vector<garc_entry>& entries) const;
    // Writes a GARC archive with one entry holding one member at subentry 0.
    void put_member(const std::string& path, const byte_vec& member) const;

  private:
    temp_dir dir_;
    std::filesystem::path root_;
};

} // namespace kr_test
