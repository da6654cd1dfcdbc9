// SPDX-License-Identifier: ISC
// Runs a built program as a child process and captures what it did.
#pragma once

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace testing_support {

struct run_result {
    std::string out;
    std::string err;
    int status = -1;  // exit status, or 128 + signal
};

struct run_options {
    std::string input;         // standard input
    std::string stdout_path;   // when set, standard output goes to this file
    std::string cwd;           // when set, the program starts in this folder
    long file_size_limit = -1; // when set, RLIMIT_FSIZE in bytes (SIGXFSZ left as it is)
    int timeout_seconds = 120; // then the program is killed (status 128 + SIGALRM)
    int uid = -1;              // when set (and run as root), the program runs as this user and group
    bool stdin_closed = false; // the program starts with descriptor 0 closed
    bool output_pipes = false; // standard output and error go through pipes, out of reach of a file size limit
    long address_space_limit = -1; // when set, RLIMIT_AS in bytes

    run_options& stdin_text(std::string s) { input = std::move(s); return *this; }
    run_options& stdout_to(std::string path) { stdout_path = std::move(path); return *this; }
    run_options& start_in(std::string dir) { cwd = std::move(dir); return *this; }
    run_options& limit_file_size(long bytes) { file_size_limit = bytes; return *this; }
    run_options& time_limit(int seconds) { timeout_seconds = seconds; return *this; }
    run_options& as_user(int id) { uid = id; return *this; }
    run_options& close_stdin() { stdin_closed = true; return *this; }
    run_options& output_through_pipes() { output_pipes = true; return *this; }
    run_options& limit_address_space(long bytes) { address_space_limit = bytes; return *this; }
};

// In a child process: replaces it with argv[0] run on argv; 127 if that fails.
[[noreturn]] void exec_program(const std::vector<std::string>& argv);

run_result run_program(const std::vector<std::string>& argv, const run_options& opt = {});

// Starts a program and leaves it running, its standard output and error
// going to the files named (created or emptied), its input empty.
pid_t start_program(const std::vector<std::string>& argv, const std::string& out_path, const std::string& err_path);

// Waits for a started program: its exit status, or 128 + the signal that ended it.
int wait_program(pid_t pid);

// The user id of "nobody" when this process can switch to it (root), else
// -1. run_program runs a program as that user from a copy when the build
// tree is out of its reach (a clone in a private folder).
int unprivileged_user();

// Why unprivileged_user() gives no user, "" when it gives one.
std::string why_no_unprivileged_user();

// A fresh directory under the system's temporary folder, removed with its
// contents when the object goes.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Writes a file in the directory and returns its path.
    std::string write(const std::string& name, const std::string& content) const;

private:
    std::string path_;
};

std::string read_file(const std::string& path);

}  // namespace testing_support
