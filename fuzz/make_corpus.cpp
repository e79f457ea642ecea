// Writes the seed corpora of the fuzz targets into <dir>/<target>/ with the
// library itself: replies as the server-side tool prints them, containers
// wrapped by the tag writer, identity files and packages as the library
// writes them, records as the server sends them.
//   make_corpus <dir>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "records/records.hpp"
#include "support/fake_vsh.hpp"
#include "vizedururid.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::string;

// Set once by main before the generators run; seed() builds every output path from it.
std::string out_dir;

// Creates the target's directory on first use and accepts one that exists. The name becomes the
// file name, so two seeds of one target need different names. A directory that cannot be created
// throws, which ends the program.
void seed(const std::string& target, const std::string& name, const bytes& content) {
  fs::create_directories(out_dir + "/" + target);
  vz::test::write_file(out_dir + "/" + target + "/" + name, content);
}

// The explicit length keeps zero bytes, which fill much of these fixed-size records.
bytes raw(const void* p, std::size_t n) { return bytes(static_cast<const char*>(p), n); }
// A leading byte (a literal "\x00" would be an empty string).
bytes lead(int b) { return bytes(1, static_cast<char>(b)); }

// Builds a record in the server's form: unused bytes zero, integers big-endian. The ident is "F0",
// 32 hex digits and "00", 36 characters, so the last 4 of its 40 bytes stay zero.
file_record sample_record(int copyno) {
  file_record r{};
  std::strcpy(r.filecode, "FC-0001");
  r.copyno = vz::be32s(copyno);
  r.filesize = vz::be32(5000);
  std::strcpy(r.ident, "F0d41d8cd98f00b204e9800998ecf8427e00");
  r.aux_value = vz::be32s(-1);
  return r;
}

void replies() {
  const file_record r1 = sample_record(1);
  const bytes rec = raw(&r1, sizeof r1);
  // The userid is big-endian here because this is the reply before qvrapi_login converts it;
  // identities() passes the same number in host order.
  login_record l{};
  l.userid = vz::be32s(7);
  std::strcpy(l.username, "alice");
  std::strcpy(l.auth_id, "tok1");
  std::strcpy(l.auth_code, "c0de");
  const bytes login = raw(&l, sizeof l);
  // The first byte picks how the output is cut into reads.
  seed("fuzz_reply", "record", lead(0) + vz::test::reply_text(rec));
  seed("fuzz_reply", "login-in-blocks-of-62", lead(1) + vz::test::reply_text(login));
  seed("fuzz_reply", "number", lead(5) + vz::test::reply_text(std::string_view("42")));
  seed("fuzz_reply", "empty", lead(0) + vz::test::reply_text(std::string_view()));
  seed("fuzz_reply", "banner-first",
       lead(2) + "Warning: Permanently added 'h' to the list of known hosts.\r\n" +
           vz::test::reply_text(std::string_view("/srv/reports/r1.csv")));
  // Starts from a whole reply and drops its last two bytes, so that only the end is missing.
  bytes cut = vz::test::reply_text(rec);
  seed("fuzz_reply", "no-terminator", lead(3) + cut.substr(0, cut.size() - 2));
  seed("fuzz_reply", "no-header", lead(0) + "Permission denied (publickey).\r\n");

  // fuzz_base64: [capacity][text]
  seed("fuzz_base64", "login",
       lead(0x88) + vz::test::base64_lines(
                        {reinterpret_cast<const std::uint8_t*>(login.data()), login.size()}));
  // A capacity of 0x10 is 16 bytes against text that encodes 64, so the data cannot fit. The login
  // seed is the exact fit: 0x88 is 136, the size of login_record.
  seed(
      "fuzz_base64", "short-capacity",
      lead(0x10) + vz::test::base64_lines({reinterpret_cast<const std::uint8_t*>(rec.data()), 64}));
  // Eight characters, two of them padding, stand for 4 bytes, within the capacity of 8.
  seed("fuzz_base64", "padding", lead(8) + "YWJjZA==\n");
}

