// Subcommands that talk to the server.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "commands.hpp"
#include "progress.hpp"

namespace qvr {

namespace {

// Only 1 takes the singular: "0 records", "1 record", "2 records".
std::string plural(std::size_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

std::string records_text(const std::vector<file_record>& recs) {
  std::string text = plural(recs.size(), "record", "records") + "\n";
  for (const auto& r : recs) text += "\n" + format_fields(to_fields(r));
  return text;
}

json records_json(const std::vector<file_record>& recs) {
  json list = json::array();
  for (const auto& r : recs) list.push_back(to_json(r));
  return list;
}

// Devices as the server sent them, but for the fields the export converted.
device_record device_in_host_order(device_record d, bool dev_value_converted,
                                   bool wipe_state_converted) {
  // Goes through unsigned so that the bytes are swapped without regard to the sign. On a
  // little-endian machine the wire bytes 00 00 00 02 read as 33554432 and come out as 2.
  auto conv = [](std::int32_t v) {
    return static_cast<std::int32_t>(from_big_endian(static_cast<std::uint32_t>(v)));
  };
  // Converting a field twice would undo it, so each caller says which field its export has already
  // done: listing devices converts dev_value, wiping converts wipe_state. wipe_arg is left as sent
  // by both.
  if (!dev_value_converted) d.dev_value = conv(d.dev_value);
  if (!wipe_state_converted) d.wipe_state = conv(d.wipe_state);
  d.wipe_arg = conv(d.wipe_arg);
  return d;
}

// The records must be in host order already. doc comes by value with the caller's own fields, and
// the count and the list are added to it.
void print_devices(context& ctx, const std::vector<device_record>& devs, json doc) {
  std::vector<std::vector<std::string>> rows;
  json list = json::array();
  for (const auto& d : devs) {
    rows.push_back({shown(text_of(d.devname)), std::to_string(d.dev_value),
                    std::to_string(d.wipe_state), std::to_string(d.wipe_arg)});
    list.push_back(to_json(d));
  }
  doc["count"] = devs.size();
  doc["devices"] = list;
  std::string text = plural(devs.size(), "device", "devices") + "\n";
  if (!devs.empty()) text += format_table({"devname", "dev_value", "wipe_state", "wipe_arg"}, rows);
  ctx.print(text, doc);
}

// The listing commands allocate max records before they call, so the upper bound also limits the
// memory taken.
void check_max(int max) {
  if (max < 1 || max > 1000000) throw usage_error("--max: from 1 to 1000000");
}

// The record of a target: a container's own tag, else the server's record of
// the file's (or the given) identifier.
file_record record_of(context& ctx, const std::string& target, const server_address& srv,
                      const login_record& login) {
  file_record rec{};
  std::string ident = target;
  if (is_regular_file(target)) {
    // A container answers from its own tag without asking the server. Result -2 is not an error
    // here: the file is then identified and looked up. Any other result goes through ctx.call to
    // be reported.
    int rc = qvrapi_file_readtag(target.c_str(), &rec);
    if (rc == 0) return rec;
    if (rc != -2) ctx.call(op::readtag, target, [rc] { return rc; });
    ident = identify(ctx, target);
  } else if (!looks_like_identifier(target)) {
    ctx.fail(target, "no such file, and not a file identifier");
  }
  if (!query_file(ctx, srv, login, ident, rec)) {
    ctx.fail(target, fmt::format("not found: the server has no record of {}", ident));
  }
  return rec;
}

// Statements of one configuration batch, as the library builds them: a
// batch that would reach this many characters leaves its last items out.
constexpr std::size_t config_batch_limit = 5100;
// Only its length is used here, so the runs of tabs count: they must match the library's text
// character for character, or the batches are measured wrongly.
constexpr std::string_view config_statement =
    "delete tabqvr_config where itemname='%s'; \t\t\t\t\t\t insert into "
    "tabqvr_config(itemname, itemvalue) \t\t\t\t\t\t values('%s', '%s')";

// The three "%s" take 6 characters that are not sent; the name goes in twice and the value once. A
// name of 4 characters with a value of 2 gives the format's length - 6 + 8 + 2, that is 4 more
// than the format.
std::size_t statement_length(const config_item& item) {
  return config_statement.size() - 6 + 2 * std::strlen(item.itemname) + std::strlen(item.itemvalue);
}

}  // namespace

bool query_file(context& ctx, const server_address& srv, const login_record& login,
                const std::string& ident, file_record& out) {
  // An empty reply leaves the record untouched: a pattern no server record
  // carries tells it from a record.
  file_record rec;
  std::memset(&rec, 0xa5, sizeof rec);
  file_record untouched = rec;
  ctx.call(op::query_file, "query-file", [&] {
    return qvrapi_query_file(srv.host.c_str(), srv.port.c_str(), &login, ident.c_str(), &rec);
  });
  // Not a byte has changed, so the server had no record. out is left alone then, and is assigned
  // only when the answer is true.
  if (std::memcmp(&rec, &untouched, sizeof rec) == 0) return false;
  out = rec;
  return true;
}

namespace {

// While an online login runs past an identity file: the file moved aside
// (the library logs in from it whenever it is there), and put back unless
// a new one replaced it.
class identity_aside {
 public:
  identity_aside(std::string path, std::string aside)
      : path_(std::move(path)), aside_(std::move(aside)) {
    // A failed rename is only noted; the caller must ask moved() before relying on it. The
    // destructor then has nothing to put back.
    moved_ = std::rename(path_.c_str(), aside_.c_str()) == 0;
  }
  // Runs on normal exit and on exceptions alike. Without a call to replaced() the old file gets
  // its name back, so a failed online login costs the user nothing.
  ~identity_aside() {
    if (!moved_) return;
    if (replaced_) {
      std::remove(aside_.c_str());
    } else {
      std::rename(aside_.c_str(), path_.c_str());
    }
  }
  identity_aside(const identity_aside&) = delete;
  identity_aside& operator=(const identity_aside&) = delete;
  bool moved() const { return moved_; }
  void replaced() { replaced_ = true; }

