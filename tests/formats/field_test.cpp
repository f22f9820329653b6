/*
 * Tests kr_field_section, which validates a tagged pack and returns a view of one section: its
 * data pointer, byte offset, size and the pack's section count. Packs come from the minipack
 * writer, whose plan exposes the offset table, so each test can mutate a field before serialising.
 * Every failure must clear the view. The test also checks the mapping from result codes to their
 * strings.
 */
#include "formats/field.h"
#include "tests/support/minipack_writer.h"

#include <gtest/gtest.h>

using namespace kr_test;

namespace {

unsigned select(const byte_vec& pack, const char* tag, std::uint16_t index,
                kr_field_section_view* view) {
    return kr_field_section(pack.data(), pack.size(), tag, index, view);
}

bool view_is_clear(const kr_field_section_view& v) {
    // The state every failing call must leave the view in.
    return v.data == nullptr && v.size == 0 && v.offset == 0 && v.count == 0;
}

} // namespace

TEST(FieldSection, SelectsEverySectionAsAViewIntoThePack) {
    std::vector<byte_vec> sections = {bytes_of("header"), {}, bytes_of("a model"), {0, 1, 2}};
    byte_vec pack = minipack_build("GR", sections, 4);
    minipack_image plan = minipack_plan("GR", sections, 4);
    for (std::uint16_t k = 0; k < sections.size(); ++k) {
        kr_field_section_view v{};
        ASSERT_EQ(select(pack, "GR", k, &v), KR_FIELD_OK) << k;
        EXPECT_EQ(v.data, pack.data() + plan.offsets[k]);
        EXPECT_EQ(v.offset, plan.offsets[k]);
        // The offsets table has one more entry than there are sections, so each size is the gap to
        // the next offset.
        EXPECT_EQ(v.size, plan.offsets[k + 1] - plan.offsets[k]);
        EXPECT_EQ(v.count, 4);
        // Alignment padding belongs to the section in front of it.
        ASSERT_GE(v.size, sections[k].size());
        EXPECT_TRUE(std::equal(sections[k].begin(), sections[k].end(), v.data));
    }
}

TEST(FieldSection, EmptySectionAtTheEndOfTheTable) {
    minipack_image p = minipack_plan("ZO", {{}});
    // With one empty section both offsets equal 12, which is the whole pack size. The view points
    // at the end with size 0.
    ASSERT_EQ(p.offsets, (std::vector<std::uint32_t>{12, 12}));
    byte_vec pack = minipack_bytes(p);
    ASSERT_EQ(pack.size(), 12u);
    kr_field_section_view v{};
    ASSERT_EQ(select(pack, "ZO", 0, &v), KR_FIELD_OK);
    EXPECT_EQ(v.size, 0u);
    EXPECT_EQ(v.offset, 12u);
    EXPECT_EQ(v.data, pack.data() + 12);
}

TEST(FieldSection, RejectsBrokenPacksAndClearsTheView) {
    struct row {
        const char* name;
        void (*mutate)(minipack_image&);
        std::uint16_t index;
        unsigned expected;
    };
    const row rows[] = {
        {"127 zero tail bytes", [](minipack_image& p) { p.tail.assign(127, 0); }, 0, KR_FIELD_OK},
        {"128 zero tail bytes", [](minipack_image& p) { p.tail.assign(128, 0); }, 0,
         KR_FIELD_INVALID_STRUCTURE},
        {"nonzero tail byte", [](minipack_image& p) { p.tail = {1}; }, 0,
         KR_FIELD_INVALID_STRUCTURE},
        {"other tag", [](minipack_image& p) { p.tag = "MM"; }, 0, KR_FIELD_INVALID_STRUCTURE},
        {"zero sections", [](minipack_image& p) { p.count = 0; }, 0, KR_FIELD_UNSUPPORTED},
        {"257 sections", [](minipack_image& p) { p.count = 257; }, 0, KR_FIELD_LIMIT},
        {"table longer than the pack", [](minipack_image& p) { p.count = 40; }, 0,
         KR_FIELD_TRUNCATED},
        {"first offset inside the table", [](minipack_image& p) { p.offsets[0] = 15; }, 0,
         KR_FIELD_INVALID_STRUCTURE},
        {"first offset past the end", [](minipack_image& p) { p.offsets[0] = 1000; }, 0,
         KR_FIELD_INVALID_STRUCTURE},
        {"decreasing offset", [](minipack_image& p) { p.offsets[2] = p.offsets[1] - 1; }, 0,
         KR_FIELD_INVALID_STRUCTURE},
        {"last offset past the end", [](minipack_image& p) { p.offsets[2] += 1; }, 0,
         KR_FIELD_INVALID_STRUCTURE},
        {"index past the last section", [](minipack_image&) {}, 2, KR_FIELD_NOT_FOUND},
        // Structure is judged before a missing section is reported.
        {"index past the end of a broken pack",
         [](minipack_image& p) { p.offsets[2] = p.offsets[1] - 1; }, 5, KR_FIELD_INVALID_STRUCTURE},
    };
    for (const row& r : rows) {
        // Every row mutates the same valid two-section plan, so only the mutated field differs.
        minipack_image p = minipack_plan("GR", {bytes_of("first"), bytes_of("second")});
        r.mutate(p);
        byte_vec pack = minipack_bytes(p);
        // The view starts with nonzero fields so a failure can be seen clearing it.
        kr_field_section_view v{pack.data(), 1, 1, 1};
        // Up to 127 zero bytes after the last section are accepted. 128 zero bytes, or any nonzero
        // byte, are rejected. Index 2 fails as not found because only indexes 0 and 1 exist.
        EXPECT_EQ(select(pack, "GR", r.index, &v), r.expected) << r.name;
        if (r.expected != KR_FIELD_OK) {
            EXPECT_TRUE(view_is_clear(v)) << r.name;
        }
    }
}