void containers(const std::string& work) {
  ::setenv("QVR_HEADER_KEY", vz::fuzz::header_key, 1);
  // Sizes around the 4096-byte boundary: nothing, a fraction, exactly 4096, and 5000, which leaves
  // 904 bytes after the first 4096.
  const std::vector<std::pair<std::string, std::size_t>> sizes = {
      {"empty", 0}, {"small", 10}, {"one-chunk", 4096}, {"two-chunks", 5000}};
  unsigned seed_no = 1;
  for (const auto& [name, size] : sizes) {
    const std::string path = work + "/" + name;
    const bytes plain = vz::test::noise(size, seed_no++);
    vz::test::write_file(path, plain);
    // Seeded from memory, since the wrap below replaces the file's content in place.
    seed("fuzz_container", "plain-" + name, plain);
    // The wrap computes filesize and ident from the document itself, so the sample's values for
    // these two do not reach the tag.
    file_record r = sample_record(2);
    // Only 1 (QVR_WRAPPED) will do: 0 would mean that the file was already a container and was
    // re-keyed. The header key must be in the environment by now, or the call returns -20.
    if (qvrapi_file_writetag(path.c_str(), &r) != 1) {
      std::fprintf(stderr, "make_corpus: wrapping %s failed\n", name.c_str());
      std::exit(1);
    }
    seed("fuzz_container", "container-" + name, vz::test::read_file(path));
  }
}

void identities(const std::string& work) {
  // qvrapi_generate_id and qvrapi_pack_file both find identity files through CONF_DIR, so the
  // directory must exist and be set before either is called.
  const std::string conf = work + "/conf";
  fs::create_directories(conf);
  ::setenv("CONF_DIR", conf.c_str(), 1);
  login_record l{};
  l.userid = 7;
  std::strcpy(l.username, "alice");
  std::strcpy(l.auth_id, "tok1");
  std::strcpy(l.auth_code, "c0de");
  std::strcpy(l.clientip, "192.0.2.7");
  if (qvrapi_generate_id(&l, "secret") != 0) {
    std::fprintf(stderr, "make_corpus: generate_id failed\n");
    std::exit(1);
  }
  const bytes id = vz::test::read_file(conf + "/id-alice");
  // fuzz_identity: [flags][password length / 2][password][file]
  seed("fuzz_identity", "as-written", bytes("\x00\x03", 2) + "secret" + id);
  // The second byte is 3 because "secret" has 6 letters. The length 2 is given to bytes() because
  // a zero flags byte, as in the seed above, would otherwise end the string.
  seed("fuzz_identity", "matching", bytes("\x01\x03", 2) + "secret" + id);
  // 136 is sizeof(login_record), so whatever follows the record is cut off.
  seed("fuzz_identity", "record-only", bytes("\x01\x03", 2) + "secret" + id.substr(0, 136));

  const std::string pkg = work + "/pkg";
  if (qvrapi_pack_file("alice", pkg.c_str()) != 0) std::exit(1);
  // Kept in memory because the later packs replace the same file.
  const bytes one = vz::test::read_file(pkg);
  seed("fuzz_unpack", "one-identity", one);
  // A null user makes a package without entries.
  if (qvrapi_pack_file(nullptr, pkg.c_str()) != 0) std::exit(1);
  seed("fuzz_unpack", "empty", vz::test::read_file(pkg));
  // Only the number and name change; the tokens and client address stay those of alice.
  l.userid = 8;
  std::strcpy(l.username, "bob");
  // The order matters: bob's identity file must exist before it is packed, or the package would be
  // empty.
  if (qvrapi_generate_id(&l, "hunter2") != 0 || qvrapi_pack_file("bob", pkg.c_str()) != 0) {
    std::exit(1);
  }
  // Entries follow each other with nothing between them.
  seed("fuzz_unpack", "two-identities", one + vz::test::read_file(pkg));
}

void records() {
  // Different copy numbers keep the two records distinguishable in a list.
  const file_record a = sample_record(1), b = sample_record(2);
  device_record d{};
  std::strcpy(d.devname, "usb-0001");
  d.dev_value = vz::be32s(3);
  d.wipe_state = vz::be32s(1);
  config_item c{};
  std::strcpy(c.itemname, "retention");
  std::strcpy(c.itemvalue, "30");
  // fuzz_records: [export][capacity][payload]; exports 0 list_files,
  // 1 query_file, 2 query_device, 3 list_devices, 4 wipe_devices,
  // 5 wipe_file, 6 journal, 7 get_config.
  const bytes two = raw(&a, sizeof a) + raw(&b, sizeof b);
  // Room for one record against a payload of two, so the list is longer than the caller's buffer.
  seed("fuzz_records", "list-files", bytes("\x00\x01", 2) + two);
  seed("fuzz_records", "query-file", bytes("\x01\x01", 2) + raw(&a, sizeof a));
  seed("fuzz_records", "query-device", bytes("\x02\x00", 2) + two);
  seed("fuzz_records", "list-devices",
       bytes("\x03\x02", 2) + raw(&d, sizeof d) + raw(&d, sizeof d));
  // The opposite case: capacity 10 and a single record.
  seed("fuzz_records", "wipe-devices", bytes("\x04\x0a", 2) + raw(&d, sizeof d));
  // This export's reply is a number as text, here negative, with a leading space and a line feed.
  seed("fuzz_records", "wipe-file", bytes("\x05\x00", 2) + " -7\n");
  seed("fuzz_records", "journal", bytes("\x06\x00", 2) + "1");
  seed("fuzz_records", "get-config", bytes("\x07\x03", 2) + raw(&c, sizeof c));
}

