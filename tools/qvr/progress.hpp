// A progress bar on standard error, for long calls on big files.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace qvr {

// Files above this size get a bar (on a terminal).
inline constexpr std::uint64_t progress_threshold = 64ull << 20;

// Whether to show progress for work on `size` bytes: on a terminal above the
// threshold. QVR_PROGRESS=on shows it always, off never.
bool progress_wanted(std::uint64_t size);
// Whether standard error is a terminal, or QVR_PROGRESS=on.
bool progress_allowed();
std::string mib(std::uint64_t bytes);  // "12.3 MiB"

class progress_bar {
 public:
  explicit progress_bar(std::string label);
  ~progress_bar();  // clears the line
  progress_bar(const progress_bar&) = delete;
  progress_bar& operator=(const progress_bar&) = delete;

  // done of total units of work as a bar; with total 0 (unknown) done is
  // shown as bytes. Draws at most ten times a second, and the final state.
  void update(std::uint64_t done, std::uint64_t total);

 private:
  void draw(std::uint64_t done, std::uint64_t total);
  std::string label_;
  std::chrono::steady_clock::time_point last_{};
  bool drawn_ = false;
  bool complete_ = false;
};

// Calls tick every period from a thread of its own, until stop() or the
// end of its life.
class ticker {
 public:
  ticker(std::chrono::milliseconds period, std::function<void()> tick);
  ~ticker() { stop(); }
  ticker(const ticker&) = delete;
  ticker& operator=(const ticker&) = delete;
  void stop();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// While it lives, a bar for an export working through one file (the
// exports take no progress hook): a thread of its own draws how far the
// tool's open descriptor on the file has read, against its size, where the
// system shows that; finish() draws the full bar once the call is done.
class read_progress {
 public:
  read_progress(std::string label, std::string path, std::uint64_t size);
  void finish();

 private:
  std::string path_;
  std::uint64_t size_;
  progress_bar bar_;
  ticker ticker_;  // last: stops before the bar goes
};

// While it lives, shows the size of a file that a call is writing, for
// downloads whose size nobody knows beforehand: from a thread of its own,
// after the first second, on a terminal (or with QVR_PROGRESS=on). The
// library writes a report into a new file beside the path, named
// "<path>.new<pid>-...", and renames it at the end; the largest of these and
// the path itself is shown.
class file_growth {
 public:
  file_growth(std::string label, std::string path);

 private:
  void tick();
  static std::uint64_t growing_size(const std::string& path);
  std::string path_;
  progress_bar bar_;
  bool always_;
  std::chrono::steady_clock::time_point start_;
  std::optional<ticker> ticker_;  // last: stops before the bar goes
};

}  // namespace qvr
