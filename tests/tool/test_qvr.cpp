// The qvr tool as its users meet it: exit statuses, output for people and
// for scripts, passwords, the settings file, messages in words, and the
// server commands over the scripted fake SSH client.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "api_server/server_test.hpp"
#include "support/child.hpp"
#include "support/fake_vsh.hpp"
#include "tool/qvr_runner.hpp"

namespace vz::test {
namespace {

namespace fs = std::filesystem;

// What the server sends for a login: the record with userid big-endian.
std::string wire_login(const login_record& rec) {
  // The record's bytes are taken as they lie in memory, then the first four are overwritten with
  // the big-endian userid. That relies on userid being the first field and four bytes long; the
  // other fields go out unchanged.
  std::string s = bytes_of(&rec, sizeof rec);
  std::string id;
  put_be32(id, static_cast<std::uint32_t>(rec.userid));
  s.replace(0, 4, id);
  return s;
}

// NAME=VALUE with both as long as a configuration item allows.
std::string assignment(int i) {
  // For i = 7 the name starts as "setting_7", nine characters, and is filled with 22 letters n to
  // 31. The digits stay in front of the padding, so different numbers give different names. With
  // "=" and 31 letters v the whole argument is 63 characters long.
  std::string name = "setting_" + std::to_string(i);
  name.resize(31, 'n');
  return name + "=" + std::string(31, 'v');
}

// The pattern is a regular expression that must match a whole line, from a line start to a line
// end. Characters such as parentheses in the expected text have to be escaped by the caller, as
// the data1 check does.
bool has_line(const std::string& text, const std::string& pattern) {
  return std::regex_search(text, std::regex("(^|\n)" + pattern + "(\n|$)"));
}

// Each test gets its own fake client, folders and environment. Members are built in the order they
// are declared and destroyed in reverse, so the folders must stand above the scoped_env members
// that take their paths; moving one of those up would read a folder that is not yet constructed.
class Qvr : public ::testing::Test {
 protected:
  fake_vsh vsh;
  temp_dir conf;
  temp_dir work;
  temp_dir tmp;  // the tool's own temporary files go here
  scoped_env tmpdir{"TMPDIR", tmp.path().c_str()};
  // The settings file qvr.conf and the identity files (id-alice) are both looked for in this
  // folder, which is why tests add, read and remove them through conf.
  scoped_env conf_dir{"CONF_DIR", conf.path().c_str()};
  scoped_env profile{"USERPROFILE", nullptr};
  scoped_env key{"QVR_HEADER_KEY", "0123456789abcdef"};
  scoped_env trace{"QVR_TRACE", nullptr};  // the tool silences it itself
  // AnInterruptedCallLeavesNoProcessAndNoFile depends on this value: it expects the tool to be
  // gone within 20 seconds, well before a timeout of 30 could end the call by itself.
  scoped_env timeout{"QVR_TIMEOUT", "30"};
  // The user whose session the tests carry: its tokens appear as "AID7 CODE9" in front of the
  // commands sent, and its userid as 42.
  login_record login = make_login();

  Qvr() {
    // With host, port and user in the settings, a test can leave them off the command line. Tests
    // about missing or changed settings remove or rewrite this file first.
    write_file(conf.file("qvr.conf"), "host = srv.example\nport = 2222\nuser = alice\n");
    // Number 0 answers any call that has no reply of its own, here with an empty one. Replies
    // numbered from 1 belong to the first, second and later calls.
    vsh.reply(0, reply_text(""));
  }

  // A first login that writes the identity file; later commands log in from
  // it. The fake client's count starts again afterwards.
  void log_in_once() {
    // The login is the fake client's first call, so its record is set as reply 1. The tool stores
    // what it needs in the identity file, and later commands take their tokens from there.
    vsh.reply(1, reply_text(wire_login(login)));
    qvr_run r = run_qvr({"login", "alice", "--write-identity", "--password-stdin"}, "pw\n");
    ASSERT_EQ(r.status, 0) << r.err;
    // Without this the next command would be call 2, and tests that set reply 1 after logging in
    // would never see it used. The login's own reply is removed as well, or a test that sets no
    // reply 1 would be handed a login record.
    fs::remove(vsh.dir() + "/count");
    fs::remove(vsh.dir() + "/out.1.1");
  }

  // The password is the one log_in_once used, so it opens the identity file offline and adds no
  // call to the fake client's count. Tests can therefore number their replies by the commands they
  // run.
  qvr_run server(const std::vector<std::string>& args) {
    std::vector<std::string> all = args;
    all.push_back("--password-stdin");
    return run_qvr(all, "pw\n");
  }

  // Returns the full path, which is what goes on the command line and what the tool's messages are
  // compared with.
  std::string doc(const std::string& name, std::string_view content) {
    write_file(work.file(name), content);
    return work.file(name);
  }
};

// Help ends with 0 and a wrong command line with 2; failures of the work itself, in the tests
// further down, end with 1. The cases cover a missing argument, an unknown word, a port out of
// range, and a host that begins with a dash and could be taken for an option of the SSH client.
TEST_F(Qvr, ExitStatusOfTheCommandLine) {
  struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"--help"}, 0},
      {{}, 2},
      {{"no-such-command"}, 2},
      {{"identify"}, 2},                            // a missing argument
      {{"login", "alice", "--password", "pw"}, 2},  // passwords never on the command line
      {{"wipe-devices", "explode", "usb0"}, 2},
      {{"config-server", "srv.example", "99999"}, 2},
      {{"config-server", "-oProxyCommand=x", "22"}, 2},
      {{"config"}, 2},
      {{"thumbprint-time", "not-hex"}, 2},
      {{"config", "set", "no-equals-sign"}, 2},
  };
  for (const auto& c : cases) {
    qvr_run r = run_qvr(c.args);
    std::string line = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.status, c.status) << line << "\n" << r.err;
    // Usage errors carry the tool's own prefix; help is left out because it is no error.
    if (c.status == 2) {
      EXPECT_NE(r.err.find("qvr: "), std::string::npos) << line;
    }
  }
  // The count is taken after the whole table: none of these command lines may get as far as
  // starting the SSH client.
  EXPECT_EQ(vsh.calls(), 0);
}

TEST_F(Qvr, EverySubcommandHasHelp) {
  for (std::string sub : {"config-server", "login",           "identify",
                          "device-id",     "protect",         "show",
                          "query-file",    "list-files",      "query-device",
                          "list-devices",  "wipe-devices",    "wipe-file",
                          "journal",       "thumbprint-time", "config",
                          "config get",    "config set",      "report",
                          "pack",          "unpack",          "unprotect",
                          "scan"}) {
    std::vector<std::string> args;
    // Splits the name at its spaces. For "config get" the first round finds the space at 6 and
    // takes "config"; the second starts at 7, finds none, uses the end at 10 and takes "get"; then
    // at is 11, past the size, and the loop stops. The variable sp is set in the body before the
    // step reads it.
    for (std::size_t at = 0, sp; at <= sub.size(); at = sp + 1) {
      sp = sub.find(' ', at);
      if (sp == std::string::npos) sp = sub.size();
      args.push_back(sub.substr(at, sp - at));
    }
    args.push_back("--help");
    qvr_run r = run_qvr(args);
    EXPECT_EQ(r.status, 0) << sub;
    // The usage line has to name the full path of the subcommand, so "config get" must not answer
    // with the help of "config".
    EXPECT_NE(r.out.find("Usage: qvr " + sub), std::string::npos) << sub << "\n" << r.out;
  }
}

