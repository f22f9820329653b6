/*
 * Checks the BCH texture reader by building files in memory with the writer helpers, opening them
 * with kr_bch_open or kr_bch_open_mixed through open(), and comparing each listed texture's
 * fields, status and decoded pixels with the descriptions and with kr_texture_decode_payload run
 * on the same payload. Per-texture problems are tabled as status_case rows, where only the changed
 * texture fails while the file and its other texture stay usable. Whole-file problems are
 * broken_case rows that change the descriptions, the planned image or the final bytes and name the
 * result of each opener. The last tests cover null and out-of-range arguments, result mapping and
 * messages, and out-of-memory results under an allocation limit.
 */
#include "formats/bch_model.h"
#include "formats/bch_texture.h"
#include "tests/support/alloc_limit.h"
#include "tests/support/bch_texture_writer.h"
#include "tests/support/texture_writer.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <utility>

using namespace kr_test;

namespace {

using bch_ptr = std::unique_ptr<kr_bch, decltype(&kr_bch_close)>;

// An empty owner whose deleter is kr_bch_close; open() resets it, so passing the same owner to
// open() again closes the handle it held before.
bch_ptr no_bch() {
    return bch_ptr(nullptr, kr_bch_close);
}

// Opens with either opener. The slot starts out non-null, so a failed open is
// seen to clear it.
int open(const byte_vec& file, bool mixed, bch_ptr& out) {
    // The placeholder's address is never dereferenced: it only makes the slot non-null before the
    // call, so an opener that returns an error without writing the slot is caught by the
    // expectation below.
    int placeholder = 0;
    auto* slot = reinterpret_cast<kr_bch*>(&placeholder);
    const int rc = mixed ? kr_bch_open_mixed(file.data(), file.size(), &slot)
                         : kr_bch_open(file.data(), file.size(), &slot);
    if (rc == kr_bch_ok) {
        EXPECT_NE(slot, nullptr);
    } else {
        EXPECT_EQ(slot, nullptr) << "a failed open leaves the slot null";
        // Cleared even if the expectation above failed, so the owner never adopts the placeholder
        // address and later hands it to kr_bch_close.
        slot = nullptr;
    }
    // Resetting closes whatever handle the owner held before; after a refused open the owner is
    // left empty.
    out.reset(slot);
    return rc;
}

// Sets only name, format and sides; payload, mipmap levels, lists and every other field keep the
// defaults of bch_texture_desc.
bch_texture_desc texture(std::string name, std::uint32_t format, std::uint32_t width,
                         std::uint32_t height) {
    bch_texture_desc t;
    t.name = std::move(name);
    t.format = format;
    t.width = width;
    t.height = height;
    return t;
}

// A texture whose payload is a real picture, so decoding it shows where it came from.
bch_texture_desc picture(std::string name, std::uint32_t format, std::uint32_t width,
                         std::uint32_t height, std::uint32_t seed) {
    bch_texture_desc t = texture(std::move(name), format, width, height);
    // Each picture in this file gets its own seed, 1 to 4, so textures of the same size and format
    // still decode to different pixels.
    t.payload = texture_payload(format, width, height, sample_image(width, height, seed));
    return t;
}

// Names come as a pointer plus a length, so exactly `length` bytes are copied and no terminator is
// read.
std::string text(const char* p, std::uint32_t length) {
    return std::string(p, length);
}

// What the texture decoder makes of the same payload on its own.
std::vector<std::uint8_t> direct_decode(const bch_texture_desc& t) {
    kr_texture out;
    EXPECT_EQ(kr_texture_decode_payload(t.payload->data(), t.payload->size(), t.width, t.height,
                                        t.width, t.height, t.format, &out),
              kr_texture_ok);
    return out.pixels;
}

// Whole commands that change nothing (a zero byte mask), `words` words of them.
std::vector<std::uint32_t> filler(std::size_t words) {
    pica_commands c;
    // Whole commands are appended until there are at least `words` words, so a count that whole
    // commands cannot hit exactly comes out larger; the counts used below are even.
    while (c.words.size() < words) {
        c.put(0x0E0, 0, 0);
    }
    return c.words;
}

// One write of `params` to `reg` with byte mask `mask`; the default 0xF writes all four bytes.
// With `consecutive` the parameters go to successive registers, which the rows below rely on: two
// parameters from 0x3FE end at 0x3FF and are accepted, two from 0x3FF reach 0x400 and are invalid.
std::vector<std::uint32_t> command(std::uint32_t reg, std::vector<std::uint32_t> params,
                                   std::uint32_t mask = 0xF, bool consecutive = false) {
    pica_commands c;
    c.put(reg, params, mask, consecutive);
    return c.words;
}

// Builds a file holding only two textures, grass as a 64 x 64 ETC1 with default mipmap levels and
// rock as a 32 x 16 ETC1A4 with 3 levels, then checks each listed field against its description
// and the writer's marks and each decode against the standalone decoder.
TEST(BchTexture, ListsAndDecodesATextureOnlyFile) {
    const bch_texture_desc grass = picture("grass", bch_etc1, 64, 64, 1);
    bch_texture_desc rock = picture("rock", bch_etc1a4, 32, 16, 2);
    rock.mipmap_levels = 3;
    // With no models the plan holds no model content; bch_add_textures returns marks that include
    // each texture's object offset in the content section and payload offset in the data section.
    bch_image image = bch_plan({});
    const bch_texture_marks marks = bch_add_textures(image, {grass, rock});
    const byte_vec file = bch_bytes(image);

    bch_ptr bch = no_bch();
    ASSERT_EQ(open(file, false, bch), kr_bch_ok);
    ASSERT_EQ(kr_bch_texture_count(bch.get()), 2u);
    const bch_texture_desc* descs[] = {&grass, &rock};
    for (std::uint32_t i = 0; i < 2; ++i) {
        const bch_texture_desc& d = *descs[i];
        SCOPED_TRACE(d.name);
        const kr_bch_texture_info* t = kr_bch_texture(bch.get(), i);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(text(t->name, t->name_length), d.name);
        EXPECT_EQ(text(t->dictionary_name, t->dictionary_name_length), d.name);
        // Both name pointers must lie inside the file bytes, so names are read in place and the
        // caller's buffer has to outlive the handle.
        const auto* bytes = reinterpret_cast<const char*>(file.data());
        EXPECT_TRUE(t->name >= bytes && t->name < bytes + file.size());
        EXPECT_TRUE(t->dictionary_name >= bytes && t->dictionary_name < bytes + file.size());
        // Reported offsets are absolute in the file: the section's start plus the writer's offset
        // relative to that section.
        EXPECT_EQ(t->object_offset,
                  bch_section_offset(image, bch_content) + marks.textures[i].object);
        // The format word holds the format in its low bits and the level count from bit 8; for
        // rock that is bch_etc1a4 | 3 << 8.
        EXPECT_EQ(t->format_word, d.format | d.mipmap_levels << 8);
        EXPECT_EQ(t->width, d.width);
        EXPECT_EQ(t->height, d.height);
        EXPECT_EQ(t->format, d.format);
        EXPECT_EQ(t->mipmap_levels, d.mipmap_levels);
        EXPECT_EQ(t->payload_offset,
                  bch_section_offset(image, bch_data) + marks.textures[i].payload);
        EXPECT_EQ(t->payload_size, d.payload->size());
        EXPECT_EQ(t->status, static_cast<std::uint32_t>(kr_bch_ok));

        kr_texture decoded;
        ASSERT_EQ(kr_bch_decode_texture(bch.get(), i, &decoded), kr_bch_ok);
        EXPECT_EQ(decoded.width, d.width);
        EXPECT_EQ(decoded.height, d.height);
        EXPECT_EQ(decoded.format, d.format);
        // Decoded pixels take 4 bytes each: 64 * 64 * 4 = 16384 bytes for grass and 32 * 16 * 4 =
        // 2048 for rock.
        EXPECT_EQ(decoded.pixels.size(), std::size_t{d.width} * d.height * 4);
        EXPECT_EQ(decoded.pixels, direct_decode(d));
    }
}

// Runs an RGB565 texture through both openers, first in a texture-only file and then in a file
// that also holds a model.
TEST(BchTexture, PlainOpenerDecodesEtc1OnlyAndRefusesOtherContent) {
    const bch_texture_desc tile = picture("tile", bch_rgb565, 64, 64, 3);
    const byte_vec texture_only = bch_texture_file({tile});
    for (bool mixed : {false, true}) {
        SCOPED_TRACE(mixed ? "mixed" : "plain");
        bch_ptr bch = no_bch();
        ASSERT_EQ(open(texture_only, mixed, bch), kr_bch_ok);
        // The plain opener still opens a texture-only file holding RGB565 but marks that texture
        // unsupported; only the mixed opener decodes it.
        const int expected = mixed ? kr_bch_ok : kr_bch_unsupported;
        EXPECT_EQ(kr_bch_texture(bch.get(), 0)->status, static_cast<std::uint32_t>(expected));
        kr_texture decoded;
        EXPECT_EQ(kr_bch_decode_texture(bch.get(), 0, &decoded), expected);
        // A refused decode leaves the pixels empty.
        EXPECT_EQ(decoded.pixels, mixed ? direct_decode(tile) : std::vector<std::uint8_t>{});
    }

    // A model file with embedded textures: it stays a valid model file.
    bch_model_desc model;
    // A single triangle mesh; decoding it with kr_bch_model_decode shows that the added textures
    // leave the model readable.
    model.meshes = {bch_triangle_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2})};
    bch_image image = bch_plan({model});
    const bch_texture_desc skin = picture("skin", bch_etc1, 16, 16, 4);
    bch_add_textures(image, {skin, tile});
    const byte_vec with_model = bch_bytes(image);
    kr_bch_model m;
    EXPECT_EQ(kr_bch_model_decode(with_model.data(), with_model.size(), 0, &m), kr_bch_model_ok);

    bch_ptr bch = no_bch();
    // The plain opener refuses the whole file once it holds model content; that refused open
    // empties bch, and the mixed open then fills it again.
    EXPECT_EQ(open(with_model, false, bch), kr_bch_unsupported);
    ASSERT_EQ(open(with_model, true, bch), kr_bch_ok);
    ASSERT_EQ(kr_bch_texture_count(bch.get()), 2u);
    // Both names are 4 characters, so the first 4 bytes cover them; textures are listed in the
    // order they were added.
    EXPECT_EQ(text(kr_bch_texture(bch.get(), 0)->name, 4), "skin");
    EXPECT_EQ(text(kr_bch_texture(bch.get(), 1)->name, 4), "tile");
    const bch_texture_desc* descs[] = {&skin, &tile};
    for (std::uint32_t i = 0; i < 2; ++i) {
        kr_texture decoded;
        ASSERT_EQ(kr_bch_decode_texture(bch.get(), i, &decoded), kr_bch_ok);
        EXPECT_EQ(decoded.pixels, direct_decode(*descs[i]));
    }
}

