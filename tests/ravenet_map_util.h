// SPDX-License-Identifier: ISC
// Builds and reads ndbm maps for the tests, byte for byte.
#pragma once

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "db.h"
#include "run_program.h"

namespace testing_support {

using map_entries = std::map<std::string, std::string>;

// The text with its terminating NUL, as aliases are stored.
inline std::string z(const std::string& s) { return s + '\0'; }

inline void make_map(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries)
{
    mapdb::ndbm_map m = mapdb::ndbm_map::create(path);
    if (!m)
        throw std::runtime_error("cannot create " + path);
    for (const auto& [k, v] : entries)
        if (!m.store(k, v))
            throw std::runtime_error("cannot store in " + path);
}

inline map_entries read_map(const std::string& path)
{
    mapdb::ndbm_map m = mapdb::ndbm_map::open_read(path);
    if (!m)
        throw std::runtime_error("cannot open " + path);
    std::vector<std::string> keys;
    for (auto k = m.first_key(); k; k = m.next_key())
        keys.emplace_back(*k);
    map_entries all;
    for (const auto& k : keys)
        all[k] = std::string(m.fetch(k).value());
    return all;
}

// The keys in the order the library walks them.
inline std::vector<std::string> walk_order(const std::string& path)
{
    mapdb::ndbm_map m = mapdb::ndbm_map::open_read(path);
    std::vector<std::string> keys;
    for (auto k = m.first_key(); k; k = m.next_key())
        keys.emplace_back(*k);
    return keys;
}

// The files of a map, byte for byte.
inline std::pair<std::string, std::string> map_files(const std::string& path)
{
    return {read_file(path + ".dir"), read_file(path + ".pag")};
}

// The names in folder that carry a map writer's temporary marker.
inline std::vector<std::string> temporaries_in(const std::string& folder)
{
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().filename().string().find(".new-") != std::string::npos)
            found.push_back(e.path().filename().string());
    return found;
}

// The files in folder that a writer of the map named base may have left:
// names that begin with '.' and hold the base name, other than the map's own
// files. Named by behaviour only, whatever the writer's naming scheme.
inline std::vector<std::string> temporaries_of(const std::string& folder, const std::string& base)
{
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with('.') && name.find(base) != std::string::npos && name != base + ".dir" &&
            name != base + ".pag")
            found.push_back(name);
    }
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace testing_support
