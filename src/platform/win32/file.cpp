// Win32 implementation of the heap, environment and file calls. Paths are
// 8-bit strings in the process's code page, so every call is an A function
// (a host whose code page is UTF-8 gets UTF-8 paths).
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/platform.hpp"

namespace vz {

namespace {

HANDLE handle_of(const plat_file& f) { return reinterpret_cast<HANDLE>(f.native()); }

// The file pointer of a synchronous handle, to put back after positioned
// reads and writes (which move it on Win32).
class keep_position {
 public:
  explicit keep_position(HANDLE h) : h_(h) {
    ok_ = SetFilePointerEx(h_, LARGE_INTEGER{}, &pos_, FILE_CURRENT) != 0;
  }
  ~keep_position() {
    if (ok_) SetFilePointerEx(h_, pos_, nullptr, FILE_BEGIN);
  }
  keep_position(const keep_position&) = delete;
  keep_position& operator=(const keep_position&) = delete;
  bool ok() const { return ok_; }

 private:
  HANDLE h_;
  LARGE_INTEGER pos_{};
  bool ok_;
};

OVERLAPPED at_offset(std::uint64_t offset) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(offset);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return o;
}

// One positioned read; bytes read, 0 at the end, -1 on error.
std::int64_t read_at(HANDLE h, std::uint8_t* buf, DWORD size, std::uint64_t offset) {
  OVERLAPPED o = at_offset(offset);
  DWORD got = 0;
  if (ReadFile(h, buf, size, &got, &o)) return got;
  return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
}

bool write_at(HANDLE h, const std::uint8_t* buf, DWORD size, std::uint64_t offset) {
  while (size > 0) {
    OVERLAPPED o = at_offset(offset);
    DWORD put = 0;
    if (!WriteFile(h, buf, size, &put, &o) || put == 0) return false;
    buf += put;
    size -= put;
    offset += put;
  }
  return true;
}

// A security descriptor for files only their owner may use: a protected
// DACL (nothing inherited from the folder) that allows the user this process
// runs as, SYSTEM and Administrators, the same people a profile folder
// admits, wherever the file is made.
class private_security {
 public:
  private_security() {
    HANDLE token = nullptr;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) &&
        !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
      return;
    }
    DWORD size = sizeof user_;
    bool got = GetTokenInformation(token, TokenUser, user_, size, &size) != 0;
    CloseHandle(token);
    if (!got) return;
    DWORD system_size = sizeof system_, admins_size = sizeof admins_;
    PSID user = reinterpret_cast<TOKEN_USER*>(user_)->User.Sid;
    if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system_, &system_size) ||
        !CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins_, &admins_size) ||
        !InitializeAcl(reinterpret_cast<PACL>(acl_), sizeof acl_, ACL_REVISION)) {
      return;
    }
    auto* acl = reinterpret_cast<PACL>(acl_);
    for (PSID sid : {user, static_cast<PSID>(system_), static_cast<PSID>(admins_)}) {
      if (!AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid)) return;
    }
    ok_ = InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION) &&
          SetSecurityDescriptorDacl(&sd_, TRUE, acl, FALSE) &&
          SetSecurityDescriptorControl(&sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    attributes_ = {sizeof attributes_, &sd_, FALSE};
  }
  private_security(const private_security&) = delete;
  private_security& operator=(const private_security&) = delete;

  // Null when it could not be built: the caller then fails rather than
  // create a secret with wider rights.
  SECURITY_ATTRIBUTES* get() { return ok_ ? &attributes_ : nullptr; }

 private:
  alignas(8) unsigned char user_[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  alignas(8) unsigned char system_[SECURITY_MAX_SID_SIZE];
  alignas(8) unsigned char admins_[SECURITY_MAX_SID_SIZE];
  alignas(
      8) unsigned char acl_[sizeof(ACL) + 3 * (sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE)];
  SECURITY_DESCRIPTOR sd_{};
  SECURITY_ATTRIBUTES attributes_{};
  bool ok_ = false;
};

}  // namespace

// Fixed memory of the process's global heap, zeroed: what GlobalFree
// releases, for the buffers a host is handed.
void* plat_alloc(std::size_t size) {
  return GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, size ? size : 1);
}
void plat_free(void* p) {
  if (p != nullptr) GlobalFree(p);
}
void* plat_realloc(void* p, std::size_t size) {
  if (p == nullptr) return plat_alloc(size);
  // A fixed block may move; the bytes added are zeroed.
  return GlobalReAlloc(p, size ? size : 1, GMEM_MOVEABLE | GMEM_ZEROINIT);
}

