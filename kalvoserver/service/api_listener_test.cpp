// The API's own accepting of connections: each goes to the server for its
// caller, and callers who are not administrators get only a few connections
// at a time, whatever they open.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>
#include <gtest/gtest.h>

#include "service/api_listener.h"

namespace kalvo {
namespace {

// Which server answered a connection, or that none did.
enum class Answered { kAdministrators, kOthers, kClosed };

const char* name_of(Answered answered) {
  switch (answered) {
    case Answered::kAdministrators:
      return "administrators";
    case Answered::kOthers:
      return "others";
    case Answered::kClosed:
      return "closed";
  }
  return "?";
}

// A channel of its own connection: gRPC shares one connection between
// channels of equal settings unless told otherwise.
std::shared_ptr<grpc::Channel> own_connection(int port) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
}

// Asks the health service of whichever server has the connection of
// `channel` about "others", which only the others' server knows.
Answered ask(grpc::Channel& channel) {
  grpc::GenericStub stub(std::shared_ptr<grpc::Channel>(&channel, [](grpc::Channel*) {}));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  const std::string request = std::string("\x0a\x06", 2) + "others";  // HealthCheckRequest{service: "others"}
  grpc::Slice slice(request);
  grpc::ByteBuffer request_buffer(&slice, 1), response;
  grpc::CompletionQueue cq;
  auto call = stub.PrepareUnaryCall(&context, "/grpc.health.v1.Health/Check", request_buffer, &cq);
  call->StartCall();
  grpc::Status status;
  call->Finish(&response, &status, nullptr);
  void* tag = nullptr;
  bool ok = false;
  cq.Next(&tag, &ok);
  if (status.ok()) return Answered::kOthers;
  if (status.error_code() == grpc::StatusCode::NOT_FOUND) return Answered::kAdministrators;
  return Answered::kClosed;
}

class ApiListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::EnableDefaultHealthCheckService(true);
    administrators_server_ = grpc::ServerBuilder().BuildAndStart();
    others_server_ = grpc::ServerBuilder().BuildAndStart();
    ASSERT_TRUE(administrators_server_ && others_server_);
    others_server_->GetHealthCheckService()->SetServingStatus("others", true);
  }
  void TearDown() override {
    if (listener_) listener_->stop();
    for (auto* server : {administrators_server_.get(), others_server_.get()})
      if (server) server->Shutdown();
  }

  // Listens on a free port; every connection is an administrator's while
  // `administrators_` is set.
  void listen(int max_guest_connections) {
    listener_ = std::make_unique<ApiListener>(
        [this](const std::vector<std::string>& peers) {
          for (const std::string& peer : peers) EXPECT_EQ(peer.rfind("ipv4:127.0.0.1:", 0), 0u) << peer;
          return std::vector<bool>(peers.size(), administrators_.load());
        },
        max_guest_connections);
    ASSERT_TRUE(listener_->listen(0));
    ASSERT_GT(listener_->port(), 0);
    listener_->start(*administrators_server_, *others_server_);
  }

  // A connection of its own, and which server answered it.
  Answered connect(std::vector<std::shared_ptr<grpc::Channel>>& held) {
    held.push_back(own_connection(listener_->port()));
    return ask(*held.back());
  }

  std::atomic<bool> administrators_{false};
  std::unique_ptr<grpc::Server> administrators_server_, others_server_;
  std::unique_ptr<ApiListener> listener_;
};

TEST_F(ApiListenerTest, OthersGetAFewConnectionsAtOnceAndAdministratorsAnyNumber) {
  listen(2);
  std::vector<std::shared_ptr<grpc::Channel>> held;
  struct Step {
    bool administrator;
    Answered expected;
  };
  const Step steps[] = {
      {false, Answered::kOthers},         {false, Answered::kOthers},         {false, Answered::kClosed},
      {false, Answered::kClosed},         {true, Answered::kAdministrators}, {true, Answered::kAdministrators},
      {true, Answered::kAdministrators}, {true, Answered::kAdministrators}, {false, Answered::kClosed},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    administrators_ = steps[i].administrator;
    EXPECT_STREQ(name_of(connect(held)), name_of(steps[i].expected)) << "connection " << i + 1;
  }
}

// The place of a connection that ends is free again for the next one.
TEST_F(ApiListenerTest, AConnectionThatEndsFreesItsPlace) {
  listen(1);
  std::vector<std::shared_ptr<grpc::Channel>> held;
  ASSERT_STREQ(name_of(connect(held)), name_of(Answered::kOthers));
  ASSERT_STREQ(name_of(connect(held)), name_of(Answered::kClosed));
  held.clear();  // the client ends its connection; the server then ends its side
  // The listener sees the end only once gRPC has shut its socket down: until
  // then a new connection may still find the place taken.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  Answered answered = Answered::kClosed;
  while (answered != Answered::kOthers && std::chrono::steady_clock::now() < deadline) {
    held.clear();
    answered = connect(held);
  }
  ASSERT_STREQ(name_of(answered), name_of(Answered::kOthers));
  // And it is again the only one.
  EXPECT_STREQ(name_of(connect(held)), name_of(Answered::kClosed));
}

}  // namespace
}  // namespace kalvo