// Problems of one texture become its status; the file and its other textures
// stay usable.
struct status_case {
    const char* name;
    // An empty function leaves texture 0 as built: a 64 x 64 ETC1.
    std::function<void(bch_texture_desc&)> change;
    // Chooses kr_bch_open_mixed instead of kr_bch_open.
    bool mixed;
    // Expected both as texture 0's status and as the result of decoding it; the file itself must
    // still open with kr_bch_ok.
    int status;
};

// Each of these helpers returns a change for status_case.change that sets the sides, the mipmap
// level count or the format number of the texture.
std::function<void(bch_texture_desc&)> sides(std::uint32_t width, std::uint32_t height) {
    return [=](bch_texture_desc& t) {
        t.width = width;
        t.height = height;
    };
}

std::function<void(bch_texture_desc&)> levels(std::uint32_t count) {
    return [=](bch_texture_desc& t) { t.mipmap_levels = count; };
}

std::function<void(bch_texture_desc&)> format(std::uint32_t number) {
    return [=](bch_texture_desc& t) { t.format = number; };
}

// Edits only list k, counted from 0, leaving the texture's other command lists as the writer makes
// them.
std::function<void(bch_texture_desc&)> in_list(std::uint32_t k,
                                               std::function<void(bch_texture_list_desc&)> f) {
    return [=](bch_texture_desc& t) { f(t.lists[k]); };
}

