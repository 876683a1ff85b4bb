// Failures of the logic. Every failure is a qp::Error carrying the kind of host exception it
// becomes at the module boundary, a message, and the key path of the value being read when it
// happened ("cells[3].colspan").
//
// The key path is built only when something fails: code that reads at a step of the path (a key
// or a position) runs in a try block that adds the step to a qp::Error on its way out,
//
//     const PathStep at_def("qDef");
//     try {
//         ...
//     } QP_ADD_STEP(at_def)
//
// (steps taken one after another share a block: QP_ADD_STEP(at_def, at_fields)), so that the
// innermost step is added first and a read that succeeds pays nothing for it.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace qp {

enum class ErrKind { Type, Key, Index, Overflow, Value, Recursion, Memory };

// One step of a key path: a key, or a position in an array. A key must outlive the step.
struct PathStep {
    explicit PathStep(std::string_view k) noexcept : key(k) {}
    explicit PathStep(std::int64_t i) noexcept : index(i), is_index(true) {}
    std::string_view key;
    std::int64_t index = 0;
    bool is_index = false;
};

class Error : public std::exception {
  public:
    // A failure at the top of the key path; the steps it passes on its way out are added by
    // add_outer_step.
    Error(ErrKind kind, std::string message);

    ErrKind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }
    // The key path as "a.b[2].c" (empty at the top).
    const std::string& path() const noexcept { return path_; }
    // Puts `step` in front of the key path.
    void add_outer_step(const PathStep& step);
    // Text put in front of the path, e.g. "object 'abc'"; set by whoever knows it while the
    // error travels outwards.
    void set_context(std::string context);
    const std::string& context() const noexcept { return context_; }

    // "context: path: message", leaving out the empty parts.
    const char* what() const noexcept override { return full_.c_str(); }

  private:
    struct Step {
        std::string key;
        std::int64_t index;
        bool is_index;
    };
    void compose();
    ErrKind kind_;
    std::string message_;
    std::vector<Step> steps_;  // innermost first
    std::string path_;
    std::string context_;
    std::string full_;
};

inline void add_outer(Error& e, const PathStep& step) {
    e.add_outer_step(step);
}

// Adds steps given outermost first: the innermost goes in first.
inline void add_outer_steps(Error&) {}
template <class Step, class... Inner>
void add_outer_steps(Error& e, const Step& step, const Inner&... inner) {
    add_outer_steps(e, inner...);
    add_outer(e, step);
}

// The handler of a try block run at one or more steps of the key path, outermost first (see
// above). A step is anything add_outer(Error&, step) takes.
#define QP_ADD_STEP(...)                                 \
    catch (::qp::Error & qp_failure_) {                  \
        ::qp::add_outer_steps(qp_failure_, __VA_ARGS__); \
        throw;                                           \
    }

[[noreturn]] void fail(ErrKind kind, std::string message);

// Python-style quoting of a text for messages: 'abc'.
std::string quoted(std::string_view text);

}  // namespace qp
