/*
 * Turns away a list whose length exceeds its bound, with one warning, and shortens client text for
 * repeating; both functions are stateless.
 */
#include "service/request_bounds.h"

#include <spdlog/spdlog.h>

namespace kalvo {

grpc::Status check_list_bound(std::size_t count, const ListBound& bound, const char* prefix) {
  if (count <= bound.space) return grpc::Status::OK;
  const std::string text = "Too many " + std::string(bound.what) + ": " + std::to_string(count) + " (at most " +
                           std::to_string(bound.space) + ")";
  spdlog::warn("{}{}", prefix, text);
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, text);
}

std::string echoed(std::string_view text) {
  if (text.size() <= kEchoedTextLimit) return std::string(text);
  constexpr std::string_view kMark = "...";
  // Room is kept for the mark: 256 - 3 = 253, so text and mark together stay within the limit.
  std::size_t cut = kEchoedTextLimit - kMark.size();
  // Never split a multi-byte character: back off its continuation bytes.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + std::string(kMark);
}

}  // namespace kalvo
