// read_resource's record: which buffer the caller's bytes live in, what the
// compression fields say, and that a failure leaves nothing behind.
#include "apps/strider/resource.h"
#include "host/fs.h"
#include "tests/support/lz_writer.h"
#include "tests/support/minipack_writer.h"
#include "tests/support/romfs_writer.h"

#include <gtest/gtest.h>
#include <string>

using namespace kr_test;

namespace {

// Byte i is seed + 7·i + i/32, cut to 8 bits; for seed 3 and i = 40 that is 3 + 280 + 1 = 284,
// stored as 28. The i/32 term shifts the sequence every 32 bytes, so bytes 0 and 256 differ by 8
// and the data does not simply repeat every 256 bytes.
byte_vec pattern(std::size_t n, std::uint8_t seed) {
    byte_vec v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 5));
    }
    return v;
}

// Each test starts from a reset host file system with the tree's root mounted as slot 0. TearDown
// frees whatever the test left in res before resetting again, including a record the test body
// already freed and read into again.
class Resource : public ::testing::Test {
  protected:
    void SetUp() override {
        kr_fs_reset();
        // An ASSERT in SetUp ends the test before its body runs, so no read is attempted against
        // an unmounted tree.
        ASSERT_EQ(kr_fs_mount(0, tree.root_str().c_str(), 0), KR_FS_OK);
    }
    void TearDown() override {
        resource_free(&res);
        kr_fs_reset();
    }

    // Reads entry 0 of "a/0/1"; returns the result and keeps what was printed.
    int read(int want_section, std::uint32_t section) {
        ::testing::internal::CaptureStderr();
        // The label "model" is what each failure message carries after "[strider] ", as the rows
        // in FailuresLeaveTheRecordCleared show.
        int r = read_resource("a/0/1", 0, 0, want_section, section, "model", &res);
        // Stderr is captured around the call alone, so err holds only what this read printed and
        // can be compared whole.
        err = ::testing::internal::GetCapturedStderr();
        return r;
    }

    // True only when every owned buffer is empty and every pointer, size and compression name is
    // zero or null. This is the state each failed read must leave.
    bool cleared() const {
        return !res.raw && !res.decoded && !res.section_decoded && res.data == nullptr &&
               res.size == 0 && res.raw_size == 0 && res.decoded_size == 0 &&
               res.compression == nullptr && res.section_compression == nullptr;
    }

    romfs_tree tree;
    // Zero-initialised, so cleared() holds before any read and TearDown can free a record that was
    // never filled.
    resource res{};
    std::string err;
};

// Builds a std::string from raw bytes, so a mismatch prints both sides and zero bytes inside the
// data are still compared.
std::string bytes_at(const std::uint8_t* p, std::uint64_t n) {
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

} // namespace

// With no compression and no section, data points straight at the raw buffer, no decoded buffer
// exists, and both compression names read "none".
TEST_F(Resource, StoredMemberIsUsedInPlace) {
    byte_vec member = pattern(1000, 3);
    tree.put_member("a/0/1", member);
    ASSERT_EQ(read(0, 0), 1) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(res.data, res.raw.get());
    EXPECT_EQ(res.size, 1000u);
    EXPECT_EQ(res.raw_size, 1000u);
    EXPECT_EQ(res.decoded_size, 0u);
    EXPECT_FALSE(res.decoded);
    EXPECT_STREQ(res.compression, "none");
    EXPECT_STREQ(res.section_compression, "none");
    EXPECT_EQ(bytes_at(res.data, res.size), bytes_at(member.data(), member.size()));
}

// After decoding, data points at the decoded buffer. raw_size keeps the packed length, while size
// and decoded_size are the 5000 unpacked bytes.
TEST_F(Resource, CompressedMemberIsDecodedOnce) {
    byte_vec member = pattern(5000, 9);
    byte_vec packed = lz_compress(lz_kind::lz11, member);
    tree.put_member("a/0/1", packed);
    ASSERT_EQ(read(0, 0), 1) << err;
    EXPECT_STREQ(res.compression, "LZ11");
    EXPECT_EQ(res.data, res.decoded.get());
    EXPECT_EQ(res.raw_size, packed.size());
    EXPECT_EQ(res.decoded_size, 5000u);
    EXPECT_EQ(bytes_at(res.data, res.size), bytes_at(member.data(), member.size()));
}

// Section 1 is the 77-byte second block. It is handed back as a pointer strictly inside the raw
// member, past the header and the 40-byte first section, with no copy buffer.
TEST_F(Resource, UncompressedSectionPointsIntoTheMember) {
    byte_vec first = pattern(40, 1), second = pattern(77, 2);
    tree.put_member("a/0/1", minipack_build("BM", {first, second}));
    ASSERT_EQ(read(1, 1), 1) << err;
    EXPECT_STREQ(res.compression, "none");
    EXPECT_STREQ(res.section_compression, "none");
    EXPECT_GT(res.data, res.raw.get());
    EXPECT_LT(res.data, res.raw.get() + res.raw_size);
    EXPECT_EQ(bytes_at(res.data, res.size), bytes_at(second.data(), second.size()));
}

