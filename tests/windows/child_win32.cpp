// The Windows side of support/child.hpp: a program started with the
// library's own command-line quoting, its three streams on pipes.
#include <windows.h>

#include <stdexcept>
#include <thread>

#include "platform/win32/cmdline.hpp"
#include "support/child.hpp"

namespace vz::test {

namespace {

HANDLE handle(void* p) { return static_cast<HANDLE>(p); }

// Clearing the pointer makes a second call harmless: wait() closes in_ and process_, and the
// destructor goes over the same members again.
void close_handle(void*& p) {
  if (p) CloseHandle(handle(p));
  p = nullptr;
}

// A pipe whose end for the child is inherited and whose end for us is not.
void make_pipe(HANDLE& read, HANDLE& write, bool child_reads) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  if (!CreatePipe(&read, &write, &sa, 0)) throw std::runtime_error("CreatePipe failed");
  // CreatePipe made both ends inheritable. If the child also got our end of its input pipe, it
  // would hold a writer to its own stdin and never see the input end.
  SetHandleInformation(child_reads ? write : read, HANDLE_FLAG_INHERIT, 0);
}

void read_all(HANDLE from, std::string& to) {
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(from, buf, sizeof buf, &got, nullptr) && got > 0) to.append(buf, got);
}

}  // namespace

child::child(const std::vector<std::string>& argv, child_options options)
    : options_(std::move(options)) {
  std::string line = vz::win::command_line(argv);
  // Tested before any pipe exists, so this throw has no handles to release.
  if (line.empty()) throw std::invalid_argument("child: no program, or one it cannot name");
  HANDLE in_r = nullptr, in_w = nullptr, out_r = nullptr, out_w = nullptr, err_r = nullptr,
         err_w = nullptr;
  make_pipe(in_r, in_w, true);
  make_pipe(out_r, out_w, false);
  if (!options_.merge_error) make_pipe(err_r, err_w, false);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in_r;
  si.hStdOutput = out_w;
  si.hStdError = options_.merge_error ? out_w : err_w;
  PROCESS_INFORMATION pi{};
  // Because argv[0] is given as the application name, Windows does not search PATH for it.
  BOOL ok = CreateProcessA(argv[0].c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                           nullptr, &si, &pi);
  // The child has its own copies by now. If out_w stayed open here, read_all would never see the
  // end of the output, even after the child had gone.
  CloseHandle(in_r);
  CloseHandle(out_w);
  if (err_w) CloseHandle(err_w);
  in_ = in_w;
  out_ = out_r;
  err_ = err_r;
  // A constructor that throws gets no destructor call, so our pipe ends are closed by hand.
  if (!ok) {
    close_handle(in_);
    close_handle(out_);
    close_handle(err_);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  CloseHandle(pi.hThread);
  process_ = pi.hProcess;
  pid_ = static_cast<int>(pi.dwProcessId);
}

child::~child() {
  // After wait() process_ is null, so this ends only a child that was never waited for.
  if (process_) {
    TerminateProcess(handle(process_), 1);
    WaitForSingleObject(handle(process_), INFINITE);
  }
  close_handle(in_);
  close_handle(out_);
  close_handle(err_);
  close_handle(process_);
}

child_result child::wait(std::optional<std::chrono::milliseconds> limit) {
  child_result r;
  // Each stream on its own thread: a child blocked on a full pipe must not
  // wait for a reader that waits on another.
  std::thread writer([this] {
    const std::string& data = options_.input;
    for (std::size_t at = 0; at < data.size();) {
      DWORD n = 0;
      if (!WriteFile(handle(in_), data.data() + at, static_cast<DWORD>(data.size() - at), &n,
                     nullptr)) {
        break;
      }
      at += n;
    }
    // Closing our end tells the child that its input is complete; this also happens after a failed
    // write.
    close_handle(in_);
  });
  std::thread out_reader([&] { read_all(handle(out_), r.out); });
  std::thread err_reader([&] {
    if (err_) read_all(handle(err_), r.err);
  });
  DWORD ms = limit ? static_cast<DWORD>(limit->count()) : INFINITE;
  if (WaitForSingleObject(handle(process_), ms) == WAIT_TIMEOUT) {
    // Ending the child closes its pipe ends, which the joins below depend on. A child stopped here
    // still reports exited, with code 1.
    TerminateProcess(handle(process_), 1);
    WaitForSingleObject(handle(process_), INFINITE);
  }
  writer.join();
  out_reader.join();
  err_reader.join();
  DWORD code = 0;
  if (GetExitCodeProcess(handle(process_), &code)) {
    r.exited = true;
    r.code = static_cast<int>(code);
  }
  close_handle(process_);
  return r;
}

child_result run_child(const std::vector<std::string>& argv, child_options options) {
  return child(argv, std::move(options)).wait();
}

}  // namespace vz::test
