// Writes the fixtures of the stored formats into the folder given as the one
// argument. Run it only for a deliberate, compatible schema change (a new
// field with a new number), then check the rewritten fixtures in together with
// that change; see testdata/README.md.
#include <cstdio>
#include <fstream>
#include <string>

#include "golden_records.h"

namespace {

bool write(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return false;
  }
  std::printf("wrote %s (%zu bytes)\n", path.c_str(), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s TESTDATA_FOLDER\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  namespace golden = kalvo::golden;
  const bool ok =
      write(folder + "/" + golden::kKalvoConfigFile,
            golden::deterministic_bytes(golden::kalvo_config())) &&
      write(folder + "/" + golden::kMdConfigFile, golden::deterministic_bytes(golden::md_config()));
  return ok ? 0 : 1;
}
