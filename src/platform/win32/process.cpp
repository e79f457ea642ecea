// Win32 child process: CreatePipe and CreateProcessA, the child and all it
// starts held in a job object; PeekNamedPipe and waits on the child for
// deadlines (anonymous pipes have no overlapped reads).
#include "platform/process.hpp"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "cmdline.hpp"

namespace vz {

namespace {

HANDLE as_handle(std::intptr_t v) { return reinterpret_cast<HANDLE>(v); }
std::intptr_t as_native(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }

// The child's end inheritable (it must be, to be named in the handle list);
// ours never.
bool make_pipe(plat_file& read_end, plat_file& write_end, bool child_reads) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &sa, 0)) return false;
  read_end = plat_file(as_native(r));
  write_end = plat_file(as_native(w));
  return SetHandleInformation(child_reads ? w : r, HANDLE_FLAG_INHERIT, 0) != 0;
}

bool is_file(const std::string& p) {
  DWORD a = GetFileAttributesA(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string with_exe(const std::string& name) {
  std::size_t base = name.find_last_of("\\/:");
  base = base == std::string::npos ? 0 : base + 1;
  return name.find('.', base) == std::string::npos ? name + ".exe" : name;
}

// The program as posix_spawnp finds it: a name with a path as it is, else
// the first match in PATH. Unlike CreateProcess's own search, neither the
// current directory nor the host program's folder is looked in, where
// anyone could have left a vsh.exe.
std::string find_program(const std::string& name) {
  const std::string exe = with_exe(name);
  if (name.find_first_of("\\/:") != std::string::npos) return is_file(exe) ? exe : std::string();
  const char* path = plat_getenv("PATH");
  std::string dirs = path ? path : "";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(';', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    dir.erase(std::remove(dir.begin(), dir.end(), '"'), dir.end());
    if (!dir.empty()) {
      if (dir.back() != '\\' && dir.back() != '/') dir += '\\';
      if (is_file(dir + exe)) return dir + exe;
    }
    start = end + 1;
  }
  return {};
}

// Owns a job object that kills everything in it when its last handle
// closes.
HANDLE make_job() {
  HANDLE job = CreateJobObjectA(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    CloseHandle(job);
    return nullptr;
  }
  return job;
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, a.data(), static_cast<int>(a.size()),
                        b.data(), static_cast<int>(b.size())) == CSTR_EQUAL;
}

// True when the variable `a` sorts before `b` in an environment block
// (by name, without regard to case).
bool sorts_before(std::string_view a, std::string_view b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i] >= 'a' && a[i] <= 'z' ? a[i] - 32 : a[i]);
    const auto y = static_cast<unsigned char>(b[i] >= 'a' && b[i] <= 'z' ? b[i] - 32 : b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// The caller's environment without the variables named in drop or set
// (names compare without regard to case, as Windows does), with those of
// set added where the block's order by name puts them, as an ANSI block.
std::vector<char> child_environment(std::span<const std::string_view> drop,
                                    std::span<const proc_env_var> set) {
  std::vector<std::string> entries;
  char* all = GetEnvironmentStringsA();
  if (all == nullptr) return {};
  for (const char* v = all; *v != '\0'; v += std::strlen(v) + 1) {
    std::string_view entry(v);
    // "=C:=C:\dir" entries (a drive's current folder) start with '='.
    const std::size_t eq = entry.find('=', 1);
    const std::string_view name = entry.substr(0, eq);
    bool dropped = std::any_of(drop.begin(), drop.end(),
                               [&](std::string_view d) { return same_name(d, name); }) ||
                   std::any_of(set.begin(), set.end(),
                               [&](const proc_env_var& s) { return same_name(s.name, name); });
    if (!dropped) entries.emplace_back(entry);
  }
  FreeEnvironmentStringsA(all);
  for (const proc_env_var& s : set) {
    std::string entry = std::string(s.name) + "=" + std::string(s.value);
    auto at = std::find_if(entries.begin(), entries.end(), [&](const std::string& e) {
      return e[0] != '=' && sorts_before(s.name, std::string_view(e).substr(0, e.find('=', 1)));
    });
    entries.insert(at, std::move(entry));
  }
  std::vector<char> block;
  for (const std::string& e : entries)
    block.insert(block.end(), e.c_str(), e.c_str() + e.size() + 1);
  if (block.empty()) block.push_back('\0');
  block.push_back('\0');
  return block;
}

// The attribute list that names the only handles the child inherits.
class handle_list {
 public:
  handle_list(HANDLE a, HANDLE b) : handles_{a, b} {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buf_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
    if (size == 0 || !InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    list_ = list;
    ok_ = UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_,
                                    sizeof handles_, nullptr, nullptr) != 0;
  }
  ~handle_list() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }
  handle_list(const handle_list&) = delete;
  handle_list& operator=(const handle_list&) = delete;
  bool ok() const { return ok_; }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  HANDLE handles_[2];
  std::vector<unsigned char> buf_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  bool ok_ = false;
};

}  // namespace

