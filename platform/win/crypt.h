// The CryptoAPI hash calls the Opal client derives its credential with
// (CryptAcquireContextW, CryptCreateHash, CryptDuplicateHash, CryptHashData,
// CryptGetHashParam, CryptDestroyHash, CryptReleaseContext), answered on
// OpenSSL's EVP digests.
//
// Each call returns TRUE or FALSE; on FALSE get_last_error() holds the
// provider's error (NTE_*) or a Windows error. Handles are numbers of this
// process, never 0. A hash whose value was read is finished: hashing more into
// it fails with NTE_BAD_HASH_STATE, as on Windows.
//
// Faults: "CryptAcquireContextW" and "CryptCreateHash" fail with the entry's
// error (the per-block calls are not looked up, so a derivation's 300000 of
// them cost nothing).
#pragma once

#include <cstdint>

#include "win/types.h"

namespace kalvo::win {

using HCRYPTPROV = std::uintptr_t;
using HCRYPTHASH = std::uintptr_t;
using HCRYPTKEY = std::uintptr_t;
using ALG_ID = std::uint32_t;
using BYTE = std::uint8_t;

constexpr DWORD PROV_RSA_AES = 24;
constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000u;
constexpr ALG_ID CALG_SHA1 = 0x8004;

// CryptGetHashParam parameters.
constexpr DWORD HP_ALGID = 0x0001;
constexpr DWORD HP_HASHVAL = 0x0002;
constexpr DWORD HP_HASHSIZE = 0x0004;

// Provider errors.
constexpr DWORD NTE_BAD_UID = 0x80090001u;
constexpr DWORD NTE_BAD_HASH = 0x80090002u;
constexpr DWORD NTE_BAD_ALGID = 0x80090008u;
constexpr DWORD NTE_BAD_FLAGS = 0x80090009u;
constexpr DWORD NTE_BAD_TYPE = 0x8009000Au;
constexpr DWORD NTE_BAD_HASH_STATE = 0x8009000Cu;
constexpr DWORD NTE_PROV_TYPE_NOT_DEF = 0x80090017u;

// Only verify-only contexts of PROV_RSA_AES without a container exist here.
BOOL crypt_acquire_context(HCRYPTPROV* provider, const char16_t* container, const char16_t* provider_name,
                           DWORD provider_type, DWORD flags);
// Only CALG_SHA1 without a key.
BOOL crypt_create_hash(HCRYPTPROV provider, ALG_ID algorithm, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash);
// A new hash with the same state (finished or not) as `hash`.
BOOL crypt_duplicate_hash(HCRYPTHASH hash, DWORD* reserved, DWORD flags, HCRYPTHASH* copy);
BOOL crypt_hash_data(HCRYPTHASH hash, const BYTE* data, DWORD length, DWORD flags);
// HP_HASHVAL finishes the hash (and gives the same value again later);
// `data` null asks only the size. ERROR_MORE_DATA when *length is too small,
// with *length set to the size needed.
BOOL crypt_get_hash_param(HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* length, DWORD flags);
BOOL crypt_destroy_hash(HCRYPTHASH hash);
BOOL crypt_release_context(HCRYPTPROV provider, DWORD flags);

// Live hash and provider handles, for tests that check nothing leaks.
std::size_t open_crypt_handle_count();

}  // namespace kalvo::win
