/*
 * Tests the GARC archive reader by building archive images with the kr_test writer, sometimes
 * editing planned fields first, then checking either success or the exact error message. The
 * helpers wrap the C handles in unique_ptr and open images from memory through fmemopen. They also
 * check the out-parameter contract: on failure the slots come back null or zero, and on success
 * they are filled and the message is cleared. Boundary tests use sparse files, so archives of
 * several MiB or nearly 2 GiB take little disk. Allocation failures are provoked in a child
 * process whose address space is capped, and stream tests use pipes and fopencookie streams that
 * fail on demand.
 */
#include "formats/garc.h"
#include "formats/limits.h"
#include "tests/support/alloc_limit.h"
#include "tests/support/bytes_out.h"
#include "tests/support/garc_writer.h"
#include "tests/support/temp_dir.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using kr_test::byte_vec;
using kr_test::garc_entry;
using kr_test::garc_image;

// Deleter for garc_handle. unique_ptr calls it only for a non-null pointer, so kr_garc_close runs
// once for each handle it owns.
struct garc_closer {
    void operator()(kr_garc* g) const { kr_garc_close(g); }
};
// Deleter for file_handle. fclose releases the stream and, for fdopen or fopencookie streams,
// whatever sits beneath it.
struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using garc_handle = std::unique_ptr<kr_garc, garc_closer>;
using file_handle = std::unique_ptr<std::FILE, file_closer>;

// An in-memory stream over its own copy of the bytes.
class memory_stream {
  public:
    // Members are initialised in declaration order, so bytes_ has already taken the moved buffer
    // when fmemopen receives bytes_.data(). The stream therefore points at storage this object
    // owns for its whole life.
    explicit memory_stream(byte_vec bytes)
        : bytes_(std::move(bytes)), file_(fmemopen(bytes_.data(), bytes_.size(), "rb")) {}
    // The stream is borrowed, not released. It is null if fmemopen failed.
    std::FILE* get() const { return file_.get(); }

  private:
    // bytes_ is declared before file_, so file_ is closed first on destruction and the stream
    // never outlives its buffer.
    byte_vec bytes_;
    file_handle file_;
};

// An archive opened on an in-memory stream; the archive is closed before the stream.
class memory_archive {
  public:
    explicit memory_archive(byte_vec bytes) : stream_(std::move(bytes)) {
        // The slot starts at a local sentinel and err holds "not written". Afterwards the checks
        // can tell whether kr_garc_open_file actually wrote the pointer and the message.
        kr_garc sentinel{};
        kr_garc* g = &sentinel;
        char err[300] = "not written";
        // The raw int result is kept, and ok() accepts only exactly 1 as success.
        ok_ = kr_garc_open_file(stream_.get(), &g, err, sizeof err);
        message_ = err;
        // Failure must leave the slot null; success must fill it and clear the message.
        slot_ok_ = ok_ ? (g != nullptr && g != &sentinel && message_.empty()) : g == nullptr;
        // Ownership is taken only on success. On failure the slot should be null, and a leftover
        // sentinel must never reach kr_garc_close.
        garc_.reset(ok_ ? g : nullptr);
    }
    bool ok() const { return ok_ == 1; }
    bool slot_ok() const { return slot_ok_; }
    const std::string& message() const { return message_; }
    kr_garc* get() const { return garc_.get(); }

  private:
    // stream_ is declared before garc_, so garc_ is destroyed first. Swapping these two fields
    // would close the FILE while the archive still refers to it.
    memory_stream stream_;
    garc_handle garc_;
    int ok_ = 0;
    bool slot_ok_ = false;
    std::string message_;
};

// What kr_garc_read returned, with its slots checked against the failure contract.
struct read_result {
    bool ok = false;
    byte_vec bytes;
    std::string message;
};

// Every out-parameter is preset to a value the reader would not produce: data points at a local
// byte, size is 12345 and err is "not written". The expectations then prove that kr_garc_read
// overwrote each slot. On success the returned buffer belongs to the caller. It is copied and
// released with std::free. On failure bytes stays empty.
read_result read_member(kr_garc* garc, int entry, int subentry, std::size_t budget) {
    std::uint8_t sentinel = 0;
    std::uint8_t* data = &sentinel;
    std::size_t size = 12345;
    char err[300] = "not written";
    read_result r;
    // A strict comparison with 1, so any other return counts as failure.
    r.ok = kr_garc_read(garc, entry, subentry, budget, &data, &size, err, sizeof err) == 1;
    r.message = err;
    if (r.ok) {
        EXPECT_NE(data, nullptr);
        EXPECT_NE(data, &sentinel);
        EXPECT_EQ(r.message, "");
        // The copy is skipped when the pointer is null or still the sentinel, so a broken contract
        // is reported by the EXPECTs above instead of a bad read.
        if (data != nullptr && data != &sentinel) {
            r.bytes.assign(data, data + size);
            std::free(data);
        }
    } else {
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(size, 0u);
    }
    return r;
}

// Bytes that differ for every (entry, bit) so that a member read from the wrong
// place cannot pass for the right one.
byte_vec pattern(std::uint32_t entry, std::uint32_t bit, std::size_t size) {
    // A xorshift32 stream seeded from entry and bit. The +1 makes the seed for (0, 0) equal to 1
    // rather than 0, because a zero state would produce only zero bytes. Each output byte is the
    // low 8 bits of the state after one step.
    byte_vec out(size);
    std::uint32_t x = entry * 2654435761u + bit * 40503u + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return out;
}

