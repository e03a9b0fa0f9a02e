// Fixed paths of the service's data files under the installation folder
// "Morvane" in the Program Files folder. The getters never fail: when the folder
// query does not answer, the suffix stands alone.
#pragma once

#include <string>

namespace kalvo {

std::string get_config_path();         // ...\Morvane\conf\kalvo.conf
std::string get_server_config_path();  // ...\Morvane\conf\kalvoserver.conf
std::string get_event_db_path();       // ...\Morvane\conf\event.db
std::string get_log_dir();             // ...\Morvane\logs\ (with the trailing separator)
std::string get_server_log_path();     // ...\Morvane\logs\kalvo_server.log
std::string get_led_conf_dir();        // ...\Morvane\led_conf\ (with the trailing separator)
std::string get_vendor_yaml_path();    // ...\Morvane\led_conf\vendor.yaml

}  // namespace kalvo
