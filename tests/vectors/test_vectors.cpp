// Files written by the other build open here: the container, identity file
// and package of tests/vectors (made by the Linux build), or those in
// VZ_VECTOR_DIR (in CI, a set the Windows build wrote under Wine).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "container/format.hpp"
#include "support/fake_vsh.hpp"
#include "vectors/vectors.hpp"
#ifdef _WIN32
#include "windows/win_run.hpp"
#endif

namespace vz::test {
namespace {

namespace vec = vz::vectors;

// An empty VZ_VECTOR_DIR counts as unset, so the built-in set is used instead of paths that would
// start at "/".
std::string vector_dir() {
  if (const char* d = std::getenv("VZ_VECTOR_DIR"); d != nullptr && *d != '\0') return d;
#ifdef _WIN32
  return exe_dir() + "vectors";  // copied beside the test program
#else
  return VZ_VECTOR_SOURCE_DIR;
#endif
}

std::string vector_file(const char* name) { return vector_dir() + "/" + name; }

class Vectors : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body. Only the container is looked for; a missing identity
  // file or package shows up in its own test. The key must match the one make_vectors put in
  // QVR_HEADER_KEY.
  void SetUp() override {
    ASSERT_TRUE(file_exists(vector_file(vec::container_name))) << "no vectors in " << vector_dir();
    vz::crypt_ready_set_for_test(vec::header_key);
  }
  // Runs after a failed test too, so the vectors' key does not carry over into later tests.
  void TearDown() override { vz::crypt_ready_set_for_test("0011223344556677"); }
  temp_dir work;
};

TEST_F(Vectors, ContainerOpensWithItsContentAndRecord) {
  const std::string plain = work.file("plain");
  write_file(plain, vec::document());
  char plain_id[37];
  ASSERT_EQ(qvrapi_file_identify(plain.c_str(), plain_id), 0);

  // Work on a copy, since pass 0 rewrites the tag in place and the vector must stay as the other
  // build wrote it.
  const std::string copy = work.file("container");
  std::filesystem::copy_file(vector_file(vec::container_name), copy);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "as written by the other build" : "after re-keying here");
    file_record got;
    ASSERT_EQ(qvrapi_file_readtag(copy.c_str(), &got), 0);
    const file_record want = vec::record();
    EXPECT_STREQ(got.filecode, want.filecode);
    EXPECT_EQ(got.copyno, want.copyno);
    EXPECT_EQ(got.aux_value, want.aux_value);
    EXPECT_EQ(got.filesize, vec::document().size());
    EXPECT_STREQ(got.ident, plain_id);
    // A container's identifier is its plain content's: every byte decrypted.
    char id[37];
    ASSERT_EQ(qvrapi_file_identify(copy.c_str(), id), 0);
    EXPECT_STREQ(id, plain_id);
    if (pass == 0) {
      // QVR_OK, not the QVR_WRAPPED that make_vectors expects for a plain document: this file is
      // already a container. Pass 1 then reads the result back.
      ASSERT_EQ(qvrapi_file_writetag(copy.c_str(), &want), QVR_OK);
    }
  }
}

TEST_F(Vectors, IdentityFileLogsInOffline) {
  fake_vsh vsh;  // must not be asked
  scoped_env conf("CONF_DIR", work.path().c_str());
  scoped_env profile("USERPROFILE", nullptr);
  scoped_env trace("QVR_TRACE", "off");
  std::filesystem::copy_file(vector_file(vec::identity_name), work.file(vec::identity_name));
  login_record out;
  // With this fill, a byte the login leaves unwritten stays 0xab and shows up in the memcmp, which
  // also covers padding and the bytes after each string's end.
  std::memset(&out, 0xab, sizeof out);
  ASSERT_EQ(qvrapi_login("srv", "22", vec::user, vec::password, &out), 0);
  const login_record want = vec::login();
  EXPECT_EQ(std::memcmp(&out, &want, sizeof out), 0);
  EXPECT_EQ(qvrapi_login("srv", "22", vec::user, "another password", &out), QVR_ERR_GENERAL);
  // Counts both logins: the wrong password must fail from the identity file alone, without falling
  // back to vsh.
  EXPECT_EQ(vsh.calls(), 0);
}

TEST_F(Vectors, PackageRestoresTheIdentityFile) {
  scoped_env conf("CONF_DIR", work.path().c_str());
  // The call names only the package; the restored file is expected in CONF_DIR, so that must be
  // set first.
  ASSERT_EQ(qvrapi_unpack_file(vector_file(vec::package_name).c_str()), 0);
  EXPECT_EQ(read_file(work.file(vec::identity_name)), read_file(vector_file(vec::identity_name)));
}

}  // namespace
}  // namespace vz::test