// Applies the same edit to every command list of the texture.
std::function<void(bch_texture_desc&)> in_lists(std::function<void(bch_texture_list_desc&)> f) {
    return [=](bch_texture_desc& t) {
        for (bch_texture_list_desc& l : t.lists) {
            f(l);
        }
    };
}

// The rows pin the accepted sides: 8, 64 and 4096 pass, 4 and 24 are unsupported, 4097 and 8192
// exceed the limit, and 0 is invalid even beside a height of 5000, so the zero check comes before
// the limit check. 13 mipmap levels pass while 0 and 14 are unsupported. Writes to other registers
// in any list are refused unless their byte mask is zero.
TEST(BchTexture, TextureStatus) {
    // Format support differs by opener: plain accepts ETC1 and ETC1A4, mixed also RGB565, L4 and
    // RGBA8, while format 14 and a width of 24 stay unsupported in both. A format word that names
    // another format, or has bits set in its upper two bytes, is unsupported.
    const status_case cases[] = {
        {"64 x 64 ETC1", {}, false, kr_bch_ok},
        {"sides of 8", sides(8, 8), false, kr_bch_ok},
        {"width 4096", sides(4096, 8), false, kr_bch_ok},
        {"height 4096", sides(8, 4096), false, kr_bch_ok},
        {"width 4", sides(4, 8), false, kr_bch_unsupported},
        {"height 4", sides(8, 4), false, kr_bch_unsupported},
        {"width 24", sides(24, 64), false, kr_bch_unsupported},
        {"height 24", sides(64, 24), false, kr_bch_unsupported},
        {"width 4097", sides(4097, 8), false, kr_bch_limit},
        {"height 4097", sides(8, 4097), false, kr_bch_limit},
        {"width 8192", sides(8192, 8), false, kr_bch_limit},
        {"width 0", sides(0, 64), false, kr_bch_invalid},
        {"zero width before the limit", sides(0, 5000), false, kr_bch_invalid},
        {"height 0", sides(64, 0), false, kr_bch_invalid},
        {"no mipmap level", levels(0), false, kr_bch_unsupported},
        {"13 mipmap levels", levels(13), false, kr_bch_ok},
        {"14 mipmap levels", levels(14), false, kr_bch_unsupported},
        {"format word names ETC1A4", [](auto& t) { t.format_word = bch_etc1a4 | 1 << 8; }, false,
         kr_bch_unsupported},
        {"format word bytes 2..3 set", [](auto& t) { t.format_word = bch_etc1 | 1 << 8 | 1 << 16; },
         false, kr_bch_unsupported},
        {"another register in list 0", in_list(0, [](auto& l) { l.before = command(0x083, {0}); }),
         false, kr_bch_unsupported},
        {"another register in list 2", in_list(2, [](auto& l) { l.before = command(0x080, {1}); }),
         false, kr_bch_unsupported},
        {"unit 0's dimensions in list 1",
         in_list(1, [](auto& l) { l.before = command(0x082, {0x400040}); }), false,
         kr_bch_unsupported},
        {"a zero-mask write to another register",
         in_list(0, [](auto& l) { l.before = command(0x083, {5}, 0); }), false, kr_bch_ok},
        {"partial address masks", in_lists([](auto& l) { l.address_mask = 0x7; }), false,
         kr_bch_unsupported},
        {"partial address mask in list 1", in_list(1, [](auto& l) { l.address_mask = 0xE; }), false,
         kr_bch_unsupported},
        {"dimensions written in halves", in_lists([](auto& l) { l.split_dimensions = true; }),
         false, kr_bch_ok},
        {"ETC1A4, plain", format(bch_etc1a4), false, kr_bch_ok},
        {"RGB565, plain", format(bch_rgb565), false, kr_bch_unsupported},
        {"RGB565, mixed", format(bch_rgb565), true, kr_bch_ok},
        {"L4, mixed", format(bch_l4), true, kr_bch_ok},
        {"RGBA8, mixed", format(bch_rgba8), true, kr_bch_ok},
        {"unknown format 14, mixed", format(14), true, kr_bch_unsupported},
        {"width 24, mixed", sides(24, 64), true, kr_bch_unsupported},
    };
    for (const status_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Texture 0 carries the change; texture 1, an untouched 8 x 8 ETC1, shows that one
        // texture's problem stays its own.
        bch_texture_desc t = texture("odd", bch_etc1, 64, 64);
        if (c.change) {
            c.change(t);
        }
        const bch_texture_desc healthy = texture("healthy", bch_etc1, 8, 8);
        bch_ptr bch = no_bch();
        const byte_vec file = bch_texture_file({t, healthy}); // outlives the opened file
        ASSERT_EQ(open(file, c.mixed, bch), kr_bch_ok);
        const kr_bch_texture_info* info = kr_bch_texture(bch.get(), 0);
        EXPECT_EQ(info->status, static_cast<std::uint32_t>(c.status));
        // Width and height are reported as written even when they are what made the status fail.
        EXPECT_EQ(info->width, t.width);
        EXPECT_EQ(info->height, t.height);
        // Invalid and limit statuses report a payload size of 0; any other status, unsupported
        // included, reports the size computed from format and sides, e.g. the "width 24" row
        // expects bch_texture_payload_size(bch_etc1, 24, 64).
        const bool sized = c.status != kr_bch_invalid && c.status != kr_bch_limit;
        EXPECT_EQ(info->payload_size,
                  sized ? bch_texture_payload_size(t.format, t.width, t.height) : 0u);
        EXPECT_EQ(kr_bch_texture(bch.get(), 1)->status, static_cast<std::uint32_t>(kr_bch_ok));

        kr_texture decoded;
        EXPECT_EQ(kr_bch_decode_texture(bch.get(), 0, &decoded), c.status);
        // Pixels are width * height * 4 bytes on success, e.g. 64 * 64 * 4 = 16384, and empty on
        // any failure.
        EXPECT_EQ(decoded.pixels.size(),
                  c.status == kr_bch_ok ? std::size_t{t.width} * t.height * 4 : 0);
        // The same kr_texture is reused, so a failed decode must not stop a later decode from
        // filling it.
        EXPECT_EQ(kr_bch_decode_texture(bch.get(), 1, &decoded), kr_bch_ok);
    }
}

