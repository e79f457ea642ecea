// Reports what a child process was given, on one line of standard output:
//   in=<pipe|other> out=<pipe|other> shared=<yes|no> leak=<yes|no>
//   console_window=<yes|no> show=<hidden|other> reserved2=<0|n>
// leak: whether the handle value in PROBE_LEAK is open in this process on
// the file PROBE_LEAK_PATH (a handle the parent made inheritable but did not
// mean to pass on; the same value may well name another handle here).
#include <windows.h>
// After windows.h, which they need.
#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

int main() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  bool leak = false;
  const char* value = std::getenv("PROBE_LEAK");
  const char* path = std::getenv("PROBE_LEAK_PATH");
  if (value != nullptr && path != nullptr) {
    HANDLE h =
        reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::strtoull(value, nullptr, 10)));
    HANDLE mine = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    BY_HANDLE_FILE_INFORMATION a{}, b{};
    leak = mine != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h, &a) &&
           GetFileInformationByHandle(mine, &b) &&
           a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
    if (mine != INVALID_HANDLE_VALUE) CloseHandle(mine);
  }
  STARTUPINFOA si{};
  si.cb = sizeof si;
  GetStartupInfoA(&si);
  bool hidden = (si.dwFlags & STARTF_USESHOWWINDOW) && si.wShowWindow == SW_HIDE;
  _setmode(_fileno(stdout), _O_BINARY);
  std::printf("in=%s out=%s shared=%s leak=%s console_window=%s show=%s reserved2=%u\n",
              GetFileType(in) == FILE_TYPE_PIPE ? "pipe" : "other",
              GetFileType(out) == FILE_TYPE_PIPE ? "pipe" : "other", out == err ? "yes" : "no",
              leak ? "yes" : "no", GetConsoleWindow() != nullptr ? "yes" : "no",
              hidden ? "hidden" : "other", static_cast<unsigned>(si.cbReserved2));
  return 0;
}