// Entry 0 holds subentries 0 and 2 ("alpha" and an empty member), entry 1 nothing,
// entry 2 one member "xyz". Members are padded to 4 bytes.
std::vector<garc_entry> small_entries() {
    // Each member list follows the set bits of its bitmap in ascending order, so the number of
    // members always equals the number of set bits.
    return {{0b101, {kr_test::bytes_of("alpha"), {}}}, {0, {}}, {1, {kr_test::bytes_of("xyz")}}};
}

// Writes `bytes` and extends the file to `size` without writing the rest (a hole).
void write_sparse(const std::filesystem::path& path, const byte_vec& bytes, std::uintmax_t size) {
    // resize_file extends the file without writing, so large test archives cost almost no disk
    // space.
    kr_test::write_file(path, bytes);
    std::filesystem::resize_file(path, size);
}

// A one-member archive whose member fills the last `length` bytes of a data section
// of `data_size` bytes; the data itself is not in the image (the caller leaves a
// hole in the file or writes it).
garc_image tail_member_archive(std::uint32_t data_size, std::uint32_t length) {
    // The plan is used only for its header and index layout. The data and sizes are then
    // overwritten so the image describes a data section the caller supplies. Example: data_size 16
    // MiB with length 16 MiB gives start 0 and end 16 MiB. The precondition is length <=
    // data_size, otherwise the start wraps around.
    garc_image image = kr_test::garc_plan({{1, {byte_vec(length)}}});
    image.data.clear();
    image.data_size = data_size;
    image.file_size = image.data_offset + data_size;
    // The member ends exactly at data_size, which is also the end of the file.
    image.records[0].members[0] = {data_size - length, data_size, length};
    return image;
}

// Returns only the message, which is empty on success. A successful open is closed at once, so
// callers compare text alone.
std::string open_path_message(const std::filesystem::path& path) {
    kr_garc* g = nullptr;
    char err[300] = "not written";
    if (kr_garc_open(path.c_str(), &g, err, sizeof err)) {
        kr_garc_close(g);
    }
    return err;
}

// Counts the entries of /proc/self/fd, so it works on Linux only. The iterator's own descriptor is
// counted on every call, so differences between two calls are still exact.
std::size_t open_fd_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
}

// Six entries cover an empty bitmap, bit 0 only, 0b101, all 32 bits, bit 31 only and a trailing
// empty entry. That is 0+1+2+32+1+0 = 36 members. Member sizes cycle by (e + bit) % 4. Example:
// entry 2, bit 0 picks 13·0+7 = 7 bytes, and bit 2 picks size 0.
TEST(GarcRoundTrip, EveryMemberReadsBackExactly) {
    const std::vector<std::uint32_t> bitmaps = {0, 1, 0b101, 0xFFFFFFFF, 0x80000000, 0};
    std::vector<garc_entry> entries;
    struct expected_member {
        std::uint32_t entry;
        std::uint32_t bit;
        byte_vec bytes;
    };
    std::vector<expected_member> expected;
    for (std::uint32_t e = 0; e < bitmaps.size(); ++e) {
        garc_entry entry{bitmaps[e], {}};
        for (std::uint32_t bit = 0; bit < 32; ++bit) {
            if ((bitmaps[e] >> bit & 1u) == 0) {
                continue;
            }
            // Sizes 0, 1, odd and a few KiB, depending on the position.
            const std::size_t sizes[] = {0, 1, 13 * bit + 7, 4099};
            byte_vec bytes = pattern(e, bit, sizes[(e + bit) % 4]);
            entry.members.push_back(bytes);
            expected.push_back({e, bit, std::move(bytes)});
        }
        entries.push_back(std::move(entry));
    }

    // Alignment moves each member's planned start. Offsets are checked against data_offset +
    // m.start, so the reader must take positions from FATB rather than assume members are packed.
    for (std::uint32_t alignment : {1u, 4u, 128u}) {
        SCOPED_TRACE(alignment);
        const garc_image image = kr_test::garc_plan(entries, alignment);
        kr_test::temp_dir dir;
        const auto path = dir.write("a/0/1/2", kr_test::garc_bytes(image));

        kr_garc* raw = nullptr;
        char err[300];
        ASSERT_TRUE(kr_garc_open(path.c_str(), &raw, err, sizeof err)) << err;
        garc_handle garc(raw);

        // 36 for these bitmaps. The lookup one past the end must return null.
        ASSERT_EQ(kr_garc_count(garc.get()), expected.size());
        ASSERT_EQ(kr_garc_member_at(garc.get(), expected.size()), nullptr);
        std::size_t i = 0;
        // The member table is expected in entry order and, within an entry, in bit order, which is
        // the same order in which expected was filled.
        for (const auto& record : image.records) {
            for (const auto& m : record.members) {
                const kr_garc_member* got = kr_garc_member_at(garc.get(), i);
                ASSERT_NE(got, nullptr);
                EXPECT_EQ(got->entry, expected[i].entry);
                EXPECT_EQ(got->subentry, expected[i].bit);
                EXPECT_EQ(got->offset, image.data_offset + m.start);
                EXPECT_EQ(got->length, expected[i].bytes.size());
                ++i;
            }
        }

        // Every read seeks from the start, so the order of reads must not matter.
        std::vector<std::size_t> order(expected.size());
        for (std::size_t k = 0; k < order.size(); ++k) {
            order[k] = k;
        }
        // Seeding mt19937 with the alignment gives a fixed but different order for each image.
        // Appending the first index reads one member a second time, after all the others.
        std::shuffle(order.begin(), order.end(), std::mt19937(alignment));
        order.push_back(order.front());
        for (std::size_t k : order) {
            const auto& want = expected[k];
            // The budget is exactly the member's length, the smallest budget that must still
            // succeed.
            const read_result r = read_member(garc.get(), static_cast<int>(want.entry),
                                              static_cast<int>(want.bit), want.bytes.size());
            ASSERT_TRUE(r.ok) << r.message << " entry " << want.entry << " bit " << want.bit;
            EXPECT_EQ(r.bytes, want.bytes) << "entry " << want.entry << " bit " << want.bit;
        }
    }
}

