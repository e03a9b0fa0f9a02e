/*
 * Runs a gRPC server that accepts any method name without generated service code. Each call
 * arrives as raw bytes, is passed to Handle, which records it and picks the answer, and ends with
 * one reply or one status. Tests set answers and delays from their own thread while gRPC threads
 * read them, so this shared state is kept under one mutex. The destructor wakes delayed calls
 * before it shuts the server down.
 */
#include "internal/kvapi/testing/test_kalvo_server.h"

#include <stdexcept>
#include <string>

#include <grpcpp/generic/async_generic_service.h>

#include "kalvoapi/api_constants.h"
#include "kalvoapi/kalvoapi.pb.h"

namespace kalvoctl::testing {

namespace {

// A message may arrive in several slices, which are joined in order. A buffer that cannot be
// dumped gives an empty string.
std::string ToString(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

grpc::ByteBuffer ToBuffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// "/kvapi.KalvoAPI/Ping" -> "Ping"
std::string MethodName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

class TestKalvoServer::Service : public grpc::CallbackGenericService {
 public:
  explicit Service(TestKalvoServer& owner) : owner_(owner) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
    // Nobody else owns the new Call; it deletes itself in OnDone, which gRPC calls last.
    return new Call(owner_, MethodName(context->method()));
  }

 private:
  // One unary call: read the request, answer once.
  class Call : public grpc::ServerGenericBidiReactor {
   public:
    Call(TestKalvoServer& owner, std::string method) : owner_(owner), method_(std::move(method)) {
      StartRead(&request_);
    }
    void OnReadDone(bool ok) override {
      if (!ok) {
        Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
        return;
      }
      // Handle may block here for the method's delay, which holds up this call's answer.
      Answer answer = owner_.Handle(method_, ToString(request_));
      if (answer.has_reply) {
        // The reply is a member because the write goes on after this function returns, and its
        // buffer must last until then.
        reply_ = ToBuffer(answer.reply);
        StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
      } else {
        Finish(grpc::Status(static_cast<grpc::StatusCode>(answer.code), answer.message));
      }
    }
    void OnDone() override { delete this; }

   private:
    TestKalvoServer& owner_;
    std::string method_;
    grpc::ByteBuffer request_;
    grpc::ByteBuffer reply_;
  };

  TestKalvoServer& owner_;
};

// The builder keeps a plain pointer to the service, so the service is made first. Port 0 lets the
// system choose, and port_ holds the chosen number once BuildAndStart returns.
TestKalvoServer::TestKalvoServer() : service_(std::make_unique<Service>(*this)) {
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  builder.RegisterCallbackGenericService(service_.get());
  server_ = builder.BuildAndStart();
}

TestKalvoServer::~TestKalvoServer() {
  {
    // The flag is set under the lock so that a delayed call cannot check it, miss the notification
    // and sleep on. Shutdown then gives open calls up to 5 s before it cancels them.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopping_cv_.notify_all();
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
}

// Takes the place of an earlier Fail for the same method, since has_reply decides which of the two
// is sent.
void TestKalvoServer::Reply(const std::string& method, const google::protobuf::Message& reply) {
  std::lock_guard lock(mutex_);
  Answer& a = answers_[method];
  a.has_reply = true;
  a.reply = reply.SerializeAsString();
}

void TestKalvoServer::Fail(const std::string& method, int code, const std::string& message) {
  // Checked before anything is stored: 16 is accepted, 17 throws.
  if (code < grpc::StatusCode::OK || code > grpc::StatusCode::UNAUTHENTICATED)
    throw std::invalid_argument("not a gRPC status code: " + std::to_string(code));
  std::lock_guard lock(mutex_);
  Answer& a = answers_[method];
  a.has_reply = false;
  a.code = code;
  a.message = message;
}

void TestKalvoServer::Delay(const std::string& method, std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delays_[method] = delay;
}

void TestKalvoServer::AnswerWrongSeed(bool wrong) {
  std::lock_guard lock(mutex_);
  wrong_seed_ = wrong;
}

// Returns a copy made under the lock, so a test can go through it while further calls are being
// recorded.
std::vector<TestKalvoServer::Request> TestKalvoServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> TestKalvoServer::Methods() const {
  std::vector<std::string> out;
  for (const auto& r : Requests()) out.push_back(r.method);
  return out;
}

TestKalvoServer::Answer TestKalvoServer::Handle(const std::string& method, const std::string& bytes) {
  std::unique_lock lock(mutex_);
  // Recorded before the delay, so a call that the client gives up on is still listed.
  requests_.push_back({method, bytes});
  Answer answer;
  // A set answer comes first, for Ping too; the handshake is only the default.
  if (auto it = answers_.find(method); it != answers_.end()) {
    answer = it->second;
  } else if (method == "Ping") {
    ::kvapi::PingRequest request;
    request.ParseFromString(bytes);
    ::kvapi::PingReply reply;
    reply.set_seed(wrong_seed_ ? request.seed() : request.seed() ^ ::kvapi::kPingHandshake);
    answer.has_reply = true;
    answer.reply = reply.SerializeAsString();
  } else {
    answer.code = grpc::StatusCode::UNIMPLEMENTED;
    answer.message = "no answer set for " + method;
  }
  // The wait releases the mutex, so other calls and the test can go on meanwhile. The answer was
  // copied before it, so a later Reply or Fail does not change this call.
  if (auto it = delays_.find(method); it != delays_.end())
    stopping_cv_.wait_for(lock, it->second, [this] { return stopping_; });
  return answer;
}

}  // namespace kalvoctl::testing
