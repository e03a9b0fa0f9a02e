// Machine-scope data protection (CryptProtectData / CryptUnprotectData with
// CRYPTPROTECT_LOCAL_MACHINE): a blob protected here can be unprotected by any
// process of this machine and nowhere else.
//
// The blob is AES-256-GCM under the machine's 32-byte key: a fresh 12-byte
// nonce, the ciphertext and the 16-byte tag, in that order. The key is made
// once, under the machine lock, and kept readable by its owner only, outside
// the installation folder.
//
// Both calls return TRUE or FALSE; on FALSE get_last_error() holds the error:
// ERROR_INVALID_PARAMETER for missing arguments, ERROR_INVALID_DATA for a blob
// that is too short or fails authentication (CryptUnprotectData's answer to a
// blob of another machine or a damaged one), ERROR_ACCESS_DENIED when the key
// cannot be read or made. The output's bytes belong to the caller and are
// released with local_free.
//
// Faults: "CryptProtectData" and "CryptUnprotectData" fail with the entry's
// error.
#pragma once

#include <cstdint>

#include "win/types.h"

namespace kalvo::win {

struct DATA_BLOB {
  DWORD cbData = 0;
  std::uint8_t* pbData = nullptr;
};

constexpr DWORD CRYPTPROTECT_UI_FORBIDDEN = 0x1;
constexpr DWORD CRYPTPROTECT_LOCAL_MACHINE = 0x4;

// Only machine scope exists here: flags without CRYPTPROTECT_LOCAL_MACHINE
// fail with ERROR_INVALID_FLAGS. `description` is not stored; `entropy`, when
// given, must be given again to unprotect (it is authenticated with the data).
BOOL crypt_protect_data(const DATA_BLOB* data_in, const char16_t* description, const DATA_BLOB* entropy,
                        void* reserved, void* prompt, DWORD flags, DATA_BLOB* data_out);
BOOL crypt_unprotect_data(const DATA_BLOB* data_in, char16_t** description, const DATA_BLOB* entropy,
                          void* reserved, void* prompt, DWORD flags, DATA_BLOB* data_out);

// Releases memory a call of this layer handed out; null is ignored.
void local_free(void* memory);

}  // namespace kalvo::win
