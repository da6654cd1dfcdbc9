// SPDX-License-Identifier: ISC
// Warnings made apart and written in input order: each is filed at the byte
// it is about (the name, the line), its place, so that lists made on several
// threads merge into the order one reader would have met them in.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tollern {

// Anything that gives warnings in order of place.
class warning_source {
public:
    // The place of the next warning; nullptr once there is none.
    virtual const char* next_place() const = 0;
    // Writes the next warning on err and moves past it.
    virtual void write_next(std::FILE* err) = 0;

protected:
    ~warning_source() = default;
};

// Writes the warnings of every source on err in order of place.
void write_merged(std::span<warning_source* const> sources, std::FILE* err);

// Warnings kept as their text.
class warning_list final : public warning_source {
public:
    // A warning at `at`, no earlier than the last one: the fragments joined.
    void add(const char* at, std::initializer_list<std::string_view> fragments)
    {
        for (const std::string_view f : fragments)
            text_ += f;
        placed_.push_back({at, text_.size()});
    }

    const char* next_place() const override { return next_ < placed_.size() ? placed_[next_].at : nullptr; }
    void write_next(std::FILE* err) override;

    // Empties the list, for use again.
    void clear();

private:
    struct placed {
        const char* at;
        std::size_t end;  // in text_; the warning begins where the one before ends
    };
    std::string text_;
    std::vector<placed> placed_;
    std::size_t next_ = 0;  // the next to write
};

}  // namespace tollern