// A malformed file: a change to the descriptions, to the planned image or to the
// final bytes, and what each opener must say.
using desc_change = std::function<void(std::vector<bch_texture_desc>&)>;
using image_change = std::function<void(bch_image&, const bch_texture_marks&)>;
using bytes_change = std::function<void(byte_vec&)>;

struct broken_case {
    std::string name;
    // Each change is optional and runs at its own stage: desc before the textures are added to the
    // plan, image after that with the marks, bytes on the final file.
    desc_change desc;
    image_change image;
    bytes_change bytes;
    // Expected results of kr_bch_open and of kr_bch_open_mixed on the same bytes.
    int plain;
    int mixed;
};

desc_change first(std::function<void(bch_texture_desc&)> f) {
    // Edits texture 0 only; first_list below narrows that to texture 0's list 0.
    return [=](std::vector<bch_texture_desc>& t) { f(t[0]); };
}

desc_change first_list(std::function<void(bch_texture_list_desc&)> f) {
    return [=](std::vector<bch_texture_desc>& t) { f(t[0].lists[0]); };
}

desc_change no_textures() {
    // Leaves a file with no textures at all.
    return [](std::vector<bch_texture_desc>& t) { t.clear(); };
}

image_change entry_count(int e, std::uint32_t count) {
    return [=](bch_image& i, const bch_texture_marks&) {
        // Treats the content section's start as 12-byte entries and overwrites the word 4 bytes
        // into entry e, e.g. byte 172 for entry 14. The base file has two texture objects, so
        // entry 14 set to 0xFFFF - 2 totals 0xFFFF objects and set to 0xFFFF - 1 totals 0x10000.
        bch_patch(i, bch_content, 12 * static_cast<std::uint32_t>(e) + 4, count);
    };
}

// A relocated pointer word in the content section.
void content_pointer(bch_image& i, std::uint32_t at, std::uint32_t value) {
    bch_patch(i, bch_content, at, value);
    // The relocation entry names the word index at / 4, e.g. 20 for offset 80, so the opener reads
    // the patched word as a pointer.
    i.relocations.push_back({0, at / 4});
}

// The word count of texture 0's list 0.
image_change list_count(std::uint32_t words) {
    return [=](bch_image& i, const bch_texture_marks& m) {
        // The count word sits 4 bytes into texture 0's object, right after the list pointer that
        // the relocation rows find at the object's start.
        bch_patch(i, bch_content, m.textures[0].object + 4, words);
    };
}

image_change relocate_command(std::function<std::uint32_t(const bch_texture_mark&)> at,
                              std::uint32_t kind) {
    return [=](bch_image& i, const bch_texture_marks& m) {
        // at() picks a command-section word from texture 0's marks, and that word gains a
        // relocation of `kind`.
        bch_relocate_command_word(i, at(m.textures[0]), kind);
    };
}

// Points all three lists of texture `t` at `value` in the data section.
image_change address(std::uint32_t t, std::function<std::uint32_t(const bch_image&)> value) {
    return [=](bch_image& i, const bch_texture_marks& m) {
        // All three lists get the same new value, so they still agree with one another and only
        // the payload's position is wrong.
        for (std::uint32_t a : m.textures[t].address) {
            bch_patch(i, bch_command, a, value(i));
        }
    };
}

