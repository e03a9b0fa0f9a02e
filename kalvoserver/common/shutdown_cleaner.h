// A list of cleanup callbacks run in the reverse order of registration: the
// process-wide list of singleton resets, and the undo list of a multi-step start.
#pragma once

#include <functional>
#include <list>
#include <mutex>

namespace kalvo {

class ShutdownCleaner {
 public:
  using Callback = std::function<void()>;

  ShutdownCleaner() = default;
  // Runs the callbacks still in the list, last added first.
  ~ShutdownCleaner();
  ShutdownCleaner(const ShutdownCleaner&) = delete;
  ShutdownCleaner& operator=(const ShutdownCleaner&) = delete;

  // Puts the callback at the front: it runs before every callback added earlier.
  void add(Callback callback);
  // Takes the list out and calls every callback in it, front to back, without
  // holding the cleaner's mutex; a callback added meanwhile waits for the next
  // run or the destructor.
  void run();
  // Empties the list without calling anything.
  void dismiss();

 private:
  std::mutex mutex_;
  std::list<Callback> callbacks_;
};

}  // namespace kalvo
