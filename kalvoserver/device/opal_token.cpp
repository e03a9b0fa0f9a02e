/*
 * Turns token items into wire bytes and back. Writing goes in two passes: size() adds up the whole
 * tree, then serialize() checks the room once at each level and writes, so the two must agree byte
 * for byte. Reading goes the other way: make_item_for() picks an empty item from the next byte,
 * and its parse_nested() fills it and returns the bytes consumed, by which the enclosing list or
 * named value advances. Integers are held least significant byte first and reversed on the way in
 * and out.
 */
#include "device/opal_token.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace kalvo {

namespace {

// Marks a medium byte atom in header_ with its length in the low bits: 32 bytes give 0xD020, which
// matches the wire bytes D0 20.
constexpr std::uint16_t kMediumBytes = 0xD000;

}  // namespace

// ---- COpalData ----

std::unique_ptr<COpalData> COpalData::clone() const {
  // Atoms and named values are final, but a class derived from COpalList also matches the list
  // test and is copied as a plain COpalList, without what it adds.
  if (auto* atom = dynamic_cast<const COpalDataAtom*>(this)) return std::make_unique<COpalDataAtom>(*atom);
  if (auto* list = dynamic_cast<const COpalList*>(this)) return std::make_unique<COpalList>(*list);
  if (auto* pair = dynamic_cast<const COpalNamePair*>(this)) return std::make_unique<COpalNamePair>(*pair);
  return nullptr;
}

// A stray F1, F3 or F9 gets an atom too, which then steps over that one byte and stays empty.
std::unique_ptr<COpalData> make_item_for(std::uint8_t first_byte) {
  if (first_byte == kOpalStartList) return std::make_unique<COpalList>();
  if (first_byte == kOpalStartName) return std::make_unique<COpalNamePair>();
  return std::make_unique<COpalDataAtom>();
}

// ---- COpalDataAtom ----

COpalDataAtom::COpalDataAtom(const OpalUid& uid) : header_(0xA8) { std::copy(uid.begin(), uid.end(), data_.begin()); }

COpalDataAtom::COpalDataAtom(const std::uint8_t* bytes, std::size_t n) {
  if (!bytes || n == 0 || n > kMaxData) return;
  // Up to 15 bytes fit the short form, so 15 gives 0xAF and 16 gives 0xD010.
  header_ = static_cast<std::uint16_t>(n < 16 ? 0xA0 + n : kMediumBytes + n);
  std::memcpy(data_.data(), bytes, n);
}

COpalDataAtom COpalDataAtom::integer(unsigned value) {
  COpalDataAtom a;
  // The header is 0x81 even for values below 64; size() and serialize() choose the one-byte tiny
  // form later.
  a.header_ = 0x81;
  a.data_[0] = static_cast<std::uint8_t>(value);
  return a;
}

