// The machine's run-time state (state.json): driver bindings, presence, disk
// numbers and whatever else a stand-in must remember across processes. Every
// access takes an advisory lock on state.lock, and every call re-reads the file,
// so a change made by one process is seen by the next call of another.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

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

// The state as last written, for stand-ins that look at it on every poll: the
// file is parsed again only once it was replaced (or changed in place) since
// the last call, and a call in between costs one stat. Read without the lock,
// so a poll never holds up a request that holds it; state.json is only ever
// replaced whole, so this sees one complete state. The file last parsed stays
// open, so its inode cannot be reused by a later version and hide it. Null
// when there is no state.json or it is not a JSON object.
std::shared_ptr<const nlohmann::json> current_state(const std::filesystem::path& dir = machine_dir());

// What read_state() gives, without parsing the file again while it is
// unchanged: current_state() when it has one, else read_state()'s own answer
// (an empty object for a missing file; MachineError for a broken one). For
// stand-ins that look at the state on every call of a frequent request.
std::shared_ptr<const nlohmann::json> state_now(const std::filesystem::path& dir = machine_dir());

// The state a freshly initialised machine starts with.
nlohmann::json initial_state(const Machine& m);

// Runs `fn` while holding the machine lock exclusively (for files other than
// state.json that share it, such as the fault table).
void with_machine_lock(const std::function<void()>& fn,
                       const std::filesystem::path& dir = machine_dir());

}  // namespace kalvo::machine
