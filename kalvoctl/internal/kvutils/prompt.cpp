#include "internal/kvutils/prompt.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <set>
#include <string>

#include "internal/kvoutput/table.h"
#include "win/console.h"
#include "win/file.h"
#include "win/process.h"

namespace kalvoctl::kvutils {

std::vector<std::size_t> FilterOptions(const std::vector<std::string>& options, const std::string& filter) {
  auto lower = [](std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
  };
  const std::string needle = lower(filter);
  std::vector<std::size_t> shown;
  for (std::size_t i = 0; i < options.size(); ++i)
    if (lower(options[i]).find(needle) != std::string::npos) shown.push_back(i);
  return shown;
}

std::string FitToColumns(const std::string& line, std::size_t columns) {
  if (columns == 0 || kvoutput::DisplayWidth(line) <= columns) return line;
  std::string out;
  std::size_t shown = 0;
  for (const char c : line) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {  // a character starts here
      if (shown + 1 == columns) break;
      ++shown;
    }
    out += c;
  }
  return out + kEllipsis;
}

LineAnswer ReadAnswerLine(std::istream& in, std::string& line) {
  line.clear();
  std::streambuf* buffer = in.rdbuf();
  bool any = false;
  while (true) {
    const int c = buffer ? buffer->sbumpc() : std::char_traits<char>::eof();
    if (c == std::char_traits<char>::eof()) {
      in.setstate(std::ios::eofbit);
      return any ? LineAnswer::kLine : LineAnswer::kEnd;
    }
    any = true;
    if (c == '\n') break;
    if (line.size() == kMaxAnswerBytes) return LineAnswer::kTooLong;
    line += static_cast<char>(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return LineAnswer::kLine;
}

namespace {

enum class Key { kChar, kEnter, kUp, kDown, kLeft, kRight, kSpace, kBackspace, kInterrupt, kEnd, kOther };

struct KeyPress {
  Key key = Key::kOther;
  char c = 0;
};

namespace win = kalvo::win;

bool IsConsole(win::HANDLE handle) {
  win::DWORD mode = 0;
  return handle != nullptr && handle != win::INVALID_HANDLE_VALUE && win::get_console_mode(handle, &mode);
}

// Keys one at a time, unechoed, Ctrl+C as a key, for one prompt.
class RawMode {
 public:
  explicit RawMode(win::HANDLE handle) : handle_(handle) {
    if (!win::get_console_mode(handle_, &saved_)) return;
    active_ = win::set_console_mode(handle_, win::ENABLE_VIRTUAL_TERMINAL_INPUT);
  }
  ~RawMode() {
    if (active_) win::set_console_mode(handle_, saved_);
  }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

 private:
  win::HANDLE handle_;
  win::DWORD saved_ = 0;
  bool active_ = false;
};

class Terminal final : public Prompter {
 public:
  Terminal(win::HANDLE handle, std::ostream& out) : handle_(handle), out_(out) {}

  Answer<std::size_t> Select(const std::string& message, const std::vector<std::string>& options) override {
    auto chosen = List(message, options, false);
    if (!chosen.ok()) return {std::nullopt, chosen.error};
    return Answer<std::size_t>::Of(chosen.value->front());
  }

  Answer<std::vector<std::size_t>> MultiSelect(const std::string& message,
                                               const std::vector<std::string>& options) override {
    return List(message, options, true);
  }

  Answer<std::string> Input(const std::string& message) override {
    if (!IsConsole(handle_)) return Answer<std::string>::Fail(kNotATerminal);
    return Line("? " + message + " ", true);
  }

  Answer<bool> Confirm(const std::string& message) override {
    if (!IsConsole(handle_)) return Answer<bool>::Fail(kNotATerminal);
    while (true) {
      auto line = Line("? " + message + " (y/N) ", true);
      if (!line.ok()) return {std::nullopt, line.error};
      std::string word = *line.value;
      std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
      if (word.empty() || word == "n" || word == "no") return Answer<bool>::Of(false);
      if (word == "y" || word == "yes") return Answer<bool>::Of(true);
    }
  }

  Answer<std::string> Secret(const std::string& prompt) override {
    if (!IsConsole(handle_)) return Answer<std::string>::Fail(kNotATerminal);
    return Line(prompt, false);
  }

 private:
  bool ReadByte(unsigned char& c) {
    win::DWORD got = 0;
    return win::read_file(handle_, &c, 1, &got) && got == 1;
  }

  KeyPress Read() {
    unsigned char c = 0;
    if (!ReadByte(c)) return {Key::kEnd};
    switch (c) {
      case 3: return {Key::kInterrupt};
      case '\r':
      case '\n': return {Key::kEnter};
      case ' ': return {Key::kSpace, ' '};
      case 127:
      case 8: return {Key::kBackspace};
      case 27: {
        unsigned char seq[2] = {0, 0};
        if (!ReadByte(seq[0]) || !ReadByte(seq[1])) return {Key::kOther};
        if (seq[0] != '[') return {Key::kOther};
        switch (seq[1]) {
          case 'A': return {Key::kUp};
          case 'B': return {Key::kDown};
          case 'C': return {Key::kRight};
          case 'D': return {Key::kLeft};
          default: return {Key::kOther};
        }
      }
      default: return c >= 32 ? KeyPress{Key::kChar, static_cast<char>(c)} : KeyPress{Key::kOther};
    }
  }

  // One line; typed characters are echoed when `echo` is set.
  Answer<std::string> Line(const std::string& prompt, bool echo) {
    RawMode raw(handle_);
    out_ << prompt;
    out_.flush();
    std::string line;
    while (true) {
      KeyPress k = Read();
      switch (k.key) {
        case Key::kInterrupt:
          out_ << "^C\n";
          out_.flush();
          return Answer<std::string>::Fail(kInterrupted);
        case Key::kEnd:
        case Key::kEnter:
          out_ << "\r\n";
          out_.flush();
          return Answer<std::string>::Of(line);
        case Key::kBackspace:
          if (!line.empty()) {
            line.pop_back();
            if (echo) out_ << "\b \b";
          }
          break;
        case Key::kChar:
        case Key::kSpace:
          line += k.c;
          if (echo) out_ << k.c;
          break;
        default: break;
      }
      out_.flush();
    }
  }

  // Columns of the terminal the prompt is drawn on, read at each redraw so a
  // resize is followed; 80 when no terminal tells.
  std::size_t Columns() const {
    for (win::HANDLE handle : {win::get_std_handle(win::STD_OUTPUT_HANDLE), handle_}) {
      win::ConsoleScreenBufferInfo info;
      if (win::get_console_screen_buffer_info(handle, &info) && info.window.right >= info.window.left)
        return static_cast<std::size_t>(info.window.right - info.window.left + 1);
    }
    return 80;
  }

  // Draws the list prompt, each line in one row: a line wider than the
  // terminal is cut with an ellipsis, so twelve options and the question
  // always fit. The last column stays free (a character there would leave
  // the terminal waiting to wrap). The cursor stays on the last row.
  void Draw(const std::string& message, const std::vector<std::string>& options, const std::string& filter,
            const std::vector<std::size_t>& shown, std::size_t cursor, const std::set<std::size_t>& chosen,
            bool multi) {
    std::vector<std::string> lines{"? " + message + " " + filter};
    if (shown.empty()) lines.push_back("  (no matching options)");
    const std::size_t page = shown.empty() ? 0 : cursor / kPageSize;
    for (std::size_t i = page * kPageSize; i < shown.size() && i < (page + 1) * kPageSize; ++i) {
      std::string line = i == cursor ? "> " : "  ";
      if (multi) line += chosen.count(shown[i]) ? "[x] " : "[ ] ";
      lines.push_back(line + options[shown[i]]);
    }
    if (shown.size() > kPageSize)
      lines.push_back("  (page " + std::to_string(page + 1) + " of " +
                      std::to_string((shown.size() + kPageSize - 1) / kPageSize) + ")");
    drawn_columns_ = Columns();
    drawn_widths_.clear();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string line = FitToColumns(lines[i], drawn_columns_ > 1 ? drawn_columns_ - 1 : 1);
      out_ << (i ? "\r\n" : "") << line;
      drawn_widths_.push_back(kvoutput::DisplayWidth(line));
    }
    out_.flush();
  }

  // Clears what Draw drew, row by row, and leaves the cursor at the start of
  // its first row; the cursor stands on its last row before. No row is
  // cleared with "erase below" from the screen's first cell, which a terminal
  // may answer by keeping the whole screen in its scroll-back. After a
  // resize the terminal may have rewrapped the rows to its new width, so
  // they are counted at the width it has now.
  void Erase() {
    const std::size_t columns = Columns();
    std::size_t rows = 0;
    for (std::size_t width : drawn_widths_) rows += width == 0 ? 1 : (width + columns - 1) / columns;
    drawn_widths_.clear();
    if (rows > 1) out_ << "\x1b[" << rows - 1 << "A";
    for (std::size_t row = 0; row < rows; ++row) out_ << "\r\x1b[2K" << (row + 1 < rows ? "\x1b[B" : "");
    if (rows > 1) out_ << "\x1b[" << rows - 1 << "A";
    out_ << "\r";
  }

  // Waits for the next key; a change of the terminal's width meanwhile
  // redraws the prompt (`redraw`) at once.
  KeyPress ReadRedrawingOnResize(const std::function<void()>& redraw) {
    while (win::wait_for_single_object(handle_, kResizeCheckMs) == win::WAIT_TIMEOUT) {
      if (Columns() == drawn_columns_) continue;
      Erase();
      redraw();
    }
    return Read();
  }

  Answer<std::vector<std::size_t>> List(const std::string& message, const std::vector<std::string>& options,
                                        bool multi) {
    using Result = Answer<std::vector<std::size_t>>;
    if (!IsConsole(handle_)) return Result::Fail(kNotATerminal);
    if (options.empty()) return Result::Fail(kNoOptions);
    RawMode raw(handle_);
    std::string filter;
    std::vector<std::size_t> shown = FilterOptions(options, filter);
    std::size_t cursor = 0;
    std::set<std::size_t> chosen;
    auto draw = [&] { Draw(message, options, filter, shown, cursor, chosen, multi); };
    draw();
    while (true) {
      KeyPress k = ReadRedrawingOnResize(draw);
      switch (k.key) {
        case Key::kInterrupt:
          Erase();
          out_ << "? " << message << " ^C\r\n";
          out_.flush();
          return Result::Fail(kInterrupted);
        case Key::kEnd: Erase(); return Result::Fail(kInterrupted);
        case Key::kEnter: {
          if (!multi && shown.empty()) break;  // a choice is required
          Erase();
          std::vector<std::size_t> answer;
          if (multi) answer.assign(chosen.begin(), chosen.end());
          else answer.push_back(shown[cursor]);
          out_ << "? " << message << " ";
          for (std::size_t i = 0; i < answer.size(); ++i) out_ << (i ? ", " : "") << options[answer[i]];
          out_ << "\r\n";
          out_.flush();
          return Result::Of(answer);
        }
        case Key::kUp:
          if (!shown.empty()) cursor = (cursor + shown.size() - 1) % shown.size();
          break;
        case Key::kDown:
          if (!shown.empty()) cursor = (cursor + 1) % shown.size();
          break;
        case Key::kRight:
          if (cursor + kPageSize < shown.size()) cursor += kPageSize;
          else if (!shown.empty()) cursor = shown.size() - 1;
          break;
        case Key::kLeft: cursor = cursor >= kPageSize ? cursor - kPageSize : 0; break;
        case Key::kSpace:
          if (multi) {
            if (!shown.empty() && !chosen.erase(shown[cursor])) chosen.insert(shown[cursor]);
            break;
          }
          [[fallthrough]];
        case Key::kChar:
          filter += k.c;
          shown = FilterOptions(options, filter);
          cursor = 0;
          break;
        case Key::kBackspace:
          if (!filter.empty()) {
            filter.pop_back();
            shown = FilterOptions(options, filter);
            cursor = 0;
          }
          break;
        default: break;
      }
      Erase();
      draw();
    }
  }

  // How often the terminal's width is looked at while no key comes.
  static constexpr win::DWORD kResizeCheckMs = 200;

  win::HANDLE handle_;
  std::ostream& out_;
  std::size_t drawn_columns_ = 0;          // the terminal's width at the last Draw
  std::vector<std::size_t> drawn_widths_;  // the columns of each line it drew
};

}  // namespace

std::unique_ptr<Prompter> TerminalPrompter(kalvo::win::HANDLE in, std::ostream& out) {
  return std::make_unique<Terminal>(in, out);
}

}  // namespace kalvoctl::kvutils
