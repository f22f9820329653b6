// strider in a window, run headless on SDL's offscreen driver (and once under a
// real X server): captured frames checked by their pixels, the frame count, the
// capture rules and the input self-test.
#include "tests/support/bch_texture_writer.h"
#include "tests/support/bch_writer.h"
#include "tests/support/bmp_reader.h"
#include "tests/support/process.h"
#include "tests/support/romfs_writer.h"
#include "tests/support/texture_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

using namespace kr_test;

namespace {

constexpr std::uint32_t background = 0x161B24;
constexpr std::uint32_t line = 0x7ED3E6;
constexpr std::uint32_t checker_blue = 0x41A4D6;
constexpr std::uint32_t checker_orange = 0xF4AD41;

// The system's GL drivers, which SDL loads and unloads behind a window, leak a
// few small blocks of their own; in the sanitizer build leak reports would name
// only their unloaded modules, so leak checking is off for windowed runs. (The
// loading paths are checked for leaks by the --inspect tests.)
const char* const no_driver_leaks = "ASAN_OPTIONS=detect_leaks=0";

process_result run_strider(const std::vector<std::string>& args,
                           const std::string& driver = "offscreen") {
    const std::string strider = program_path("strider");
    std::vector<std::string> argv = {strider};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(strider, argv, {"", {"SDL_VIDEODRIVER=" + driver, no_driver_leaks}});
}

// Where the default camera (yaw 0.55, pitch -0.35, zoom 1) puts a point of a
// model whose box is centred on `centre` with half-diagonal `radius`, in a
// 960 x 640 window.
void screen_point(const double p[3], const double centre[3], double radius, double* sx,
                  double* sy) {
    const double yaw = 0.55;
    const double pitch = -0.35;
    const double scale = 640 * 0.42;
    const double dx = (p[0] - centre[0]) / radius;
    const double dy = (p[1] - centre[1]) / radius;
    const double dz = (p[2] - centre[2]) / radius;
    const double xr = std::cos(yaw) * dx + std::sin(yaw) * dz;
    const double zr = std::cos(yaw) * dz - std::sin(yaw) * dx;
    *sx = 480 + xr * scale;
    *sy = 320 - (std::cos(pitch) * dy - std::sin(pitch) * zr) * scale;
}

// True when a pixel of `colour` lies within `reach` pixels of (x, y).
bool colour_near(const bmp_image& img, double x, double y, std::uint32_t colour, int reach = 2) {
    const int cx = static_cast<int>(std::floor(x));
    const int cy = static_cast<int>(std::floor(y));
    for (int yy = cy - reach; yy <= cy + reach; ++yy) {
        for (int xx = cx - reach; xx <= cx + reach; ++xx) {
            if (xx >= 0 && yy >= 0 && xx < img.width && yy < img.height &&
                img.rgb(xx, yy) == colour) {
                return true;
            }
        }
    }
    return false;
}

const double tetrahedron[4][3] = {{-1, -1, -1}, {1, -1, -1}, {0, 1, -1}, {0, 0, 1}};

struct capture_run {
    process_result result;
    bmp_image image;
};

capture_run capture_demo(const temp_dir& dir, const std::vector<std::string>& extra,
                         const std::string& name = "frame.bmp") {
    const std::string path = (dir.path() / name).string();
    std::vector<std::string> args = {"--demo", "--frames", "1", "--capture-frame", path};
    args.insert(args.end(), extra.begin(), extra.end());
    capture_run r;
    r.result = run_strider(args);
    r.image = read_bmp(path);
    return r;
}

} // namespace

TEST(StriderWindow, DemoWireframeCapture) {
    temp_dir dir;
    const capture_run r = capture_demo(dir, {"--software"});
    ASSERT_EQ(r.result.status, 0) << r.result.err;
    ASSERT_EQ(r.image.error, "");
    EXPECT_EQ(r.image.width, 960);
    EXPECT_EQ(r.image.height, 640);
    EXPECT_EQ(r.image.rgb(0, 0), background);
    EXPECT_EQ(r.image.rgb(959, 639), background);
    const double centre[3] = {0, 0, 0};
    for (const auto& p : tetrahedron) {
        double x = 0;
        double y = 0;
        screen_point(p, centre, std::sqrt(3.0), &x, &y);
        EXPECT_TRUE(colour_near(r.image, x, y, line)) << x << "," << y;
    }
    // The middle of the window, inside the outline but on no edge, stays clear.
    double x = 0;
    double y = 0;
    const double inside[3] = {0.3, -0.6, -0.2};
    screen_point(inside, centre, std::sqrt(3.0), &x, &y);
    EXPECT_FALSE(colour_near(r.image, x, y, line, 1));
    EXPECT_EQ(r.result.err, "[strider] Video=offscreen renderer=software; orthographic "
                            "wireframe.\n[strider] Exit after 1 frames.\n");
}

