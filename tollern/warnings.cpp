// SPDX-License-Identifier: ISC
#include "warnings.h"

#include <functional>

namespace tollern {

// Merges warnings by asking each source for its next place and letting the earliest write, which
// moves that source on, until none has a place left.
void write_merged(std::span<warning_source* const> sources, std::FILE* err)
{
    // Each source is in order already: take the earliest head each time.
    for (;;) {
        warning_source* first = nullptr;
        const char* first_at = nullptr;
        for (warning_source* s : sources) {
            const char* at = s->next_place();
            // On equal places the source listed first wins; std::less orders even pointers into
            // unrelated buffers.
            if (at != nullptr && (first == nullptr || std::less<>()(at, first_at))) {
                first = s;
                first_at = at;
            }
        }
        if (first == nullptr)
            return;
        first->write_next(err);
    }
}

void warning_list::write_next(std::FILE* err)
{
    // Needs a warning left: placed_[next_] is read unchecked.
    const std::size_t begin = next_ == 0 ? 0 : placed_[next_ - 1].end;
    std::fwrite(text_.data() + begin, 1, placed_[next_].end - begin, err);
    ++next_;
}

void warning_list::clear()
{
    text_.clear();
    placed_.clear();
    // Otherwise next_place would skip warnings added after the clear.
    next_ = 0;
}

}  // namespace tollern
