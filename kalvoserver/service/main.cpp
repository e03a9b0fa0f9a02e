// kalvo_server: the wide-character entry of the service program.
#include <string>
#include <vector>

#include "service/service_host.h"
#include "win/text.h"

int main(int argc, char** argv) {
  std::vector<std::u16string> wide;
  for (int i = 0; i < argc; ++i) wide.push_back(kalvo::win::to_utf16(argv[i]));
  std::vector<char16_t*> wargv;
  // The pointers are taken only once wide is full, since its growth moves the strings and could
  // leave earlier pointers dangling.
  for (auto& w : wide) wargv.push_back(w.data());
  wargv.push_back(nullptr);
  return kalvo::server_main(argc, wargv.data());
}
