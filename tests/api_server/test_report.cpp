// Report download: produce, fetch in 65536-byte pieces, delete.

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "api/codes.hpp"
#include "api_server/server_test.hpp"
#include "platform/fault.hpp"
#include "report/report.hpp"
#include "support/access.hpp"

namespace vz::test {
namespace {

constexpr const char* produce_cmd = "AID7 CODE9 query report monthly";

std::string fetch_cmd(std::string_view name, std::size_t offset) {
  return "AID7 CODE9 sftp download " + std::string(name) + " " + std::to_string(offset) + " 65536";
}

class report : public server_test {
 protected:
  temp_dir out_dir;
  std::string local = out_dir.file("monthly.csv");

  int download() { return qvrapi_download_report(host, port, &login, "monthly", local.c_str()); }
};

struct pieces_case {
  const char* name;
  std::vector<std::size_t> pieces;  // sizes of the non-empty fetch replies
};

TEST_F(report, FetchesEveryPieceThenDeletesTheServersCopy) {
  const pieces_case cases[] = {
      {"exactly 65536 bytes", {65536}},
      {"several pieces", {65536, 65536, 100}},
      {"one small piece", {10}},
      {"empty report", {}},
  };
  test::scoped_umask mask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_vsh v;
    std::string content;
    v.reply(1, reply_text("/srv/reports/r1.csv"));
    int n = 2;
    for (std::size_t size : c.pieces) {
      std::string piece = pattern(size, n);
      content += piece;
      v.reply(n++, reply_text(piece));
    }
    v.reply(n++, reply_text(""));  // the end of the file
    v.reply(n, reply_text("0"));   // unlink

    EXPECT_EQ(download(), 0);
    ASSERT_EQ(v.calls(), n);
    EXPECT_EQ(v.command(1), produce_cmd);
    std::size_t offset = 0;
    for (std::size_t i = 0; i <= c.pieces.size(); ++i) {
      EXPECT_EQ(v.command(int(i) + 2), fetch_cmd("r1.csv", offset));
      if (i < c.pieces.size()) offset += c.pieces[i];
    }
    EXPECT_EQ(v.command(n), "AID7 CODE9 cmd unlink /srv/reports/r1.csv");
    EXPECT_TRUE(file_exists(local));
    EXPECT_EQ(read_file(local), content);
    // A report is no secret: it takes the rights its folder gives.
    EXPECT_TRUE(test::folder_rights(local));
  }
}

TEST_F(report, ServerPathWithoutSlashIsFetchedUnderTheWholePath) {
  vsh.reply(1, reply_text("r2.csv"));
  vsh.reply(2, reply_text("a,b\n"));
  vsh.reply(3, reply_text(""));
  vsh.reply(4, reply_text(""));
  EXPECT_EQ(download(), 0);
  EXPECT_EQ(vsh.command(2), fetch_cmd("r2.csv", 0));
  EXPECT_EQ(vsh.command(3), fetch_cmd("r2.csv", 4));
  EXPECT_EQ(vsh.command(4), "AID7 CODE9 cmd unlink r2.csv");
  EXPECT_EQ(read_file(local), "a,b\n");
}

std::set<std::string> files_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& f : std::filesystem::directory_iterator(dir)) {
    names.insert(f.path().filename().string());
  }
  return names;
}

