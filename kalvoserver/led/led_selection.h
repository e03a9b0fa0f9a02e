// Which LED configuration files this machine reads. The installation ships a
// tree under led_conf: vendor.yaml maps vendor folders to the vendor texts of
// machines; each vendor folder holds default.yaml and product files, chosen by
// the product text directly (<name>.yaml) or through a product folder's
// index.yaml, whose entries may test other system attributes, the CPU's die
// variant and the CPU's brand string. A name taken from a file or a listing
// becomes part of a path only when it is a plain file name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kalvo {

// The vendor's default file (`use_default`) or the machine's product file:
// 0 with the path; -2 when there is none; another negative status when the
// identity cannot be read, a file is broken (-5, -22) or a folder cannot be
// listed (the negated Windows error).
std::int32_t find_led_config(std::string& path, bool use_default);

// The vendor folder whose list in vendor.yaml holds `vendor` exactly (folders
// in ascending byte order): 0; -2 when none does or vendor.yaml is missing; -5
// when it cannot be read.
std::int32_t match_led_vendor(std::string& folder, const std::string& vendor);

// The product file named by the first matching entry of the folder's
// index.yaml: 0 with the path (its existence is not checked); -2 without an
// index or a match; -22 for an index of the wrong shape or an attribute that
// cannot be read; -5 when it cannot be read or a pattern is no regular
// expression. A pattern longer than 1024 bytes, or one that cannot be matched
// in linear time (look-around, huge repeat counts), is logged and matches
// nothing.
std::int32_t match_led_index(std::string& path, const std::string& product_folder);

// The CPU's die variant from configuration byte 0x94 of 0000:ff:1e.3: "xcc"
// (bits 7 and 6), "mcc" (bit 6 only) or "none"; 0, or -2 on a library error.
std::int32_t get_cpu_sku(std::string& sku);

// True for a name that can be one path component: not empty, not "." or "..",
// without separators or NUL.
bool is_plain_file_name(std::string_view name);

}  // namespace kalvo
