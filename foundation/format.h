// Message formatting: the engine's Format over typed arguments.
//
// Every engine message is a text fetched from a string table and formatted
// with the arguments of the failure. The text is never handed to printf:
// Format reads it itself and takes each argument from a typed list, so that a
// text whose specifiers do not match its arguments raises EFormatError
// instead of reading memory that is not there.
//
// Texts and string arguments are bytes in the ANSI code page (Windows-1252);
// Format never interprets them.
//
// Specifier: '%' [index ':'] ['-'] [width] ['.' precision] type
//   index      decimal; the argument to use (0-based); later specifiers
//              without an index continue behind it
//   '-'        left-justify within width (default: right-justify)
//   width      decimal; minimum width, padded with blanks
//   precision  decimal; %d %u %x: minimum number of digits (padded with
//              zeros, a '-' goes before them); %s: maximum number of
//              characters; %f: digits behind the point (default 2)
//   type       d  signed decimal of an integer argument
//              u  unsigned decimal of an integer argument (a negative
//                 argument of up to 32 bits is read as its 32-bit pattern)
//              x  upper-case hexadecimal of an integer argument (a negative
//                 argument is its two's complement in 32 bits, or in 64 bits
//                 for a 64-bit argument)
//              s  a string or a character argument
//              c  a character argument
//              f  fixed-point decimal of a floating-point argument, '.' as
//                 the decimal point
//   The type letter is read without case (%X equals %x: upper-case digits).
// "%%" stands for one '%'. Arguments beyond those the text uses are ignored.
#ifndef QB_FOUNDATION_FORMAT_H_
#define QB_FOUNDATION_FORMAT_H_

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

// The formatting error: a specifier that does not match its argument, an
// unknown or malformed specifier, or a specifier without an argument. It is
// not an engine exception (EqbException).
class EFormatError : public std::runtime_error {
 public:
  explicit EFormatError(const std::string& message)
      : std::runtime_error(message) {}
};

// One typed argument of Format. Built implicitly from integers, characters,
// strings and floating-point values; owns a copy of a string argument, so a
// list of arguments may be kept (engine exceptions keep theirs).
class TqbFormatArg {
 public:
  enum class Kind : uint8_t { kInteger, kChar, kString, kFloat };

  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  TqbFormatArg(T value)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::kInteger),
        negative_(std::is_signed_v<T> && value < 0),
        wide_(sizeof(T) > 4),
        bits_(static_cast<uint64_t>(value)) {}
  TqbFormatArg(char value)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::kChar), char_(value) {}
  TqbFormatArg(std::string_view value)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::kString), text_(value) {}
  TqbFormatArg(const std::string& value)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::kString), text_(value) {}
  TqbFormatArg(const char* value)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::kString), text_(value == nullptr ? "" : value) {}
  TqbFormatArg(double value)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::kFloat), float_(value) {}
  TqbFormatArg(bool) = delete;

  Kind kind() const { return kind_; }
  // Integer: true when the value is below zero.
  bool negative() const { return negative_; }
  // Integer: true for a 64-bit argument.
  bool wide() const { return wide_; }
  // Integer: the value's two's-complement bits, sign-extended to 64.
  uint64_t bits() const { return bits_; }
  char char_value() const { return char_; }
  const std::string& text() const { return text_; }
  double float_value() const { return float_; }

 private:
  Kind kind_;
  bool negative_ = false;
  bool wide_ = false;
  uint64_t bits_ = 0;
  char char_ = 0;
  std::string text_;
  double float_ = 0;
};

// |format| with its specifiers replaced by the formatted arguments. Throws
// EFormatError as described above; never reads beyond |args|.
std::string Format(std::string_view format, std::span<const TqbFormatArg> args);
// |format| without arguments: only "%%" may appear in it.
inline std::string Format(std::string_view format) {
  return Format(format, std::span<const TqbFormatArg>());
}
inline std::string Format(std::string_view format,
                          std::initializer_list<TqbFormatArg> args) {
  return Format(format, std::span<const TqbFormatArg>(args.begin(), args.size()));
}

#endif  // QB_FOUNDATION_FORMAT_H_
