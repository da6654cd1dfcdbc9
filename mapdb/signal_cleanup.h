// SPDX-License-Identifier: ISC
// Files that must not outlive a run ended by a signal.
//
// While at least one set of files is registered, every signal whose default
// action ends the process is caught: the registered files are removed, the
// signal's default action is put back and the signal raised again, so the
// process ends as it would have without us (a signal the caller ignores
// stays ignored). When the last set goes, every disposition changed here is
// restored.
#pragma once

#include <csignal>
#include <string>

namespace mapdb {

class signal_cleanup {
public:
    // Registers the files at a and b, which must stay unchanged until the
    // registration is dropped.
    signal_cleanup(const std::string& a, const std::string& b);
    ~signal_cleanup();
    signal_cleanup(const signal_cleanup&) = delete;
    signal_cleanup& operator=(const signal_cleanup&) = delete;

private:
    friend struct cleanup_list;
    const char* a_;
    const char* b_;
    signal_cleanup* next_ = nullptr;
};

// Holds off the signals that end a run while it lives, so that a few steps
// are done all or none.
class signals_blocked {
public:
    signals_blocked();
    ~signals_blocked();
    signals_blocked(const signals_blocked&) = delete;
    signals_blocked& operator=(const signals_blocked&) = delete;

    // They stay held off once the object goes, for the rest of the process.
    void hold_to_the_end() { restore_ = false; }

private:
    sigset_t old_;
    bool restore_ = true;
};

}  // namespace mapdb
