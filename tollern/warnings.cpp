// SPDX-License-Identifier: ISC
#include "warnings.h"

#include <functional>

namespace tollern {

// Merges the lists by a linear scan over their next unwritten marks, copies the chosen warning's
// slice of text to err, and empties the lists only once all are written.
void warning_list::write_merged(std::span<warning_list* const> lists, std::FILE* err)
{
    // Each list is in order already: take the earliest head each time.
    std::vector<std::size_t> next(lists.size(), 0);
    for (;;) {
        warning_list* first = nullptr;
        std::size_t from = 0;
        for (std::size_t i = 0; i < lists.size(); ++i) {
            warning_list& l = *lists[i];
            // std::less gives pointers a total order even across separate buffers, where plain <
            // need not; being strict, it leaves ties to the list earlier in the span.
            if (next[i] < l.marks_.size() &&
                (first == nullptr || std::less<>()(l.marks_[next[i]].at, first->marks_[next[from]].at))) {
                first = &l;
                from = i;
            }
        }
        if (first == nullptr)
            break;
        const std::size_t k = next[from]++;
        // With ends 5 and 12, k = 1 gives begin 5 and writes 7 bytes.
        const std::size_t begin = k == 0 ? 0 : first->marks_[k - 1].end;
        std::fwrite(first->text_.data() + begin, 1, first->marks_[k].end - begin, err);
    }
    for (warning_list* l : lists) {
        l->text_.clear();
        l->marks_.clear();
    }
}

}  // namespace tollern
