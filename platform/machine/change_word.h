// A word in the machine folder ("changes.word") that moves with every write
// of the fault table and of the state file, in whatever process writes them,
// so that a simulated device serving in a loop learns that faults or
// presence changed with one load of shared memory instead of a stat() of
// each file on every turn.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace kalvo::machine {

// Moves the change word of the machine in `dir` (the machine in use when
// empty). Called after the change is in its file, so a reader that sees the
// word move and reads the file then finds the change.
void note_machine_change(const std::filesystem::path& dir = {});

// A reader's mapping of one machine's change word. Not copyable.
class ChangeWord {
 public:
  explicit ChangeWord(const std::filesystem::path& dir);
  ~ChangeWord();
  ChangeWord(const ChangeWord&) = delete;
  ChangeWord& operator=(const ChangeWord&) = delete;

  // The word's value, or nothing when it could not be mapped (then every
  // reading must be taken as a change).
  std::optional<std::uint32_t> read() const;

 private:
  std::uint32_t* word_ = nullptr;
};

}  // namespace kalvo::machine
