// SPDX-License-Identifier: ISC
// Warnings made apart and written in input order: each is filed at the byte
// it is about (the name, the line), so lists made on several threads merge
// into the order one reader would have met them in.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tollern {

class warning_list {
public:
    // A warning at `at`, no earlier than the last one: the pieces joined.
    void add(const char* at, std::initializer_list<std::string_view> pieces)
    {
        for (const std::string_view p : pieces)
            text_ += p;
        marks_.push_back({at, text_.size()});
    }

    // Writes all lists' warnings on err in order of place, emptying them.
    static void write_merged(std::span<warning_list* const> lists, std::FILE* err);

private:
    struct mark {
        const char* at;
        std::size_t end;  // in text_; the warning begins where the one before ends
    };
    std::string text_;
    std::vector<mark> marks_;
};

}  // namespace tollern
