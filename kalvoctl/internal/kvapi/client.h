// The tool's side of the management API: the port, the one service channel of
// a run and its client, the liveness check (a Ping handshake), the pre-run step
// CommonCheck, and small helpers several commands share.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/kvoutput/result.h"
#include "kalvoapi/api_calls.h"
#include "win/process.h"

namespace kalvoctl::kvapi {

// Fills the list with the machine's processes; false when it cannot be read.
using ProcessLister = std::function<bool(std::vector<kalvo::win::ProcessEntry>&)>;
ProcessLister MachineProcessLister();

// The image name the service process runs under.
constexpr const char* kServiceImageName = "kalvo_server.exe";

struct ClientOptions {
  ProcessLister lister = MachineProcessLister();
  std::string host = "localhost";
  std::chrono::milliseconds dial_wait{3000};
  std::chrono::milliseconds ping_deadline{1000};
  std::chrono::milliseconds request_deadline{300000};
};

// The channel and client are made on first use and kept for the rest of the
// run; a failed attempt leaves nothing behind, so the next call tries again.
// Used by one thread.
class ServiceClient {
 public:
  explicit ServiceClient(ClientOptions options = {});
  ServiceClient(const ServiceClient&) = delete;
  ServiceClient& operator=(const ServiceClient&) = delete;

  // Keeps ":PORT"; an error when the port is not in 1 to 65535.
  kvoutput::Status SetPort(int port);
  const std::string& PortText() const { return port_text_; }

  // The client, or null when the service process is absent or the channel did
  // not connect in time.
  ::kvapi::ApiCalls* GetAPIClient();
  // What the liveness check found.
  enum class Liveness {
    kAnswered,    // the Ping handshake was answered within its deadline
    kNotRunning,  // no service process, nothing listening, or a wrong answer
    kNoAnswer,    // the service process is there but did not answer in time
    kTooManyConnections,  // the service has no place for another connection
  };
  Liveness CheckLiveness();
  // True when the service answered the Ping handshake within its deadline.
  bool CheckKalvoServer() { return CheckLiveness() == Liveness::kAnswered; }
  // The text of a failed liveness check or of a missing client: "KALVO
  // service is not running", or, when the service process is there but kept
  // the caller waiting past its limit, that it did not answer in time, or
  // that it has too many connections when it said so.
  std::string UnreachableText();
  // True when the process list shows the service process; false when it does
  // not or cannot be read.
  bool ServiceProcessRunning();
  // Drops the channel and client (the root post-run step).
  void Close();
  bool HasChannel() const { return channel_ != nullptr; }
  // The process lister the run was given (the restore command asks it too).
  const ProcessLister& Lister() const { return options_.lister; }

  // Prepares a context with the deadline of every ordinary request (300 s).
  void PrepareRequest(grpc::ClientContext& context) const;

  // Makes one call with a context prepared as above; `call` returns the status
  // of the client's method. A failed status when there is no client (the
  // service went away after the liveness check).
  kvoutput::Status Send(const std::function<grpc::Status(::kvapi::ApiCalls*, grpc::ClientContext*)>& call);

  // Ids of all physical drives, drive groups, or the virtual drives of one
  // drive group, as decimal texts; device paths usable as physical drives.
  // Empty when the request fails.
  std::vector<std::string> GetExistPDIDs();
  std::vector<std::string> GetExistDGIDs();
  std::vector<std::string> GetExistVDIDs(std::uint32_t dg_id);
  std::vector<std::string> GetAvailableNVMes();

 private:
  // Whether the process list shows the service; nullopt when it cannot be read.
  std::optional<bool> FindServiceProcess();
  bool ServiceProcessExists();

  ClientOptions options_;
  std::string port_text_;
  bool waited_in_vain_ = false;  // the last dial or Ping ran out of time
  bool too_many_ = false;        // the last Ping was refused for want of a place
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<::kvapi::ApiCalls> stub_;
};

// The pre-run of the verbs that need the service (after the root pre-run):
// liveness, then the output format. Prints the result output of a failure.
kvoutput::Status CommonCheck(kvoutput::Output& output, const kvoutput::CommandInfo& command,
                             ServiceClient& client);

// The ids that equal the id of none of the failed entries.
std::vector<std::uint32_t> FilterFailedIds(const std::vector<std::uint32_t>& ids,
                                           const std::vector<::kvapi::FailedIDStatus>& failed);

// One entry of the event catalogue, as the tool reads it.
struct KalvoEvent {
  std::int64_t code = 0;
  std::string severity;
  std::map<std::string, std::string> messages;  // by message version
};

// The catalogue "C:/Program Files/Morvane/l10n/en-us.json", keyed by the
// decimal event code. Where two keys carry the same code, the first key in byte
// order wins. A file that cannot be opened or parsed is an error (code 2).
kvoutput::Status GetEventL10nMap(std::map<std::string, KalvoEvent>& out);

// Replaces each "${name}" (the shortest, on one line) whose name the map holds.
std::string ParseAndReplace(const std::string& text, const std::map<std::string, std::string>& values);

// "N/A" below 0, else decimal.
std::string NumaNodeStr(std::int32_t node);

}  // namespace kalvoctl::kvapi
