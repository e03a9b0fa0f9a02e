/*
 * Appends log lines to a file and starts a new one when the next line would pass the size limit.
 * Write is the way in: it opens the file on first use, rotates if needed, then writes and flushes,
 * keeping the running size in size_. Open, Rotate and RemoveOldBackups take no lock themselves and
 * must run under the one Write holds. A null out_ means closed, so after a failed step the next
 * Write starts again with Open.
 */
#include "internal/kvlog/rotating_file.h"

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
  if (out_) std::fclose(out_);
  out_ = nullptr;
}

// Fixed-width, zero-padded UTC fields make the time part 23 characters long and let names sort by
// age; RemoveOldBackups depends on both.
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
  // Asked before fopen, because append mode creates a missing file and the answer would then be
  // yes in every case.
  const bool existed = fs::exists(file_, ec);
  out_ = std::fopen(file_.c_str(), "ae");
  if (!out_) return false;
  if (!existed) fs::permissions(file_, static_cast<fs::perms>(0644), ec);  // not narrowed by the umask
  // What an earlier run left in the file counts towards the limit.
  const auto size = fs::file_size(file_, ec);
  size_ = ec ? 0 : size;
  return true;
}

bool RotatingFile::Rotate() {
  std::error_code ec;
  // Read before the rename, while the path still names the old file, and given to its successor
  // below.
  const fs::perms mode = fs::status(file_, ec).permissions();
  std::fclose(out_);
  out_ = nullptr;
  fs::rename(file_, BackupName(policy_.clock()), ec);
  if (ec) return false;
  out_ = std::fopen(file_.c_str(), "we");
  if (!out_) return false;
  fs::permissions(file_, mode, ec);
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
  // Also keeps the unsigned subtraction below from wrapping when there are fewer backups than the
  // limit.
  if (backups.size() <= static_cast<std::size_t>(policy_.max_backups)) return;
  std::sort(backups.begin(), backups.end());
  const std::size_t remove = backups.size() - static_cast<std::size_t>(policy_.max_backups);
  for (std::size_t i = 0; i < remove; ++i) fs::remove(backups[i], ec);
}

void RotatingFile::Write(std::string_view line) {
  std::lock_guard lock(mutex_);
  // Such a line would not fit even into an empty file, so it is refused before it can cause a
  // pointless rotation.
  if (line.size() > policy_.max_bytes) return;
  if (!out_ && !Open()) return;
  // Filling the file to exactly max_bytes is allowed; only going beyond it rotates.
  if (size_ + line.size() > policy_.max_bytes && !Rotate()) return;
  const std::size_t done = std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
  size_ += done;
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  file_->Write(std::string_view(formatted.data(), formatted.size()));
}

}  // namespace kalvoctl::kvlog
