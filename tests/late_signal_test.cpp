// SPDX-License-Identifier: ISC
// A signal that comes late in a build, as the new map is renamed in: the
// run ends by the signal or with status 1 only with the old map in place,
// byte for byte, and exits 0 whenever its new map is in place. The signal
// is sent as the folder shows each step of the renames, then again a little
// later, up to when the program has ended.
#include <chrono>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "ravenet_map_util.h"
#include "run_program.h"

using namespace testing_support;

namespace {

const std::string ravenet = RAVENET_BIN;
const std::string aliasmap = ALIASMAP_BIN;

// Events of one folder, as they come.
class folder_events {
public:
    explicit folder_events(const std::string& folder) : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK))
    {
        if (fd_ < 0 || inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0)
            throw std::runtime_error("inotify failed");
    }
    ~folder_events() { close(fd_); }
    folder_events(const folder_events&) = delete;
    folder_events& operator=(const folder_events&) = delete;

    void drain()
    {
        char buf[4096];
        while (read(fd_, buf, sizeof buf) > 0) {
        }
    }

    // Waits for an event of the kind on a name that matches, for up to
    // two seconds; false when none came.
    bool wait_for(std::uint32_t kind, const std::function<bool(const std::string&)>& matches)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        alignas(inotify_event) char buf[4096];
        while (std::chrono::steady_clock::now() < until) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            const ssize_t n = read(fd_, buf, sizeof buf);
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                if ((e->mask & kind) && e->len > 0 && matches(e->name))
                    return true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        return false;
    }

private:
    int fd_;
};

struct late_point {
    const char* what;
    std::uint32_t kind;
    std::function<bool(const std::string&)> matches;
    bool renames_begun;  // the new map is on its way in: the run must succeed
};

// Runs the build of argv over the old map at out again and again, a SIGTERM
// sent at each point, then each delay after it.
void check_late_signals(const std::vector<std::string>& argv, const std::string& folder, const std::string& out,
                        const std::function<void()>& make_old)
{
    const std::string base = out.substr(out.rfind('/') + 1);
    const late_point points[] = {
        {"its temporary made", IN_CREATE,
         [&](const std::string& n) { return n.starts_with("." + base + ".") && n.ends_with(".pag"); }, false},
        {"its .dir renamed in", IN_MOVED_TO, [&](const std::string& n) { return n == base + ".dir"; }, true},
        {"its .pag renamed in", IN_MOVED_TO, [&](const std::string& n) { return n == base + ".pag"; }, true},
    };
    folder_events events(folder);
    for (const late_point& p : points)
        for (const int delay_us : {0, 0, 0, 20, 50, 100, 200, 400, 800, 1600}) {
            const std::string what = std::string("SIGTERM after ") + p.what + ", then " + std::to_string(delay_us) + " us";
            make_old();
            const auto old_files = map_files(out);
            events.drain();
            const pid_t pid = start_program(argv, "/dev/null", "/dev/null");
            ASSERT_TRUE(events.wait_for(p.kind, p.matches)) << what << ": never seen";
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(delay_us);
            while (std::chrono::steady_clock::now() < until) {
            }
            kill(pid, SIGTERM);
            const int status = wait_program(pid);
            const bool old_kept = map_files(out) == old_files;
            if (p.renames_begun) {
                EXPECT_EQ(status, 0) << what;
            }
            if (status == 0) {
                EXPECT_FALSE(old_kept) << what << ": status 0, yet the old map is in place";
            } else {
                EXPECT_TRUE(old_kept) << what << ": ended with " << status << ", the new map in place";
            }
            EXPECT_EQ(temporaries_in(folder), std::vector<std::string>()) << what;
        }
}

// The aliases of the new map and of the old one, as texts in dir.
void write_texts(const temp_dir& dir)
{
    std::string text;
    for (int i = 0; i < 2000; ++i) {
        const std::string n = std::to_string(i);
        text.append("a").append(n).append(": u").append(n).append("@new.example.org\n");
    }
    dir.write("aliases", text);
    dir.write("old", "old: someone@before.example.org\n");
}

TEST(LateSignal, RavenetEndsBySignalOnlyWithTheOldMap)
{
    temp_dir dir;
    write_texts(dir);
    ASSERT_EQ(run_program({aliasmap, "load", dir.file("aliases"), dir.file("aliases")}).status, 0);
    ASSERT_EQ(run_program({aliasmap, "load", dir.file("old"), dir.file("old")}).status, 0);
    temp_dir out_dir;
    const std::string out = out_dir.file("reverse");
    check_late_signals({ravenet, dir.file("aliases"), out}, out_dir.path(), out, [&] {
        ASSERT_EQ(run_program({ravenet, dir.file("old"), out}).status, 0);
    });
}

TEST(LateSignal, AliasmapLoadEndsBySignalOnlyWithTheOldMap)
{
    temp_dir dir;
    write_texts(dir);
    temp_dir out_dir;
    const std::string out = out_dir.file("aliases");
    check_late_signals({aliasmap, "load", dir.file("aliases"), out}, out_dir.path(), out, [&] {
        ASSERT_EQ(run_program({aliasmap, "load", dir.file("old"), out}).status, 0);
    });
}

}  // namespace