TEST(GarcOpen, SmallestArchiveHasNoMembers) {
    const byte_vec bytes = kr_test::garc_build({});
    // An archive with no entries and no data is 64 bytes. Other cases reject a data offset of 63.
    ASSERT_EQ(bytes.size(), 64u);
    memory_archive a(bytes);
    ASSERT_TRUE(a.ok()) << a.message();
    EXPECT_EQ(kr_garc_count(a.get()), 0u);
    EXPECT_EQ(kr_garc_member_at(a.get(), 0), nullptr);
    // Negative and out-of-range entries and subentries must all give the same not-found error.
    for (auto [entry, subentry] : {std::pair{0, 0}, {1, 0}, {0, 1}, {-1, 0}}) {
        EXPECT_EQ(read_member(a.get(), entry, subentry, 1 << 20).message,
                  "GARC: member does not exist");
    }
}

// mutate edits a planned image before serialisation, and expected is compared with the open
// message.
struct image_case {
    const char* name;
    std::function<void(garc_image&)> mutate;
    const char* expected; // empty when the archive must open
};

// Moves the data (and the file's end) by `delta` bytes after the index grew.
void grow_index(garc_image& img, std::uint32_t delta) {
    // Keeps the header's data offset and file size consistent after the index grows, so only the
    // check under test can fail.
    img.data_offset += delta;
    img.file_size += delta;
}

std::uint32_t fatb_start(const garc_image& img) {
    // FATB follows the 0x1C-byte header and FATO. For small_entries, 3 entries give a FATO of 12 +
    // 12 = 24 bytes, so FATB starts at 0x34.
    return 0x1C + img.fato_size;
}

// Declares `n` FATO entries with the FATO size that goes with them; the offsets
// written stay as planned, so this moves only where FATB is looked for.
void declare_entries(garc_image& img, std::uint32_t n) {
    // The entry count is a 16-bit field, so larger n wrap in the header while fato_size keeps the
    // full value.
    img.entry_count = static_cast<std::uint16_t>(n);
    img.fato_size = 12 + 4 * n;
}

