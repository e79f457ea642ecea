// Identity packages: packing the identity file, restoring identity files.

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "api_server/server_test.hpp"
#include "platform/platform.hpp"
#include "support/access.hpp"

namespace vz::test {
namespace {

using namespace std::string_literals;

// One package entry: name length, name, data length, data (big-endian).
std::string entry(std::string_view name, std::string_view data) {
  // An entry named id-bob with the data bob takes 4 + 6 + 4 + 3 = 17 bytes: 00 00 00 06, the name,
  // 00 00 00 03, the data. No terminator or padding follows either part, so the lengths alone tell
  // a reader where the next entry starts.
  std::string e;
  put_be32(e, static_cast<std::uint32_t>(name.size()));
  e += name;
  put_be32(e, static_cast<std::uint32_t>(data.size()));
  e += data;
  return e;
}

// Lists directories as well as files, so comparing the whole set also finds a temporary file left
// beside the expected ones.
std::set<std::string> files_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& f : std::filesystem::directory_iterator(dir)) {
    names.insert(f.path().filename().string());
  }
  return names;
}

// Packing reads from one directory and unpacking writes to another, so a restored file can only
// come from the package. Members are built in order and destroyed in reverse: work must precede
// pkg, which takes its path from it, and conf goes before the directories it may name.
class package : public ::testing::Test {
 protected:
  temp_dir from;  // CONF_DIR of the machine that packs
  temp_dir to;    // CONF_DIR of the machine that unpacks
  temp_dir work;
  std::string pkg = work.file("alice.pkg");
  std::optional<scoped_env> conf;
  void use_conf(const temp_dir& d) {
    conf.reset();
    conf.emplace("CONF_DIR", d.path().c_str());
  }
  // Leaves CONF_DIR at the unpacking side, so a test that packs again has to call use_conf(from)
  // first.
  int unpack_into_to() {
    use_conf(to);
    return qvrapi_unpack_file(pkg.c_str());
  }
};

struct round_trip_case {
  const char* name;
  const char* user;
  // An empty string and no value differ: the first is a file of no bytes and packs to an entry
  // with data length 0, the second packs to nothing at all.
  std::optional<std::string> identity;  // the identity file, if there is one
};

