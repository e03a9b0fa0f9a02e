/*
 * Plays the security side of a self-encrypting NVMe drive: a host sends framed token messages to
 * open a session, lock or unlock the media and read the try counter, then fetches the answer with
 * a separate receive. opal_security_send unframes and parses a message, acts on it and leaves at
 * most one reply in the drive's record; opal_security_receive hands that reply out once, or builds
 * a discovery page on the spot. Sessions, replies and logs live in this process under one mutex,
 * while the lock flag and the failed-try count live in the machine state. Media access consults
 * that state through opal_media_status, so a Set shows there without any session being open.
 */
#include "kdriver/opal_drive.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "kdriver/nvme_io.h"
#include "machine/faults.h"
#include "machine/state.h"

namespace kalvo::kdriver {

using win::DWORD;

namespace {

using Uid = std::array<std::uint8_t, 8>;

constexpr Uid kSmUid = {0, 0, 0, 0, 0, 0, 0, 0xFF};
constexpr Uid kStartSession = {0, 0, 0, 0, 0, 0, 0xFF, 0x02};
constexpr Uid kSyncSession = {0, 0, 0, 0, 0, 0, 0xFF, 0x03};
constexpr Uid kLockingSp = {0, 0, 0x02, 0x05, 0, 0, 0, 0x02};
constexpr Uid kAdmin1 = {0, 0, 0, 0x09, 0, 0x01, 0, 0x01};
constexpr Uid kGlobalRange = {0, 0, 0x08, 0x02, 0, 0, 0, 0x01};
constexpr Uid kSet = {0, 0, 0, 0x06, 0, 0, 0, 0x17};
constexpr Uid kGet = {0, 0, 0, 0x06, 0, 0, 0, 0x16};
constexpr Uid kCPinAdmin1 = {0, 0, 0, 0x0B, 0, 0x01, 0, 0x01};
// Columns of a C_PIN row.
constexpr std::uint64_t kColumnTryLimit = 5;
constexpr std::uint64_t kColumnTries = 6;

// TCG method status codes.
constexpr std::uint8_t kSuccess = 0x00;
// These go into the status list that closes a method answer. They are separate from the 16-bit
// NVMe status fields, which is why opal_media_status has to write nvme::kSuccess in full.
constexpr std::uint8_t kNotAuthorized = 0x01;
constexpr std::uint8_t kInvalidParameter = 0x0C;
constexpr std::uint8_t kAuthorityLockedOut = 0x12;

constexpr std::uint8_t kStartList = 0xF0, kEndList = 0xF1, kStartName = 0xF2, kEndName = 0xF3;
constexpr std::uint8_t kCall = 0xF8, kEndOfData = 0xF9, kEndOfSession = 0xFA;

constexpr std::size_t kDiscoveryHeader = 48;
// Bounds the recursion of TokenReader on nested input: the outermost item has depth 0, and an item
// at depth 9 makes the whole parse fail.
constexpr int kMaxDepth = 8;

std::uint32_t be32(const std::uint8_t* p) {
  // The casts come before the shifts because a plain byte would promote to signed int, and a top
  // byte of 0x80 or more would then land in the sign bit.
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void put_be16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put_be32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// ---- the drive's token reader and writer ----

struct Token {
  // The kind decides which member counts: value for integer, bytes for bytes, items for list and
  // named. The others stay zero or empty.
  enum class Kind { integer, bytes, list, named } kind = Kind::integer;
  std::uint64_t value = 0;
  std::vector<std::uint8_t> bytes;
  std::vector<Token> items;  // a list's items; a named value's name and value

  bool is_uid(const Uid& uid) const {
    return kind == Kind::bytes && bytes.size() == 8 && std::equal(uid.begin(), uid.end(), bytes.begin());
  }
};

// A cursor over a buffer it does not own, which must outlive the reader. After a failed item the
// position may lie in the middle of the message, so callers give up on the message instead of
// retrying.
class TokenReader {
 public:
  TokenReader(const std::uint8_t* data, std::size_t length) : data_(data), length_(length) {}

  bool take(std::uint8_t token) {
    if (at_ >= length_ || data_[at_] != token) return false;
    ++at_;
    return true;
  }
  bool next_is(std::uint8_t token) const { return at_ < length_ && data_[at_] == token; }

  // One atom, list or named value; false when the bytes are not one.
  bool item(Token& out, int depth = 0) {
    if (at_ >= length_ || depth > kMaxDepth) return false;
    const std::uint8_t b = data_[at_];
    if (b < 0x80) {
      ++at_;
      out = Token{Token::Kind::integer, b, {}, {}};
      return true;
    }
    if (b == kStartList) return list(out, depth);
    if (b == kStartName) return named(out, depth);
    std::size_t header = 0, length = 0;
    bool bytes = false;
    // Short atoms keep the length in the low four bits and mark byte strings with 0x20: 0xA8
    // announces 8 bytes, 0x82 a two-byte integer. The next branch spreads an 11-bit length over
    // two bytes: 0xD0 0x20 announces 32 bytes.
    if (b <= 0xBF) {
      header = 1, length = b & 0x0F, bytes = b & 0x20;
    } else if (b <= 0xDF) {
      if (at_ + 2 > length_) return false;
      header = 2, length = std::size_t{b & 0x07u} << 8 | data_[at_ + 1], bytes = b & 0x10;
    } else {
      return false;  // long atoms and stray control tokens are not what this drive takes
    }
    // The subtraction cannot wrap: at least one byte is left here, and the two-byte header was
    // checked above. Integers over 8 bytes are refused because value holds 64 bits.
    if (length > length_ - at_ - header || (!bytes && length > 8)) return false;
    const std::uint8_t* p = data_ + at_ + header;
    out = Token{bytes ? Token::Kind::bytes : Token::Kind::integer, 0, {}, {}};
    if (bytes) out.bytes.assign(p, p + length);
    for (std::size_t i = 0; !bytes && i < length; ++i) out.value = out.value << 8 | p[i];
    at_ += header + length;
    return true;
  }

 private:
  bool list(Token& out, int depth) {
    ++at_;
    out = Token{Token::Kind::list, 0, {}, {}};
    // An unclosed list ends too: at the end of the data item returns false, and so does the list.
    while (!take(kEndList)) {
      Token t;
      if (!item(t, depth + 1)) return false;
      out.items.push_back(std::move(t));
    }
    return true;
  }
  bool named(Token& out, int depth) {
    ++at_;
    // Both slots exist before parsing, so every named token that parsed has exactly a name in
    // items[0] and a value in items[1]. named_value relies on that when it indexes them unchecked.
    out = Token{Token::Kind::named, 0, {}, {Token{}, Token{}}};
    return item(out.items[0], depth + 1) && item(out.items[1], depth + 1) && take(kEndName);
  }

  const std::uint8_t* data_;
  std::size_t length_;
  std::size_t at_ = 0;
};

class TokenWriter {
 public:
  TokenWriter& token(std::uint8_t t) {
    out_.push_back(t);
    return *this;
  }
  // Values below 64 are their own byte; larger ones get a length byte and the fewest big-endian
  // bytes that hold them. 64 becomes 81 40, and 0x1001 becomes 82 10 01.
  TokenWriter& integer(std::uint64_t v) {
    if (v < 64) return token(static_cast<std::uint8_t>(v));
    int n = 8;
    while (n > 1 && (v >> (8 * (n - 1))) == 0) --n;
    token(static_cast<std::uint8_t>(0x80 | n));
    for (int i = n - 1; i >= 0; --i) token(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  TokenWriter& uid(const Uid& u) {
    // 0xA8 is the short-atom header for a string of 8 bytes, the form is_uid expects back from the
    // reader.
    token(0xA8);
    out_.insert(out_.end(), u.begin(), u.end());
    return *this;
  }
  // Closes each method answer: end of data, then a list of the status and two zeros. Status 0x0C
  // gives F9 F0 0C 00 00 F1.
  TokenWriter& status(std::uint8_t s) { return token(kEndOfData).token(kStartList).integer(s).integer(0).integer(0).token(kEndList); }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

// ---- framing ----

struct Packet {
  std::uint32_t tsn = 0, hsn = 0;
  // Points into the buffer given to unframe, so a Packet is good only as long as that buffer;
  // opal_security_send uses it up before returning.
  const std::uint8_t* payload = nullptr;
  std::size_t payload_length = 0;
};

// The one Packet and SubPacket of a ComPacket, every length checked.
std::optional<Packet> unframe(const std::uint8_t* data, std::size_t length) {
  constexpr std::size_t kHeaders = 20 + 24 + 12;
  if (length < kHeaders) return std::nullopt;
  const std::uint64_t compacket = be32(data + 16), packet = be32(data + 40), subpacket = be32(data + 52);
  // Each inner length plus its header must fit the length around it; the 64-bit sums keep a huge
  // 32-bit length from wrapping. For a 5-byte payload padded to 8 the lengths are 44, 20 and 5: 12
  // + 5 fits 20, 24 + 20 fits 44, and 20 + 44 is the full 64 bytes. An empty payload is refused,
  // so the caller may read its first byte.
  if (compacket < 36 || 20 + compacket > length || packet < 12 || 24 + packet > compacket || 12 + subpacket > packet ||
      subpacket == 0)
    return std::nullopt;
  return Packet{be32(data + 20), be32(data + 24), data + kHeaders, static_cast<std::size_t>(subpacket)};
}

std::vector<std::uint8_t> frame(std::uint32_t tsn, std::uint32_t hsn, const std::vector<std::uint8_t>& payload) {
  // The payload is padded with zeros to a multiple of four. The two outer lengths count the
  // padding, while the innermost keeps the true size so a reader knows where the tokens stop.
  const std::size_t padded = (payload.size() + 3) / 4 * 4;
  std::vector<std::uint8_t> out(20 + 24 + 12 + padded, 0);
  put_be16(out.data() + 4, kOpalBaseComId);
  put_be32(out.data() + 16, static_cast<std::uint32_t>(24 + 12 + padded));
  put_be32(out.data() + 20, tsn);
  put_be32(out.data() + 24, hsn);
  put_be32(out.data() + 40, static_cast<std::uint32_t>(12 + padded));
  put_be32(out.data() + 52, static_cast<std::uint32_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), out.begin() + 56);
  return out;
}

// ---- the drive ----

struct Drive {
  bool session_open = false;
  std::uint32_t tsn = 0, hsn = 0;
  bool write = false;
  bool admin = false;  // authenticated as Admin1; otherwise an Anybody session
  // Starts above zero because a packet with both numbers 0 is addressed to the session manager; a
  // session numbered 0 could be mistaken for it.
  std::uint32_t next_tsn = 0x1001;
  // The answer waiting to be fetched. A new answer replaces an unread one, but a dropped message
  // leaves it as it was.
  std::vector<std::uint8_t> reply;
  std::vector<std::string> log;
};

// Guards the map and each Drive in it. The update_state callbacks run while it is held, so they
// must not call a function here that locks it again: the mutex is not recursive.
std::mutex drives_mutex;
std::map<std::string, Drive> drives;  // by machine folder and BDF

// Creates a fresh, sessionless Drive on first use. Call it with drives_mutex held and keep the
// reference no longer than the lock.
Drive& drive_of(const std::string& bdf) { return drives[machine::machine_dir().string() + "|" + bdf]; }

std::vector<std::uint8_t> credential_bytes(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Returns the value of the first match, or null when the name is absent. Unnamed items are passed
// over, so it also works on parameter lists that begin with positional values. The pointer lives
// only as long as the list.
const Token* named_value(const Token& list, std::uint64_t name) {
  for (const Token& t : list.items)
    if (t.kind == Token::Kind::named && t.items[0].kind == Token::Kind::integer && t.items[0].value == name)
      return &t.items[1];
  return nullptr;
}

// Framed with session numbers 0 and 0, since it answers the session manager. Only a success
// carries the two numbers, the host's first; a refusal has an empty parameter list.
std::vector<std::uint8_t> sync_session(std::uint8_t status, std::uint32_t hsn, std::uint32_t tsn) {
  TokenWriter w;
  w.token(kCall).uid(kSmUid).uid(kSyncSession).token(kStartList);
  if (status == kSuccess) w.integer(hsn).integer(tsn);
  w.token(kEndList).status(status);
  return frame(0, 0, w.take());
}

// Checks the HostChallenge against the credential and counts a failed try.
std::uint8_t authenticate(const machine::NvmeController& c, const Token* challenge) {
  std::uint8_t status = kSuccess;
  machine::update_state([&](nlohmann::json& state) {
    OpalRuntime now = opal_runtime(state, c);
    // Checked before the credential, so a locked-out drive refuses even the right one and the
    // count stands still. With a limit of 3, three wrong tries bring the count to 3 and the fourth
    // gets kAuthorityLockedOut. A limit of 0 means no lockout.
    if (c.opal.try_limit > 0 && now.tries >= c.opal.try_limit) {
      status = kAuthorityLockedOut;
      return;
    }
    const std::vector<std::uint8_t> expected = credential_bytes(c.opal.credential);
    // A drive with no credential configured admits nobody, not even an empty challenge. A missing
    // challenge or one of another kind counts as a failed try.
    const bool good = !expected.empty() && challenge && challenge->kind == Token::Kind::bytes &&
                      challenge->bytes == expected;
    now.tries = good ? 0 : now.tries + 1;
    status = good ? kSuccess : kNotAuthorized;
    set_opal_runtime(state, c.bdf, now);
  });
  return status;
}

std::vector<std::uint8_t> start_session(const machine::NvmeController& c, Drive& d, const Token& params) {
  // The session fields change only after every check has passed, so a refused StartSession leaves
  // a session that was already open in place.
  d.log.push_back("StartSession");
  const auto& p = params.items;
  if (p.size() < 3 || p[0].kind != Token::Kind::integer || !p[1].is_uid(kLockingSp) ||
      p[2].kind != Token::Kind::integer)
    return sync_session(kInvalidParameter, 0, 0);
  const Token* authority = named_value(params, 3);
  // Without a signing authority the session is Anybody's: nothing to check.
  if (authority && !authority->is_uid(kAdmin1)) return sync_session(kNotAuthorized, 0, 0);
  if (authority) {
    const std::uint8_t status = authenticate(c, named_value(params, 0));
    if (status != kSuccess) return sync_session(status, 0, 0);
  }
  d.admin = authority != nullptr;
  d.session_open = true;  // a session left open before is dropped, as its time-out would
  d.hsn = static_cast<std::uint32_t>(p[0].value);
  d.tsn = d.next_tsn++;
  d.write = p[2].value != 0;
  return sync_session(kSuccess, d.hsn, d.tsn);
}

// Set on Locking_GlobalRange: Values { ReadLocked (7), WriteLocked (8) }.
std::uint8_t set_global_range(const machine::NvmeController& c, const Drive& d, const Token& params) {
  // The fault is looked at first, so a "fail" entry answers with its error number even when the
  // parameters are malformed or the session has no rights.
  if (auto fault = machine::take_fault_entry("opal_set", c.bdf); fault && fault->mode == "fail")
    return static_cast<std::uint8_t>(fault->error);
  const Token* values = named_value(params, 1);
  if (!values || values->kind != Token::Kind::list) return kInvalidParameter;
  const Token* read = named_value(*values, 7);
  const Token* write = named_value(*values, 8);
  for (const Token* t : {read, write})
    if (t && (t->kind != Token::Kind::integer || t->value > 1)) return kInvalidParameter;
  // Anybody sessions and read-only ones get this far, but may not change the lock. Parameters are
  // judged earlier, so a malformed Set gets kInvalidParameter whoever sends it.
  if (!d.write || !d.admin) return kNotAuthorized;
  machine::update_state([&](nlohmann::json& state) {
    OpalRuntime now = opal_runtime(state, c);
    // The state keeps one flag for both kinds of lock, and a column left out of the Set takes the
    // present flag. On a locked drive ReadLocked = 0 alone therefore changes nothing: read is
    // false, write is still true, and the result stays locked. Unlocking takes both columns set to
    // 0; locking takes just one set to 1.
    const bool read_locked = read ? read->value != 0 : now.locked;
    const bool write_locked = write ? write->value != 0 : now.locked;
    now.locked = c.opal.locking_enabled && (read_locked || write_locked);
    set_opal_runtime(state, c.bdf, now);
  });
  return kSuccess;
}

// Get on C_PIN_Admin1: this drive lets any session read the two counter
// columns (never the PIN), whatever cell block was asked.
std::vector<std::uint8_t> admin1_tries(const machine::NvmeController& c, const Drive& d) {
  const OpalRuntime now = opal_runtime(machine::read_state(), c);
  TokenWriter w;
  // The outer list holds the method's result and the inner one the row, whose cells are named by
  // column number.
  w.token(kStartList).token(kStartList);
  w.token(kStartName).integer(kColumnTryLimit).integer(static_cast<std::uint64_t>(c.opal.try_limit)).token(kEndName);
  w.token(kStartName).integer(kColumnTries).integer(static_cast<std::uint64_t>(now.tries)).token(kEndName);
  w.token(kEndList).token(kEndList).status(kSuccess);
  return frame(d.tsn, d.hsn, w.take());
}

void method_call(const machine::NvmeController& c, Drive& d, const Packet& packet) {
  TokenReader r(packet.payload, packet.payload_length);
  Token invoking, method, params, status;
  // The whole message is parsed before anything is acted on, and one of the wrong shape gets no
  // answer. The trailing status must be present, but its content is not looked at.
  if (!r.take(kCall) || !r.item(invoking) || !r.item(method) || !r.item(params) ||
      params.kind != Token::Kind::list || !r.take(kEndOfData) || !r.item(status)) {
    d.log.push_back("dropped");
    return;
  }
  if (packet.tsn == 0 && packet.hsn == 0) {
    if (invoking.is_uid(kSmUid) && method.is_uid(kStartSession)) d.reply = start_session(c, d, params);
    else d.log.push_back("dropped");
    return;
  }
  // Both numbers must match those agreed in StartSession. A packet for an older session is logged
  // as dropped and leaves no reply.
  if (!d.session_open || packet.tsn != d.tsn || packet.hsn != d.hsn) {
    d.log.push_back("dropped");
    return;
  }
  // The answer to any other method or object inside a session; only a Set on the global range
  // replaces it.
  std::uint8_t result = kInvalidParameter;
  if (invoking.is_uid(kCPinAdmin1) && method.is_uid(kGet)) {
    d.log.push_back("Get");
    d.reply = admin1_tries(c, d);
    return;
  }
  if (invoking.is_uid(kGlobalRange) && method.is_uid(kSet)) {
    d.log.push_back("Set");
    result = set_global_range(c, d, params);
  } else {
    d.log.push_back("unknown method");
  }
  d.reply = frame(d.tsn, d.hsn, TokenWriter().token(kStartList).token(kEndList).status(result).take());
}

void end_session(Drive& d, const Packet& packet) {
  if (!d.session_open || packet.tsn != d.tsn || packet.hsn != d.hsn) {
    d.log.push_back("dropped");
    return;
  }
  d.log.push_back("EndSession");
  // write and admin keep their old values, which is harmless only because each use of a session
  // tests session_open first and start_session sets both anew.
  d.session_open = false;
  d.reply = frame(d.tsn, d.hsn, {kEndOfSession});
}

void discovery(const machine::NvmeController& c, std::uint8_t* data, std::size_t length) {
  std::vector<std::uint8_t> out(kDiscoveryHeader, 0);
  out[7] = 1;  // version 0.1
  // Appends one descriptor: a 4-byte head, then a zeroed body that fill writes with offsets
  // counted from the body's start. Growing the vector may move it, so the pointer is taken after
  // the resize and must not be kept.
  auto feature = [&](std::uint16_t code, std::size_t body, const std::function<void(std::uint8_t*)>& fill) {
    const std::size_t at = out.size();
    out.resize(at + 4 + body, 0);
    put_be16(out.data() + at, code);
    out[at + 2] = 0x10;  // descriptor version 1
    out[at + 3] = static_cast<std::uint8_t>(body);
    fill(out.data() + at + 4);
  };
  const bool locked = opal_media_locked(machine::read_state(), c);
  feature(0x0001, 12, [](std::uint8_t* f) { f[0] = 0x01; });  // synchronous protocol
  feature(0x0002, 12, [&](std::uint8_t* f) {
    // Enabled and locked gives 0x0F, enabled and unlocked 0x0B, not enabled 0x09. The locked bit
    // cannot appear without the enabled one, because opal_media_locked requires both.
    f[0] = 0x01 | 0x08 | (c.opal.locking_enabled ? 0x02 : 0) | (locked ? 0x04 : 0);  // supported, media encryption
  });
  const std::uint32_t block = c.namespaces.empty() ? 512 : c.namespaces[0].lba_size;
  feature(0x0003, 28, [&](std::uint8_t* f) {
    f[0] = 0x01;
    put_be32(f + 8, block);
    f[19] = 8;  // alignment granularity 8 blocks
  });
  feature(0x0203, 16, [](std::uint8_t* f) {
    put_be16(f, kOpalBaseComId);
    put_be16(f + 2, 1);
    put_be16(f + 5, 4);  // admin authorities
    put_be16(f + 7, 8);  // user authorities
  });
  // The length leaves out its own four bytes: 48 of header and 84 of descriptors make 132, so 128
  // is stored. A shorter caller buffer gets a cut page that still states the full length.
  put_be32(out.data(), static_cast<std::uint32_t>(out.size() - 4));
  std::memcpy(data, out.data(), std::min(length, out.size()));
}

}  // namespace

OpalRuntime opal_runtime(const nlohmann::json& state, const machine::NvmeController& c) {
  // The configured lock flag and zero tries hold until the state has an entry for this controller;
  // from then on the entry wins, field by field.
  OpalRuntime r{c.opal.locked, 0};
  if (state.contains("opal") && state["opal"].contains(c.bdf)) {
    const nlohmann::json& e = state["opal"][c.bdf];
    r.locked = e.value("locked", r.locked);
    r.tries = e.value("tries", 0);
  }
  return r;
}

// Replaces the controller's whole entry, so callers read the current runtime first and change just
// their field; otherwise a failed login would overwrite the lock flag.
void set_opal_runtime(nlohmann::json& state, const std::string& bdf, const OpalRuntime& runtime) {
  state["opal"][bdf] = {{"locked", runtime.locked}, {"tries", runtime.tries}};
}

bool opal_media_locked(const nlohmann::json& state, const machine::NvmeController& c) {
  return c.opal.present && c.opal.locking_enabled && opal_runtime(state, c).locked;
}

// Gives a status field without the phase tag: 0x4286 when locked. It still has to go through
// nvme::completion_status before it is posted.
std::uint16_t opal_media_status(const nlohmann::json& state, const machine::NvmeController& c) {
  return opal_media_locked(state, c) ? nvme::kAccessDenied : nvme::kSuccess;
}

DWORD opal_security_send(const machine::NvmeController& c, std::uint8_t protocol, std::uint16_t comid,
                         const std::uint8_t* data, std::size_t length) {
  if (!c.opal.present) return win::ERROR_NOT_SUPPORTED;
  if (protocol != 1 || comid != kOpalBaseComId) return win::ERROR_IO_DEVICE;
  // Success from here on means only that the message was delivered. Dropped and refused ones
  // return it too, and a refusal shows up in the reply fetched later.
  std::lock_guard lock(drives_mutex);
  Drive& d = drive_of(c.bdf);
  const std::optional<Packet> packet = unframe(data, length);
  if (!packet) d.log.push_back("dropped");
  else if (packet->payload[0] == kEndOfSession) end_session(d, *packet);
  else method_call(c, d, *packet);
  return win::ERROR_SUCCESS;
}

DWORD opal_security_receive(const machine::NvmeController& c, std::uint8_t protocol, std::uint16_t comid,
                            std::uint8_t* data, std::size_t length) {
  if (!c.opal.present) return win::ERROR_NOT_SUPPORTED;
  // Clears the buffer before anything is checked, so bytes beyond a short reply read as zero, as
  // do the length fields of the empty ComPacket below.
  std::memset(data, 0, length);
  if (protocol == 1 && comid == 1) {
    {
      std::lock_guard lock(drives_mutex);
      drive_of(c.bdf).log.push_back("Discovery");
    }
    // Runs after the mutex is released, as it needs only the configuration and the machine state,
    // not the Drive.
    discovery(c, data, length);
    return win::ERROR_SUCCESS;
  }
  if (protocol != 1 || comid != kOpalBaseComId) return win::ERROR_IO_DEVICE;
  std::lock_guard lock(drives_mutex);
  Drive& d = drive_of(c.bdf);
  if (d.reply.empty()) {
    if (length >= 6) put_be16(data + 4, kOpalBaseComId);  // an empty ComPacket: nothing to hand out
    return win::ERROR_SUCCESS;
  }
  // A reply is handed out once. If the buffer is shorter than the reply, the rest is discarded
  // with it.
  std::memcpy(data, d.reply.data(), std::min(length, d.reply.size()));
  d.reply.clear();
  return win::ERROR_SUCCESS;
}

std::vector<std::string> opal_drive_log(const std::string& bdf) {
  // The log is copied out while the lock is held, so the caller can read it as later commands
  // append to the original.
  std::lock_guard lock(drives_mutex);
  return drive_of(bdf).log;
}

}  // namespace kalvo::kdriver
