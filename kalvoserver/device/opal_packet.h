// The Opal client's three method calls as the byte images a drive takes
// (ComPacket / Packet / SubPacket framing around a method call), and the
// drive's replies read back into a method status and a TPer session number.
// Header fields are big-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "device/opal_token.h"

namespace kalvo {

inline constexpr std::size_t kComPacketHeaderSize = 20;
inline constexpr std::size_t kPacketHeaderSize = 24;
inline constexpr std::size_t kSubPacketHeaderSize = 12;
inline constexpr std::size_t kOpalPayloadOffset = kComPacketHeaderSize + kPacketHeaderSize + kSubPacketHeaderSize;
// Every exchange sends and receives whole buffers of this size.
inline constexpr std::size_t kOpalBufferSize = 4096;
// TCG method status FAIL: what a status holds until a reply was read.
inline constexpr std::int32_t kOpalStatusFail = 0x3F;
// The host session number the client always uses.
inline constexpr std::uint32_t kOpalHostSession = 257;
inline constexpr std::size_t kOpalCredentialSize = 32;

// The method status list F0 status 0 0 F1. status() is the first item's
// integer value once a list was read, kOpalStatusFail before (or when the
// list holds no integer first).
class COpalMethodStatus final : public COpalList {
 public:
  COpalMethodStatus();
  std::size_t parse_nested(const std::uint8_t* in, std::size_t available, int depth) override;
  // Back to three zeros and kOpalStatusFail.
  void clear() override;
  std::int32_t status() const { return status_; }

 private:
  void put_zeros();
  std::int32_t status_ = kOpalStatusFail;
};

// A method call: F8, invoking UID, method UID, parameter list, F9, status list.
// Reading it (a reply) fills the invoking and method atoms, the parameter list
// with the reply's results and the status list.
class COpalCmdPayload final : public COpalData {
 public:
  std::size_t serialize(std::uint8_t* out, std::size_t room) const override;
  std::size_t size() const override;
  // Empties the two atoms and the parameter list; the status list stays.
  void clear() override;
  std::size_t parse_nested(const std::uint8_t* in, std::size_t available, int depth) override;

  COpalDataAtom& invoking() { return invoking_; }
  COpalDataAtom& method() { return method_; }
  COpalList& parameters() { return parameters_; }
  const COpalList& parameters() const { return parameters_; }
  const COpalMethodStatus& method_status() const { return status_; }

 private:
  COpalDataAtom invoking_;
  COpalDataAtom method_;
  COpalList parameters_;
  COpalMethodStatus status_;
};

// One command to the drive. Not copyable; built on the stack of one exchange.
class COpalCommand {
 public:
  COpalCommand(std::uint32_t hsn, std::uint32_t tsn, std::uint16_t comid) : hsn_(hsn), tsn_(tsn), comid_(comid) {}
  virtual ~COpalCommand() = default;
  COpalCommand(const COpalCommand&) = delete;
  COpalCommand& operator=(const COpalCommand&) = delete;

  // Writes ComPacket, Packet and SubPacket headers, the payload and its zero
  // padding to a multiple of 4. The bytes written, or 0 (nothing written) when
  // `capacity` is below that.
  std::size_t build(std::uint8_t* buffer, std::size_t capacity);

  virtual std::size_t serialize_payload(std::uint8_t* out, std::size_t room) const;
  virtual std::size_t write_padding(std::uint8_t* out) const;
  virtual std::size_t payload_size() const;

  std::size_t padding() const { return padding_; }
  std::size_t total_length() const { return total_; }

 protected:
  // Empties the payload and sets its invoking and method atoms from the indices.
  void prepare_payload();

  std::array<std::uint8_t, kComPacketHeaderSize> compacket_{};
  std::array<std::uint8_t, kPacketHeaderSize> packet_{};
  std::array<std::uint8_t, kSubPacketHeaderSize> subpacket_{};
  COpalCmdPayload payload_;
  std::size_t padding_ = 0;
  std::size_t total_ = 0;
  std::uint32_t hsn_;
  std::uint32_t tsn_;
  std::uint16_t comid_;
  int invoking_index_ = kObjectSmUid;
  int method_index_ = kMethodStartSession;
};

// StartSession on the session manager (Packet HSN and TSN 0).
class CCmdStartSession final : public COpalCommand {
 public:
  explicit CCmdStartSession(std::uint16_t comid);
  ~CCmdStartSession() override = default;
  // Parameters: HSN (4-byte integer), the SP's UID, the write flag, then a
  // HostChallenge of the kOpalCredentialSize bytes at `credential` when it is
  // not null, then HostSigningAuthority = the authority's UID unless
  // `authority_index` is negative (an Anybody session).
  void set_parameters(std::uint32_t hsn, int sp_index, int authority_index, bool write,
                      const std::uint8_t* credential);
};

// Set on Locking_GlobalRange: Values = { ReadLocked, WriteLocked }.
class CLockGlobalRange final : public COpalCommand {
 public:
  CLockGlobalRange(std::uint32_t hsn, std::uint32_t tsn, std::uint16_t comid);
  ~CLockGlobalRange() override = default;
  void set_values(unsigned read_locked, unsigned write_locked);
};

// Get on C_PIN_Admin1 of the Locking SP, cell block TryLimit (5) to Tries (6).
class CGetAdmin1Tries final : public COpalCommand {
 public:
  CGetAdmin1Tries(std::uint32_t hsn, std::uint32_t tsn, std::uint16_t comid);
  ~CGetAdmin1Tries() override = default;
};

// The End of Session token alone.
class CCmdEndSession final : public COpalCommand {
 public:
  CCmdEndSession(std::uint32_t hsn, std::uint32_t tsn, std::uint16_t comid) : COpalCommand(hsn, tsn, comid) {}
  ~CCmdEndSession() override = default;
  std::size_t serialize_payload(std::uint8_t* out, std::size_t room) const override;
  std::size_t payload_size() const override { return 1; }
};

// A reply: its own copy of the received ComPacket (Length + 20 bytes, cut at
// what was received), wiped when destroyed.
class COpalResponse {
 public:
  virtual ~COpalResponse();
  COpalResponse(const COpalResponse&) = delete;
  COpalResponse& operator=(const COpalResponse&) = delete;

  // Copies the ComPacket out of the `received` bytes at `buffer`; returns the
  // payload's offset.
  virtual std::size_t load(const std::uint8_t* buffer, std::size_t received);
  virtual std::int32_t status() const = 0;

 protected:
  COpalResponse() = default;
  const std::uint8_t* payload() const { return bytes_.data() + kOpalPayloadOffset; }
  std::size_t payload_length() const { return payload_length_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t payload_length_ = 0;
};

// The reply to StartSession (SyncSession).
class COpalSessionResp final : public COpalResponse {
 public:
  COpalSessionResp(const std::uint8_t* buffer, std::size_t received);
  std::int32_t status() const override { return payload_.method_status().status(); }
  // The last result read as an integer that differs from `hsn`; 0 when none.
  std::uint32_t get_tsn(std::uint32_t hsn) const;

 private:
  COpalCmdPayload payload_;
};

// The reply to a method in a session: result list, F9, status list.
class COpalMethodResp final : public COpalResponse {
 public:
  COpalMethodResp(const std::uint8_t* buffer, std::size_t received);
  std::int32_t status() const override { return status_.status(); }
  const COpalList& results() const { return results_; }

 private:
  COpalList results_;
  COpalMethodStatus status_;
};

}  // namespace kalvo
