// Running a program and capturing what it says.
#pragma once

#include <string>
#include <vector>

namespace kr_test {

struct process_result {
    int status = -1; // exit status; 128 + signal number when a signal ended it
    std::string out;
    std::string err;
};

struct process_options {
    std::string cwd;              // empty: the test's own working directory
    std::vector<std::string> env; // extra NAME=VALUE entries on top of the inherited ones
};

// Runs `program` with `args` (argument 0 is the program path), waits for it, and
// returns its status and both streams. A program that cannot be started gives
// status 127 with the reason on `err`.
process_result run_process(const std::string& program, const std::vector<std::string>& args,
                           const process_options& options = {});

// Path of one of the project's programs in the build tree's bin directory.
std::string program_path(const std::string& name);

} // namespace kr_test
