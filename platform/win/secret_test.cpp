/*
 * Exercises protect and unprotect against a temporary system root, through two helpers that turn
 * blobs into strings and failures into "error N". The tests cover the blob layout and key file,
 * rejection of altered blobs or a changed key, and the argument and fault paths. Some of them read
 * or replace machine.key directly, so they depend on its place under the root.
 */
#include "win/secret.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "machine/faults.h"
#include "sysroot.h"
#include "win/handles.h"

namespace kalvo::win {
namespace {

class SecretTest : public kalvo::testing::SysrootTest {
 protected:
  // The blob points into the string without copying, so the string must outlive it. The const_cast
  // serves only to fill the field; the calls take their input as const.
  static DATA_BLOB blob(const std::string& s) {
    return {static_cast<DWORD>(s.size()), reinterpret_cast<std::uint8_t*>(const_cast<char*>(s.data()))};
  }
  static std::string text(const DATA_BLOB& b) { return std::string(reinterpret_cast<char*>(b.pbData), b.cbData); }

  std::string protect(const std::string& plain) {
    DATA_BLOB in = blob(plain), out;
    EXPECT_TRUE(crypt_protect_data(&in, u"sed", nullptr, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE, &out));
    std::string s = text(out);
    local_free(out.pbData);
    return s;
  }
  // The plain text, or "error N".
  std::string unprotect(const std::string& protected_bytes) {
    DATA_BLOB in = blob(protected_bytes), out;
    if (!crypt_unprotect_data(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE, &out))
      return "error " + std::to_string(get_last_error());
    std::string s = text(out);
    local_free(out.pbData);
    return s;
  }
};

TEST_F(SecretTest, RoundTripsWithAFreshNonceAndAnOwnerOnlyKey) {
  const std::string key = "0123456789abcdef-sed-key";
  const std::string a = protect(key), b = protect(key);
  // The text has 24 characters, so the blob has 12 + 24 + 16 = 52 bytes.
  EXPECT_EQ(a.size(), 12 + key.size() + 16);
  EXPECT_NE(a, b);  // a new nonce every call
  EXPECT_EQ(a.find(key), std::string::npos);
  EXPECT_EQ(unprotect(a), key);
  EXPECT_EQ(unprotect(b), key);
  // An empty text makes a 28-byte blob, the shortest one unprotect accepts.
  EXPECT_EQ(unprotect(protect("")), "");

  struct stat st;
  ASSERT_EQ(::stat((sysroot_.path() / "machine" / "machine.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
}

TEST_F(SecretTest, DamagedOrForeignBlobsFailAuthentication) {
  std::string p = protect("secret");
  std::string flipped = p;
  // For the 6-byte text, bytes 0 to 11 are the nonce, 12 to 17 the ciphertext and 18 to 33 the
  // tag.
  flipped[14] ^= 1;  // ciphertext
  EXPECT_EQ(unprotect(flipped), "error 13");
  flipped = p;
  flipped.back() ^= 1;  // tag
  EXPECT_EQ(unprotect(flipped), "error 13");
  EXPECT_EQ(unprotect("short"), "error 13");
  // Another machine's key: the blob is not readable here.
  sysroot_.write(sysroot_.path() / "machine" / "machine.key", std::string(32, 'k'));
  // This works within one process because the key is read from its file again on each call.
  EXPECT_EQ(unprotect(p), "error 13");
}

TEST_F(SecretTest, RefusesUserScopeAndBadArgumentsAndObeysFaults) {
  DATA_BLOB in = blob("x"), out;
  EXPECT_FALSE(crypt_protect_data(&in, nullptr, nullptr, nullptr, nullptr, 0, &out));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_FLAGS);
  EXPECT_FALSE(crypt_protect_data(nullptr, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE, &out));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER);
  // The fault is taken before the arguments are looked at, so this otherwise valid call fails with
  // the entry's error.
  machine::add_fault({"CryptProtectData", "", "fail", ERROR_ACCESS_DENIED, 1, 0});
  EXPECT_FALSE(crypt_protect_data(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE, &out));
  EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(unprotect(protect("x")), "x");  // the entry was used up
}

}  // namespace
}  // namespace kalvo::win
