// Subcommands on local files: identifiers, containers, identity packages,
// thumbprints and the tool's own settings.
#include <fmt/format.h>

#include <array>
#include <cstring>
#include <ctime>

#include "api/codes.hpp"
#include "commands.hpp"
// The container layer for open alone, until a companion library offers the
// plain content; files placed, host names checked and thumbprints read as
// the library does.
#include "container/container.hpp"
#include "os.hpp"
#include "platform/platform.hpp"
#include "progress.hpp"
#include "records/records.hpp"

namespace qvr {

namespace {

// Lowercase only: an identifier typed with capital letters A to F is not recognised.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The tool looks at the path itself, so that a failure names its cause.
void require_file(context& ctx, const std::string& file, path_need need = path_need::read) {
  std::string problem = path_problem(file, need);
  if (!problem.empty()) ctx.fail(file, problem);
}

// An error (a negative size) and an empty file both come out as 0, so callers need no case of
// their own for a size that cannot be read.
std::uint64_t size_of(const std::string& file) {
  long long n = file_size(file);
  return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

// The exports have no progress hook: for a bar the tool watches how far the
// export has read through the file.
template <typename Export>
int with_progress(const std::string& label, const std::string& file, Export call) {
  // Without a bar the call runs as it is. Otherwise the bar lives for the length of the call, and
  // a negative result skips finish(), so a failed call is not shown as completed.
  if (!progress_wanted(size_of(file))) return call();
  read_progress bar(fmt::format("{} {} ({})", label, file, mib(size_of(file))), file,
                    size_of(file));
  int rc = call();
  if (rc >= 0) bar.finish();
  return rc;
}

// Takes seconds since 1970 in UTC: 0 gives 1970-01-01T00:00:00Z. A time whose year does not fit
// std::tm gives "?".
std::string utc_text(std::int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  if (::gmtime_r(&tt, &tm) == nullptr) return "?";
  std::array<char, 32> buf{};
  std::strftime(buf.data(), buf.size(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf.data();
}

}  // namespace

// The form is F0 or D0 followed by 34 lowercase hexadecimal digits, 36 characters in all. Only the
// form is tested, so a file may bear such a name too; callers that accept both look for the file
// as well.
bool looks_like_identifier(const std::string& s) {
  if (s.size() != 36 || (s.compare(0, 2, "F0") != 0 && s.compare(0, 2, "D0") != 0)) return false;
  for (std::size_t i = 2; i < s.size(); ++i) {
    if (!is_hex(s[i])) return false;
  }
  return true;
}

// The path is checked first for a clear message, then the export runs inside ctx.call, which turns
// a failing result into an exception. The text is therefore returned only after success.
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
  // The document is replaced in place, so being able to read it is not enough.
  require_file(ctx, a.file, path_need::rewrite);
  // Re-keying keeps the container's record: options that would change it
  // cannot apply there.
  const bool record_options = !a.filecode.empty() || a.copyno != 0 || a.aux_value != 0;
  // The tag is read only when an option could conflict with it. Result 0 means that the file is
  // already a container and the request is refused before anything is written; with other results
  // the file goes on to be protected.
  if (record_options || a.from_server) {
    file_record tag{};
    if (qvrapi_file_readtag(a.file.c_str(), &tag) == 0) {
      throw usage_error(fmt::format(
          "{} is a container, which protect re-keys keeping its record: {} cannot apply; open "
          "it to a plain document first to protect it with another record",
          a.file, a.from_server ? "--from-server" : "--filecode, --copyno and --aux-value"));
    }
  }
  // Zeroed, so that fields nobody sets stay empty and the copied filecode below ends in a null.
  file_record rec{};
  if (a.from_server) {
    // The identifier is taken from the document as it is now, before it is wrapped, and is the key
    // for the server's record.
    std::string ident = identify(ctx, a.file);
    const server_address srv = ctx.server();
    login_record login = ctx.login();
    if (!query_file(ctx, srv, login, ident, rec)) {
      ctx.fail(a.file, fmt::format("not found: the server has no record of {}", ident));
    }
  } else {
    // One byte of the field is kept for the terminator, so a filecode as long as the field itself
    // is refused and not cut short.
    if (a.filecode.size() >= sizeof rec.filecode) {
      throw usage_error(fmt::format("--filecode: at most {} characters", sizeof rec.filecode - 1));
    }
    std::memcpy(rec.filecode, a.filecode.data(), a.filecode.size());
    rec.copyno = a.copyno;
    rec.aux_value = a.aux_value;
  }
  // Called outside ctx.call because one result needs a message of its own, which must name the
  // file where the finished container was kept.
  int rc =
      with_progress("protect", a.file, [&] { return qvrapi_file_writetag(a.file.c_str(), &rec); });
  if (rc == QVR_ERR_COPY_BACK) {
    // This must be the name the library gives its temporary file: the document's path, ".tmp" and
    // the process id, such as plan.doc.tmp4121 for process 4121.
    std::string kept = fmt::format("{}.tmp{}", a.file, process_id());
    ctx.fail(a.file, fmt::format("{} (result {}); the complete container is kept in {}: copy it "
                                 "over the document, then remove it",
                                 describe(op::writetag, rc), rc, kept));
  }
  // The work is done by now; the lambda only hands over the stored result, so that the remaining
  // errors are reported in the usual way.
  ctx.call(op::writetag, a.file, [rc] { return rc; });
  // Result 1 means that a plain document was wrapped; the other results that get this far mean a
  // container was given new keys.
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
  // Reached only when the read did not fail, hence the constant.
  doc["verified"] = true;
  ctx.print(format_fields(to_fields(rec)), doc);
}

void cmd_open(context& ctx, const std::string& file, const std::string& output) {
  require_file(ctx, file);
  // The checks from here on come before the output is created, so a refused request leaves no file
  // behind.
  const bool to_stdout = output.empty() || output == "-";
  if (to_stdout && ctx.json_output) {
    throw usage_error("--json needs -o FILE: otherwise the content itself is the output");
  }
  // Compares the files and not the spelling of the paths, so that another name for the container
  // is caught as well.
  if (!to_stdout && same_file(file, output)) {
    throw usage_error("the output is the container itself");
  }
  // Plain content is bytes, which a terminal would take as its controls.
  if (to_stdout && is_terminal(ctx.out())) {
    throw usage_error(
        "not writing the content to a terminal: give -o FILE, or send it through a pipe");
  }
  if (!to_stdout) require_file(ctx, output, path_need::write_folder);
  // Written whole or not at all; plain content of a protected document
  // stays private until the owner says otherwise.
  std::optional<vz::plat_placed_file> out;
  // The content goes to a temporary path first and takes the output's name only in commit(). A
  // failure before that leaves out to its destructor.
  if (!to_stdout) {
    out.emplace(output, vz::plat_access::owner_only);
    if (!out->is_open()) {
      std::string problem = path_problem(output, path_need::write_folder);
      ctx.fail(output, "cannot create the output file" + (problem.empty() ? "" : ": " + problem));
    }
    // An interrupted open leaves no plain content behind.
    if (!guard_output_file(out->temp_path())) ctx.fail(output, "the output's name is too long");
  }
  // A destructor does this so that it also happens when ctx.call throws: the signal guard must not
  // keep the name of a file this function is finished with.
  struct forget_on_return {
    ~forget_on_return() { forget_output_file(); }
  } forget;
  std::uint64_t written = 0;
  // Receives the plain content piece by piece and returns 0 to go on. With no placed file the
  // pieces go to the context's output stream, where a short write is a failure.
  vz::container_sink sink = [&](std::span<const std::uint8_t> piece) {
    written += piece.size();
    if (out) return vz::plat_write_all(out->file(), piece);
    return std::fwrite(piece.data(), 1, piece.size(), ctx.out()) == piece.size() ? 0 : -1;
  };
  file_record rec{};
  std::optional<progress_bar> bar;
  // Uses bar without a test, so the call below passes it only when a bar exists.
  vz::container_progress report = [&bar](std::uint64_t done, std::uint64_t total) {
    bar->update(done, total);
  };
  if (progress_wanted(size_of(file))) {
    bar.emplace(fmt::format("open {} ({})", file, mib(size_of(file))));
  }
  ctx.call(op::open, file, [&] {
    // The container layer has result codes of its own; they are mapped to the export's public ones
    // so that ctx.call can describe them like those of the other commands.
    return vz::public_code(vz::export_id::open,
                           vz::container_open(file.c_str(), sink, &rec, bar ? &report : nullptr));
  });
  // The bar ends before anything else is printed, so that the two do not mix.
  bar.reset();
  if (to_stdout) {
    // Buffered bytes may fail only when they are flushed, so success is not known until here. No
    // message follows, since the content itself is the output.
    if (std::fflush(ctx.out()) != 0) ctx.fail(file, describe(op::open, QVR_ERR_WRITE));
    return;
  }
  if (out->commit() != 0) ctx.fail(output, "the output file could not be written");
  ctx.print(
      fmt::format("opened {}: {} bytes of plain content written to {}\n", file, written, output),
      json{{"path", file},
           {"output", output},
           {"size", written},
           {"filecode", text_of(rec.filecode)},
           {"ident", text_of(rec.ident)}});
}

void cmd_thumbprint_time(context& ctx, const std::string& thumbprint) {
  // Empty when the text is not a thumbprint. A valid one carries its time within it, so no server
  // is needed.
  auto when = vz::thumbprint_time(thumbprint);
  if (!when) throw usage_error("a thumbprint is 40 lowercase hexadecimal digits");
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
  require_file(ctx, package, path_need::write_folder);
  ctx.call(op::pack, package, [&] { return qvrapi_pack_file(name.c_str(), package.c_str()); });
  ctx.print(fmt::format("packed the identity file of {} into {}\n", name, package),
            json{{"user", name}, {"package", package}});
}

void cmd_unpack(context& ctx, const std::string& package) {
  require_file(ctx, package);
  // The folder must exist before the library restores files into it; on a new machine it may not.
  if (!make_private_directory(ctx.conf_dir())) {
    ctx.fail("unpack", fmt::format("cannot create the configuration directory {}", ctx.conf_dir()));
  }
  ctx.call(op::unpack, package, [&] { return qvrapi_unpack_file(package.c_str()); });
  ctx.print(fmt::format("restored the identity files of {} into {}\n", package, ctx.conf_dir()),
            json{{"package", package}, {"directory", ctx.conf_dir()}});
}

void cmd_config_server(context& ctx, const std::string& host, const std::string& port) {
  if (!vz::host_name_ok(host))
    throw usage_error(fmt::format("not a host name or address: {}", host));
  if (!vz::port_number(port))
    throw usage_error(fmt::format("not a port from 1 to 65535: {}", port));
  // A reference to the context's own settings: both values are checked before it is touched, so a
  // bad port cannot leave a new host beside the old port.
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