int plat_file::close() {
  if (native_ == invalid) return 0;
  BOOL ok = CloseHandle(reinterpret_cast<HANDLE>(native_));
  native_ = invalid;
  return ok ? 0 : -1;
}

plat_file plat_open(const char* path, unsigned flags, plat_access access) {
  DWORD rights = READ_CONTROL;
  if (flags & open_read) rights |= GENERIC_READ;
  if (flags & open_write) rights |= GENERIC_WRITE;
  if (!(flags & (open_read | open_write))) rights |= GENERIC_READ;
  DWORD disposition = OPEN_EXISTING;
  if ((flags & open_create) && (flags & open_exclusive)) {
    disposition = CREATE_NEW;
    rights |= WRITE_DAC;  // our own new file: plat_copy_access may set its ACL
  } else if ((flags & open_create) && (flags & open_truncate)) {
    disposition = CREATE_ALWAYS;
  } else if (flags & open_create) {
    disposition = OPEN_ALWAYS;
  } else if (flags & open_truncate) {
    disposition = TRUNCATE_EXISTING;
  }
  // A file this call creates: private (owner_only) gets a DACL of its own,
  // owner_write the ACL its folder passes on. An existing file keeps its ACL.
  SECURITY_ATTRIBUTES* security = nullptr;
  std::optional<private_security> secret;
  if ((flags & open_create) && access == plat_access::owner_only) {
    security = secret.emplace().get();
    if (security == nullptr) return plat_file();
  }
  // Other processes may read, write, rename and delete the file while it is
  // open, as with POSIX files. Not inheritable: no child ever gets it. A
  // link opened as itself (not followed) is refused below.
  const DWORD attributes =
      FILE_ATTRIBUTE_NORMAL | ((flags & open_no_follow) ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  HANDLE h = CreateFileA(path, rights, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         security, disposition, attributes, nullptr);
  if (h == INVALID_HANDLE_VALUE) return plat_file();
  plat_file f(reinterpret_cast<std::intptr_t>(h));
  if (flags & open_no_follow) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      f.close();
      SetLastError(ERROR_CANT_ACCESS_FILE);
      return f;
    }
  }
  if ((flags & open_regular) && GetFileType(h) != FILE_TYPE_DISK) {
    f.close();  // a pipe, console or other device
    SetLastError(ERROR_INVALID_PARAMETER);
  }
  return f;
}

int plat_try_lock(const plat_file& f, plat_lock kind) {
  // Win32 locks are mandatory for the bytes they cover; one byte at the far
  // end of the offset range covers no byte a file ever holds, so the lock is
  // advisory like flock: it conflicts only with other locks, also those
  // taken through another handle of this process, and goes with the handle.
  OVERLAPPED at{};
  at.Offset = 0xfffffffe;
  at.OffsetHigh = 0xffffffff;
  DWORD how =
      LOCKFILE_FAIL_IMMEDIATELY | (kind == plat_lock::exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  if (LockFileEx(handle_of(f), how, 0, 1, 0, &at)) return lock_taken;
  return GetLastError() == ERROR_LOCK_VIOLATION ? lock_busy : -1;
}

namespace {
// FILETIME ticks (100 ns) to nanoseconds.
std::int64_t ns_of(const LARGE_INTEGER& t) { return t.QuadPart * 100; }
}  // namespace

int plat_file_state_of(const plat_file& f, plat_file_state& out) {
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandle(handle_of(f), &info) ||
      !GetFileInformationByHandleEx(handle_of(f), FileBasicInfo, &basic, sizeof basic)) {
    return plat_error;
  }
  out.volume = info.dwVolumeSerialNumber;
  out.file = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  out.size =
      static_cast<std::int64_t>((std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
  out.modified_ns = ns_of(basic.LastWriteTime);
  out.changed_ns = ns_of(basic.ChangeTime);
  return 0;
}

int plat_path_state_of(const char* path, plat_file_state& out) {
  HANDLE h = CreateFileA(path, FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return plat_error;
  plat_file f(reinterpret_cast<std::intptr_t>(h));
  return plat_file_state_of(f, out);
}

std::int64_t plat_read(const plat_file& f, std::span<std::uint8_t> buf) {
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1u << 30));
  DWORD got = 0;
  if (ReadFile(handle_of(f), buf.data(), want, &got, nullptr)) return got;
  DWORD e = GetLastError();
  return e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE ? 0 : -1;
}

int plat_write_all(const plat_file& f, std::span<const std::uint8_t> data) {
  if (plat_fault_hit(plat_fault::write)) {
    SetLastError(ERROR_WRITE_FAULT);
    return plat_error;
  }
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    DWORD put = 0;
    if (!WriteFile(handle_of(f), data.data() + done, want, &put, nullptr) || put == 0)
      return plat_error;
    done += put;
  }
  return 0;
}