TEST(GarcOpen, ValidatesEveryField) {
    const char* only_v4 = "GARC: only little-endian v4 with four sections is supported";
    const char* sizes = "GARC: inconsistent header sizes";
    const char* nonpacked = "GARC: unsupported/nonpacked FATO record offset";
    const char* excess = "GARC: truncated/excess FATB member records";
    const char* outside = "GARC: member outside data section";
    const char* mismatch = "GARC: allocation table count/size mismatch";
    const char* fimb = "GARC: invalid FIMB section/data offset";

    // Each case changes one field of the small_entries plan. Some cases break two fields and pin
    // which check fires first. "sizes before the index limit" puts the data offset past both the
    // file size and the 8 MiB limit, and still expects the size error.
    const std::vector<image_case> cases = {
        {"as planned", [](garc_image&) {}, ""},
        {"unused header word set", [](garc_image& i) { i.unused = 0xDEADBEEF; }, ""},
        {"FATO padding zero", [](garc_image& i) { i.fato_padding = 0; }, ""},
        {"length below end - start", [](garc_image& i) { i.records[0].members[0].length = 1; }, ""},
        {"end exactly at the data size",
         [](garc_image& i) { i.records[0].members[1].end = i.data_size; }, ""},

        {"magic", [](garc_image& i) { i.magic = "CRAF"; }, "GARC: unrecognized magic"},
        {"magic before version",
         [](garc_image& i) {
             // Both the magic and the version are wrong. The magic error wins, so the magic is
             // checked first.
             i.magic = "GARC";
             i.version = 0x0600;
         },
         "GARC: unrecognized magic"},
        {"big-endian mark", [](garc_image& i) { i.byte_order = 0xFFFE; }, only_v4},
        {"version 0x0600", [](garc_image& i) { i.version = 0x0600; }, only_v4},
        {"header size 0x20", [](garc_image& i) { i.header_size = 0x20; }, only_v4},
        {"five sections", [](garc_image& i) { i.section_count = 5; }, only_v4},
        {"variant before sizes",
         [](garc_image& i) {
             // A wrong section count and a wrong file size together report the version error, so
             // the format check runs before any size check.
             i.section_count = 3;
             i.file_size += 1;
         },
         only_v4},

        {"file size one more", [](garc_image& i) { i.file_size += 1; }, sizes},
        {"file size one less", [](garc_image& i) { i.file_size -= 1; }, sizes},
        {"data offset past the end", [](garc_image& i) { i.data_offset = i.file_size + 4; }, sizes},
        {"data offset 63", [](garc_image& i) { i.data_offset = 63; }, sizes},
        {"sizes before the index limit", [](garc_image& i) { i.data_offset = 0x800004; }, sizes},

        {"FATO magic", [](garc_image& i) { i.fato_magic = "OTAG"; }, "GARC: missing FATO section"},
        {"FATO size not 12 + 4n", [](garc_image& i) { i.fato_size += 4; },
         "GARC: invalid FATO size"},
        {"entry count not matching FATO size", [](garc_image& i) { i.entry_count += 1; },
         "GARC: invalid FATO size"},
        {"FATO larger than the index",
         [](garc_image& i) { declare_entries(i, (i.data_offset - 0x1C) / 4); },
         "GARC: invalid FATO size"},
        {"FATO filling the index",
         [](garc_image& i) { declare_entries(i, (i.data_offset - 0x1C - 12) / 4); },
         "GARC: missing FATB section"},
        {"FATB starting 8 bytes before the data",
         [](garc_image& i) { declare_entries(i, (i.data_offset - 0x1C - 12 - 8) / 4); },
         "GARC: missing FATB section"},
        {"FATB magic", [](garc_image& i) { i.fatb_magic = "BTAG"; }, "GARC: missing FATB section"},
        {"FATB size 11", [](garc_image& i) { i.fatb_size = 11; }, "GARC: invalid FATB size"},
        {"FATB size one past the data offset",
         [](garc_image& i) { i.fatb_size = i.data_offset - fatb_start(i) + 1; },
         "GARC: invalid FATB size"},
        {"FATB size reaching the data offset",
         [](garc_image& i) { i.fatb_size = i.data_offset - fatb_start(i); }, fimb},
        {"member count beyond the FATB room",
         [](garc_image& i) { i.member_count = (i.fatb_size - 12) / 12 + 1; },
         "GARC: member count exceeds bounded index"},

        {"gap before FIMB",
         [](garc_image& i) {
             // garc_layout recomputes the offsets around the 4-byte gap, so all sizes still agree
             // and only FIMB's position after FATB is wrong.
             i.fimb_gap = byte_vec(4);
             kr_test::garc_layout(i);
         },
         fimb},
        {"FIMB magic", [](garc_image& i) { i.fimb_magic = "BMIG"; }, fimb},
        {"FIMB header size 16", [](garc_image& i) { i.fimb_header_size = 16; }, fimb},
        {"data size one less", [](garc_image& i) { i.data_size -= 1; },
         "GARC: data size disagrees with file size"},
        {"trailing byte after the data",
         [](garc_image& i) {
             // The file size is raised to match the extra byte, so the header passes and only the
             // data-size check sees the byte.
             i.trailing = {0};
             i.file_size += 1;
         },
         "GARC: data size disagrees with file size"},

        {"FATO offset skipping ahead", [](garc_image& i) { i.entry_offsets[1] += 4; }, nonpacked},
        {"FATO offsets out of order",
         [](garc_image& i) { std::swap(i.entry_offsets[1], i.entry_offsets[2]); }, nonpacked},
        {"empty bitmap not counted", [](garc_image& i) { i.entry_offsets[2] = i.entry_offsets[1]; },
         nonpacked},
        {"FATO entry past the records",
         [](garc_image& i) {
             // The new FATO offset points just past the last FATB record. One more entry is
             // declared with its matching FATO size, and the data moves by the 4 bytes that entry
             // adds to the index.
             i.entry_offsets.push_back(i.fatb_size - 12);
             declare_entries(i, i.entry_count + 1u);
             grow_index(i, 4);
         },
         nonpacked},
        {"bit without a record", [](garc_image& i) { i.records[2].bitmap = 0b11; }, excess},
        {"member count one below the records", [](garc_image& i) { i.member_count -= 1; }, excess},
        {"end one past the data size",
         [](garc_image& i) { i.records[2].members[0].end = i.data_size + 1; }, outside},
        {"length beyond end - start",
         [](garc_image& i) {
             // One byte beyond end - start is rejected. The accepted case with a smaller length
             // shows that padding inside the range is allowed.
             auto& m = i.records[0].members[0];
             m.length = m.end - m.start + 1;
         },
         outside},
        {"start after end",
         [](garc_image& i) {
             // start lies beyond end, so the member has no valid range inside the data section.
             auto& m = i.records[2].members[0];
             m.start = m.end + 1;
         },
         outside},
        {"one byte of FATB slack",
         [](garc_image& i) {
             // One byte of slack leaves the FATB size unequal to the size its records account for.
             i.fatb_slack = {0};
             kr_test::garc_layout(i);
         },
         mismatch},
        {"member count one above the records",
         [](garc_image& i) {
             // 12 bytes of slack fit exactly one more record, so the raised count passes the bound
             // check. The records still do not match the count.
             i.fatb_slack = byte_vec(12);
             kr_test::garc_layout(i);
             i.member_count += 1;
         },
         mismatch},
    };

    for (const image_case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh plan for each case, so edits never leak from one case into the next.
        garc_image image = kr_test::garc_plan(small_entries());
        c.mutate(image);
        memory_archive a(kr_test::garc_bytes(image));
        // Checks the slot contract for every case, whether or not it fails.
        EXPECT_TRUE(a.slot_ok());
        EXPECT_EQ(a.message(), c.expected);
        EXPECT_EQ(a.ok(), c.expected[0] == '\0');
    }
}

// The 28-byte header is complete only from 28 bytes on. Below that the header is truncated, and
// from there on a cut file disagrees with its declared size.
TEST(GarcOpen, ShortFiles) {
    const byte_vec archive = kr_test::garc_build(small_entries());
    const struct {
        std::size_t length;
        const char* expected;
    } cases[] = {
        {0, "GARC: truncated header"},
        {27, "GARC: truncated header"},
        {28, "GARC: inconsistent header sizes"},
        {archive.size() - 1, "GARC: inconsistent header sizes"},
    };
    kr_test::temp_dir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const auto path =
            dir.write("short", byte_vec(archive.begin(),
                                        archive.begin() + static_cast<std::ptrdiff_t>(c.length)));
        EXPECT_EQ(open_path_message(path), c.expected);
    }
}

