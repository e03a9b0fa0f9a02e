#include "internal/kvlog/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace kalvoctl::kvlog {

namespace fs = std::filesystem;

RotatingFile::RotatingFile(fs::path file, RotationPolicy policy)
    : file_(std::move(file)), policy_(std::move(policy)) {}

RotatingFile::~RotatingFile() { Close(); }

void RotatingFile::Close() {
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

fs::path RotatingFile::BackupName(std::chrono::system_clock::time_point when) const {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(when.time_since_epoch()).count() % 1000;
  const std::time_t seconds = system_clock::to_time_t(when);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  const std::string name =
      fmt::format("{}-{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}{}", file_.stem().string(),
                  utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                  utc.tm_sec, ms, file_.extension().string());
  return file_.parent_path() / name;
}

bool RotatingFile::Open() {
  std::error_code ec;
  const fs::path folder = file_.parent_path();
  if (!folder.empty() && !fs::exists(folder, ec)) {
    fs::create_directories(folder, ec);
    if (ec) return false;
    fs::permissions(folder, static_cast<fs::perms>(0744), ec);
  }
  struct stat old {};
  const bool existed = ::stat(file_.c_str(), &old) == 0;
  const mode_t mode = existed ? (old.st_mode & 07777) : 0644;
  fd_ = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd_ < 0) return false;
  if (!existed) ::fchmod(fd_, mode);  // not narrowed by the umask
  struct stat now {};
  size_ = ::fstat(fd_, &now) == 0 ? static_cast<std::uint64_t>(now.st_size) : 0;
  return true;
}

bool RotatingFile::Rotate() {
  struct stat old {};
  const mode_t mode = ::fstat(fd_, &old) == 0 ? (old.st_mode & 07777) : 0644;
  ::close(fd_);
  fd_ = -1;
  std::error_code ec;
  fs::rename(file_, BackupName(policy_.clock()), ec);
  if (ec) return false;
  fd_ = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd_ < 0) return false;
  ::fchmod(fd_, mode);
  size_ = 0;
  RemoveOldBackups();
  return true;
}

void RotatingFile::RemoveOldBackups() {
  // Backup names sort by their time: <stem>-YYYY-MM-DDTHH-MM-SS.mmm<ext>.
  const std::string prefix = file_.stem().string() + "-";
  const std::string ext = file_.extension().string();
  std::vector<fs::path> backups;
  std::error_code ec;
  for (fs::directory_iterator it(file_.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() == prefix.size() + 23 + ext.size() && name.starts_with(prefix) &&
        name.ends_with(ext) && name[prefix.size() + 10] == 'T')
      backups.push_back(it->path());
  }
  if (backups.size() <= static_cast<std::size_t>(policy_.max_backups)) return;
  std::sort(backups.begin(), backups.end());
  const std::size_t remove = backups.size() - static_cast<std::size_t>(policy_.max_backups);
  for (std::size_t i = 0; i < remove; ++i) fs::remove(backups[i], ec);
}

void RotatingFile::Write(std::string_view line) {
  std::lock_guard lock(mutex_);
  if (line.size() > policy_.max_bytes) return;
  if (fd_ < 0 && !Open()) return;
  if (size_ + line.size() > policy_.max_bytes && !Rotate()) return;
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
  size_ += done;
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  file_->Write(std::string_view(formatted.data(), formatted.size()));
}

}  // namespace kalvoctl::kvlog
