/*
 * Checks tokens in both directions: items built in code are written and compared with literal wire
 * bytes, and literal bytes are parsed and compared by bytes consumed, header and value. Some items
 * go both ways and must give back the bytes they came from. The remaining cases cover short
 * buffers, deep copies, cut-off input, the nesting limit and the UID tables.
 */
#include "device/opal_token.h"

#include <vector>

#include <gtest/gtest.h>

namespace kalvo {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The buffer is 8 bytes larger than needed, so serialize() has to return the item's own size and
// not simply the room it was given.
Bytes written(const COpalData& item) {
  Bytes out(item.size() + 8, 0xEE);
  const std::size_t n = item.serialize(out.data(), out.size());
  EXPECT_EQ(n, item.size());
  out.resize(n);
  return out;
}

// The bytes count up from the seed, 0x10 to 0x17 for 0x10, so a swapped or shifted byte would
// show.
Bytes uid_bytes(std::uint8_t seed) {
  Bytes b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(seed + i);
  return b;
}

TEST(OpalTokenTest, AtomsAreWrittenAsTheWireWantsThem) {
  const Bytes b32(32, 0x5A), b15(15, 0x33), b33(33, 1);
  Bytes d32 = {0xD0, 0x20};
  d32.insert(d32.end(), b32.begin(), b32.end());
  Bytes a15 = {0xAF};
  a15.insert(a15.end(), b15.begin(), b15.end());
  struct Case {
    const char* what;
    COpalDataAtom atom;
    Bytes wire;
  } cases[] = {
      {"integer 7 is a tiny atom", COpalDataAtom::integer(7), {0x07}},
      {"integer 63 is the largest tiny atom", COpalDataAtom::integer(63), {0x3F}},
      {"integer 64 needs a short atom", COpalDataAtom::integer(64), {0x81, 0x40}},
      {"integer 200", COpalDataAtom::integer(200), {0x81, 0xC8}},
      {"4-byte 257", COpalDataAtom::uint32(257), {0x84, 0x00, 0x00, 0x01, 0x01}},
      {"32 bytes are a medium atom", COpalDataAtom(b32.data(), 32), d32},
      {"15 bytes are a short atom", COpalDataAtom(b15.data(), 15), a15},
      {"one byte", COpalDataAtom(b15.data(), 1), {0xA1, 0x33}},
      {"33 bytes make an empty atom", COpalDataAtom(b33.data(), 33), {}},
      {"empty", COpalDataAtom(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.atom.size(), c.wire.size());
    EXPECT_EQ(written(c.atom), c.wire);
  }
}

TEST(OpalTokenTest, NothingIsWrittenWhenTheRoomIsShort) {
  const Bytes b32(32, 1);
  COpalDataAtom atom(b32.data(), 32);
  // The atom needs 34 bytes, D0 20 and 32 of data, so 33 is one too few. The list below needs
  // three, F0 01 F1, and gets two; not even its F0 may be written.
  Bytes out(33, 0xEE);
  EXPECT_EQ(atom.serialize(out.data(), out.size()), 0u);
  EXPECT_EQ(out, Bytes(33, 0xEE));

  COpalList list;
  list.append(COpalDataAtom::integer(1));
  EXPECT_EQ(list.serialize(out.data(), 2), 0u);
  EXPECT_EQ(out, Bytes(33, 0xEE));
}

// The twelve are F2, one byte of name, A8 with the 8 bytes of the UID, and F3.
TEST(OpalTokenTest, NamedValueWithUidIsTwelveBytes) {
  const Bytes uid = uid_bytes(0x10);
  OpalUid u;
  std::copy(uid.begin(), uid.end(), u.begin());
  COpalNamePair pair(COpalDataAtom::integer(3), COpalDataAtom(u));
  Bytes wire = {0xF2, 0x03, 0xA8};
  wire.insert(wire.end(), uid.begin(), uid.end());
  wire.push_back(0xF3);
  EXPECT_EQ(pair.size(), 12u);
  EXPECT_EQ(written(pair), wire);
}

// Without a name F2 and F3 go too, and size() has to leave them out as well, or an enclosing list
// would reserve two bytes that are never written.
TEST(OpalTokenTest, NamedValueWithoutNameWritesOnlyItsValueAndSaysSo) {
  COpalNamePair pair(COpalDataAtom(), COpalDataAtom::uint32(5));
  EXPECT_EQ(pair.size(), 5u);
  EXPECT_EQ(written(pair), (Bytes{0x84, 0, 0, 0, 5}));
}

TEST(OpalTokenTest, NamedValueKeepsDeepCopies) {
  COpalList values;
  values.append(COpalDataAtom::integer(1));
  COpalNamePair pair(COpalDataAtom::integer(1), values);
  // The source list is emptied after the pair is made, and the pair after it is copied. A pointer
  // shared at either step would lose the inner F0 01 F1.
  values.clear();
  COpalNamePair copy = pair;
  pair.clear();
  EXPECT_EQ(written(copy), (Bytes{0xF2, 0x01, 0xF0, 0x01, 0xF1, 0xF3}));
  EXPECT_EQ(pair.size(), 0u);
}

TEST(OpalTokenTest, AtomsReadBack) {
  struct Case {
    const char* what;
    Bytes wire;
    std::size_t consumed;
    // A header of 0 means that nothing was kept, even where bytes were consumed.
    std::uint16_t header;
    std::uint64_t value;
  } cases[] = {
      {"two-byte integer", {0x82, 0x01, 0x01}, 3, 0x82, 257},
      {"tiny atom", {0x05}, 1, 0x81, 5},
      {"tiny atom 0x7F is still unsigned", {0x7F}, 1, 0x81, 0x7F},
      {"eight-byte integer", {0x88, 0, 0, 0, 1, 0, 0, 0, 2}, 9, 0x88, 0x100000002ull},
      {"nine-byte integer is stepped over", {0x89, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 10, 0, 0},
      {"byte atom", {0xA2, 0xAB, 0xCD}, 3, 0xA2, 0},
      {"medium byte atom", {0xD0, 0x03, 1, 2, 3}, 5, 0xD003, 0},
      {"medium atom above 32 bytes consumed, not kept", Bytes(2 + 40, 0), 42, 0, 0},
      {"long atom stepped over", {0xE2, 0x00, 0x00, 0x02, 9, 9}, 6, 0, 0},
      {"control token stepped over", {0xF9, 0x01}, 1, 0, 0},
      {"short atom longer than the bytes takes the rest", {0x84, 0x00, 0x01}, 3, 0, 0},
      {"medium atom longer than the bytes takes the rest", {0xD1, 0xFF, 0x01}, 3, 0, 0},
      {"long atom longer than the bytes takes the rest", {0xE0, 0xFF, 0xFF, 0xFF, 1}, 5, 0, 0},
      {"header alone of a medium atom", {0xD0}, 1, 0, 0},
  };
  // The row starts as 42 zeros and gets its real header here: D0 and a length of 40, so 2 + 40 =
  // 42 bytes are consumed. The index follows the order of the rows, so a row inserted before it
  // moves it.
  cases[7].wire[0] = 0xD0;
  cases[7].wire[1] = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starting from 9 instead of an empty atom shows that each read clears what was there, also in
    // the rows that keep nothing.
    COpalDataAtom atom = COpalDataAtom::integer(9);
    EXPECT_EQ(atom.parse(c.wire.data(), c.wire.size()), c.consumed);
    EXPECT_EQ(atom.header(), c.header);
    EXPECT_EQ(atom.value(), c.value);
  }
}

TEST(OpalTokenTest, ReadAtomsWriteBackAsTheyCame) {
  // These are encodings the writer itself would choose. A byte such as 0x7F would not come back
  // the same: it reads as 127, which is written as 81 7F.
  for (const Bytes& wire : {Bytes{0x82, 0x01, 0x01}, Bytes{0x84, 0, 0, 1, 1}, Bytes{0xA3, 1, 2, 3}, Bytes{0x05}}) {
    COpalDataAtom atom;
    ASSERT_EQ(atom.parse(wire.data(), wire.size()), wire.size());
    EXPECT_EQ(written(atom), wire);
  }
}

TEST(OpalTokenTest, ListsReadBack) {
  COpalList list;
  const Bytes status = {0xF0, 0x00, 0x00, 0x00, 0xF1};
  EXPECT_EQ(list.parse(status.data(), status.size()), 5u);
  ASSERT_EQ(list.items().size(), 3u);
  for (const auto& item : list.items()) {
    auto* atom = dynamic_cast<const COpalDataAtom*>(item.get());
    ASSERT_NE(atom, nullptr);
    EXPECT_EQ(atom->header(), 0x81);
    EXPECT_EQ(atom->value(), 0u);
  }
  // The 07 behind F1 belongs to whatever follows, so it is not consumed. The three items of the
  // read before have to be gone.
  const Bytes empty = {0xF0, 0xF1, 0x07};
  EXPECT_EQ(list.parse(empty.data(), empty.size()), 2u);
  EXPECT_TRUE(list.items().empty());

  // A list that is never closed ends with its input and keeps the items read so far.
  const Bytes open = {0xF0, 0x01, 0x02};
  EXPECT_EQ(list.parse(open.data(), open.size()), 3u);
  EXPECT_EQ(list.items().size(), 2u);

  const Bytes not_a_list = {0x01, 0xF1};
  EXPECT_EQ(list.parse(not_a_list.data(), not_a_list.size()), 0u);
}

TEST(OpalTokenTest, NestedItemsReadBackAndWriteTheSameBytes) {
  // F2 07 00 F3 and F2 08 00 F3 lie in a list that is the value of name 1, all inside an outer
  // list, so lists and named values call each other's readers.
  const Bytes wire = {0xF0, 0xF2, 0x01, 0xF0, 0xF2, 0x07, 0x00, 0xF3, 0xF2, 0x08, 0x00, 0xF3, 0xF1, 0xF3, 0xF1};
  COpalList list;
  EXPECT_EQ(list.parse(wire.data(), wire.size()), wire.size());
  EXPECT_EQ(written(list), wire);
  std::unique_ptr<COpalData> copy = list.clone();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(written(*copy), wire);
}

TEST(OpalTokenTest, DeepNestingStopsWithoutOverrunningTheStack) {
  // Each F0 asks for one more level. The lists at depths 0 to 14 each get a child, while the one
  // at depth 15 stays empty because its child would stand at kMaxNesting. The walk below follows
  // first children and so counts 15.
  Bytes wire(3000, 0xF0);
  COpalList list;
  const std::size_t used = list.parse(wire.data(), wire.size());
  EXPECT_LE(used, wire.size());
  // Nothing at any depth goes beyond the nesting limit.
  const COpalData* item = &list;
  int depth = 0;
  while (auto* l = dynamic_cast<const COpalList*>(item)) {
    if (l->items().empty()) break;
    item = l->items().front().get();
    ++depth;
  }
  EXPECT_LE(depth, kMaxNesting);
}

TEST(OpalTokenTest, UidTablesHoldTheCalledEntries) {
  EXPECT_EQ(object_uid(kObjectSmUid), (OpalUid{0, 0, 0, 0, 0, 0, 0, 0xFF}));
  EXPECT_EQ(object_uid(kObjectLockingSp), (OpalUid{0, 0, 0x02, 0x05, 0, 0, 0, 0x02}));
  EXPECT_EQ(object_uid(kObjectAdmin1), (OpalUid{0, 0, 0, 0x09, 0, 0x01, 0, 0x01}));
  EXPECT_EQ(object_uid(kObjectLockingGlobalRange), (OpalUid{0, 0, 0x08, 0x02, 0, 0, 0, 0x01}));
  EXPECT_EQ(method_uid(kMethodStartSession), (OpalUid{0, 0, 0, 0, 0, 0, 0xFF, 0x02}));
  EXPECT_EQ(method_uid(kMethodSet), (OpalUid{0, 0, 0, 0x06, 0, 0, 0, 0x17}));
  // The count itself is the first index past the table, and -1 tests the lower bound; both must be
  // caught before the array is indexed.
  EXPECT_EQ(object_uid(kObjectUidCount), OpalUid{});
  EXPECT_EQ(method_uid(-1), OpalUid{});
}

}  // namespace
}  // namespace kalvo