TEST(GarcOpen, IndexLimitAtItsBoundary) {
    kr_test::temp_dir dir;
    const struct {
        std::uint32_t data_offset;
        const char* expected;
    } cases[] = {
        // An 8 MiB index is allowed; this one is all zeros past the sections, so
        // the FIMB check is the first to fail.
        {static_cast<std::uint32_t>(kr_garc_index_limit), "GARC: invalid FIMB section/data offset"},
        {static_cast<std::uint32_t>(kr_garc_index_limit) + 1, "GARC: index exceeds 8 MiB limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data_offset);
        garc_image image = kr_test::garc_plan({});
        // With the data offset equal to the file size there is no data, and the whole file is
        // index. The sparse write leaves it zero after the sections.
        image.data_offset = image.file_size = c.data_offset;
        const auto path = dir.path() / "index";
        write_sparse(path, kr_test::garc_bytes(image), c.data_offset);
        EXPECT_EQ(open_path_message(path), c.expected);
    }
}

TEST(GarcOpen, MemberCountLimitAtItsBoundary) {
    // 8192 entries of 32 empty members each: exactly the member limit.
    const std::vector<garc_entry> entries(8192, garc_entry{0xFFFFFFFF, std::vector<byte_vec>(32)});
    garc_image image = kr_test::garc_plan(entries);
    ASSERT_EQ(image.member_count, kr_garc_member_limit);
    {
        memory_archive a(kr_test::garc_bytes(image));
        ASSERT_TRUE(a.ok()) << a.message();
        ASSERT_EQ(kr_garc_count(a.get()), kr_garc_member_limit);
        const kr_garc_member* last = kr_garc_member_at(a.get(), kr_garc_member_limit - 1);
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->entry, 8191u);
        EXPECT_EQ(last->subentry, 31u);
        // A budget of 0 is enough for the last member, which is empty.
        const read_result r = read_member(a.get(), 8191, 31, 0);
        EXPECT_TRUE(r.ok) << r.message;
        EXPECT_TRUE(r.bytes.empty());
    }
    // Room for one more member record, and one more declared.
    image.fatb_slack = byte_vec(12);
    kr_test::garc_layout(image);
    // The records have room, yet the count one over the limit gives the bound error. So the limit
    // is checked before the count is compared with the records.
    image.member_count = kr_garc_member_limit + 1;
    memory_archive a(kr_test::garc_bytes(image));
    EXPECT_EQ(a.message(), "GARC: member count exceeds bounded index");
}

TEST(GarcOpen, FileSizeBelowTwoGiB) {
    kr_test::temp_dir dir;
    const auto path = dir.path() / "big";

    // The largest file accepted, with its member in the last 16 bytes.
    const std::uint32_t largest = 0x7FFFFFFF;
    const byte_vec tail = pattern(7, 7, 16);
    // 84 = 0x1C header + 16-byte FATO + 28-byte FATB (one record) + 12-byte FIMB. The assert
    // confirms the resulting file size.
    const garc_image image = tail_member_archive(largest - 84, 16); // 84: its index
    ASSERT_EQ(image.file_size, largest);
    // A sparse 2 GiB - 1 file. Only the index and the 16 tail bytes are written.
    write_sparse(path, kr_test::garc_bytes(image), largest);
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(largest - 16);
        f.write(reinterpret_cast<const char*>(tail.data()), 16);
        ASSERT_TRUE(f.good());
    }
    kr_garc* raw = nullptr;
    char err[300];
    ASSERT_TRUE(kr_garc_open(path.c_str(), &raw, err, sizeof err)) << err;
    garc_handle garc(raw);
    ASSERT_EQ(kr_garc_count(garc.get()), 1u);
    // The member lies in the last 16 bytes, at 0x7FFFFFEF.
    EXPECT_EQ(kr_garc_member_at(garc.get(), 0)->offset, largest - 16);
    const read_result r = read_member(garc.get(), 0, 0, 16);
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.bytes, tail);
    // Closes the archive before the file is grown below.
    garc.reset();

    // One byte more is 2 GiB, past a signed 32-bit stream position.
    std::filesystem::resize_file(path, std::uintmax_t{largest} + 1);
    EXPECT_EQ(open_path_message(path), "GARC: unsupported file size");
}

// "alpha" is 5 bytes, so budgets 5 and 4 bracket the budget check. bytes_of("") is the empty
// vector expected on failure.
TEST(GarcRead, FindsMembersByEntryAndSubentry) {
    const struct {
        const char* name;
        int entry;
        int subentry;
        std::size_t budget;
        const char* expected; // empty for success
        const char* bytes;
    } cases[] = {
        {"first member", 0, 0, 64, "", "alpha"},
        {"budget equal to the length", 0, 0, 5, "", "alpha"},
        {"budget one below the length", 0, 0, 4, "GARC: member exceeds byte budget", ""},
        {"bit 1 of 0b101", 0, 1, 64, "GARC: member does not exist", ""},
        {"zero-length member", 0, 2, 0, "", ""},
        {"bit 32", 0, 32, 64, "GARC: member does not exist", ""},
        {"negative subentry", 0, -1, 64, "GARC: member does not exist", ""},
        {"empty bitmap", 1, 0, 64, "GARC: member does not exist", ""},
        {"last entry", 2, 0, 3, "", "xyz"},
        {"past the last entry", 3, 0, 64, "GARC: member does not exist", ""},
        {"negative entry", -1, 0, 64, "GARC: member does not exist", ""},
    };
    memory_archive a(kr_test::garc_build(small_entries()));
    ASSERT_TRUE(a.ok()) << a.message();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const read_result r = read_member(a.get(), c.entry, c.subentry, c.budget);
        EXPECT_EQ(r.message, c.expected);
        EXPECT_EQ(r.ok, c.expected[0] == '\0');
        EXPECT_EQ(r.bytes, kr_test::bytes_of(c.bytes));
    }
}

