// plumb, run as a program: whole reports of generated binaries, the unreadable
// and undecodable cases, and the real corpus binaries with the behaviour their
// README promises.
#include "formats/limits.h"
#include "tests/support/dvlb_writer.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace kr_test;
namespace fs = std::filesystem;

namespace {

// Runs the built plumb program with the given paths as its arguments after the program path, so an
// empty list runs it with no files; options carry settings such as the working directory.
process_result plumb(const std::vector<std::string>& files, const process_options& options = {}) {
    std::vector<std::string> args = {program_path("plumb")};
    args.insert(args.end(), files.begin(), files.end());
    return run_process(args[0], args, options);
}

// Builds one expected entry line exactly as plumb prints it, two-space indent and trailing newline
// included; the error field is appended only when a message is passed, so an entry whose runs all
// ended shows nothing after max_steps.
std::string entry_line(unsigned index, unsigned type, unsigned main, unsigned end, unsigned outputs,
                       unsigned uniforms, int bools, int runs, unsigned ok, unsigned max_steps,
                       const char* error = nullptr) {
    char line[400];
    std::snprintf(line, sizeof line,
                  "  entry=%u type=%u main=%u end=%u outputs=%u uniforms=%u bools=%d runs=%d "
                  "ok=%u max_steps=%u%s%s\n",
                  index, type, main, end, outputs, uniforms, bools, runs, ok, max_steps,
                  error != nullptr ? " error=" : "", error != nullptr ? error : "");
    return line;
}

// The opcodes the words use, MAD (0x38-0x3F) and MADI (0x30-0x37) each as one.
std::string opcode_list(const std::vector<std::uint32_t>& code) {
    // The set both removes duplicates and sorts, so the list comes out in ascending order whatever
    // order the words are in.
    std::set<unsigned> ops;
    for (std::uint32_t w : code) {
        unsigned op = w >> 26;
        // Masking with 0x38 maps 0x30-0x37 to 0x30 and 0x38-0x3F to 0x38; for example a word whose
        // top six bits are 0x3B is listed as 38, while 0x2F stays as it is.
        if (op >= 0x30) {
            op &= 0x38;
        }
        ops.insert(op);
    }
    std::string out;
    for (unsigned op : ops) {
        char hex[4];
        // Two lowercase hex digits plus the terminator fill the four-byte buffer, so the list
        // reads like "2e,2f,30".
        std::snprintf(hex, sizeof hex, "%02x", op);
        out += (out.empty() ? "" : ",") + std::string(hex);
    }
    return out;
}

// The expected header line for one decoded file: counts of code words, descriptors and entries
// taken from the description itself, then the opcode list computed the same way plumb is expected
// to compute it.
std::string file_line(const std::string& name, const dvlb_desc& d) {
    char head[300];
    std::snprintf(head, sizeof head,
                  "file=%s instructions=%zu descriptors=%zu entries=%zu opcodes=", name.c_str(),
                  d.code.size(), d.descriptors.size(), d.entries.size());
    return head + opcode_list(d.code) + "\n";
}

// A lone END word, the smallest program that ends, used wherever an entry only needs to finish.
const std::uint32_t end_word = pica_flow(pica_op::end);

TEST(PlumbCli, NoArgumentsPrintsOnlyTheSummary) {
    const process_result r = plumb({});
    // With no files nothing can fail, so the summary shows zero failures and the status is 0.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "probe failures=0\n");
    EXPECT_EQ(r.err, "");
}

TEST(PlumbCli, UnreadableFilesAreReportedAndTheRestStillRun) {
    temp_dir dir;
    // A zero-length file is reported as unreadable, the same as a missing path or a directory, not
    // as a truncated program.
    const std::string empty = dir.write("empty.shbin", byte_vec{}).string();
    const std::string missing = (dir.path() / "missing.shbin").string();
    fs::create_directories(dir.path() / "folder.shbin");
    const std::string folder = (dir.path() / "folder.shbin").string();
    dvlb_desc good;
    good.code = {end_word};
    good.entries = {dvle_desc{}};
    const std::string valid = dir.write("good.shbin", dvlb_build(good)).string();

    // The valid file comes last to show that earlier failures do not stop plumb; each unreadable
    // path adds one to the failure count, giving 3 and status 1.
    const process_result r = plumb({missing, empty, folder, valid});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "file=" + missing + " error=unreadable\n" + "file=" + empty +
                         " error=unreadable\n" + "file=" + folder + " error=unreadable\n" +
                         file_line(valid, good) + entry_line(0, 0, 0, 0, 0, 0, 0, 1, 1, 1) +
                         "probe failures=3\n");
    EXPECT_EQ(r.err, "");
}