// 342 textures whose lists hold 0x400000 words together plus `extra`: texture 0's
// three lists of 4096 words serve 341 textures, the last one has lists of 2048,
// 1024 and 1024 words.
desc_change total_words(std::uint32_t extra) {
    // Texture 0's lists are 4088 filler words plus the writer's own 8, so 4096 each and 12288
    // together; counted once for each of the 341 textures using them that is 4190208, and the last
    // texture's 4096 brings the total to 0x400000 (4194304). `extra` lengthens the last texture's
    // list 0.
    return [=](std::vector<bch_texture_desc>& t) {
        t.resize(1);
        for (bch_texture_list_desc& l : t[0].lists) {
            l.before = filler(4088);
        }
        for (std::uint32_t i = 1; i <= 340; ++i) {
            bch_texture_desc shared = texture("t" + std::to_string(i), bch_etc1, 64, 64);
            // Shares texture 0's lists rather than getting lists of its own.
            shared.lists_of = 0;
            t.push_back(shared);
        }
        bch_texture_desc last = texture("last", bch_etc1, 8, 8);
        last.lists[0].before = filler(2040 + extra);
        last.lists[1].before = filler(1016);
        last.lists[2].before = filler(1016);
        t.push_back(last);
    };
}

// `count` textures sharing texture 0's object, so each adds only two relocations.
desc_change many_textures(std::uint32_t count) {
    return [=](std::vector<bch_texture_desc>& t) {
        // `count` includes texture 0, so 0xFFFF gives texture 0 plus 0xFFFE textures pointing at
        // its object.
        t.assign(1, texture("same", bch_etc1, 8, 8));
        bch_texture_desc shared = t[0];
        shared.object_of = 0;
        t.resize(count, shared);
    };
}

// Rows that change only the descriptions, only the image or only the bytes.
broken_case by_desc(std::string name, int plain, int mixed, desc_change f) {
    // Each row builder leaves the stages it does not name empty; by_image can also take a
    // description change for rows that need other textures before the image is patched.
    return {std::move(name), std::move(f), {}, {}, plain, mixed};
}
broken_case by_image(std::string name, int plain, int mixed, image_change f, desc_change d = {}) {
    return {std::move(name), std::move(d), std::move(f), {}, plain, mixed};
}
broken_case by_bytes(std::string name, int plain, int mixed, bytes_change f) {
    return {std::move(name), {}, {}, std::move(f), plain, mixed};
}