TEST(GarcRead, FileShrinkingAfterOpen) {
    // Members larger than the stream's buffer, so the reads reach the file itself.
    const byte_vec first = pattern(0, 0, 16384);
    const byte_vec second = pattern(1, 0, 16384);
    kr_test::temp_dir dir;
    const auto path = dir.write("shrinks", kr_test::garc_build({{1, {first}}, {1, {second}}}));

    kr_garc* raw = nullptr;
    char err[300];
    ASSERT_TRUE(kr_garc_open(path.c_str(), &raw, err, sizeof err)) << err;
    garc_handle garc(raw);
    const std::uint32_t second_offset = kr_garc_member_at(garc.get(), 1)->offset;
    // Cuts the file 100 bytes into the second member after open. The first member stays whole.
    std::filesystem::resize_file(path, second_offset + 100);

    // The second read fails and the first still succeeds, so each read goes back to the file
    // rather than to anything cached at open.
    EXPECT_EQ(read_member(garc.get(), 1, 0, 1 << 20).message, "GARC: member read failed/truncated");
    const read_result r = read_member(garc.get(), 0, 0, 1 << 20);
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.bytes, first);
}

TEST(GarcRead, OffsetGuardAtTwoGiB) {
    // No file yields such an offset: it is bounded by the file size, itself below
    // 2 GiB. The guard is checked on a member table edited in place.
    memory_archive a(kr_test::garc_build(small_entries()));
    ASSERT_TRUE(a.ok()) << a.message();
    // The member table is public, so one offset is edited in place.
    kr_garc_member& m = a.get()->members[0];
    // 0x80000000 is rejected before any seek. 0x7FFFFFFF passes that guard and then fails as a
    // short read, because the in-memory stream is far smaller.
    m.offset = 0x80000000;
    EXPECT_EQ(read_member(a.get(), 0, 0, 64).message, "GARC: offset exceeds platform seek range");
    m.offset = 0x7FFFFFFF;
    EXPECT_EQ(read_member(a.get(), 0, 0, 64).message, "GARC: member read failed/truncated");
}

TEST(GarcArguments, NullArgumentsAndMessageBuffers) {
    const char* invalid = "GARC: invalid argument";
    memory_archive a(kr_test::garc_build(small_entries()));
    ASSERT_TRUE(a.ok()) << a.message();
    memory_stream stream(kr_test::garc_build(small_entries()));
    char err[300];

    kr_garc sentinel{};
    kr_garc* out = &sentinel;
    // A null stream must also clear the out-slot, which still holds the sentinel.
    EXPECT_FALSE(kr_garc_open_file(nullptr, &out, err, sizeof err));
    EXPECT_STREQ(err, invalid);
    EXPECT_EQ(out, nullptr);
    EXPECT_FALSE(kr_garc_open_file(stream.get(), nullptr, err, sizeof err));
    EXPECT_STREQ(err, invalid);

    out = &sentinel;
    EXPECT_FALSE(kr_garc_open(nullptr, &out, err, sizeof err));
    EXPECT_STREQ(err, invalid);
    EXPECT_EQ(out, nullptr);
    // With a null out-slot the path is refused as an invalid argument, and no open is attempted.
    EXPECT_FALSE(kr_garc_open("/nonexistent", nullptr, err, sizeof err));
    EXPECT_STREQ(err, invalid);

    std::uint8_t byte = 0;
    std::uint8_t* data = &byte;
    std::size_t size = 7;
    EXPECT_FALSE(kr_garc_read(nullptr, 0, 0, 64, &data, &size, err, sizeof err));
    EXPECT_STREQ(err, invalid);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);
    size = 7;
    // Even with data null, size is reset to 0, and with size null, data is reset to null.
    EXPECT_FALSE(kr_garc_read(a.get(), 0, 0, 64, nullptr, &size, err, sizeof err));
    EXPECT_STREQ(err, invalid);
    EXPECT_EQ(size, 0u);
    data = &byte;
    EXPECT_FALSE(kr_garc_read(a.get(), 0, 0, 64, &data, nullptr, err, sizeof err));
    EXPECT_STREQ(err, invalid);
    EXPECT_EQ(data, nullptr);

    EXPECT_EQ(kr_garc_count(nullptr), 0u);
    EXPECT_EQ(kr_garc_member_at(nullptr, 0), nullptr);
    kr_garc_close(nullptr);

    // No buffer, or a zero-sized one: the checks still run and nothing is written.
    EXPECT_FALSE(kr_garc_read(a.get(), 9, 0, 64, &data, &size, nullptr, 0));
    std::memcpy(err, "kept", 5);
    EXPECT_FALSE(kr_garc_read(a.get(), 9, 0, 64, &data, &size, err, 0));
    EXPECT_STREQ(err, "kept");
    // A short buffer holds the start of the message.
    EXPECT_FALSE(kr_garc_read(a.get(), 9, 0, 64, &data, &size, err, 8));
    EXPECT_STREQ(err, "GARC: m");
    // Success clears what a previous failure left.
    EXPECT_TRUE(kr_garc_read(a.get(), 2, 0, 64, &data, &size, err, sizeof err));
    std::free(data);
    EXPECT_STREQ(err, "");
}

