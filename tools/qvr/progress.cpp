#include "progress.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "os.hpp"

namespace qvr {

std::string mib(std::uint64_t bytes) {
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

bool progress_allowed() {
  std::string setting = getenv_or("QVR_PROGRESS");
  if (setting == "off") return false;
  return setting == "on" || stderr_is_terminal();
}

bool progress_wanted(std::uint64_t size) {
  std::string setting = getenv_or("QVR_PROGRESS");
  if (setting == "on") return true;
  return progress_allowed() && size > progress_threshold;
}

progress_bar::progress_bar(std::string label) : label_(std::move(label)) {}

progress_bar::~progress_bar() {
  if (!drawn_) return;
  // A terminal gets its line back; anything else keeps the last state.
  std::fputs(stderr_is_terminal() ? "\r\033[K" : "\n", stderr);
  std::fflush(stderr);
}

void progress_bar::update(std::uint64_t done, std::uint64_t total) {
  auto now = std::chrono::steady_clock::now();
  bool complete = total > 0 && done >= total;
  if (complete_ || (drawn_ && !complete && now - last_ < std::chrono::milliseconds(100))) return;
  complete_ = complete;
  last_ = now;
  draw(done, total);
}

void progress_bar::draw(std::uint64_t done, std::uint64_t total) {
  std::string line;
  if (total == 0) {
    line = fmt::format("{}  {}", label_, mib(done));
  } else {
    double part = static_cast<double>(done) / static_cast<double>(total);
    int columns = terminal_columns();
    std::string tail = fmt::format(" {:3.0f}%", part * 100);
    int width = columns - static_cast<int>(label_.size() + tail.size()) - 4;
    if (width > 40) width = 40;
    if (width < 10) width = 10;
    int full = static_cast<int>(part * width + 0.5);
    line = fmt::format("{} [{}{}]{}", label_, std::string(static_cast<std::size_t>(full), '#'),
                       std::string(static_cast<std::size_t>(width - full), '-'), tail);
  }
  fmt::print(stderr, "\r{}", line);
  std::fflush(stderr);
  drawn_ = true;
}

read_progress::read_progress(std::string label, std::string path, std::uint64_t size)
    : path_(std::move(path)), size_(size), bar_(std::move(label)) {
  thread_ = std::thread([this] { watch(); });
}

read_progress::~read_progress() { stop(); }

void read_progress::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(m_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void read_progress::finish() {
  stop();
  bar_.update(size_, size_);
}

void read_progress::watch() {
  std::unique_lock lock(m_);
  while (!cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_; })) {
    auto done = read_position(path_);
    // Short of the end: the full bar is finish()'s, once the call is done.
    if (done && *done < size_) bar_.update(*done, size_);
  }
}

std::uint64_t file_growth::growing_size(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path target(path);
  fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const std::string prefix =
      target.filename().string() + ".new" + std::to_string(process_id()) + "-";
  long long best = file_size(path);
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().rfind(prefix, 0) == 0) {
      best = std::max(best, file_size(e.path().string()));
    }
  }
  return best > 0 ? static_cast<std::uint64_t>(best) : 0;
}

file_growth::file_growth(std::string label, std::string path)
    : label_(std::move(label)), path_(std::move(path)) {
  if (progress_allowed()) thread_ = std::thread([this] { watch(); });
}

file_growth::~file_growth() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(m_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void file_growth::watch() {
  const bool always = getenv_or("QVR_PROGRESS") == "on";
  auto start = std::chrono::steady_clock::now();
  progress_bar bar(label_);
  std::unique_lock lock(m_);
  while (!cv_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stop_; })) {
    if (!always && std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) continue;
    bar.update(growing_size(path_), 0);
  }
}

}  // namespace qvr
