// The tool's message formats are printf formats with one addition, %v: a value
// in its default text form (a number in decimal, a text unchanged, a list as
// "[" + its elements separated by blanks + "]"). Sprintf renders them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace kalvoctl::kvoutput {

// One argument of a message format.
class FormatArg {
 public:
  using Value = std::variant<std::int64_t, std::uint64_t, double, bool, std::string,
                             std::vector<std::string>, std::vector<std::int64_t>,
                             std::vector<std::uint64_t>>;

  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  FormatArg(T v) {
    if constexpr (std::is_signed_v<T>) value_ = static_cast<std::int64_t>(v);
    else value_ = static_cast<std::uint64_t>(v);
  }
  FormatArg(bool v) : value_(v) {}
  FormatArg(double v) : value_(v) {}
  FormatArg(const char* v) : value_(std::string(v)) {}
  FormatArg(std::string_view v) : value_(std::string(v)) {}
  FormatArg(const std::string& v) : value_(v) {}
  FormatArg(std::vector<std::string> v) : value_(std::move(v)) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  FormatArg(const std::vector<T>& v) {
    if constexpr (std::is_signed_v<T>) value_ = std::vector<std::int64_t>(v.begin(), v.end());
    else value_ = std::vector<std::uint64_t>(v.begin(), v.end());
  }

  const Value& value() const { return value_; }

 private:
  Value value_;
};

// Renders `format` with `args` in order. A conversion without an argument is
// written as "%!v(MISSING)", an argument of the wrong kind as "%!d(text)".
std::string Sprintf(std::string_view format, const std::vector<FormatArg>& args);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return Sprintf(format, std::vector<FormatArg>{FormatArg(args)...});
}

// The default text form of a value (what %v writes).
std::string DefaultText(const FormatArg& arg);

}  // namespace kalvoctl::kvoutput
