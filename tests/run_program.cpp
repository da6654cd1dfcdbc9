// SPDX-License-Identifier: ISC
#include "run_program.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

// Runs programs as child processes for the tests and collects their output and exit status.
// run_program does a whole run: it prepares a folder, forks, sets up descriptors, limits and user
// in the child, and gathers the results in the parent. start_program and wait_program split a
// simpler run in two, so that a test can act while the program is running. In the child, a failed
// setup step exits with 126 and a failed exec with 127, while death by a signal is reported as 128
// plus its number.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    // A file that cannot be opened gives an empty string, just as an empty file does.
    return s.str();
}

namespace {

// Whether every user may reach the file at path: every folder on the way
// can be passed, and the file itself run.
bool open_to_all(const std::string& path)
{
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(path, ec);
    if (ec)
        return false;
    // Climbs from the file towards the root and stops before the root itself: for /a/b/prog it
    // checks prog, /a/b and /a. The same bit means run for a file and pass through for a folder.
    for (; p.has_relative_path(); p = p.parent_path()) {
        struct stat st;
        if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)
            return false;
    }
    return true;
}

}  // namespace

// Gives -1 when not root too, since changing to another user needs root.
int unprivileged_user()
{
    if (geteuid() != 0)
        return -1;
    const passwd* pw = getpwnam("nobody");
    return pw != nullptr ? static_cast<int>(pw->pw_uid) : -1;
}

// An empty string means that such a user can be used; otherwise the text says what is lacking.
std::string why_no_unprivileged_user()
{
    if (geteuid() != 0)
        return "needs root, to run a program as another user";
    if (unprivileged_user() < 0)
        return "there is no user nobody to run a program as";
    return "";
}

temp_dir::temp_dir()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "admintest.XXXXXX").string();
    // mkdtemp writes the final name into tmpl itself and makes the folder with mode 0700, hence
    // the chmod below.
    if (mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    // Open to every user, so that a test may run a program as another one.
    ::chmod(path_.c_str(), 0755);
}

temp_dir::~temp_dir()
{
    std::error_code ec;
    // The error_code form does not throw on a failed removal, which matters in a destructor.
    std::filesystem::remove_all(path_, ec);
}

std::string temp_dir::write(const std::string& name, const std::string& content) const
{
    const std::string p = file(name);
    // The unnamed stream is closed at the end of this statement, so the content is in the file
    // before the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p;
}

