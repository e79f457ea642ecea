/*
 * Gives the tests one set of calls for file rights and special files, implemented twice: Windows
 * access lists in the first branch, POSIX mode bits in the second. On Windows, user_sid() supplies
 * the identity that private_to_owner() compares with a file's entries and that user_sddl() turns
 * into text for the calls that set rights. The predicates answer false when the rights cannot be
 * read, while the setters and the special_file constructor throw std::runtime_error. special_file
 * and scoped_umask undo their effect when they are destroyed.
 */
#include "support/access.hpp"

#ifdef _WIN32
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace vz::test {

#ifdef _WIN32

namespace {

// The SID of the user this process runs as.
std::vector<unsigned char> user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  // The first call has no buffer and only reports the size needed; the second fills the buffer. On
  // failure the function returns an empty vector, which callers must check for.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  bool ok = size > 0 && GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  CloseHandle(token);
  if (!ok) return {};
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  const unsigned char* p = static_cast<const unsigned char*>(sid);
  // The SID lies inside buf, so its bytes are copied out before buf goes away.
  return {p, p + GetLengthSid(sid)};
}

bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type) { return IsWellKnownSid(sid, type) != 0; }

// Holds a file's security descriptor for a scope. dacl points into sd's memory, so it is valid
// only while the object lives. Copying is disabled because two owners would free the same
// descriptor.
struct security {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  bool ok = false;
  explicit security(const std::string& path) {
    ok = GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                               nullptr, &dacl, nullptr, &sd) == ERROR_SUCCESS;
  }
  ~security() { LocalFree(sd); }
  security(const security&) = delete;
  security& operator=(const security&) = delete;
};

// With protect set, the file stops inheriting entries from its folder; without it, inheritable
// entries apply beside the ones given here.
void set_dacl(const std::string& path, const std::string& sddl, bool protect) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                            nullptr)) {
    throw std::runtime_error("bad SDDL " + sddl);
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  DWORD rc = SetNamedSecurityInfoA(
      const_cast<char*>(path.c_str()), SE_FILE_OBJECT,
      DACL_SECURITY_INFORMATION |
          (protect ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION),
      nullptr, nullptr, dacl, nullptr);
  // dacl points into sd, so the descriptor is freed only after the DACL has been applied, and
  // before the throw so that a failure does not leak it.
  LocalFree(sd);
  if (rc != ERROR_SUCCESS) throw std::runtime_error("cannot set the DACL of " + path);
}

std::string user_sddl() {
  std::vector<unsigned char> sid = user_sid();
  char* text = nullptr;
  if (sid.empty() || !ConvertSidToStringSidA(sid.data(), &text)) {
    throw std::runtime_error("no user SID");
  }
  // Copied into a string first, because the text belongs to the system allocation freed next.
  std::string s = text;
  LocalFree(text);
  return s;
}

}  // namespace

// Walks the DACL and fails on the first allow entry for anyone but the user, SYSTEM or
// Administrators. The user must also have an entry of their own, so an empty DACL gives false.
bool private_to_owner(const std::string& path) {
  security s(path);
  if (!s.ok || s.dacl == nullptr) return false;  // a null DACL lets everyone in
  std::vector<unsigned char> user = user_sid();
  bool user_allowed = false;
  for (DWORD i = 0; i < s.dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(s.dacl, i, &ace)) return false;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    // The SID is stored in place at the end of the entry; SidStart is its first word, so its
    // address is the SID's address.
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    if (!user.empty() && EqualSid(sid, user.data())) {
      user_allowed = true;
    } else if (!is_well_known(sid, WinLocalSystemSid) &&
               !is_well_known(sid, WinBuiltinAdministratorsSid)) {
      return false;
    }
  }
  return user_allowed;
}

// Being open to inheritance is not enough: a DACL that still admits only the owner's circle is
// refused by the last test.
bool folder_rights(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS) {
    return false;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  bool ok = GetSecurityDescriptorControl(sd, &control, &revision) && !(control & SE_DACL_PROTECTED);
  LocalFree(sd);
  return ok && !private_to_owner(path);
}

// The SDDL reads: allow full access to the user, allow file read to WD, which is Everyone. The
// DACL is left unprotected, so folder_rights() can hold afterwards.
void open_to_everyone(const std::string& path) {
  set_dacl(path, "D:(A;;FA;;;" + user_sddl() + ")(A;;FR;;;WD)", false);
}

void make_private(const std::string& path) {
  // Made anew with its DACL: Wine maps a DACL to POSIX mode bits when a file
  // is created, but a later change never takes bits away.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  // Closed before the delete below, since an open handle can keep Windows from removing the file.
  in.close();
  PSECURITY_DESCRIPTOR sd = nullptr;
  const std::string sddl = "D:P(A;;FA;;;" + user_sddl() + ")";
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                            nullptr)) {
    throw std::runtime_error("bad SDDL " + sddl);
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  // The result needs no check here: if the old file is still there, CREATE_NEW fails and the throw
  // below reports it.
  DeleteFileA(path.c_str());
  HANDLE h =
      CreateFileA(path.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  LocalFree(sd);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create " + path);
  const std::string data = content.str();
  DWORD put = 0;
  // An empty file needs no write; otherwise a short write counts as a failure too.
  bool ok =
      data.empty() || (WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &put, nullptr) &&
                       put == data.size());
  CloseHandle(h);
  if (!ok) throw std::runtime_error("cannot write " + path);
}

// The directory is not used, because pipes live in a namespace of their own. Process id plus
// counter keep names apart, for example vztest-1234-1 and then vztest-1234-2. The handle stays
// open in pipe_ so that the name continues to exist.
special_file::special_file(const std::string&) {
  static std::atomic<int> counter{0};
  path_ = "\\\\.\\pipe\\vztest-" + std::to_string(GetCurrentProcessId()) + "-" +
          std::to_string(++counter);
  HANDLE h = CreateNamedPipeA(path_.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                              PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create " + path_);
  pipe_ = h;
}

special_file::~special_file() { CloseHandle(static_cast<HANDLE>(pipe_)); }

const char* endless_device() { return "NUL"; }

scoped_umask::scoped_umask(unsigned) {}
scoped_umask::~scoped_umask() = default;

#else

namespace {
// The mask drops the file type: 0100600 for a regular file becomes 0600. A failed stat gives 0,
// which matches neither mode tested below.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}
}  // namespace

bool private_to_owner(const std::string& path) { return mode_of(path) == 0600; }

bool folder_rights(const std::string& path) { return mode_of(path) == 0644; }

void open_to_everyone(const std::string& path) {
  if (::chmod(path.c_str(), 0644) != 0) throw std::runtime_error("cannot chmod " + path);
}

void make_private(const std::string& path) {
  if (::chmod(path.c_str(), 0600) != 0) throw std::runtime_error("cannot chmod " + path);
}

// The name is fixed, so a directory can hold one such object at a time; a second mkfifo on the
// same path fails and throws.
special_file::special_file(const std::string& dir) : path_(dir + "/fifo") {
  if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("cannot create " + path_);
}

special_file::~special_file() { ::unlink(path_.c_str()); }

const char* endless_device() { return "/dev/zero"; }

// umask() returns the previous mask, which the destructor puts back. The mask belongs to the whole
// process, so other threads creating files meanwhile are affected, and nested scopes must end in
// reverse order.
scoped_umask::scoped_umask(unsigned mask) : old_(::umask(static_cast<mode_t>(mask))) {}
scoped_umask::~scoped_umask() { ::umask(static_cast<mode_t>(old_)); }

#endif

}  // namespace vz::test
