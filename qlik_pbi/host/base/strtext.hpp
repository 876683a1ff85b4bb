// The text of a host str for the length of one call, read without making a bytes object.
//
// A short str is copied into the reader itself. A longer ASCII str is its own UTF-8 and is read
// in place. A longer str of any other kind is copied into a scratch buffer of the calling
// thread, which later calls use again (a nested call on the same thread, while the buffer is
// taken, gets a buffer of its own). Nothing is ever left on the caller's str: the interpreter
// keeps a UTF-8 copy on a non-ASCII str for good once asked for one in place, so that is never
// asked for.
//
// Lone surrogates come out as themselves (code points) or in their three-byte form (UTF-8), as
// the "surrogatepass" encoding gives them.
#pragma once

#include <Python.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "host/base/pyhost.hpp"

namespace qp::host {

// A buffer of the calling thread, lent to one reader at a time.
class Scratch {
  public:
    Scratch() noexcept = default;
    ~Scratch() {
        if (leased_ || own_) finish();
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    // Lends the thread's buffer `which` (0 or 1), or a buffer of its own when that is taken.
    void lease(int which) noexcept;
    // Room for `size` bytes, the first `keep` of them kept.
    char* reserve(std::size_t size, std::size_t keep);
    char* data() const noexcept;

    // A thread's buffer up to this many bytes is kept for its next call; a larger one is given
    // back when the reader that needed it is done.
    static constexpr std::size_t kKept = std::size_t{4} << 20;

    struct Buffer;  // strtext.cpp

  private:
    void finish() noexcept;
    Buffer* leased_ = nullptr;
    Buffer* own_ = nullptr;  // owned
};

// The UTF-8 of a whole str.
class StrText {
  public:
    // `str` must be a str (or of a subclass); throws with the host error set on failure. The
    // view stays valid while both the StrText and `str` live.
    explicit StrText(PyObject* str);
    StrText(const StrText&) = delete;
    StrText& operator=(const StrText&) = delete;

    std::string_view view() const noexcept { return view_; }

    // Strs up to this many characters are copied into the StrText.
    static constexpr std::size_t kInline = 48;

  private:
    std::string_view view_;
    Scratch out_;
    char inline_[kInline * 4];  // the UTF-8 of a short str
};

// A long non-ASCII str as code points, read a piece at a time.
class StrCodePoints {
  public:
    // `str` must be a str; the first piece holds up to `first` code points.
    StrCodePoints(PyObject* str, std::size_t first);
    StrCodePoints(const StrCodePoints&) = delete;
    StrCodePoints& operator=(const StrCodePoints&) = delete;

    std::u32string_view view() const noexcept { return view_; }
    // Whether code points remain beyond the view.
    bool more() const noexcept { return read_ < size_; }
    // Drops the first `done` code points of the view and reads the next piece after the rest:
    // pieces grow to some thousands of code points, and hold at least as many as are kept, so
    // that a long line is read in linear time.
    void next(std::size_t done);

  private:
    void read(std::size_t keep, std::size_t count);
    PyObject* str_;
    std::size_t size_ = 0;
    std::size_t read_ = 0;
    std::u32string_view view_;
    Scratch buf_;
};

// The strict UTF-8 of a whole str, for a parser that reads a little past the end of its text:
// nothing when the str holds a lone surrogate, which has no strict UTF-8. An ASCII str is read
// in place (not padded); any other str is copied into a scratch buffer of the calling thread,
// as StrText does, with `pad` zero bytes after the text. The view stays valid while both the
// StrictUtf8 and `str` live.
class StrictUtf8 {
  public:
    StrictUtf8(PyObject* str, std::size_t pad);
    StrictUtf8(const StrictUtf8&) = delete;
    StrictUtf8& operator=(const StrictUtf8&) = delete;

    const std::optional<std::string_view>& view() const noexcept { return view_; }
    // Whether `pad` bytes follow the view.
    bool padded() const noexcept { return padded_; }

  private:
    std::optional<std::string_view> view_;
    bool padded_ = false;
    Scratch out_;
};

// Whether str (a str, or of a subclass) holds only ASCII characters, by str.isascii of the type
// itself; false when that cannot be told, and throws when the test fails.
bool is_ascii(PyObject* str);

// The UTF-8 of an ASCII str, read in place; nothing for any other str (or when it cannot be
// read in place).
std::optional<std::string_view> ascii_in_place(PyObject* str);

// The Latin-1 bytes of a str that holds only characters below 256 and is stored one byte a
// character, which makes them a plain copy of its data; an empty Ref for any other str (told by
// its size, without reading it). Nothing is left on the str.
Ref latin1_copy(PyObject* str);

// The UTF-8 form of n Latin-1 characters (at most 2 * n bytes); returns its size. Needs no host
// lock.
std::size_t encode_latin1_utf8(const unsigned char* in, std::size_t n, char* out) noexcept;

// Copies the n code points of str (PyUnicode_GetLength) to out in one piece.
void read_code_points(PyObject* str, std::size_t n, char32_t* out);

// The UTF-8 form of the n code points at `in`, written to out (at most 4 * n bytes); returns
// its size. Needs no host lock.
std::size_t encode_utf8(const char32_t* in, std::size_t n, char* out) noexcept;

// The same in strict UTF-8: kNotStrict when the code points hold a lone surrogate (then some
// of out may have been written).
inline constexpr std::size_t kNotStrict = static_cast<std::size_t>(-1);
std::size_t encode_strict_utf8(const char32_t* in, std::size_t n, char* out) noexcept;

}  // namespace qp::host
