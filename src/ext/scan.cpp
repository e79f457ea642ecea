// The companion's scan: a folder walked (no link followed), every regular
// file examined by a bounded pool of threads, each result handed to the
// caller's callback one at a time.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/guard.hpp"
#include "container/container.hpp"
#include "platform/platform.hpp"
#include "vizedururid_ext.h"

namespace {

struct found_file {
  std::string path;
  vz::status cause = vz::status::ok;  // a status known from the walk (a link, a folder)
  bool examine = true;
};

// Every entry under folder: regular files to examine, links and folders that
// cannot be listed as results of their own. Links are never followed, so
// the walk cannot leave the folder; other kinds (devices, FIFOs) are not
// files to identify and are passed over.
bool walk(const std::string& folder, std::vector<found_file>& out) {
  std::vector<std::string> pending{folder};
  std::vector<vz::plat_dir_entry> entries;
  bool top = true;
  while (!pending.empty()) {
    std::string dir = std::move(pending.back());
    pending.pop_back();
    if (vz::plat_list_dir(dir, entries) != 0) {
      if (top) return false;
      out.push_back({dir, vz::status::open_failed, false});
      continue;
    }
    top = false;
    // A stable order: the same tree gives the same sequence of paths to
    // examine, whatever the directory's own order.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      std::string path = dir + "/" + it->name;
      switch (it->kind) {
        case vz::plat_entry_kind::folder:
          pending.push_back(std::move(path));
          break;
        case vz::plat_entry_kind::regular:
          out.push_back({std::move(path)});
          break;
        case vz::plat_entry_kind::link:
          out.push_back({std::move(path), vz::status::not_followed, false});
          break;
        case vz::plat_entry_kind::other:
          break;
      }
    }
  }
  return true;
}

class scan_run {
 public:
  scan_run(std::vector<found_file>& files, qvrx_scan_fn callback, void* ctx)
      : files_(files), callback_(callback), ctx_(ctx) {}

  // Takes files until none is left or the caller asked to stop.
  void work() noexcept {
    for (;;) {
      if (stop_.load(std::memory_order_relaxed)) return;
      const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
      if (i >= files_.size()) return;
      qvrx_scan_item item;
      std::memset(&item, 0, sizeof item);
      const found_file& f = files_[i];
      item.path = f.path.c_str();
      vz::status st = f.cause;
      bool container = false;
      if (f.examine) {
        try {
          st = vz::container_examine(f.path.c_str(), item.ident, container, item.record);
        } catch (...) {
          st = vz::status::no_memory;
        }
      }
      item.is_container = container ? 1 : 0;
      item.status = vz::public_code(vz::export_id::scan, st);
      if (item.status != 0) {
        item.ident[0] = '\0';
        if (!container || st != vz::status::ok) std::memset(&item.record, 0, sizeof item.record);
      }
      deliver(item);
    }
  }

  int reported() const { return reported_; }
  bool stopped() const { return stop_.load(); }

 private:
  // Callbacks one at a time, never concurrently.
  void deliver(const qvrx_scan_item& item) {
    std::lock_guard<std::mutex> hold(callback_lock_);
    if (stop_.load(std::memory_order_relaxed)) return;
    ++reported_;
    if (callback_(ctx_, &item) != 0) stop_.store(true);
  }

  std::vector<found_file>& files_;
  qvrx_scan_fn callback_;
  void* ctx_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::mutex callback_lock_;
  int reported_ = 0;
};

vz::outcome scan(const char* folder, unsigned threads, qvrx_scan_fn callback, void* ctx) {
  std::vector<found_file> files;
  if (!walk(folder, files)) return vz::status::open_failed;
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t workers =
      std::min<std::size_t>(threads, std::max<std::size_t>(files.size(), 1));
  scan_run run(files, callback, ctx);
  std::vector<std::thread> pool;
  for (std::size_t i = 1; i < workers; ++i) {
    try {
      pool.emplace_back([&run] { run.work(); });
    } catch (...) {
      break;  // fewer threads: the work still gets done
    }
  }
  run.work();  // the caller's thread is one of them
  for (auto& t : pool) t.join();
  if (run.stopped()) return vz::status::stopped;
  return vz::outcome::count(run.reported());
}

}  // namespace

extern "C" QVR_API int QVR_CALL qvrx_scan(const char* folder, unsigned threads,
                                          qvrx_scan_fn callback, void* ctx) {
  using vz::export_id;
  if (!folder || !callback) return vz::public_code(export_id::scan, vz::status::refused);
  return vz::api_guard(export_id::scan, [&] { return scan(folder, threads, callback, ctx); });
}
