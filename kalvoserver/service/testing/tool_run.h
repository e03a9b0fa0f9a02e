// The administrator's tool run inside the test process against a service on
// `port`, as a shell would run `kalvoctl WORDS --daemon-port PORT`.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "cmd/root.h"

namespace kalvo::testing {

struct ToolRun {
  int code;
  std::string out, err;
};

inline ToolRun run_tool(int port, std::vector<std::string> words) {
  std::vector<std::string> argv{"kalvoctl"};
  argv.insert(argv.end(), words.begin(), words.end());
  argv.push_back("--daemon-port");
  argv.push_back(std::to_string(port));
  std::istringstream in;
  std::ostringstream out, err;
  kalvoctl::cmd::RunOptions options;
  // No process list: the tool dials the port it was given.
  options.client.lister = [](std::vector<win::ProcessEntry>&) { return false; };
  options.log.pid = 4242;
  const int code = kalvoctl::cmd::Run(argv, {in, out, err}, options);
  return {code, out.str(), err.str()};
}

}  // namespace kalvo::testing