proc_start plat_process::start(std::span<const std::string> argv,
                               std::span<const std::string_view> drop_env,
                               std::span<const proc_env_var> set_env) {
  stop();
  plat_file out_r, out_w, in_r, in_w;
  if (!make_pipe(out_r, out_w, false)) return proc_err_out_pipe;
  if (!make_pipe(in_r, in_w, true)) return proc_err_in_pipe;
  if (argv.empty() || argv.size() >= max_args) return proc_err_spawn;

  const std::string program = find_program(argv[0]);
  std::string line = win::command_line(argv);
  if (program.empty() || line.empty()) return proc_err_spawn;

  STARTUPINFOEXA si{};
  GetStartupInfoA(&si.StartupInfo);
  si.StartupInfo.cb = sizeof si;
  // The host's C runtime passes its descriptor table here; the child's
  // runtime would take it for its own.
  si.StartupInfo.lpReserved2 = nullptr;
  si.StartupInfo.cbReserved2 = 0;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = as_handle(in_r.native());
  si.StartupInfo.hStdOutput = as_handle(out_w.native());
  si.StartupInfo.hStdError = as_handle(out_w.native());
  handle_list inherit(as_handle(out_w.native()), as_handle(in_r.native()));
  if (!inherit.ok()) return proc_err_spawn;
  si.lpAttributeList = inherit.get();

  std::vector<char> env = child_environment(drop_env, set_env);
  if (env.empty()) return proc_err_spawn;
  HANDLE job = make_job();
  if (job == nullptr) return proc_err_spawn;
  // Suspended until it is in the job, so that nothing it starts escapes.
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT,
                      env.data(), nullptr, &si.StartupInfo, &pi)) {
    CloseHandle(job);
    return proc_err_spawn;
  }
  if (!AssignProcessToJobObject(job, pi.hProcess) ||
      ResumeThread(pi.hThread) == static_cast<DWORD>(-1)) {
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    CloseHandle(job);
    return proc_err_spawn;
  }
  CloseHandle(pi.hThread);
  process_ = as_native(pi.hProcess);
  group_ = as_native(job);
  // The child's ends close here, so the output pipe reports its end once the
  // child (and whatever it started) has let go of it.
  out_ = std::move(out_r);
  in_ = std::move(in_w);
  return proc_ok;
}

std::int64_t plat_process::read(std::span<std::uint8_t> buf, const plat_deadline& deadline) {
  if (!out_.is_open()) return proc_read_error;
  HANDLE out = as_handle(out_.native());
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1u << 30));
  if (!deadline) {  // nothing to watch: block in the read
    DWORD got = 0;
    if (ReadFile(out, buf.data(), want, &got, nullptr) && got > 0) return got;
    DWORD e = GetLastError();
    return e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF || got == 0 ? proc_read_end
                                                                       : proc_read_error;
  }
  DWORD pause_ms = 1;
  for (;;) {
    DWORD avail = 0;
    if (!PeekNamedPipe(out, nullptr, 0, nullptr, &avail, nullptr)) {
      return GetLastError() == ERROR_BROKEN_PIPE ? proc_read_end : proc_read_error;
    }
    if (avail > 0) {
      DWORD got = 0;
      if (!ReadFile(out, buf.data(), std::min(want, avail), &got, nullptr)) {
        return GetLastError() == ERROR_BROKEN_PIPE ? proc_read_end : proc_read_error;
      }
      return got > 0 ? static_cast<std::int64_t>(got) : proc_read_end;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - plat_clock::now());
    if (left.count() <= 0) return proc_read_timeout;
    // The child's end wakes the wait at once; output that arrives while it
    // runs is seen at the next look, which comes sooner the busier the pipe.
    DWORD wait = static_cast<DWORD>(std::min<long long>(left.count(), pause_ms));
    if (WaitForSingleObject(as_handle(process_), 0) == WAIT_OBJECT_0) {
      Sleep(wait);  // ended, but something it started still holds the pipe
    } else {
      WaitForSingleObject(as_handle(process_), wait);
    }
    pause_ms = std::min<DWORD>(pause_ms * 2, 16);
  }
}

void plat_process::finish(std::chrono::milliseconds grace) {
  out_.close();
  in_.close();
  if (process_ == plat_file::invalid) return;
  const auto ms = std::max<long long>(0, std::min<long long>(grace.count(), INFINITE - 1));
  WaitForSingleObject(as_handle(process_), static_cast<DWORD>(ms));
  stop();
}

void plat_process::stop() {
  out_.close();
  in_.close();
  if (process_ == plat_file::invalid) return;
  // The child may still run (a timeout, a reply complete before its end) or
  // have left helpers behind: the job ends them all.
  HANDLE job = as_handle(group_);
  HANDLE process = as_handle(process_);
  if (job != nullptr) TerminateJobObject(job, 1);
  WaitForSingleObject(process, INFINITE);
  CloseHandle(process);
  if (job != nullptr) CloseHandle(job);
  process_ = plat_file::invalid;
  group_ = plat_file::invalid;
}

}  // namespace vz
