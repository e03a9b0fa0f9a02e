// The token stream of the TCG storage protocol as the Opal client writes and
// reads it: atoms (integers and byte sequences), lists (F0 ... F1) and named
// values (F2 name value F3), and the tables of the object and method UIDs the
// client calls.
//
// Reading is bounded everywhere: no item reads past the bytes it is given,
// lists and named values nest at most kMaxNesting deep (deeper input stops the
// read), and an atom whose length runs past the bytes left takes up the rest
// of them and stays empty.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kalvo {

using OpalUid = std::array<std::uint8_t, 8>;

// Control tokens.
inline constexpr std::uint8_t kOpalStartList = 0xF0;
inline constexpr std::uint8_t kOpalEndList = 0xF1;
inline constexpr std::uint8_t kOpalStartName = 0xF2;
inline constexpr std::uint8_t kOpalEndName = 0xF3;
inline constexpr std::uint8_t kOpalCall = 0xF8;
inline constexpr std::uint8_t kOpalEndOfData = 0xF9;
inline constexpr std::uint8_t kOpalEndOfSession = 0xFA;

inline constexpr int kMaxNesting = 16;

// A token item. Items are owned by the list or named value that holds them.
class COpalData {
 public:
  virtual ~COpalData() = default;

  // Writes the item at `out`; the bytes written, or 0 (nothing written) when
  // `room` is below size().
  virtual std::size_t serialize(std::uint8_t* out, std::size_t room) const = 0;
  // Reads the item from `in`, never past `available` bytes; the bytes consumed.
  std::size_t parse(const std::uint8_t* in, std::size_t available) { return parse_nested(in, available, 0); }
  virtual std::size_t size() const = 0;
  virtual void clear() = 0;

  // A deep copy of an atom, list or named value; null for any other kind.
  std::unique_ptr<COpalData> clone() const;

  // Reads with `depth` enclosing lists or named values; beyond kMaxNesting
  // nothing is consumed.
  virtual std::size_t parse_nested(const std::uint8_t* in, std::size_t available, int depth) = 0;

 protected:
  COpalData() = default;
  COpalData(const COpalData&) = default;
  COpalData& operator=(const COpalData&) = default;
};

// The item the next byte announces, empty, for reading: a list for F0, a named
// value for F2, an atom for anything else.
std::unique_ptr<COpalData> make_item_for(std::uint8_t first_byte);

// An integer or byte sequence of up to 32 bytes. Header values: 0 empty;
// 0x81-0x88 unsigned integer of 1-8 bytes (data least significant byte first);
// 0xA1-0xAF byte sequence of 1-15 bytes; 0xD000 + n a byte sequence of n bytes
// (a medium atom). The data is wiped when the atom is cleared or destroyed.
class COpalDataAtom final : public COpalData {
 public:
  static constexpr std::size_t kMaxData = 32;

  COpalDataAtom() = default;
  explicit COpalDataAtom(const OpalUid& uid);
  // n = 1 to 32 bytes; any other length gives an empty atom.
  COpalDataAtom(const std::uint8_t* bytes, std::size_t n);
  // A one-byte integer: the value's low byte.
  static COpalDataAtom integer(unsigned value);
  // A 4-byte unsigned integer.
  static COpalDataAtom uint32(std::uint32_t value);
  COpalDataAtom(const COpalDataAtom& other);
  COpalDataAtom& operator=(const COpalDataAtom& other);
  ~COpalDataAtom() override;

  std::size_t serialize(std::uint8_t* out, std::size_t room) const override;
  std::size_t size() const override;
  void clear() override;
  std::size_t parse_nested(const std::uint8_t* in, std::size_t available, int depth) override;

  std::uint16_t header() const { return header_; }
  bool empty() const { return header_ == 0; }
  bool is_integer() const { return header_ >= 0x81 && header_ <= 0x88; }
  bool is_bytes() const { return (header_ >= 0xA1 && header_ <= 0xAF) || (header_ >= 0xD000 && header_ <= 0xD020); }
  // Integer width or byte count; 0 when empty.
  std::size_t length() const;
  const std::uint8_t* data() const { return data_.data(); }
  // The integer's value (an integer atom only; 0 otherwise).
  std::uint64_t value() const;

 private:
  void wipe();

  std::uint16_t header_ = 0;
  std::array<std::uint8_t, kMaxData> data_{};
};

class COpalList : public COpalData {
 public:
  COpalList() = default;
  COpalList(const COpalList& other);
  COpalList& operator=(const COpalList& other);
  ~COpalList() override = default;

  std::size_t serialize(std::uint8_t* out, std::size_t room) const override;
  std::size_t size() const override;
  void clear() override;
  std::size_t parse_nested(const std::uint8_t* in, std::size_t available, int depth) override;

  // Adds an item at the end; the list owns it.
  void append(std::unique_ptr<COpalData> item);
  template <typename T>
  void append(const T& item) {
    append(std::unique_ptr<COpalData>(new T(item)));
  }
  const std::vector<std::unique_ptr<COpalData>>& items() const { return items_; }

 private:
  std::vector<std::unique_ptr<COpalData>> items_;
};

// F2 name value F3. The name is held by value; the value (possibly absent) is
// owned. An empty name writes only the value.
class COpalNamePair final : public COpalData {
 public:
  COpalNamePair() = default;
  // Copies the name and takes a deep copy of the value.
  COpalNamePair(const COpalDataAtom& name, const COpalData& value);
  COpalNamePair(const COpalNamePair& other);
  COpalNamePair& operator=(const COpalNamePair& other);

  std::size_t serialize(std::uint8_t* out, std::size_t room) const override;
  std::size_t size() const override;
  void clear() override;
  std::size_t parse_nested(const std::uint8_t* in, std::size_t available, int depth) override;

  const COpalDataAtom& name() const { return name_; }
  const COpalData* value() const { return value_.get(); }

 private:
  COpalDataAtom name_;
  std::unique_ptr<COpalData> value_;
};

// ---- UID tables ----

// Indices of the entries the client calls.
inline constexpr int kObjectSmUid = 0;
inline constexpr int kObjectLockingSp = 3;
inline constexpr int kObjectAdmin1 = 7;
inline constexpr int kObjectLockingGlobalRange = 13;
inline constexpr int kMethodStartSession = 1;
inline constexpr int kMethodSet = 12;
inline constexpr int kObjectCPinAdmin1 = 21;
inline constexpr int kMethodGet = 11;

inline constexpr int kObjectUidCount = 35;
inline constexpr int kMethodUidCount = 16;

// The 8-byte UID at `index` (0-34 objects, 0-15 methods); all zero for an
// index the client never calls or one outside the table. Constant tables:
// safe from any thread.
OpalUid object_uid(int index);
OpalUid method_uid(int index);

}  // namespace kalvo