TEST(StriderWindow, DemoTexturedCapture) {
    temp_dir dir;
    const capture_run r = capture_demo(dir, {"--textured", "--software"});
    ASSERT_EQ(r.result.status, 0) << r.result.err;
    ASSERT_EQ(r.image.error, "");
    EXPECT_EQ(r.image.rgb(0, 0), background);
    // The centroid of every face that faces the camera shows a checker colour;
    // the model fills no pixel far outside its outline.
    const double centre[3] = {0, 0, 0};
    int textured = 0;
    const int faces[4][3] = {{0, 1, 2}, {0, 3, 1}, {1, 3, 2}, {2, 3, 0}};
    for (const auto& f : faces) {
        double p[3];
        for (int k = 0; k < 3; ++k) {
            p[k] = (tetrahedron[f[0]][k] + tetrahedron[f[1]][k] + tetrahedron[f[2]][k]) / 3;
        }
        double x = 0;
        double y = 0;
        screen_point(p, centre, std::sqrt(3.0), &x, &y);
        const std::uint32_t c = r.image.rgb(static_cast<int>(x), static_cast<int>(y));
        textured += c == checker_blue || c == checker_orange;
    }
    EXPECT_EQ(textured, 4); // front and back faces project onto the same area
    int blue = 0;
    int orange = 0;
    int other = 0;
    for (int y = 0; y < r.image.height; ++y) {
        for (int x = 0; x < r.image.width; ++x) {
            const std::uint32_t c = r.image.rgb(x, y);
            blue += c == checker_blue;
            orange += c == checker_orange;
            other += c != checker_blue && c != checker_orange && c != background;
        }
    }
    EXPECT_GT(blue, 1000);
    EXPECT_GT(orange, 1000);
    EXPECT_EQ(other, 0); // nearest filtering, white vertices: only texel colours
}

TEST(StriderWindow, BchModelWireframe) {
    bch_model_desc model;
    model.name = "wedge";
    model.meshes = {bch_triangle_mesh({{0, 0, 0}, {4, 0, 0}, {0, 2, 0}, {0, 0, 6}}, {0, 1, 2})};
    model.meshes[0].submeshes.push_back(bch_submesh({0, 3, 1}));
    romfs_tree tree;
    tree.put_member("a/0/1", bch_build({model}));
    temp_dir dir;
    const std::string path = (dir.path() / "bch.bmp").string();
    const process_result r =
        run_strider({"--romfs", tree.root_str(), "--archive", "a/0/1", "--entry", "0",
                     "--triangle-list", "--frames", "1", "--capture-frame", path, "--software"});
    ASSERT_EQ(r.status, 0) << r.err;
    const bmp_image img = read_bmp(path);
    ASSERT_EQ(img.error, "");
    const double centre[3] = {2, 1, 3};
    const double radius = std::sqrt(4.0 + 1.0 + 9.0);
    const double corners[4][3] = {{0, 0, 0}, {4, 0, 0}, {0, 2, 0}, {0, 0, 6}};
    for (const auto& p : corners) {
        double x = 0;
        double y = 0;
        screen_point(p, centre, radius, &x, &y);
        EXPECT_TRUE(colour_near(img, x, y, line)) << x << "," << y;
    }
}

