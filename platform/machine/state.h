// The machine's run-time state (state.json): driver bindings, presence, disk
// numbers and whatever else a stand-in must remember across processes. Every
// access takes an advisory lock on state.lock, and every call re-reads the file,
// so a change made by one process is seen by the next call of another.
#pragma once

#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "machine/machine.h"

namespace kalvo::machine {

// Loads state.json under an exclusive lock, lets `change` edit it and writes it
// back (atomically) before the lock is released. Throws MachineError when the
// file is broken.
void update_state(const std::function<void(nlohmann::json&)>& change,
                  const std::filesystem::path& dir = machine_dir());

// A copy of state.json read under a shared lock.
nlohmann::json read_state(const std::filesystem::path& dir = machine_dir());

// The state a freshly initialised machine starts with.
nlohmann::json initial_state(const Machine& m);

// Runs `fn` while holding the machine lock exclusively (for files other than
// state.json that share it, such as the fault table).
void with_machine_lock(const std::function<void()>& fn,
                       const std::filesystem::path& dir = machine_dir());

}  // namespace kalvo::machine
