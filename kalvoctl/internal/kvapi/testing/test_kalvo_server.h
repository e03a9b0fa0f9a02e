// An in-process KalvoAPI server for tests of the tool: it listens on
// 127.0.0.1 on a free port, answers Ping with the handshake (or a wrong seed),
// answers every other method with the reply or status a test sets, can delay a
// method, and records every request it receives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>

namespace kalvoctl::testing {

class TestKalvoServer {
 public:
  TestKalvoServer();
  ~TestKalvoServer();
  TestKalvoServer(const TestKalvoServer&) = delete;
  TestKalvoServer& operator=(const TestKalvoServer&) = delete;

  int port() const { return port_; }

  // The reply of a method ("Version", "DriveGroupList", ...).
  void Reply(const std::string& method, const google::protobuf::Message& reply);
  // A failure of a method with a code of gRPC's space (0 to 16): a peer can
  // send no other, and the gRPC API holds the code in its own enum.
  void Fail(const std::string& method, int code, const std::string& message);
  // Holds every answer of a method back this long.
  void Delay(const std::string& method, std::chrono::milliseconds delay);
  // Answers Ping with the seed unchanged.
  void AnswerWrongSeed(bool wrong);

  struct Request {
    std::string method;
    std::string bytes;
  };
  std::vector<Request> Requests() const;
  std::vector<std::string> Methods() const;
  // The requests of one method, parsed.
  template <class M>
  std::vector<M> RequestsOf(const std::string& method) const {
    std::vector<M> out;
    for (const auto& r : Requests())
      if (r.method == method) out.emplace_back().ParseFromString(r.bytes);
    return out;
  }

 private:
  class Service;
  struct Answer {
    bool has_reply = false;
    std::string reply;
    int code = 0;
    std::string message;
  };
  // What the server sends for one request, after the method's delay (cut
  // short when the server stops).
  Answer Handle(const std::string& method, const std::string& bytes);

  mutable std::mutex mutex_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  bool wrong_seed_ = false;
  std::map<std::string, Answer> answers_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::vector<Request> requests_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace kalvoctl::testing
