// Terminal prompts of the interactive commands: select, multi-select (both
// filtered by typing, 12 options a page), text input, yes/no confirmation,
// and an unechoed line for secrets. Commands take the interface, so every
// flow runs with scripted answers in tests.
#pragma once

#include <cstddef>
#include <memory>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "internal/kvoutput/status.h"
#include "win/types.h"

namespace kalvoctl::kvutils {

// An answer, or the prompt's error (code 2: interrupted, no terminal, ...).
template <class T>
struct Answer {
  std::optional<T> value;
  kvoutput::Status error;

  bool ok() const { return value.has_value(); }
  static Answer Of(T v) { return {std::move(v), {}}; }
  static Answer Fail(std::string message) { return {std::nullopt, kvoutput::Status::Unknown(std::move(message))}; }
};

inline constexpr const char* kNotATerminal = "standard input is not a terminal";
inline constexpr const char* kInterrupted = "interrupt";
inline constexpr const char* kNoOptions = "please provide options to select from";
inline constexpr std::size_t kPageSize = 12;

class Prompter {
 public:
  virtual ~Prompter() = default;
  // The index of the chosen option; an empty list is an error.
  virtual Answer<std::size_t> Select(const std::string& message, const std::vector<std::string>& options) = 0;
  // The indexes of the chosen options in list order; none is a valid answer,
  // an empty list of options an error.
  virtual Answer<std::vector<std::size_t>> MultiSelect(const std::string& message,
                                                       const std::vector<std::string>& options) = 0;
  virtual Answer<std::string> Input(const std::string& message) = 0;
  // Yes or no; an empty answer is no.
  virtual Answer<bool> Confirm(const std::string& message) = 0;
  // One line typed without echo after `prompt` (written as it is, without a
  // line feed, once echo is off).
  virtual Answer<std::string> Secret(const std::string& prompt) = 0;
};

// Prompts on a console: keys read from the console input handle `in` with
// line input, echo and Ctrl+C processing off, drawn with ANSI sequences on
// `out`. Every prompt fails with kNotATerminal when `in` is not a console.
std::unique_ptr<Prompter> TerminalPrompter(kalvo::win::HANDLE in, std::ostream& out);

// An answer read from a stream that is no terminal (a pipe, a file): one
// line, without its line end (LF or CR LF). Reading stops at
// kMaxAnswerBytes, so a line that never ends (/dev/zero) costs bounded memory;
// end of input before any byte is an answer of its own. A last line without
// a line end is a line.
inline constexpr std::size_t kMaxAnswerBytes = 4096;
inline constexpr const char* kAnswerTooLong = "answer too long: more than 4096 bytes without a line end";
inline constexpr const char* kNoAnswer = "no answer: standard input ended";
enum class LineAnswer { kLine, kEnd, kTooLong };
LineAnswer ReadAnswerLine(std::istream& in, std::string& line);

// `line` as it fits in `columns` columns: unchanged when it does, else cut
// and ended by an ellipsis ("…"), `columns` wide in all. Counts characters
// of UTF-8 text, one column each.
inline constexpr const char* kEllipsis = "\u2026";
std::string FitToColumns(const std::string& line, std::size_t columns);

// The options whose text holds `filter`, compared without regard to case.
std::vector<std::size_t> FilterOptions(const std::vector<std::string>& options, const std::string& filter);

}  // namespace kalvoctl::kvutils
