// The yardstick of the administrator's round trip: the least a gRPC C++
// client process does before it could send a call. It loads gRPC, opens a
// channel to the service's port on this host as kalvoctl names it and waits
// until the channel is connected. Exit status 0 when it connected, 1 when it
// did not within ten seconds, 2 on a wrong argument.
#include <chrono>
#include <cstdlib>
#include <string>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

int main(int argc, char** argv) {
  if (argc != 2 || std::atoi(argv[1]) <= 0) return 2;
  auto channel = grpc::CreateChannel(std::string("localhost:") + argv[1], grpc::InsecureChannelCredentials());
  return channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10)) ? 0 : 1;
}
