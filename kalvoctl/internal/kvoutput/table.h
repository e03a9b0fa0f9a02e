// The bordered tables of the list and describe commands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace kalvoctl::kvoutput {

// One cell: a text (aligned left), a signed integer (aligned right, plain
// decimal) or a boolean ("Yes"/"No", aligned left).
class Cell {
 public:
  Cell(std::string text) : value_(std::move(text)) {}
  Cell(const char* text) : value_(std::string(text)) {}
  Cell(std::int64_t number) : value_(number) {}
  Cell(int number) : value_(static_cast<std::int64_t>(number)) {}
  Cell(bool flag) : value_(flag) {}

  std::string Text() const;
  bool AlignRight() const { return std::holds_alternative<std::int64_t>(value_); }

 private:
  std::variant<std::string, std::int64_t, bool> value_;
};

using Row = std::vector<Cell>;

// Writes the table: header names in upper case with "_" as a space (the first
// with " (N)" when there are more than 3 rows), "│" on every column line and
// both borders, "─" rules at the top, under the header and at the bottom, and
// between rows when `row_lines` is set. With `width_limit` above 0 a longer
// cell text is broken at spaces into lines of at most that many code points (a
// longer word stays whole); the row's other cells stay blank on those lines.
void PrintTable(std::ostream& out, const std::vector<std::string>& headers,
                const std::vector<Row>& rows, std::size_t width_limit = 0,
                bool row_lines = false);

// The number of code points of a UTF-8 text.
std::size_t DisplayWidth(const std::string& text);

}  // namespace kalvoctl::kvoutput
