// Builds the key index of the top-level object of a JSON text (argv[1], a file) and prints the
// object's field count, the longest probe chain of any of its keys, the sum of all of them, and
// how many keys the index does not find as themselves.
#include <simdjson.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "common/json/native.hpp"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    simdjson::dom::parser parser;
    simdjson::padded_string text;
    if (simdjson::padded_string::load(argv[1]).get(text) != simdjson::SUCCESS) return 2;
    simdjson::dom::object obj;
    if (parser.parse(text).get_object().get(obj) != simdjson::SUCCESS) return 2;
    qp::json::KeyIndex index;
    const auto table = index.table(obj, true);
    if (!table) return 2;
    std::size_t longest = 0;
    std::size_t total = 0;
    std::size_t fields = 0;
    std::size_t wrong = 0;
    for (auto field : obj) {
        const auto* e = index.find(*table, field.key);
        if (!e || std::string_view(e->key, e->len) != field.key) ++wrong;
        const std::size_t p = index.probes(*table, field.key);
        longest = std::max(longest, p);
        total += p;
        ++fields;
    }
    std::printf("%zu %zu %zu %zu\n", fields, longest, total, wrong);
    return 0;
}
