#include "core/seed.hpp"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "core/password.hpp"
#include "core/wire.hpp"

namespace zkq {

namespace {

using json = nlohmann::json;

// The library's identity file and login command take passwords up to this.
constexpr std::size_t password_max = 502;

[[noreturn]] void bad(const std::string& where, const std::string& why) {
  throw seed_error(where + ": " + why);
}

// Texts go into fixed fields and come back in the library's commands, where
// control characters and double quotes cannot travel.
bool clean_text(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f || c == '"') return false;
  }
  return true;
}

// Longest document path taken; commands are shorter than 8192 bytes anyway.
constexpr std::size_t path_max = 4096;

class object_reader {
 public:
  object_reader(const json& j, std::string where) : j_(j), where_(std::move(where)) {
    if (!j_.is_object()) bad(where_, "not an object");
  }

  // Refuses fields this reader was not asked for.
  void check_known(std::initializer_list<std::string_view> known) const {
    for (auto it = j_.begin(); it != j_.end(); ++it) {
      bool ok = false;
      for (auto k : known) ok = ok || it.key() == k;
      if (!ok) bad(where_ + "." + it.key(), "unknown field");
    }
  }

  std::optional<std::string> text(const char* key, std::size_t max_chars) const {
    auto it = j_.find(key);
    if (it == j_.end()) return std::nullopt;
    if (!it->is_string()) bad(at(key), "not a string");
    std::string v = it->get<std::string>();
    if (v.size() > max_chars) bad(at(key), "longer than " + std::to_string(max_chars) + " bytes");
    if (!clean_text(v)) bad(at(key), "holds a control character or a double quote");
    return v;
  }

  std::string name(const char* key, std::size_t max_chars) const {
    auto v = text(key, max_chars);
    if (!v) bad(at(key), "missing");
    if (v->empty()) bad(at(key), "empty");
    return *v;
  }

  std::int64_t integer(const char* key, std::int64_t lo, std::int64_t hi, const char* what,
                       std::int64_t fallback) const {
    auto it = j_.find(key);
    if (it == j_.end()) return fallback;
    if (!it->is_number_integer()) bad(at(key), std::string("not ") + what);
    // Unsigned JSON numbers above INT64_MAX are out of every range here.
    if (it->is_number_unsigned() &&
        it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      bad(at(key), std::string("not ") + what);
    }
    std::int64_t v = it->get<std::int64_t>();
    if (v < lo || v > hi) bad(at(key), std::string("not ") + what);
    return v;
  }

  std::vector<std::uint8_t> hex(const char* key, std::size_t max_bytes) const {
    auto it = j_.find(key);
    if (it == j_.end()) return {};
    if (!it->is_string()) bad(at(key), "not a string");
    const std::string& s = it->get_ref<const std::string&>();
    if (s.size() % 2 != 0) bad(at(key), "not an even number of hex digits");
    if (s.size() / 2 > max_bytes) bad(at(key), "more than " + std::to_string(max_bytes) + " bytes");
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < s.size(); i += 2) {
      int hi = digit(s[i]), lo = digit(s[i + 1]);
      if (hi < 0 || lo < 0) bad(at(key), "not hex digits");
      out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
  }

 private:
  static int digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  std::string at(const char* key) const { return where_ + "." + key; }

  const json& j_;
  std::string where_;
};

struct seed_user {
  std::string name;
  std::optional<std::string> password;
  std::optional<std::int32_t> userid;
  std::string where;
};

const json* section(const json& root, const char* name) {
  auto it = root.find(name);
  if (it == root.end()) return nullptr;
  if (!it->is_array()) bad(name, "not an array");
  return &*it;
}

// A password that can never verify: the account exists but cannot log in.
constexpr const char* no_password = "!";

}  // namespace

std::string user_problem(std::string_view name, std::string_view password) {
  if (name.empty()) return "empty user name";
  if (!fits(name, username_width))
    return "user name longer than " + std::to_string(username_width - 1) + " bytes";
  // The name travels in "login <name> <password>": a space would split it.
  if (name.find(' ') != std::string_view::npos || !clean_text(name)) {
    return "user name with a space, a quote or a control character";
  }
  if (password.size() > password_max) {
    return "password longer than " + std::to_string(password_max) + " bytes";
  }
  if (!clean_text(password)) {
    return "password with a double quote or a control character";
  }
  return "";
}

