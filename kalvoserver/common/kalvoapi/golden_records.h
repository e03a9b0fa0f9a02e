// The records behind the checked-in fixtures of the stored formats. Every field
// of every record kind is set to a non-default value, distinct from the other
// fields of its record wherever the type allows, so that a field that moves to
// another number, or two fields that trade numbers, change the bytes. The values
// need not describe a configuration the service would write.
// Shared by kalvo_api_test and kalvo_api_golden_writer; test code only.
#pragma once

#include <string>

#include "kalvoapi/kalvoapi.pb.h"

namespace kalvo::golden {

// A stored configuration holding each record kind of the configuration file.
kvapi::KalvoConfig kalvo_config();

// An md configuration holding each record kind of the md file.
kvapi::MDConfig md_config();

// The message's binary encoding with map entries in key order, so that the
// same message always gives the same bytes.
std::string deterministic_bytes(const google::protobuf::Message& message);

// Fixture file names inside the testdata folder.
inline constexpr char kKalvoConfigFile[] = "kalvo_config.golden";
inline constexpr char kMdConfigFile[] = "kalvo_md_config.golden";

}  // namespace kalvo::golden
