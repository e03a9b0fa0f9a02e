/*
 * Builds the framed byte image of a command and reads replies out of received buffers. A command
 * gets its payload from its constructor or a setter; build() then measures it, fills the three
 * headers and writes headers, payload and padding in one pass. A response copies the buffer in
 * load() and parses that copy in its constructor, so status and results are ready at once.
 * Statuses start as kOpalStatusFail, so a reply whose status list was not reached does not pass
 * for success.
 */
#include "device/opal_packet.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace kalvo {

namespace {

void put_be16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

void put_be32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

std::uint32_t get_be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// A named value whose name is the one-byte integer `name`.
COpalNamePair named(unsigned name, const COpalData& value) { return COpalNamePair(COpalDataAtom::integer(name), value); }

}  // namespace

// ---- COpalMethodStatus ----

COpalMethodStatus::COpalMethodStatus() { put_zeros(); }

void COpalMethodStatus::put_zeros() {
  for (int i = 0; i < 3; ++i) append(COpalDataAtom::integer(0));
}

void COpalMethodStatus::clear() {
  // The list is emptied first because put_zeros() appends.
  COpalList::clear();
  put_zeros();
  status_ = kOpalStatusFail;
}

std::size_t COpalMethodStatus::parse_nested(const std::uint8_t* in, std::size_t available, int depth) {
  // Reset before reading, so an empty list or one that starts with a non-integer cannot keep an
  // earlier status.
  status_ = kOpalStatusFail;
  const std::size_t used = COpalList::parse_nested(in, available, depth);
  if (used == 0 || items().empty()) return used;
  // Capped because a plain cast to 32 bits would turn 0x100000000 into 0, the success code.
  if (auto* first = dynamic_cast<const COpalDataAtom*>(items().front().get()); first && first->is_integer())
    status_ = static_cast<std::int32_t>(std::min<std::uint64_t>(first->value(), 0x7FFFFFFF));
  return used;
}

// ---- COpalCmdPayload ----

std::size_t COpalCmdPayload::size() const {
  return invoking_.size() + method_.size() + parameters_.size() + status_.size() + 2;
}

std::size_t COpalCmdPayload::serialize(std::uint8_t* out, std::size_t room) const {
  if (room < size()) return 0;
  std::size_t at = 0;
  out[at++] = kOpalCall;
  at += invoking_.serialize(out + at, room - at);
  at += method_.serialize(out + at, room - at);
  at += parameters_.serialize(out + at, room - at);
  out[at++] = kOpalEndOfData;
  at += status_.serialize(out + at, room - at);
  return at;
}

void COpalCmdPayload::clear() {
  invoking_.clear();
  method_.clear();
  parameters_.clear();
}

std::size_t COpalCmdPayload::parse_nested(const std::uint8_t* in, std::size_t available, int depth) {
  // This leaves status_ alone, so a call cut off before its status list keeps the status held
  // before, kOpalStatusFail in a fresh payload. The length checks below let a truncated reply keep
  // the parts already read.
  clear();
  if (available == 0 || in[0] != kOpalCall) return 0;
  std::size_t at = 1;
  at += invoking_.parse_nested(in + at, available - at, depth + 1);
  if (at < available) at += method_.parse_nested(in + at, available - at, depth + 1);
  if (at < available) at += parameters_.parse_nested(in + at, available - at, depth + 1);
  if (at < available) ++at;  // End of Data
  if (at < available) at += status_.parse_nested(in + at, available - at, depth + 1);
  return at;
}

// ---- COpalCommand ----

void COpalCommand::prepare_payload() {
  // Drops earlier parameters, so this must run before new ones are appended and after the two
  // indices are set. It also lets a setter be called again on the same command.
  payload_.clear();
  payload_.invoking() = COpalDataAtom(object_uid(invoking_index_));
  payload_.method() = COpalDataAtom(method_uid(method_index_));
}

std::size_t COpalCommand::serialize_payload(std::uint8_t* out, std::size_t room) const {
  return payload_.serialize(out, room);
}

