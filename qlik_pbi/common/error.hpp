// Failures of the logic. Every failure is a qp::Error carrying the kind of host exception it
// becomes at the module boundary, a message, and the key path of the value being read when it
// happened ("cells[3].colspan").
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace qp {

enum class ErrKind { Type, Key, Index, Overflow, Value, Recursion, Memory };

class Error : public std::exception {
  public:
    // Captures the current key path (see PathScope).
    Error(ErrKind kind, std::string message);

    ErrKind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }
    const std::string& path() const noexcept { return path_; }
    // Text put in front of the path, e.g. "object 'abc'"; set by whoever knows it while the
    // error travels outwards.
    void set_context(std::string context);
    const std::string& context() const noexcept { return context_; }

    // "context: path: message", leaving out the empty parts.
    const char* what() const noexcept override { return full_.c_str(); }

  private:
    void compose();
    ErrKind kind_;
    std::string message_;
    std::string path_;
    std::string context_;
    std::string full_;
};

[[noreturn]] void fail(ErrKind kind, std::string message);

// Pushes one step of the key path for as long as it lives. Keys must outlive the scope.
class PathScope {
  public:
    explicit PathScope(std::string_view key) noexcept;
    explicit PathScope(std::int64_t index) noexcept;
    ~PathScope();
    PathScope(const PathScope&) = delete;
    PathScope& operator=(const PathScope&) = delete;
};

// The key path as "a.b[2].c" (empty at the top).
std::string current_path();

// Python-style quoting of a text for messages: 'abc'.
std::string quoted(std::string_view text);

}  // namespace qp