// fuzz_server: the commands the library sends, taken from a stand-in client,
// with the session tokens replaced by '@' (the target puts its own there).
void server_commands() {
  vz::test::fake_vsh vsh;
  // Without this, each command's trace line would go to standard output.
  vz::test::scoped_env trace("QVR_TRACE", "off");
  login_record l{};
  // These two values must match the prefix in tokens below, or the replacement by '@' does not
  // happen.
  std::strcpy(l.auth_id, "TOKA");
  std::strcpy(l.auth_code, "TOKB");
  std::strcpy(l.username, "ann");
  std::strcpy(l.clientip, "127.0.0.1");
  const char* h = "server.example";
  const char* p = "22";
  file_record rec = sample_record(3);
  std::strcpy(rec.ident, "F00123456789abcdef0123456789abcdef00");
  device_record devs[2] = {};
  // A space in this name and a semicolon in the next put characters special to a shell into the
  // commands.
  std::strcpy(devs[0].devname, "usb stick 1");
  devs[0].wipe_arg = 3;
  std::strcpy(devs[1].devname, "sd;card");
  config_item items[1] = {};
  std::strcpy(items[0].itemname, "retention");
  std::strcpy(items[0].itemvalue, "31");
  // Identity files were made for alice and bob only. One for ann would let qvrapi_login check the
  // password offline, and no login command would be recorded.
  login_record out;
  file_record list[2];
  file_record* dev_list = nullptr;
  config_item cfg[2];
  char thumb[QVR_THUMBPRINT_SIZE];
  // Results do not matter here (the stand-in answers nothing): only the
  // commands the library built.
  (void)qvrapi_login(h, p, "ann", "open sesame 1", &out);
  (void)qvrapi_query_file(h, p, &l, rec.ident, &list[0]);
  (void)qvrapi_list_files(h, p, &l, "/srv/docs", list, 2);
  (void)qvrapi_query_device(h, p, "usb stick 1", &dev_list);
  (void)qvrapi_list_devices(h, p, &l, devs, 2);
  (void)qvrapi_wipe_devices(h, p, &l, 1, devs, 2);
  (void)qvrapi_wipe_devices(h, p, &l, 2, devs, 1);
  (void)qvrapi_wipe_file(h, p, &l, "/srv/docs/b.txt");
  (void)qvrapi_operation_thumbprint(h, p, &l, &rec, 4, thumb);
  (void)qvrapi_set_config(h, p, &l, items, 1);
  (void)qvrapi_get_config(h, p, &l, cfg, 2);
  (void)qvrapi_download_report(h, p, &l, "usage", "/nonexistent/dir/report");
  const bytes tokens = "TOKA TOKB ";
  std::string all;
  // Commands count from 1, and the number goes into the seed's name, so adding or moving a call
  // above renames the later seeds.
  for (int n = 1; n <= vsh.calls(); ++n) {
    std::string c = vsh.command(n);
    // "TOKA TOKB query ..." becomes "@query ...". Commands sent without a session, such as login
    // and the device query, do not start with the tokens and stay as they are.
    if (c.starts_with(tokens)) c = "@" + c.substr(tokens.size());
    seed("fuzz_server", "command-" + std::to_string(n), c);
    all += c + "\n";
  }
  seed("fuzz_server", "all-in-one", all);
  // Written by hand because a download without an answer to its first command stops there, before
  // any fetch or unlink is sent.
  seed("fuzz_server", "fetch-and-unlink",
       "@query report usage\n@sftp download usage 0 65536\n@cmd unlink reports/usage\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_corpus <dir>\n");
    return 2;
  }
  out_dir = argv[1];
  // Holds the documents, identity files and packages made on the way; the seeds themselves go to
  // out_dir.
  vz::test::temp_dir work;
  replies();
  containers(work.path());
  identities(work.path());
  records();
  server_commands();
  return 0;
}
