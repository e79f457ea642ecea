/*
 * Encodes and decodes the packets of a fake multiplexing master and makes its socket. A packet is
 * a big-endian length and a body, which put_u32 and put_string build and u32_at and get_string
 * take apart. The caller keeps the connection and the read offset, and owns the descriptors
 * returned here.
 */
#include "support/mux_master.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include "support/child.hpp"

namespace vz::test::mux {

void put_u32(std::string& b, std::uint32_t v) {
  std::uint32_t n = htonl(v);
  b.append(reinterpret_cast<const char*>(&n), 4);
}

void put_string(std::string& b, std::string_view s) {
  put_u32(b, static_cast<std::uint32_t>(s.size()));
  b += s;
}

std::uint32_t u32_at(std::string_view b, std::size_t at) {
  std::uint32_t n = 0;
  if (b.size() >= at + 4) std::memcpy(&n, b.data() + at, 4);
  return ntohl(n);
}

// A length beyond the end yields what is left, yet `at` moves by the stated length, so later reads
// find nothing; with fewer than four bytes left `at` stays put.
std::string get_string(std::string_view b, std::size_t& at) {
  if (b.size() < at + 4) return {};
  const std::uint32_t n = u32_at(b, at);
  at += 4;
  std::string s(b.substr(at, n));
  at += n;
  return s;
}

bool send_packet(int c, std::string_view body) {
  std::string b;
  put_u32(b, static_cast<std::uint32_t>(body.size()));
  b += body;
  // MSG_NOSIGNAL makes a client that hung up a false result instead of a SIGPIPE, which would end
  // the test program.
  return ::send(c, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
}

bool send_packet(int c, std::initializer_list<std::uint32_t> words) {
  std::string body;
  for (std::uint32_t w : words) put_u32(body, w);
  return send_packet(c, body);
}

bool read_packet(int c, std::string& body) {
  std::uint32_t n = 0;
  if (::recv(c, &n, 4, MSG_WAITALL) != 4) return false;
  n = ntohl(n);
  // The body of a refused packet stays unread, so no further packet can be read from this
  // connection.
  if (n > 65536) return false;
  body.assign(n, '\0');
  return n == 0 || ::recv(c, body.data(), n, MSG_WAITALL) == static_cast<ssize_t>(n);
}

int receive_fd(int c) {
  char byte;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (::recvmsg(c, &msg, 0) != 1) return -1;
  cmsghdr* h = CMSG_FIRSTHDR(&msg);
  if (h == nullptr || h->cmsg_type != SCM_RIGHTS) return -1;
  int fd;
  std::memcpy(&fd, CMSG_DATA(h), sizeof fd);
  return fd;
}

int bind_socket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  // Fails if anything already exists at the path, even a socket file left by an ended process.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string control_name(const std::string& ssh, const std::string& port,
                         const std::string& destination) {
  // ssh -G prints the options it would use and connects nowhere.
  const child_result r =
      run_child({ssh, "-G", "-F", "/dev/null", "-o", "ControlPath=/%C", "-p", port, destination},
                {.search_path = true});
  // The slash given in ControlPath marks where the name starts: "controlpath /ab12" gives "ab12".
  std::istringstream in(r.out);
  constexpr std::string_view key = "controlpath /";
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return line.substr(key.size());
  }
  return {};
}

}  // namespace vz::test::mux
