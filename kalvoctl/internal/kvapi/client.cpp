/*
 * Looks for the service's process, dials it over gRPC and wraps the calls commands make, with
 * helpers for failed IDs, event texts and placeholders. Requests go through GetAPIClient, which
 * connects on first use and keeps the channel and stub until Close. The flags waited_in_vain_ and
 * too_many_ record why an attempt failed, and UnreachableText turns them into the user's message,
 * so it has to be asked before the next dial resets them. ID queries give an empty list on
 * failure, whereas Send and CommonCheck return a status.
 */
#include "internal/kvapi/client.h"

#include <chrono>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <sstream>

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "kalvoapi/api_constants.h"
#include "clock/clock.h"
#include "win/paths.h"

namespace kalvoctl::kvapi {

using kvoutput::Status;

namespace {

constexpr char kNotRunningText[] = "KALVO service is not running";
constexpr char kNoAnswerText[] = "KALVO service did not answer in time";
constexpr char kTooManyText[] = "KALVO service has too many connections open; try again once others have ended";

}  // namespace

ProcessLister MachineProcessLister() {
  return [](std::vector<kalvo::win::ProcessEntry>& out) { return kalvo::win::snapshot_processes(out); };
}

ServiceClient::ServiceClient(ClientOptions options) : options_(std::move(options)) {}

Status ServiceClient::SetPort(int port) {
  if (port <= 0 || port > 65535) return Status::Unknown("port number must be between 0 and 65535");
  // Kept with its colon for appending to the host. A connection already cached stays on the old
  // port until Close.
  port_text_ = ":" + std::to_string(port);
  return Status();
}

// Gives true or false from a readable process list, and nullopt when there is no lister or it
// fails. The two callers settle the unknown case in opposite ways: ServiceProcessExists says true
// so that the dial is still tried, ServiceProcessRunning says false so that UnreachableText does
// not claim a busy service without proof.
std::optional<bool> ServiceClient::FindServiceProcess() {
  std::vector<kalvo::win::ProcessEntry> processes;
  if (!options_.lister || !options_.lister(processes)) return std::nullopt;
  for (const auto& process : processes)
    if (process.exe_name == kServiceImageName) return true;
  return false;
}

bool ServiceClient::ServiceProcessExists() { return FindServiceProcess().value_or(true); }  // unknown: try the dial

bool ServiceClient::ServiceProcessRunning() { return FindServiceProcess().value_or(false); }

::kvapi::ApiCalls* ServiceClient::GetAPIClient() {
  if (stub_) return stub_.get();
  // Cleared before dialling so that UnreachableText speaks of this attempt and not of an earlier
  // one.
  waited_in_vain_ = false;
  too_many_ = false;
  // When the process is known to be absent, this spares the user a wait of up to dial_wait.
  if (!ServiceProcessExists()) return nullptr;
  auto channel = grpc::CreateChannel(options_.host + port_text_, grpc::InsecureChannelCredentials());
  if (!channel->WaitForConnected(kalvo::platform::system_now() + options_.dial_wait)) {
    waited_in_vain_ = true;
    return nullptr;
  }
  // Cached only once connected, so a failed dial leaves no stub and the next call tries again.
  channel_ = std::move(channel);
  stub_ = ::kvapi::NewApiCalls(channel_);
  return stub_.get();
}

ServiceClient::Liveness ServiceClient::CheckLiveness() {
  auto* stub = GetAPIClient();
  if (!stub) return UnreachableText() == kNotRunningText ? Liveness::kNotRunning : Liveness::kNoAnswer;
  std::mt19937 random(static_cast<std::uint32_t>(
      kalvo::platform::system_now().time_since_epoch() / std::chrono::nanoseconds(1)));
  const std::uint32_t seed = static_cast<std::uint32_t>(random());
  ::kvapi::PingRequest request;
  request.set_seed(seed);
  ::kvapi::PingReply reply;
  grpc::ClientContext context;
  context.set_deadline(kalvo::platform::system_now() + options_.ping_deadline);
  grpc::Status status = stub->Ping(&context, request, &reply);
  // The reply must hold the seed XORed with the handshake constant; a listener that answers
  // anything else counts as no running service.
  if (status.ok()) return reply.seed() == (seed ^ ::kvapi::kPingHandshake) ? Liveness::kAnswered : Liveness::kNotRunning;
  // gRPC itself also uses RESOURCE_EXHAUSTED, for instance for an oversized message, so the text
  // has to match as well.
  if (status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED &&
      status.error_message() == ::kvapi::kTooManyConnectionsText) {
    too_many_ = true;
    return Liveness::kTooManyConnections;
  }
  // Has to be set before UnreachableText reads it: a ping that timed out can then be told from a
  // refused connection.
  waited_in_vain_ = status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED;
  return UnreachableText() == kNotRunningText ? Liveness::kNotRunning : Liveness::kNoAnswer;
}

std::string ServiceClient::UnreachableText() {
  // A connection that is refused is no service; one that the service's
  // process keeps waiting is a service too busy to answer.
  if (too_many_) return kTooManyText;
  if (waited_in_vain_ && ServiceProcessRunning()) return kNoAnswerText;
  return kNotRunningText;
}

void ServiceClient::Close() {
  stub_.reset();
  channel_.reset();
}

void ServiceClient::PrepareRequest(grpc::ClientContext& context) const {
  // A gRPC deadline is a point in time, not a length, so this belongs right before the call. A
  // client context serves one call only, so each request prepares its own.
  context.set_deadline(kalvo::platform::system_now() + options_.request_deadline);
}

Status ServiceClient::Send(const std::function<grpc::Status(::kvapi::ApiCalls*, grpc::ClientContext*)>& call) {
  auto* stub = GetAPIClient();
  if (!stub) return kvoutput::GeneralError("%s", UnreachableText());
  grpc::ClientContext context;
  PrepareRequest(context);
  return Status::FromGrpc(call(stub, &context));
}

namespace {

template <class Ids>
std::vector<std::string> DecimalTexts(const Ids& ids) {
  std::vector<std::string> out;
  for (auto id : ids) out.push_back(std::to_string(id));
  return out;
}

}  // namespace

// The caller cannot tell an unreachable service or a failed call from a system without drives; the
// three queries below behave alike.
std::vector<std::string> ServiceClient::GetExistPDIDs() {
  auto* stub = GetAPIClient();
  if (!stub) return {};
  grpc::ClientContext context;
  PrepareRequest(context);
  ::kvapi::PhysicalDriveListIDReply reply;
  if (!stub->PhysicalDriveListID(&context, {}, &reply).ok()) return {};
  return DecimalTexts(reply.pd_ids());
}

std::vector<std::string> ServiceClient::GetExistDGIDs() {
  auto* stub = GetAPIClient();
  if (!stub) return {};
  grpc::ClientContext context;
  PrepareRequest(context);
  ::kvapi::DriveGroupListIDReply reply;
  if (!stub->DriveGroupListID(&context, {}, &reply).ok()) return {};
  return DecimalTexts(reply.dg_ids());
}

std::vector<std::string> ServiceClient::GetExistVDIDs(std::uint32_t dg_id) {
  auto* stub = GetAPIClient();
  if (!stub) return {};
  grpc::ClientContext context;
  PrepareRequest(context);
  ::kvapi::VirtualDriveListIDRequest request;
  request.set_dg_id(dg_id);
  ::kvapi::VirtualDriveListIDReply reply;
  if (!stub->VirtualDriveListID(&context, request, &reply).ok()) return {};
  return DecimalTexts(reply.vd_ids());
}

std::vector<std::string> ServiceClient::GetAvailableNVMes() {
  auto* stub = GetAPIClient();
  if (!stub) return {};
  grpc::ClientContext context;
  PrepareRequest(context);
  ::kvapi::NVMeDriveListPathReply reply;
  if (!stub->NVMeDriveListPath(&context, {}, &reply).ok()) return {};
  return {reply.nvme_paths().begin(), reply.nvme_paths().end()};
}

// The service is checked before the format, so when both are wrong only the service error shows.
// Either error is already printed when the status comes back.
Status CommonCheck(kvoutput::Output& output, const kvoutput::CommandInfo& command,
                   ServiceClient& client) {
  if (!client.CheckKalvoServer()) {
    Status status = kvoutput::GeneralError("%s", client.UnreachableText());
    kvoutput::OutputCommandResult(output, command, status);
    return status;
  }
  if (output.format != "json" && output.format != "default") {
    Status status = kvoutput::GeneralError("output format '%s' not supported", output.format);
    kvoutput::OutputCommandResult(output, command, status);
    return status;
  }
  return Status();
}

// Keeps the order and any repeats of the input: 1, 2, 2, 3 with 3 failed gives 1, 2, 2.
std::vector<std::uint32_t> FilterFailedIds(const std::vector<std::uint32_t>& ids,
                                           const std::vector<::kvapi::FailedIDStatus>& failed) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t id : ids) {
    bool has_failed = false;
    for (const auto& entry : failed) has_failed = has_failed || entry.id() == id;
    if (!has_failed) out.push_back(id);
  }
  return out;
}

