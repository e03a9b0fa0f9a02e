/*
 * Turns a plain key into marker plus base64 text through the platform's data protection, and back.
 * reveal_sed_key picks the path by the marker alone, so a marked value that cannot be unprotected
 * gives an empty result and is not tried as the XOR form. The platform allocates each output blob,
 * and the code here frees it after copying the contents.
 */
#include "drives/sed_key_protection.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <vector>

#include <spdlog/spdlog.h>

#include "win/handles.h"
#include "win/secret.h"

namespace kalvo {
namespace {

std::string base64(const std::uint8_t* data, std::size_t n) {
  // Four characters per started group of 3 bytes, so 4 bytes need 8. EVP_EncodeBlock also writes a
  // closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((n + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::optional<std::vector<std::uint8_t>> unbase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(3 * text.size() / 4);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t size = static_cast<std::size_t>(n);
  // Each trailing '=' takes one byte off: "AAA=" decodes to 3 bytes, of which 2 are data.
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '=' && size > 0; --i) --size;
  out.resize(size);
  return out;
}

std::optional<std::string> unprotect(std::string_view stored) {
  // The caller must have checked the marker, as reveal_sed_key does; it is cut off here without
  // another look.
  auto blob = unbase64(stored.substr(kProtectedSedKeyMarker.size()));
  if (!blob) return std::nullopt;
  win::DATA_BLOB in{static_cast<win::DWORD>(blob->size()), blob->data()}, out;
  if (!win::crypt_unprotect_data(&in, nullptr, nullptr, nullptr, nullptr,
                                 win::CRYPTPROTECT_LOCAL_MACHINE | win::CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    spdlog::error("Failed to unprotect SED key: {}", win::get_last_error());
    return std::nullopt;
  }
  std::string key(reinterpret_cast<const char*>(out.pbData), out.cbData);
  // Wiped before the release so that the plain key does not linger in freed memory.
  OPENSSL_cleanse(out.pbData, out.cbData);
  win::local_free(out.pbData);
  return key;
}

}  // namespace

std::string xor_with_guid(std::string_view bytes, std::string_view guid) {
  std::string out(bytes);
  if (guid.empty()) return out;
  const std::size_t l = guid.size();
  // The guid is walked backwards and repeats: with "abc", bytes 0 to 3 meet c, b, a, c.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ guid[l - 1 - (i % l)]);
  return out;
}

std::optional<std::string> protect_sed_key(std::string_view key) {
  win::DATA_BLOB in{static_cast<win::DWORD>(key.size()),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(key.data()))},
      out;
  if (!win::crypt_protect_data(&in, u"Kalvo SED key", nullptr, nullptr, nullptr,
                               win::CRYPTPROTECT_LOCAL_MACHINE | win::CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    spdlog::error("Failed to protect SED key: {}", win::get_last_error());
    return std::nullopt;
  }
  std::string stored = std::string(kProtectedSedKeyMarker) + base64(out.pbData, out.cbData);
  win::local_free(out.pbData);
  return stored;
}

std::optional<std::string> reveal_sed_key(std::string_view stored, std::string_view guid) {
  if (is_protected_sed_key(stored)) return unprotect(stored);
  return xor_with_guid(stored, guid);
}

bool is_protected_sed_key(std::string_view stored) { return stored.starts_with(kProtectedSedKeyMarker); }

}  // namespace kalvo