// Opening by path holds exactly one descriptor until close. A failed open leaves none behind.
TEST(GarcStreams, PathOpeningOwnsTheStream) {
    kr_test::temp_dir dir;
    const auto good = dir.write("good", kr_test::garc_build(small_entries()));
    garc_image broken = kr_test::garc_plan(small_entries());
    broken.version = 0x0600;
    const auto bad = dir.write("bad", kr_test::garc_bytes(broken));
    char err[300];
    const std::size_t before = open_fd_count();

    kr_garc* g = nullptr;
    ASSERT_TRUE(kr_garc_open(good.c_str(), &g, err, sizeof err)) << err;
    EXPECT_EQ(open_fd_count(), before + 1);
    kr_garc_close(g);
    EXPECT_EQ(open_fd_count(), before);

    EXPECT_FALSE(kr_garc_open(bad.c_str(), &g, err, sizeof err));
    EXPECT_EQ(g, nullptr);
    EXPECT_STREQ(err, "GARC: only little-endian v4 with four sections is supported");
    EXPECT_EQ(open_fd_count(), before);

    // The missing path fails at open time, with its own message.
    EXPECT_FALSE(kr_garc_open((dir.path() / "missing").c_str(), &g, err, sizeof err));
    EXPECT_STREQ(err, "GARC: cannot open archive");
}

// Both a valid and a broken image are tried. Whether open succeeds or fails, the caller's FILE
// must stay open and readable afterwards.
TEST(GarcStreams, BorrowedStreamStaysOpen) {
    garc_image broken = kr_test::garc_plan(small_entries());
    broken.magic = "XXXX";
    for (const byte_vec& bytes :
         {kr_test::garc_build(small_entries()), kr_test::garc_bytes(broken)}) {
        // fwrite leaves the position at the end of the file. The later seek confirms that the
        // stream still works after the reader has used it.
        file_handle f(std::tmpfile());
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f.get()), bytes.size());
        kr_garc* g = nullptr;
        char err[300];
        if (kr_garc_open_file(f.get(), &g, err, sizeof err)) {
            kr_garc_close(g);
        }
        // Still open and usable by its owner.
        ASSERT_EQ(std::fseek(f.get(), 0, SEEK_SET), 0);
        byte_vec head(4);
        ASSERT_EQ(std::fread(head.data(), 1, 4, f.get()), 4u);
        EXPECT_EQ(head, byte_vec(bytes.begin(), bytes.begin() + 4));
    }
}

TEST(GarcStreams, PipeIsNotSeekable) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const byte_vec bytes = kr_test::garc_build(small_entries());
    // The whole archive goes into the pipe before reading. The write end is closed so the reader
    // sees end of file.
    ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fds[1]);
    // file_handle's fclose also closes fds[0].
    file_handle f(fdopen(fds[0], "rb"));
    ASSERT_NE(f, nullptr);
    kr_garc* g = nullptr;
    char err[300];
    EXPECT_FALSE(kr_garc_open_file(f.get(), &g, err, sizeof err));
    EXPECT_STREQ(err, "GARC: stream is not seekable");
}

// A stream over bytes that can refuse to seek back to the start, or stop
// delivering data after a number of bytes, like a failing device.
struct faulty_source {
    // readable caps how many bytes reads deliver, refuse_rewind fails every SEEK_SET, and pos is
    // the current offset.
    byte_vec bytes;
    std::size_t readable = SIZE_MAX;
    bool refuse_rewind = false;
    std::size_t pos = 0;
};

// Returns at most n bytes below min(size, readable), and 0 once the cap is reached, which stdio
// treats as end of file. Example: readable 40, pos 32, n 4096 gives take = 8.
ssize_t faulty_read(void* cookie, char* buf, std::size_t n) {
    auto& s = *static_cast<faulty_source*>(cookie);
    const std::size_t limit = std::min(s.bytes.size(), s.readable);
    const std::size_t take = s.pos < limit ? std::min(n, limit - s.pos) : 0;
    std::copy_n(s.bytes.begin() + static_cast<std::ptrdiff_t>(s.pos), take, buf);
    s.pos += take;
    return static_cast<ssize_t>(take);
}

// Follows the fopencookie seek contract. It stores the new absolute position in *offset and
// returns 0, or returns -1 on error. Any SEEK_SET fails while refuse_rewind is set, and a negative
// target fails too.
int faulty_seek(void* cookie, off64_t* offset, int whence) {
    auto& s = *static_cast<faulty_source*>(cookie);
    if (whence == SEEK_SET && s.refuse_rewind) {
        return -1;
    }
    const off64_t base = whence == SEEK_SET   ? 0
                         : whence == SEEK_CUR ? static_cast<off64_t>(s.pos)
                                              : static_cast<off64_t>(s.bytes.size());
    if (base + *offset < 0) {
        return -1;
    }
    s.pos = static_cast<std::size_t>(base + *offset);
    *offset = base + *offset;
    return 0;
}