std::vector<broken_case> broken_files() {
    // Local names for the result codes keep the table rows short.
    constexpr int ok = kr_bch_ok;
    constexpr int truncated = kr_bch_truncated;
    constexpr int invalid = kr_bch_invalid;
    constexpr int unsupported = kr_bch_unsupported;
    constexpr int limit = kr_bch_limit;
    using marks = const bch_texture_marks&;
    // Where the two columns differ, the mixed opener either accepts what plain refuses (objects in
    // other entries, a dictionary with children on an empty entry, unread words with kinds 37 to
    // 40) or reports a relocation kind as invalid where plain says unsupported.
    std::vector<broken_case> cases = {
        by_desc("a valid file", ok, ok, {}),
        by_desc("no textures", ok, ok, no_textures()),
        // Header and sections.
        by_bytes("file above 64 MiB", limit, limit, [](byte_vec& b) { b.resize(0x4000001); }),
        by_bytes("file of 55 bytes", truncated, truncated, [](byte_vec& b) { b.resize(55); }),
        by_image("magic", invalid, invalid, [](bch_image& i, marks) { i.magic = 0x00484341; }),
        by_image("compatibility byte", unsupported, unsupported,
                 [](bch_image& i, marks) { i.compatibility[0] = 6; }),
        by_image("section beyond the file", truncated, truncated,
                 [](bch_image& i, marks) { i.length_override[bch_data] = 0x100000; }),
        by_bytes("header word 0x30", unsupported, unsupported,
                 [](byte_vec& b) { bch_set_header_words(b, 1, 0); }),
        by_bytes("header word 0x34", unsupported, unsupported,
                 [](byte_vec& b) { bch_set_header_words(b, 0, 0x80000000); }),
        by_image(
            "content index of 176 bytes", invalid, invalid,
            [](bch_image& i, marks) { i.length_override[bch_content] = 176; }, no_textures()),
        // Relocations.
        by_image("relocation table not whole words", invalid, invalid,
                 [](bch_image& i, marks) {
                     // Section index 4 is the relocation table in this row; each relocation is one
                     // 4-byte word, so count * 4 - 2 leaves it 2 bytes short of whole words, e.g.
                     // 38 bytes for 10 relocations.
                     i.length_override[4] =
                         static_cast<std::uint32_t>(i.relocations.size() * 4 - 2);
                 }),
        by_image("list pointer of kind 3", unsupported, invalid,
                 [](bch_image& i, marks m) {
                     // The relocation on the object's first word, its list pointer, is looked up
                     // and given kind 3.
                     bch_find_relocation(i, bch_content, m.textures[0].object)->kind = 3;
                 }),
        by_image("list pointer not relocated", invalid, invalid,
                 [](bch_image& i, marks m) {
                     // The expectation makes sure a relocation was there to drop, so the row
                     // cannot pass by removing nothing.
                     EXPECT_TRUE(bch_drop_relocation(i, bch_content, m.textures[0].object));
                 }),
        by_desc("address of kind 37", unsupported, invalid,
                first_list([](auto& l) { l.address_kind = 37; })),
        by_desc("address not relocated", invalid, invalid,
                first_list([](auto& l) { l.address_kind = 0; })),
        // Content index.
        by_image("an object in another entry", unsupported, ok, entry_count(5, 1)),
        by_image("object total 0xFFFF", unsupported, ok, entry_count(14, 0xFFFF - 2)),
        by_image("object total 0x10000", limit, limit, entry_count(14, 0xFFFF - 1)),
        by_desc("0xFFFF textures", ok, ok, many_textures(0xFFFF)),
        by_image("0xFFFF textures and one more object", limit, limit, entry_count(4, 1),
                 many_textures(0xFFFF)),
        by_image("an empty entry's dictionary is a root node", ok, ok,
                 [](bch_image& i, marks m) { content_pointer(i, 80, m.dictionary); }),
        by_image("an empty entry's dictionary has children", invalid, ok,
                 [](bch_image& i, marks m) { content_pointer(i, 80, m.dictionary + 12); }),
        by_image(
            "an empty texture dictionary on a multiple of 4", ok, ok,
            [](bch_image& i, marks) { content_pointer(i, 44, 4); }, no_textures()),
        by_image(
            "an empty texture dictionary off a multiple of 4", invalid, invalid,
            [](bch_image& i, marks) { content_pointer(i, 44, 2); }, no_textures()),
        by_image(
            "an empty texture dictionary with children", invalid, invalid,
            [](bch_image& i, marks) {
                byte_vec& content = i.sections[bch_content];
                // Rounds the section up to a multiple of 4, e.g. 181 to 184, so the new root is
                // not caught by the separate alignment rule.
                content.resize((content.size() + 3) / 4 * 4);
                const auto root = static_cast<std::uint32_t>(content.size());
                content.resize(content.size() + 12);
                // The nonzero word 1 | 1 << 16, 4 bytes into the 12-byte root, gives the root
                // children.
                bch_patch(i, bch_content, root + 4, 1 | 1 << 16);
                // Offset 44 holds the texture dictionary pointer; pointing it at the new root
                // makes a dictionary with children while no texture exists.
                content_pointer(i, 44, root);
            },
            no_textures()),
        by_image(
            "an empty texture object array on a multiple of 4", ok, ok,
            [](bch_image& i, marks) { content_pointer(i, 36, 4); }, no_textures()),
        by_image(
            "an empty texture object array off a multiple of 4", invalid, invalid,
            [](bch_image& i, marks) { content_pointer(i, 36, 2); }, no_textures()),
        // Texture objects.
        by_image("object off a multiple of 4", invalid, invalid,
                 [](bch_image& i, marks m) {
                     // m.array holds the pointer to texture 0's object; adding 2 moves that
                     // pointer off a 4-byte boundary.
                     bch_patch(i, bch_content, m.array, m.textures[0].object + 2);
                 }),
        by_image("object beyond the content section", invalid, invalid,
                 [](bch_image& i, marks m) {
                     const auto end = static_cast<std::uint32_t>(i.sections[bch_content].size());
                     // Placing the object 28 bytes before the section's end leaves its fields
                     // running past that end.
                     bch_patch(i, bch_content, m.array, end - 28);
                 }),
        by_desc("object name differs from the dictionary name", invalid, invalid,
                first([](auto& t) { t.object_name = "other"; })),
        by_desc("name of 1024 characters", ok, ok,
                first([](auto& t) { t.name = std::string(1024, 'n'); })),
        by_desc("name of 1025 characters", invalid, invalid,
                first([](auto& t) { t.name = std::string(1025, 'n'); })),
        // Command lists.
        by_desc("list of 4096 words", ok, ok, first_list([](auto& l) { l.before = filler(4088); })),
        by_desc("list of 4098 words", limit, limit,
                first_list([](auto& l) { l.before = filler(4090); })),
        by_image("list count 4097", limit, limit, list_count(4097)),
        by_image("list running past the command section", invalid, invalid, list_count(4096)),
        by_image("odd list count", invalid, invalid, list_count(7)),
        by_image("list count 1", invalid, invalid, list_count(1)),
        by_image("list count 0", invalid, invalid, list_count(0)),
        by_desc("0x400000 words in all lists", ok, ok, total_words(0)),
        by_desc("0x400002 words in all lists", limit, limit, total_words(2)),
        by_desc("list 4 bytes past a multiple of 8", invalid, invalid,
                first_list([](auto& l) { l.misalign = 4; })),
        by_desc("list on a multiple of 8 after a gap", ok, ok,
                first_list([](auto& l) { l.misalign = 8; })),
        by_image("command longer than the list", invalid, invalid,
                 [](bch_image& i, marks m) {
                     // Writes a command header 4 bytes after list 0's end write whose count field,
                     // the 2 above the mask bits, asks for more words than the list has left.
                     bch_patch(i, bch_command, m.textures[0].end[0] + 4,
                               0x23D | 0xF << 16 | 2 << 20);
                 }),
        by_desc("register 0x400", invalid, invalid,
                first_list([](auto& l) { l.before = command(0x400, {0}, 0); })),
        by_desc("consecutive write ending at 0x3FF", ok, ok, first_list([](auto& l) {
                    // Two parameters from 0x3FE land on 0x3FE and 0x3FF, so the write stays within
                    // range and is accepted.
                    l.before = command(0x3FE, {0, 0}, 0, true);
                })),
        by_desc("consecutive write past 0x3FF", invalid, invalid, first_list([](auto& l) {
                    // From 0x3FF the second parameter would land on 0x400, so the list is invalid.
                    l.before = command(0x3FF, {0, 0}, 0, true);
                })),
        // Registers.
        by_image(
            "dimensions word relocated", invalid, invalid,
            relocate_command([](const bch_texture_mark& t) { return t.dimensions[0] - 8; }, 36),
            first_list([](auto& l) { l.split_dimensions = true; })),
        by_image("format word relocated", invalid, invalid,
                 relocate_command([](const bch_texture_mark& t) { return t.format[0]; }, 36)),
        by_image("end word relocated", invalid, invalid,
                 relocate_command([](const bch_texture_mark& t) { return t.end[0]; }, 36)),
        by_desc("end write not last", invalid, invalid,
                first_list([](auto& l) { l.after = command(0x0E0, {0}); })),
        by_desc("end write followed by an ignored parameter", invalid, invalid,
                first_list([](auto& l) { l.after = filler(2); })),
        by_desc("end value 0", invalid, invalid, first_list([](auto& l) { l.end_value = 0; })),
        by_desc("end value 2", invalid, invalid, first_list([](auto& l) { l.end_value = 2; })),
        by_desc("end write partial", invalid, invalid,
                first_list([](auto& l) { l.end_mask = 0x7; })),
        by_desc("no end write", invalid, invalid, first_list([](auto& l) { l.end = false; })),
        by_desc("no address in any list", invalid, invalid,
                first(in_lists([](auto& l) { l.address = false; }))),
        by_desc("dimensions partly written", invalid, invalid,
                first_list([](auto& l) { l.dimensions_mask = 0x7; })),
        by_desc("format partly written", invalid, invalid,
                first_list([](auto& l) { l.format_mask = 0xE; })),
        by_desc("list 1 names another address", invalid, invalid,
                first([](auto& t) { t.lists[1].address_shift = 16; })),
        by_desc("list 2 names other dimensions", invalid, invalid,
                first([](auto& t) { t.lists[2].dimensions = 32 << 16 | 64; })),
        by_desc("list 1 names another format", invalid, invalid,
                first([](auto& t) { t.lists[1].format = bch_etc1a4; })),
        // Payloads.
        by_image("payload ending one byte past the data section", invalid, invalid,
                 address(1,
                         [](const bch_image& i) {
                             // Texture 1 is a 32 x 32 ETC1A4, whose payload is 1024 bytes, so
                             // starting it 1023 bytes before the end of the data section leaves
                             // one byte outside.
                             return static_cast<std::uint32_t>(i.sections[bch_data].size() - 1023);
                         })),
        by_desc("1 x 1 ETC1: no payload byte", invalid, invalid,
                first([](auto& t) { t.width = t.height = 1; })),
    };
    // Kinds the plain opener refuses and the mixed one accepts, on a word that
    // nothing reads.
    for (std::uint32_t kind : {37u, 38u, 39u, 40u}) {
        // With two filler words at the front of list 0, the relocated first word belongs to a
        // write that changes nothing, so only the relocation kind decides each opener's result.
        cases.push_back(
            by_image("kind " + std::to_string(kind) + " on an ignored word", unsupported, ok,
                     relocate_command([](const bch_texture_mark& t) { return t.lists[0]; }, kind),
                     first_list([](auto& l) { l.before = filler(2); })));
    }
    return cases;
}