COpalDataAtom COpalDataAtom::uint32(std::uint32_t value) {
  COpalDataAtom a;
  a.header_ = 0x84;
  for (int i = 0; i < 4; ++i) a.data_[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return a;
}

COpalDataAtom::COpalDataAtom(const COpalDataAtom& other) : COpalData(other), header_(other.header_), data_(other.data_) {}

// The whole array is copied, not just length() bytes, so no tail of a longer former value stays
// behind.
COpalDataAtom& COpalDataAtom::operator=(const COpalDataAtom& other) {
  header_ = other.header_;
  data_ = other.data_;
  return *this;
}

COpalDataAtom::~COpalDataAtom() { wipe(); }

// Atoms can hold a credential. A plain memset just before destruction may be optimised away, while
// OPENSSL_cleanse is not.
void COpalDataAtom::wipe() { OPENSSL_cleanse(data_.data(), data_.size()); }

void COpalDataAtom::clear() {
  header_ = 0;
  wipe();
}

std::size_t COpalDataAtom::length() const {
  if (is_integer()) return header_ - 0x80u;
  if (header_ >= 0xA1 && header_ <= 0xAF) return header_ - 0xA0u;
  if (header_ >= kMediumBytes && header_ <= kMediumBytes + kMaxData) return header_ - kMediumBytes;
  return 0;
}

std::uint64_t COpalDataAtom::value() const {
  if (!is_integer()) return 0;
  std::uint64_t v = 0;
  for (std::size_t i = length(); i-- > 0;) v = v << 8 | data_[i];
  return v;
}

std::size_t COpalDataAtom::size() const {
  if (header_ == 0x81) return data_[0] < 64 ? 1 : 2;  // a tiny atom holds 0-63 only
  if (is_integer() || (header_ >= 0xA1 && header_ <= 0xAF)) return 1 + length();
  if (is_bytes()) return 2 + length();
  return 0;
}

std::size_t COpalDataAtom::serialize(std::uint8_t* out, std::size_t room) const {
  const std::size_t n = size();
  if (n == 0 || room < n) return 0;
  const std::size_t len = length();
  // A size of 1 can only be a tiny atom, as the other forms spend at least one byte on their
  // header.
  if (n == 1) {
    out[0] = data_[0];
  } else if (is_integer()) {
    out[0] = static_cast<std::uint8_t>(header_);
    for (std::size_t i = 0; i < len; ++i) out[1 + i] = data_[len - 1 - i];  // big-endian on the wire
  } else if (header_ < kMediumBytes) {
    out[0] = static_cast<std::uint8_t>(header_);
    std::memcpy(out + 1, data_.data(), len);
  } else {
    out[0] = 0xD0;
    out[1] = static_cast<std::uint8_t>(len);
    std::memcpy(out + 2, data_.data(), len);
  }
  return n;
}

// Clearing first means a failed read leaves no earlier value. With at least one byte available at
// least one is consumed, which keeps the loop in COpalList::parse_nested moving. An atom encloses
// nothing, so the depth is ignored.
std::size_t COpalDataAtom::parse_nested(const std::uint8_t* in, std::size_t available, int) {
  clear();
  if (available == 0) return 0;
  const std::uint8_t b = in[0];
  if (b < 0x80) {  // tiny atom
    header_ = 0x81;
    data_[0] = b;
    return 1;
  }
  std::size_t head = 1;
  std::uint64_t len = 0;
  bool bytes = false;
  if (b <= 0xBF) {  // short atom
    len = b & 0x0Fu;
    bytes = (b & 0x20) != 0;
  } else if (b <= 0xDF) {  // medium atom
    if (available < 2) return available;
    head = 2;
    // The length has 11 bits, three of them in the first byte: D1 FF means 0x1FF, or 511.
    len = std::uint64_t{b & 0x07u} << 8 | in[1];
    bytes = (b & 0x10) != 0;
  } else if (b <= 0xE3) {  // long atom: consumed, not kept
    if (available < 4) return available;
    len = std::uint64_t{in[1]} << 16 | std::uint64_t{in[2]} << 8 | in[3];
    return static_cast<std::size_t>(std::min<std::uint64_t>(available, 4 + len));
  } else {
    return 1;  // a control token where an atom was expected: stepped over
  }
  if (head + len > available) return available;  // runs past the bytes given
  const std::uint8_t* p = in + head;
  if (len == 0) return head;
  // A medium byte atom keeps its form even when short, so D0 03 becomes 0xD003 and is written back
  // the same. Content that fits neither branch is still consumed in full, which keeps the reader
  // in step with the tokens after it.
  if (bytes && len <= kMaxData) {
    header_ = static_cast<std::uint16_t>(head == 1 ? 0xA0 + len : kMediumBytes + len);
    std::memcpy(data_.data(), p, len);
  } else if (!bytes && len <= 8) {
    header_ = static_cast<std::uint16_t>(0x80 + len);
    for (std::size_t i = 0; i < len; ++i) data_[i] = p[len - 1 - i];
  }
  return static_cast<std::size_t>(head + len);
}

// ---- COpalList ----

COpalList::COpalList(const COpalList& other) : COpalData(other) {
  for (const auto& item : other.items_) items_.push_back(item->clone());
}

COpalList& COpalList::operator=(const COpalList& other) {
  if (this != &other) {
    // The full copy exists before the old items go, so a failed allocation leaves this list as it
    // was, and `other` may even be an item inside it.
    COpalList copy(other);
    items_ = std::move(copy.items_);
  }
  return *this;
}

void COpalList::append(std::unique_ptr<COpalData> item) {
  // Null is dropped because size() and serialize() call through each pointer unchecked.
  if (item) items_.push_back(std::move(item));
}

std::size_t COpalList::size() const {
  std::size_t n = 2;
  for (const auto& item : items_) n += item->size();
  return n;
}

std::size_t COpalList::serialize(std::uint8_t* out, std::size_t room) const {
  const std::size_t n = size();
  if (room < n) return 0;
  std::size_t at = 0;
  out[at++] = kOpalStartList;
  // An empty atom writes nothing and counts nothing, so tokens stepped over while reading vanish
  // when the list is written again.
  for (const auto& item : items_) at += item->serialize(out + at, room - at);
  out[at++] = kOpalEndList;
  return at;
}

void COpalList::clear() { items_.clear(); }

std::size_t COpalList::parse_nested(const std::uint8_t* in, std::size_t available, int depth) {
  items_.clear();  // not clear(): a derived list's clear() may put items back
  if (available == 0 || in[0] != kOpalStartList || depth >= kMaxNesting) return 0;
  std::size_t at = 1;
  while (at < available) {
    if (in[at] == kOpalEndList) return at + 1;
    std::unique_ptr<COpalData> item = make_item_for(in[at]);
    const std::size_t used = item->parse_nested(in + at, available - at, depth + 1);
    // Only a list or named value refused for its depth consumes nothing here; going on would loop
    // forever on the same byte. The bytes read so far are returned, and the enclosing item carries
    // on from the refused token.
    if (used == 0) break;
    items_.push_back(std::move(item));
    at += used;
  }
  return at;
}

// ---- COpalNamePair ----

COpalNamePair::COpalNamePair(const COpalDataAtom& name, const COpalData& value) : name_(name), value_(value.clone()) {}

COpalNamePair::COpalNamePair(const COpalNamePair& other)
    : COpalData(other), name_(other.name_), value_(other.value_ ? other.value_->clone() : nullptr) {}

COpalNamePair& COpalNamePair::operator=(const COpalNamePair& other) {
  if (this != &other) {
    name_ = other.name_;
    value_ = other.value_ ? other.value_->clone() : nullptr;
  }
  return *this;
}

std::size_t COpalNamePair::size() const {
  const std::size_t value = value_ ? value_->size() : 0;
  // The 2 stands for F2 and F3, which are dropped together with an empty name. A one-byte name
  // with a UID takes 1 + 9 + 2 = 12 bytes.
  return name_.empty() ? value : name_.size() + value + 2;
}

std::size_t COpalNamePair::serialize(std::uint8_t* out, std::size_t room) const {
  const std::size_t n = size();
  if (n == 0 || room < n) return 0;
  std::size_t at = 0;
  if (!name_.empty()) {
    out[at++] = kOpalStartName;
    at += name_.serialize(out + at, room - at);
  }
  if (value_) at += value_->serialize(out + at, room - at);
  if (!name_.empty()) out[at++] = kOpalEndName;
  return at;
}

void COpalNamePair::clear() {
  value_.reset();
  name_.clear();
}

std::size_t COpalNamePair::parse_nested(const std::uint8_t* in, std::size_t available, int depth) {
  clear();
  if (available == 0 || in[0] != kOpalStartName || depth >= kMaxNesting) return 0;
  std::size_t at = 1;
  if (at < available) at += name_.parse_nested(in + at, available - at, depth + 1);
  // F3 straight after the name leaves the value absent. For F2 07 00 F3 the position goes from 1
  // to 2 after the name, 3 after the value and 4 after F3; a missing F3 is tolerated.
  if (at < available && in[at] != kOpalEndName) {
    std::unique_ptr<COpalData> value = make_item_for(in[at]);
    const std::size_t used = value->parse_nested(in + at, available - at, depth + 1);
    if (used > 0) {
      value_ = std::move(value);
      at += used;
    }
  }
  if (at < available && in[at] == kOpalEndName) ++at;
  return at;
}

// ---- UID tables ----

namespace {

// Entries not set here stay all zero through the initialiser, which is what object_uid() then
// returns for them.
constexpr std::array<OpalUid, kObjectUidCount> kObjectUids = [] {
  std::array<OpalUid, kObjectUidCount> t{};
  t[kObjectSmUid] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF};
  t[kObjectLockingSp] = {0x00, 0x00, 0x02, 0x05, 0x00, 0x00, 0x00, 0x02};
  t[kObjectAdmin1] = {0x00, 0x00, 0x00, 0x09, 0x00, 0x01, 0x00, 0x01};
  t[kObjectLockingGlobalRange] = {0x00, 0x00, 0x08, 0x02, 0x00, 0x00, 0x00, 0x01};
  t[kObjectCPinAdmin1] = {0x00, 0x00, 0x00, 0x0B, 0x00, 0x01, 0x00, 0x01};
  return t;
}();

constexpr std::array<OpalUid, kMethodUidCount> kMethodUids = [] {
  std::array<OpalUid, kMethodUidCount> t{};
  t[kMethodStartSession] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x02};
  t[kMethodSet] = {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x17};
  t[kMethodGet] = {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x16};
  return t;
}();

}  // namespace

OpalUid object_uid(int index) { return index >= 0 && index < kObjectUidCount ? kObjectUids[index] : OpalUid{}; }
OpalUid method_uid(int index) { return index >= 0 && index < kMethodUidCount ? kMethodUids[index] : OpalUid{}; }

}  // namespace kalvo
