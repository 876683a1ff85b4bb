/*
 * Builds the text of a failure while it travels outwards. Every change to an Error ends in
 * compose, which rewrites the path and the full text, so what() only hands out a finished string.
 * quoted prepares a text for such messages.
 */
#include "common/error.hpp"

namespace qp {

std::string quoted(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    // Double quotes serve only a text with a single quote and no double one; a text with both
    // kinds gets single quotes, its own escaped by a backslash.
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

Error::Error(ErrKind kind, std::string message) : kind_(kind), message_(std::move(message)) {
    compose();
}

void Error::add_outer_step(const PathStep& step) {
    // The key is copied because the step only views it and may be gone before the error is.
    steps_.push_back({std::string(step.key), step.index, step.is_index});
    compose();
}

void Error::set_context(std::string context) {
    context_ = std::move(context);
    compose();
}

void Error::compose() {
    path_.clear();
    for (auto s = steps_.rbegin(); s != steps_.rend(); ++s) {
        if (s->is_index) {
            path_ += '[';
            path_ += std::to_string(s->index);
            path_ += ']';
        } else {
            if (!path_.empty()) path_ += '.';
            path_ += s->key;
        }
    }
    full_.clear();
    if (!context_.empty()) full_ += context_ + ": ";
    if (!path_.empty()) full_ += path_ + ": ";
    full_ += message_;
}

void fail(ErrKind kind, std::string message) {
    throw Error(kind, std::move(message));
}

}  // namespace qp