// Texture 0 is "first", a 64 x 64 ETC1, and texture 1 is "second", a 32 x 32 ETC1A4. The stages
// run in a fixed order because the marks come from the changed descriptions and the bytes from the
// changed image.
TEST(BchTexture, RefusesBrokenFilesWithTheirCode) {
    for (const broken_case& c : broken_files()) {
        SCOPED_TRACE(c.name);
        // The second texture's payload ends the data section.
        std::vector<bch_texture_desc> textures = {texture("first", bch_etc1, 64, 64),
                                                  texture("second", bch_etc1a4, 32, 32)};
        if (c.desc) {
            c.desc(textures);
        }
        bch_image image = bch_plan({});
        const bch_texture_marks marks = bch_add_textures(image, textures);
        if (c.image) {
            c.image(image, marks);
        }
        byte_vec file = bch_bytes(image);
        if (c.bytes) {
            c.bytes(file);
        }
        bch_ptr bch = no_bch();
        // The same owner is reused, so the mixed open closes any handle the plain open made.
        EXPECT_EQ(open(file, false, bch), c.plain) << "plain";
        EXPECT_EQ(open(file, true, bch), c.mixed) << "mixed";
        // The count is checked only when the mixed open succeeds, against the textures after the
        // row's change, e.g. 0 for "no textures" and 0xFFFF for "0xFFFF textures".
        if (c.mixed == kr_bch_ok) {
            EXPECT_EQ(kr_bch_texture_count(bch.get()), textures.size());
        }
    }
}

