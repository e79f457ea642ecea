// Writes the byte-compatibility vectors into a folder: a container, an
// identity file and an identity package (see vectors.hpp). The ones in
// tests/vectors were made by the Linux build; CI also has the Windows build
// write a set under Wine for the Linux build's test to open.
//   make_vectors DIR
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "vectors/vectors.hpp"

namespace {

int fail(const char* what, int rc) {
  std::fprintf(stderr, "make_vectors: %s failed (%d)\n", what, rc);
  return 1;
}

void set_env(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value);
#else
  setenv(name, value, 1);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: make_vectors DIR\n", stderr);
    return 2;
  }
  const std::string dir = argv[1];
  set_env("QVR_HEADER_KEY", vz::vectors::header_key);
  set_env("CONF_DIR", dir.c_str());

  const std::string container = dir + "/" + vz::vectors::container_name;
  {
    std::ofstream out(container, std::ios::binary | std::ios::trunc);
    const std::string doc = vz::vectors::document();
    out.write(doc.data(), static_cast<std::streamsize>(doc.size()));
    if (!out) return fail("writing the document", -1);
  }
  const file_record rec = vz::vectors::record();
  int rc = qvrapi_file_writetag(container.c_str(), &rec);
  if (rc != QVR_WRAPPED) return fail("qvrapi_file_writetag", rc);

  const login_record login = vz::vectors::login();
  rc = qvrapi_generate_id(&login, vz::vectors::password);
  if (rc != 0) return fail("qvrapi_generate_id", rc);

  const std::string package = dir + "/" + vz::vectors::package_name;
  rc = qvrapi_pack_file(vz::vectors::user, package.c_str());
  if (rc != 0) return fail("qvrapi_pack_file", rc);
  std::printf("vectors written to %s\n", dir.c_str());
  return 0;
}
