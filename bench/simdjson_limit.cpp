// The speed limit for reading chart definitions: simdjson's DOM parser over every text, one
// parser reused, the parsed documents touched no further. bench/bench_charts.py builds it
// with the system compiler and drives it:
//
//     simdjson_limit TEXTS COPIES
//
// TEXTS holds the definition texts as UTF-8, each one a little-endian 64-bit byte length
// followed by its bytes. The program keeps COPIES separate copies of them in memory (each
// text in its own padded buffer, copy after copy, as the Python side repeats its apps), then
// prints "ready <texts> <bytes> <implementation>" and answers each "run K" line read from
// standard input with "<nanoseconds> <errors>": the best time of K passes over all texts (a
// first pass after the program has slept on its input runs slow, caches and clock cold); it
// ends at "quit" or at the end of its input. The time covers the parse alone: the bytes are in
// memory, padded, before the clock starts.

#include <simdjson.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

bool read_texts(const char* path, std::vector<std::string>& out) {
    std::FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    bool ok = true;
    for (;;) {
        unsigned char head[8];
        size_t got = std::fread(head, 1, 8, f);
        if (got == 0) break;
        if (got != 8) { ok = false; break; }
        uint64_t n = 0;
        for (int i = 7; i >= 0; --i) n = (n << 8) | head[i];
        if (n > (uint64_t(1) << 32)) { ok = false; break; }
        std::string text(size_t(n), '\0');
        if (n && std::fread(text.data(), 1, size_t(n), f) != n) { ok = false; break; }
        out.push_back(std::move(text));
    }
    std::fclose(f);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s TEXTS COPIES\n", argv[0]);
        return 2;
    }
    char* end = nullptr;
    long copies = std::strtol(argv[2], &end, 10);
    if (!end || *end || copies < 1 || copies > 1024) {
        std::fprintf(stderr, "COPIES must be a whole number from 1 to 1024\n");
        return 2;
    }
    std::vector<std::string> base;
    if (!read_texts(argv[1], base)) {
        std::fprintf(stderr, "cannot read the texts in %s\n", argv[1]);
        return 2;
    }

    std::vector<simdjson::padded_string> texts;
    texts.reserve(base.size() * size_t(copies));
    uint64_t n_bytes = 0;
    for (long c = 0; c < copies; ++c) {
        for (const std::string& t : base) {
            texts.emplace_back(t.data(), t.size());
            n_bytes += t.size();
        }
    }
    base.clear();
    base.shrink_to_fit();

    simdjson::dom::parser parser;
    std::cout << "ready " << texts.size() << ' ' << n_bytes << ' '
              << simdjson::get_active_implementation()->name() << std::endl;

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "quit") break;
        long passes = 0;
        if (line.rfind("run ", 0) == 0) {
            char* stop = nullptr;
            passes = std::strtol(line.c_str() + 4, &stop, 10);
            if (!stop || *stop) passes = 0;
        }
        if (passes < 1 || passes > 1000) {
            std::cout << "error expected 'run K' with K from 1 to 1000, or 'quit'" << std::endl;
            continue;
        }
        long long best = -1;
        uint64_t errors = 0;
        for (long k = 0; k < passes; ++k) {
            errors = 0;
            auto t0 = std::chrono::steady_clock::now();
            for (const simdjson::padded_string& t : texts) {
                if (parser.parse(t).error() != simdjson::SUCCESS) ++errors;
            }
            auto t1 = std::chrono::steady_clock::now();
            long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
            if (best < 0 || ns < best) best = ns;
        }
        std::cout << best << ' ' << errors << std::endl;
    }
    return 0;
}
