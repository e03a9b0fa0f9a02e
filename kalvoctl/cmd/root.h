// The process entry of kalvoctl as a function: it runs one command line with
// the given streams and process lister and returns the status code (1001 stays
// 1001 here; the system cuts the process's exit code to 8 bits). Nothing
// outlives a run, so tests run whole commands in-process one after another.
#pragma once

#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/command_tree.h"
#include "internal/kvapi/client.h"
#include "internal/kvlog/kvlog.h"
#include "internal/kvutils/prompt.h"

namespace kalvoctl::cmd {

struct Streams {
  std::istream& in = std::cin;
  std::ostream& out = std::cout;
  std::ostream& err = std::cerr;
};

struct RunOptions {
  kvapi::ClientOptions client;  // its lister answers the liveness check's process check
  kvlog::LogSetup log;          // its console is replaced by the run's standard error
  // The prompts of interactive steps; null: the terminal of standard input.
  std::shared_ptr<kvutils::Prompter> prompter;
  // Whether standard output is a terminal; unset: asked of the console when
  // the run writes to the process's own standard output, else no.
  std::optional<bool> out_terminal;
};

int Run(const std::vector<std::string>& argv, Streams streams, RunOptions options = {});

// The hidden word shell completion runs the tool with.
constexpr const char* kCompletionRequestWord = "__candidates";

// True to go on; false after printing "Unknown command X" (as the JSON result
// object when the line asks for JSON) and the root usage. The hidden word of
// shell completion passes.
bool CheckFirstArg(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err);

// Help and usage texts.
std::string RootHelp();
std::string RootUsage();
std::string VerbHelp(const VerbRow& verb);
std::string VerbUsage(const VerbRow& verb);
std::string LeafHelp(const VerbRow& verb, const ObjectRow* object, const LeafCommand& leaf);
std::string LeafUsage(const VerbRow& verb, const ObjectRow* object, const LeafCommand& leaf);

}  // namespace kalvoctl::cmd
