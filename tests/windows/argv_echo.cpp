// Stand-in client for the Windows tests: reports how its command line was
// split, so a test sees exactly the arguments a real client would get.
// Standard output: each argument (argv[0] first) followed by a NUL, as the C
// runtime split them; then a byte 1; then the same from CommandLineToArgvW.
// ARGV_ECHO_LOG names a file that gets the C runtime's split too (a client
// whose output is not seen, such as ssh.exe behind vsh.exe). ARGV_ECHO_ERR
// is printed on standard error, ARGV_ECHO_EXIT is the exit code.
// ARGV_ECHO_CONFIG names a file that gets a copy of the file after "-F"
// (vsh's private configuration, which is gone once the client has ended).
#include <windows.h>
// After windows.h, which it needs.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string narrow(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_ACP, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, w, -1, s.data(), n, nullptr, nullptr);
  s.resize(static_cast<std::size_t>(n - 1));
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::string crt;
  for (int i = 0; i < argc; ++i) {
    crt += argv[i];
    crt += '\0';
  }
  std::string split = crt + '\1';
  int wargc = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
  for (int i = 0; wargv != nullptr && i < wargc; ++i) {
    split += narrow(wargv[i]);
    split += '\0';
  }
  LocalFree(wargv);

  if (const char* log = std::getenv("ARGV_ECHO_LOG")) {
    if (FILE* f = std::fopen(log, "wb")) {
      std::fwrite(crt.data(), 1, crt.size(), f);
      std::fclose(f);
    }
  }
  if (const char* copy = std::getenv("ARGV_ECHO_CONFIG")) {
    for (int i = 1; i + 1 < argc; ++i) {
      if (std::string(argv[i]) != "-F") continue;
      std::string text;
      if (FILE* in = std::fopen(argv[i + 1], "rb")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) text.append(buf, n);
        std::fclose(in);
      }
      if (FILE* out = std::fopen(copy, "wb")) {
        std::fwrite(text.data(), 1, text.size(), out);
        std::fclose(out);
      }
    }
  }
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::fwrite(split.data(), 1, split.size(), stdout);
  std::fflush(stdout);
  if (const char* err = std::getenv("ARGV_ECHO_ERR")) std::fputs(err, stderr);
  const char* code = std::getenv("ARGV_ECHO_EXIT");
  return code ? std::atoi(code) : 0;
}
