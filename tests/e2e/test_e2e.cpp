// Every server export of the library against zkqvrctl, run by harness.sh
// either behind a real OpenSSH server (through tools/vsh) or through
// tools/vsh-local. Only the public header and the shared library are used;
// the store is read back through the server's store interface.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "store/store.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"
#include "vizedururid.h"

namespace {

namespace fs = std::filesystem;

// An unset variable and an empty one both give "", so callers need only test for emptiness.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

struct setup {
  std::string mode = env("QVR_E2E_MODE");
  std::string host = env("QVR_E2E_HOST");
  std::string port = env("QVR_E2E_PORT");
  std::string store = env("QVR_E2E_STORE");
  std::string zkqvrctl = env("QVR_E2E_ZKQVRCTL");
  std::string ctl = env("QVR_E2E_CTL");
  // Kept from the first use of the settings, so a test that points CONF_DIR elsewhere can put this
  // value back.
  std::string conf = env("CONF_DIR");
  bool ssh() const { return mode == "ssh"; }
};

// Built once, on first use, and constant afterwards. The pointers from H() and P() therefore stay
// valid for the whole run, and the client threads can call both without a lock.
const setup& the() {
  static const setup s;
  return s;
}

const char* H() { return the().host.c_str(); }
const char* P() { return the().port.c_str(); }

using vz::test::read_file;
using vz::test::temp_dir;

// Runs argv (with these changes to the environment) and gives its output.
std::string run_output(const std::vector<std::string>& argv,
                       const std::vector<std::string>& env = {}) {
  vz::test::child_result r = vz::test::run_child(argv, {.env = env});
  // EXPECT and not ASSERT, since a function that returns a value cannot use ASSERT; after a
  // failure the caller still gets whatever was printed.
  EXPECT_EQ(r.status(), 0) << argv[0] << " " << argv.back() << ": " << r.err;
  return r.out;
}

// The harness's control command line (QVR_E2E_CTL) with one more word.
int control(const std::string& ctl, const std::string& word) {
  // The command line goes through a shell because it may itself consist of several words; `word`
  // is appended unquoted.
  vz::test::child_result r = vz::test::run_child({"/bin/sh", "-c", ctl + " " + word});
  if (r.status() != 0) std::fprintf(stderr, "%s%s", r.out.c_str(), r.err.c_str());
  return r.status();
}

std::vector<nlohmann::json> journal_rows() {
  std::vector<nlohmann::json> rows;
  std::istringstream lines(run_output({the().zkqvrctl, "--store", the().store, "journal"}));
  // One JSON object per line, kept in the order printed; the thumbprint test relies on the newest
  // row being last.
  for (std::string line; std::getline(lines, line);) rows.push_back(nlohmann::json::parse(line));
  return rows;
}

// The time inside a thumbprint. Its 20 raw bytes are the 16 digest bytes
// with the 4 big-endian time bytes put after every fourth digest byte.
std::int64_t thumbprint_time(const char* thumbprint) {
  std::uint32_t t = 0;
  for (int i = 0; i < 4; ++i) {
    unsigned byte = 0;
    // The time bytes are raw bytes 4, 9, 14 and 19, two hex digits each: for i = 0 the offset is 2
    // * 4 = 8, for i = 3 it is 2 * 19 = 38.
    std::sscanf(thumbprint + 2 * (5 * i + 4), "%2x", &byte);
    t = t << 8 | byte;
  }
  // Going through a signed 32-bit value keeps the sign when widening: ffffffff reads as -1, not
  // 4294967295.
  return static_cast<std::int32_t>(t);
}

// Stops at the first NUL or at `width`, so a fixed-width field filled to its last byte is not read
// beyond its end.
std::string field(const char* f, std::size_t width) { return std::string(f, strnlen(f, width)); }

constexpr const char* ann_password = "open sesame 1";
constexpr const char* doc1_ident = "F00123456789abcdef0123456789abcdef00";
constexpr const char* doc2_ident = "F0fedcba9876543210fedcba987654321001";

class Server : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Skipping here skips the whole suite; otherwise each test would run with an empty host, port
    // and store.
    if (the().mode.empty()) GTEST_SKIP() << "not started by tests/e2e/harness.sh";
  }

  login_record login_ann() {
    login_record r{};
    // A failed login is only recorded here, and the caller goes on with whatever is in the record.
    EXPECT_EQ(qvrapi_login(H(), P(), "ann", ann_password, &r), 0);
    return r;
  }
};

