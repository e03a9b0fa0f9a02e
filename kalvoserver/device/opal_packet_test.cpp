/*
 * Checks the exact bytes that the Opal commands build, and what the reply readers make of good,
 * damaged and random ComPackets. On the sending side a command gets its parameters, built() turns
 * it into bytes, and header fields are read back at fixed offsets, with the token payload starting
 * at byte 56. On the receiving side reply() puts a payload into a whole receive buffer, and a
 * session or method reader takes a status from it and, for a session, the TSN. The tests share no
 * state.
 */
#include "device/opal_packet.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "testing/guarded_bytes.h"
#include "testing/opal_replies.h"

namespace kalvo {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The caller keeps at + 3 inside the vector, as nothing is checked here. The upper bytes are
// widened to unsigned first, since a plain int would overflow when a byte of 0x80 or more is
// shifted by 24.
std::uint32_t be32(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// The count returned by build() becomes the size of the result, so a refused build gives an empty
// vector.
Bytes built(COpalCommand& command) {
  Bytes buffer(kOpalBufferSize, 0);
  buffer.resize(command.build(buffer.data(), buffer.size()));
  return buffer;
}

// All nine bytes start as 0xA8, the header of an 8-byte byte atom; copying the UID from the second
// byte on leaves that header in front of it.
Bytes uid(int index, bool method) {
  const OpalUid u = method ? method_uid(index) : object_uid(index);
  Bytes out(9, 0xA8);
  std::copy(u.begin(), u.end(), out.begin() + 1);
  return out;
}

// A received ComPacket around `payload`, in a whole receive buffer.
Bytes reply(const Bytes& payload) {
  Bytes b = testing::opal_reply(payload);
  b.resize(kOpalBufferSize, 0);
  return b;
}

Bytes sync_session(const Bytes& results, std::uint8_t status) { return testing::opal_sync_session(results, status); }

TEST(OpalPacketTest, CommandSizesFollowTheirPayloads) {
  const Bytes credential(kOpalCredentialSize, 0x11);
  CCmdStartSession with_key(0x1000);
  with_key.set_parameters(kOpalHostSession, kObjectLockingSp, kObjectAdmin1, true, credential.data());
  CCmdStartSession without_key(0x1000);
  without_key.set_parameters(kOpalHostSession, kObjectLockingSp, kObjectAdmin1, true, nullptr);
  CLockGlobalRange set(kOpalHostSession, 7, 0x1000);
  set.set_values(0, 0);
  CCmdEndSession end(kOpalHostSession, 7, 0x1000);
  // The lengths nest: the payload padded to a multiple of 4 plus 12 bytes is the Packet Length, 24
  // more give the ComPacket Length, and 20 more the whole. A payload of 91 bytes thus gives 92,
  // 104, 128 and 148. Without the credential 37 bytes go: F2 00 D0 20, the 32 bytes and F3.
  struct Case {
    const char* what;
    COpalCommand& command;
    std::size_t payload, packet, compacket, total;
  } cases[] = {
      {"StartSession with a credential", with_key, 91, 104, 128, 148},
      {"StartSession without", without_key, 54, 68, 92, 112},
      {"Set", set, 40, 52, 76, 96},
      {"EndSession", end, 1, 16, 40, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.command.payload_size(), c.payload);
    const Bytes b = built(c.command);
    ASSERT_EQ(b.size(), c.total);
    EXPECT_EQ(be32(b, 16), c.compacket);
    EXPECT_EQ(be32(b, 40), c.packet);
    EXPECT_EQ(be32(b, 52), c.payload);
    EXPECT_EQ(b[4] << 8 | b[5], 0x1000);
  }
}

TEST(OpalPacketTest, EndSessionImage) {
  CCmdEndSession end(kOpalHostSession, 7, 0x07FE);
  Bytes expected(60, 0);
  expected[4] = 0x07, expected[5] = 0xFE, expected[19] = 40;  // ComID, ComPacket Length
  expected[23] = 7;                                           // TSN
  expected[26] = 0x01, expected[27] = 0x01;                   // HSN 257
  expected[43] = 16;                                          // Packet Length
  expected[55] = 1;                                           // SubPacket Length
  expected[56] = 0xFA;
  Bytes dirty(kOpalBufferSize, 0xEE);  // padding is written, not assumed
  ASSERT_EQ(end.build(dirty.data(), dirty.size()), 60u);
  dirty.resize(60);
  EXPECT_EQ(dirty, expected);
}

TEST(OpalPacketTest, BuildRefusesASmallBuffer) {
  CCmdEndSession end(kOpalHostSession, 7, 1);
  // One byte short of the 60 an EndSession takes; the 0xEE fill shows that a refused build leaves
  // no half-written header behind.
  Bytes small(59, 0xEE);
  EXPECT_EQ(end.build(small.data(), small.size()), 0u);
  EXPECT_EQ(small, Bytes(59, 0xEE));
}

TEST(OpalPacketTest, StartSessionParameters) {
  const Bytes credential(kOpalCredentialSize, 0x42);
  CCmdStartSession command(0x1000);
  command.set_parameters(kOpalHostSession, kObjectLockingSp, kObjectAdmin1, true, credential.data());
  const Bytes b = built(command);
  // The host session number goes out as a four-byte integer although 257 would fit in two, and the
  // credential and kObjectAdmin1 travel as named values 0 and 3. F9 and a list of three zeros
  // close the call. The parts add up to 1 + 9 + 9 + 6 + 9 + 5 + 32 + 3 + 9 + 8 = 91 bytes.
  Bytes expected = {0xF8};
  for (const Bytes& part : {uid(kObjectSmUid, false), uid(kMethodStartSession, true), Bytes{0xF0, 0x84, 0, 0, 1, 1},
                            uid(kObjectLockingSp, false), Bytes{0x01, 0xF2, 0x00, 0xD0, 0x20}, credential,
                            Bytes{0xF3, 0xF2, 0x03}, uid(kObjectAdmin1, false),
                            Bytes{0xF3, 0xF1, 0xF9, 0xF0, 0, 0, 0, 0xF1}})
    expected.insert(expected.end(), part.begin(), part.end());
  EXPECT_EQ(Bytes(b.begin() + 56, b.begin() + 56 + 91), expected);
  EXPECT_EQ(Bytes(b.end() - 1, b.end()), Bytes{0});  // one byte of padding
  EXPECT_EQ(be32(b, 20), 0u);                        // the session manager: TSN and HSN 0
  EXPECT_EQ(be32(b, 24), 0u);

  CCmdStartSession no_key(0x1000);
  no_key.set_parameters(kOpalHostSession, kObjectLockingSp, kObjectAdmin1, true, nullptr);
  const Bytes n = built(no_key);
  // F2 00 opens the named value that carries the credential, so its absence shows that a null
  // pointer leaves out the whole pair instead of sending an empty one.
  const Bytes host_challenge = {0xF2, 0x00};
  EXPECT_EQ(std::search(n.begin(), n.end(), host_challenge.begin(), host_challenge.end()), n.end());
}

TEST(OpalPacketTest, SetPayload) {
  CLockGlobalRange set(kOpalHostSession, 0x1001, 0x1000);
  set.set_values(0, 0);
  const Bytes b = built(set);
  // Names 7 and 8, both with value 0, sit in a list that is itself the value of name 1. The
  // payload is 1 + 9 + 9 + 21 = 40 bytes, already a multiple of 4, so no padding follows it.
  Bytes expected = {0xF8};
  for (const Bytes& part : {uid(kObjectLockingGlobalRange, false), uid(kMethodSet, true),
                            Bytes{0xF0, 0xF2, 0x01, 0xF0, 0xF2, 0x07, 0x00, 0xF3, 0xF2, 0x08, 0x00, 0xF3, 0xF1, 0xF3,
                                  0xF1, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1}})
    expected.insert(expected.end(), part.begin(), part.end());
  EXPECT_EQ(Bytes(b.begin() + 56, b.begin() + 96), expected);
  EXPECT_EQ(be32(b, 20), 0x1001u);
  EXPECT_EQ(be32(b, 24), 257u);
}

TEST(OpalPacketTest, SessionNumberFromSyncSession) {
  // The host's number, 257 or 0x0101, is passed over by value and not by place, so both orders
  // give the same TSN. That is also why a TSN equal to it cannot be told apart and comes back as
  // 0.
  struct Case {
    const char* what;
    Bytes results;
    std::uint32_t tsn;
  } cases[] = {
      {"HSN then TSN", {0x84, 0, 0, 1, 1, 0x05}, 5},
      {"TSN then HSN", {0x05, 0x82, 0x01, 0x01}, 5},
      {"HSN alone", {0x82, 0x01, 0x01}, 0},
      {"four-byte TSN", {0x82, 0x01, 0x01, 0x84, 0x00, 0x00, 0x10, 0x01}, 0x1001},
      {"eight-byte TSN keeps its low 32 bits", {0x82, 0x01, 0x01, 0x88, 0, 0, 0, 1, 0, 0, 0, 9}, 9},
      {"five-byte integer reads as 0", {0x82, 0x01, 0x01, 0x85, 0, 0, 0, 0, 9}, 0},
      {"one-byte byte atom gives its byte", {0x82, 0x01, 0x01, 0xA1, 0x0C}, 12},
      {"a TSN of 257 comes back as 0", {0x82, 0x01, 0x01, 0x82, 0x01, 0x01}, 0},
      {"a list reads as 0", {0x82, 0x01, 0x01, 0xF0, 0x05, 0xF1}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes b = reply(sync_session(c.results, 0));
    COpalSessionResp response(b.data(), b.size());
    EXPECT_EQ(response.status(), 0);
    EXPECT_EQ(response.get_tsn(kOpalHostSession), c.tsn);
  }
}

TEST(OpalPacketTest, ReplyStatuses) {
  struct Case {
    const char* what;
    Bytes payload;
    bool session;  // read as a SyncSession, else as a method reply
    // 0x3F is expected wherever no status can be read, which keeps a damaged reply from passing as
    // success, 0.
    std::int32_t status;
  } cases[] = {
      {"Set answered", {0xF0, 0xF1, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1}, false, 0},
      {"Set refused", {0xF0, 0xF1, 0xF9, 0xF0, 0x01, 0x00, 0x00, 0xF1}, false, 1},
      {"Set without End of Data", {0xF0, 0xF1, 0xF0, 0x00, 0x00, 0x00, 0xF1}, false, 0x3F},
      {"Set without status list", {0xF0, 0xF1, 0xF9}, false, 0x3F},
      {"Set with an empty status list", {0xF0, 0xF1, 0xF9, 0xF0, 0xF1}, false, 0x3F},
      {"all zeros", {}, false, 0x3F},
      {"session refused", sync_session({}, 0x01), true, 1},
      {"session locked out", sync_session({}, 0x12), true, 0x12},
      {"session reply without a call", {0xF0, 0xF1, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1}, true, 0x3F},
      {"session reply cut before its status", {0xF8, 0xA8, 0, 0, 0, 0, 0, 0, 0, 0xFF}, true, 0x3F},
      {"all zeros as a session reply", {}, true, 0x3F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty payload stands for a buffer of zeros, headers included, not for a well-formed
    // packet with nothing in it.
    const Bytes b = c.payload.empty() ? Bytes(kOpalBufferSize, 0) : reply(c.payload);
    if (c.session) {
      EXPECT_EQ(COpalSessionResp(b.data(), b.size()).status(), c.status);
    } else {
      EXPECT_EQ(COpalMethodResp(b.data(), b.size()).status(), c.status);
    }
  }
}

TEST(OpalPacketTest, ComPacketLengthIsCutToWhatWasReceived) {
  Bytes b = reply({0xF0, 0xF1, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1});
  // In 32 bits that sum wraps to 19, less than one header, and a bound taken from it would lose a
  // payload that did arrive.
  b[16] = b[17] = b[18] = b[19] = 0xFF;  // Length + 20 overflows 32 bits
  EXPECT_EQ(COpalMethodResp(b.data(), b.size()).status(), 0);
  b.resize(60);  // a short receive: the status list is cut off
  EXPECT_EQ(COpalMethodResp(b.data(), b.size()).status(), 0x3F);
  EXPECT_EQ(COpalMethodResp(b.data(), 10).status(), 0x3F);
}

// Random replies of every length up to a whole buffer, each ending right at
// an inaccessible page: every reply reader and token reader is run straight
// on them, so one byte read past the end crashes the test.
TEST(OpalPacketTest, RandomRepliesNeverReadPastTheirBytes) {
  testing::GuardedBytes guard(kOpalBufferSize);
  // The fixed seed repeats the same replies on each run, so a failing round can be reproduced.
  std::mt19937 random(17);
  for (int round = 0; round < 4000; ++round) {
    Bytes b(random() % (kOpalBufferSize + 1));
    for (auto& x : b) x = static_cast<std::uint8_t>(random());
    if (b.size() > 56 && round % 2) {  // a plausible ComPacket Length and payload start, half the time
      b[16] = b[17] = 0;
      b[18] = static_cast<std::uint8_t>(random() % 16);
      b[56] = round % 4 == 1 ? 0xF8 : 0xF0;
    }
    if (!b.empty() && round % 3 == 0) b[0] = static_cast<std::uint8_t>(0xF0 + random() % 4);  // a list or name first
    const std::uint8_t* at = guard.place(b);

    COpalSessionResp session(at, b.size());
    COpalMethodResp method(at, b.size());
    EXPECT_GE(session.status(), 0);
    EXPECT_GE(method.status(), 0);
    (void)session.get_tsn(kOpalHostSession);

    COpalList list;
    COpalNamePair pair;
    COpalDataAtom atom;
    COpalCmdPayload payload;
    COpalMethodStatus status;
    // A count above b.size() would carry a caller that advances by it out of the buffer, even
    // where the read itself stayed inside.
    for (COpalData* item : std::initializer_list<COpalData*>{&list, &pair, &atom, &payload, &status})
      EXPECT_LE(item->parse(at, b.size()), b.size());
  }
}

}  // namespace
}  // namespace kalvo
