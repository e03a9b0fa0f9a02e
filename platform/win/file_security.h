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
// The descriptor of files that their owner may write and everyone may read:
// a protected DACL with full access for the owner's rights and read access
// for Everyone.
constexpr const char* kOwnerWritesSddl = "D:P(A;;FA;;;OW)(A;;FR;;;WD)";
// ConvertStringSecurityDescriptorToSecurityDescriptorA for the descriptors
// this machine's programs use (kOwnerOnlySddl, kOwnerWritesSddl); any other
// text or revision fails with ERROR_INVALID_PARAMETER. The descriptor is
// released with local_free (secret.h); `size` may be null.
BOOL convert_string_security_descriptor_to_security_descriptor_a(std::string_view sddl, DWORD revision,
                                                                 void** descriptor, DWORD* size);

constexpr DWORD DACL_SECURITY_INFORMATION = 0x00000004;
// SetFileSecurityA with DACL_SECURITY_INFORMATION: an existing file gets the
// access `descriptor` (from the conversion above) grants, whatever it had. A
// missing file fails with ERROR_FILE_NOT_FOUND (ERROR_PATH_NOT_FOUND when its
// folder is missing too).
BOOL set_file_security_a(std::string_view path, DWORD information, void* descriptor);


}  // namespace kalvo::win
