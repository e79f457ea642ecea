// Identity package: carries a user's identity file between machines.
// Layout: entries of [name length N, 4 bytes BE][name][data length D, 4 bytes
// BE][data], nothing before, between or after them.
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "contracts/contracts.hpp"
#include "identity.hpp"
#include "platform/platform.hpp"
#include "records/directories.hpp"
#include "records/records.hpp"

namespace vz {

namespace {

constexpr std::size_t package_block = 4096;
// Longest entry name that is looked at; longer ones are skipped.
constexpr std::uint32_t package_name_max = 4095;
// Identity files are small; an entry larger than this is not an identity
// file and is skipped rather than held in memory.
constexpr std::uint32_t package_data_max = 16u << 20;
constexpr std::string_view identity_prefix = "id-";

// Appends the package entry for the open identity file.
status pack_entry(std::vector<std::uint8_t>& package, const plat_file& identity,
                  std::string_view name) {
  std::int64_t size = plat_size(identity);
  if (size < 0) return status::identity_io_failed;
  if (size > static_cast<std::int64_t>(package_data_max)) return status::package_too_large;
  const std::size_t data_at = 4 + name.size() + 4;
  package.resize(data_at + static_cast<std::size_t>(size));
  store_be32(package.data(), static_cast<std::uint32_t>(name.size()));
  std::memcpy(package.data() + 4, name.data(), name.size());
  store_be32(package.data() + 4 + name.size(), static_cast<std::uint32_t>(size));
  // A file that shrank under us would leave an entry shorter than its
  // length says: a damaged package.
  std::span<std::uint8_t> data(package.data() + data_at, static_cast<std::size_t>(size));
  return plat_read_full(identity, data) == size ? status::ok : status::identity_io_failed;
}

// Reads a big-endian length; nothing at the end of the package or when only
// part of it is there.
std::optional<std::uint32_t> read_length(const plat_file& f) {
  std::array<std::uint8_t, 4> b;
  if (plat_read_full(f, b) != 4) return std::nullopt;
  return load_be32(b.data());
}

// Consumes n bytes; false when the package ends first.
bool skip_bytes(const plat_file& f, std::uint64_t n) {
  std::array<std::uint8_t, package_block> block;
  while (n > 0) {
    std::size_t want = n < block.size() ? static_cast<std::size_t>(n) : block.size();
    if (plat_read_full(f, std::span(block).first(want)) != static_cast<std::int64_t>(want)) {
      return false;
    }
    n -= want;
  }
  return true;
}

// Only identity files travel in a package; any other name could replace the
// SSH key, known-hosts or header-key files that share the directory.
bool restorable(std::string_view name) {
  return name.starts_with(identity_prefix) && is_plain_name(name.substr(identity_prefix.size()));
}

}  // namespace

status identity_pack(const char* user, const char* package_path) {
  if (user != nullptr && !is_plain_name(user)) return status::not_plain_name;

  // No user, no CONF_DIR or no identity file: an empty package.
  std::vector<std::uint8_t> package;
  std::optional<std::string> dir = identity_write_dir();
  if (user != nullptr && dir) {
    std::string name = std::string(identity_prefix) + user;
    plat_file identity = plat_open(path_join(*dir, name).c_str(), open_read | open_regular);
    if (identity.is_open()) {
      status st = pack_entry(package, identity, name);
      if (st != status::ok) {
        secure_wipe(package.data(), package.size());
        return st;
      }
    }
  }
  // It carries the login tokens and the verifier: private like the identity
  // file, and replaced whole or not at all.
  int rc = plat_write_file_atomic(package_path, package, plat_access::owner_only);
  secure_wipe(package.data(), package.size());
  return rc == 0 ? status::ok : status::identity_io_failed;
}

status identity_unpack(const char* package_path) {
  std::optional<std::string> dir = identity_read_dir();
  if (!dir) return status::no_config_dir;
  plat_file package = plat_open(package_path, open_read | open_regular);
  if (!package.is_open()) return status::identity_io_failed;

  // A damaged tail (any short read) ends the import; entries before it stay.
  std::string name;
  for (;;) {
    std::optional<std::uint32_t> name_len = read_length(package);
    if (!name_len) break;
    bool keep = *name_len <= package_name_max;
    if (keep) {
      name.assign(*name_len, '\0');
      auto bytes = std::span(reinterpret_cast<std::uint8_t*>(name.data()), name.size());
      if (plat_read_full(package, bytes) != static_cast<std::int64_t>(name.size())) break;
      keep = restorable(name);
    } else if (!skip_bytes(package, *name_len)) {
      break;
    }
    std::optional<std::uint32_t> data_len = read_length(package);
    if (!data_len) break;
    keep = keep && *data_len <= package_data_max;
    if (!keep) {
      if (!skip_bytes(package, *data_len)) break;
      continue;
    }
    // The whole entry is read before anything is written, so a cut entry
    // never replaces a good identity file.
    plat_heap_bytes data(static_cast<std::uint8_t*>(plat_alloc(*data_len)));
    if (!data) {
      if (!skip_bytes(package, *data_len)) break;
      continue;
    }
    auto bytes = std::span(data.get(), *data_len);
    if (plat_read_full(package, bytes) != static_cast<std::int64_t>(bytes.size())) break;
    // A target that cannot be created is skipped like any other entry; one
    // that could not be written in full (a full disk) fails the import, with
    // nothing of it left behind and the file it would replace untouched.
    if (plat_write_file_atomic(path_join(*dir, name), bytes, plat_access::owner_only) ==
        atomic_not_written)
      return status::identity_io_failed;
  }
  return status::ok;
}

}  // namespace vz
