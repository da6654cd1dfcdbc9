// SPDX-License-Identifier: ISC
// Warnings made apart and written in the order of the input. Each is filed
// at the byte of the input it is about (the member name, the line), so that
// lists made on several threads over the same bytes merge into the order a
// single reader would have met them in.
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
    // A warning about the input at `at`, no earlier in it than the one
    // added before: the text is the pieces joined.
    void add(const char* at, std::initializer_list<std::string_view> pieces)
    {
        for (const std::string_view p : pieces)
            text_ += p;
        marks_.push_back({at, text_.size()});
    }

    // Writes the warnings of all lists on err in the order of the bytes
    // they are about, and empties the lists.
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
