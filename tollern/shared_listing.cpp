// SPDX-License-Identifier: ISC
//
// The listing of the shares' tables. Each share renders the lines of its own
// buckets ahead, a step at a time, on its own thread; one thread writes them
// out bucket by bucket, each bucket from the one share that holds it, as
// far as they are rendered. Which thread finishes first changes only how
// long the writer waits, never what comes next.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "report.h"
#include "sharing.h"

namespace tollern {

namespace {

// Rendered at a time per share.
constexpr std::size_t listing_step = std::size_t{1} << 19;

}  // namespace

void shared_tables::print(output& out)
{
    const auto n = static_cast<unsigned>(shares_.size());
    std::vector<std::optional<table_listing>> listings(n);
    crew_->run([&](unsigned me) { listings[me].emplace(table_of(me)); });

    // Each share renders its buckets ahead, a step at a time; the lines go
    // out bucket by bucket, each from its share, as far as they are there.
    struct rendered {
        int bucket;                 // the next to render
        std::size_t user = 0;       // in it, the next to render
        std::string text;           // rendered and not yet written, from written on
        std::size_t written = 0;
        std::vector<std::pair<int, std::size_t>> ends;  // buckets done and where they end in text
        std::size_t next_end = 0;                       // the first of ends not yet written
    };
    // The next bucket after b that share me holds users of.
    auto next_bucket = [&](int b, unsigned me) {
        for (++b; b < bucket_count; ++b)
            if (share_of_bucket(b, n) == me && listings[me]->bucket_size(b) > 0)
                break;
        return b;
    };
    std::vector<rendered> ahead(n);
    for (unsigned i = 0; i < n; ++i)
        ahead[i].bucket = next_bucket(-1, i);
    const std::function<void(unsigned)> render = [&](unsigned me) {
        rendered& r = ahead[me];
        const table_listing& listing = *listings[me];
        r.text.erase(0, r.written);
        for (std::size_t i = r.next_end; i < r.ends.size(); ++i)
            r.ends[i].second -= r.written;
        r.ends.erase(r.ends.begin(), r.ends.begin() + static_cast<std::ptrdiff_t>(r.next_end));
        r.written = r.next_end = 0;
        while (r.bucket < bucket_count && r.text.size() < listing_step) {
            r.user = listing.render_bucket(r.bucket, r.user, r.text, listing_step);
            if (r.user == listing.bucket_size(r.bucket)) {
                r.ends.push_back({r.bucket, r.text.size()});
                r.bucket = next_bucket(r.bucket, me);
                r.user = 0;
            }
        }
    };
    int b = 0;
    while (b < bucket_count) {
        crew_->run(render);
        while (b < bucket_count) {
            const unsigned owner = share_of_bucket(b, n);
            if (listings[owner]->bucket_size(b) == 0) {
                ++b;
                continue;
            }
            rendered& r = ahead[owner];
            const bool done = r.next_end < r.ends.size() && r.ends[r.next_end].first == b;
            const std::size_t end = done ? r.ends[r.next_end].second : r.text.size();
            out.put(std::string_view(r.text).substr(r.written, end - r.written));
            r.written = end;
            if (!done)
                break;  // the rest of b is still to render
            ++r.next_end;
            ++b;
        }
    }
}

}  // namespace tollern