TEST(GarcStreams, FailingStreams) {
    const byte_vec bytes = kr_test::garc_build(small_entries());
    const struct {
        const char* name;
        std::size_t readable;
        bool refuse_rewind;
        const char* expected;
    } cases[] = {
        {"healthy", SIZE_MAX, false, ""},
        {"rewind refused", SIZE_MAX, true, "GARC: seek failed"},
        {"data stops inside the index", 40, false, "GARC: truncated index"},
        {"data stops inside the header", 20, false, "GARC: truncated header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        faulty_source source{bytes, c.readable, c.refuse_rewind};
        // There are no write or close callbacks. The source lives on the stack and outlives the
        // stream, which closes at the end of the iteration.
        file_handle f(fopencookie(&source, "rb", {faulty_read, nullptr, faulty_seek, nullptr}));
        ASSERT_NE(f, nullptr);
        kr_garc* g = nullptr;
        char err[300];
        const int ok = kr_garc_open_file(f.get(), &g, err, sizeof err);
        // Takes the slot whatever the result, so a successful open is closed and a failed one
        // leaves null.
        garc_handle garc(g);
        EXPECT_STREQ(err, c.expected);
        EXPECT_EQ(ok, c.expected[0] == '\0');
    }
}

constexpr std::size_t MiB = 1 << 20;

// Allocation failures are reached for real in a child whose address space may grow
// only by `headroom`; `fn` returns 0 when the child saw what it expected.
int in_limited_child(std::size_t headroom, const std::function<int()>& fn) {
    // The result is fn's value as reported by the child, so a nonzero result also covers a child
    // that saw the wrong outcome.
    return kr_test::run_with_allocation_limit(headroom, fn);
}

int open_in_child(const std::filesystem::path& path, std::size_t headroom, const char* expected) {
    // The child prints what it saw to stderr on a mismatch, because only its exit value reaches
    // the parent.
    return in_limited_child(headroom, [&] {
        const std::string message = open_path_message(path);
        if (message != expected) {
            std::fprintf(stderr, "child saw \"%s\"\n", message.c_str());
            return 1;
        }
        return 0;
    });
}

TEST(GarcAllocation, IndexBuffer) {
    kr_test::temp_dir dir;
    garc_image image = kr_test::garc_plan({});
    image.data_offset = image.file_size = static_cast<std::uint32_t>(kr_garc_index_limit);
    const auto path = dir.path() / "index";
    write_sparse(path, kr_test::garc_bytes(image), image.file_size);

    // 2 MiB of headroom cannot hold the 8 MiB index. With 64 MiB the open gets as far as the FIMB
    // check, as in IndexLimitAtItsBoundary.
    EXPECT_EQ(open_in_child(path, 2 * MiB, "GARC: index allocation failed"), 0);
    EXPECT_EQ(open_in_child(path, 64 * MiB, "GARC: invalid FIMB section/data offset"), 0);
}

TEST(GarcAllocation, MemberTable) {
    // FATB declares the largest member count and has room for its records, which are
    // all zeros: a 3 MiB index that asks for a 4 MiB table.
    garc_image image = kr_test::garc_plan({});
    // 12 × 262144 bytes = 3 MiB of zeroed room, exactly one record for each member up to the
    // limit.
    image.fatb_slack = byte_vec(12 * std::size_t{kr_garc_member_limit});
    kr_test::garc_layout(image);
    kr_test::temp_dir dir;
    const auto without_table = dir.write("count0", kr_test::garc_bytes(image));
    image.member_count = kr_garc_member_limit;
    const auto with_table = dir.write("count_max", kr_test::garc_bytes(image));

    const char* mismatch = "GARC: allocation table count/size mismatch";
    // The same index fits in the headroom when no table is needed ...
    EXPECT_EQ(open_in_child(without_table, 5 * MiB, mismatch), 0);
    // ... so here it is the table that does not.
    EXPECT_EQ(open_in_child(with_table, 5 * MiB, "GARC: index allocation failed"), 0);
    EXPECT_EQ(open_in_child(with_table, 64 * MiB, mismatch), 0);
}

TEST(GarcAllocation, MemberBuffer) {
    const std::uint32_t length = 16 * MiB;
    // The member fills the whole 16 MiB data section. The sparse file reads as zeros.
    const garc_image image = tail_member_archive(length, length);
    kr_test::temp_dir dir;
    const auto path = dir.path() / "member";
    write_sparse(path, kr_test::garc_bytes(image), image.file_size);

    const auto read_in_child = [&](std::size_t headroom, const char* expected) {
        return in_limited_child(headroom, [&] {
            kr_garc* g = nullptr;
            // 2 marks a child whose open failed, kept apart from a wrong read result (1).
            if (!kr_garc_open(path.c_str(), &g, nullptr, 0)) {
                return 2;
            }
            std::uint8_t* data = nullptr;
            std::size_t size = 0;
            char err[300];
            const int ok = kr_garc_read(g, 0, 0, length, &data, &size, err, sizeof err);
            // A successful read must return exactly length bytes, all zero, because none of the
            // data was ever written.
            const bool whole =
                ok && size == length &&
                std::all_of(data, data + size, [](std::uint8_t b) { return b == 0; });
            std::free(data);
            kr_garc_close(g);
            if (std::strcmp(err, expected) != 0 || (ok && !whole)) {
                std::fprintf(stderr, "child saw \"%s\"\n", err);
                return 1;
            }
            return 0;
        });
    };
    // 4 MiB of headroom cannot hold the 16 MiB member, and 64 MiB can.
    EXPECT_EQ(read_in_child(4 * MiB, "GARC: member allocation failed"), 0);
    EXPECT_EQ(read_in_child(64 * MiB, ""), 0);
}

} // namespace