std::int64_t plat_copy_range(const plat_file& from, std::uint64_t from_offset, const plat_file& to,
                             std::uint64_t to_offset, std::uint64_t length) {
  if (plat_fault_hit(plat_fault::write)) {
    SetLastError(ERROR_WRITE_FAULT);
    return plat_error;
  }
  // No in-kernel copy of a range on Win32: positioned reads and writes
  // through a buffer, the file pointers put back afterwards.
  keep_position keep_from(handle_of(from)), keep_to(handle_of(to));
  if (!keep_from.ok() || !keep_to.ok()) return plat_error;
  std::uint8_t buf[64 * 1024];
  std::uint64_t done = 0;
  while (done < length) {
    DWORD want = static_cast<DWORD>(std::min<std::uint64_t>(length - done, sizeof buf));
    std::int64_t n = read_at(handle_of(from), buf, want, from_offset + done);
    if (n < 0) return plat_error;
    if (n == 0) break;
    if (!write_at(handle_of(to), buf, static_cast<DWORD>(n), to_offset + done)) return plat_error;
    done += static_cast<std::uint64_t>(n);
  }
  return static_cast<std::int64_t>(done);
}

int plat_sync(const plat_file& f) {
  if (plat_fault_hit(plat_fault::sync)) return plat_error;
  return FlushFileBuffers(handle_of(f)) ? 0 : -1;
}

int plat_reserve(const plat_file& f, std::uint64_t length) {
  if (plat_fault_hit(plat_fault::reserve)) return plat_error;
  if (length == 0) return 0;
  // Allocation, not end of file: the size stays as it is.
  FILE_ALLOCATION_INFO info{};
  info.AllocationSize.QuadPart = static_cast<LONGLONG>(length);
  if (SetFileInformationByHandle(handle_of(f), FileAllocationInfo, &info, sizeof info)) return 0;
  DWORD e = GetLastError();
  return e == ERROR_DISK_FULL || e == ERROR_HANDLE_DISK_FULL ? -1 : 1;
}

void plat_start_writeback(const plat_file&, std::uint64_t, std::uint64_t) {
  // Win32 has no call to start write-back of a range without waiting;
  // FlushFileBuffers at plat_sync does all of it.
}

std::int64_t plat_seek(const plat_file& f, std::int64_t offset, plat_whence whence) {
  DWORD method = whence == plat_whence::start     ? FILE_BEGIN
                 : whence == plat_whence::current ? FILE_CURRENT
                                                  : FILE_END;
  LARGE_INTEGER to{}, now{};
  to.QuadPart = offset;
  if (!SetFilePointerEx(handle_of(f), to, &now, method)) return plat_error;
  return now.QuadPart;
}

std::int64_t plat_size(const plat_file& f) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handle_of(f), &size)) return plat_error;
  return size.QuadPart;
}

int plat_truncate(const plat_file& f, std::uint64_t length) {
  FILE_END_OF_FILE_INFO info{};
  info.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
  return SetFileInformationByHandle(handle_of(f), FileEndOfFileInfo, &info, sizeof info) ? 0 : -1;
}

int plat_copy_access(const plat_file& from, const plat_file& to) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  if (GetSecurityInfo(handle_of(from), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                      &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return plat_error;
  }
  // Nothing to do when the temporary file has the same entries already (a
  // private document): the DACL is not written again, which under Wine
  // would also widen the POSIX mode bits it keeps in its place.
  PSECURITY_DESCRIPTOR to_sd = nullptr;
  PACL to_dacl = nullptr;
  bool same = GetSecurityInfo(handle_of(to), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &to_dacl, nullptr, &to_sd) == ERROR_SUCCESS &&
              dacl != nullptr && to_dacl != nullptr && dacl->AclSize == to_dacl->AclSize &&
              std::memcmp(dacl, to_dacl, dacl->AclSize) == 0;
  LocalFree(to_sd);
  DWORD rc = ERROR_SUCCESS;
  if (!same) {
    // Exactly the document's effective entries, its inherited ones included,
    // and nothing more from the folder: protected, so that no inheritance is
    // worked out again (which could only add to them).
    rc = SetSecurityInfo(handle_of(to), SE_FILE_OBJECT,
                         DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                         nullptr, dacl, nullptr);
  }
  LocalFree(sd);
  return rc == ERROR_SUCCESS ? 0 : -1;
}

