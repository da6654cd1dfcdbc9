// The reference for ravenet's speed: the same stores into an ndbm map, in a
// plain loop with nothing else to do.
//
//   store_loop export MAP PAIRS   writes every entry of MAP to the file PAIRS
//   store_loop PAIRS OUT          stores every entry of PAIRS into a new map OUT
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "db.h"

namespace {

// PAIRS: for each entry, the key size, the value size (32-bit each), the bytes.
int export_map(const char* map_path, const char* pairs_path)
{
    ravenet::ndbm_map map = ravenet::ndbm_map::open_read(map_path);
    std::FILE* out = std::fopen(pairs_path, "wb");
    if (!map || out == nullptr)
        return 1;
    std::vector<std::string> keys;
    for (auto k = map.first_key(); k; k = map.next_key())
        keys.emplace_back(*k);
    for (const auto& k : keys) {
        const std::string v(map.fetch(k).value());
        const std::uint32_t sizes[2] = {static_cast<std::uint32_t>(k.size()), static_cast<std::uint32_t>(v.size())};
        std::fwrite(sizes, sizeof sizes, 1, out);
        std::fwrite(k.data(), 1, k.size(), out);
        std::fwrite(v.data(), 1, v.size(), out);
    }
    return std::fclose(out) == 0 ? 0 : 1;
}

int store_all(const char* pairs_path, const char* out_path)
{
    std::FILE* in = std::fopen(pairs_path, "rb");
    if (in == nullptr)
        return 1;
    std::string data;
    char buf[1 << 16];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;)
        data.append(buf, n);
    std::fclose(in);
    ravenet::ndbm_map out = ravenet::ndbm_map::create(out_path);
    if (!out)
        return 1;
    for (std::size_t at = 0; at + 8 <= data.size();) {
        std::uint32_t sizes[2];
        std::memcpy(sizes, data.data() + at, sizeof sizes);
        at += sizeof sizes;
        const std::string_view key(data.data() + at, sizes[0]);
        const std::string_view value(data.data() + at + sizes[0], sizes[1]);
        at += sizes[0] + sizes[1];
        if (!out.store(key, value))
            return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "export") == 0)
        return export_map(argv[2], argv[3]);
    if (argc == 3)
        return store_all(argv[1], argv[2]);
    std::fprintf(stderr, "usage: store_loop export MAP PAIRS\n       store_loop PAIRS OUT\n");
    return 1;
}