TEST_F(Server, OnlineLogin) {
  login_record r{};
  ASSERT_EQ(qvrapi_login(H(), P(), "ann", ann_password, &r), 0);
  EXPECT_EQ(r.userid, 101);
  EXPECT_EQ(field(r.username, 66), "ann");
  // 23 characters in a field of 24 leave the last byte for the terminator; the code below likewise
  // has 9 in 10.
  EXPECT_EQ(field(r.auth_id, 24).size(), 23u);
  EXPECT_EQ(field(r.auth_code, 10).size(), 9u);
  EXPECT_EQ(field(r.clientip, 32), "127.0.0.1");
  login_record again{};
  ASSERT_EQ(qvrapi_login(H(), P(), "ben", "b3n's pass", &again), 0);
  EXPECT_EQ(again.userid, 102);

  login_record untouched{};
  // A wrong password and an unknown user give the same -1, distinct from the -3 that other tests
  // expect when no usable reply comes back.
  EXPECT_EQ(qvrapi_login(H(), P(), "ann", "open sesame 2", &untouched), -1);
  EXPECT_EQ(qvrapi_login(H(), P(), "nobody", ann_password, &untouched), -1);
}

TEST_F(Server, OfflineLoginWithTheServerStopped) {
  login_record online = login_ann();
  const std::string id_file = the().conf + "/id-ann";
  // The identity file must be made while the online record is at hand, before the server stops;
  // the later login has nothing else to answer from.
  ASSERT_EQ(qvrapi_generate_id(&online, ann_password), 0);
  // Runs on every way out, including an ASSERT that returns early, so the tests that follow find
  // the server up and the identity file gone.
  struct cleanup {
    std::string id_file, ctl;
    bool stopped = false;
    ~cleanup() {
      std::remove(id_file.c_str());
      if (stopped && control(ctl, "start") != 0) {
        ADD_FAILURE() << "the server did not come back";
      }
    }
  } guard{id_file, the().ctl};
  ASSERT_EQ(control(the().ctl, "stop"), 0);
  // Set only after the stop succeeded, so the guard does not start a server that was never
  // stopped.
  guard.stopped = true;

  // The server is really gone: an online call fails.
  device_record devs[4];
  EXPECT_EQ(qvrapi_list_devices(H(), P(), &online, devs, 4), -3);
  login_record offline{};
  ASSERT_EQ(qvrapi_login(H(), P(), "ann", ann_password, &offline), 0);
  // The whole record is compared, session tokens included: the offline login must give back
  // exactly what the online one received.
  EXPECT_EQ(std::memcmp(&offline, &online, sizeof offline), 0);
  EXPECT_EQ(qvrapi_login(H(), P(), "ann", "wrong", &offline), -1);
}

TEST_F(Server, QueryFile) {
  login_record l = login_ann();
  file_record r{};
  ASSERT_EQ(qvrapi_query_file(H(), P(), &l, doc1_ident, &r), 0);
  EXPECT_EQ(field(r.filecode, 20), "DOC-1");
  EXPECT_EQ(r.copyno, 3);
  EXPECT_EQ(r.filesize, 4096u);
  EXPECT_EQ(r.aux_value, 77);
  EXPECT_EQ(field(r.ident, 40), doc1_ident);
  EXPECT_EQ(r.data1[0], 0xc0);
  EXPECT_EQ(r.data1[2], 0xee);
  EXPECT_EQ(r.data2[1], 0xff);

  file_record unknown;
  // The pattern makes any write visible, even one of zeros. An unknown identifier returns 0 just
  // as a found one does, so callers have to look at the record itself, for example at its
  // filecode.
  std::memset(&unknown, 0xab, sizeof unknown);
  file_record before = unknown;
  EXPECT_EQ(qvrapi_query_file(H(), P(), &l, "F0000000000000000000000000000000beef", &unknown), 0);
  EXPECT_EQ(std::memcmp(&unknown, &before, sizeof unknown), 0);
}