namespace {

// A square of two triangles facing +z with a 2x2-texel RGBA8 texture stretched
// over it, and a smaller square in front on the same material.
constexpr std::uint32_t texel_colours[4] = {0xE04030, 0x30C050, 0x4060F0, 0xF0D020};

void put_textured_bch(const romfs_tree& tree) {
    bch_model_desc model;
    model.name = "panel";
    model.materials = {bch_preview_material("panel", "panel_col")};
    bch_mesh_desc back =
        bch_triangle_mesh({{-2, -2, 0}, {2, -2, 0}, {2, 2, 0}, {-2, 2, 0}}, {0, 1, 2, 0, 2, 3});
    back.attributes.push_back({bch_texcoord0, bch_type::f32, 2, 1, {0, 0, 1, 0, 1, 1, 0, 1}});
    bch_mesh_desc front = bch_triangle_mesh({{-1, -1, 1}, {1, -1, 1}, {0, 1, 1}}, {0, 1, 2});
    front.attributes.push_back({bch_texcoord0, bch_type::f32, 2, 1, {0, 0, 0.4f, 0, 0, 0.4f}});
    model.meshes = {back, front};
    rgba_image image;
    image.width = image.height = 8;
    for (std::uint32_t y = 0; y < 8; ++y) {
        for (std::uint32_t x = 0; x < 8; ++x) {
            const std::uint32_t c = texel_colours[(y / 4) * 2 + x / 4];
            image.pixels.insert(image.pixels.end(), {static_cast<std::uint8_t>(c >> 16),
                                                     static_cast<std::uint8_t>(c >> 8),
                                                     static_cast<std::uint8_t>(c), 0xFF});
        }
    }
    bch_texture_desc texture;
    texture.name = "panel_col";
    texture.format = bch_rgba8;
    texture.width = texture.height = 8;
    texture.payload = texture_payload(bch_rgba8, 8, 8, image);
    tree.put_member("a/0/1", bch_build({model}));
    tree.put_member("a/0/2", bch_texture_file({texture}));
}

byte_vec file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return byte_vec((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace

// The textured BCH scene in row bands: one band and eight give the same capture,
// and it shows the texture's colours (nearest filtering, white vertices).
TEST(StriderWindow, TexturedBchSceneInBands) {
    romfs_tree tree;
    put_textured_bch(tree);
    temp_dir dir;
    std::vector<byte_vec> captures;
    for (const char* threads : {"1", "8"}) {
        const std::string path = (dir.path() / (std::string("bands") + threads + ".bmp")).string();
        const process_result r = run_strider(
            {"--romfs", tree.root_str(), "--archive", "a/0/1", "--entry", "0", "--triangle-list",
             "--textured", "--texture-archive", "a/0/2", "--texture-entry", "0", "--threads",
             threads, "--frames", "1", "--capture-frame", path});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("orthographic unlit BCH TEV-stage-0 software preview; "
                             "layer/priority/resource draw order.\n"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("[strider] Exit after 1 frames.\n"), std::string::npos);
        captures.push_back(file_bytes(path));
        const bmp_image img = read_bmp(path);
        ASSERT_EQ(img.error, "");
        ASSERT_EQ(img.width, 960);
        ASSERT_EQ(img.height, 640);
        int counts[4] = {};
        int other = 0;
        for (int y = 0; y < img.height; ++y) {
            for (int x = 0; x < img.width; ++x) {
                const std::uint32_t c = img.rgb(x, y);
                const auto* hit = std::find(std::begin(texel_colours), std::end(texel_colours), c);
                if (hit != std::end(texel_colours)) {
                    ++counts[hit - texel_colours];
                } else {
                    other += c != background;
                }
            }
        }
        for (int k = 0; k < 4; ++k) {
            EXPECT_GT(counts[k], 1000) << k;
        }
        EXPECT_EQ(other, 0);
        // The back square's corner with texture coordinate (1, 1) shows the
        // flipped texture's top-right texel.
        const double centre[3] = {0, 0, 0.5};
        const double radius = std::sqrt(4.0 + 4.0 + 0.25);
        const double corner[3] = {1.8, 1.8, 0};
        double sx = 0;
        double sy = 0;
        screen_point(corner, centre, radius, &sx, &sy);
        EXPECT_TRUE(colour_near(img, sx, sy, texel_colours[1], 0)) << sx << "," << sy;
    }
    ASSERT_EQ(captures.size(), 2u);
    EXPECT_FALSE(captures[0].empty());
    EXPECT_TRUE(captures[0] == captures[1]) << "--threads 1 and --threads 8 differ";
}

TEST(StriderWindow, SoundIsNotPlayedYetAndTheRunGoesOn) {
    bch_model_desc model;
    model.meshes = {bch_triangle_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2})};
    romfs_tree tree;
    tree.put_member("a/0/1", bch_build({model}));
    tree.put("sound.bcwav", byte_vec(16, 0));
    const process_result r =
        run_strider({"--romfs", tree.root_str(), "--archive", "a/0/1", "--entry", "0",
                     "--triangle-list", "--frames", "1", "--sound", "sound.bcwav@0x10"});
    EXPECT_EQ(r.status, 0);
    // Sound is set up right after the renderer, before the video line.
    const std::size_t sound = r.err.find(
        "[strider] --sound: sound playback is not available yet (continuing silently)\n");
    EXPECT_NE(sound, std::string::npos) << r.err;
    EXPECT_LT(sound, r.err.find("[strider] Video=")) << r.err;
    EXPECT_NE(r.err.find("[strider] Exit after 1 frames.\n"), std::string::npos);
}

TEST(StriderWindow, CaptureFrameAndExclusiveCreation) {
    temp_dir dir;
    const std::string path = (dir.path() / "third.bmp").string();
    const std::vector<std::string> args = {"--demo", "--frames",        "3", "--capture-at",
                                           "2",      "--capture-frame", path};
    const process_result first = run_strider(args);
    EXPECT_EQ(first.status, 0);
    EXPECT_NE(first.err.find("[strider] Exit after 3 frames.\n"), std::string::npos);
    EXPECT_EQ(read_bmp(path).error, "");

    const process_result again = run_strider(args);
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("[strider] Runtime: Cannot create new export: File exists\n"),
              std::string::npos)
        << again.err;
    EXPECT_EQ(again.err.find("Exit after"), std::string::npos);
}

