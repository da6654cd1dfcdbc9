// SPDX-License-Identifier: ISC
#include "complaint.h"

#include <cstdarg>
#include <string>

namespace aliasmap {

// Formats in two passes, one to measure the text and one to write it into a string grown to fit,
// so that no message is cut to a fixed length.
int complain(std::FILE* to, std::string_view place, const char* format, ...)
{
    std::string line = "aliasmap: ";
    if (!place.empty()) {
        line += place;
        line += ": ";
    }
    std::va_list args;
    va_start(args, format);
    std::va_list again;
    // The measuring pass uses args up; the writing pass needs its own copy.
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (n > 0) {
        const std::size_t start = line.size();
        // The extra byte takes vsnprintf's NUL, which the newline then replaces: for n = 5 the
        // line grows by 6.
        line.resize(start + static_cast<std::size_t>(n) + 1);
        std::vsnprintf(line.data() + start, static_cast<std::size_t>(n) + 1, format, again);
        line.back() = '\n';
    } else {
        line += '\n';
    }
    va_end(again);
    std::fwrite(line.data(), 1, line.size(), to);
    return 1;
}

}  // namespace aliasmap
