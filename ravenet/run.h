// SPDX-License-Identifier: ISC
// One run of ravenet once its command line is read.
#pragma once

#include <cstdio>
#include <string>

namespace ravenet {

// Builds the reverse map of the alias map at input into output and stamps
// it. Messages (and, when verbose, the trace) go to msgs. Returns the exit
// status.
int run(const std::string& input, const std::string& output, bool verbose, std::FILE* msgs);

}  // namespace ravenet