// Follows one document through identify, protect, show and a second protect. The identifier taken
// from the plain file is the reference: it must come back from the container's record and from
// identify on the container.
TEST_F(Qvr, ProtectShowAndIdentifyALocalDocument) {
  std::string d = doc("report.txt", noise(10000, 3));
  qvr_run plain = run_qvr({"identify", d});
  ASSERT_EQ(plain.status, 0) << plain.err;
  // Two characters "F0", 32 hex digits and "10" make 36, and the newline makes 37. The substr(0,
  // 36) used here and in later tests cuts that newline off.
  ASSERT_TRUE(std::regex_match(plain.out, std::regex("F0[0-9a-f]{32}10\n"))) << plain.out;

  qvr_run p = run_qvr({"protect", d, "--filecode", "FC-1", "--copyno", "3", "--aux-value", "-4"});
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.out, "wrapped " + d + " into a container\n");

  qvr_run show = run_qvr({"show", d});
  ASSERT_EQ(show.status, 0) << show.err;
  std::string ident = plain.out.substr(0, 36);
  // Named fields, the values in one column.
  EXPECT_TRUE(has_line(show.out, "filecode   FC-1")) << show.out;
  EXPECT_TRUE(has_line(show.out, "copyno     3")) << show.out;
  EXPECT_TRUE(has_line(show.out, "filesize   10000")) << show.out;
  EXPECT_TRUE(has_line(show.out, "ident      " + ident)) << show.out;
  EXPECT_TRUE(has_line(show.out, "aux_value  -4")) << show.out;
  // The parentheses are escaped because has_line takes a regular expression.
  EXPECT_TRUE(has_line(show.out, "data1      \\(512 bytes, all zero\\)")) << show.out;

  qvr_run js = run_qvr({"show", d, "--json"});
  ASSERT_EQ(js.status, 0) << js.err;
  auto j = nlohmann::json::parse(js.out);
  EXPECT_EQ(j["filecode"], "FC-1");
  EXPECT_EQ(j["copyno"], 3);
  EXPECT_EQ(j["filesize"], 10000);
  EXPECT_EQ(j["ident"], ident);
  EXPECT_EQ(j["aux_value"], -4);
  // Bytes are given as two hex digits each, so the 512 zero bytes shown to people become 1024
  // zeros here, and the 1232 of data2 stand for 616 bytes.
  EXPECT_EQ(j["data1"], std::string(1024, '0'));
  EXPECT_EQ(j["data2"], std::string(1232, '0'));
  EXPECT_EQ(j["verified"], true);

  // Identify on the container gives the identifier of the document inside it, not one computed
  // over the container's own bytes.
  EXPECT_EQ(run_qvr({"identify", d}).out, plain.out);
  // On a file that is already a container, protect without options takes the other path: new keys,
  // the same record. The filecode given the first time must still be there.
  qvr_run again = run_qvr({"protect", d});
  EXPECT_EQ(again.out, "re-keyed the container " + d + "\n");
  EXPECT_TRUE(has_line(run_qvr({"show", d}).out, "filecode   FC-1"));

  // Re-keying keeps the record, so options that would change it are
  // refused rather than ignored, and the container is left as it was.
  const std::string sealed = read_file(d);
  // Each round adds one option that would change the record. The message must name both the file
  // and that option, so the user learns which one to drop.
  for (std::vector<std::string> extra : {std::vector<std::string>{"--filecode", "OTHER"},
                                         {"--copyno", "9"},
                                         {"--aux-value", "1"},
                                         {"--from-server"}}) {
    std::vector<std::string> args{"protect", d};
    args.insert(args.end(), extra.begin(), extra.end());
    qvr_run refused = run_qvr(args);
    EXPECT_EQ(refused.status, 2) << extra[0] << "\n" << refused.out;
    EXPECT_NE(refused.err.find(d + " is a container"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find(extra[0]), std::string::npos) << refused.err;
    EXPECT_EQ(refused.out, "");
  }
  // Compared after all four refusals, byte for byte, so a refusal that came only after the file
  // had been touched would show.
  EXPECT_EQ(read_file(d), sealed);
  EXPECT_EQ(vsh.calls(), 0);
}

// A filecode that would drive the terminal is shown escaped to people, and
// given as it is in --json.
TEST_F(Qvr, ShowEscapesControlBytesOfTextFields) {
  std::string d = doc("ctl.txt", noise(100, 4));
  // Mixes what must be escaped with what must not: ESC and BEL, the two bytes c2 9b that encode a
  // control character in UTF-8, a backslash, and c3 a9, an ordinary accented letter. The letter is
  // printed as it is; the backslash is doubled so that a real one cannot be confused with an
  // escape.
  const std::string code = "\x1b[2J\x07\xc2\x9b\\ok\xc3\xa9";
  ASSERT_EQ(run_qvr({"protect", d, "--filecode", code}).status, 0);
  qvr_run show = run_qvr({"show", d});
  ASSERT_EQ(show.status, 0) << show.err;
  // The cast matters where char is signed: the bytes of the accented letter would be negative
  // there and fail the comparison with 0x20.
  for (char c : show.out) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int(c);
  EXPECT_NE(show.out.find("filecode   \\x1b[2J\\x07\\xc2\\x9b\\\\ok\xc3\xa9\n"), std::string::npos)
      << show.out;
  auto j = nlohmann::json::parse(run_qvr({"show", d, "--json"}).out);
  EXPECT_EQ(j["filecode"], code);
}

// Stopped by a signal while it writes the plain content to -o OUT: once
// the partial output holds content, the signal comes; no plain content is
// left behind, under any name.
TEST_F(Qvr, AnInterruptedOpenLeavesNoPlainContent) {
  // 96 MiB, so that writing the content lasts long enough for the signal to arrive in the middle
  // of it.
  std::string d = doc("big.txt", noise(96 << 20, 21));
  ASSERT_EQ(run_qvr({"protect", d}).status, 0);
  std::filesystem::create_directory(work.file("out"));
  const std::string out = work.file("out/big.out");
  // Looks for any file with content instead of one name, because the partial output need not be
  // called big.out. A file may vanish between the listing and the size query; file_size then sets
  // ec and returns the largest value, which is above 0, so the test of ec is what keeps it from
  // counting.
  auto partial_output = [&] {
    for (const auto& e : std::filesystem::directory_iterator(work.file("out"))) {
      std::error_code ec;
      if (e.file_size(ec) > 0 && !ec) return true;
    }
    return false;
  };
  // The container is used again for each signal. The folder has to be empty at the end of a round,
  // or the next round's condition would hold at once and the signal would come before any writing.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    qvr_run r = run_qvr_and_signal_when({"open", d, "-o", out}, partial_output, sig);
    // The shell's convention for a process ended by a signal: 130 for SIGINT, 143 for SIGTERM, 129
    // for SIGHUP.
    EXPECT_EQ(r.status, 128 + sig) << "stopped by the signal, while it wrote";
    EXPECT_TRUE(std::filesystem::is_empty(work.file("out")))
        << std::filesystem::directory_iterator(work.file("out"))->path();
  }
}

TEST_F(Qvr, OpenWritesThePlainContentBack) {
  std::string content = noise(70000, 8);
  std::string d = doc("letter.txt", content);
  ASSERT_EQ(run_qvr({"protect", d}).status, 0);
  // Makes sure protect changed the file; otherwise open could pass the checks below by merely
  // copying it.
  ASSERT_NE(read_file(d), content);

  qvr_run to_stdout = run_qvr({"open", d});
  ASSERT_EQ(to_stdout.status, 0) << to_stdout.err;
  EXPECT_EQ(to_stdout.out, content);

  std::string out = work.file("letter.out");
  qvr_run to_file = run_qvr({"open", d, "-o", out, "--json"});
  ASSERT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_EQ(read_file(out), content);
  auto j = nlohmann::json::parse(to_file.out);
  // With -o the content goes to the file, which leaves standard output free for the JSON result.
  EXPECT_EQ(j["size"], content.size());
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "plain content stays private";

  // Refusals leave no output behind.
  std::string plain = doc("plain.txt", "not protected");
  std::string none = work.file("none.out");
  // Opening a file that is no container must fail before the output appears, both under its final
  // name and as a temporary file, which the loop below looks for.
  qvr_run not_container = run_qvr({"open", plain, "-o", none});
  EXPECT_EQ(not_container.status, 1);
  EXPECT_NE(not_container.err.find("not a container (result -2)"), std::string::npos);
  EXPECT_FALSE(file_exists(none));
  for (const auto& e : fs::directory_iterator(work.path())) {
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
  }
  // Without -o the content itself goes to standard output, so there is no place for a JSON result
  // and the combination is a usage error.
  EXPECT_EQ(run_qvr({"open", d, "--json"}).status, 2);
  // Input and output are the same file here. The tool must refuse, and the check below shows that
  // the container was not replaced by its content.
  EXPECT_EQ(run_qvr({"open", d, "-o", d}).status, 2);
  EXPECT_NE(read_file(d), content) << "the container is still there";
}

