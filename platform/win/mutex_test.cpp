// Named mutexes of the simulated machine: one object per name and machine,
// seen across processes, gone once its last handle closes.
#include "win/mutex.h"

#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include <gtest/gtest.h>

#include "machine/faults.h"
#include "sysroot.h"
#include "win/handles.h"

namespace kalvo::win {
namespace {

class MutexTest : public kalvo::testing::SysrootTest {};

// Whether another process opening `name` now finds the mutex there.
std::optional<bool> exists_for_another_process(const char16_t* name) {
  // The child inherits the parent's descriptors but opens the object's file anew, so its exclusive
  // attempt meets the parent's shared locks as any other process's would. `_exit` skips the exit
  // handlers copied from the test runner, and the end of the child drops its own hold. The exit
  // status carries the answer: 0 for a new object, 1 for an existing one, 2 for no handle.
  const pid_t pid = ::fork();
  if (pid == 0) {
    HANDLE h = create_mutex_w(nullptr, 1, name);
    ::_exit(h == nullptr ? 2 : get_last_error() == ERROR_ALREADY_EXISTS ? 1 : 0);
  }
  int status = 0;
  // An empty result equals neither true nor false, so a broken probe fails whichever expectation
  // it serves.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 2)
    return std::nullopt;
  return WEXITSTATUS(status) == 1;
}

TEST_F(MutexTest, ANameIsOneObjectOfTheMachineUntilItsLastHandleCloses) {
  const char16_t* name = u"Global\\KalvoTest";
  HANDLE first = create_mutex_w(nullptr, 1, name);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(get_last_error(), ERROR_SUCCESS);
  EXPECT_EQ(exists_for_another_process(name), true) << "another process sees the object";

  HANDLE second = create_mutex_w(nullptr, 1, name);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(get_last_error(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(release_mutex(second)) << "an existing mutex is not owned by the opener";
  EXPECT_EQ(get_last_error(), ERROR_NOT_OWNER);
  EXPECT_TRUE(release_mutex(first));

  HANDLE other = create_mutex_w(nullptr, 1, u"Global\\KalvoTest2");
  EXPECT_EQ(get_last_error(), ERROR_SUCCESS) << "another name is another object";
  close_handle(other);

  // Closing does not delete the object's file; what counts is whether a shared lock on it remains,
  // which `second` still holds here.
  close_handle(first);
  EXPECT_EQ(exists_for_another_process(name), true) << "one handle is still open";
  close_handle(second);
  EXPECT_EQ(exists_for_another_process(name), false) << "gone with its last handle";
}

TEST_F(MutexTest, MachinesDoNotShareTheirObjects) {
  HANDLE here = create_mutex_w(nullptr, 1, u"Global\\KalvoTest");
  ASSERT_NE(here, nullptr);
  {
    // `here` stays open meanwhile, so success below shows that the lock file is looked up under
    // the new root.
    kalvo::testing::TempSysroot elsewhere;
    HANDLE there = create_mutex_w(nullptr, 1, u"Global\\KalvoTest");
    ASSERT_NE(there, nullptr);
    EXPECT_EQ(get_last_error(), ERROR_SUCCESS);
    close_handle(there);
  }
  close_handle(here);
}

TEST_F(MutexTest, NamesStayInsideTheirFolderAndFaultsFailTheCall) {
  EXPECT_EQ(create_mutex_w(nullptr, 1, u"Global\\a\\b"), nullptr);
  EXPECT_EQ(get_last_error(), ERROR_PATH_NOT_FOUND);
  // The first dot is escaped because nothing precedes it and the second is kept, which gives the
  // file "%002E." and not the parent folder.
  HANDLE dots = create_mutex_w(nullptr, 1, u"Local\\..");
  ASSERT_NE(dots, nullptr) << "a name of dots is a plain name";
  EXPECT_TRUE(std::filesystem::exists(sysroot_.path() / "machine/objects/Local/%002E."));
  close_handle(dots);

  // The fault is matched against the full name, prefix included, before any folder or lock file is
  // made.
  machine::add_fault({"CreateMutexW", "Global\\KalvoTest", "fail", ERROR_ACCESS_DENIED, 1, 0});
  EXPECT_EQ(create_mutex_w(nullptr, 1, u"Global\\KalvoTest"), nullptr);
  EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);
}

}  // namespace
}  // namespace kalvo::win