// The member is LZ10 around a GR minipack whose section 1 is LZ11 around the model. decoded_size
// is the whole minipack after the outer layer; data is the 3000-byte section_decoded buffer.
TEST_F(Resource, BothLayersAreUndone) {
    byte_vec model = pattern(3000, 5);
    byte_vec pack = minipack_build("GR", {pattern(10, 0), lz_compress(lz_kind::lz11, model), {}});
    tree.put_member("a/0/1", lz_compress(lz_kind::lz10, pack));
    ASSERT_EQ(read(1, 1), 1) << err;
    EXPECT_STREQ(res.compression, "LZ10");
    EXPECT_STREQ(res.section_compression, "LZ11");
    EXPECT_EQ(res.data, res.section_decoded.get());
    EXPECT_EQ(res.decoded_size, pack.size());
    EXPECT_EQ(bytes_at(res.data, res.size), bytes_at(model.data(), model.size()));

    // An empty section is handed back as it is.
    resource_free(&res);
    ASSERT_EQ(read(1, 2), 1) << err;
    EXPECT_EQ(res.size, 0u);
    EXPECT_STREQ(res.section_compression, "none");
}

// A zero-length member is still a success with size 0.
TEST_F(Resource, EmptyMemberIsAValidEmptyResource) {
    tree.put_member("a/0/1", {});
    ASSERT_EQ(read(0, 0), 1) << err;
    EXPECT_EQ(res.size, 0u);
    EXPECT_TRUE(res.raw); // the reader's one-byte allocation
}

TEST_F(Resource, FailuresLeaveTheRecordCleared) {
    struct row {
        const char* name;
        byte_vec member;
        int want_section;
        std::uint32_t section;
        const char* message;
    };
    // Each row gives the member, the section request and the exact stderr line. A broken LZ stream
    // inside a section prints the same message as a broken outer stream.
    const row rows[] = {
        {"bad LZ10", {0x10, 0x05, 0, 0, 0x00}, 0, 0, "[strider] model LZ: truncated token\n"},
        {"not a minipack", pattern(20, 'x'), 1, 0,
         "[strider] model --section requires an AD, GR, BM, MM, PC, PT, PF, PB or CR minipack\n"},
        {"missing section", minipack_build("PC", {{1}}), 1, 1,
         "[strider] model minipack section: field item or geometric hit not found\n"},
        {"bad section LZ", minipack_build("PC", {{0x11, 9, 0, 0}}), 1, 0,
         "[strider] model LZ: truncated token\n"},
    };
    // res is not freed between rows; cleared() after each row shows that a failure leaves nothing
    // to free.
    for (const row& r : rows) {
        tree.put_member("a/0/1", r.member);
        EXPECT_EQ(read(r.want_section, r.section), 0) << r.name;
        EXPECT_EQ(err, r.message) << r.name;
        EXPECT_TRUE(cleared()) << r.name;
    }

    ::testing::internal::CaptureStderr();
    // A member that does not exist fails with the label "texture" and the archive path in the
    // message.
    EXPECT_EQ(read_resource("a/0/9", 0, 0, 0, 0, "texture", &res), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[strider] texture archive: a/0/9: file not found\n");
    EXPECT_TRUE(cleared());
}

// In the rows shown, the model field appears only with an empty prefix, and the two section fields
// appear only when want_section is 1. The prefix is put in front of every other key.
TEST(ResourceLine, PrefixesAndOptionalFields) {
    resource r{};
    // Only the record's two compression names are read from r, so they are set by hand without a
    // read.
    r.compression = "LZ11";
    r.section_compression = "none";
    struct row {
        const char* prefix;
        int want_section;
        const char* line;
    };
    const row rows[] = {
        {"", 1,
         "archive=a/0/9/4 entry=12 subentry=0 model=0 compression=LZ11 section=1 "
         "section_compression=none\n"},
        {"", 0, "archive=a/0/9/4 entry=12 subentry=0 model=0 compression=LZ11\n"},
        {"texture_", 0,
         "texture_archive=a/0/9/4 texture_entry=12 texture_subentry=0 texture_compression=LZ11\n"},
        {"environment_", 1,
         "environment_archive=a/0/9/4 environment_entry=12 environment_subentry=0 "
         "environment_compression=LZ11 environment_section=1 "
         "environment_section_compression=none\n"},
    };
    for (const row& w : rows) {
        ::testing::internal::CaptureStdout();
        print_resource(w.prefix, "a/0/9/4", 12, 0, 0, w.want_section, 1, &r);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), w.line);
    }
}