TEST_F(Qvr, UnprotectTurnsAContainerBackIntoItsDocument) {
  std::string content = noise(50000, 13);
  std::string d = doc("memo.txt", content);
  ASSERT_EQ(run_qvr({"protect", d}).status, 0);
  struct stat before {};
  ASSERT_EQ(::stat(d.c_str(), &before), 0);
  // The document is written back under its own name. The inode is compared with the one before,
  // which would differ if a new file had been renamed over the old one.
  qvr_run u = run_qvr({"unprotect", d, "--json"});
  ASSERT_EQ(u.status, 0) << u.err;
  EXPECT_EQ(nlohmann::json::parse(u.out)["action"], "unwrapped");
  EXPECT_EQ(read_file(d), content);
  struct stat after {};
  ASSERT_EQ(::stat(d.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the same file, in place";

  // A second run meets a plain file. It must fail with -2 and change nothing, so repeating the
  // command by mistake does no harm to the document.
  qvr_run again = run_qvr({"unprotect", d});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("the file is not a container (result -2)"), std::string::npos)
      << again.err;
  EXPECT_EQ(read_file(d), content);
  for (const auto& e : fs::directory_iterator(work.path())) {
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
  }
}

// The tree holds one entry of each kind: a container in a subfolder, a plain file, a container cut
// short and a symbolic link. The last two cannot be identified, which gives the totals of 4 files
// and 2 failures.
TEST_F(Qvr, ScanListsEveryFileAsATableOrJson) {
  const std::string root = work.file("tree");
  fs::create_directories(root + "/sub");
  std::string box = root + "/sub/box";
  write_file(box, noise(30000, 4));
  ASSERT_EQ(run_qvr({"protect", box, "--filecode", "FC-SCAN"}).status, 0);
  write_file(root + "/plain.txt", "plain text\n");
  std::string sealed = read_file(box);
  // Three bytes are missing at the end, so the file still begins like a container but is reported
  // with -8 and not as plain.
  write_file(root + "/cut", sealed.substr(0, sealed.size() - 3));
  // The link is counted and reported as an error with -1; it is not followed to its target.
  fs::create_symlink("/etc/hostname", root + "/link");
  std::string plain_ident = run_qvr({"identify", root + "/plain.txt"}).out;
  std::string box_ident = run_qvr({"identify", box}).out;
  // 36 characters and the newline, which the next two lines remove so that the identifiers can be
  // used inside patterns and compared with JSON values.
  ASSERT_EQ(plain_ident.size(), 37u);
  plain_ident.pop_back();
  box_ident.pop_back();

  qvr_run t = run_qvr({"scan", root});
  // Files that fail are reported in their rows; they do not make the scan itself fail. A missing
  // root folder does, as the end of the test shows.
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_TRUE(std::regex_search(t.out, std::regex(box_ident + " +container +FC-SCAN +" + box)))
      << t.out;
  EXPECT_TRUE(
      std::regex_search(t.out, std::regex(plain_ident + " +plain +- +" + root + "/plain.txt")))
      << t.out;
  EXPECT_TRUE(std::regex_search(t.out, std::regex("- +error +-8 +" + root + "/cut"))) << t.out;
  EXPECT_NE(t.out.find("cut short or damaged"), std::string::npos) << t.out;
  EXPECT_TRUE(std::regex_search(t.out, std::regex("- +error +-1 +" + root + "/link"))) << t.out;
  EXPECT_NE(t.out.find("4 files, 2 could not be identified"), std::string::npos) << t.out;

  qvr_run j = run_qvr({"scan", root, "--json", "--threads", "1"});
  ASSERT_EQ(j.status, 0) << j.err;
  // This local variable hides the fixture's doc() for the rest of the test.
  auto doc = nlohmann::json::parse(j.out);
  EXPECT_EQ(doc["count"], 4);
  EXPECT_EQ(doc["failed"], 2);
  // Keyed by path, so the checks do not depend on the order in which the scan lists the files.
  std::map<std::string, nlohmann::json> by_path;
  for (const auto& f : doc["files"]) by_path[f["path"]] = f;
  EXPECT_EQ(by_path[box]["ident"], box_ident);
  EXPECT_EQ(by_path[box]["container"], true);
  EXPECT_EQ(by_path[box]["filecode"], "FC-SCAN");
  EXPECT_EQ(by_path[root + "/plain.txt"]["container"], false);
  EXPECT_EQ(by_path[root + "/cut"]["status"], -8);
  EXPECT_EQ(by_path[root + "/link"]["status"], -1);

  // A bar on standard error only, counting files; the table unchanged.
  scoped_env on("QVR_PROGRESS", "on");
  qvr_run b = run_qvr({"scan", root});
  EXPECT_EQ(b.out, t.out);
  EXPECT_NE(b.err.find("scan " + root), std::string::npos) << b.err;

  // With nothing to walk there is no table to give, so this ends with 1 and a message in words.
  qvr_run none = run_qvr({"scan", work.file("absent")});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("no such folder"), std::string::npos) << none.err;
}

TEST_F(Qvr, ProgressBarOnStandardErrorOnly) {
  std::string content = noise(300000, 2);
  std::string d = doc("big", content);
  scoped_env on("QVR_PROGRESS", "on");  // as on a terminal, whatever the size
  qvr_run p = run_qvr({"protect", d});
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.out, "wrapped " + d + " into a container\n");
  // 300000 bytes divided by 1048576 are about 0.286, shown as 0.3 MiB.
  EXPECT_NE(p.err.find("protect " + d + " (0.3 MiB) ["), std::string::npos) << p.err;
  EXPECT_TRUE(std::regex_search(p.err, std::regex("\\[#+\\] 100%"))) << p.err;
  qvr_run i = run_qvr({"identify", d});
  ASSERT_EQ(i.status, 0);
  EXPECT_NE(i.err.find("] 100%"), std::string::npos) << i.err;
  // Here standard output is the document itself, so a single byte of the bar in it would corrupt
  // what the user saves.
  qvr_run o = run_qvr({"open", d});
  EXPECT_EQ(o.out, content) << "the bar never mixes with the content";
  EXPECT_NE(o.err.find("open " + d), std::string::npos) << o.err;

  // The same results as without a bar, from the exports.
  scoped_env off("QVR_PROGRESS", "off");
  // The second scoped_env covers the first while both are in scope. Standard output must match the
  // run with a bar, and standard error must now be empty.
  qvr_run quiet = run_qvr({"identify", d});
  EXPECT_EQ(quiet.out, i.out);
  EXPECT_EQ(quiet.err, "");
}

TEST_F(Qvr, ContainerFailuresAreSaidInWords) {
  std::string container = doc("c", noise(9000, 5));
  ASSERT_EQ(run_qvr({"protect", container}).status, 0);
  std::string sealed = read_file(container);
  // The last byte flipped, never written over: a random byte may already be
  // the one written.
  std::string altered = sealed;
  // Flipping the lowest bit gives a different byte whatever the value was: 0x41 becomes 0x40, and
  // 0x40 becomes 0x41.
  altered.back() = static_cast<char>(altered.back() ^ 0x01);
  struct {
    const char* name;
    std::string content;
    const char* key;
    const char* words;
    int code;
  } cases[] = {
      {"plain", "just text", "0123456789abcdef", "the file is not a container", -2},
      {"no key", sealed, "", "no header key: set QVR_HEADER_KEY", -20},
      {"cut short", sealed.substr(0, sealed.size() - 10), "0123456789abcdef", "cut short", -8},
      {"altered", altered, "0123456789abcdef", "could not be decrypted", -9},
  };
  // Each case writes its own file and sets the key for its own round. The same show command then
  // has to tell the causes apart by words and by number.
  for (const auto& c : cases) {
    std::string f = doc(c.name, c.content);
    scoped_env k("QVR_HEADER_KEY", c.key);
    qvr_run r = run_qvr({"show", f});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    // One line: the file, what failed, the code.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // The file's path comes right after the tool's name, so a message from a script that handles
    // many files still says which one failed.
    EXPECT_NE(r.err.find("qvr: " + f + ": "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.words), std::string::npos) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find("(result " + std::to_string(c.code) + ")"), std::string::npos) << r.err;
  }
  // A missing file is told by the words "no such file"; no result number is looked for here.
  qvr_run missing = run_qvr({"identify", work.file("absent")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("no such file"), std::string::npos) << missing.err;
}

