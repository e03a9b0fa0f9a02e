// Bounds on what one management request may hand the service, checked before
// the request does any work: a list longer than the id space it names is
// refused whole, and client text that a reply or a log line repeats is cut.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

namespace kalvo {

// A list of one request: what its entries name and how many distinct ones
// can exist. A longer list necessarily repeats entries or names ones that
// cannot exist.
struct ListBound {
  const char* what;   // "PD ids", "devices", ...
  std::size_t space;  // how many entries of that kind there can be
};

inline constexpr ListBound kPdIdList{"PD ids", 32};
inline constexpr ListBound kDeviceList{"devices", 32};  // one PD per device
inline constexpr ListBound kDgIdList{"DG ids", 4};
inline constexpr ListBound kVdIdList{"VD ids", 8};  // per drive group

// Client text repeated in an answer or a log line is cut to this many bytes:
// a status text travels in the reply's metadata, which a default client takes
// only up to 8 KiB.
inline constexpr std::size_t kEchoedTextLimit = 256;

// OK when `count` entries fit `bound`; otherwise logs one warning line,
// `prefix` followed by the refusal text, and answers INVALID_ARGUMENT with
// "Too many <what>: <count> (at most <space>)".
grpc::Status check_list_bound(std::size_t count, const ListBound& bound, const char* prefix);

// `text` as a reply or a log line may repeat it: at most kEchoedTextLimit
// bytes, cut at a UTF-8 character boundary and marked with "..." when cut.
std::string echoed(std::string_view text);

}  // namespace kalvo
