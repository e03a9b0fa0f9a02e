// Processes' access tokens as a service asks about its callers: OpenProcess,
// OpenProcessToken and GetTokenInformation for TokenElevation. A process is
// elevated when it runs as root or as a user the machine names among its
// administrators (machine.yaml, identity.administrators).
#pragma once

#include "win/types.h"

namespace kalvo::win {

constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
constexpr DWORD TOKEN_QUERY = 0x0008;

enum TOKEN_INFORMATION_CLASS : int {
  TokenUser = 1,
  TokenElevation = 20,
};

struct TOKEN_ELEVATION {
  DWORD TokenIsElevated;
};

// A handle of process `pid`, or null with the last error
// ERROR_INVALID_PARAMETER when there is no such process.
HANDLE open_process(DWORD desired_access, BOOL inherit_handle, DWORD pid);
// The process's access token in `*token`: FALSE with ERROR_INVALID_HANDLE for
// a handle that is no process, or ERROR_INVALID_PARAMETER once it has gone.
BOOL open_process_token(HANDLE process, DWORD desired_access, HANDLE* token);
// TokenElevation only: FALSE with ERROR_INSUFFICIENT_BUFFER when `length` is
// short (`*return_length` tells the size), ERROR_INVALID_PARAMETER for
// another class, ERROR_INVALID_HANDLE for a handle that is no token.
BOOL get_token_information(HANDLE token, TOKEN_INFORMATION_CLASS info_class, void* info, DWORD length,
                           DWORD* return_length);

}  // namespace kalvo::win