Status GetEventL10nMap(std::map<std::string, KalvoEvent>& out) {
  out.clear();
  const char* kFile = "C:/Program Files/Morvane/l10n/en-us.json";
  auto path = kalvo::win::map_path(kFile);
  std::ifstream file;
  if (path) file.open(*path, std::ios::binary);
  if (!file) return Status::Unknown(std::string("open ") + kFile + ": no such file or directory");
  std::stringstream text;
  text << file.rdbuf();
  // nlohmann's object keeps its members sorted by key: the first key in byte
  // order claims its code.
  nlohmann::json catalogue = nlohmann::json::parse(text.str(), nullptr, false);
  if (catalogue.is_discarded() || !catalogue.is_object())
    return Status::Unknown("invalid event catalogue " + std::string(kFile));
  try {
    for (const auto& [key, entry] : catalogue.items()) {
      KalvoEvent event;
      event.code = entry.at("code").get<std::int64_t>();
      event.severity = entry.value("severity", "");
      if (entry.contains("messages"))
        for (const auto& [version, message] : entry.at("messages").items())
          event.messages[version] = message.get<std::string>();
      // emplace leaves an existing entry alone: if keys "A" and "B" both have code 5, "5" keeps
      // A's event.
      out.emplace(std::to_string(event.code), std::move(event));
    }
  } catch (const nlohmann::json::exception& e) {
    // A missing code or a wrongly typed field throws midway; the entries gathered so far are
    // dropped so that no partial map is returned.
    out.clear();
    return Status::Unknown(std::string("invalid event catalogue: ") + e.what());
  }
  return Status();
}

// Works in one pass from left to right: inserted values are not scanned again, and a name not in
// the map stays as written. With a = "1", "x${a}y${b}" becomes "x1y${b}".
std::string ParseAndReplace(const std::string& text, const std::map<std::string, std::string>& values) {
  // "${", then no brace and no line break, then "}": in "${a${b}" only "${b}".
  static const std::regex placeholder(R"(\$\{([^{}\n]*)\})");
  std::string out;
  auto last = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), placeholder), end; it != end; ++it) {
    const auto& match = *it;
    out.append(last, match[0].first);
    auto value = values.find(match[1].str());
    out += value != values.end() ? value->second : match[0].str();
    last = match[0].second;
  }
  out.append(last, text.cend());
  return out;
}

std::string NumaNodeStr(std::int32_t node) { return node < 0 ? "N/A" : std::to_string(node); }

}  // namespace kalvoctl::kvapi
