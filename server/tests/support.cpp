#include "tests/support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace zkq::test {

scratch_dir::scratch_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zkq-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

scratch_dir::~scratch_dir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::optional<std::vector<std::uint8_t>> decode_reply(std::string_view text) {
  constexpr std::string_view head = "response from zkqvrctl(";
  if (!text.starts_with(head)) return std::nullopt;
  text.remove_prefix(head.size());
  std::size_t close = text.find(")\n");
  if (close == 0 || close == std::string_view::npos) return std::nullopt;
  std::size_t declared = 0;
  for (char c : text.substr(0, close)) {
    if (c < '0' || c > '9') return std::nullopt;
    declared = declared * 10 + static_cast<std::size_t>(c - '0');
  }
  text.remove_prefix(close + 2);
  if (!text.ends_with("\n.\n")) return std::nullopt;
  text.remove_suffix(3);
  std::vector<std::uint8_t> out;
  if (declared == 0) return text.empty() ? std::optional(out) : std::nullopt;
  std::vector<std::string_view> lines;
  for (std::size_t at = 0;;) {
    std::size_t lf = text.find('\n', at);
    lines.push_back(text.substr(at, lf == std::string_view::npos ? lf : lf - at));
    if (lf == std::string_view::npos) break;
    at = lf + 1;
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    bool last = i + 1 == lines.size();
    if (l.empty() || l.size() % 4 != 0 || l.size() > 64 || (!last && l.size() != 64)) {
      return std::nullopt;
    }
    std::vector<unsigned char> buf(l.size() / 4 * 3);
    int n = EVP_DecodeBlock(buf.data(), reinterpret_cast<const unsigned char*>(l.data()),
                            static_cast<int>(l.size()));
    if (n < 0) return std::nullopt;
    std::size_t pad = l.ends_with("==") ? 2 : l.ends_with("=") ? 1 : 0;
    if (pad != 0 && !last) return std::nullopt;
    out.insert(out.end(), buf.begin(), buf.begin() + (n - static_cast<int>(pad)));
  }
  if (out.size() != declared) return std::nullopt;
  return out;
}

std::string backend_name(const testing::TestParamInfo<backend>& info) { return info.param.name; }

run_result run_zkqvrctl(const std::vector<std::string>& args, const std::vector<std::string>& env,
                        std::string_view input) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& o : env) {
      replaced = replaced || std::string_view(o).substr(0, o.find('=')) == name;
    }
    if (!replaced) envs.emplace_back(entry);
  }
  for (const auto& o : env) {
    if (o.find('=') != std::string::npos) envs.push_back(o);
  }
  std::vector<std::string> argv_s = {ZKQVRCTL};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ::signal(SIGPIPE, SIG_IGN);
  std::size_t written = 0;
  if (input.empty()) {
    ::close(in[1]);
    in[1] = -1;
  }
  run_result r;
  struct pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
  int open_reads = 2;
  while (open_reads > 0) {
    if (::poll(fds, in[1] >= 0 ? 3 : 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP))) {
        char buf[4096];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
        } else {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open_reads;
        }
      }
    }
    if (in[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n <= 0 || written == input.size()) {
        ::close(in[1]);
        in[1] = -1;
      }
    }
  }
  if (in[1] >= 0) ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace zkq::test