TEST_F(Server, ListFilesOfDirectoriesWithAwkwardNames) {
  login_record l = login_ann();
  file_record recs[4];
  // A shell that saw this name unquoted would expand $HOME, split at the semicolon and run `id`;
  // the one match shows that the name arrived literally.
  ASSERT_EQ(qvrapi_list_files(H(), P(), &l, "/srv/docs/$HOME;`id` dir", recs, 4), 1);
  EXPECT_EQ(field(recs[0].filecode, 20), "DOC-2");
  EXPECT_EQ(recs[0].copyno, 1);
  EXPECT_EQ(recs[0].filesize, 10u);
  ASSERT_EQ(qvrapi_list_files(H(), P(), &l, "/srv/docs/", recs, 4), 2);
  EXPECT_EQ(field(recs[0].filecode, 20), "DOC-3");  // b.txt before "report one.txt"
  EXPECT_EQ(field(recs[1].filecode, 20), "DOC-1");
  // The directory holds two documents but the array has room for one, so the count returned is
  // what was stored. The name also works without its trailing slash.
  EXPECT_EQ(qvrapi_list_files(H(), P(), &l, "/srv/docs", recs, 1), 1);
  EXPECT_EQ(qvrapi_list_files(H(), P(), &l, "/srv/none", recs, 4), 0);
}

TEST_F(Server, QueryDevice) {
  // The call allocates the list and the caller releases it with free().
  file_record* list = nullptr;
  ASSERT_EQ(qvrapi_query_device(H(), P(), "usb stick 1", &list), 2);
  ASSERT_NE(list, nullptr);
  // The list keeps the server's byte order.
  EXPECT_EQ(field(list[0].filecode, 20), "DOC-2");
  // In network order a copy number of 3 is the bytes 00 00 00 03, which a little-endian machine
  // reads as 50331648 until ntohl turns it back.
  EXPECT_EQ(ntohl(static_cast<std::uint32_t>(list[1].copyno)), 3u);
  std::free(list);
  // Any non-null value would do: it shows that an empty result sets the pointer to null instead of
  // leaving it alone. It must not be freed.
  list = reinterpret_cast<file_record*>(&list);  // must be reset
  EXPECT_EQ(qvrapi_query_device(H(), P(), "no such device", &list), 0);
  EXPECT_EQ(list, nullptr);
}

TEST_F(Server, ListAndWipeDevices) {
  login_record l = login_ann();
  device_record devs[8];
  // The devices come sorted by name in byte order, so the capital in "C:" puts it before the
  // lower-case names.
  ASSERT_EQ(qvrapi_list_devices(H(), P(), &l, devs, 8), 3);
  EXPECT_EQ(field(devs[0].devname, 72), "C:");
  EXPECT_EQ(devs[0].dev_value, 12);
  EXPECT_EQ(field(devs[1].devname, 72), "sd;card");
  EXPECT_EQ(devs[1].dev_value, -13);
  EXPECT_EQ(field(devs[2].devname, 72), "usb stick 1");
  EXPECT_EQ(devs[2].dev_value, 11);

  device_record wipe[2]{};
  std::strcpy(wipe[0].devname, "usb stick 1");
  std::strcpy(wipe[1].devname, "sd;card");
  struct step {
    int action;
    std::int32_t states[2];
  };
  // Action 1 requests a wipe (state 1), action 2 moves it one stage on (1 to 2, then 2 to 3), and
  // action 3 cancels it (state 4). The first three steps cancel a wipe in progress; the last four
  // request again, run to state 3 and show that a finished wipe stays 3 when cancelled. The order
  // matters, as each step starts from the state the previous one left.
  const step steps[] = {{1, {1, 1}}, {2, {2, 2}}, {3, {4, 4}}, {1, {1, 1}},
                        {2, {2, 2}}, {2, {3, 3}}, {3, {3, 3}}};
  for (const auto& st : steps) {
    // Set again before each call, so every step sends the same arguments whatever the previous
    // reply left in the records.
    wipe[0].wipe_arg = 5;
    wipe[1].wipe_arg = -1;
    ASSERT_EQ(qvrapi_wipe_devices(H(), P(), &l, st.action, wipe, 2), 2) << st.action;
    EXPECT_EQ(field(wipe[0].devname, 72), "usb stick 1");
    EXPECT_EQ(wipe[0].wipe_state, st.states[0]) << st.action;
    EXPECT_EQ(wipe[1].wipe_state, st.states[1]) << st.action;
  }
  // An action outside 1 to 3 is an error, while an empty list is a valid request that handles 0
  // devices.
  EXPECT_EQ(qvrapi_wipe_devices(H(), P(), &l, 4, wipe, 2), -1);
  EXPECT_EQ(qvrapi_wipe_devices(H(), P(), &l, 2, wipe, 0), 0);
  auto s = zkq::open_store(the().store);
  zkq::transaction t(*s, zkq::txn_mode::read);
  // Read from the store itself, to show that a negative argument survives the trip and that the
  // last cancel did not undo the finished wipe.
  EXPECT_EQ(s->find_device("sd;card")->wipe_arg, -1);
  EXPECT_EQ(s->find_device("usb stick 1")->wipe_state, zkq::wipe_done);
  t.commit();
}

