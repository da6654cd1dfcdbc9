// SPDX-License-Identifier: ISC
// Reading a map that another program cuts short under our feet.
//
// The library reads a map through a memory map of its file. When another
// program truncates the file and writes it again in place, a read of a
// page past the new end raises SIGBUS. Instead of losing the process to
// it, the read in progress is abandoned and reported as failed.
#pragma once

#include <utility>

namespace mapdb {

// Calls read(context). Should a bus error on a mapped file strike within,
// the call is cut short there and false returned; true otherwise.
//
// Cut short means never returned from: read, and everything it calls while
// a fault can strike (the library's calls on an input map), must hold only
// objects that need no destructor, and leave the state a caller sees whole
// between two library calls. The library's handles then are in an unknown
// state and must be forsaken (ndbm_map::forsake), never used or closed.
bool run_catching_bus_error(void (*read)(void*), void* context);

template <class F>
bool catching_bus_error(F&& read)
{
    return run_catching_bus_error([](void* f) { (*static_cast<std::remove_reference_t<F>*>(f))(); },
                                  const_cast<void*>(static_cast<const void*>(&read)));
}

}  // namespace mapdb
