// A Prompter that answers from a script and records what it was asked, for
// tests of the interactive flows. Without a scripted answer left, every
// prompt fails as it would without a terminal.
#pragma once

#include <deque>
#include <string>
#include <variant>
#include <vector>

#include "internal/kvutils/prompt.h"

namespace kalvoctl::kvutils::testing {

class ScriptedPrompter final : public Prompter {
 public:
  struct Interrupt {};  // the user pressed Ctrl+C
  // One answer: a chosen index (select), chosen indexes (multi-select), a
  // text (input, secret), yes/no (confirm), or an interrupt.
  using Step = std::variant<std::size_t, std::vector<std::size_t>, std::string, bool, Interrupt>;

  void Add(Step step) { steps_.push_back(std::move(step)); }

  struct Asked {
    std::string kind;  // "select", "multiselect", "input", "confirm", "secret"
    std::string message;
    std::vector<std::string> options;
  };
  const std::vector<Asked>& asked() const { return asked_; }

  Answer<std::size_t> Select(const std::string& message, const std::vector<std::string>& options) override {
    asked_.push_back({"select", message, options});
    if (options.empty()) return Answer<std::size_t>::Fail(kNoOptions);
    return Next<std::size_t>();
  }
  Answer<std::vector<std::size_t>> MultiSelect(const std::string& message,
                                               const std::vector<std::string>& options) override {
    asked_.push_back({"multiselect", message, options});
    if (options.empty()) return Answer<std::vector<std::size_t>>::Fail(kNoOptions);
    return Next<std::vector<std::size_t>>();
  }
  Answer<std::string> Input(const std::string& message) override {
    asked_.push_back({"input", message, {}});
    return Next<std::string>();
  }
  Answer<bool> Confirm(const std::string& message) override {
    asked_.push_back({"confirm", message, {}});
    return Next<bool>();
  }
  Answer<std::string> Secret(const std::string& prompt) override {
    asked_.push_back({"secret", prompt, {}});
    return Next<std::string>();
  }

 private:
  template <class T>
  Answer<T> Next() {
    if (steps_.empty()) return Answer<T>::Fail(kNotATerminal);
    Step step = std::move(steps_.front());
    steps_.pop_front();
    if (std::holds_alternative<Interrupt>(step)) return Answer<T>::Fail(kInterrupted);
    if (auto* value = std::get_if<T>(&step)) return Answer<T>::Of(std::move(*value));
    return Answer<T>::Fail("scripted answer of another kind");
  }

  std::deque<Step> steps_;
  std::vector<Asked> asked_;
};

}  // namespace kalvoctl::kvutils::testing
