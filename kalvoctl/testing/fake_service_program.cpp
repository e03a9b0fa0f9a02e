// Stands in for the service program in tests of the tool: installed as
// bin\kalvo_server.exe it answers "-v" with a version text, and "wait" keeps a
// process of that name alive until its standard input closes.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "-v") == 0) {
    std::cout << "kalvo_server test build 0.0.1\n";
    std::cerr << "(driver not loaded)\n";
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "wait") == 0) {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
  }
  std::cerr << "usage: kalvo_server -v | wait\n";
  return 2;
}
