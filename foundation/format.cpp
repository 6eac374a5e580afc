// Format: a single pass over the text; each specifier takes its argument by
// position and checks its kind before using it.
#include "foundation/format.h"

#include <charconv>
#include <cstddef>
#include <system_error>

namespace {

// Width, precision and index are bounded so that a damaged text cannot ask
// for an absurd amount of padding.
constexpr int64_t kMaxNumber = 1 << 20;

// The message quotes the whole text and not just the failing specifier.
[[noreturn]] void ThrowInvalid(std::string_view format) {
  throw EFormatError("Format '" + std::string(format) +
                     "' invalid or incompatible with argument");
}

[[noreturn]] void ThrowMissing(std::string_view format) {
  throw EFormatError("No argument for format '" + std::string(format) + "'");
}

// Reads a decimal number at |pos|; false (pos unchanged) when no digit is
// there. A number beyond kMaxNumber makes the text invalid.
bool ReadNumber(std::string_view format, size_t& pos, int64_t& value) {
  size_t i = pos;
  int64_t v = 0;
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
    v = v * 10 + (format[i] - '0');
    // Checking after each digit keeps v below about ten times the bound, so the multiplication
    // cannot overflow however many digits follow.
    if (v > kMaxNumber) ThrowInvalid(format);
    ++i;
  }
  if (i == pos) return false;
  pos = i;
  value = v;
  return true;
}

std::string Decimal(uint64_t v) {
  // The largest 64-bit value has 20 decimal digits, so to_chars always has room and its error code
  // needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string Hex(uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  std::string s(buf, r.ptr);
  for (char& c : s) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Precision only lengthens: with 4, "42" becomes "0042" and "12345" stays whole. Callers pass
// digits without a sign, so the zeros land in the right place.
void PadDigits(std::string& digits, bool has_precision, int64_t precision) {
  if (has_precision && static_cast<int64_t>(digits.size()) < precision) {
    digits.insert(0, static_cast<size_t>(precision) - digits.size(), '0');
  }
}

// The argument's value as the unsigned pattern that %u and %x show.
uint64_t UnsignedPattern(const TqbFormatArg& arg) {
  // The bits are sign-extended to 64, so a 32-bit -1 must be masked to show as FFFFFFFF in
  // hexadecimal; a 64-bit -1 keeps all 16 digits.
  if (arg.negative() && !arg.wide()) return arg.bits() & 0xFFFFFFFFu;
  return arg.bits();
}

std::string Fixed(double value, int64_t precision) {
  // In fixed notation the largest double has 309 digits before the point, so 400 bytes beyond the
  // precision also cover the sign and the point.
  std::string buf(static_cast<size_t>(precision) + 400, '\0');
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value,
                         std::chars_format::fixed, static_cast<int>(precision));
  if (r.ec != std::errc()) return "";
  buf.resize(static_cast<size_t>(r.ptr - buf.data()));
  // Fixed notation has no exponent letter, so ordinary numbers pass through unchanged.
  for (char& c : buf) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');  // INF, NAN
  }
  return buf;
}

}  // namespace

std::string Format(std::string_view format, std::span<const TqbFormatArg> args) {
  std::string out;
  out.reserve(format.size() + 16);
  size_t next_arg = 0;
  size_t i = 0;
  const size_t n = format.size();
  while (i < n) {
    char c = format[i];
    if (c != '%') {
      out.push_back(c);
      ++i;
      continue;
    }
    ++i;
    if (i < n && format[i] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    // [index ':']
    size_t save = i;
    int64_t number = 0;
    // A number here may be an index or a width, and only a ':' behind it tells which. For "%5d"
    // the 5 is read, no ':' follows, and i goes back so that the 5 is read again as the width;
    // "%1:5d" takes argument 1 with width 5.
    if (ReadNumber(format, i, number) && i < n && format[i] == ':') {
      next_arg = static_cast<size_t>(number);
      ++i;
    } else {
      i = save;
    }
    bool left = false;
    if (i < n && format[i] == '-') {
      left = true;
      ++i;
    }
    int64_t width = 0;
    // The result can be ignored: without digits width stays 0, which means no padding.
    ReadNumber(format, i, width);
    bool has_precision = false;
    int64_t precision = 0;
    if (i < n && format[i] == '.') {
      ++i;
      // A '.' needs at least one digit behind it, so "%.d" is invalid, while "%.0f" is accepted.
      if (!ReadNumber(format, i, precision)) ThrowInvalid(format);
      has_precision = true;
    }
    // The text ended inside a specifier, as with a lone '%' at its end; this must be tested before
    // format[i] is read.
    if (i >= n) ThrowInvalid(format);
    char type = format[i];
    if (type >= 'A' && type <= 'Z') type = static_cast<char>(type - 'A' + 'a');
    ++i;
    if (type != 'd' && type != 'u' && type != 'x' && type != 's' &&
        type != 'c' && type != 'f') {
      ThrowInvalid(format);
    }
    // The type letter has been checked by now, so an unknown letter is reported as invalid even
    // when no argument is left. An explicit index beyond the list also ends here.
    if (next_arg >= args.size()) ThrowMissing(format);
    const TqbFormatArg& arg = args[next_arg++];

    std::string field;
    switch (type) {
      case 'd': {
        if (arg.kind() != TqbFormatArg::Kind::kInteger) ThrowInvalid(format);
        // Negating in unsigned arithmetic gives the magnitude even for the lowest 64-bit value,
        // whose positive counterpart does not fit a signed type. For -5 the result is 5.
        uint64_t magnitude = arg.negative() ? 0 - arg.bits() : arg.bits();
        field = Decimal(magnitude);
        PadDigits(field, has_precision, precision);
        // The sign goes in after the zeros and does not count towards the precision: -42 under
        // "%.4d" gives "-0042".
        if (arg.negative()) field.insert(0, 1, '-');
        break;
      }
      case 'u':
        if (arg.kind() != TqbFormatArg::Kind::kInteger) ThrowInvalid(format);
        field = Decimal(UnsignedPattern(arg));
        PadDigits(field, has_precision, precision);
        break;
      case 'x':
        if (arg.kind() != TqbFormatArg::Kind::kInteger) ThrowInvalid(format);
        field = Hex(UnsignedPattern(arg));
        PadDigits(field, has_precision, precision);
        break;
      case 's':
        if (arg.kind() == TqbFormatArg::Kind::kString) {
          field = arg.text();
        } else if (arg.kind() == TqbFormatArg::Kind::kChar) {
          field.assign(1, arg.char_value());
        } else {
          ThrowInvalid(format);
        }
        // Precision cuts a string but never pads it; "%.3s" turns "table" into "tab", and a
        // precision of 0 gives an empty field.
        if (has_precision && static_cast<int64_t>(field.size()) > precision) {
          field.resize(static_cast<size_t>(precision));
        }
        break;
      case 'c':
        if (arg.kind() != TqbFormatArg::Kind::kChar) ThrowInvalid(format);
        field.assign(1, arg.char_value());
        break;
      case 'f':
        if (arg.kind() != TqbFormatArg::Kind::kFloat) ThrowInvalid(format);
        field = Fixed(arg.float_value(), has_precision ? precision : 2);
        break;
    }
    // Width is applied last, to the finished field with its sign and zeros, and never shortens it.
    // With width 6, "-0042" gains one blank, in front by default or behind when '-' was given.
    if (static_cast<int64_t>(field.size()) < width) {
      size_t pad = static_cast<size_t>(width) - field.size();
      if (left) {
        field.append(pad, ' ');
      } else {
        field.insert(0, pad, ' ');
      }
    }
    out += field;
  }
  return out;
}