std::size_t COpalCommand::write_padding(std::uint8_t* out) const {
  std::memset(out, 0, padding_);
  return padding_;
}

std::size_t COpalCommand::payload_size() const { return payload_.size(); }

std::size_t COpalCommand::build(std::uint8_t* buffer, std::size_t capacity) {
  const std::size_t payload = payload_size();
  // Rounds up to a multiple of 4. For a 1-byte payload, (1 + 12 + 3) / 4 * 4 = 16, so the
  // ComPacket length is 40, the padding 3 and the total 60.
  const std::size_t packet_length = (payload + kSubPacketHeaderSize + 3) / 4 * 4;
  const std::size_t compacket_length = packet_length + kPacketHeaderSize;
  padding_ = packet_length - kSubPacketHeaderSize - payload;
  total_ = compacket_length + kComPacketHeaderSize;
  // padding_ and total_ are already set, so after a 0 the caller can read the needed size from
  // total_length().
  if (!buffer || capacity < total_) return 0;

  compacket_.fill(0);
  packet_.fill(0);
  subpacket_.fill(0);
  put_be16(compacket_.data() + 4, comid_);
  // Each length leaves out its own header, and the SubPacket's also leaves out the padding: 40, 16
  // and 1 for the 1-byte payload.
  put_be32(compacket_.data() + 16, static_cast<std::uint32_t>(compacket_length));
  put_be32(packet_.data() + 0, tsn_);
  put_be32(packet_.data() + 4, hsn_);
  put_be32(packet_.data() + 20, static_cast<std::uint32_t>(packet_length));
  put_be32(subpacket_.data() + 8, static_cast<std::uint32_t>(payload));

  std::uint8_t* at = buffer;
  at = std::copy(compacket_.begin(), compacket_.end(), at);
  at = std::copy(packet_.begin(), packet_.end(), at);
  at = std::copy(subpacket_.begin(), subpacket_.end(), at);
  at += serialize_payload(at, capacity - kOpalPayloadOffset);
  at += write_padding(at);
  return static_cast<std::size_t>(at - buffer);
}

// ---- the three commands ----

CCmdStartSession::CCmdStartSession(std::uint16_t comid) : COpalCommand(0, 0, comid) {
  // Only the indices are set here; the payload stays empty until set_parameters() runs, which must
  // be before build().
  invoking_index_ = kObjectSmUid;
  method_index_ = kMethodStartSession;
}

void CCmdStartSession::set_parameters(std::uint32_t hsn, int sp_index, int authority_index, bool write,
                                      const std::uint8_t* credential) {
  prepare_payload();
  COpalList& p = payload_.parameters();
  p.append(COpalDataAtom::uint32(hsn));
  p.append(COpalDataAtom(object_uid(sp_index)));
  p.append(COpalDataAtom::integer(write ? 1 : 0));
  // The two optional parameters are named 0 and 3, so either can be left out without the other
  // being mistaken for it.
  if (credential) p.append(named(0, COpalDataAtom(credential, kOpalCredentialSize)));  // HostChallenge
  if (authority_index >= 0) p.append(named(3, COpalDataAtom(object_uid(authority_index))));  // HostSigningAuthority
}

CGetAdmin1Tries::CGetAdmin1Tries(std::uint32_t hsn, std::uint32_t tsn, std::uint16_t comid)
    : COpalCommand(hsn, tsn, comid) {
  invoking_index_ = kObjectCPinAdmin1;
  method_index_ = kMethodGet;
  prepare_payload();
  // This command takes no further input, so the constructor completes the payload and build() can
  // follow directly.
  COpalList cells;
  cells.append(named(3, COpalDataAtom::integer(5)));  // startColumn: TryLimit
  cells.append(named(4, COpalDataAtom::integer(6)));  // endColumn: Tries
  payload_.parameters().append(cells);
}

