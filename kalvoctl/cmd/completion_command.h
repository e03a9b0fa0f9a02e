// kalvoctl completion [bash|zsh|fish]: the completion script of the whole tree.
// The scripts ask the tool itself for candidates with the hidden first word
// "__candidates": the words typed so far, the last one the word being
// completed; the answer is one candidate a line ("word<TAB>help"), then
// ":<directive>" (2: no space after it, 4: no file completion).
#pragma once

#include <istream>
#include <string>
#include <vector>

#include "cmd/leaf.h"

namespace kalvoctl::cmd {

extern const char kCompletionLongHelp[];

constexpr int kNoSpace = 2;
constexpr int kNoFileCompletion = 4;

void SetupCompletionCommand(LeafCommand& leaf);

// The script for "bash", "zsh" or "fish"; empty for any other shell.
std::string CompletionScript(const std::string& shell);

// Answers one completion request; returns the status (0).
int AnswerCompletionRequest(const std::vector<std::string>& words, kvoutput::Output& output,
                            kvapi::ServiceClient& client, kvlog::ToolLog& log, std::istream& in,
                            const std::vector<std::string>& argv);

}  // namespace kalvoctl::cmd