TEST_F(Server, WipeFileKeepsThePathAsSent) {
  login_record l = login_ann();
  const char* paths[] = {"/home/u/we ird $PATH;`id` 'x'.txt", "C:\\Users\\u\\a b;c.doc"};
  std::int64_t last = 0;
  for (const char* path : paths) {
    int n = qvrapi_wipe_file(H(), P(), &l, path);
    // The return value is the new row's id. Starting from 0, this demands a positive id first and
    // a larger one second.
    EXPECT_GT(n, last) << path;
    last = n;
  }
  auto s = zkq::open_store(the().store);
  zkq::transaction t(*s, zkq::txn_mode::read);
  auto wipes = s->file_wipes();
  t.commit();
  ASSERT_GE(wipes.size(), 2u);
  // Earlier wipes may be in the store, so only the last two rows are compared; the size check
  // above keeps the subtraction from wrapping below zero.
  EXPECT_EQ(wipes[wipes.size() - 2].path, paths[0]);
  EXPECT_EQ(wipes.back().path, paths[1]);
  EXPECT_EQ(wipes.back().id, last);
  EXPECT_EQ(wipes.back().userid, 101);
}

TEST_F(Server, ThumbprintAndItsJournalRow) {
  login_record l = login_ann();
  file_record r{};
  ASSERT_EQ(qvrapi_query_file(H(), P(), &l, doc1_ident, &r), 0);
  char print[41];
  // The clock is read on both sides of the call, so the time inside the thumbprint must lie
  // between the two readings, ends included.
  const std::time_t before = std::time(nullptr);
  int n = qvrapi_operation_thumbprint(H(), P(), &l, &r, 6, print);
  const std::time_t after = std::time(nullptr);
  ASSERT_GT(n, 0);
  ASSERT_EQ(std::strlen(print), 40u);
  const std::int64_t when = thumbprint_time(print);
  EXPECT_GE(when, before);
  EXPECT_LE(when, after);

  auto rows = journal_rows();
  ASSERT_FALSE(rows.empty());
  // This is the row just made only as long as nothing else writes to the journal in between.
  const auto& row = rows.back();
  EXPECT_EQ(row["id"], n);
  EXPECT_EQ(row["thumbprint"], print);
  EXPECT_EQ(row["userid"], 101);
  EXPECT_EQ(row["clientip"], "127.0.0.1");
  EXPECT_EQ(row["filecode"], "DOC-1");
  EXPECT_EQ(row["copyno"], 3);
  EXPECT_EQ(row["ident"], doc1_ident);
  EXPECT_EQ(row["operation"], 6);
  // The row's time is the server's; here both clocks are one.
  EXPECT_LE(std::abs(row["timestamp"].get<std::int64_t>() - when), 5);

  // Someone else's row is refused by the server: the library gets no reply.
  login_record other = l;
  // The tokens still belong to user 101, so the claimed user no longer matches the session.
  other.userid = 102;
  char untouched[41] = "unchanged";
  EXPECT_EQ(qvrapi_operation_thumbprint(H(), P(), &other, &r, 6, untouched), -3);
  EXPECT_STREQ(untouched, "unchanged");
  // The refused call must not have left a row behind.
  EXPECT_EQ(journal_rows().size(), rows.size());
}