TEST_F(Qvr, ConfigServerWritesTheSettingsThatServerCommandsUse) {
  // Starts without settings, so the first command has no server to go to. That counts as a wrong
  // use, status 2, and the message gives the command that puts it right.
  fs::remove(conf.file("qvr.conf"));
  qvr_run none = server({"query-device", "usb0"});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("qvr config-server HOST PORT"), std::string::npos) << none.err;

  qvr_run r = run_qvr({"config-server", "files.example", "2200"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string saved = read_file(conf.file("qvr.conf"));
  EXPECT_NE(saved.find("host = files.example\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("port = 2200\n"), std::string::npos) << saved;

  ASSERT_EQ(run_qvr({"query-device", "usb0"}).status, 0);
  std::vector<std::string> args = vsh.args(1);
  // The arguments are -i, the key file, -p, the port and the destination, which puts the port at
  // index 3 and the destination at 4.
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args[3], "2200");
  // The SSH account is qvrs whatever user logs in to the service; the service's user travels
  // inside the login command instead.
  EXPECT_EQ(args[4], "qvrs@files.example");
  EXPECT_EQ(vsh.command(1), "query device usb0");
  // Options win over the settings.
  ASSERT_EQ(run_qvr({"query-device", "usb0", "--host", "other.example", "--port", "22"}).status, 0);
  // The host comes from the command line although the settings still say files.example.
  EXPECT_EQ(vsh.args(2)[4], "qvrs@other.example");
}

TEST_F(Qvr, FirstLoginOnlineWritesTheIdentityFileLaterOnesUseIt) {
  fs::remove(conf.file("qvr.conf"));
  // No user line this time: the login has to add it, and the later login without a name relies on
  // it.
  write_file(conf.file("qvr.conf"), "host = srv.example\nport = 2222\n");
  vsh.reply(1, reply_text(wire_login(login)));
  qvr_run r = run_qvr({"login", "alice", "--write-identity", "--password-stdin"}, "s3cret\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // The online login sends the name and the password in the command itself, with no tokens in
  // front, because there is no session yet.
  EXPECT_EQ(vsh.command(1), "login alice s3cret");
  EXPECT_NE(r.out.find("logged in as alice (user 42) online"), std::string::npos) << r.out;
  std::string id = conf.file("id-alice");
  EXPECT_NE(r.out.find("identity file written: " + id), std::string::npos) << r.out;
  struct stat st {};
  ASSERT_EQ(::stat(id.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(read_file(conf.file("qvr.conf")).find("user = alice"), std::string::npos);

  // Now without the server: right and wrong passwords, and the user from
  // the settings.
  qvr_run again = run_qvr({"login", "--password-stdin", "--json"}, "s3cret\n");
  ASSERT_EQ(again.status, 0) << again.err;
  auto j = nlohmann::json::parse(again.out);
  EXPECT_EQ(j["username"], "alice");
  EXPECT_EQ(j["userid"], 42);
  EXPECT_EQ(j["offline"], true);
  EXPECT_FALSE(j.contains("auth_id")) << "session tokens are credentials";
  EXPECT_FALSE(j.contains("auth_code"));

  // A wrong password is found out against the identity file, before the command is sent. The
  // message names that file so the user knows what was checked.
  qvr_run bad = run_qvr({"list-devices", "--password-stdin"}, "guess\n");
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("wrong password for alice (checked against the identity file " + id),
            std::string::npos)
      << bad.err;
  // The one call is the first login. Neither the correct offline login nor the wrong guess adds to
  // it.
  EXPECT_EQ(vsh.calls(), 1) << "offline logins never reach the server";
}

TEST_F(Qvr, PasswordIsAskedOnTheTerminalWithoutEcho) {
  vsh.reply(1, reply_text(wire_login(login)));
  // The runner is given the prompt to expect and the line to type. What the terminal showed is
  // read from r.out, so an echoed password would be found there.
  qvr_run r = run_qvr_on_terminal({"login", "alice"}, "Password for alice: ", "t0p-s3cret\n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("t0p-s3cret"), std::string::npos) << "the password was echoed:\n" << r.out;
  EXPECT_NE(r.out.find("logged in as alice"), std::string::npos) << r.out;
  EXPECT_EQ(vsh.command(1), "login alice t0p-s3cret");

  // With neither a terminal nor --password-stdin there is nowhere to get a password from; the tool
  // must end with a usage error that names the option, not wait for input.
  qvr_run no_terminal = run_qvr({"login", "alice"});
  EXPECT_EQ(no_terminal.status, 2);
  EXPECT_NE(no_terminal.err.find("--password-stdin"), std::string::npos) << no_terminal.err;
}

TEST_F(Qvr, QueryFileByIdentifierOrFileAndNotFound) {
  log_in_once();
  std::string record = wire_file_record(4);
  // Built to match record 4: "F0", 32 letters a and "04", again 36 characters.
  std::string ident = "F0" + std::string(32, 'a') + "04";
  vsh.reply(1, reply_text(record));
  qvr_run r = server({"query-file", ident});
  ASSERT_EQ(r.status, 0) << r.err;
  // The two tokens from the identity file stand in front of the command, which is how the server
  // knows the session.
  EXPECT_EQ(vsh.command(1), "AID7 CODE9 query filewithident " + ident);
  EXPECT_EQ(vsh.calls(), 1) << "the login came from the identity file";
  EXPECT_TRUE(has_line(r.out, "filecode   FC4")) << r.out;
  // The number is sent in the server's byte order and must be shown as the value 0x01020304, which
  // is 16909060 in decimal.
  EXPECT_TRUE(has_line(r.out, "copyno     " + std::to_string(0x01020304))) << r.out;
  EXPECT_TRUE(has_line(r.out, "ident      " + ident)) << r.out;

  // A file is looked up under its identifier.
  std::string d = doc("d", "hello");
  std::string file_ident = run_qvr({"identify", d}).out.substr(0, 36);
  // An empty reply means that the server knows no such record. The tool turns it into "not found"
  // with status 1.
  vsh.reply(2, reply_text(""));
  qvr_run unknown = server({"query-file", d});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(vsh.command(2), "AID7 CODE9 query filewithident " + file_ident);
  EXPECT_EQ(unknown.out, "");
  EXPECT_NE(unknown.err.find(file_ident + ": not found"), std::string::npos) << unknown.err;
  // This third call has no reply of its own, so the empty default answers it. With --json the miss
  // is said on standard output as found = false, and the status is still 1.
  qvr_run unknown_json = server({"query-file", ident, "--json"});
  EXPECT_EQ(unknown_json.status, 1);
  EXPECT_EQ(nlohmann::json::parse(unknown_json.out)["found"], false);
}

TEST_F(Qvr, TraceLinesStayOffStandardOutput) {
  log_in_once();
  vsh.reply(1, reply_text(wire_file_record(1)));
  vsh.reply(2, reply_text(wire_file_record(1)));
  std::string ident = "F0" + std::string(32, 'a') + "01";
  // Call 1 runs without -v and must leave standard error empty; call 2 gives the same record with
  // -v.
  qvr_run quiet = server({"query-file", ident});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out.find("vsh -i"), std::string::npos) << quiet.out;
  EXPECT_EQ(quiet.err, "");

  qvr_run verbose = server({"query-file", ident, "-v", "--json"});
  ASSERT_EQ(verbose.status, 0) << verbose.err;
  // Parsing fails if a trace line gets into standard output, so this also checks that the two
  // streams stay apart.
  EXPECT_EQ(nlohmann::json::parse(verbose.out)["found"], true) << verbose.out;
  // The traced command shows stars in place of the two session tokens, so a trace that is passed
  // on does not carry them.
  EXPECT_NE(verbose.err.find("vsh -i \"" + conf.file("id_qvrs-srv.example.pub") +
                             "\" -p 2222 qvrs@srv.example *** *** query filewithident"),
            std::string::npos)
      << verbose.err;
}

TEST_F(Qvr, AFailedConnectionShowsTheClientsOwnWords) {
  log_in_once();
  // Set for number 0, so both runs below meet the same failure: two lines on standard error, no
  // reply, and exit status 255.
  vsh.script(0,
             "echo 'debug1: Reading configuration data' >&2\n"
             "echo 'Host key verification failed.' >&2\nexit 255\n");
  qvr_run r = server({"list-devices"});
  EXPECT_EQ(r.status, 1);
  // One line in total: the client's debug line is dropped and its last words are joined to the
  // tool's own message.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find("no reply from the server"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(result -3); the SSH client said: Host key verification failed."),
            std::string::npos)
      << r.err;

  // With -v the client's lines are all shown, the debug line too, each indented behind a bar so
  // they can be told from the tool's.
  qvr_run v = server({"list-devices", "-v"});
  EXPECT_EQ(v.status, 1);
  EXPECT_NE(v.err.find("  | debug1: Reading configuration data\n  | Host key verification failed."),
            std::string::npos)
      << v.err;
  // The wrapper that caught the lines is gone.
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    // rfind with start 0 can match at the beginning only, so this asks whether the name starts
    // with "qvr-".
    EXPECT_NE(e.path().filename().string().rfind("qvr-", 0), 0u) << e.path();
  }

  vsh.script(0, "");
  fs::remove(vsh.dir() + "/script");
  scoped_env path("PATH", "/nonexistent");
  // query-device needs no login and so no password, which leaves the client that cannot be found
  // as the one thing to go wrong.
  qvr_run no_client = run_qvr({"query-device", "usb0"});
  EXPECT_EQ(no_client.status, 1);
  EXPECT_NE(no_client.err.find("the SSH client vsh could not be started"), std::string::npos)
      << no_client.err;
}

// A process that is gone, or a zombie waiting for a parent that is gone.
bool alive(const std::string& pid) {
  // The line reads like "123 (sleep) S ...", with the state two characters after the closing
  // parenthesis: here ")" is at 10 and "S" at 12. The search runs from the end because a process
  // name may itself hold parentheses or spaces. Text without a ")" counts as a process that is
  // gone.
  std::string stat = read_file("/proc/" + pid + "/stat");
  std::size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

TEST_F(Qvr, AnInterruptedCallLeavesNoProcessAndNoFile) {
  log_in_once();
  // The client hangs; its process id tells the test whom to look for.
  vsh.script(0,
             "echo $$ > \"$FAKE_VSH_DIR/client.pid.tmp\"\n"
             "mv \"$FAKE_VSH_DIR/client.pid.tmp\" \"$FAKE_VSH_DIR/client.pid\"\n"
             "exec sleep 60\n");
  // The script writes its process id under another name and then renames it, so the file waited
  // for is complete as soon as it exists. It then uses exec, so the sleep keeps the process id
  // that was written.
  for (int sig : {SIGTERM, SIGINT}) {
    std::string ready = vsh.dir() + "/client.pid";
    // The file of the previous round would still be there, and the signal would be sent before the
    // new client had started.
    std::remove(ready.c_str());
    auto start = std::chrono::steady_clock::now();
    qvr_run r = run_qvr_and_signal({"list-devices", "--password-stdin"}, "pw\n", ready, sig);
    EXPECT_EQ(r.status, 128 + sig) << r.err;
    // The client sleeps for 60 seconds and the tool's timeout is 30, so ending within 20 means
    // that the signal did it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    std::string client = read_file(ready);
    // Cuts the newline that echo added. If there is nothing but newlines, find_last_not_of gives
    // npos, adding 1 wraps to 0 and the whole string goes, which the next check catches.
    client.erase(client.find_last_not_of("\n") + 1);
    ASSERT_FALSE(client.empty());
    // The client may need a moment to die after the tool has ended, so this asks up to 100 times,
    // 20 ms apart, about two seconds in all.
    for (int i = 0; i < 100 && alive(client); ++i) ::usleep(20000);
    EXPECT_FALSE(alive(client)) << "the SSH client " << client << " outlived the tool";
    for (const auto& e : fs::directory_iterator(tmp.path())) {
      EXPECT_NE(e.path().filename().string().rfind("qvr-", 0), 0u) << e.path();
    }
  }
}

TEST_F(Qvr, ListsOfRecords) {
  log_in_once();
  vsh.reply(1, reply_text(repeat_records(wire_file_record, 3)));
  qvr_run files = server({"list-files", "/docs", "--json"});
  ASSERT_EQ(files.status, 0) << files.err;
  EXPECT_EQ(vsh.command(1), "AID7 CODE9 query localfile \"/docs\"");
  auto j = nlohmann::json::parse(files.out);
  ASSERT_EQ(j["count"], 3);
  EXPECT_EQ(j["records"][2]["filecode"], "FC2");
  // The records are numbered from 0, so the third one carries 2 in its last byte: FC2 and
  // 0x01020302.
  EXPECT_EQ(j["records"][2]["copyno"], 0x01020302);
  // The field is signed: 0x80000002 has the top bit set and must come out as -2147483646, not as a
  // large positive number.
  EXPECT_EQ(j["records"][2]["aux_value"], static_cast<std::int32_t>(0x80000002u));

  // The device list comes in the server's byte order; the tool shows values.
  vsh.reply(2, reply_text(repeat_records(wire_file_record, 2)));
  qvr_run dev = run_qvr({"query-device", "usb7"});
  ASSERT_EQ(dev.status, 0) << dev.err;
  EXPECT_TRUE(has_line(dev.out, "2 records")) << dev.out;
  EXPECT_TRUE(has_line(dev.out, "filesize   " + std::to_string(0x1001))) << dev.out;

  vsh.reply(3, reply_text(repeat_records(wire_device_record, 2)));
  qvr_run devs = server({"list-devices"});
  ASSERT_EQ(devs.status, 0) << devs.err;
  EXPECT_TRUE(has_line(devs.out, "devname  dev_value  wipe_state  wipe_arg")) << devs.out;
  // The second record's values are 0x10000001, 0x20000001 and 0x30000001 in decimal. The spacing
  // is part of the check: a column is as wide as its heading plus two spaces.
  EXPECT_TRUE(has_line(devs.out, "usb1     268435457  536870913   805306369")) << devs.out;

  vsh.reply(4, reply_text(repeat_records(wire_file_record, 3)));
  // Three records come and two are kept. The note about the limit goes to standard error, so the
  // JSON on standard output can still be parsed.
  qvr_run two = server({"list-files", "/docs", "--max", "2", "--json"});
  ASSERT_EQ(two.status, 0) << two.err;
  EXPECT_EQ(nlohmann::json::parse(two.out)["count"], 2);
  EXPECT_NE(two.err.find("the first 2 only; --max raises the limit"), std::string::npos) << two.err;

  // A length that no whole number of records can have. The tool must fail instead of showing the
  // records that did fit.
  vsh.reply(5, reply_text(std::string(1199, 'x')));
  qvr_run bad = server({"list-files", "/docs"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("not a whole number of records"), std::string::npos) << bad.err;
}

TEST_F(Qvr, WipeDevicesAndFiles) {
  log_in_once();
  vsh.reply(1, reply_text(repeat_records(wire_device_record, 2)));
  qvr_run r = server({"wipe-devices", "start", "usb0:5", "usb1", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // "start" is sent as the word wipe, and a device given without a number gets ":0". The two
  // spaces after it are part of the command as it is sent.
  EXPECT_EQ(vsh.command(1), "AID7 CODE9 cmd wipe dev wipe  usb0:5 usb1:0");
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["action"], "start");
  ASSERT_EQ(j["count"], 2);
  EXPECT_EQ(j["devices"][1]["devname"], "usb1");
  EXPECT_EQ(j["devices"][1]["wipe_state"], 0x20000001);

  // An empty list of devices is a valid answer to a cancel, so this succeeds where query-file
  // would say "not found".
  vsh.reply(2, reply_text(""));
  ASSERT_EQ(server({"wipe-devices", "cancel", "usb0"}).status, 0);
  EXPECT_EQ(vsh.command(2), "AID7 CODE9 cmd wipe dev cancel  usb0:0");

  // A number that is not negative is the server's success and is passed on to the user; the -6 set
  // further down is a refusal and ends with 1.
  vsh.reply(3, reply_text("7"));
  qvr_run f = server({"wipe-file", "/docs/a.txt"});
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(vsh.command(3), "AID7 CODE9 cmd wipe file /docs/a.txt");
  EXPECT_NE(f.out.find("the server answered 7"), std::string::npos) << f.out;
  vsh.reply(4, reply_text("-6"));
  qvr_run refused = server({"wipe-file", "/docs/a.txt"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("the server answered -6 (result -6)"), std::string::npos)
      << refused.err;
}

TEST_F(Qvr, JournalPrintsAThumbprintWhoseTimeReadsBack) {
  log_in_once();
  std::string d = doc("j", noise(3000, 9));
  ASSERT_EQ(run_qvr({"protect", d, "--filecode", "FC-9", "--copyno", "2"}).status, 0);
  std::string ident = run_qvr({"identify", d}).out.substr(0, 36);
  vsh.reply(1, reply_text("1"));
  // The clock is read on both sides of the call, because the time inside the thumbprint can lie
  // anywhere between. An exact comparison would fail whenever the second changes.
  auto before = std::time(nullptr);
  qvr_run r = server({"journal", d, "--operation", "5", "--json"});
  auto after = std::time(nullptr);
  ASSERT_EQ(r.status, 0) << r.err;
  // The record came from the container's tag.
  std::string cmd = vsh.command(1);
  // The user id and the address come from the login, the filecode, copy number and identifier from
  // the container, and the 5 from --operation. No lookup on the server comes before it: this is
  // the first call.
  EXPECT_NE(cmd.find("values('42',current,'10.0.0.7','FC-9','2','" + ident + "',5,'"),
            std::string::npos)
      << cmd;
  auto j = nlohmann::json::parse(r.out);
  std::string print = j["thumbprint"];
  ASSERT_TRUE(std::regex_match(print, std::regex("[0-9a-f]{40}"))) << print;
  // The thumbprint shown to the user must be the one that was sent, or the printed copy could not
  // be matched with the journal.
  EXPECT_NE(cmd.find(print), std::string::npos);

  qvr_run t = run_qvr({"thumbprint-time", print, "--json"});
  ASSERT_EQ(t.status, 0) << t.err;
  std::int64_t when = nlohmann::json::parse(t.out)["time"];
  EXPECT_GE(when, before);
  EXPECT_LE(when, after);

  vsh.reply(2, reply_text(""));
  // Here an identifier is given and no file, so the record has to be asked from the server first.
  // The empty reply ends the command before a second call could write to the journal.
  qvr_run unknown = server({"journal", "F0" + std::string(34, '0'), "--operation", "1"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("not found"), std::string::npos) << unknown.err;
  EXPECT_EQ(vsh.calls(), 2) << "nothing is journalled for an unknown document";
}

TEST_F(Qvr, ConfigurationGetAndSet) {
  log_in_once();
  std::string items;
  for (auto [n, v] : {std::pair{"retention", "30"}, std::pair{"mode", "strict"}}) {
    // One item takes 64 bytes: the name from 0, the value from 32, and zero bytes in the rest of
    // both halves. The two items are simply joined.
    std::string it(64, '\0');
    it.replace(0, std::strlen(n), n);
    it.replace(32, std::strlen(v), v);
    items += it;
  }
  // Set for number 0 because three commands follow and each of them asks the server again.
  vsh.reply(0, reply_text(items));
  qvr_run all = server({"config", "get"});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_TRUE(has_line(all.out, "retention  30")) << all.out;
  EXPECT_TRUE(has_line(all.out, "mode       strict")) << all.out;
  qvr_run one = server({"config", "get", "mode"});
  // A single item is printed as its bare value, without the name, so a script can use it directly.
  EXPECT_EQ(one.out, "strict\n");
  qvr_run none = server({"config", "get", "colour"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("colour: not found"), std::string::npos) << none.err;

  // Many items go in as many commands as they need: none is left out.
  vsh.reply(0, reply_text("0"));
  std::vector<std::string> args = {"config", "set"};
  for (int i = 0; i < 60; ++i) {
    args.push_back(assignment(i));
  }
  // The earlier calls are still counted, so the commands of this one run are those numbered from
  // before + 1 to the present count.
  int before = vsh.calls();
  qvr_run set = server(args);
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_NE(set.out.find("set 60 items"), std::string::npos) << set.out;
  std::string sent;
  for (int n = before + 1; n <= vsh.calls(); ++n) {
    EXPECT_NE(vsh.command(n).find("AID7 CODE9 cmd sql \""), std::string::npos);
    EXPECT_LT(vsh.command(n).size(), 5200u);
    // The commands are joined so that the loop below can find an item whichever of them carries
    // it.
    sent += vsh.command(n);
  }
  // Together with the size limit above, this proves that the items were split over several
  // commands.
  EXPECT_GT(vsh.calls() - before, 1);
  for (int i = 0; i < 60; ++i) {
    std::string name = assignment(i).substr(0, 31);
    EXPECT_NE(sent.find("values('" + name + "', "), std::string::npos) << name;
  }
  // Values are put between single quotes in the command's SQL, so one that holds a quote is
  // refused and not sent.
  qvr_run quote = server({"config", "set", "a='b"});
  EXPECT_EQ(quote.status, 1);
  EXPECT_NE(quote.err.find("a value holding a quote"), std::string::npos) << quote.err;
}

TEST_F(Qvr, ReportIsDownloaded) {
  log_in_once();
  std::string content = noise(70000, 11);
  // The calls in order: the first names the file on the server, the second and third bring 65536
  // and 4464 bytes, the empty fourth marks the end, and the fifth removes the server's copy.
  vsh.reply(1, reply_text("/srv/reports/monthly.csv"));
  vsh.reply(2, reply_text(content.substr(0, 65536)));
  vsh.reply(3, reply_text(content.substr(65536)));
  vsh.reply(4, reply_text(""));
  vsh.reply(5, reply_text(""));
  std::string out = work.file("monthly.csv");
  vsh.reply(3, {reply_text(content.substr(65536))}, 0);
  // The pause holds the third call back for 0.6 seconds, long enough for the progress line to
  // appear; the script then prints the reply stored for this call.
  vsh.script(3, "sleep 0.6\n" + std::string("cat \"$FAKE_VSH_DIR/out.3.1\"\n"));
  scoped_env on("QVR_PROGRESS", "on");
  qvr_run r = server({"report", "monthly", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(out), content);
  // The removal is the last call, after the content has arrived. A removal sent earlier could lose
  // the report if the download broke off.
  EXPECT_EQ(vsh.command(5), "AID7 CODE9 cmd unlink /srv/reports/monthly.csv");
  EXPECT_EQ(r.out, "report monthly saved to " + out + " (70000 bytes)\n");
  // While the download lasted, its size so far.
  EXPECT_NE(r.err.find("report monthly  0.1 MiB"), std::string::npos) << r.err;

  vsh.reply(6, reply_text("/srv/reports/x"));
  // The report exists on the server but its output folder does not. The tool must fail without
  // removing the server's copy, and the message says so.
  qvr_run bad = server({"report", "monthly", work.file("no/such/dir/x")});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("the server keeps its copy (result -77)"), std::string::npos) << bad.err;
}

TEST_F(Qvr, PackAndUnpackTheIdentityFile) {
  log_in_once();
  std::string id = conf.file("id-alice");
  std::string original = read_file(id);
  std::string package = work.file("alice.pkg");
  // No user is given, so the identity file packed is that of the user in the settings.
  qvr_run p = run_qvr({"pack", package});
  ASSERT_EQ(p.status, 0) << p.err;
  struct stat st {};
  ASSERT_EQ(::stat(package.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the package carries the session tokens";
  // With the original gone, the comparison below can succeed only if unpack wrote the file again.
  fs::remove(id);
  qvr_run u = run_qvr({"unpack", package});
  ASSERT_EQ(u.status, 0) << u.err;
  EXPECT_EQ(read_file(id), original);

  qvr_run nobody = run_qvr({"pack", package, "--user", "bob"});
  EXPECT_EQ(nobody.status, 1);
  EXPECT_NE(nobody.err.find("no identity file for bob"), std::string::npos) << nobody.err;
  qvr_run missing = run_qvr({"unpack", work.file("absent.pkg")});
  EXPECT_EQ(missing.status, 1);
}

// A login record as another session of alice's: other tokens.
login_record second_login() {
  login_record l = make_login();
  // The user stays the same and just the tokens change, so a later command beginning with "AID8
  // CODE8" proves that the new session replaced the old one.
  std::strcpy(l.auth_id, "AID8");
  std::strcpy(l.auth_code, "CODE8");
  return l;
}

TEST_F(Qvr, OnceLoggedInServerCommandsNeedNoPassword) {
  qvr_run no_identity = run_qvr({"list-devices"});
  EXPECT_EQ(no_identity.status, 2) << "without an identity file the password is asked for";
  EXPECT_NE(no_identity.err.find("--password-stdin"), std::string::npos) << no_identity.err;
  EXPECT_EQ(vsh.calls(), 0);

  log_in_once();
  // The tokens are read from the identity file without a password, so the command reaches the
  // server as the first and only call.
  qvr_run r = run_qvr({"list-devices"});  // no input, no terminal: nothing to ask with
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(vsh.command(1).rfind("AID7 CODE9 ", 0), 0u) << vsh.command(1);
  EXPECT_EQ(vsh.calls(), 1);
}

TEST_F(Qvr, AnEndedSessionSaysSoAndLoginOnlineReplacesTheIdentityFile) {
  log_in_once();
  const std::string id = conf.file("id-alice");
  const std::string before = read_file(id);
  // The server's line as vsh-local passes it, and as vsh does after its own
  // prefix.
  for (const char* line : {"zkqvrctl: the session has ended; log in again",
                           "vsh: zkqvrctl: the session has ended; log in again"}) {
    // The script stands for every call until it is removed below. It prints the line and exits
    // with 1, giving no reply.
    vsh.script(0, std::string("echo '") + line + "' >&2\nexit 1\n");
    qvr_run r = run_qvr({"list-devices"});
    EXPECT_EQ(r.status, 1);
    // Compared as a whole: the client's prefix is gone, there is no result number, and the advice
    // names the command that helps.
    EXPECT_EQ(r.err,
              "qvr: list-devices: the server says the session has ended: log in again with \"qvr "
              "login --online\"\n")
        << line;
  }
  // While the script is there it answers the calls, so it must go before numbered replies can take
  // effect again.
  fs::remove(vsh.dir() + "/script");

  // A plain login goes on from the identity file and reaches no server.
  int calls = vsh.calls();
  qvr_run offline = run_qvr({"login", "--password-stdin"}, "pw\n");
  ASSERT_EQ(offline.status, 0) << offline.err;
  EXPECT_NE(offline.out.find("from the identity file"), std::string::npos) << offline.out;
  EXPECT_EQ(vsh.calls(), calls);

  // A failed online login leaves the old file as it was.
  vsh.reply(calls + 1, reply_text(""));
  qvr_run refused = run_qvr({"login", "--online", "--password-stdin"}, "pw\n");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(vsh.command(calls + 1), "login alice pw");
  EXPECT_EQ(read_file(id), before);

  vsh.reply(calls + 2, reply_text(wire_login(second_login())));
  qvr_run online = run_qvr({"login", "--online", "--password-stdin"}, "pw\n");
  ASSERT_EQ(online.status, 0) << online.err;
  EXPECT_EQ(vsh.command(calls + 2), "login alice pw");
  EXPECT_NE(online.out.find("logged in as alice (user 42) online"), std::string::npos)
      << online.out;
  EXPECT_NE(online.out.find("identity file written: " + id), std::string::npos) << online.out;
  // Nothing with "aside" in its name may stay in the folder once the new identity file is in
  // place.
  for (const auto& e : fs::directory_iterator(conf.path())) {
    EXPECT_EQ(e.path().filename().string().find("aside"), std::string::npos) << e.path();
  }

  // Later commands carry the new session, still without a password, and the
  // password still opens the file offline.
  vsh.reply(calls + 3, reply_text(""));
  ASSERT_EQ(run_qvr({"list-devices"}).status, 0);
  EXPECT_EQ(vsh.command(calls + 3).rfind("AID8 CODE8 ", 0), 0u) << vsh.command(calls + 3);
  // The replaced file must still accept the password offline, and the call count below shows that
  // the server was not asked.
  EXPECT_EQ(run_qvr({"login", "--password-stdin"}, "pw\n").status, 0);
  EXPECT_EQ(vsh.calls(), calls + 3);
}

TEST_F(Qvr, TheServersRefusalsAreSaidInItsWords) {
  log_in_once();
  struct {
    std::vector<std::string> args;
    const char* line;  // what the client's standard error ends with
    const char* words;
  } cases[] = {
      {{"report", "sales", "out.csv"},
       "zkqvrctl: unknown report",
       "report sales: the server has no report named sales"},
      {{"report", "sales", "-o", "out.csv"},
       "vsh: zkqvrctl: too many undelivered reports (20); fetch or wait",
       "report sales: the server refused the command: too many undelivered reports (20); fetch "
       "or wait"},
      {{"login", "bob", "--online"},
       "zkqvrctl: too many failed logins; try again in 4 s",
       "login: the server turned the login away: too many failed logins; try again in 4 s"},
      {{"wipe-devices", "start", "usb9"},
       "zkqvrctl: unknown device",
       "wipe-devices start: the server knows no such device"},
  };
  for (const auto& c : cases) {
    // The login is answered with nothing (the server's empty reply), the
    // other commands with no reply at all.
    vsh.script(0, std::string("echo '") + c.line + "' >&2\n" +
                      (c.args[0] == "login" ? "printf 'QVR 0\\n.\\n'\nexit 0\n" : "exit 1\n"));
    // A copy, because the cases are constant and the password option has to be added to each of
    // them.
    std::vector<std::string> args = c.args;
    args.push_back("--password-stdin");
    qvr_run r = run_qvr(args, "pw\n");
    EXPECT_EQ(r.status, 1) << c.line;
    // The whole of standard error is compared, so the programs' names in front of the server's
    // words and any result number would be noticed.
    EXPECT_EQ(r.err, std::string("qvr: ") + c.words + "\n") << c.line;
  }
}

TEST_F(Qvr, PathProblemsAreNamed) {
  struct stat st {};
  ASSERT_EQ(::stat(work.path().c_str(), &st), 0);
  // Another user must be able to pass through the work folder; otherwise each case would fail at
  // the folder, not at the file it is about.
  fs::permissions(work.path(), fs::perms(0755));
  std::string readable = doc("readable", "text");
  std::string secret = doc("secret", "text");
  fs::permissions(secret, fs::perms(0600));
  fs::permissions(readable, fs::perms(0666));
  fs::create_directory(work.file("locked"));
  fs::permissions(work.file("locked"), fs::perms(0755));
  std::string inside = work.file("locked") + "/doc";
  write_file(inside, "text");
  // The file itself may be written by anyone, but its folder lets only the owner create files.
  // Protect has to report the folder as the cause, since it needs to create a file there.
  fs::permissions(inside, fs::perms(0666));
  std::string c = doc("sealed", "content");
  ASSERT_EQ(run_qvr({"protect", c}).status, 0);
  fs::permissions(c, fs::perms(0644));

  // Permissions hold for another user only: as root the tool runs as nobody.
  auto as_user = [&](std::vector<std::string> args) {
    std::vector<std::string> argv;
    if (::geteuid() == 0)
      argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    argv.push_back(VZ_QVR);
    argv.insert(argv.end(), args.begin(), args.end());
    child_result r = run_child(argv, {.env = {"CONF_DIR=/nonexistent"}, .new_session = true});
    // Turned into the same type as run_qvr gives, so the checks below read like those of the other
    // tests.
    return qvr_run{r.status(), r.out, r.err};
  };
  struct {
    std::vector<std::string> args;
    std::string words;
  } cases[] = {
      {{"identify", work.path()}, work.path() + ": is a directory"},
      {{"show", "/etc"}, "/etc: is a directory"},
      {{"identify", work.file("absent")}, work.file("absent") + ": no such file"},
      {{"identify", readable + "/x"}, "no such file (a part of the path is not a folder)"},
      {{"identify", secret}, secret + ": permission denied: it cannot be read"},
      {{"protect", secret}, secret + ": permission denied: it cannot be read"},
      {{"protect", inside},
       inside + ": permission denied: the folder " + work.file("locked") +
           " does not let this user create files"},
      {{"open", c, "-o", work.file("locked") + "/out"},
       "permission denied: the folder " + work.file("locked")},
      {{"open", c, "-o", work.file("none") + "/out"}, "no such folder: " + work.file("none")},
  };
  for (const auto& cs : cases) {
    qvr_run r = as_user(cs.args);
    EXPECT_EQ(r.status, 1) << cs.args[0] << " " << cs.args[1] << "\n" << r.err;
    EXPECT_NE(r.err.find(cs.words), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  // After the refused cases the document still has its text, and the refused open left nothing in
  // the locked folder.
  EXPECT_EQ(read_file(inside), "text");
  EXPECT_FALSE(file_exists(work.file("locked") + "/out"));
}

TEST_F(Qvr, OpenWritesNoBinaryToATerminal) {
  std::string d = doc("letter", "plain words");
  ASSERT_EQ(run_qvr({"protect", d}).status, 0);
  qvr_run r = run_qvr_on_terminal({"open", d}, "", "");
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("not writing the content to a terminal: give -o FILE"), std::string::npos)
      << r.out;
  // The terminal run must refuse before any content is shown, so none of the document's words may
  // appear.
  EXPECT_EQ(r.out.find("plain words"), std::string::npos) << r.out;
  // Through a pipe it goes.
  EXPECT_EQ(run_qvr({"open", d}).out, "plain words");
}

TEST_F(Qvr, FailuresWithJsonAreJsonToo) {
  std::string plain = doc("plain", "text");
  struct {
    std::vector<std::string> args;
    int status;
    nlohmann::json result;
    std::string words;
  } cases[] = {
      {{"show", plain, "--json"}, 1, -2, "the file is not a container"},
      {{"identify", work.file("absent"), "--json"}, 1, nullptr, "no such file"},
      {{"--json", "query-device", "usb0", "--host", "h.example"}, 2, nullptr, "no server"},
  };
  // Done before the loop so that the third case has a host from the command line but no settings
  // behind it, which the tool reports as having no server.
  fs::remove(conf.file("qvr.conf"));
  for (const auto& c : cases) {
    qvr_run r = run_qvr(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    // The last argument turns exceptions off: bad output gives a value that is no object, and the
    // next check fails with the text instead of ending the test with an exception.
    nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.out;
    EXPECT_EQ(j["ok"], false);
    // A failure that comes from the library gives its number, as -2 for show; one the tool finds
    // itself gives null.
    EXPECT_EQ(j["result"], c.result) << r.out;
    EXPECT_EQ(j["exit_status"], c.status);
    EXPECT_NE(j["error"].get<std::string>().find(c.words), std::string::npos) << r.out;
    // The line on standard error says the same.
    EXPECT_EQ(r.err, "qvr: " + j["error"].get<std::string>() + "\n");
  }
}

TEST_F(Qvr, VersionsAndMisspeltSubcommands) {
  qvr_run v = run_qvr({"--version"});
  EXPECT_EQ(v.status, 0);
  // The tool's version and the library's are both compared with the header's numbers, so neither
  // can be raised alone.
  EXPECT_EQ(v.out, "qvr " + std::to_string(VIZEDURURID_VERSION_MAJOR) + "." +
                       std::to_string(VIZEDURURID_VERSION_MINOR) + "." +
                       std::to_string(VIZEDURURID_VERSION_PATCH) + " (libvizedururid " +
                       std::to_string(VIZEDURURID_VERSION_MAJOR) + "." +
                       std::to_string(VIZEDURURID_VERSION_MINOR) + "." +
                       std::to_string(VIZEDURURID_VERSION_PATCH) + ")\n");
  struct {
    std::vector<std::string> args;
    std::string words;
  } cases[] = {
      {{"idenitfy", "x"}, "unknown subcommand idenitfy; did you mean identify?"},
      {{"--host", "h", "lst-devices"},
       "unknown subcommand lst-devices; did you mean list-devices?"},
      {{"-v", "reprot", "a", "b"}, "unknown subcommand reprot; did you mean report?"},
      {{"frobnicate"}, "unknown subcommand frobnicate\n"},
      {{"config", "gte"}, "unknown subcommand gte; did you mean get?"},
  };
  // Options may stand before the misspelt word: in the second case "--host h" has to be skipped
  // with its value. The newline after "frobnicate" shows that no suggestion follows when nothing
  // is near enough, and "config gte" is compared with the words under config.
  for (const auto& c : cases) {
    qvr_run r = run_qvr(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("qvr: " + c.words), std::string::npos) << r.err;
  }
  EXPECT_EQ(vsh.calls(), 0);
}

TEST_F(Qvr, HelpNamesTheGlobalOptionsAndTheReports) {
  for (std::string sub : {"list-devices", "report", "login", "journal"}) {
    qvr_run r = run_qvr({sub, "--help"});
    EXPECT_NE(r.out.find("--password-stdin"), std::string::npos) << sub << "\n" << r.out;
    EXPECT_NE(r.out.find("--json"), std::string::npos) << sub;
  }
  for (std::string sub : {"identify", "show", "open", "thumbprint-time"}) {
    qvr_run r = run_qvr({sub, "--help"});
    EXPECT_NE(r.out.find("Global options it takes: --json"), std::string::npos) << sub;
    // These subcommands work without a login, so their help must not offer an option for a
    // password.
    EXPECT_EQ(r.out.find("--password-stdin"), std::string::npos) << sub;
  }
  qvr_run report = run_qvr({"report", "--help"});
  for (const char* name : {"journal", "documents", "devices"}) {
    EXPECT_NE(report.out.find(name), std::string::npos) << report.out;
  }
  // -o is the output file wherever it is taken; journal's operation is
  // --operation.
  EXPECT_NE(run_qvr({"open", "--help"}).out.find("-o,--output"), std::string::npos);
  EXPECT_NE(report.out.find("-o,--output"), std::string::npos);
  EXPECT_EQ(run_qvr({"journal", "--help"}).out.find("-o,"), std::string::npos);
  // The short option is not accepted as another spelling of --operation; it must end as a usage
  // error.
  EXPECT_EQ(server({"journal", "F0" + std::string(34, '0'), "-o", "1"}).status, 2);
}

TEST_F(Qvr, ReportTakesItsOutputAsOption) {
  log_in_once();
  // Call 1 gives the file's name, call 2 its whole content and call 3 the empty end. The removal
  // that follows is answered by the default reply.
  vsh.reply(1, reply_text("/srv/reports/monthly.csv"));
  vsh.reply(2, reply_text("a,b\n"));
  vsh.reply(3, reply_text(""));
  std::string out = work.file("m.csv");
  qvr_run r = server({"report", "monthly", "-o", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(out), "a,b\n");
  const int calls = vsh.calls();
  // The output may be given as an argument or with -o, but not both, and the next line shows that
  // leaving it out is refused too.
  EXPECT_EQ(server({"report", "monthly", out, "-o", out}).status, 2);
  EXPECT_EQ(server({"report", "monthly"}).status, 2);
  EXPECT_EQ(vsh.calls(), calls) << "usage errors reach no server";
}

}  // namespace
}  // namespace vz::test
