/*
 * Formats text from a printf-like format and a list of typed arguments, adding %v for a value's
 * default form. Sprintf splits each conversion into a Spec, and Printf picks the output by the
 * type the argument really holds, so the format needs no length modifiers. A mismatch does not
 * throw but leaves a "%!" mark in the text.
 */
#include "internal/kvoutput/sprintf.h"

#include <fmt/format.h>
#include <fmt/printf.h>

namespace kalvoctl::kvoutput {

namespace {

// Joins several lambdas into one visitor, so std::visit picks the branch by the argument's type.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Items are separated by single spaces inside brackets, as in "[0 1 2]"; an empty list gives "[]".
template <class T>
std::string JoinList(const std::vector<T>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += fmt::format("{}", items[i]);
  }
  return out + "]";
}

struct Spec {
  std::string flags;
  std::string width;
  std::string precision;  // with its leading "."
  char verb = 0;
};

// For texts not passed to fmt::sprintf. Width is a minimum counted in bytes, longer text is left
// whole, and of the flags only "-" matters: "ab" with "-5" gets three spaces after it, with "5"
// three before.
std::string Pad(std::string text, const Spec& spec) {
  if (spec.width.empty()) return text;
  std::size_t width = std::stoul(spec.width);
  if (text.size() >= width) return text;
  std::string fill(width - text.size(), ' ');
  return spec.flags.find('-') != std::string::npos ? text + fill : fill + text;
}

std::string Printf(const Spec& spec, const FormatArg& arg) {
  // The conversion without its verb; the branches add the length that fits their type. "%04d" with
  // 42 becomes "%04lld" and gives "0042".
  const std::string c_spec = "%" + spec.flags + spec.width + spec.precision;
  const char verb = spec.verb;
  auto bad = [&](const std::string& what) {
    return std::string("%!") + verb + "(" + what + ")";
  };
  return std::visit(
      Overloaded{
          [&](std::int64_t v) -> std::string {
            if (verb == 'd' || verb == 'i') return fmt::sprintf(c_spec + "lld", static_cast<long long>(v));
            if (verb == 'x' || verb == 'X' || verb == 'o' || verb == 'c')
              return fmt::sprintf(c_spec + "ll" + verb, static_cast<long long>(v));
            // Integers are not converted to floating point: "%f" with 7 gives "%!f(7)".
            if (verb == 'f' || verb == 'e' || verb == 'g') return bad(std::to_string(v));
            return Pad(std::to_string(v), spec);
          },
          [&](std::uint64_t v) -> std::string {
            if (verb == 'd' || verb == 'i' || verb == 'u')
              return fmt::sprintf(c_spec + "llu", static_cast<unsigned long long>(v));
            if (verb == 'x' || verb == 'X' || verb == 'o' || verb == 'c')
              return fmt::sprintf(c_spec + "ll" + verb, static_cast<unsigned long long>(v));
            if (verb == 'f' || verb == 'e' || verb == 'g') return bad(std::to_string(v));
            return Pad(std::to_string(v), spec);
          },
          [&](double v) -> std::string {
            if (verb == 'f' || verb == 'F' || verb == 'e' || verb == 'E' || verb == 'g' || verb == 'G')
              return fmt::sprintf(c_spec + verb, v);
            if (verb == 'v') return Pad(fmt::format("{}", v), spec);
            return bad(fmt::format("{}", v));
          },
          [&](bool v) -> std::string {
            if (verb == 'v' || verb == 's') return Pad(v ? "true" : "false", spec);
            return bad(v ? "true" : "false");
          },
          [&](const std::string& v) -> std::string {
            if (verb == 's' || verb == 'v') {
              std::string text = v;
              if (!spec.precision.empty()) {
                // A "." without digits means a precision of zero, which leaves nothing of the
                // text. The count is in bytes.
                std::size_t keep = spec.precision.size() > 1 ? std::stoul(spec.precision.substr(1)) : 0;
                if (text.size() > keep) text.resize(keep);
              }
              return Pad(text, spec);
            }
            return bad(v);
          },
          [&](const auto& list) -> std::string {
            if (verb == 's' || verb == 'v' || verb == 'd') return Pad(JoinList(list), spec);
            return bad(JoinList(list));
          },
      },
      arg.value());
}

}  // namespace

std::string DefaultText(const FormatArg& arg) {
  Spec spec;
  spec.verb = 'v';
  return Printf(spec, arg);
}

std::string Sprintf(std::string_view format, const std::vector<FormatArg>& args) {
  std::string out;
  // Arguments are used strictly from left to right, and any left over at the end are ignored.
  std::size_t next_arg = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    char c = format[i++];
    if (c != '%') {
      out += c;
      continue;
    }
    // "%%" is handled before any parsing, so it uses up no argument.
    if (i < format.size() && format[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    Spec spec;
    // Flags are read before the width, so in "%04d" the zero is a flag and only the 4 is the
    // width.
    while (i < format.size() && std::string_view("-+ #0").find(format[i]) != std::string_view::npos)
      spec.flags += format[i++];
    while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i])))
      spec.width += format[i++];
    if (i < format.size() && format[i] == '.') {
      spec.precision += format[i++];
      while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i])))
        spec.precision += format[i++];
    }
    // The format ended within a conversion, as in "50%", so there is no verb to work with.
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = format[i++];
    // Formatting goes on after the mark, so the rest of the message is kept.
    if (next_arg >= args.size()) {
      out += std::string("%!") + spec.verb + "(MISSING)";
      continue;
    }
    out += Printf(spec, args[next_arg++]);
  }
  return out;
}

}  // namespace kalvoctl::kvoutput