TEST_F(Server, SetThenGetConfiguration) {
  login_record l = login_ann();
  config_item items[2]{};
  std::strcpy(items[0].itemname, "retention");
  std::strcpy(items[0].itemvalue, "31");
  std::strcpy(items[1].itemname, "colour; drop");
  std::strcpy(items[1].itemvalue, "blue $green `x`");
  EXPECT_EQ(qvrapi_set_config(H(), P(), &l, items, 2), 2);
  EXPECT_EQ(qvrapi_set_config(H(), P(), &l, items, 0), 0);

  config_item got[8]{};
  // Two items were set and "mode" was already in the store, which makes three, returned in order
  // of name.
  ASSERT_EQ(qvrapi_get_config(H(), P(), &l, got, 8), 3);
  EXPECT_EQ(field(got[0].itemname, 32), "colour; drop");
  EXPECT_EQ(field(got[0].itemvalue, 32), "blue $green `x`");
  EXPECT_EQ(field(got[1].itemname, 32), "mode");
  EXPECT_EQ(field(got[1].itemvalue, 32), "strict");
  EXPECT_EQ(field(got[2].itemname, 32), "retention");
  EXPECT_EQ(field(got[2].itemvalue, 32), "31");
}

std::set<std::string> report_files() {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(the().store + "/reports")) {
    names.insert(e.path().filename().string());
  }
  return names;
}

TEST_F(Server, DownloadReportOfSeveralPieces) {
  login_record l = login_ann();
  temp_dir dir;
  const std::string local = dir.path() + "/documents report.csv";
  const auto before = report_files();
  // The download has the server make a report file, fetches it and removes it, so the folder's
  // listing must be the same before and after. That holds only while no other report is being
  // made.
  ASSERT_EQ(qvrapi_download_report(H(), P(), &l, "documents", local.c_str()), 0);
  EXPECT_EQ(report_files(), before);  // the server's copy is gone

  // The same report again, straight from the server program, kept this time.
  std::string tokens = field(l.auth_id, 24) + " " + field(l.auth_code, 10);
  // Under SSH the server program finds the client's command in this variable; setting it by hand
  // runs the same request without the download's final removal.
  std::string reply = run_output({the().zkqvrctl, "--store", the().store, "serve"},
                                 {"SSH_ORIGINAL_COMMAND=" + tokens + " query report documents"});
  std::set<std::string> made;
  for (const auto& n : report_files()) {
    // The reply is not parsed: the new file is the one name absent from the earlier listing.
    if (!before.count(n)) made.insert(n);
  }
  ASSERT_EQ(made.size(), 1u) << reply;
  const std::string server_copy = the().store + "/reports/" + *made.begin();
  const std::string expected = read_file(server_copy);
  fs::remove(server_copy);
  const std::string got = read_file(local);
  EXPECT_GT(got.size(), 65536u);  // two pieces and the empty one
  // Compared as a condition, so that a mismatch prints the two sizes and not two whole reports.
  EXPECT_TRUE(got == expected) << got.size() << " bytes vs " << expected.size();
  EXPECT_NE(got.find("/srv/docs/$HOME;`id` dir/x y.txt,usb stick 1,DOC-2,1,10,"),
            std::string::npos);
}