// Any failure during the download leaves the previous local file as it was
// (the new one is removed) and the server's copy in place.
TEST_F(report, FailedDownloadKeepsThePreviousFileAndTheServersCopy) {
  struct failure_case {
    const char* name;
    int failing_call;  // the fetch that fails (2 = the first)
    int fault_write;   // or the local write that fails (0 = none)
    bool fault_sync;   // or the flush before the server's copy is deleted
    int expected;
  };
  const failure_case cases[] = {
      {"second fetch fails", 3, 0, false, -3}, {"first fetch fails", 2, 0, false, -3},
      {"second write fails", 0, 2, false, -1}, {"first write fails", 0, 1, false, -1},
      {"flush fails", 0, 0, true, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_vsh v;
    write_file(local, "an older report");
    v.reply(1, reply_text("/srv/reports/r1.csv"));
    v.reply(2, reply_text(pattern(65536, 1)));
    v.reply(3, reply_text(pattern(500, 2)));
    v.reply(4, reply_text(""));
    v.reply(5, reply_text(""));
    if (c.failing_call) v.reply(c.failing_call, no_header);
    if (c.fault_write) plat_fault_set(plat_fault::write, c.fault_write);
    if (c.fault_sync) plat_fault_set(plat_fault::sync, 1);
    int rc = download();
    plat_fault_clear();
    EXPECT_EQ(rc, c.expected);
    EXPECT_EQ(read_file(local), "an older report");
    EXPECT_EQ(files_in(out_dir.path()), std::set<std::string>{"monthly.csv"});
    // No unlink: the last command run was the failing fetch (or, for the
    // flush, the fetch that found the end of the file).
    int last = c.failing_call ? c.failing_call : c.fault_sync ? 4 : c.fault_write + 1;
    ASSERT_EQ(v.calls(), last);
    EXPECT_EQ(v.command(last).rfind("AID7 CODE9 sftp download r1.csv ", 0), 0u);
  }
}

TEST_F(report, NothingLocalIsTouchedWithoutAUsableServerPath) {
  struct produce_case {
    const char* name;
    std::string reply;
    int expected;
  };
  const produce_case cases[] = {
      {"empty reply", reply_text(""), -1},
      {"only NUL bytes", reply_text(std::string(4, '\0')), -1},
      {"path with a quote", reply_text("/srv/a\"b"), -1},
      {"channel failure", std::string(no_header), -3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_vsh v;
    write_file(local, "an older report");
    v.reply(0, c.reply);
    EXPECT_EQ(download(), c.expected);
    EXPECT_EQ(v.calls(), 1);
    EXPECT_EQ(read_file(local), "an older report");
  }
}

TEST_F(report, RefusesAForbiddenReportNameWithoutRunning) {
  EXPECT_EQ(qvrapi_download_report(host, port, &login, "monthly\"; rm", local.c_str()), -1);
  EXPECT_EQ(qvrapi_download_report(host, port, &login, "monthly\n", local.c_str()), -1);
  EXPECT_EQ(vsh.calls(), 0);
}

TEST_F(report, LocalFileThatCannotBeCreatedFetchesNothing) {
  std::string bad = out_dir.file("missing-dir/monthly.csv");
  vsh.reply(1, reply_text("/srv/reports/r1.csv"));
  EXPECT_EQ(qvrapi_download_report(host, port, &login, "monthly", bad.c_str()),
            QVR_ERR_MISSING_REPORT);
  EXPECT_EQ(vsh.calls(), 1);  // no fetch, and no unlink: the server keeps its copy
}

TEST_F(report, NewFileGoneBeforeItIsPutInPlaceKeepsTheServersCopy) {
  write_file(local, "an older report");
  vsh.reply(1, reply_text("/srv/reports/r1.csv"));
  vsh.reply(2, reply_text("data"));
  // The last fetch's client removes the new file before answering.
  vsh.remove_first(3, local + ".new*");
  vsh.reply(3, "response from zkqvrctl(0)\n\n.\n");
  EXPECT_EQ(download(), -1);
  EXPECT_EQ(vsh.calls(), 3);
  EXPECT_EQ(read_file(local), "an older report");
}

TEST_F(report, ALinkAtTheLocalPathIsReplacedNotFollowed) {
  std::string victim = out_dir.file("victim");
  write_file(victim, "someone's file");
#ifdef _WIN32
  // Windows lets no ordinary user make a symbolic link (and Wine makes
  // none); a hard link is the path that would write through to another file.
  std::filesystem::create_hard_link(victim, local);
#else
  std::filesystem::create_symlink(victim, local);
#endif
  vsh.reply(1, reply_text("/srv/reports/r1.csv"));
  vsh.reply(2, reply_text("data"));
  vsh.reply(3, reply_text(""));
  vsh.reply(4, reply_text(""));
  EXPECT_EQ(download(), 0);
  EXPECT_EQ(read_file(victim), "someone's file");
#ifdef _WIN32
  EXPECT_EQ(std::filesystem::hard_link_count(local), 1u);
#else
  EXPECT_FALSE(std::filesystem::is_symlink(local));
#endif
  EXPECT_EQ(read_file(local), "data");
}

// A piece larger than asked for, or a report that goes on beyond the size
// limit (a server that never sends the empty piece), fails the download.
TEST_F(report, OversizedPiecesAndEndlessReportsFail) {
  {
    fake_vsh v;
    write_file(local, "an older report");
    v.reply(1, reply_text("/srv/reports/r1.csv"));
    v.reply(2, reply_text(pattern(65537, 1)));
    v.reply(0, reply_text(""));
    EXPECT_EQ(download(), QVR_ERR_REPLY);
    EXPECT_EQ(v.calls(), 2);
    EXPECT_EQ(read_file(local), "an older report");
    EXPECT_EQ(files_in(out_dir.path()), std::set<std::string>{"monthly.csv"});
  }
  fake_vsh v;
  v.reply(0, reply_text(pattern(65536, 2)));  // every fetch: a full piece, forever
  EXPECT_EQ(
      public_code(export_id::download_report, download_report_file(host, port, login, "/a/r.csv",
                                                                   local.c_str(), 3 * 65536 + 10)),
      QVR_ERR_TOO_LARGE);
  EXPECT_EQ(v.calls(), 4) << "three pieces fit, the fourth does not";
  EXPECT_EQ(read_file(local), "an older report");
  EXPECT_EQ(files_in(out_dir.path()), std::set<std::string>{"monthly.csv"});
  EXPECT_EQ(report_size_max, std::uint64_t{1} << 32);
}

// A piece cut after its header line (the client broke off, exit 255) is no
// end of the file: the short file is not put over the previous report, and
// the server keeps its copy.
TEST_F(report, APieceCutShortIsNoEndOfTheFile) {
  struct cut_case {
    const char* name;
    std::string piece;
  };
  const std::string whole = reply_text(pattern(65536, 2));
  const cut_case cases[] = {
      {"cut after its header line", "response from zkqvrctl(65536)\n"},
      {"cut after some of its text", whole.substr(0, whole.size() / 2)},
      {"a short piece declared full", "response from zkqvrctl(65536)\nb2s=\n.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_vsh v;
    write_file(local, "an older report");
    v.reply(1, reply_text("/srv/reports/r1.csv"));
    v.reply(2, reply_text(pattern(65536, 1)));
    v.reply(3, c.piece);
    v.exit_code(3, 255);
    v.reply(0, reply_text(""));
    EXPECT_EQ(download(), QVR_ERR_REPLY);
    EXPECT_EQ(v.calls(), 3) << "no further fetch, and no cmd unlink";
    for (int n = 1; n <= v.calls(); ++n) {
      EXPECT_EQ(v.command(n).find("unlink"), std::string::npos) << n;
    }
    EXPECT_EQ(read_file(local), "an older report");
    EXPECT_EQ(files_in(out_dir.path()), std::set<std::string>{"monthly.csv"});
  }
}

// A piece shorter than asked for ends the file: the next fetch must find it
// empty. So a server that hands out a byte at a time is refused at its
// second piece, not after 4e9 requests.
TEST_F(report, OnlyAnEmptyReplyMayFollowAShortPiece) {
  struct after_case {
    const char* name;
    std::vector<std::size_t> pieces;  // then every further fetch: 1 byte
    int calls;                        // fetches made before the refusal
  };
  const after_case cases[] = {
      {"one byte at a time", {}, 2},
      {"a short piece, then more", {100}, 2},
      {"full pieces, a short one, then more", {65536, 65536, 7}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_vsh v;
    write_file(local, "an older report");
    int n = 1;
    std::uint64_t total = 0;
    for (std::size_t size : c.pieces) {
      v.reply(n, reply_text(pattern(size, n)));
      ++n;
      total += size;
    }
    v.reply(0, reply_text("x"));
    // A limit the 1-byte pieces would reach only after 16 more requests.
    status rc = download_report_file(host, port, login, "/a/r.csv", local.c_str(), total + 16);
    EXPECT_EQ(public_code(export_id::download_report, rc), QVR_ERR_REPLY);
    EXPECT_EQ(v.calls(), c.calls);
    for (int k = 1; k <= v.calls(); ++k) {
      EXPECT_EQ(v.command(k).find("unlink"), std::string::npos) << k;
    }
    EXPECT_EQ(read_file(local), "an older report");
    EXPECT_EQ(files_in(out_dir.path()), std::set<std::string>{"monthly.csv"});
  }
}

TEST_F(report, FailedDeleteIsReturnedWithTheLocalFileComplete) {
  vsh.reply(1, reply_text("/srv/reports/r1.csv"));
  vsh.reply(2, reply_text("data"));
  vsh.reply(3, reply_text(""));
  vsh.reply(4, no_header);
  EXPECT_EQ(download(), -3);
  EXPECT_EQ(vsh.calls(), 4);
  EXPECT_EQ(read_file(local), "data");
}

TEST_F(report, DownloadOfAKnownServerPathWritesThePiecesItIsGiven) {
  vsh.reply(1, reply_text("xyz"));
  vsh.reply(2, reply_text(""));
  vsh.reply(3, reply_text(""));
  EXPECT_EQ(download_report_file(host, port, login, "/a/b/c.txt", local.c_str()), status::ok);
  EXPECT_EQ(vsh.command(1), fetch_cmd("c.txt", 0));
  EXPECT_EQ(vsh.command(2), fetch_cmd("c.txt", 3));
  EXPECT_EQ(vsh.command(3), "AID7 CODE9 cmd unlink /a/b/c.txt");
  EXPECT_EQ(read_file(local), "xyz");
}

}  // namespace
}  // namespace vz::test
