// The fabric-target operations of the API, which this platform does not
// offer: the NVMe-oF target ones answer OK with nothing done, the remote
// target ones say so.
#include "service/kalvo_service.h"

namespace kalvo {

namespace {

// Answers each fabric-target request with a fixed status, without reading the request or touching
// service state. Two helpers hold the two answers, so a change to one reaches its whole family of
// methods. No method takes the request gate, so the answer is the same before the service is
// ready, while a reboot is pending and after a failed start.
grpc::Status target_nothing_done() { return grpc::Status::OK; }

// The text reaches the client as it stands, and nothing is logged.
grpc::Status remote_not_supported() {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "Feature not supported for Windows");
}

}  // namespace

// OK confirms only that the call arrived: no target exists afterwards.
grpc::Status KalvoService::NVMeoFTargetCreate(grpc::ServerContext*, const kvapi::NVMeoFTargetCreateRequest*,
                                              kvapi::NVMeoFTargetCreateReply*) {
  return target_nothing_done();
}
grpc::Status KalvoService::NVMeoFTargetDelete(grpc::ServerContext*, const kvapi::NVMeoFTargetDeleteRequest*,
                                              kvapi::NVMeoFTargetDeleteReply*) {
  return target_nothing_done();
}
grpc::Status KalvoService::NVMeoFTargetExport(grpc::ServerContext*, const kvapi::NVMeoFTargetExportRequest*,
                                              kvapi::NVMeoFTargetExportReply*) {
  return target_nothing_done();
}
grpc::Status KalvoService::NVMeoFTargetUnexport(grpc::ServerContext*, const kvapi::NVMeoFTargetUnexportRequest*,
                                                kvapi::NVMeoFTargetUnexportReply*) {
  return target_nothing_done();
}
// The reply is left untouched, so a client sees a successful list with no targets in it.
grpc::Status KalvoService::NVMeoFTargetList(grpc::ServerContext*, const kvapi::NVMeoFTargetListRequest*,
                                            kvapi::NVMeoFTargetListReply*) {
  return target_nothing_done();
}
grpc::Status KalvoService::NVMeoFTargetDescribe(grpc::ServerContext*, const kvapi::NVMeoFTargetDescribeRequest*,
                                                kvapi::NVMeoFTargetDescribeReply*) {
  return target_nothing_done();
}

grpc::Status KalvoService::RemoteTargetConnect(grpc::ServerContext*, const kvapi::RemoteTargetConnectRequest*,
                                               kvapi::RemoteTargetConnectReply*) {
  return remote_not_supported();
}
grpc::Status KalvoService::RemoteTargetDisconnect(grpc::ServerContext*, const kvapi::RemoteTargetDisconnectRequest*,
                                                  kvapi::RemoteTargetDisconnectReply*) {
  return remote_not_supported();
}
// Unlike the NVMe-oF list, this one fails, so a client must look at the status before it reads the
// reply.
grpc::Status KalvoService::RemoteTargetList(grpc::ServerContext*, const kvapi::RemoteTargetListRequest*,
                                            kvapi::RemoteTargetListReply*) {
  return remote_not_supported();
}

}  // namespace kalvo
