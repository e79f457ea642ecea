#include "progress.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "os.hpp"

namespace qvr {

namespace {}  // namespace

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
    long long size = file_size(path_);
    bar.update(size > 0 ? static_cast<std::uint64_t>(size) : 0, 0);
  }
}

}  // namespace qvr
