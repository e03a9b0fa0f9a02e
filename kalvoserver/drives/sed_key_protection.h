// The stored form of self-encrypting drives' keys in the configuration's
// sed_conf. A key is kept as "kvp1:" followed by the base64 of a blob from the
// platform's machine-scope data protection, so neither the configuration file
// nor the copies on the drives hold it in the clear, and the file is readable
// only on this machine. Older configurations kept the key XORed with the
// drive's guid; that form is still read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kalvo {

inline constexpr std::string_view kProtectedSedKeyMarker = "kvp1:";

// The protected form of `key`; empty when the platform cannot protect it
// (logged, without the key).
std::optional<std::string> protect_sed_key(std::string_view key);

// The plain key of a stored value. A value that carries the marker is the
// protected form, never the old one: empty when it cannot be unprotected now
// (a platform failure, or a blob of another machine). A value without the
// marker is the old form XORed with `guid`.
std::optional<std::string> reveal_sed_key(std::string_view stored, std::string_view guid);

// True when the stored value carries the protected form's marker.
bool is_protected_sed_key(std::string_view stored);

// The old obscured form, which is its own inverse: byte i XOR character
// L-1-(i mod L) of the guid (L its length, never 0).
std::string xor_with_guid(std::string_view bytes, std::string_view guid);

}  // namespace kalvo
