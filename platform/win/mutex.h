// Mutex objects, shaped like CreateMutexW and ReleaseMutex. A named mutex is
// an object of the simulated machine, seen by every process that looks at the
// same machine and by no other: it lives as a lock file in the machine folder
// (objects/<namespace>/<name>), so runs on different machines never meet.
// "Global\" and "Local\" name the two namespaces; a name without a prefix is
// a Local one (the machine has one session). The object exists while some
// handle on it is open, in any process; a process that ends, however it
// ends, closes its handles.
#pragma once

#include "win/types.h"

namespace kalvo::win {

constexpr DWORD ERROR_NOT_OWNER = 288;

// CreateMutexW (the security attributes are not modelled). A new mutex is
// owned by the calling thread when `initial_owner` is set. When the name is
// that of an existing mutex, a handle on it is returned with the last error
// ERROR_ALREADY_EXISTS and `initial_owner` is ignored. Null with
// ERROR_PATH_NOT_FOUND for a name with a backslash outside its prefix, or
// the error of the machine folder when the object cannot be made there.
// Fault "CreateMutexW" (matched against the name) fails it.
HANDLE create_mutex_w(const void* security_attributes, BOOL initial_owner, const char16_t* name);

// ReleaseMutex: ERROR_NOT_OWNER unless the calling thread owns the mutex.
BOOL release_mutex(HANDLE mutex);

}  // namespace kalvo::win