TEST_F(package, RoundTripRestoresTheIdentityFileByteForByte) {
  // Lengths of 4096, 5000 and 3 * 4096 + 1 = 12289 catch a block-wise copy that loses or repeats
  // bytes at a block edge.
  const round_trip_case cases[] = {
      {"small", "alice", pattern(136 + 40, 1)},
      {"over 4096 bytes", "alice", pattern(5000, 2)},
      {"exactly 4096 bytes", "bob", pattern(4096, 3)},
      {"several blocks", "bob", pattern(3 * 4096 + 1, 4)},
      {"empty identity file", "carol", std::string()},
      {"null user", nullptr, std::nullopt},
      {"user without identity file", "dave", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(to.path());
    std::filesystem::create_directory(to.path());
    use_conf(from);
    // The identity files of earlier cases stay in this directory, so the exact package content
    // also shows that only the named user's file is packed.
    if (c.user && c.identity) write_file(from.file(std::string("id-") + c.user), *c.identity);
    // For the short packages this text is the longer one, so overwriting without cutting it off
    // would leave a tail.
    write_file(pkg, "an older package, longer than the new one could be ........");

    ASSERT_EQ(qvrapi_pack_file(c.user, pkg.c_str()), 0);
    std::string expected =
        c.identity ? entry(std::string("id-") + c.user, *c.identity) : std::string();
    EXPECT_EQ(read_file(pkg), expected);
    EXPECT_TRUE(vz::plat_access_rw(pkg.c_str()));

    ASSERT_EQ(unpack_into_to(), 0);
    if (c.identity) {
      std::string restored = to.file(std::string("id-") + c.user);
      EXPECT_EQ(files_in(to.path()), std::set<std::string>{std::string("id-") + c.user});
      EXPECT_EQ(read_file(restored), *c.identity);
      EXPECT_TRUE(test::private_to_owner(restored));
    } else {
      EXPECT_TRUE(files_in(to.path()).empty());
    }
  }
}

TEST_F(package, PackWithoutConfDirGivesAnEmptyPackage) {
  scoped_env unset("CONF_DIR", nullptr);
  write_file(pkg, "old");
  EXPECT_EQ(qvrapi_pack_file("alice", pkg.c_str()), 0);
  EXPECT_TRUE(file_exists(pkg));
  EXPECT_EQ(read_file(pkg), "");
}

TEST_F(package, PackRefusesAUserThatIsNotAPlainName) {
  use_conf(from);
  write_file(pkg, "old");
  // These are names that could lead out of the directory or to another drive, and the empty one.
  // The empty name is an error, while a null user, as in the round trip, packs to nothing.
  for (const char* user : {"../alice", "a/b", "a\\b", "c:x", "", ".."}) {
    SCOPED_TRACE(user);
    EXPECT_EQ(qvrapi_pack_file(user, pkg.c_str()), -1);
    EXPECT_EQ(read_file(pkg), "old");
  }
  EXPECT_EQ(qvrapi_pack_file("alice", nullptr), -1);
}

TEST_F(package, PackIsPrivateAndReplacedWholeOrNotAtAll) {
  use_conf(from);
  write_file(from.file("id-alice"), pattern(9000, 5));
  write_file(pkg, "the old package");
  // Rights of the old file are opened wide so that passing them on to the new package would show.
  test::open_to_everyone(pkg);
  std::optional<test::scoped_umask> mask(std::in_place, 0);  // the rights must not depend on it
  for (plat_fault kind : {plat_fault::write, plat_fault::sync}) {
    SCOPED_TRACE(static_cast<int>(kind));
    // Count 1 hits the first write or flush of the packing. The fault is cleared before the
    // checks, so later file operations do not meet it.
    plat_fault_set(kind, 1);
    int rc = qvrapi_pack_file("alice", pkg.c_str());
    plat_fault_clear();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(read_file(pkg), "the old package");
    EXPECT_EQ(files_in(work.path()), std::set<std::string>{"alice.pkg"}) << "nothing left behind";
  }
  ASSERT_EQ(qvrapi_pack_file("alice", pkg.c_str()), 0);
  mask.reset();
  EXPECT_EQ(read_file(pkg), entry("id-alice", pattern(9000, 5)));
  EXPECT_TRUE(test::private_to_owner(pkg)) << "it holds the login tokens and the verifier";
  EXPECT_EQ(files_in(work.path()), std::set<std::string>{"alice.pkg"});
  EXPECT_EQ(qvrapi_pack_file("alice", work.file("no-dir/p.pkg").c_str()), -1);
}

TEST_F(package, UnpackRestoresOnlyIdentityFiles) {
  std::string carol = pattern(5000, 6);
  // The refused names sit before and between good ones, so id-bob and id-carol come back only if
  // each refused entry is stepped over by its exact data length. The 6 for the name with a NUL
  // keeps its last letter; a plain literal would end at id-a.
  write_file(pkg, entry("../id-x", "escaped") + entry("known_hosts", "srv ssh-ed25519 EVIL") +
                      entry("id-bob", "bob's identity") +
                      entry("id-" + std::string(5000, 'a'), "long") + entry("id-", "no name") +
                      entry("id-..", "dots") + entry("id-a\\b", "bs") + entry("id-a:b", "colon") +
                      entry(std::string("id-a\0b", 6), "nul") +
                      entry("id_qvrs-srv.example.pub", "key") + entry("", "empty name") +
                      entry("id-carol", carol));
  write_file(to.file("known_hosts"), "srv ssh-ed25519 TRUSTED");
  ASSERT_EQ(unpack_into_to(), 0);
  EXPECT_EQ(files_in(to.path()), (std::set<std::string>{"known_hosts", "id-bob", "id-carol"}));
  EXPECT_EQ(read_file(to.file("known_hosts")), "srv ssh-ed25519 TRUSTED");
  EXPECT_EQ(read_file(to.file("id-bob")), "bob's identity");
  EXPECT_EQ(read_file(to.file("id-carol")), carol);
  EXPECT_FALSE(file_exists(to.path() + "/../id-x"));
}

TEST_F(package, UnpackSkipsAnEntryTooLargeForAnIdentityFile) {
  // 16 << 20 is 16777216, so this data is 16777217 bytes long. The entry is skipped rather than
  // treated as damage, and the one behind it is still read.
  write_file(pkg, entry("id-huge", std::string((16u << 20) + 1, 'h')) + entry("id-bob", "bob"));
  ASSERT_EQ(unpack_into_to(), 0);
  EXPECT_EQ(files_in(to.path()), std::set<std::string>{"id-bob"});
}

TEST_F(package, DamagedTailEndsTheImportAndKeepsWhatCameBefore) {
  std::string half_length = "\0\0"s;
  std::string name_cut;
  put_be32(name_cut, 10);
  name_cut += "id-";
  std::string length_cut;
  put_be32(length_cut, 7);
  length_cut += "id-dave\0\0"s;
  // The header is whole, 4 + 7 + 4 = 15 bytes, but only 50 of the 100 data bytes follow.
  std::string data_cut = entry("id-dave", std::string(100, 'd')).substr(0, 4 + 7 + 4 + 50);
  std::string long_name_cut;
  put_be32(long_name_cut, 5000);
  long_name_cut += std::string(100, 'n');
  // The header takes 4 + 11 + 4 = 19 of the 60 bytes, which leaves 41 of 100 data bytes to skip.
  std::string skipped_data_cut = entry("known_hosts", std::string(100, 'k')).substr(0, 60);
  const std::pair<const char*, std::string> tails[] = {
      {"half a name length", half_length},    {"name cut short", name_cut},
      {"data length cut short", length_cut},  {"data cut short", data_cut},
      {"long name cut short", long_name_cut}, {"skipped entry cut short", skipped_data_cut},
  };
  for (const auto& [name, tail] : tails) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(to.path());
    std::filesystem::create_directory(to.path());
    write_file(pkg, entry("id-bob", "bob") + tail);
    // Damage in the package ends the import without an error, unlike a failing write, which
    // returns -1.
    EXPECT_EQ(unpack_into_to(), 0);
    EXPECT_EQ(files_in(to.path()), std::set<std::string>{"id-bob"});
    EXPECT_EQ(read_file(to.file("id-bob")), "bob");
  }
}

