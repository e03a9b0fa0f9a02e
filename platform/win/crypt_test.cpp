/*
 * Drives the hash calls through SHA-1 digests with known values and through the requests they
 * refuse. One test follows a context from acquire to release, with a duplicated hash in between,
 * and the other asks for provider types, algorithms and handles that must fail. The last error is
 * read right after the failing call it belongs to, since a later failure replaces it.
 */
#include "win/crypt.h"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "win/handles.h"

namespace kalvo::win {
namespace {

// Reading the value finishes the hash, so a handle passed here takes no more data.
std::string digest_hex(HCRYPTHASH h) {
  BYTE value[20];
  DWORD n = sizeof value;
  EXPECT_TRUE(crypt_get_hash_param(h, HP_HASHVAL, value, &n, 0));
  std::string out;
  for (DWORD i = 0; i < n; ++i) out += fmt::format("{:02x}", value[i]);
  return out;
}

TEST(CryptTest, Sha1WithDuplicatedStates) {
  HCRYPTPROV p = 0;
  ASSERT_TRUE(crypt_acquire_context(&p, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
  HCRYPTHASH h = 0, copy = 0;
  ASSERT_TRUE(crypt_create_hash(p, CALG_SHA1, 0, 0, &h));
  ASSERT_TRUE(crypt_hash_data(h, reinterpret_cast<const BYTE*>("ab"), 2, 0));
  // The copy is taken after "ab"; the "c" hashed next reaches h alone.
  ASSERT_TRUE(crypt_duplicate_hash(h, nullptr, 0, &copy));
  ASSERT_TRUE(crypt_hash_data(h, reinterpret_cast<const BYTE*>("c"), 1, 0));
  EXPECT_EQ(digest_hex(h), "a9993e364706816aba3e25717850c26c9cd0d89d");  // SHA-1("abc")
  EXPECT_EQ(digest_hex(h), "a9993e364706816aba3e25717850c26c9cd0d89d");  // read again: the same
  EXPECT_EQ(digest_hex(copy), "da23614e02469a0d7c7bd1bdab5c9c474b1904dc");  // SHA-1("ab")

  DWORD size = 0, n = sizeof size;
  ASSERT_TRUE(crypt_get_hash_param(h, HP_HASHSIZE, reinterpret_cast<BYTE*>(&size), &n, 0));
  EXPECT_EQ(size, 20u);
  EXPECT_FALSE(crypt_hash_data(h, reinterpret_cast<const BYTE*>("d"), 1, 0));  // finished
  EXPECT_EQ(get_last_error(), NTE_BAD_HASH_STATE);
  BYTE small[4];
  // n goes in as the room, 4, and comes back as the size needed, 20.
  n = sizeof small;
  EXPECT_FALSE(crypt_get_hash_param(h, HP_HASHVAL, small, &n, 0));
  EXPECT_EQ(get_last_error(), ERROR_MORE_DATA);
  EXPECT_EQ(n, 20u);

  EXPECT_TRUE(crypt_destroy_hash(h));
  EXPECT_TRUE(crypt_destroy_hash(copy));
  EXPECT_FALSE(crypt_destroy_hash(h));
  EXPECT_EQ(get_last_error(), NTE_BAD_HASH);
  EXPECT_TRUE(crypt_release_context(p, 0));
  // The count covers hashes and providers, so it is checked after both are gone.
  EXPECT_EQ(open_crypt_handle_count(), 0u);
}

TEST(CryptTest, OnlyWhatTheProviderOffers) {
  HCRYPTPROV p = 0;
  EXPECT_FALSE(crypt_acquire_context(&p, nullptr, nullptr, 1, CRYPT_VERIFYCONTEXT));
  EXPECT_EQ(get_last_error(), NTE_PROV_TYPE_NOT_DEF);
  ASSERT_TRUE(crypt_acquire_context(&p, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
  HCRYPTHASH h = 0;
  EXPECT_FALSE(crypt_create_hash(p, 0x800C, 0, 0, &h));  // SHA-256 is not asked of this provider
  EXPECT_EQ(get_last_error(), NTE_BAD_ALGID);
  EXPECT_FALSE(crypt_create_hash(p + 1, CALG_SHA1, 0, 0, &h));
  EXPECT_EQ(get_last_error(), NTE_BAD_UID);
  EXPECT_TRUE(crypt_release_context(p, 0));
  EXPECT_FALSE(crypt_release_context(p, 0));
}

}  // namespace
}  // namespace kalvo::win