TEST(FieldSection, BoundaryCountsAndSizes) {
    std::vector<byte_vec> many(256, byte_vec{7});
    byte_vec pack = minipack_build("AD", many);
    kr_field_section_view v{};
    // 256 sections is the largest count accepted, and index 255 is the last of them.
    ASSERT_EQ(select(pack, "AD", 255, &v), KR_FIELD_OK);
    EXPECT_EQ(v.count, 256);
    EXPECT_EQ(v.size, 1u);

    byte_vec three = {'G', 'R', 1};
    // Three and four bytes are both too short to hold the header and offset table, so each call
    // reports truncation.
    EXPECT_EQ(select(three, "GR", 0, &v), KR_FIELD_TRUNCATED);
    byte_vec header_only = {'G', 'R', 1, 0};
    EXPECT_EQ(select(header_only, "GR", 0, &v), KR_FIELD_TRUNCATED);

    // Above 64 MiB nothing is read; the size alone decides.
    byte_vec tiny = minipack_build("GR", {{1}});
    // 0x4000001 is one byte over 64 MiB; the limit is reported from the size alone, before the
    // small buffer is read.
    EXPECT_EQ(kr_field_section(tiny.data(), 0x4000001, "GR", 0, &v), KR_FIELD_LIMIT);
}

TEST(FieldSection, NullArguments) {
    byte_vec pack = minipack_build("GR", {{1}});
    kr_field_section_view v{pack.data(), 1, 1, 1};
    // With no view to clear, a null view only returns the error code.
    EXPECT_EQ(kr_field_section(pack.data(), pack.size(), "GR", 0, nullptr),
              KR_FIELD_INVALID_ARGUMENT);
    EXPECT_EQ(kr_field_section(nullptr, pack.size(), "GR", 0, &v), KR_FIELD_INVALID_ARGUMENT);
    EXPECT_TRUE(view_is_clear(v));
    v = {pack.data(), 1, 1, 1};
    EXPECT_EQ(kr_field_section(pack.data(), pack.size(), nullptr, 0, &v),
              KR_FIELD_INVALID_ARGUMENT);
    EXPECT_TRUE(view_is_clear(v));
}

TEST(FieldSection, ResultStrings) {
    const std::pair<unsigned, const char*> rows[] = {
        {0, "ok"},
        {1, "invalid field argument"},
        {2, "truncated field resource"},
        {3, "invalid field structure"},
        {4, "unsupported field layout"},
        {5, "field resource limit exceeded"},
        {6, "out of memory"},
        {7, "field item or geometric hit not found"},
        {8, "unknown field result"},
        {0xFFFFFFFF, "unknown field result"},
    };
    for (auto [code, text] : rows) {
        // Codes 0 to 7 each have their own text, and every other code, including 8 and 0xFFFFFFFF,
        // maps to the same unknown text.
        EXPECT_STREQ(kr_field_result_string(code), text) << code;
    }
}
