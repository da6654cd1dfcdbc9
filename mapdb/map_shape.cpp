// SPDX-License-Identifier: ISC
// A new map shaped for all its keys before the first store, or the keys
// refused with the crowds that no shape holds at an ordinary cost.
#include <algorithm>
#include <vector>

#include "bucket_plan.h"
#include "db.h"

namespace mapdb {

namespace {

// Whether the key of hashes[i] comes again next: one key in the map.
bool repeated(const new_keys& keys, std::size_t i)
{
    return i + 1 < keys.hashes.size() && keys.hashes[i + 1] == keys.hashes[i] && keys.key(i + 1) == keys.key(i);
}

// The text of each distinct key of the crowd, in byte order.
std::vector<std::string_view> members(const new_keys& keys, const hash_crowd& crowd)
{
    std::vector<std::string_view> texts;
    for (std::size_t i = 0; i < keys.hashes.size(); ++i)
        if (in_crowd(keys.hashes[i], crowd))
            texts.push_back(stored_text(keys.key(i)));
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    return texts;
}

}  // namespace

shape_result ndbm_map::shape_for(const new_keys& keys, std::string& refusal)
{
    std::vector<std::uint32_t> distinct;
    distinct.reserve(keys.hashes.size());
    for (std::size_t i = 0; i < keys.hashes.size(); ++i)
        if (!repeated(keys, i))
            distinct.push_back(keys.hashes[i]);
    const bucket_plan plan = plan_buckets(distinct, keys.data_bytes);
    if (!plan.fits) {
        refusal.clear();
        for (const hash_crowd& crowd : plan.crowds) {
            if (!refusal.empty())
                refusal += '\n';
            refusal += refusal_reason(crowd, keys.what, members(keys, crowd));
        }
        return shape_result::refused;
    }
    return make_anew(plan.block_size) ? shape_result::ready : shape_result::failed;
}

}  // namespace mapdb
