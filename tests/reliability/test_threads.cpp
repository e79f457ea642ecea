// Sixteen threads at once, through the public interface only (this program
// links the shared library, or the static core where the thread sanitizer
// cannot go into a shared object): each identifies, wraps, reads and
// re-keys a file of its own, writes and checks an identity file, and runs
// channel calls through the fake client. The header key is read for the
// first time under that load. Built with ThreadSanitizer in CI; every
// result is checked here in every build.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "support/child.hpp"
#include "support/fake_vsh.hpp"
#include "vizedururid.h"

namespace {

using vz::test::read_file;
using vz::test::scoped_env;
using vz::test::temp_dir;
using vz::test::write_file;

constexpr int threads = 16;

// The file identifier as md5sum sees the content: the reference the
// library's digest is checked against.
std::string md5sum_ident(const std::string& path, std::size_t size) {
  vz::test::child_result r = vz::test::run_child({"md5sum", path}, {.search_path = true});
  bool ok = r.out.size() >= 32;
  const std::string hex = r.out.substr(0, 32);
  char tail[3];
  std::snprintf(tail, sizeof tail, "%02x", static_cast<unsigned>(size & 0xff));
  return ok ? "F0" + hex + tail : "(md5sum failed)";
}

std::string text(const char* field, std::size_t n) { return std::string(field, strnlen(field, n)); }

struct worker_result {
  std::vector<std::string> faults;  // what went wrong, in words
  void expect(bool ok, const std::string& what) {
    if (!ok) faults.push_back(what);
  }
};

login_record login_of(int i) {
  login_record l{};
  l.userid = 1000 + i;
  std::snprintf(l.username, sizeof l.username, "user%d", i);
  std::snprintf(l.auth_id, sizeof l.auth_id, "a%d", i);
  std::snprintf(l.auth_code, sizeof l.auth_code, "c%d", i);
  return l;
}

TEST(Threads, SixteenAtOnceEachGetsItsOwnCorrectResults) {
  vz::test::channel_env env;
  temp_dir files;
  scoped_env key("QVR_HEADER_KEY", "0011223344556677");

  // Per thread: a plain file to identify, one to wrap, and the fake
  // client's answers to its own commands (chosen by its login tokens).
  std::vector<std::string> plain(threads), doc(threads), want_ident(threads), content(threads);
  for (int i = 0; i < threads; ++i) {
    // Every other file is large enough for the calls' MD5 worker threads.
    const std::size_t base = i % 2 ? (1u << 20) + 300000 : 100000;
    content[i] = vz::test::noise(base + 4096 * i + i, 100 + i);
    plain[i] = files.file("plain" + std::to_string(i));
    doc[i] = files.file("doc" + std::to_string(i));
    write_file(plain[i], content[i]);
    write_file(doc[i], content[i]);
    want_ident[i] = md5sum_ident(plain[i], content[i].size());

    file_record r{};
    std::snprintf(r.filecode, sizeof r.filecode, "R%d", i);
    r.filesize = 0x01000000u * static_cast<unsigned>(i);  // big-endian i
    write_file(env.vsh.dir() + "/reply-a" + std::to_string(i) + "-filewithident",
               vz::test::reply_text(std::string_view(reinterpret_cast<char*>(&r), sizeof r)));
    config_item items[2] = {};
    for (int k = 0; k < 2; ++k) {
      std::snprintf(items[k].itemname, sizeof items[k].itemname, "item%d", k);
      std::snprintf(items[k].itemvalue, sizeof items[k].itemvalue, "v%d-%d", i, k);
    }
    write_file(
        env.vsh.dir() + "/reply-a" + std::to_string(i) + "-config",
        vz::test::reply_text(std::string_view(reinterpret_cast<char*>(items), sizeof items)));
  }
  // The command, in VSH_COMMAND: "<auth_id> <auth_code> query <what> ...".
  env.vsh.script(0, "set -- $VSH_COMMAND; cat \"$FAKE_VSH_DIR/reply-$1-$4\"\n");

  std::vector<worker_result> results(threads);
  std::latch start(threads);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&, i] {
      worker_result& res = results[i];
      start.arrive_and_wait();  // all at once, so the first container calls meet
      const std::string n = std::to_string(i);

      char ident[QVR_IDENT_SIZE] = {};
      res.expect(qvrapi_file_identify(plain[i].c_str(), ident) == 0 && want_ident[i] == ident,
                 "identify " + n + ": " + ident);

      file_record mine{};
      std::snprintf(mine.filecode, sizeof mine.filecode, "DOC-%d", i);
      res.expect(qvrapi_file_writetag(doc[i].c_str(), &mine) == QVR_WRAPPED, "wrap " + n);
      file_record got{};
      res.expect(qvrapi_file_readtag(doc[i].c_str(), &got) == 0 &&
                     text(got.filecode, sizeof got.filecode) == "DOC-" + n &&
                     got.filesize == content[i].size() && want_ident[i] == got.ident,
                 "readtag " + n);
      res.expect(qvrapi_file_writetag(doc[i].c_str(), &mine) == QVR_OK, "re-key " + n);
      char again[QVR_IDENT_SIZE] = {};
      res.expect(qvrapi_file_identify(doc[i].c_str(), again) == 0 && want_ident[i] == again,
                 "identify container " + n);

      const login_record l = login_of(i);
      const std::string password = "pw-" + n;
      res.expect(qvrapi_generate_id(&l, password.c_str()) == 0, "generate_id " + n);
      login_record back{};
      res.expect(qvrapi_login("server.example", "22", l.username, password.c_str(), &back) == 0 &&
                     std::memcmp(&back, &l, sizeof l) == 0,
                 "offline login " + n);
      res.expect(qvrapi_login("server.example", "22", l.username, "wrong", &back) == -1,
                 "wrong password " + n);

      for (int round = 0; round < 4; ++round) {
        file_record rec{};
        res.expect(
            qvrapi_query_file("server.example", "22", &l, want_ident[i].c_str(), &rec) == 0 &&
                text(rec.filecode, sizeof rec.filecode) == "R" + n &&
                rec.filesize == static_cast<unsigned>(i),
            "query_file " + n);
        config_item items[3] = {};
        int count = qvrapi_get_config("server.example", "22", &l, items, 3);
        res.expect(count == 2 && text(items[1].itemvalue, 32) == "v" + n + "-1", "get_config " + n);
      }
    });
  }
  for (auto& t : pool) t.join();

  for (int i = 0; i < threads; ++i) {
    for (const auto& f : results[i].faults) ADD_FAILURE() << f;
  }
  // What each thread wrapped is still its own content.
  for (int i = 0; i < threads; ++i) EXPECT_EQ(read_file(plain[i]), content[i]);
}

}  // namespace
