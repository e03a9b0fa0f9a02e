// kalvoctl version: the tool's, the service's and the kernel driver's version
// texts; the service program's own "-v" answer while the service is down.
#pragma once

#include <string>

#include "cmd/leaf.h"

namespace kalvoctl::cmd {

struct VersionResult {
  std::string KalvoCtlVersion;
  std::string KalvoServerVersion;
  std::string KalvoKernelDriverVersion;
};
void to_json(kvoutput::Json& json, const VersionResult& result);

void PrintVersionResult(kvoutput::Output& output, const kvoutput::CommandInfo& command,
                        const VersionResult& result);

void SetupVersionCommand(LeafCommand& leaf);

}  // namespace kalvoctl::cmd