CLockGlobalRange::CLockGlobalRange(std::uint32_t hsn, std::uint32_t tsn, std::uint16_t comid)
    : COpalCommand(hsn, tsn, comid) {
  invoking_index_ = kObjectLockingGlobalRange;
  method_index_ = kMethodSet;
}

void CLockGlobalRange::set_values(unsigned read_locked, unsigned write_locked) {
  // The constructor sets only the indices, so build() needs this call first.
  prepare_payload();
  COpalList values;
  values.append(named(7, COpalDataAtom::integer(read_locked)));   // ReadLocked
  values.append(named(8, COpalDataAtom::integer(write_locked)));  // WriteLocked
  payload_.parameters().append(named(1, values));                 // Values
}

std::size_t CCmdEndSession::serialize_payload(std::uint8_t* out, std::size_t room) const {
  // Must agree with payload_size(), from which build() works out the lengths and padding.
  if (room < 1) return 0;
  out[0] = kOpalEndOfSession;
  return 1;
}

// ---- responses ----

COpalResponse::~COpalResponse() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

std::size_t COpalResponse::load(const std::uint8_t* buffer, std::size_t received) {
  // clear() alone would leave the old bytes in memory, so they are wiped first.
  OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
  payload_length_ = 0;
  if (received >= kComPacketHeaderSize) {
    // Added in 64 bits, because a Length of 0xFFFFFFFF plus 20 would wrap to 19 in 32. The copy is
    // then cut to the bytes received and to the buffer size; a Length of 40 gives 60 bytes.
    const std::uint64_t wanted = std::uint64_t{get_be32(buffer + 16)} + kComPacketHeaderSize;
    bytes_.assign(buffer, buffer + std::min<std::uint64_t>(wanted, std::min(received, kOpalBufferSize)));
  }
  // Taken from the ComPacket length, so padding is included: 60 bytes give 4.
  if (bytes_.size() > kOpalPayloadOffset) payload_length_ = bytes_.size() - kOpalPayloadOffset;
  bytes_.resize(std::max(bytes_.size(), kOpalPayloadOffset), 0);  // payload() stays a valid address
  return kOpalPayloadOffset;
}

COpalSessionResp::COpalSessionResp(const std::uint8_t* buffer, std::size_t received) {
  load(buffer, received);
  // A payload that does not open with the Call token is left unparsed: the status stays
  // kOpalStatusFail and get_tsn() returns 0.
  if (payload_length() > 0 && payload()[0] == kOpalCall) payload_.parse(payload(), payload_length());
}

std::uint32_t COpalSessionResp::get_tsn(std::uint32_t hsn) const {
  std::uint32_t tsn = 0;
  // The two session numbers are told apart by value: with hsn 257, results 257 and 4097 give 4097.
  for (const auto& item : payload_.parameters().items()) {
    const auto* atom = dynamic_cast<const COpalDataAtom*>(item.get());
    std::uint32_t v = 0;
    if (atom) {
      switch (atom->header()) {
        case 0x81:
        case 0xA1: v = atom->data()[0]; break;
        case 0x82:
        case 0x83:
        case 0x84:
        case 0x88: v = static_cast<std::uint32_t>(atom->value()); break;
        default: break;  // other widths, byte sequences and empty atoms read as 0
      }
    }
    if (v != hsn) tsn = v;
  }
  return tsn;
}

COpalMethodResp::COpalMethodResp(const std::uint8_t* buffer, std::size_t received) {
  load(buffer, received);
  const std::size_t length = payload_length();
  if (length == 0) return;
  const std::size_t used = results_.parse(payload(), length);
  // Results count only with End of Data behind them. For F0 F1 F9 F0 00 00 00 F1, used is 2 and
  // the status list is read from offset 3 with 5 bytes left. Otherwise the results are dropped and
  // the status stays kOpalStatusFail.
  if (used < length && payload()[used] == kOpalEndOfData) {
    status_.parse(payload() + used + 1, length - used - 1);
  } else {
    results_.clear();
  }
}

}  // namespace kalvo