seed_counts load_seed(store& s, std::string_view json_text) {
  json root = json::parse(json_text, nullptr, false);
  if (root.is_discarded()) throw seed_error("not valid JSON");
  if (!root.is_object()) throw seed_error("not a JSON object");
  object_reader(root, "seed").check_known({"users", "devices", "documents", "config"});

  std::vector<seed_user> users;
  std::vector<std::pair<device, std::string>> devices;
  std::vector<document> documents;
  std::vector<config_entry> config;

  if (const json* a = section(root, "users")) {
    for (std::size_t i = 0; i < a->size(); ++i) {
      std::string where = "users[" + std::to_string(i) + "]";
      object_reader r((*a)[i], where);
      r.check_known({"name", "password", "userid"});
      seed_user u;
      u.name = r.name("name", username_width - 1);
      u.password = r.text("password", password_max);
      std::string problem = user_problem(u.name, u.password.value_or(""));
      if (!problem.empty()) bad(where, problem);
      std::int64_t id = r.integer("userid", 1, INT32_MAX, "a user number (1 to 2147483647)", 0);
      if (id != 0) u.userid = static_cast<std::int32_t>(id);
      u.where = where;
      users.push_back(std::move(u));
    }
  }
  if (const json* a = section(root, "devices")) {
    for (std::size_t i = 0; i < a->size(); ++i) {
      std::string where = "devices[" + std::to_string(i) + "]";
      object_reader r((*a)[i], where);
      r.check_known({"devname", "dev_value"});
      device d;
      d.devname = r.name("devname", devname_width - 1);
      d.dev_value = static_cast<std::int32_t>(
          r.integer("dev_value", INT32_MIN, INT32_MAX, "a 32-bit integer", 0));
      devices.emplace_back(std::move(d), where);
    }
  }
  if (const json* a = section(root, "documents")) {
    for (std::size_t i = 0; i < a->size(); ++i) {
      std::string where = "documents[" + std::to_string(i) + "]";
      object_reader r((*a)[i], where);
      r.check_known({"path", "device", "filecode", "copyno", "filesize", "ident", "aux_value",
                     "data1_hex", "data2_hex"});
      document d;
      d.path = r.name("path", path_max);
      d.directory = directory_of(d.path);
      d.device = r.text("device", devname_width - 1).value_or("");
      d.filecode = r.text("filecode", filecode_width - 1).value_or("");
      d.copyno = static_cast<std::int32_t>(
          r.integer("copyno", INT32_MIN, INT32_MAX, "a 32-bit integer", 0));
      d.filesize = static_cast<std::uint32_t>(
          r.integer("filesize", 0, UINT32_MAX, "a size from 0 to 4294967295", 0));
      d.ident = r.text("ident", ident_width - 1).value_or("");
      // Both come back inside single-quoted literals of the journal insert.
      if (d.filecode.find('\'') != std::string::npos) bad(where + ".filecode", "holds a quote");
      if (d.ident.find('\'') != std::string::npos) bad(where + ".ident", "holds a quote");
      d.aux_value = static_cast<std::int32_t>(
          r.integer("aux_value", INT32_MIN, INT32_MAX, "a 32-bit integer", 0));
      d.data1 = r.hex("data1_hex", data1_size);
      d.data2 = r.hex("data2_hex", data2_size);
      documents.push_back(std::move(d));
    }
  }
  if (const json* a = section(root, "config")) {
    for (std::size_t i = 0; i < a->size(); ++i) {
      std::string where = "config[" + std::to_string(i) + "]";
      object_reader r((*a)[i], where);
      r.check_known({"name", "value"});
      config_entry c;
      c.name = r.name("name", itemname_width - 1);
      c.value = r.text("value", itemvalue_width - 1).value_or("");
      if (c.name.find('\'') != std::string::npos) bad(where + ".name", "holds a quote");
      if (c.value.find('\'') != std::string::npos) bad(where + ".value", "holds a quote");
      config.push_back(std::move(c));
    }
  }

  // The slow hashes are made before the write transaction, which then stays
  // short.
  std::vector<std::string> hashes;
  for (const auto& u : users)
    hashes.push_back(u.password ? hash_password(*u.password) : no_password);

  transaction t(s, txn_mode::write);
  for (std::size_t i = 0; i < users.size(); ++i) {
    const seed_user& su = users[i];
    if (s.find_user(su.name)) bad(su.where + ".name", "user \"" + su.name + "\" exists");
    user u;
    u.name = su.name;
    u.userid = su.userid.value_or(s.next_userid());
    u.password_hash = hashes[i];
    try {
      s.add_user(u);
    } catch (const conflict_error&) {
      bad(su.where + ".userid", "user number " + std::to_string(u.userid) + " is taken");
    }
  }
  for (const auto& [d, where] : devices) {
    if (s.find_device(d.devname)) bad(where + ".devname", "device \"" + d.devname + "\" exists");
    s.add_device(d);
  }
  for (const auto& d : documents) s.add_document(d);
  for (const auto& c : config) s.put_config(c.name, c.value);
  t.commit();
  return {users.size(), devices.size(), documents.size(), config.size()};
}

}  // namespace zkq
