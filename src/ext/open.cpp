// The companion's readers and unwrapper: thin over the container layer's
// verified reader and the tag writer's path, as the first library's
// exports are over theirs.
#include <cstring>
#include <memory>
#include <new>

#include "api/guard.hpp"
#include "container/container.hpp"
#include "platform/platform.hpp"
#include "progress.hpp"
#include "vizedururid_ext.h"

namespace {

// Plain content gathered into large writes: the sink gets pieces of at most
// 4096 bytes.
class buffered_out {
 public:
  // With nothrow, a failed allocation leaves buf_ null, which ok() reports, instead of throwing.
  explicit buffered_out(const vz::plat_file& f)
      : f_(f), buf_(new (std::nothrow) std::uint8_t[capacity]) {}
  bool ok() const { return buf_ != nullptr && !failed_; }
  // Flushes first when the piece would not fit: 64 pieces of 4096 bytes fill the 262144-byte
  // buffer exactly, and the 65th triggers the write. A piece must not exceed capacity, since
  // flushing empties the buffer but does not enlarge it.
  int put(std::span<const std::uint8_t> piece) {
    if (!ok()) return -1;
    if (len_ + piece.size() > capacity && flush() != 0) return -1;
    std::memcpy(buf_.get() + len_, piece.data(), piece.size());
    len_ += piece.size();
    return 0;
  }
  // A failed write sets failed_ for good, so later puts and flushes return -1 and no data lands
  // after a gap. The destructor does not flush; the owner must call this for the last partial
  // buffer.
  int flush() {
    if (!ok()) return -1;
    if (len_ > 0 && vz::plat_write_all(f_, {buf_.get(), len_}) != 0) failed_ = true;
    len_ = 0;
    return failed_ ? -1 : 0;
  }

 private:
  static constexpr std::size_t capacity = 256 * 1024;
  // Held by reference: the file must outlive the writer.
  const vz::plat_file& f_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t len_ = 0;
  bool failed_ = false;
};

vz::status open_to_file(const char* path, const char* out_path,
                        const vz::container_progress& progress) {
  using vz::status;
  // Written beside the output, renamed over it only once complete; removed
  // on every failure (the placed file's destructor).
  vz::plat_placed_file out(out_path, vz::plat_access::owner_only);
  if (!out.is_open()) return status::write_failed;
  // Plain content of a protected document: exactly 0600, whatever the umask.
  if (vz::plat_set_access(out.file(), vz::plat_access::owner_only) != 0) {
    return status::write_failed;
  }
  buffered_out writer(out.file());
  if (!writer.ok()) return status::no_memory;
  // The sink holds a pointer, so it fills the same buffer that is flushed below.
  const vz::container_sink sink = [w = &writer](std::span<const std::uint8_t> piece) {
    return w->put(piece);
  };
  status rc = vz::container_open(path, sink, nullptr, progress ? &progress : nullptr);
  if (rc != status::ok) return rc;
  // Reached only when the whole container was read. The flush must precede the commit, or up to
  // 256 KiB of tail would be missing from the file placed at out_path.
  if (writer.flush() != 0 || out.commit() != 0) return status::write_failed;
  return status::ok;
}

}  // namespace

extern "C" QVR_API int QVR_CALL qvrx_open(const char* path, qvrx_sink_fn sink, void* sink_ctx,
                                          qvrx_progress_fn progress, void* progress_ctx) {
  using vz::export_id;
  if (!path || !sink) return vz::public_code(export_id::open, vz::status::refused);
  return vz::api_guard(export_id::open, [&] {
    const vz::container_progress report = vz::progress_of(progress, progress_ctx);
    // The caller's sink returns 0 to go on; any other answer becomes -1 for the container layer.
    const vz::container_sink to_caller = [sink, sink_ctx](std::span<const std::uint8_t> piece) {
      return sink(sink_ctx, piece.data(), piece.size()) == 0 ? 0 : -1;
    };
    // progress_of gives an empty function for a null callback, passed on here as a null pointer.
    // report is a named local so that its address stays valid throughout the call.
    return vz::container_open(path, to_caller, nullptr, report ? &report : nullptr);
  });
}

extern "C" QVR_API int QVR_CALL qvrx_open_to_file(const char* path, const char* out_path,
                                                  qvrx_progress_fn progress, void* progress_ctx) {
  using vz::export_id;
  if (!path || !out_path) return vz::public_code(export_id::open_to_file, vz::status::refused);
  return vz::api_guard(export_id::open_to_file, [&] {
    return open_to_file(path, out_path, vz::progress_of(progress, progress_ctx));
  });
}

extern "C" QVR_API int QVR_CALL qvrx_unwrap(const char* path, qvrx_progress_fn progress,
                                            void* progress_ctx) {
  using vz::export_id;
  if (!path) return vz::public_code(export_id::unwrap, vz::status::refused);
  return vz::api_guard(export_id::unwrap, [&] {
    const vz::container_progress report = vz::progress_of(progress, progress_ctx);
    return vz::container_unwrap(path, report ? &report : nullptr);
  });
}
