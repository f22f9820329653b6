// Resource reading as strider shows it: the resource line of a model that was
// read, and the one tagged line of each way reading can fail, budgets included.
#include "tests/support/bch_writer.h"
#include "tests/support/lz_writer.h"
#include "tests/support/minipack_writer.h"
#include "tests/support/process.h"
#include "tests/support/romfs_writer.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace kr_test;

namespace {

constexpr std::size_t budget = 0x4000000; // 64 MiB for a resource, all layers together

// Bytes that are no BCH model stop right after reading, which shows that reading
// itself succeeded.
const char* const read_not_bch = "[strider] --triangle-list requires BCH input.\n";

process_result run_model(const romfs_tree& tree, const std::vector<std::string>& extra) {
    const std::string strider = program_path("strider");
    std::vector<std::string> argv = {strider,     "--romfs",   tree.root_str(),
                                     "--archive", "a/0/1",     "--entry",
                                     "0",         "--inspect", "--triangle-list"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run_process(strider, argv, {"", {"SDL_VIDEODRIVER=offscreen"}});
}

void expect_failure(const process_result& r, const std::string& message) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, message);
}

// A model that decodes: the report starts with its resource line.
void expect_read(const process_result& r, const std::string& line) {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.substr(0, line.size()), line);
    EXPECT_NE(r.out.find("\nname=\"tiny\""), std::string::npos);
    EXPECT_EQ(r.err, "");
}

byte_vec tiny_model() {
    bch_model_desc model;
    model.name = "tiny";
    model.meshes = {bch_triangle_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2})};
    return bch_build({model});
}

byte_vec bch_like(std::size_t n) {
    byte_vec v = bytes_of(std::string("BCH\0", 4));
    for (std::size_t i = v.size(); i < n; ++i) {
        v.push_back(static_cast<std::uint8_t>(i * 13 >> 3));
    }
    return v;
}

// An LZ11 stream that declares `size` bytes but holds a single literal, so the
// budget check decides before any real decoding (its length never depends on size).
byte_vec lz11_declaring(std::uint32_t size) {
    return lz_stream(lz_kind::lz11, size, true).literal(0x41).finish();
}

// An LZ11 stream of `prefix` followed by zeros up to `total` bytes: the prefix as
// literals, one zero literal, then references to the byte before. Built token by
// token, so a 64 MiB stream costs nothing to make.
byte_vec zero_padded_lz11(const byte_vec& prefix, std::size_t total) {
    lz_stream s(lz_kind::lz11, static_cast<std::uint32_t>(total), true);
    s.literals(prefix).literal(0);
    std::size_t left = total - prefix.size() - 1;
    while (left >= 3) {
        std::size_t n = std::min<std::size_t>(left, 65808);
        if (left - n > 0 && left - n < 3) {
            n -= 3; // leave a remainder that a reference can still carry
        }
        s.ref(static_cast<std::uint32_t>(n), 1);
        left -= n;
    }
    for (; left > 0; --left) {
        s.literal(0);
    }
    return s.finish();
}

// A "BM" pack whose section 0 is `first` and section 1 zero filler, compressed, such
// that the stored stream plus the decompressed pack make exactly `total` bytes. The
// stream's length barely moves with the pack's size, so a few rounds settle it.
byte_vec pack_filling(std::size_t total, const byte_vec& first, std::size_t* pack_size) {
    minipack_image plan = minipack_plan("BM", {first, {}});
    plan.offsets[2] = 0; // patched per round
    std::size_t stored = 0;
    for (int round = 0; round < 8; ++round) {
        std::size_t size = total - stored;
        plan.offsets[2] = static_cast<std::uint32_t>(size);
        byte_vec head = minipack_bytes(plan);
        byte_vec packed = zero_padded_lz11(head, size);
        if (packed.size() == stored) {
            *pack_size = size;
            return packed;
        }
        stored = packed.size();
    }
    ADD_FAILURE() << "compressed size did not settle";
    return {};
}

} // namespace