TEST_F(Server, ExpiredAndUnknownTokensAreRefused) {
  auto s = zkq::open_store(the().store);
  // Each change commits in its own write transaction, so the server sees it at the next request.
  auto set_lifetime = [&](const char* v) {
    zkq::transaction t(*s, zkq::txn_mode::write);
    s->set_setting("session_lifetime", v);
    t.commit();
  };
  set_lifetime("0");  // sessions made now expire at once
  login_record l{};
  // The result is checked only after the normal lifetime is restored; an ASSERT in between would
  // return early and leave every later session expiring at once.
  int rc = qvrapi_login(H(), P(), "ben", "b3n's pass", &l);
  set_lifetime("28800");
  ASSERT_EQ(rc, 0);
  file_record r{};
  EXPECT_EQ(qvrapi_query_file(H(), P(), &l, doc1_ident, &r), -3);
  device_record devs[4];
  EXPECT_EQ(qvrapi_list_devices(H(), P(), &l, devs, 4), -3);

  login_record forged = login_ann();
  // The replacement always differs from the original: 'A' becomes 'B' and anything else becomes
  // 'A'. The code keeps its length, so only its value is wrong.
  forged.auth_code[0] = forged.auth_code[0] == 'A' ? 'B' : 'A';
  EXPECT_EQ(qvrapi_query_file(H(), P(), &forged, doc1_ident, &r), -3);
  login_record good = login_ann();
  EXPECT_EQ(qvrapi_query_file(H(), P(), &good, doc1_ident, &r), 0);
}

TEST_F(Server, AServerWithAnUnknownHostKeyIsRefused) {
  if (!the().ssh()) GTEST_SKIP() << "vsh-local has no host keys to check";
  temp_dir conf;
  const std::string key = "/id_qvrs-" + the().host;
  // The real key pair is copied, which leaves known_hosts as the only reason for a refusal.
  fs::copy_file(the().conf + key, conf.path() + key);
  fs::copy_file(the().conf + key + ".pub", conf.path() + key + ".pub");
  ::chmod((conf.path() + key).c_str(), 0600);
  // The bracketed "[host]:port" is how known_hosts names a server on a port other than 22. This
  // entry gives a different key for it, so the two rounds cover an unknown host and a changed key.
  const std::string other_key =
      "[" + the().host + "]:" + the().port +
      " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBMtvQmb6zGvc2fRT3d3N7cUmQKsdj4ZsKzd5c1qhYhq\n";
  for (const std::string& known : {std::string(), other_key}) {
    std::ofstream(conf.path() + "/known_hosts") << known;
    ::setenv("CONF_DIR", conf.path().c_str(), 1);
    login_record l{};
    // The result is held until CONF_DIR is put back, so the checks and the later tests run with
    // the harness's folder.
    int rc = qvrapi_login(H(), P(), "ann", ann_password, &l);
    ::setenv("CONF_DIR", the().conf.c_str(), 1);
    EXPECT_EQ(rc, -3);
    EXPECT_EQ(read_file(conf.path() + "/known_hosts"), known);  // nothing was added
  }
}