TEST(PlumbCli, UndecodableFilesShowTheDecoderMessage) {
    temp_dir dir;
    dvlb_desc one;
    one.code = {end_word};
    one.entries = {dvle_desc{}};
    // The plan is edited before serializing so that only the magic differs from a valid one-entry
    // program.
    dvlb_image bad_magic = dvlb_plan(one);
    bad_magic.magic = "DVLX";
    dvlb_desc seventeen = one;
    // Seventeen copies of an empty entry exceed the entry limit while the rest of the program
    // stays valid.
    seventeen.entries.assign(17, dvle_desc{});

    struct row {
        std::string name;
        byte_vec bytes;
        const char* message;
    };
    const std::vector<row> rows = {
        {"short.shbin", byte_vec(7, 0x44), "truncated DVLB"},
        {"magic.shbin", dvlb_bytes(bad_magic), "invalid shader program or access"},
        {"seventeen.shbin", dvlb_build(seventeen), "shader program limit exceeded"},
    };
    std::vector<std::string> args;
    std::string want;
    for (const row& r : rows) {
        args.push_back(dir.write(r.name, r.bytes).string());
        want += "file=" + args.back() + " error=" + r.message + "\n";
    }
    // A valid program padded past the input limit (sparse, so nothing is written).
    args.push_back(dir.write("huge.shbin", dvlb_build(one)).string());
    // Only the size is past kr_file_limit; the leading bytes are still the valid program, so the
    // error comes from the size check.
    fs::resize_file(args.back(), kr_file_limit + 1);
    want += "file=" + args.back() + " error=shader program limit exceeded\n";
    // As large, but no DVLB: the magic decides before the size, as in decoding.
    args.push_back(dir.write("huge_other.bin", bytes_of("XXXXXXXX")).string());
    fs::resize_file(args.back(), kr_file_limit + 1);
    want += "file=" + args.back() + " error=invalid shader program or access\n";
    // Each of the five files fails before any entry is run, so no entry lines appear and every
    // file counts once.
    want += "probe failures=5\n";
    const process_result r = plumb(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
}

// One binary whose entries cover the run counts, the bool list order, the probe's
// inputs and uniforms, a geometry entry and two kinds of failing vertex entries.
struct probe_fixture {
    dvlb_desc desc;
    std::string want_entries; // the entry lines
    int failures = 0;
};

// All entries share one code vector: start records main as the current code size and gives the
// entry one position output, finish records end as the code size after the entry's last word and
// appends the entry, so entries must be built one after another without interleaving.
probe_fixture probe_binary() {
    probe_fixture f;
    std::vector<std::uint32_t>& code = f.desc.code;
    f.desc.descriptors = {pica_descriptor({}),
                          pica_descriptor({.swizzle = {"yyyy", "wxxx", "xyzw"}}),
                          pica_descriptor({.swizzle = {"xxxx", "yyyy", "xyzw"}})};
    const dvle_output position{0, 0, 0xF};
    const auto start = [&](dvle_desc& e) {
        e.main = static_cast<std::uint32_t>(code.size());
        e.outputs = {position};
    };
    const auto finish = [&](dvle_desc& e) {
        e.end = static_cast<std::uint32_t>(code.size());
        f.desc.entries.push_back(e);
    };
    // The address of the word about to be pushed plus ahead, used as a branch target relative to
    // the current instruction.
    const auto here = [&](int ahead) { return static_cast<std::uint16_t>(code.size() + ahead); };

    // 0: no bools, one run of two instructions.
    dvle_desc a;
    start(a);
    a.uniforms = {{"mvp", dvle_float_reg(0), dvle_float_reg(3)}};
    code.push_back(pica_arith(pica_op::mov, pica_out(0), pica_in(0), pica_in(0), 0));
    code.push_back(end_word);
    finish(a);
    // One float uniform spanning c0-c3 counts as one uniform and adds no bools; MOV then END gives
    // max_steps 2.
    f.want_entries += entry_line(0, 0, a.main, a.end, 1, 1, 0, 1, 1, 2);

    // 1: bools listed as [b2, b0, b1]: run k sets b2 from bit 0, b0 from bit 1 and
    // b1 from bit 2. LITP runs when b2 is set and b0 is not: k = 1 and 5 fail.
    dvle_desc b;
    start(b);
    b.uniforms = {{"late", dvle_bool_reg(2), dvle_bool_reg(2)},
                  {"pair", dvle_bool_reg(0), dvle_bool_reg(1)}};
    code.push_back(pica_flow_bool(pica_op::ifu, 2, here(3), 0));
    code.push_back(pica_flow_bool(pica_op::ifu, 0, here(1), 1));
    code.push_back(pica_arith(pica_op::litp, pica_temp(0), pica_in(0), pica_in(0), 0));
    code.push_back(end_word);
    finish(b);
    f.want_entries +=
        entry_line(1, 0, b.main, b.end, 1, 2, 3, 8, 6, 3, "unsupported shader instruction");
    ++f.failures;

    // 2: ten bool registers give 256 runs; position 9 (b9, which would reach LITP)
    // never varies, position 7 (b7) does and takes one step more.
    dvle_desc c;
    start(c);
    c.uniforms = {{"f", dvle_bool_reg(0), dvle_bool_reg(5)},
                  {"g", dvle_bool_reg(6), dvle_bool_reg(9)}};
    code.push_back(pica_flow_bool(pica_op::ifu, 9, here(2), 0));
    code.push_back(pica_arith(pica_op::litp, pica_temp(0), pica_in(0), pica_in(0), 0));
    code.push_back(pica_flow_bool(pica_op::ifu, 7, here(2), 0));
    code.push_back(pica_flow(pica_op::nop));
    code.push_back(end_word);
    finish(c);
    // 2^10 = 256 runs all end; the longest takes the IFU on b9, the IFU on b7, NOP and END, four
    // steps.
    f.want_entries += entry_line(2, 0, c.main, c.end, 1, 2, 10, 256, 256, 4);

    // 3: a register covered twice is listed twice, and a range running from the
    // int registers into the bools lists only the bools: [b3, b2, b3, b0, b1].
    dvle_desc d;
    start(d);
    d.uniforms = {{"x", dvle_bool_reg(3), dvle_bool_reg(3)},
                  {"y", dvle_bool_reg(2), dvle_bool_reg(3)},
                  {"span", dvle_int_reg(2), dvle_bool_reg(1)},
                  {"m", dvle_float_reg(90), dvle_float_reg(95)}};
    code.push_back(end_word);
    finish(d);
    // Four uniforms are counted even though the float range m contributes no bools; the five
    // listed bools give 2^5 = 32 runs of the single END.
    f.want_entries += entry_line(3, 0, d.main, d.end, 1, 4, 5, 32, 32, 1);

    // 4: a geometry entry stops at SETEMIT; reported, never counted.
    dvle_desc g;
    start(g);
    g.type = 1;
    code.push_back(pica_flow(pica_op::setemit));
    code.push_back(end_word);
    finish(g);
    f.want_entries +=
        entry_line(4, 1, g.main, g.end, 1, 0, 0, 1, 0, 1, "unsupported shader instruction");

    // 5: END only when the probe's values are as promised: c5 = (0, 1, 0, 0),
    // v0 = (0.25, 0.5, 0.75, 1), and c7.x = 0.5 from the entry's own constant.
    dvle_desc p;
    start(p);
    p.constants = {dvle_float_constant(7, 0.5f, 0.0f, 0.0f, 0.0f)};
    // The five words pushed below are CMP, JMPC, CMP, JMPC, END, so fail_at is the index of the
    // LITP word: any failed check jumps there and makes the run fail instead of ending.
    const std::uint32_t fail_at = static_cast<std::uint32_t>(code.size()) + 5;
    const auto jump_unless_both = [&] {
        // Taken when either flag is false.
        return pica_flow_cond(pica_op::jmpc, pica_cond::either, false, false,
                              static_cast<std::uint16_t>(fail_at));
    };
    // x: c5.y == v0.w (1 == 1); y: c5.y > v0.x (1 > 0.25).
    code.push_back(pica_compare(pica_cmp::eq, pica_cmp::gt, pica_c(5), pica_in(0), 1));
    code.push_back(jump_unless_both());
    // x and y: c7.x == v0.y (0.5 == 0.5).
    code.push_back(pica_compare(pica_cmp::eq, pica_cmp::eq, pica_c(7), pica_in(0), 2));
    code.push_back(jump_unless_both());
    code.push_back(end_word);
    code.push_back(pica_arith(pica_op::litp, pica_temp(0), pica_in(0), pica_in(0), 0));
    finish(p);
    // When both checks pass, the run takes five steps and never executes the LITP after END.
    f.want_entries += entry_line(5, 0, p.main, p.end, 1, 0, 0, 1, 1, 5);

    // 6: spins on b1 until the step limit; the other run ends.
    dvle_desc s;
    start(s);
    s.uniforms = {{"spin", dvle_bool_reg(1), dvle_bool_reg(1)}};
    // JMPU targets its own address, so with b1 set the run loops until the step limit of 0x100000
    // while the run with b1 clear goes on to END.
    code.push_back(pica_flow_bool(pica_op::jmpu, 1, here(0), 0));
    code.push_back(end_word);
    finish(s);
    f.want_entries +=
        entry_line(6, 0, s.main, s.end, 1, 1, 1, 2, 1, 0x100000, "shader step limit exceeded");
    ++f.failures;
    return f;
}

TEST(PlumbCli, WholeReportOfAGeneratedBinary) {
    temp_dir dir;
    const probe_fixture f = probe_binary();
    const std::string path = dir.write("probe.shbin", dvlb_build(f.desc)).string();
    const process_result r = plumb({path});
    // Two vertex entries fail, so the summary reads failures=2 and the status is 1.
    EXPECT_EQ(r.out, file_line(path, f.desc) + f.want_entries +
                         "probe failures=" + std::to_string(f.failures) + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
}

TEST(PlumbCli, AFailingGeometryEntryAloneLeavesTheStatusZero) {
    temp_dir dir;
    dvlb_desc d;
    // Entry 1 starts at the EMIT word; its end stays at the default 0, which appears unchanged in
    // its line.
    d.code = {end_word, pica_flow(pica_op::emit), end_word};
    dvle_desc vertex;
    dvle_desc geometry;
    geometry.type = 1;
    geometry.main = 1;
    d.entries = {vertex, geometry};
    const std::string path = dir.write("geo.shbin", dvlb_build(d)).string();
    const process_result r = plumb({path});
    EXPECT_EQ(r.out,
              file_line(path, d) + entry_line(0, 0, 0, 0, 0, 0, 0, 1, 1, 1) +
                  entry_line(1, 1, 1, 0, 0, 0, 0, 1, 0, 1, "unsupported shader instruction") +
                  "probe failures=0\n");
    // A failing geometry entry is reported but leaves both the failure count and the status at
    // zero.
    EXPECT_EQ(r.status, 0);
}

TEST(PlumbCli, OpcodeListFoldsOnlyTheMadFamily) {
    temp_dir dir;
    dvlb_desc d;
    d.descriptors = {pica_descriptor({})};
    std::set<unsigned> raw;
    // Thirty-two destination registers per instruction are used so that, as the assertion below
    // checks, the raw top six bits cover every value from 0x30 to 0x3F.
    for (unsigned dst = 0; dst < 32; ++dst) {
        const auto r = static_cast<std::uint8_t>(dst);
        d.code.push_back(pica_mad(r, pica_in(0), pica_c(0), pica_in(1), 0));
        d.code.push_back(pica_madi(r, pica_in(0), pica_in(1), pica_c(0), 0));
    }
    // CMP with an x comparison of 4 or more sets bit 26: opcode 0x2F.
    d.code.push_back(pica_compare(pica_cmp::lt, pica_cmp::eq, pica_c(0), pica_in(0), 0));
    d.code.push_back(pica_compare(pica_cmp::ge, pica_cmp::eq, pica_c(0), pica_in(0), 0));
    d.code.push_back(end_word);
    for (std::uint32_t w : d.code) {
        raw.insert(w >> 26);
    }
    for (unsigned op = 0x30; op < 0x40; ++op) {
        // Guards the fixture itself: without every raw MAD and MADI opcode present, the expected
        // list would not show that the whole range folds to 30 and 38.
        ASSERT_TRUE(raw.count(op)) << "the fixture misses opcode " << op;
    }
    d.entries = {dvle_desc{}};
    // The entry starts at the final END, so its one run ends without executing any MAD, MADI or
    // CMP word.
    d.entries[0].main = static_cast<std::uint32_t>(d.code.size() - 1);
    const std::string path = dir.write("mad.shbin", dvlb_build(d)).string();
    const process_result r = plumb({path});
    ASSERT_EQ(r.status, 0);
    std::istringstream lines(r.out);
    std::string first;
    std::getline(lines, first);
    // 64 MAD and MADI words plus two CMP words and END make 67; the CMP pair stays as 2e and 2f,
    // showing that folding applies only at 0x30 and above.
    EXPECT_EQ(first, "file=" + path +
                         " instructions=67 descriptors=1 entries=1 "
                         "opcodes=22,2e,2f,30,38");
}

TEST(PlumbCli, FileNamesArePrintedAsGiven) {
    temp_dir dir;
    dvlb_desc d;
    d.code = {end_word};
    d.entries = {dvle_desc{}};
    dir.write("with space.shbin", dvlb_build(d));
    process_options here;
    here.cwd = dir.str();
    // The working directory is the temporary directory, so relative names resolve there; two
    // spellings of one file each get a full report under the name as typed.
    const process_result r = plumb({"with space.shbin", "./with space.shbin", "gone"}, here);
    EXPECT_EQ(r.out, file_line("with space.shbin", d) + entry_line(0, 0, 0, 0, 0, 0, 0, 1, 1, 1) +
                         file_line("./with space.shbin", d) +
                         entry_line(0, 0, 0, 0, 0, 0, 0, 1, 1, 1) +
                         "file=gone error=unreadable\nprobe failures=1\n");
}

// ---------------------------------------------------------------------------
// The real binaries

fs::path corpus_bin() {
    // The corpus location is fixed when the tests are built; the corpus tests skip when the
    // directory is absent.
    return fs::path(KR_CORPUS_DIR) / "shaders" / "bin";
}

struct file_report {
    std::string head;
    std::vector<std::string> entries;
};

// Splits plumb's output into one report per file, keyed by file stem.
std::map<std::string, file_report> reports(const std::string& out) {
    std::map<std::string, file_report> by_name;
    std::istringstream lines(out);
    std::string line;
    file_report* current = nullptr;
    while (std::getline(lines, line)) {
        if (line.rfind("file=", 0) == 0) {
            const std::size_t space = line.find(' ');
            const std::string stem = fs::path(line.substr(5, space - 5)).stem().string();
            current = &by_name[stem];
            current->head = line;
        } else if (line.rfind("  entry=", 0) == 0 && current != nullptr) {
            current->entries.push_back(line);
        }
    }
    return by_name;
}

std::string field(const std::string& line, const std::string& key) {
    // Searching with the leading space and the equals sign matches only a whole key, so looking up
    // "end" does not hit inside another field; an absent key gives "".
    const std::size_t at = line.find(" " + key + "=");
    if (at == std::string::npos) {
        return "";
    }
    const std::size_t start = at + key.size() + 2;
    // The error message contains spaces, so it takes the rest of the line; any other value stops
    // at the next space, so field(line, "runs") on "... runs=8 ok=6 ..." gives "8".
    const std::size_t end = key == "error" ? std::string::npos : line.find(' ', start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST(PlumbCorpus, EveryThirdPartyVertexEntryReachesEndInEveryRun) {
    if (!fs::is_directory(corpus_bin())) {
        GTEST_SKIP() << "no corpus at " << corpus_bin();
    }
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(corpus_bin())) {
        // Every file without the cf_ prefix is a third-party binary; the count assertion fails if
        // the corpus gains or loses one.
        if (e.path().filename().string().rfind("cf_", 0) != 0) {
            files.push_back(e.path().string());
        }
    }
    ASSERT_EQ(files.size(), 25u);
    const process_result r = plumb(files);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    const auto by_name = reports(r.out);
    ASSERT_EQ(by_name.size(), files.size());
    std::size_t vertex_entries = 0;
    for (const auto& [name, report] : by_name) {
        SCOPED_TRACE(report.head);
        EXPECT_EQ(field(report.head, "error"), "");
        // The number of entry lines must equal the entries count in the header, so no entry is
        // skipped in the report.
        ASSERT_EQ(std::to_string(report.entries.size()), field(report.head, "entries"));
        for (const std::string& line : report.entries) {
            if (field(line, "type") == "0") {
                ++vertex_entries;
                // For a vertex entry, ok equal to runs means every bool combination reached END;
                // geometry entries are exempt.
                EXPECT_EQ(field(line, "ok"), field(line, "runs")) << line;
                EXPECT_EQ(line.find("error="), std::string::npos) << line;
            }
        }
    }
    EXPECT_EQ(vertex_entries, 24u); // ex_geoshader_legacy has only a geometry entry
    // ends_with checks that the summary is the last line and reports no failures.
    EXPECT_TRUE(r.out.ends_with("\nprobe failures=0\n"));
}

TEST(PlumbCorpus, CorpusProgramsBehaveAsDocumented) {
    if (!fs::is_directory(corpus_bin())) {
        GTEST_SKIP() << "no corpus at " << corpus_bin();
    }
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(corpus_bin())) {
        if (e.path().filename().string().rfind("cf_", 0) == 0) {
            files.push_back(e.path().string());
        }
    }
    ASSERT_EQ(files.size(), 14u);
    const process_result r = plumb(files);
    EXPECT_EQ(r.err, "");
    const auto by_name = reports(r.out);

    // One vertex entry each: bools, runs, ok and the error message, when any.
    struct row {
        const char* name;
        const char* bools;
        const char* runs;
        const char* ok;
        const char* error; // "" when every run ended
    };
    // Rows that expect an error are counted below as failures, matching how plumb counts a vertex
    // entry with any failing run.
    const row rows[] = {
        {"cf_loops", "1", "2", "2", ""},
        {"cf_loop_oob", "1", "2", "1", "invalid shader program or access"},
        {"cf_calls", "4", "16", "16", ""},
        {"cf_deepcall", "1", "2", "1", "shader call stack overflow"},
        {"cf_stackdepth", "1", "2", "1", "shader call stack overflow"},
        // Run 0 reaches LITP, run 1 a BREAK without a loop: the last error wins.
        {"cf_mixed_errors", "1", "2", "0", "invalid shader program or access"},
        {"cf_tenbools", "10", "256", "256", ""},
        {"cf_runaway", "1", "2", "1", "shader step limit exceeded"},
        {"cf_litp", "0", "1", "0", "unsupported shader instruction"},
        {"cf_allops", "0", "1", "1", ""},
        {"cf_mova_rel", "0", "1", "1", ""},
    };
    int failing = 0;
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        const auto it = by_name.find(w.name);
        ASSERT_NE(it, by_name.end());
        ASSERT_EQ(it->second.entries.size(), 1u);
        const std::string& line = it->second.entries[0];
        EXPECT_EQ(field(line, "type"), "0");
        EXPECT_EQ(field(line, "bools"), w.bools);
        EXPECT_EQ(field(line, "runs"), w.runs);
        EXPECT_EQ(field(line, "ok"), w.ok);
        EXPECT_EQ(field(line, "error"), w.error);
        failing += std::string(w.error).empty() ? 0 : 1;
    }
    // 1048576 equals 0x100000, the limit the generated spinning entry also reaches.
    EXPECT_EQ(field(by_name.at("cf_runaway").entries[0], "max_steps"), "1048576");

    // A seventeenth entry is refused outright; sixteen all run.
    EXPECT_EQ(field(by_name.at("cf_seventeen").head, "error"), "shader program limit exceeded");
    // The refused file counts once, like a file that cannot be decoded.
    ++failing;
    const file_report& sixteen = by_name.at("cf_sixteen");
    ASSERT_EQ(sixteen.entries.size(), 16u);
    for (const std::string& line : sixteen.entries) {
        EXPECT_EQ(field(line, "ok"), "1") << line;
    }

    // cf_multi: two vertex entries that end, and a geometry entry stopped by
    // SETEMIT that does not count.
    const file_report& multi = by_name.at("cf_multi");
    ASSERT_EQ(multi.entries.size(), 3u);
    EXPECT_EQ(field(multi.entries[0], "ok"), "2");
    // Checks only the ok fields, so the first vertex entry ends in two runs and the second in one.
    EXPECT_EQ(field(multi.entries[1], "ok"), "1");
    EXPECT_EQ(field(multi.entries[2], "type"), "1");
    EXPECT_EQ(field(multi.entries[2], "error"), "unsupported shader instruction");

    EXPECT_EQ(r.status, 1);
    // The summary is found anywhere in the output, and its count includes only the failing vertex
    // rows and cf_seventeen, not the cf_multi geometry entry.
    EXPECT_NE(r.out.find("probe failures=" + std::to_string(failing) + "\n"), std::string::npos);
}

} // namespace