TEST(StriderResource, ResourceLines) {
    romfs_tree tree;
    const byte_vec model = tiny_model();
    tree.put_member("a/0/1", model);
    expect_read(run_model(tree, {}), "archive=a/0/1 entry=0 subentry=0 model=0 compression=none\n");

    tree.put_member("a/0/1", lz_compress(lz_kind::lz10, model));
    expect_read(run_model(tree, {}), "archive=a/0/1 entry=0 subentry=0 model=0 compression=LZ10\n");
    tree.put_member("a/0/1", lz_compress(lz_kind::lz11, model));
    expect_read(run_model(tree, {}), "archive=a/0/1 entry=0 subentry=0 model=0 compression=LZ11\n");

    // Entry 3 holds subentries 0 and 2; the second of two models is asked for.
    bch_model_desc other;
    other.name = "other";
    other.meshes = {bch_triangle_mesh({{0, 0, 0}}, {0, 0, 0})};
    bch_model_desc tiny;
    tiny.name = "tiny";
    tiny.meshes = {bch_triangle_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2})};
    tree.put_garc("a/0/1",
                  {{1, {{1}}}, {0, {}}, {1, {{2}}}, {0b101, {{3}, bch_build({other, tiny})}}});
    std::vector<std::string> pick = {"--entry", "3", "--subentry", "2", "--model", "1"};
    expect_read(run_model(tree, pick),
                "archive=a/0/1 entry=3 subentry=2 model=1 compression=none\n");

    tree.put_member("a/0/1", minipack_build("AD", {model, bytes_of("more")}));
    expect_read(run_model(tree, {"--section", "0"}),
                "archive=a/0/1 entry=0 subentry=0 model=0 compression=none section=0 "
                "section_compression=none\n");
}

TEST(StriderResource, CompressedSectionInsideACompressedPack) {
    romfs_tree tree;
    byte_vec pack = minipack_build(
        "GR", {bytes_of("grid"), lz_compress(lz_kind::lz10, tiny_model()), bytes_of("collision")});
    tree.put_member("a/0/1", lz_compress(lz_kind::lz11, pack));
    // Only the section, decompressed, is the model.
    expect_read(run_model(tree, {"--section", "1"}),
                "archive=a/0/1 entry=0 subentry=0 model=0 compression=LZ11 section=1 "
                "section_compression=LZ10\n");
}

TEST(StriderResource, ModelBytesThatAreNoModel) {
    romfs_tree tree;
    tree.put_member("a/0/1", lz_compress(lz_kind::lz11, bch_like(4000)));
    expect_failure(run_model(tree, {}),
                   "[strider] BCH model: unsupported BCH version or static geometry feature\n");
    tree.put_member("a/0/1", bytes_of("plain model bytes"));
    expect_failure(run_model(tree, {}), read_not_bch);
}

TEST(StriderResource, ReadingFailures) {
    romfs_tree tree;
    expect_failure(run_model(tree, {}), "[strider] model archive: a/0/1: file not found\n");

    std::filesystem::create_directories(tree.root() / "a/0/1");
    expect_failure(run_model(tree, {}), "[strider] model archive: a/0/1: file not found\n");
    std::filesystem::remove(tree.root() / "a/0/1");

    tree.put("a/0/1", bytes_of(std::string(100, 'G')));
    expect_failure(run_model(tree, {}), "[strider] model archive: GARC: unrecognized magic\n");

    tree.put_member("a/0/1", {1, 2, 3});
    expect_failure(run_model(tree, {"--subentry", "1"}),
                   "[strider] model member: GARC: member does not exist\n");

    // A first byte of 0x10 claims LZ10; a reference before any output is no stream.
    tree.put_member("a/0/1", {0x10, 0x04, 0x00, 0x00, 0x80, 0x00, 0x00});
    expect_failure(run_model(tree, {}), "[strider] model LZ: backreference precedes output\n");
}

