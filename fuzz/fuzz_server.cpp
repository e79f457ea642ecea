// The reference server's command layer ("zkqvrctl serve") fed command lines
// against a fresh copy of a seeded store. The input is one command a line; a
// line starting with '@' gets the tokens of a live session in its place.
// Every command must either answer with a reply the client library decodes
// whole, to exactly the length it declares, or be refused with one line and
// leave the store as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>

#include "channel/reply.hpp"
#include "contracts/contracts.hpp"
#include "core/password.hpp"
#include "core/seed.hpp"
#include "core/serve.hpp"
#include "fuzz_support.hpp"
#include "records/records.hpp"
#include "store/store.hpp"

#ifndef VZ_FUZZ_SERVER_SEED
#error "VZ_FUZZ_SERVER_SEED must name the seed of the store"
#endif

namespace zkq {
// The real hash is scrypt with 32 MiB, a tenth of a second a login; this
// target is about the commands, so it links this stand-in instead (the
// linker takes these and leaves the real ones out).
std::string hash_password(std::string_view password) {
  vz::md5_digest d;
  vz::alg_md5_buffer({reinterpret_cast<const std::uint8_t*>(password.data()), password.size()}, d);
  std::string out = "fuzz$";
  for (auto b : d) out += "0123456789abcdef"[b >> 4], out += "0123456789abcdef"[b & 15];
  return out;
}
bool verify_password(std::string_view password, std::string_view encoded) {
  return encoded == hash_password(password);
}
}  // namespace zkq

namespace {

namespace fs = std::filesystem;

// Time stands still unless a login waits; waits pass at once.
class fuzz_clock : public zkq::server_clock {
 public:
  std::int64_t now_ms() override { return now_; }
  void sleep_ms(std::int64_t ms) override { now_ += ms; }
  std::int64_t now_ = 1'800'000'000'000;
};

constexpr std::string_view session_tokens = "FuzzSessionToken0000001 FuzzCode1";

const std::string& template_store() {
  static const std::string dir = [] {
    namespace f = vz::fuzz;
    std::string d = f::scratch_dir() + "/template";
    auto s = zkq::create_store(d);
    zkq::load_seed(*s, f::read_bytes(VZ_FUZZ_SERVER_SEED));
    zkq::transaction t(*s, zkq::txn_mode::write);
    auto ann = s->find_user("ann");
    if (!ann) std::abort();
    s->add_session({zkq::session_key("FuzzSessionToken0000001", "FuzzCode1"), ann->userid, "ann",
                    "127.0.0.1", 1'900'000'000});
    t.commit();
    return d;
  }();
  return dir;
}

// Everything a command may change, as text.
std::string snapshot(zkq::store& s) {
  std::ostringstream o;
  zkq::transaction t(s, zkq::txn_mode::read);
  for (const char* name : {"ann", "ben", "cat", "dan"}) {
    auto a = s.find_login_attempts(name, "127.0.0.1");
    o << "user " << (s.find_user(name) ? 1 : 0) << " " << a.failures << " " << a.next_try_ms
      << "\n";
  }
  for (const auto& d : s.devices()) o << "dev " << d.devname << d.wipe_state << d.wipe_arg << "\n";
  for (const auto& w : s.file_wipes()) o << "wipe " << w.path << "\n";
  s.for_each_journal([&](const zkq::journal_entry& e) { o << "jour " << e.thumbprint << "\n"; });
  for (const auto& c : s.config()) o << "conf " << c.name << "=" << c.value << "\n";
  s.for_each_document([&](const zkq::document& d) { o << "doc " << d.path << "\n"; });
  t.commit();
  return o.str();
}

// The reply as the library reads it: decoded whole, to the declared length.
bool decodes_whole(const std::string& reply) {
  std::string_view r = reply;
  if (!r.starts_with(vz::reply_header) || !r.ends_with("\n.\n")) return false;
  std::size_t declared = 0;
  for (std::size_t i = vz::reply_header.size(); i < r.size() && r[i] >= '0' && r[i] <= '9'; ++i)
    declared = declared * 10 + static_cast<std::size_t>(r[i] - '0');
  vz::reply_parser parser;
  if (parser.feed(r) != vz::reply_parser::status::done) return false;
  vz::payload out;
  return parser.finish(out) == vz::status::ok && out.size() == declared;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace f = vz::fuzz;
  const std::string& tmpl = template_store();
  const std::string dir = f::scratch_dir() + "/store";
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::copy(tmpl, dir, fs::copy_options::recursive);
  auto s = zkq::open_store(dir);
  fuzz_clock clock;

  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (int n = 0; !input.empty() && n < 8; ++n) {
    std::size_t lf = input.find('\n');
    std::string line(input.substr(0, lf));
    input = lf == std::string_view::npos ? std::string_view() : input.substr(lf + 1);
    if (line.starts_with('@')) line = std::string(session_tokens) + " " + line.substr(1);

    const std::string before = snapshot(*s);
    zkq::served r = zkq::serve(*s, clock, line, "127.0.0.1 40000 22");
    if (r.ok()) {
      FUZZ_CHECK(decodes_whole(r.reply));
    } else {
      FUZZ_CHECK(r.reply.empty() && r.error.find('\n') == std::string::npos);
      FUZZ_CHECK(snapshot(*s) == before);
    }
  }
  return 0;
}
