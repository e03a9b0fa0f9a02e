// A value made from versions of the machine's facts as the stand-ins share
// them (machine_now(), state_now() give the same object while a file is
// unchanged): kept while the same versions are asked for again, made anew
// when any of them changed. The versions are held, so the address of a freed
// one is never taken for a later version.
#pragma once

#include <memory>
#include <mutex>
#include <tuple>

namespace kalvo::machine {

template <typename Value, typename... Versions>
class VersionMemo {
 public:
  // The value for `versions`: the one kept when they are those last asked
  // for, else make(*versions...), which runs without the memo's lock.
  template <typename Make>
  Value get(const std::shared_ptr<const Versions>&... versions, Make&& make) {
    {
      std::lock_guard lock(mutex_);
      if (made_ && held_ == std::make_tuple(versions...)) return value_;
    }
    Value value = make(*versions...);
    std::lock_guard lock(mutex_);
    held_ = std::make_tuple(versions...);
    value_ = value;
    made_ = true;
    return value;
  }

 private:
  std::mutex mutex_;
  bool made_ = false;
  std::tuple<std::shared_ptr<const Versions>...> held_;
  Value value_{};
};

}  // namespace kalvo::machine
