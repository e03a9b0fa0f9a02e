// The command tree of kalvoctl: verbs in their registration order, each with
// its objects. One table: names, aliases, usage strings, help texts, which
// pre-run a verb runs, and the setup of every leaf command.
#pragma once

#include <string>
#include <vector>

#include "cmd/leaf.h"

namespace kalvoctl::cmd {

enum class PreRun { kRoot, kCommonCheck };

struct ObjectRow {
  std::string usage;  // the name is its first word
  std::vector<std::string> aliases;
  LeafSetup setup = nullptr;  // null: not part of this build

  std::string Name() const { return usage.substr(0, usage.find(' ')); }
};

struct VerbRow {
  std::string name;
  std::vector<std::string> aliases;
  std::string short_help;
  std::string long_help;
  PreRun pre_run = PreRun::kCommonCheck;
  std::string example;
  std::vector<ObjectRow> objects;
  // A verb without objects is itself the leaf (version, completion).
  std::string usage;
  LeafSetup setup = nullptr;
};

// The verbs in registration order.
const std::vector<VerbRow>& CommandTree();

// The verb named or aliased exactly (case-sensitive) by `word`, or null.
const VerbRow* FindVerb(const std::string& word);
// The object of `verb` named or aliased by `word`, or null.
const ObjectRow* FindObject(const VerbRow& verb, const std::string& word);

// The root's help text.
extern const char kRootLongHelp[];
// The persistent flags of the root, inherited by every command.
const std::vector<FlagSpec>& PersistentFlags();

// Build facts.
extern const char kKalvoCtlVersion[];
extern const char kBuildMode[];

}  // namespace kalvoctl::cmd