TEST_F(package, UnpackReplacesAnExistingIdentityFileWithOwnerOnlyRights) {
  std::string target = to.file("id-bob");
  write_file(target, "an older and longer identity file");
  test::open_to_everyone(target);
  write_file(pkg, entry("id-bob", "new"));
  ASSERT_EQ(unpack_into_to(), 0);
  EXPECT_EQ(read_file(target), "new");
  EXPECT_TRUE(test::private_to_owner(target));
}

// An entry whose file cannot be made (a directory of that name, a name the
// file system cannot hold) is skipped like any other, and the entries after
// it are restored.
TEST_F(package, AnEntryWhoseFileCannotBeMadeIsSkipped) {
  const std::string longest = "id-" + std::string(252, 'b');  // 255 bytes: fits
  const std::string too_long = "id-" + std::string(300, 'a');
  std::filesystem::create_directory(to.file("id-dir"));
  write_file(to.file("id-dir/inside"), "kept");
  // Both entries that cannot be made come first, so the two good ones show that the import went
  // on.
  write_file(pkg, entry(too_long, "long") + entry("id-dir", "over a directory") +
                      entry(longest, "longest") + entry("id-carol", "carol"));
  ASSERT_EQ(unpack_into_to(), 0);
  EXPECT_EQ(files_in(to.path()), (std::set<std::string>{"id-dir", longest, "id-carol"}));
  EXPECT_TRUE(std::filesystem::is_directory(to.file("id-dir")));
  EXPECT_EQ(read_file(to.file("id-dir/inside")), "kept");
  EXPECT_EQ(read_file(to.file(longest)), "longest");
  EXPECT_EQ(read_file(to.file("id-carol")), "carol");
}

// A full disk: the entry cannot be written in full. The call fails, the
// file it would replace stays, nothing partial is left and the import stops.
TEST_F(package, EntryNotWrittenInFullFailsTheImport) {
  std::string target = to.file("id-bob");
  write_file(pkg, entry("id-alice", "alice") + entry("id-bob", "new bob") + entry("id-carol", "c"));
  // Each of these small entries takes one write and one flush, so a count of 2 passes id-alice and
  // lands on id-bob.
  for (plat_fault kind : {plat_fault::write, plat_fault::sync}) {
    SCOPED_TRACE(static_cast<int>(kind));
    std::filesystem::remove_all(to.path());
    std::filesystem::create_directory(to.path());
    write_file(target, "the old identity file");
    plat_fault_set(kind, 2);  // the second entry's write or flush fails
    EXPECT_EQ(unpack_into_to(), -1);
    plat_fault_clear();
    EXPECT_EQ(read_file(target), "the old identity file");
    EXPECT_EQ(read_file(to.file("id-alice")), "alice") << "entries before it stay restored";
    // No id-carol: the entry after the failed one is not attempted.
    EXPECT_EQ(files_in(to.path()), (std::set<std::string>{"id-alice", "id-bob"}));
  }
}

TEST_F(package, UnpackFallsBackToUserProfileAndNeedsADirectory) {
  write_file(pkg, entry("id-bob", "bob"));
  {
    scoped_env conf_empty("CONF_DIR", "");
    scoped_env profile("USERPROFILE", to.path().c_str());
    EXPECT_EQ(qvrapi_unpack_file(pkg.c_str()), 0);
    EXPECT_EQ(read_file(to.file("id-bob")), "bob");
  }
  // With neither variable there is nowhere to write, and unpacking fails; packing without CONF_DIR
  // succeeds with an empty package.
  scoped_env no_conf("CONF_DIR", nullptr);
  scoped_env no_profile("USERPROFILE", nullptr);
  EXPECT_EQ(qvrapi_unpack_file(pkg.c_str()), -1);
}

TEST_F(package, UnpackOfAMissingPackageFails) {
  use_conf(to);
  EXPECT_EQ(qvrapi_unpack_file(work.file("absent.pkg").c_str()), -1);
  EXPECT_EQ(qvrapi_unpack_file(nullptr), -1);
  EXPECT_TRUE(files_in(to.path()).empty());
}

}  // namespace
}  // namespace vz::test
