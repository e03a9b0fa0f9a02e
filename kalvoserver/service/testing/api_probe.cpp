// kalvo_api_probe PORT METHOD...: calls each named API method once on
// 127.0.0.1:PORT with an empty request and prints "METHOD CODE MESSAGE" per
// call. Tests run it as another user to see what the service lets that user do.
#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include <grpcpp/grpcpp.h>

#include "kalvoapi/kalvoapi.grpc.pb.h"

namespace {

using Stub = kvapi::KalvoAPI::Stub;

template <typename Request, typename Reply>
std::function<grpc::Status(Stub&)> unary(grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Reply*)) {
  return [method](Stub& stub) {
    grpc::ClientContext context;
    Reply reply;
    return (stub.*method)(&context, Request(), &reply);
  };
}

const std::map<std::string, std::function<grpc::Status(Stub&)>>& calls() {
  static const std::map<std::string, std::function<grpc::Status(Stub&)>> table = {
      {"Ping", unary(&Stub::Ping)},
      {"Version", unary(&Stub::Version)},
      {"ServiceStatus", unary(&Stub::ServiceStatus)},
      {"NVMeDriveList", unary(&Stub::NVMeDriveList)},
      {"PhysicalDriveDelete", unary(&Stub::PhysicalDriveDelete)},
      {"DriveGroupDelete", unary(&Stub::DriveGroupDelete)},
      {"ConfigDelete", unary(&Stub::ConfigDelete)},
      {"NVMeoFTargetList", unary(&Stub::NVMeoFTargetList)},
  };
  return table;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: kalvo_api_probe PORT METHOD...\n");
    return 2;
  }
  auto stub = kvapi::KalvoAPI::NewStub(
      grpc::CreateChannel(std::string("127.0.0.1:") + argv[1], grpc::InsecureChannelCredentials()));
  for (int i = 2; i < argc; ++i) {
    auto call = calls().find(argv[i]);
    if (call == calls().end()) {
      std::fprintf(stderr, "unknown method %s\n", argv[i]);
      return 2;
    }
    const grpc::Status status = call->second(*stub);
    std::printf("%s %d %s\n", argv[i], static_cast<int>(status.error_code()), status.error_message().c_str());
  }
  return 0;
}
