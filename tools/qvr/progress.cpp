/*
 * Redraws one line on standard error, starting each time with a carriage return, and holds the
 * tests of QVR_PROGRESS and the terminal that decide whether to. read_progress and file_growth
 * poll from a ticker's thread and pass what they find to a progress_bar, the first as a share of a
 * known size, the second as a byte count. The bar has no lock, so the ticker must have stopped
 * before another thread draws or the bar is destroyed.
 */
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
  // An unknown total never counts as complete. Once a complete state is drawn, later calls are
  // ignored; it also passes the 100 ms limit, so the full bar is not lost when it follows another
  // drawing closely.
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
    // The brackets and the space take 3 columns and the fourth stays free. With 30 columns, a
    // 7-character label and the 5-character tail, width is 14, and half done gives 7 marks.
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

ticker::ticker(std::chrono::milliseconds period, std::function<void()> tick) {
  thread_ = std::thread([this, period, tick = std::move(tick)] {
    // tick runs with the lock held, so stop() waits for a running tick, and a tick must not call
    // stop() itself. The first tick comes after one full period.
    std::unique_lock lock(m_);
    while (!cv_.wait_for(lock, period, [this] { return stop_; })) tick();
  });
}

void ticker::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(m_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

read_progress::read_progress(std::string label, std::string path, std::uint64_t size)
    : path_(std::move(path)),
      size_(size),
      bar_(std::move(label)),
      ticker_(std::chrono::milliseconds(100), [this] {
        auto done = read_position(path_);
        // Short of the end: the full bar is finish()'s, once the call is done.
        if (done && *done < size_) bar_.update(*done, size_);
      }) {}

void read_progress::finish() {
  // Joins the drawing thread first, so the bar is this thread's alone for the last update.
  ticker_.stop();
  bar_.update(size_, size_);
}

std::uint64_t file_growth::growing_size(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path target(path);
  fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // For "out/report" and process 4711 this is "report.new4711-"; the process id keeps files of
  // other running tools out of the count.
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
    : path_(std::move(path)),
      bar_(std::move(label)),
      always_(getenv_or("QVR_PROGRESS") == "on"),
      start_(std::chrono::steady_clock::now()) {
  if (progress_allowed()) ticker_.emplace(std::chrono::milliseconds(200), [this] { tick(); });
}

void file_growth::tick() {
  if (!always_ && std::chrono::steady_clock::now() - start_ < std::chrono::seconds(1)) return;
  bar_.update(growing_size(path_), 0);
}

}  // namespace qvr
