/*
 * Gathers three version texts and hands them to the output with a table printer and a JSON
 * conversion. The tool's own version is a constant; the other two come over gRPC when the service
 * passes its check, and otherwise the service program is run with -v. A failure on the chosen path
 * is printed and returned without any version.
 */
#include "cmd/version_command.h"

#include <fmt/format.h>
#include <grpcpp/client_context.h>

#include "cmd/command_tree.h"
#include "pkg/common/service_program.h"

namespace kalvoctl::cmd {

void to_json(kvoutput::Json& json, const VersionResult& result) {
  json = kvoutput::Json{{"KalvoCtlVersion", result.KalvoCtlVersion},
                        {"KalvoServerVersion", result.KalvoServerVersion},
                        {"KalvoKernelDriverVersion", result.KalvoKernelDriverVersion}};
}

void PrintVersionResult(kvoutput::Output& output, const kvoutput::CommandInfo&,
                        const VersionResult& result) {
  // Labels are padded to 30 columns; the longest has 28 characters, which leaves two spaces before
  // its value.
  output.out << fmt::format("{:<30}{}\n", "kalvoctl version:", result.KalvoCtlVersion)
             << fmt::format("{:<30}{}\n", "kalvo_server version:", result.KalvoServerVersion)
             << fmt::format("{:<30}{}\n", "kalvo kernel driver version:", result.KalvoKernelDriverVersion);
}

namespace {

Status RunVersion(Context& context) {
  VersionResult result;
  result.KalvoCtlVersion = kKalvoCtlVersion;
  if (context.client.CheckKalvoServer()) {
    grpc::ClientContext rpc;
    context.client.PrepareRequest(rpc);
    ::kvapi::VersionReply reply;
    Status status = Status::FromGrpc(context.client.GetAPIClient()->Version(&rpc, {}, &reply));
    // A failed call ends the command; it does not fall back to running the service program.
    if (!status.ok()) {
      kvoutput::OutputCommandResult(context.output, context.info, status);
      return status;
    }
    result.KalvoServerVersion = reply.server_version();
    result.KalvoKernelDriverVersion = reply.kmod_version();
  } else {
    std::string answer;
    Status status = common::RunProgram(common::KalvoServerBin(), {"-v"}, answer);
    if (!status.ok()) {
      kvoutput::OutputCommandResult(context.output, context.info, status);
      return status;
    }
    // KalvoKernelDriverVersion stays empty on this path, yet its label or JSON key is still
    // written.
    result.KalvoServerVersion = answer;
  }
  kvoutput::OutputCommandResult<VersionResult>(context.output, context.info, Status(), result,
                                               PrintVersionResult);
  return Status();
}

}  // namespace

void SetupVersionCommand(LeafCommand& leaf) { leaf.run = RunVersion; }

}  // namespace kalvoctl::cmd
