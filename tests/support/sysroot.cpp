/*
 * Creates a uniquely named temporary folder and points the process-wide KALVO_SYSROOT at it,
 * keeping any earlier value for the destructor to put back, so nested objects must end in reverse
 * order and programs started meanwhile inherit the folder.
 */
#include "sysroot.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kalvo::testing {

TempSysroot::TempSysroot() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kalvo-test-XXXXXX").string();
  // mkdtemp replaces the X characters in `tmpl` itself, so the string holds the real name
  // afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  std::filesystem::create_directories(root_ / "C" / "Program Files" / "Morvane");
  if (const char* old = std::getenv("KALVO_SYSROOT")) {
    saved_ = old;
    had_saved_ = true;
  }
  ::setenv("KALVO_SYSROOT", root_.c_str(), 1);
}

TempSysroot::~TempSysroot() {
  if (had_saved_) ::setenv("KALVO_SYSROOT", saved_.c_str(), 1);
  else ::unsetenv("KALVO_SYSROOT");
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::filesystem::path TempSysroot::write(const std::filesystem::path& file,
                                         const std::string& content) const {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  return file;
}

std::string TempSysroot::read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace kalvo::testing