namespace {

// Replaces this process with the program at path, run on argv.
[[noreturn]] void exec_at(const std::string& path, const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(path.c_str(), args.data());
    // Reached only when execv fails. _exit skips the exit handlers and the buffered output that
    // the child copied from its parent.
    _exit(127);
}

// The program to run as another user: itself when that user can reach it,
// else a copy in the run's own folder, which every user can (a build tree
// in a private folder is out of that user's reach).
std::string reachable_program(const std::string& program, const temp_dir& dir)
{
    if (open_to_all(program))
        return program;
    // The copy lives as long as dir, so dir must outlast the run.
    const std::string copy = dir.file("program");
    std::filesystem::copy_file(program, copy);
    ::chmod(copy.c_str(), 0755);
    return copy;
}

// Reads both descriptors to their end, whichever the program writes first.
void drain(int out_fd, int err_fd, std::string& out, std::string& err)
{
    struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* into[2] = {&out, &err};
    int open_count = 2;
    while (open_count > 0) {
        // Waiting on both pipes at once avoids a deadlock: a program blocked on one full pipe
        // would never end the other.
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                into[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                // End of input and a read error both finish this pipe. poll skips negative
                // descriptors, so the slot can stay in the array.
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    // Only a failed poll leaves anything open here.
    for (const pollfd& p : fds)
        if (p.fd >= 0)
            close(p.fd);
}

}  // namespace

// argv[0] must be a path, as execv does not search PATH.
void exec_program(const std::vector<std::string>& argv) { exec_at(argv[0], argv); }

run_result run_program(const std::vector<std::string>& argv, const run_options& opt)
{
    temp_dir dir;
    const std::string program = opt.uid >= 0 ? reachable_program(argv[0], dir) : argv[0];
    const std::string in = dir.write("stdin", opt.input);
    const std::string out = opt.stdout_path.empty() ? dir.file("stdout") : opt.stdout_path;
    const std::string err = dir.file("stderr");
    int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    if (opt.output_pipes && (pipe(out_pipe) != 0 || pipe(err_pipe) != 0))
        throw std::runtime_error("pipe failed");

    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    // The child must leave by exec or _exit only: its copy of dir would otherwise remove the
    // folder that the parent is still using.
    if (pid == 0) {
        const int i = open(in.c_str(), O_RDONLY);
        const int o = opt.output_pipes ? out_pipe[1] : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = opt.output_pipes ? err_pipe[1] : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (i < 0 || o < 0 || e < 0)
            _exit(126);
        dup2(i, 0);
        dup2(o, 1);
        dup2(e, 2);
        if (opt.output_pipes) {
            // Descriptors 1 and 2 now hold the write ends, so the originals are closed and the
            // program does not inherit them.
            for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
                close(fd);
        }
        if (opt.stdin_closed)
            close(0);
        // A relative program path is looked up from the new folder, since the exec comes later.
        if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0)
            _exit(126);
        // The limit also covers the captured stdout and stderr when they go to files.
        if (opt.file_size_limit >= 0) {
            const rlim_t lim = static_cast<rlim_t>(opt.file_size_limit);
            const struct rlimit rl = {lim, lim};
            if (setrlimit(RLIMIT_FSIZE, &rl) != 0)
                _exit(126);
        }
        if (opt.address_space_limit >= 0) {
            const rlim_t lim = static_cast<rlim_t>(opt.address_space_limit);
            const struct rlimit rl = {lim, lim};
            if (setrlimit(RLIMIT_AS, &rl) != 0)
                _exit(126);
        }
        // The output files are opened before this, with the caller's rights. Groups go before the
        // user id, because after setuid the process may no longer change them.
        if (opt.uid >= 0 && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(opt.uid)) != 0 ||
                             setuid(static_cast<uid_t>(opt.uid)) != 0))
            _exit(126);
        // The alarm outlives the exec, so a program that leaves SIGALRM alone is killed when time
        // is up, giving status 142 on Linux (128 + 14). A timeout of 0 sets no alarm.
        alarm(static_cast<unsigned>(opt.timeout_seconds));
        exec_at(program, argv);
    }
    run_result r;
    if (opt.output_pipes) {
        // While the parent held a write end, drain would never see the end of that pipe.
        close(out_pipe[1]);
        close(err_pipe[1]);
        drain(out_pipe[0], err_pipe[0], r.out, r.err);
    }
    int wstatus = 0;
    // This follows the draining, since a program stuck on a full pipe would not exit.
    waitpid(pid, &wstatus, 0);
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    if (opt.output_pipes)
        return r;
    // With a stdout_path, r.out stays empty and the output is left in the caller's file.
    if (opt.stdout_path.empty())
        r.out = read_file(out);
    r.err = read_file(err);
    return r;
}

// Returns right after the fork, so the output files may not exist yet. No time limit is set, and
// the caller must pass the pid to wait_program to collect the child.
pid_t start_program(const std::vector<std::string>& argv, const std::string& out_path, const std::string& err_path)
{
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int i = open("/dev/null", O_RDONLY);
        const int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (i < 0 || o < 0 || e < 0)
            _exit(126);
        dup2(i, 0);
        dup2(o, 1);
        dup2(e, 2);
        exec_program(argv);
    }
    return pid;
}

// Gives -1 when the wait itself fails, as on a second call for the same pid. A program killed by
// SIGKILL gives 137 (128 + 9).
int wait_program(pid_t pid)
{
    int ws = 0;
    if (waitpid(pid, &ws, 0) != pid)
        return -1;
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}

}  // namespace testing_support