TEST(StriderResource, SectionFailures) {
    romfs_tree tree;
    const std::string magic =
        "[strider] model --section requires an AD, GR, BM, MM, PC, PT, PF, PB or CR minipack\n";

    tree.put_member("a/0/1", bytes_of("ZO is no model pack"));
    expect_failure(run_model(tree, {"--section", "0"}), magic);
    expect_failure(run_model(tree, {}), read_not_bch);

    tree.put_member("a/0/1", {});
    expect_failure(run_model(tree, {"--section", "0"}), magic);
    expect_failure(run_model(tree, {}), read_not_bch);

    tree.put_member("a/0/1", minipack_build("PT", {{1}, {2}}));
    expect_failure(run_model(tree, {"--section", "2"}),
                   "[strider] model minipack section: field item or geometric hit not found\n");

    minipack_image broken = minipack_plan("CR", {{1}, {2}});
    broken.tail = {0, 0, 7};
    tree.put_member("a/0/1", minipack_bytes(broken));
    expect_failure(run_model(tree, {"--section", "0"}),
                   "[strider] model minipack section: invalid field structure\n");

    tree.put_member("a/0/1", minipack_build("PF", {{0x11, 0x08, 0, 0, 0x00, 'a'}}));
    expect_failure(run_model(tree, {"--section", "0"}), "[strider] model LZ: truncated token\n");
}

TEST(StriderResource, StoredMemberBudget) {
    romfs_tree tree;
    byte_vec full = tiny_model();
    full.resize(budget, 0); // sections say where the model ends; the rest is padding
    tree.put_member("a/0/1", full);
    expect_read(run_model(tree, {}), "archive=a/0/1 entry=0 subentry=0 model=0 compression=none\n");
    tree.put_member("a/0/1", byte_vec(budget + 1, 0));
    expect_failure(run_model(tree, {}),
                   "[strider] model member: GARC: member exceeds byte budget\n");
}

TEST(StriderResource, DecompressedMemberBudget) {
    romfs_tree tree;
    // Without a section the whole budget is the member's output cap...
    tree.put_member("a/0/1", lz11_declaring(budget + 1));
    expect_failure(run_model(tree, {}), "[strider] model LZ: output exceeds byte budget\n");
    tree.put_member("a/0/1", lz11_declaring(budget));
    expect_failure(run_model(tree, {}), "[strider] model LZ: truncated token\n");

    // ...with one, the stored member's own size comes off it first.
    const std::size_t stored = lz11_declaring(1).size();
    tree.put_member("a/0/1", lz11_declaring(static_cast<std::uint32_t>(budget - stored + 1)));
    expect_failure(run_model(tree, {"--section", "0"}),
                   "[strider] model LZ: output exceeds byte budget\n");
    tree.put_member("a/0/1", lz11_declaring(static_cast<std::uint32_t>(budget - stored)));
    expect_failure(run_model(tree, {"--section", "0"}), "[strider] model LZ: truncated token\n");

    // A compressed member that already fills the budget leaves nothing to decode into.
    byte_vec full = lz11_declaring(16);
    full.resize(budget, 0);
    tree.put_member("a/0/1", full);
    expect_failure(run_model(tree, {"--section", "0"}),
                   "[strider] model aggregate model input budget exceeded\n");
}

TEST(StriderResource, DecompressedSectionBudget) {
    romfs_tree tree;
    std::size_t pack_size = 0;

    // Stored plus decompressed member fill the budget exactly: a compressed section
    // has no room left at all.
    byte_vec packed = pack_filling(budget, lz_compress(lz_kind::lz11, byte_vec{1}), &pack_size);
    ASSERT_EQ(packed.size() + pack_size, budget);
    tree.put_member("a/0/1", packed);
    expect_failure(run_model(tree, {"--section", "0"}),
                   "[strider] model aggregate model input budget exceeded\n");

    // One byte short of it: a section of one byte fits, one of two does not.
    const byte_vec one = lz_stream(lz_kind::lz11, 1).literal('B').finish();
    const byte_vec two = lz_stream(lz_kind::lz11, 2).literal('B').literal('C').finish();
    byte_vec fits = pack_filling(budget - 1, one, &pack_size);
    ASSERT_EQ(fits.size() + pack_size, budget - 1);
    tree.put_member("a/0/1", fits);
    expect_failure(run_model(tree, {"--section", "0"}), read_not_bch);

    byte_vec too_big = pack_filling(budget - 1, two, &pack_size);
    ASSERT_EQ(too_big.size() + pack_size, budget - 1);
    tree.put_member("a/0/1", too_big);
    expect_failure(run_model(tree, {"--section", "0"}),
                   "[strider] model LZ: output exceeds byte budget\n");
}
