// CreateFileA with security attributes, and the security descriptors this
// machine's programs ask for (as sddl.h converts them on Windows). Kept apart
// from file.h so that only the files that create secured files include it.
#pragma once

#include <string_view>

#include "win/types.h"

namespace kalvo::win {

// SECURITY_ATTRIBUTES. A null descriptor gives a new file the default access;
// a descriptor from convert_string_security_descriptor_to_security_descriptor_a
// gives it the access the descriptor grants. An existing file keeps its own.
struct SECURITY_ATTRIBUTES {
  DWORD nLength = sizeof(SECURITY_ATTRIBUTES);
  void* lpSecurityDescriptor = nullptr;
  BOOL bInheritHandle = 0;
};
// CreateFileA with its security attributes (may be null).
HANDLE create_file_a(std::string_view path, DWORD access, DWORD share, const SECURITY_ATTRIBUTES* security,
                     DWORD disposition, DWORD flags);

constexpr DWORD SDDL_REVISION_1 = 1;
// The descriptor of files that only their owner may read and write: a
// protected DACL with one entry, full access for the owner's rights.
constexpr const char* kOwnerOnlySddl = "D:P(A;;FA;;;OW)";
// ConvertStringSecurityDescriptorToSecurityDescriptorA for the descriptors
// this machine's programs use (kOwnerOnlySddl); any other text or revision
// fails with ERROR_INVALID_PARAMETER. The descriptor is released with
// local_free (secret.h); `size` may be null.
BOOL convert_string_security_descriptor_to_security_descriptor_a(std::string_view sddl, DWORD revision,
                                                                 void** descriptor, DWORD* size);


}  // namespace kalvo::win
