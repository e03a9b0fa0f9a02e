// The Opal transport's copies of a command are wiped before their memory is
// given back: the command of a session start carries the credential. This
// program replaces the global allocation functions so that it can look at a
// watched block's bytes at the moment it is freed; a wipe that the compiler
// dropped as a dead store before the free shows here.
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "device/opal_invoker.h"
#include "kernel_test_support.h"
#include "sysroot.h"

namespace {

// The first block of `watch_size` bytes allocated while armed is watched.
struct Watch {
  bool armed = false;
  std::size_t watch_size = 0;
  void* block = nullptr;
  bool freed = false;
  bool wiped = false;
};
Watch watch;

void* allocate(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  if (watch.armed && !watch.block && size == watch.watch_size) watch.block = p;
  return p;
}

void release(void* p) noexcept {
  if (p && p == watch.block && !watch.freed) {
    const auto* bytes = static_cast<const unsigned char*>(p);
    watch.wiped = true;
    for (std::size_t i = 0; i < watch.watch_size; ++i) watch.wiped = watch.wiped && bytes[i] == 0;
    watch.freed = true;
  }
  std::free(p);
}

}  // namespace

// Every form the code may use: the nothrow ones too, or a sanitizer's own
// nothrow new would hand out blocks that this free() then releases.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace kalvo {
namespace {

class OpalWipeTest : public kalvo::testing::SysrootTest {
 protected:
  kalvo::testing::ScriptedDriver driver_;
};

TEST_F(OpalWipeTest, TheSecuritySendCopyIsWipedBeforeItIsFreed) {
  COpalWinInvoker transport(driver_.open());
  const std::vector<std::uint8_t> credential(4096, 0xC5);
  watch = Watch{true, credential.size() + 16};
  ASSERT_EQ(transport.kernel_security_send(3, credential.data(), credential.size(), 1, 0x1000), 0u);
  watch.armed = false;
  ASSERT_TRUE(watch.block) << "the request's copy was not seen";
  ASSERT_TRUE(watch.freed);
  EXPECT_TRUE(watch.wiped) << "the copy still held the command when it was freed";
  EXPECT_EQ(driver_.script().input.size(), credential.size() + 16) << "the request was sent whole";
}

}  // namespace
}  // namespace kalvo
