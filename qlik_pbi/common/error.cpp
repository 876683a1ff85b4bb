#include "common/error.hpp"

#include <vector>

namespace qp {
namespace {

struct Step {
    std::string_view key;
    std::int64_t index;
    bool is_index;
};

thread_local std::vector<Step> path_steps;

}  // namespace

PathScope::PathScope(std::string_view key) noexcept {
    try {
        path_steps.push_back({key, 0, false});
    } catch (...) {
        path_steps.clear();
    }
}

PathScope::PathScope(std::int64_t index) noexcept {
    try {
        path_steps.push_back({{}, index, true});
    } catch (...) {
        path_steps.clear();
    }
}

PathScope::~PathScope() {
    if (!path_steps.empty()) path_steps.pop_back();
}

std::string current_path() {
    std::string out;
    for (const Step& s : path_steps) {
        if (s.is_index) {
            out += '[';
            out += std::to_string(s.index);
            out += ']';
        } else {
            if (!out.empty()) out += '.';
            out.append(s.key);
        }
    }
    return out;
}

std::string quoted(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    const char q = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, q);
    for (char c : text) {
        if (c == q || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += c;
        }
    }
    out += q;
    return out;
}

Error::Error(ErrKind kind, std::string message)
    : kind_(kind), message_(std::move(message)), path_(current_path()) {
    compose();
}

void Error::set_context(std::string context) {
    context_ = std::move(context);
    compose();
}

void Error::compose() {
    full_.clear();
    if (!context_.empty()) full_ += context_ + ": ";
    if (!path_.empty()) full_ += path_ + ": ";
    full_ += message_;
}

void fail(ErrKind kind, std::string message) {
    throw Error(kind, std::move(message));
}

}  // namespace qp