int plat_private_to_user(const plat_file& f) {
  alignas(8) unsigned char user_buf[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  alignas(8) unsigned char system_sid[SECURITY_MAX_SID_SIZE];
  alignas(8) unsigned char admins_sid[SECURITY_MAX_SID_SIZE];
  HANDLE token = nullptr;
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) &&
      !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return plat_error;
  }
  DWORD size = sizeof user_buf;
  bool got = GetTokenInformation(token, TokenUser, user_buf, size, &size) != 0;
  CloseHandle(token);
  DWORD system_size = sizeof system_sid, admins_size = sizeof admins_sid;
  if (!got || !CreateWellKnownSid(WinLocalSystemSid, nullptr, system_sid, &system_size) ||
      !CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins_sid, &admins_size)) {
    return plat_error;
  }
  PSID user = reinterpret_cast<TOKEN_USER*>(user_buf)->User.Sid;
  PSECURITY_DESCRIPTOR sd = nullptr;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  if (GetSecurityInfo(handle_of(f), SE_FILE_OBJECT,
                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                      &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return plat_error;
  }
  // No DACL at all lets everyone in.
  int result = owner != nullptr && EqualSid(owner, user) && dacl != nullptr ? 1 : 0;
  constexpr DWORD reading = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
  for (DWORD i = 0; result == 1 && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) {
      result = plat_error;
      break;
    }
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = &allowed->SidStart;
    if ((allowed->Mask & reading) != 0 && !EqualSid(sid, user) && !EqualSid(sid, system_sid) &&
        !EqualSid(sid, admins_sid)) {
      result = 0;
    }
  }
  LocalFree(sd);
  return result;
}

// Identities on Win32: the volume's serial number and the file's 64-bit
// index (NTFS's file reference number, what FileId gives in a folder
// listing). The differences from POSIX: there is no openat for the A
// functions, so every open walks its path from the top and follows a
// junction in a folder above the last component; FILE_FLAG_OPEN_REPARSE_POINT
// stands in for O_NOFOLLOW on the last one. The identity check is what
// refuses a path that leads elsewhere through a swapped folder above.
namespace {

plat_file_id id_of(const BY_HANDLE_FILE_INFORMATION& info) {
  return {info.dwVolumeSerialNumber,
          (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

// The entry path names itself (a reparse point is not followed), opened
// only to be looked at; INVALID_HANDLE_VALUE when it cannot be.
HANDLE open_entry(const char* path, DWORD rights) {
  return CreateFileA(path, rights, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                     nullptr);
}

}  // namespace

int plat_file_id_of(const plat_file& f, plat_file_id& out) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle_of(f), &info)) return plat_error;
  out = id_of(info);
  return 0;
}

bool plat_names_another(const char* path, const plat_file_id& expected) {
  const DWORD e = GetLastError();
  bool other = false;
  HANDLE h = open_entry(path, FILE_READ_ATTRIBUTES);
  if (h != INVALID_HANDLE_VALUE) {
    BY_HANDLE_FILE_INFORMATION info{};
    other =
        GetFileInformationByHandle(h, &info) &&
        ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || id_of(info) != expected);
    CloseHandle(h);
  }
  SetLastError(e);
  return other;
}

