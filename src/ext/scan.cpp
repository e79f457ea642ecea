// The companion's scan: a folder walked (no link followed), every regular
// file examined by a bounded pool of threads, each result handed to the
// caller's callback one at a time.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/guard.hpp"
#include "container/container.hpp"
#include "platform/platform.hpp"
#include "scan_seam.hpp"
#include "vizedururid_ext.h"

namespace {

struct found_file {
  std::string path;
  vz::status cause = vz::status::ok;  // a status known from the walk (a link, a folder)
  bool examine = true;
  vz::plat_file_id id;  // which file the walk saw there
};

struct found_folder {
  std::string path;
  std::optional<vz::plat_file_id> id;  // none for the folder the caller named
};

#ifdef VZ_TEST_SEAMS
std::function<void(const std::string&)> after_listing;
#endif

// Every entry under folder: regular files to examine, links and folders that
// cannot be listed as results of their own. Links are never followed, so
// the walk cannot leave the folder; other kinds (devices, FIFOs) are not
// files to identify and are passed over. Each entry's identity is noted as
// it is listed, and a sub-folder is listed, and a file examined, only if it
// is still that very one: someone who can write in the tree may swap an
// entry (or a folder above it) for a link out of it at any time, and the
// path would then lead outside.
bool walk(const std::string& folder, std::vector<found_file>& out) {
  std::vector<found_folder> pending{{folder, std::nullopt}};
  std::vector<vz::plat_dir_entry> entries;
  bool top = true;
  while (!pending.empty()) {
    found_folder dir = std::move(pending.back());
    pending.pop_back();
    const int listed = vz::plat_list_dir(dir.path, entries, dir.id ? &*dir.id : nullptr);
    if (listed != 0) {
      if (top) return false;
      out.push_back({dir.path,
                     listed == vz::plat_not_same ? vz::status::changed : vz::status::open_failed,
                     false,
                     {}});
      continue;
    }
    top = false;
#ifdef VZ_TEST_SEAMS
    if (after_listing) after_listing(dir.path);
#endif
    // A stable order: the same tree gives the same sequence of paths to
    // examine, whatever the directory's own order.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      std::string path = dir.path + "/" + it->name;
      switch (it->kind) {
        case vz::plat_entry_kind::folder:
          pending.push_back({std::move(path), it->id});
          break;
        case vz::plat_entry_kind::regular:
          out.push_back({std::move(path), vz::status::ok, true, it->id});
          break;
        case vz::plat_entry_kind::link:
          out.push_back({std::move(path), vz::status::not_followed, false, {}});
          break;
        case vz::plat_entry_kind::other:
          break;
      }
    }
  }
  return true;
}

// Examines the file the walk saw at f.path, and no other.
vz::status examine(const found_file& f, qvrx_scan_item& item, bool& container) {
  bool replaced = false;
  vz::plat_file file =
      vz::plat_open_same(f.path.c_str(), vz::open_read | vz::open_regular, f.id, replaced);
  if (!file.is_open()) return replaced ? vz::status::changed : vz::status::open_failed;
  return vz::container_examine(file, item.ident, container, item.record);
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
          st = examine(f, item, container);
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

#ifdef VZ_TEST_SEAMS
void vz::scan_seam_after_listing(std::function<void(const std::string&)> act) {
  after_listing = std::move(act);
}
#endif

extern "C" QVR_API int QVR_CALL qvrx_scan(const char* folder, unsigned threads,
                                          qvrx_scan_fn callback, void* ctx) {
  using vz::export_id;
  if (!folder || !callback) return vz::public_code(export_id::scan, vz::status::refused);
  return vz::api_guard(export_id::scan, [&] { return scan(folder, threads, callback, ctx); });
}
