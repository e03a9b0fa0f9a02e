// Runs whole tool commands in-process against the in-process service double,
// on a fresh simulated machine (its Linux view included).
#pragma once

#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "cmd/root.h"
#include "internal/kvapi/testing/test_kalvo_server.h"
#include "internal/kvutils/testing/scripted_prompter.h"
#include "machine/machine.h"
#include "sysroot.h"

namespace kalvoctl::testing {

// A reply fixture from its protobuf text form.
template <class M>
M Text(const std::string& text) {
  M message;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message)) << text;
  return message;
}

// Sets TZ for one scope.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_.empty()) unsetenv("TZ");
    else setenv("TZ", old_.c_str(), 1);
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::string old_;
};

class CommandTest : public kalvo::testing::SysrootTest {
 protected:
  void SetUp() override { kalvo::machine::init_machine(kalvo::machine::default_machine(0), false); }

  struct Outcome {
    int code;
    std::string out, err;
  };

  // Runs "kalvoctl WORDS --daemon-port PORT" with `input` on standard input.
  Outcome Run(std::vector<std::string> words, const std::string& input = "") {
    std::istringstream in(input);
    return RunWithInput(std::move(words), in);
  }
  // The same with `in` as standard input.
  Outcome RunWithInput(std::vector<std::string> words, std::istream& in) {
    std::vector<std::string> argv{"kalvoctl"};
    argv.insert(argv.end(), words.begin(), words.end());
    argv.push_back("--daemon-port");
    argv.push_back(std::to_string(server_.port()));
    std::ostringstream out, err;
    cmd::RunOptions options;
    options.client.lister = lister_;
    options.log.pid = 4242;
    options.prompter = prompter_;
    options.out_terminal = out_terminal_;
    const int code = cmd::Run(argv, {in, out, err}, options);
    return {code, out.str(), err.str()};
  }

  // The requests the double received, Ping left out.
  std::vector<std::string> Methods() const {
    std::vector<std::string> methods;
    for (const std::string& m : server_.Methods())
      if (m != "Ping") methods.push_back(m);
    return methods;
  }

  TestKalvoServer server_;
  // Whether the run's standard output counts as a terminal.
  bool out_terminal_ = false;
  // What the tool finds of the service process. By default the process list
  // cannot be read, so the tool dials the double.
  std::function<bool(std::vector<kalvo::win::ProcessEntry>&)> lister_ = [](std::vector<kalvo::win::ProcessEntry>&) {
    return false;
  };
  // Answers nothing unless a test scripts it: a prompt then fails as without a terminal.
  std::shared_ptr<kvutils::testing::ScriptedPrompter> prompter_ =
      std::make_shared<kvutils::testing::ScriptedPrompter>();
};

}  // namespace kalvoctl::testing