int plat_list_dir(const std::string& folder, std::vector<plat_dir_entry>& out,
                  const plat_file_id* expected) {
  out.clear();
  // The folder opened as itself and listed through that handle, so that
  // the entries and their identities are those of the folder checked here.
  HANDLE h = open_entry(folder.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES);
  if (h == INVALID_HANDLE_VALUE) {
    return expected && plat_names_another(folder.c_str(), *expected) ? plat_not_same : plat_error;
  }
  plat_file dir(reinterpret_cast<std::intptr_t>(h));
  BY_HANDLE_FILE_INFORMATION self{};
  if (!GetFileInformationByHandle(h, &self)) return plat_error;
  if ((self.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (self.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return expected ? plat_not_same : plat_error;
  }
  if (expected && id_of(self) != *expected) return plat_not_same;
  // Names come back in UTF-16; the paths the rest of the library takes are
  // in the code page the A functions use.
  const UINT code_page = AreFileApisANSI() ? CP_ACP : CP_OEMCP;
  std::vector<std::uint64_t> buf(8 * 1024);  // 64 KiB, aligned for the records
  const auto* bytes = reinterpret_cast<const unsigned char*>(buf.data());
  const auto size = static_cast<DWORD>(buf.size() * sizeof buf[0]);
  FILE_INFO_BY_HANDLE_CLASS next = FileIdBothDirectoryRestartInfo;
  while (GetFileInformationByHandleEx(h, next, buf.data(), size)) {
    next = FileIdBothDirectoryInfo;
    for (std::size_t at = 0;;) {
      const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes + at);
      const int wide = static_cast<int>(e->FileNameLength / sizeof(WCHAR));
      std::string name;
      const int n =
          WideCharToMultiByte(code_page, 0, e->FileName, wide, nullptr, 0, nullptr, nullptr);
      if (n > 0) {
        name.resize(static_cast<std::size_t>(n));
        WideCharToMultiByte(code_page, 0, e->FileName, wide, name.data(), n, nullptr, nullptr);
      }
      if (!name.empty() && name != "." && name != "..") {
        const DWORD a = e->FileAttributes;
        plat_entry_kind kind = (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? plat_entry_kind::link
                               : (a & FILE_ATTRIBUTE_DIRECTORY) != 0   ? plat_entry_kind::folder
                               : (a & FILE_ATTRIBUTE_DEVICE) != 0      ? plat_entry_kind::other
                                                                       : plat_entry_kind::regular;
        // A folder's entries are on its volume (a mount point in it is a
        // reparse point, reported as a link). A file system that gives no
        // file ids in its listings (some network shares) is asked entry by
        // entry instead.
        plat_file_id id{self.dwVolumeSerialNumber, static_cast<std::uint64_t>(e->FileId.QuadPart)};
        if (id.file == 0) {
          HANDLE entry = open_entry((folder + "\\" + name).c_str(), FILE_READ_ATTRIBUTES);
          BY_HANDLE_FILE_INFORMATION info{};
          if (entry != INVALID_HANDLE_VALUE) {
            if (GetFileInformationByHandle(entry, &info)) id = id_of(info);
            CloseHandle(entry);
          }
        }
        out.push_back({std::move(name), kind, id});
      }
      if (e->NextEntryOffset == 0) break;
      at += e->NextEntryOffset;
    }
  }
  return GetLastError() == ERROR_NO_MORE_FILES ? 0 : plat_error;
}

int plat_remove(const char* path) { return DeleteFileA(path) ? 0 : -1; }

int plat_rename(const char* from, const char* to) {
  return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? 0 : -1;
}

bool plat_exists(const char* path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

bool plat_access_rw(const char* path) {
  // What the ACL grants, asked the only reliable way: by opening.
  HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

void plat_sync_dir(const std::string&) {
  // Nothing to do: the renames are MOVEFILE_WRITE_THROUGH, and NTFS commits
  // its directory changes through its own log.
}

int plat_process_id() { return static_cast<int>(GetCurrentProcessId()); }

// The A functions take paths of fewer than MAX_PATH characters.
std::size_t plat_path_max() { return MAX_PATH; }

char plat_path_separator() { return '\\'; }

std::size_t plat_name_max(const std::string& path) {
  // The limit of the volume that holds the file's folder (255 on NTFS).
  std::string dir = path;
  const std::size_t slash = dir.find_last_of("\\/");
  dir = slash == std::string::npos ? "." : dir.substr(0, slash + 1);
  char root[MAX_PATH];
  DWORD name_max = 0;
  if (GetVolumePathNameA(dir.c_str(), root, sizeof root) &&
      GetVolumeInformationA(root, nullptr, 0, nullptr, &name_max, nullptr, nullptr, 0) &&
      name_max > 0) {
    return name_max;
  }
  return 255;
}

bool plat_open_found_existing() {
  const DWORD e = GetLastError();
  return e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS;
}

// The rights were set whole when the file was created (no umask here).
int plat_set_access(const plat_file&, plat_access) { return 0; }

namespace {

int write_stream(FILE* stream, std::string_view text) {
  // No signal to fear on Win32: a closed pipe or a host without a console
  // only makes the write fail.
  bool ok = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  ok = std::fflush(stream) == 0 && ok;
  if (!ok) std::clearerr(stream);  // the host's own later writes start afresh
  return ok ? 0 : -1;
}

}  // namespace

int plat_write_stdout(std::string_view text) { return write_stream(stdout, text); }

int plat_write_stderr(std::string_view text) { return write_stream(stderr, text); }

}  // namespace vz