TEST(BchTexture, ArgumentsResultsAndMessages) {
    bch_texture_desc wide = texture("wide", bch_etc1, 8192, 8);
    bch_texture_desc empty = texture("empty", bch_etc1, 0, 8);
    bch_texture_desc npot = texture("npot", bch_etc1, 24, 8);
    // Texture 0 is fine; wide is over the 4096 side limit, empty has width 0 and npot has width
    // 24, giving limit, invalid and unsupported statuses at indices 1 to 3.
    const byte_vec file = bch_texture_file({texture("fine", bch_etc1, 8, 8), wide, empty, npot});

    kr_bch* slot = nullptr;
    // A null slot, or null data with a non-zero size, is an argument error, and the slot stays
    // null.
    EXPECT_EQ(kr_bch_open(file.data(), file.size(), nullptr), kr_bch_invalid_argument);
    EXPECT_EQ(kr_bch_open_mixed(file.data(), file.size(), nullptr), kr_bch_invalid_argument);
    EXPECT_EQ(kr_bch_open(nullptr, file.size(), &slot), kr_bch_invalid_argument);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(kr_bch_open_mixed(nullptr, file.size(), &slot), kr_bch_invalid_argument);
    EXPECT_EQ(slot, nullptr);

    bch_ptr bch = no_bch();
    ASSERT_EQ(open(file, false, bch), kr_bch_ok);
    ASSERT_EQ(kr_bch_texture_count(bch.get()), 4u);
    kr_texture decoded;
    EXPECT_EQ(kr_bch_decode_texture(bch.get(), 0, nullptr), kr_bch_invalid_argument);
    // Width is set to 9 first so that the reset is visible even when the handle is null.
    decoded.width = 9;
    EXPECT_EQ(kr_bch_decode_texture(nullptr, 0, &decoded), kr_bch_invalid_argument);
    EXPECT_EQ(decoded.width, 0u);
    // Index 4 is one past the last texture; 0xFFFFFFFF checks that the largest index is refused
    // the same way.
    EXPECT_EQ(kr_bch_decode_texture(bch.get(), 4, &decoded), kr_bch_not_found);
    EXPECT_EQ(kr_bch_decode_texture(bch.get(), 0xFFFFFFFF, &decoded), kr_bch_not_found);
    EXPECT_EQ(kr_bch_texture(bch.get(), 4), nullptr);
    EXPECT_EQ(kr_bch_texture(nullptr, 0), nullptr);
    EXPECT_EQ(kr_bch_texture_count(nullptr), 0u);
    // A texture's own status is what decoding it reports.
    EXPECT_EQ(kr_bch_decode_texture(bch.get(), 1, &decoded), kr_bch_limit);
    EXPECT_EQ(kr_bch_decode_texture(bch.get(), 2, &decoded), kr_bch_invalid);
    EXPECT_EQ(kr_bch_decode_texture(bch.get(), 3, &decoded), kr_bch_unsupported);
    // The unsupported decode just above left the pixels empty.
    EXPECT_TRUE(decoded.pixels.empty());
    ASSERT_EQ(kr_bch_decode_texture(bch.get(), 0, &decoded), kr_bch_ok);
    EXPECT_EQ(decoded.pixels.size(), 8u * 8 * 4);
    // Closing a null handle must simply return.
    kr_bch_close(nullptr);

    // Texture decoder codes map one to one onto BCH codes, except kr_texture_invalid, which
    // becomes kr_bch_invalid_argument rather than kr_bch_invalid.
    const std::pair<int, int> texture_results[] = {
        {kr_texture_ok, kr_bch_ok},
        {kr_texture_invalid, kr_bch_invalid_argument},
        {kr_texture_truncated, kr_bch_truncated},
        {kr_texture_unsupported, kr_bch_unsupported},
        {kr_texture_limit, kr_bch_limit},
        {kr_texture_no_memory, kr_bch_no_memory},
    };
    for (const auto& [from, to] : texture_results) {
        EXPECT_EQ(kr_bch_texture_result(from), to) << from;
    }

    // Codes 0 to 7 have their own messages; 8 and -1 fall outside that range and share the
    // unknown-result text.
    const std::pair<int, const char*> strings[] = {
        {0, "success"},
        {1, "invalid BCH argument"},
        {2, "truncated BCH data"},
        {3, "invalid BCH index, relocation, command, or texture extent"},
        {4, "unsupported BCH version, resource, relocation, or texture layout"},
        {5, "BCH file, resource, command, or texture dimension limit exceeded"},
        {6, "cannot allocate BCH index or texture"},
        {7, "BCH texture index does not exist"},
        {8, "unknown BCH result"},
        {-1, "unknown BCH result"},
    };
    for (const auto& [code, message] : strings) {
        EXPECT_STREQ(kr_bch_result_string(code), message);
    }
}

TEST(BchTexture, AllocationFailuresBecomeResults) {
    // The checks need an allocation failure to surface as std::bad_alloc; without that they are
    // skipped.
    if (!new_failure_throws()) {
        GTEST_SKIP() << "this build's operator new cannot fail with std::bad_alloc";
    }
    // 0xFFFF texture records take about 4 MiB; a 4096 x 4096 texture 64 MiB of pixels.
    std::vector<bch_texture_desc> many;
    many_textures(0xFFFF)(many);
    const byte_vec crowded = bch_texture_file(many);
    const byte_vec large = bch_texture_file({texture("large", bch_etc1, 4096, 4096)});
    // Under a 24 MiB limit, opening the one-texture file fits, but decoding 4096 * 4096 * 4 = 64
    // MiB of pixels does not, so the decode must return kr_bch_no_memory with empty pixels. The
    // return codes show how far a run got: 2 for a failed open, 3 for a wrong decode result, 42
    // for success.
    const int status = run_with_allocation_limit(24u << 20, [&] {
        kr_bch* bch = nullptr;
        if (kr_bch_open(large.data(), large.size(), &bch) != kr_bch_ok) {
            return 2;
        }
        kr_texture decoded;
        const int rc = kr_bch_decode_texture(bch, 0, &decoded);
        // Closed before the result is checked, so the handle is released on both paths.
        kr_bch_close(bch);
        if (rc != kr_bch_no_memory || !decoded.pixels.empty()) {
            return 3;
        }
        return 42;
    });
    EXPECT_EQ(status, 42);
    // The 2 MiB limit is below the roughly 4 MiB of texture records, so the mixed open must fail
    // with kr_bch_no_memory and clear the non-null placeholder slot.
    const int crowded_status = run_with_allocation_limit(2u << 20, [&] {
        int placeholder = 0;
        auto* bch = reinterpret_cast<kr_bch*>(&placeholder);
        const int rc = kr_bch_open_mixed(crowded.data(), crowded.size(), &bch);
        return rc == kr_bch_no_memory && bch == nullptr ? 42 : 2;
    });
    EXPECT_EQ(crowded_status, 42);
}

} // namespace
