// Subcommands on local files: identifiers, containers, identity packages,
// thumbprints and the tool's own settings.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <vector>

#include "commands.hpp"
#include "progress.hpp"
// The companion library: the plain content of a container, unwrapping,
// scans, a server address checked and thumbprints read as the library does.
#include "vizedururid_ext.h"

namespace qvr {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

void require_file(context& ctx, const std::string& file) {
  if (!is_regular_file(file)) ctx.fail(file, "no such file (or not a regular file)");
}

std::uint64_t size_of(const std::string& file) {
  long long n = file_size(file);
  return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

// The exports have no progress hook: for a bar the tool watches how far the
// export has read through the file.
template <typename Export>
int with_progress(const std::string& label, const std::string& file, Export call) {
  if (!progress_wanted(size_of(file))) return call();
  read_progress bar(fmt::format("{} {} ({})", label, file, mib(size_of(file))), file,
                    size_of(file));
  int rc = call();
  if (rc >= 0) bar.finish();
  return rc;
}

// A bar for the companion's calls, which say how far they are: nullptr
// (and no bar) unless wanted for a file of this size.
struct call_progress {
  std::optional<progress_bar> bar;
  static int QVR_CALL report(void* self, std::uint64_t done, std::uint64_t total) {
    static_cast<call_progress*>(self)->bar->update(done, total);
    return 0;
  }
  call_progress(const std::string& label, const std::string& file) {
    if (progress_wanted(size_of(file))) {
      bar.emplace(fmt::format("{} {} ({})", label, file, mib(size_of(file))));
    }
  }
  qvrx_progress_fn fn() const { return bar ? &call_progress::report : nullptr; }
};

std::string utc_text(std::int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  if (::gmtime_r(&tt, &tm) == nullptr) return "?";
  std::array<char, 32> buf{};
  std::strftime(buf.data(), buf.size(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf.data();
}

}  // namespace

bool looks_like_identifier(const std::string& s) {
  if (s.size() != 36 || (s.compare(0, 2, "F0") != 0 && s.compare(0, 2, "D0") != 0)) return false;
  for (std::size_t i = 2; i < s.size(); ++i) {
    if (!is_hex(s[i])) return false;
  }
  return true;
}

std::string identify(context& ctx, const std::string& file) {
  require_file(ctx, file);
  std::array<char, 40> ident{};
  ctx.call(op::file_identify, file, [&] {
    return with_progress("identify", file,
                         [&] { return qvrapi_file_identify(file.c_str(), ident.data()); });
  });
  return ident.data();
}

void cmd_identify(context& ctx, const std::string& file) {
  std::string ident = identify(ctx, file);
  ctx.print(ident + "\n", json{{"path", file}, {"ident", ident}});
}

void cmd_device_id(context& ctx, const std::string& device) {
  std::array<char, 40> ident{};
  ctx.call(op::device_identify, "device-id",
           [&] { return qvrapi_device_identify(device.c_str(), ident.data()); });
  ctx.print(std::string(ident.data()) + "\n", json{{"device", device}, {"ident", ident.data()}});
}

void cmd_protect(context& ctx, const protect_args& a) {
  require_file(ctx, a.file);
  file_record rec{};
  if (a.from_server) {
    std::string ident = identify(ctx, a.file);
    const server_address srv = ctx.server();
    login_record login = ctx.login();
    if (!query_file(ctx, srv, login, ident, rec)) {
      ctx.fail(a.file, fmt::format("not found: the server has no record of {}", ident));
    }
  } else {
    if (a.filecode.size() >= sizeof rec.filecode) {
      throw usage_error(fmt::format("--filecode: at most {} characters", sizeof rec.filecode - 1));
    }
    std::memcpy(rec.filecode, a.filecode.data(), a.filecode.size());
    rec.copyno = a.copyno;
    rec.aux_value = a.aux_value;
  }
  int rc =
      with_progress("protect", a.file, [&] { return qvrapi_file_writetag(a.file.c_str(), &rec); });
  if (rc == QVR_ERR_COPY_BACK) {
    std::string kept = fmt::format("{}.tmp{}", a.file, process_id());
    ctx.fail(a.file, fmt::format("{} (result {}); the complete container is kept in {}: copy it "
                                 "over the document, then remove it",
                                 describe(op::writetag, rc), rc, kept));
  }
  ctx.call(op::writetag, a.file, [rc] { return rc; });
  const char* action = rc == 1 ? "wrapped" : "re-keyed";
  std::string text = rc == 1 ? fmt::format("wrapped {} into a container\n", a.file)
                             : fmt::format("re-keyed the container {}\n", a.file);
  ctx.print(text, json{{"path", a.file}, {"action", action}});
}

void cmd_show(context& ctx, const std::string& file) {
  require_file(ctx, file);
  file_record rec{};
  ctx.call(op::readtag, file, [&] {
    return with_progress("show", file, [&] { return qvrapi_file_readtag(file.c_str(), &rec); });
  });
  json doc = to_json(rec);
  doc["path"] = file;
  doc["verified"] = true;
  ctx.print(format_fields(to_fields(rec)), doc);
}

void cmd_open(context& ctx, const std::string& file, const std::string& output) {
  require_file(ctx, file);
  const bool to_stdout = output.empty() || output == "-";
  if (to_stdout && ctx.json_output) {
    throw usage_error("--json needs -o FILE: otherwise the content itself is the output");
  }
  if (!to_stdout && same_file(file, output)) {
    throw usage_error("the output is the container itself");
  }
  call_progress progress("open", file);
  if (to_stdout) {
    struct to_out {
      FILE* out;
      static int QVR_CALL put(void* self, const unsigned char* data, std::size_t size) {
        FILE* f = static_cast<to_out*>(self)->out;
        return std::fwrite(data, 1, size, f) == size ? 0 : -1;
      }
    } sink{ctx.out()};
    ctx.call(op::open, file, [&] {
      return qvrx_open(file.c_str(), &to_out::put, &sink, progress.fn(), &progress);
    });
    progress.bar.reset();
    if (std::fflush(ctx.out()) != 0) ctx.fail(file, describe(op::open, QVRX_ERR_SINK));
    return;
  }
  // Written whole or not at all, 0600: plain content of a protected
  // document stays private until the owner says otherwise.
  ctx.call(op::open_to_file, file, [&] {
    return qvrx_open_to_file(file.c_str(), output.c_str(), progress.fn(), &progress);
  });
  progress.bar.reset();
  const long long written = file_size(output);
  json doc{{"path", file}, {"output", output}, {"size", written}};
  if (ctx.json_output) {
    // The record the content was verified against (read again: it is small).
    file_record rec{};
    ctx.call(op::readtag, file, [&] { return qvrapi_file_readtag(file.c_str(), &rec); });
    doc["filecode"] = text_of(rec.filecode);
    doc["ident"] = text_of(rec.ident);
  }
  ctx.print(
      fmt::format("opened {}: {} bytes of plain content written to {}\n", file, written, output),
      doc);
}

void cmd_unprotect(context& ctx, const std::string& file) {
  require_file(ctx, file);
  call_progress progress("unprotect", file);
  int rc = qvrx_unwrap(file.c_str(), progress.fn(), &progress);
  progress.bar.reset();
  if (rc == QVR_ERR_COPY_BACK) {
    std::string kept = fmt::format("{}.tmp{}", file, process_id());
    ctx.fail(file, fmt::format("{} (result {}); the complete plain document is kept in {}: copy "
                               "it over the container, then remove it",
                               describe(op::unwrap, rc), rc, kept));
  }
  ctx.call(op::unwrap, file, [rc] { return rc; });
  ctx.print(fmt::format("unwrapped {} back into its plain document\n", file),
            json{{"path", file}, {"action", "unwrapped"}});
}

void cmd_scan(context& ctx, const std::string& folder, unsigned threads) {
  if (!is_directory(folder)) ctx.fail(folder, "no such folder");
  struct collected {
    std::string path;
    int status = 0;
    bool container = false;
    std::string ident;
    file_record record{};
  };
  struct scan_state {
    std::vector<collected> items;
    std::optional<progress_bar> bar;
    static int QVR_CALL add(void* self, const qvrx_scan_item* item) {
      auto* s = static_cast<scan_state*>(self);
      s->items.push_back(
          {item->path, item->status, item->is_container != 0, item->ident, item->record});
      if (s->bar) s->bar->update(s->items.size(), 0);
      return 0;
    }
  } state;
  // The number of files is known only at the end: the bar counts them.
  if (progress_allowed()) state.bar.emplace(fmt::format("scan {}", folder));
  int n = ctx.call(op::scan, folder,
                   [&] { return qvrx_scan(folder.c_str(), threads, &scan_state::add, &state); });
  state.bar.reset();
  std::sort(state.items.begin(), state.items.end(),
            [](const collected& a, const collected& b) { return a.path < b.path; });
  std::string text;
  json rows = json::array();
  int failed = 0;
  for (const collected& c : state.items) {
    json row{{"path", c.path}, {"status", c.status}};
    if (c.status == 0) {
      row["ident"] = c.ident;
      row["container"] = c.container;
      if (c.container) row["filecode"] = text_of(c.record.filecode);
      text += fmt::format("{:<36}  {:<9}  {}  {}\n", c.ident, c.container ? "container" : "plain",
                          c.container ? text_of(c.record.filecode) : std::string("-"), c.path);
    } else {
      ++failed;
      const std::string why = describe(op::scan, c.status);
      row["error"] = why;
      text += fmt::format("{:<36}  {:<9}  {}  {}\n", "-", "error", c.status, c.path);
      text += fmt::format("    {}\n", why);
    }
    rows.push_back(std::move(row));
  }
  text += fmt::format("{} files, {} could not be identified\n", n, failed);
  ctx.print(text, json{{"folder", folder}, {"files", rows}, {"count", n}, {"failed", failed}});
}

void cmd_thumbprint_time(context& ctx, const std::string& thumbprint) {
  std::int64_t t = 0;
  if (qvrx_thumbprint_time(thumbprint.c_str(), &t) != 0) {
    throw usage_error("a thumbprint is 40 lowercase hexadecimal digits");
  }
  const std::optional<std::int64_t> when = t;
  ctx.print(fmt::format("{} ({})\n", utc_text(*when), *when),
            json{{"thumbprint", thumbprint}, {"time", *when}, {"utc", utc_text(*when)}});
}

void cmd_pack(context& ctx, const std::string& package) {
  std::string name = ctx.login_user();
  std::string id = ctx.identity_file(name);
  // The library writes an empty package for a user without an identity
  // file; nobody asks for that on purpose.
  if (!is_regular_file(id)) {
    ctx.fail("pack", fmt::format("no identity file for {} ({}): write it with \"qvr login {} "
                                 "--write-identity\"",
                                 name, id, name));
  }
  ctx.call(op::pack, package, [&] { return qvrapi_pack_file(name.c_str(), package.c_str()); });
  ctx.print(fmt::format("packed the identity file of {} into {}\n", name, package),
            json{{"user", name}, {"package", package}});
}

void cmd_unpack(context& ctx, const std::string& package) {
  require_file(ctx, package);
  if (!make_private_directory(ctx.conf_dir())) {
    ctx.fail("unpack", fmt::format("cannot create the configuration directory {}", ctx.conf_dir()));
  }
  ctx.call(op::unpack, package, [&] { return qvrapi_unpack_file(package.c_str()); });
  ctx.print(fmt::format("restored the identity files of {} into {}\n", package, ctx.conf_dir()),
            json{{"package", package}, {"directory", ctx.conf_dir()}});
}

void cmd_config_server(context& ctx, const std::string& host, const std::string& port) {
  // The library's own check, the one every server export makes.
  if (qvrx_check_server(host.c_str(), "1") != 0)
    throw usage_error(fmt::format("not a host name or address: {}", host));
  if (qvrx_check_server("localhost", port.c_str()) != 0)
    throw usage_error(fmt::format("not a port from 1 to 65535: {}", port));
  settings& s = ctx.saved();
  s.host = host;
  s.port = port;
  if (!s.save(ctx.conf_dir())) {
    ctx.fail("config-server", fmt::format("cannot write {}", settings::path(ctx.conf_dir())));
  }
  ctx.print(
      fmt::format("server {} port {}, saved in {}\n", host, port, settings::path(ctx.conf_dir())),
      json{{"host", host}, {"port", port}, {"settings", settings::path(ctx.conf_dir())}});
}

}  // namespace qvr