TEST(StriderWindow, InputSelfTest) {
    const process_result r = run_strider({"--demo", "--self-test-input"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("[strider] Input self-test passed: orbit, zoom, reset, Escape.\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("[strider] Exit after 3 frames.\n"), std::string::npos);
}

namespace {

// Batch runs are deterministic, so captures are compared with the checked-in
// table of frame hashes. KR_REBASELINE=1 rewrites (or adds) the row instead:
// run the golden tests alone, review the change with git diff and explain it in
// the commit.
void expect_golden(const std::string& name, const bmp_image& image) {
    char row[128];
    std::snprintf(row, sizeof row, "%s,%d,%d,%016llx", name.c_str(), image.width, image.height,
                  static_cast<unsigned long long>(pixel_hash(image)));
    const std::filesystem::path table = KR_GOLDEN_DIR "/frames.csv";
    std::ifstream in(table);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t at = text.find("\n" + name + ",");
    const char* re = std::getenv("KR_REBASELINE");
    if (re != nullptr && std::string(re) == "1") {
        if (at == std::string::npos) {
            text += std::string(row) + "\n";
        } else {
            text.replace(at + 1, text.find('\n', at + 1) - at - 1, row);
        }
        std::ofstream(table) << text;
        return;
    }
    ASSERT_NE(at, std::string::npos) << name << " is not in " << table;
    const std::size_t end = text.find('\n', at + 1);
    EXPECT_EQ(text.substr(at + 1, end - at - 1), row);
}

} // namespace

TEST(StriderWindow, GoldenDemoTextured) {
    temp_dir dir;
    const capture_run r = capture_demo(dir, {"--textured", "--software"});
    ASSERT_EQ(r.result.status, 0) << r.result.err;
    ASSERT_EQ(r.image.error, "");
    expect_golden("demo_textured", r.image);
}

TEST(StriderWindow, GoldenBchTextured) {
    romfs_tree tree;
    put_textured_bch(tree);
    temp_dir dir;
    const std::string path = (dir.path() / "bch.bmp").string();
    const process_result r = run_strider(
        {"--romfs", tree.root_str(), "--archive", "a/0/1", "--entry", "0", "--triangle-list",
         "--textured", "--texture-archive", "a/0/2", "--texture-entry", "0", "--threads", "3",
         "--software", "--frames", "1", "--capture-frame", path});
    ASSERT_EQ(r.status, 0) << r.err;
    const bmp_image img = read_bmp(path);
    ASSERT_EQ(img.error, "");
    expect_golden("bch_textured", img);
}

TEST(StriderWindow, RealWindowUnderXvfb) {
    if (std::system("command -v Xvfb >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "Xvfb is not installed";
    }
    temp_dir dir;
    const std::string path = (dir.path() / "x11.bmp").string();
    const std::string strider = program_path("strider");
    // xvfb-run picks a free display and stops the server afterwards.
    const process_result r =
        run_process("/usr/bin/xvfb-run",
                    {"xvfb-run", "-a", "-s", "-screen 0 1280x800x24", strider, "--demo", "--frames",
                     "1", "--capture-frame", path, "--software"},
                    {"", {"SDL_VIDEODRIVER=x11", no_driver_leaks}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("[strider] Video=x11 "), std::string::npos) << r.err;
    const bmp_image img = read_bmp(path);
    ASSERT_EQ(img.error, "");
    EXPECT_EQ(img.width, 960);
    EXPECT_EQ(img.height, 640);
    EXPECT_EQ(img.rgb(0, 0), background);
}
