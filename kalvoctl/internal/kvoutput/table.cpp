/*
 * Renders a table in two passes, because a column's width is known only after every cell has been
 * turned into text and wrapped. PrintTable first builds the header and body as lists of lines per
 * cell, then widens the Layout to the longest line of each column, and only then writes rules and
 * rows. Widths are counted in code points by DisplayWidth throughout, so padding and wrapping
 * agree.
 */
#include "internal/kvoutput/table.h"

#include <algorithm>
#include <cctype>

namespace kalvoctl::kvoutput {

namespace {

constexpr const char* kColumnLine = "│";
constexpr const char* kRuleLine = "─";

// Breaks a text at spaces into lines of at most `limit` code points.
std::vector<std::string> Wrap(const std::string& text, std::size_t limit) {
  // A text that fits is returned untouched, while a wrapped one loses repeated blanks. With limit
  // 5, "aa bb ccc" becomes "aa bb" and "ccc", as 2 + 1 + 2 still fits.
  if (limit == 0 || DisplayWidth(text) <= limit) return {text};
  std::vector<std::string> lines;
  std::string line;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t space = text.find(' ', start);
    std::string word = text.substr(start, space == std::string::npos ? std::string::npos : space - start);
    if (!word.empty()) {
      if (line.empty()) {
        line = word;
      } else if (DisplayWidth(line) + 1 + DisplayWidth(word) <= limit) {
        line += " " + word;
      } else {
        lines.push_back(line);
        line = word;
      }
    }
    if (space == std::string::npos) break;
    start = space + 1;
  }
  lines.push_back(line);
  return lines;
}

std::string HeaderText(const std::string& name) {
  std::string text = name;
  for (char& c : text) {
    // The cast to unsigned char is needed because toupper is undefined for the negative values
    // that bytes of a UTF-8 text can have as char.
    c = c == '_' ? ' ' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return text;
}

// Takes a string as its piece because the line characters are several bytes long in UTF-8.
std::string Repeat(const char* piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The widths must be final before Line is called: its fill is an unsigned subtraction that would
// wrap around for a text wider than its column.
struct Layout {
  std::vector<std::size_t> widths;
  std::ostream& out;

  void Rule() const {
    out << kColumnLine;
    // The 2 covers the blank that Line puts on each side of a cell.
    for (std::size_t w : widths) out << Repeat(kRuleLine, w + 2) << kColumnLine;
    out << '\n';
  }
  // One table row of cells that may span several lines.
  void Line(const std::vector<std::vector<std::string>>& cells,
            const std::vector<bool>& right) const {
    std::size_t height = 0;
    for (const auto& c : cells) height = std::max(height, c.size());
    for (std::size_t line = 0; line < height; ++line) {
      out << kColumnLine;
      for (std::size_t i = 0; i < widths.size(); ++i) {
        // A cell with fewer lines than the tallest one is padded with blank lines.
        std::string text = i < cells.size() && line < cells[i].size() ? cells[i][line] : "";
        std::string fill(widths[i] - DisplayWidth(text), ' ');
        out << ' ' << (right[i] ? fill + text : text + fill) << ' ' << kColumnLine;
      }
      out << '\n';
    }
  }
};

}  // namespace

std::size_t DisplayWidth(const std::string& text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a two-byte "é" counts as
    // 1.
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::string Cell::Text() const {
  if (auto* text = std::get_if<std::string>(&value_)) return *text;
  if (auto* number = std::get_if<std::int64_t>(&value_)) return std::to_string(*number);
  return std::get<bool>(value_) ? "Yes" : "No";
}

void PrintTable(std::ostream& out, const std::vector<std::string>& headers,
                const std::vector<Row>& rows, std::size_t width_limit, bool row_lines) {
  const std::size_t columns = headers.size();
  std::vector<std::vector<std::string>> header_cells;
  for (std::size_t i = 0; i < columns; ++i) {
    std::string text = HeaderText(headers[i]);
    // Added before the widths are measured, so the column has room for the count.
    if (i == 0 && rows.size() > 3) text += " (" + std::to_string(rows.size()) + ")";
    header_cells.push_back({text});
  }
  std::vector<std::vector<std::vector<std::string>>> body;
  std::vector<bool> right(columns, false);
  for (const Row& row : rows) {
    std::vector<std::vector<std::string>> cells;
    for (std::size_t i = 0; i < columns; ++i) {
      cells.push_back(i < row.size() ? Wrap(row[i].Text(), width_limit) : std::vector<std::string>{""});
      // One integer cell aligns the whole column right, its text cells included; the header stays
      // left.
      if (i < row.size() && row[i].AlignRight()) right[i] = true;
    }
    body.push_back(std::move(cells));
  }
  Layout layout{std::vector<std::size_t>(columns, 0), out};
  auto widen = [&](const std::vector<std::vector<std::string>>& cells) {
    for (std::size_t i = 0; i < columns; ++i)
      for (const auto& line : cells[i]) layout.widths[i] = std::max(layout.widths[i], DisplayWidth(line));
  };
  widen(header_cells);
  for (const auto& cells : body) widen(cells);

  layout.Rule();
  layout.Line(header_cells, std::vector<bool>(columns, false));
  layout.Rule();
  for (std::size_t r = 0; r < body.size(); ++r) {
    // The first row already has the header's rule above it.
    if (r > 0 && row_lines) layout.Rule();
    layout.Line(body[r], right);
  }
  layout.Rule();
}

}  // namespace kalvoctl::kvoutput