TEST_F(Server, ConsecutiveRequestsShareOneConnection) {
  if (!the().ssh()) GTEST_SKIP() << "vsh-local makes no connections";
  (void)login_ann();
  bool socket = false;
  for (const auto& e : fs::directory_iterator(the().conf + "/.vsh-control")) {
    // The login has already returned, so a socket still present means its connection was left open
    // for the next request.
    socket = socket || fs::is_socket(e.status());
  }
  EXPECT_TRUE(socket);
  struct stat st {};
  ASSERT_EQ(::stat((the().conf + "/.vsh-control").c_str(), &st), 0);
  // Only the owner may enter the folder, which keeps other users away from the socket of an
  // authenticated connection.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Server, AWrappedDocumentIsFoundThroughItsIdentifier) {
  temp_dir dir;
  const std::string doc = dir.path() + "/contract draft.txt";
  // 5000 letters plus the 8 bytes of "the end\n" give the 5008 registered below as the file size.
  std::ofstream(doc) << std::string(5000, 'q') << "the end\n";
  char ident[37];
  ASSERT_EQ(qvrapi_file_identify(doc.c_str(), ident), 0);

  // Registering it on the server.
  const std::string seed = dir.path() + "/register.json";
  // The path goes into the JSON without escaping, so it must contain no quotes or backslashes.
  std::ofstream(seed) << R"({"documents": [{"path": ")" << doc
                      << R"(", "filecode": "DRAFT-9", "copyno": 4, "filesize": 5008, "ident": ")"
                      << ident << R"("}]})";
  (void)run_output({the().zkqvrctl, "--store", the().store, "seed", seed});

  login_record l = login_ann();
  file_record r{};
  ASSERT_EQ(qvrapi_query_file(H(), P(), &l, ident, &r), 0);
  ASSERT_EQ(field(r.filecode, 20), "DRAFT-9");
  ASSERT_EQ(qvrapi_file_writetag(doc.c_str(), &r), 1);

  file_record tag{};
  ASSERT_EQ(qvrapi_file_readtag(doc.c_str(), &tag), 0);
  EXPECT_EQ(field(tag.ident, 40), ident);
  char again[37];
  // Writing the tag changes the file but must not change its identifier, or a tagged document
  // could no longer be found on the server.
  ASSERT_EQ(qvrapi_file_identify(doc.c_str(), again), 0);
  EXPECT_STREQ(again, ident);
  file_record found{};
  // The lookup uses only what was read back from the document, as someone who received just the
  // file would have to.
  ASSERT_EQ(qvrapi_query_file(H(), P(), &l, tag.ident, &found), 0);
  EXPECT_EQ(field(found.filecode, 20), "DRAFT-9");
  EXPECT_EQ(found.copyno, 4);
  file_record listed[2];
  EXPECT_EQ(qvrapi_list_files(H(), P(), &l, dir.path().c_str(), listed, 2), 1);
}

TEST_F(Server, SixteenClientsAtOnce) {
  constexpr int clients = 16;
  const char* users[][2] = {
      {"ann", ann_password}, {"ben", "b3n's pass"}, {"cat", "cat pass"}, {"dan", "dan pass"}};
  const std::size_t rows_before = journal_rows().size();
  temp_dir dir;
  // Sized before the threads start, so each one writes only its own slot and no lock is needed.
  // The main thread reads them after the joins.
  std::vector<std::string> failures(clients);
  std::vector<std::thread> pool;
  for (int i = 0; i < clients; ++i) {
    // `i` is captured by value because the loop goes on changing it while the threads run.
    pool.emplace_back([&, i] {
      auto fail = [&](const std::string& what, int rc) {
        if (failures[i].empty()) failures[i] = what + " returned " + std::to_string(rc);
      };
      login_record l{};
      int rc = qvrapi_login(H(), P(), users[i % 4][0], users[i % 4][1], &l);
      if (rc != 0) return fail("login", rc);
      file_record r{};
      rc = qvrapi_query_file(H(), P(), &l, doc2_ident, &r);
      // The filecode is checked too, since an unknown identifier also returns 0.
      if (rc != 0 || field(r.filecode, 20) != "DOC-2") return fail("query_file", rc);
      for (int k = 0; k < 2; ++k) {
        char print[41];
        rc = qvrapi_operation_thumbprint(H(), P(), &l, &r, 100 + i, print);
        if (rc <= 0) return fail("operation_thumbprint", rc);
      }
      const std::string local = dir.path() + "/devices-" + std::to_string(i) + ".csv";
      rc = qvrapi_download_report(H(), P(), &l, "devices", local.c_str());
      if (rc != 0) return fail("download_report", rc);
      if (!read_file(local).starts_with("devname,dev_value,wipe_state,wipe_arg\r\n")) {
        return fail("download_report content", rc);
      }
    });
  }
  for (auto& t : pool) t.join();
  for (int i = 0; i < clients; ++i) EXPECT_EQ(failures[i], "") << "client " << i;
  // Two thumbprints from each of 16 clients must add exactly 32 rows: fewer means a lost write,
  // more a repeated one.
  EXPECT_EQ(journal_rows().size(), rows_before + 2 * clients);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: the library reads these at each call.
  ::setenv("QVR_TRACE", "off", 1);
  ::setenv("QVR_HEADER_KEY", "0123456789abcdef", 1);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
