/*
 * Answers whether a process is elevated, in three steps joined by handles: a pid becomes a process
 * handle, that becomes a token handle, and the token is queried. The decision is made from /proc
 * and the machine's administrators when the token is opened; the query only reads the stored
 * result.
 */
#include "win/security.h"

#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "win/handles.h"

namespace kalvo::win {
namespace {

// Holds just the number, not the process itself, which may exit while the handle is open.
class ProcessObject : public HandleObject {
 public:
  explicit ProcessObject(DWORD pid) : pid(pid) {}
  const DWORD pid;
};

// A snapshot: later changes to the administrators do not alter a token already opened.
class TokenObject : public HandleObject {
 public:
  explicit TokenObject(bool elevated) : elevated(elevated) {}
  const bool elevated;
};

// The real user of a running process, read from its status file.
bool process_uid(DWORD pid, uid_t& uid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    unsigned real = 0;
    // The line lists several ids and the first is the real one. The space in the format also
    // matches the tab after the colon.
    if (std::sscanf(line.c_str(), "Uid: %u", &real) == 1) {
      uid = static_cast<uid_t>(real);
      return true;
    }
  }
  return false;
}

// Asked only for users other than root, since the caller tests uid 0 first.
bool machine_names_administrator(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // An unknown uid gives a zero result with a null entry, so both are tested. The name found
  // points into buffer, which must live until the comparison below.
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
  std::vector<std::string> administrators;
  try {
    administrators = machine::load_machine().identity.administrators;
  } catch (const std::exception&) {
    return false;  // no readable machine: nobody is named
  }
  return std::find(administrators.begin(), administrators.end(), found->pw_name) != administrators.end();
}

}  // namespace

HANDLE open_process(DWORD, BOOL, DWORD pid) {
  struct stat st {};
  if (pid == 0 || ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return register_handle(std::make_shared<ProcessObject>(pid));
}

BOOL open_process_token(HANDLE process, DWORD, HANDLE* token) {
  auto object = std::dynamic_pointer_cast<ProcessObject>(lookup_handle(process));
  if (!object || token == nullptr) {
    set_last_error(ERROR_INVALID_HANDLE);
    return 0;
  }
  uid_t uid = 0;
  if (!process_uid(object->pid, uid)) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return 0;
  }
  *token = register_handle(std::make_shared<TokenObject>(uid == 0 || machine_names_administrator(uid)));
  return 1;
}

BOOL get_token_information(HANDLE token, TOKEN_INFORMATION_CLASS info_class, void* info, DWORD length,
                           DWORD* return_length) {
  auto object = std::dynamic_pointer_cast<TokenObject>(lookup_handle(token));
  if (!object) {
    set_last_error(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (info_class != TokenElevation || return_length == nullptr) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return 0;
  }
  *return_length = sizeof(TOKEN_ELEVATION);
  // The size is already stored, so a caller can pass a null buffer first to learn it and then call
  // again.
  if (info == nullptr || length < sizeof(TOKEN_ELEVATION)) {
    set_last_error(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  static_cast<TOKEN_ELEVATION*>(info)->TokenIsElevated = object->elevated ? 1 : 0;
  return 1;
}

}  // namespace kalvo::win