 private:
  std::string path_;
  std::string aside_;
  bool moved_ = false;
  bool replaced_ = false;
};

}  // namespace

void cmd_login(context& ctx, const std::string& user, bool write_identity, bool online) {
  std::string name = user.empty() ? ctx.login_user() : user;
  // The address is not needed here; asking for it now lets a problem with it show before the user
  // types a password.
  ctx.server();
  const std::string id = ctx.identity_file(name);
  const bool had_identity = is_regular_file(id);
  // An online login past an identity file replaces it: its tokens are what
  // the later commands use.
  if (online && had_identity) write_identity = true;
  std::string pw = ctx.password(name);
  bool offline = false;
  login_record rec{};
  std::optional<std::string> written;
  try {
    // Declared inside the try block so that it ends there: the old file is back in place, or
    // removed, before the handler runs or the settings are saved.
    std::optional<identity_aside> aside;
    if (online && had_identity) {
      aside.emplace(id, fmt::format("{}/.id-{}.aside{}", ctx.conf_dir(), name, process_id()));
      if (!aside->moved()) {
        ctx.fail("login", fmt::format("cannot move the identity file {} aside for the online "
                                      "login: {}",
                                      id, path_problem(id, path_need::write_folder)));
      }
    }
    // Must come after the move: with the identity file still in place the library would log in
    // from it, even when an online login was asked for.
    rec = ctx.login_as(name, pw, offline);
    if (write_identity) {
      if (!make_private_directory(ctx.conf_dir())) {
        ctx.fail("login",
                 fmt::format("cannot create the configuration directory {}", ctx.conf_dir()));
      }
      ctx.call(op::generate_id, "login", [&] { return qvrapi_generate_id(&rec, pw.c_str()); });
      // The path is built from the user name in the login record, which may differ from the name
      // asked for. Only when both give the same path has the old file been replaced; otherwise it
      // is put back.
      written = ctx.identity_file(text_of(rec.username));
      if (aside && *written == id) aside->replaced();
    }
  } catch (...) {
    // The password is overwritten on this way out as well as on the normal one below, and the
    // exception goes on unchanged.
    wipe(pw);
    throw;
  }
  wipe(pw);
  // Saved only after the login succeeded, so a mistyped name does not become the default user.
  ctx.saved().user = name;
  if (!ctx.saved().save(ctx.conf_dir())) {
    ctx.fail("login", fmt::format("cannot write {}", settings::path(ctx.conf_dir())));
  }
  std::string text = fmt::format("logged in as {} (user {}) {}\n", shown(text_of(rec.username)),
                                 rec.userid, offline ? "from the identity file" : "online");
  if (written) text += fmt::format("identity file written: {}\n", *written);
  json doc = to_json(rec);
  doc["offline"] = offline;
  doc["identity_file"] = written ? json(*written) : json(nullptr);
  ctx.print(text, doc);
}

void cmd_query_file(context& ctx, const std::string& target) {
  // The text is used as an identifier only when no file has that name; otherwise the file is
  // identified, which also reports a missing one.
  std::string ident =
      looks_like_identifier(target) && !is_regular_file(target) ? target : identify(ctx, target);
  const server_address srv = ctx.server();
  login_record login = ctx.login();
  file_record rec{};
  if (!query_file(ctx, srv, login, ident, rec)) {
    // JSON readers get an answer they can parse before the command ends as a failure.
    if (ctx.json_output) ctx.print("", json{{"ident", ident}, {"found", false}});
    ctx.fail(ident, "not found");
  }
  json doc = to_json(rec);
  doc["found"] = true;
  ctx.print(format_fields(to_fields(rec)), doc);
}

void cmd_list_files(context& ctx, const std::string& path, int max) {
  check_max(max);
  const server_address srv = ctx.server();
  login_record login = ctx.login();
  // The export fills an array of the caller's, so it is made for the largest answer and cut to the
  // real count afterwards. The cast of n is sound because ctx.call does not return a negative
  // result.
  std::vector<file_record> recs(static_cast<std::size_t>(max));
  int n = ctx.call(op::list_files, "list-files", [&] {
    return qvrapi_list_files(srv.host.c_str(), srv.port.c_str(), &login, path.c_str(), recs.data(),
                             max);
  });
  recs.resize(static_cast<std::size_t>(n));
  // A full array is the only sign that more records may exist.
  if (n == max) ctx.warn(fmt::format("the first {} only; --max raises the limit", max));
  ctx.print(records_text(recs),
            json{{"path", path}, {"count", n}, {"records", records_json(recs)}});
}

void cmd_query_device(context& ctx, const std::string& device) {
  const server_address srv = ctx.server();
  file_record* list = nullptr;
  int n = ctx.call(op::query_device, "query-device", [&] {
    return qvrapi_query_device(srv.host.c_str(), srv.port.c_str(), device.c_str(), &list);
  });
  // The library allocates this list and leaves it to the caller, so it is owned from here on,
  // before the copying below can throw. It must be released with free, not delete.
  std::unique_ptr<file_record, decltype(&std::free)> owned(list, &std::free);
  std::vector<file_record> recs;
  // These records arrive in wire order and are converted one by one, unlike those of list-files,
  // which are used as they come.
  for (int i = 0; i < n; ++i) recs.push_back(file_record_from_wire(list[i]));
  ctx.print(records_text(recs),
            json{{"device", device}, {"count", n}, {"records", records_json(recs)}});
}

void cmd_list_devices(context& ctx, int max) {
  check_max(max);
  const server_address srv = ctx.server();
  login_record login = ctx.login();
  std::vector<device_record> devs(static_cast<std::size_t>(max));
  int n = ctx.call(op::list_devices, "list-devices", [&] {
    return qvrapi_list_devices(srv.host.c_str(), srv.port.c_str(), &login, devs.data(), max);
  });
  devs.resize(static_cast<std::size_t>(n));
  if (n == max) ctx.warn(fmt::format("the first {} only; --max raises the limit", max));
  // This export has converted dev_value but not wipe_state.
  for (auto& d : devs) d = device_in_host_order(d, true, false);
  print_devices(ctx, devs, json::object());
}

void cmd_wipe_devices(context& ctx, const std::string& action,
                      const std::vector<std::string>& devices) {
  // The codes the export takes; 0 is not one of them and marks an unknown word.
  int code = action == "start" ? 1 : action == "progress" ? 2 : action == "cancel" ? 3 : 0;
  if (code == 0) throw usage_error("the action is start, progress or cancel");
  std::vector<device_record> devs;
  for (const auto& item : devices) {
    device_record d{};
    std::string name = item;
    // The last colon splits, so a device name may hold colons if an argument follows: "a:b:5" is
    // device a:b with argument 5. Without any colon the argument stays 0.
    std::size_t colon = item.rfind(':');
    if (colon != std::string::npos) {
      std::string arg = item.substr(colon + 1);
      char* end = nullptr;
      long v = std::strtol(arg.c_str(), &end, 10);
      // strtol stops at the first character it cannot use, so "5x" is caught by *end. An empty
      // argument stops at its end too and needs a test of its own. The bounds keep the value from
      // being cut when it is narrowed to 32 bits.
      if (arg.empty() || *end != '\0' || v < INT32_MIN || v > INT32_MAX) {
        throw usage_error(fmt::format("{}: the argument after ':' is a whole number", item));
      }
      d.wipe_arg = static_cast<std::int32_t>(v);
      name = item.substr(0, colon);
    }
    // The record is zeroed and one byte stays unused, so the copied name ends in a null.
    if (name.empty() || name.size() >= sizeof d.devname) {
      throw usage_error(
          fmt::format("{}: a device name has 1 to {} characters", item, sizeof d.devname - 1));
    }
    std::memcpy(d.devname, name.data(), name.size());
    devs.push_back(d);
  }
  const server_address srv = ctx.server();
  login_record login = ctx.login();
  // devs is both request and answer: the export takes the devices from it and leaves the server's
  // in the same array, n of them.
  int n = ctx.call(op::wipe_devices, "wipe-devices " + action, [&] {
    return qvrapi_wipe_devices(srv.host.c_str(), srv.port.c_str(), &login, code, devs.data(),
                               static_cast<int>(devs.size()));
  });
  devs.resize(static_cast<std::size_t>(n));
  // Here it is wipe_state that is already converted, the reverse of list-devices.
  for (auto& d : devs) d = device_in_host_order(d, false, true);
  print_devices(ctx, devs, json{{"action", action}});
}

void cmd_wipe_file(context& ctx, const std::string& path) {
  const server_address srv = ctx.server();
  login_record login = ctx.login();
  int number = ctx.call(op::wipe_file, "wipe-file", [&] {
    return qvrapi_wipe_file(srv.host.c_str(), srv.port.c_str(), &login, path.c_str());
  });
  ctx.print(fmt::format("wipe of {} requested; the server answered {}\n", path, number),
            json{{"path", path}, {"result", number}});
}

void cmd_journal(context& ctx, const std::string& target, int operation) {
  const server_address srv = ctx.server();
  login_record login = ctx.login();
  // The export needs a whole record, not just an identifier, so the target is resolved first, from
  // the file's tag or from the server.
  file_record rec = record_of(ctx, target, srv, login);
  // Room for the 40 digits of a thumbprint and the terminator.
  char thumbprint[41] = {};
  int number = ctx.call(op::thumbprint, "journal", [&] {
    return qvrapi_operation_thumbprint(srv.host.c_str(), srv.port.c_str(), &login, &rec, operation,
                                       thumbprint);
  });
  fields f = {{"thumbprint", thumbprint},
              {"operation", std::to_string(operation)},
              {"ident", shown(text_of(rec.ident))},
              {"result", std::to_string(number)}};
  ctx.print(format_fields(f), json{{"thumbprint", thumbprint},
                                   {"operation", operation},
                                   {"ident", text_of(rec.ident)},
                                   {"filecode", text_of(rec.filecode)},
                                   {"result", number}});
}

void cmd_config_get(context& ctx, const std::string& name) {
  const server_address srv = ctx.server();
  login_record login = ctx.login();
  constexpr int max = 4096;
  std::vector<config_item> items(max);
  int n = ctx.call(op::get_config, "config get", [&] {
    return qvrapi_get_config(srv.host.c_str(), srv.port.c_str(), &login, items.data(), max);
  });
  items.resize(static_cast<std::size_t>(n));
  if (!name.empty()) {
    // The export has no lookup by name, so the full list is fetched and searched here for an exact
    // match; the first one wins.
    for (const auto& it : items) {
      if (text_of(it.itemname) == name) {
        ctx.print(shown(text_of(it.itemvalue)) + "\n", to_json(it));
        return;
      }
    }
    if (ctx.json_output) ctx.print("", json{{"itemname", name}, {"found", false}});
    ctx.fail(name, "not found");
  }
  std::vector<std::vector<std::string>> rows;
  json list = json::array();
  for (const auto& it : items) {
    rows.push_back({shown(text_of(it.itemname)), shown(text_of(it.itemvalue))});
    list.push_back(to_json(it));
  }
  std::string text = plural(items.size(), "item", "items") + "\n";
  if (!items.empty()) text += format_table({"itemname", "itemvalue"}, rows);
  ctx.print(text, json{{"count", n}, {"items", list}});
}

void cmd_config_set(context& ctx, const std::vector<std::string>& assignments) {
  std::vector<config_item> items;
  for (const auto& a : assignments) {
    // The first '=' splits, so a value may contain more of them: "A=b=c" sets A to "b=c". An empty
    // value is accepted, an empty name is not.
    std::size_t eq = a.find('=');
    config_item it{};
    if (eq == std::string::npos || eq == 0) throw usage_error(fmt::format("{}: not NAME=VALUE", a));
    std::string name = a.substr(0, eq);
    std::string value = a.substr(eq + 1);
    // All assignments are checked before the server is contacted, so one bad argument means that
    // none is sent.
    if (name.size() >= sizeof it.itemname || value.size() >= sizeof it.itemvalue) {
      throw usage_error(fmt::format("{}: names and values have at most {} characters", a,
                                    sizeof it.itemname - 1));
    }
    std::memcpy(it.itemname, name.data(), name.size());
    std::memcpy(it.itemvalue, value.data(), value.size());
    items.push_back(it);
  }
  // The export leaves out what does not fit in one batch, so the items go
  // in as many batches as they need.
  std::vector<std::pair<std::size_t, std::size_t>> batches;  // first, count
  std::size_t length = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::size_t st = statement_length(items[i]);
    // The first item opens a batch, and so does one that would bring the text to the limit. With
    // statements of 200 characters each, 25 of them and their separators take 5024, so the 26th
    // starts the next batch.
    if (batches.empty() || length + st >= config_batch_limit) {
      batches.push_back({i, 0});
      length = 0;
    }
    // Statements are joined by one character, which the first of a batch does not need; a length
    // of 0 marks that first one.
    length += (length == 0 ? 0 : 1) + st;
    ++batches.back().second;
  }
  const server_address srv = ctx.server();
  login_record login = ctx.login();
  int number = 0;
  // The batches go out in order and a failure throws, so those before it stay set on the server.
  // The number printed is the answer to the last batch; without assignments nothing is sent and it
  // stays 0.
  for (const auto& batch : batches) {
    number = ctx.call(op::set_config, "config set", [&] {
      return qvrapi_set_config(srv.host.c_str(), srv.port.c_str(), &login,
                               items.data() + batch.first, static_cast<int>(batch.second));
    });
  }
  json list = json::array();
  for (const auto& it : items) list.push_back(to_json(it));
  ctx.print(fmt::format("set {}; the server answered {}\n", plural(items.size(), "item", "items"),
                        number),
            json{{"count", items.size()}, {"items", list}, {"result", number}});
}

void cmd_report(context& ctx, const std::string& name, const std::string& output) {
  const server_address srv = ctx.server();
  login_record login = ctx.login();
  try {
    ctx.call(
        op::report, "report " + name,
        [&] {
          // Lives only as long as the download, so its display is gone before ctx.call reports a
          // failure.
          file_growth shown("report " + name, output);
          return qvrapi_download_report(srv.host.c_str(), srv.port.c_str(), &login, name.c_str(),
                                        output.c_str());
        },
        name);
  } catch (const failure& f) {
    // The library cannot say why the local file could not be made; the
    // tool looks.
    std::string problem = path_problem(output, path_need::write_folder);
    // A missing report and a local file that could not be made share one code. Only when the path
    // itself has a problem is the message extended; any other failure passes unchanged.
    if (f.code != QVR_ERR_MISSING_REPORT || problem.empty()) throw;
    // The code is kept, so callers that go by it see no difference.
    throw failure(fmt::format("{}; {}: {}", f.what(), output, problem), f.code);
  }
  long long size = file_size(output);
  ctx.print(fmt::format("report {} saved to {} ({} bytes)\n", name, output, size),
            json{{"report", name}, {"path", output}, {"size", size}});
}

}  // namespace qvr
