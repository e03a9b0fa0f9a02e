/*
 * Builds every data file path by asking Windows for the Program Files folder on each call and
 * appending a fixed suffix, so no result is cached.
 */
#include "device/install_paths.h"

#include "win/paths.h"

namespace kalvo {

namespace {

std::string program_files_with(const char* suffix) {
  char folder[win::MAX_PATH] = {};  // stays terminated even when the query fails
  // The final 0 asks Windows not to create the folder when it is missing.
  win::sh_get_special_folder_path_a(folder, win::CSIDL_PROGRAM_FILES, 0);
  return std::string(folder) + suffix;
}

}  // namespace

std::string get_config_path() { return program_files_with("\\Morvane\\conf\\kalvo.conf"); }
std::string get_server_config_path() { return program_files_with("\\Morvane\\conf\\kalvoserver.conf"); }
std::string get_event_db_path() { return program_files_with("\\Morvane\\conf\\event.db"); }
std::string get_log_dir() { return program_files_with("\\Morvane\\logs\\"); }
std::string get_server_log_path() { return program_files_with("\\Morvane\\logs\\kalvo_server.log"); }
std::string get_led_conf_dir() { return program_files_with("\\Morvane\\led_conf\\"); }
std::string get_vendor_yaml_path() { return program_files_with("\\Morvane\\led_conf\\vendor.yaml"); }

}  // namespace kalvo
