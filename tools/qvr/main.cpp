// qvr: the command-line host of libvizedururid. Looks at documents,
// containers, identity files and the server by hand.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <functional>
#include <utility>
#include <vector>

#include "commands.hpp"

namespace {

constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

const char* const description =
    "qvr: documents, containers, identity files and the managed-document server, by hand.\n"
    "Results go to standard output (--json for scripts), failures to standard error.\n"
    "Exit status: 0 success, 1 failure, 2 usage error.\n"
    "Server commands take --host/--port (or \"qvr config-server HOST PORT\") and log in as\n"
    "--user (or the user of the last \"qvr login\"), with the password asked for without echo\n"
    "or read from standard input with --password-stdin.";

}  // namespace

int main(int argc, char** argv) {
  qvr::context ctx;
  CLI::App app{description, "qvr"};
  app.require_subcommand(1);
  app.fallthrough();  // global options may follow the subcommand
  app.add_flag("--json", ctx.json_output, "print one JSON document with every field");
  app.add_flag("-v,--verbose", ctx.verbose,
               "show the library's trace lines and the SSH client's last lines on standard error");
  app.add_option("--host", ctx.host, "the server's host name or address");
  app.add_option("--port", ctx.port, "the server's SSH port");
  app.add_option("-u,--user", ctx.user, "the user to log in as");
  app.add_flag("--password-stdin", ctx.password_stdin,
               "read the password from the first line of standard input");

  std::vector<std::pair<CLI::App*, std::function<void()>>> actions;
  auto command = [&](CLI::App* parent, const char* name, const char* help,
                     std::function<void()> run) {
    CLI::App* sub = parent->add_subcommand(name, help);
    actions.emplace_back(sub, std::move(run));
    return sub;
  };

  std::string file, target, text, host, port, user, path, output, name, action;
  std::vector<std::string> list;
  int max = 1000;
  int operation = 0;
  bool write_identity = false;
  qvr::protect_args prot;

  auto* c = command(&app, "config-server", "save the server's host and port in the settings file",
                    [&] { qvr::cmd_config_server(ctx, host, port); });
  c->add_option("HOST", host, "host name or address")->required();
  c->add_option("PORT", port, "SSH port")->required();

  c = command(&app, "login", "log in (online, or from the identity file when there is one)",
              [&] { qvr::cmd_login(ctx, user, write_identity); });
  c->add_option("USER", user, "user name (default: --user or the last login's)");
  c->add_flag("--write-identity", write_identity,
              "write the identity file, so that later logins need no server");

  c = command(&app, "identify", "print the file identifier of a document or a container",
              [&] { qvr::cmd_identify(ctx, file); });
  c->add_option("FILE", file)->required();

  c = command(&app, "device-id", "print the device identifier of a device string",
              [&] { qvr::cmd_device_id(ctx, text); });
  c->add_option("STRING", text)->required();

  c = command(&app, "protect", "wrap a document into a container in place, or re-key a container",
              [&] { qvr::cmd_protect(ctx, prot); });
  c->add_option("FILE", prot.file)->required();
  c->add_option("--filecode", prot.filecode, "the record's file code");
  c->add_option("--copyno", prot.copyno, "the record's copy number");
  c->add_option("--aux-value", prot.aux_value, "the record's aux_value");
  c->add_flag("--from-server", prot.from_server,
              "use the server's record of the document (looked up by its identifier)");

  c = command(&app, "show", "verify a container and print the record of its tag",
              [&] { qvr::cmd_show(ctx, file); });
  c->add_option("FILE", file)->required();

  c = command(&app, "open", "verify a container and write its plain content",
              [&] { qvr::cmd_open(ctx, file, output); });
  c->add_option("FILE", file)->required();
  c->add_option("-o,--output", output, "the file to write (default: standard output)");

  c = command(&app, "unprotect", "turn a container back into its plain document, in place",
              [&] { qvr::cmd_unprotect(ctx, file); });
  c->add_option("FILE", file)->required();

  unsigned threads = 0;
  c = command(&app, "scan", "identify every file under a folder (links are not followed)",
              [&] { qvr::cmd_scan(ctx, path, threads); });
  c->add_option("FOLDER", path)->required();
  c->add_option("--threads", threads, "at most this many threads (default: the machine's cores)");

  c = command(&app, "query-file", "print the server's record of a file or file identifier",
              [&] { qvr::cmd_query_file(ctx, target); });
  c->add_option("TARGET", target, "a file, or a file identifier (F0...)")->required();

  c = command(&app, "list-files", "list the server's records of a directory",
              [&] { qvr::cmd_list_files(ctx, path, max); });
  c->add_option("PATH", path, "the directory as the server knows it")->required();
  c->add_option("--max", max, "at most this many records (default 1000)");

  c = command(&app, "query-device", "list the server's records of a device (no login)",
              [&] { qvr::cmd_query_device(ctx, text); });
  c->add_option("DEVICE", text)->required();

  c = command(&app, "list-devices", "list the local devices the server knows",
              [&] { qvr::cmd_list_devices(ctx, max); });
  c->add_option("--max", max, "at most this many devices (default 1000)");

  c = command(&app, "wipe-devices", "start, poll or cancel the wiping of devices",
              [&] { qvr::cmd_wipe_devices(ctx, action, list); });
  c->add_option("ACTION", action, "start, progress or cancel")
      ->required()
      ->check(CLI::IsMember({"start", "progress", "cancel"}));
  c->add_option("DEVICE", list, "device names, each with an optional :ARG (a number)")->required();

  c = command(&app, "wipe-file", "have the server wipe a file",
              [&] { qvr::cmd_wipe_file(ctx, path); });
  c->add_option("PATH", path, "the file as the server knows it")->required();

  c = command(&app, "journal", "journal an operation on a document and print its thumbprint",
              [&] { qvr::cmd_journal(ctx, target, operation); });
  c->add_option("TARGET", target,
                "a container (its tag's record), a file or a file identifier "
                "(the server's record)")
      ->required();
  c->add_option("-o,--operation", operation, "the operation's code")->required();

  c = command(&app, "thumbprint-time", "print the time stored in a thumbprint",
              [&] { qvr::cmd_thumbprint_time(ctx, text); });
  c->add_option("THUMBPRINT", text)->required();

  CLI::App* config = app.add_subcommand("config", "read or change the server's configuration");
  config->require_subcommand(1);
  c = command(config, "get", "print the configuration items (or one item's value)",
              [&] { qvr::cmd_config_get(ctx, name); });
  c->add_option("NAME", name, "print only this item's value");
  c = command(config, "set", "replace configuration items",
              [&] { qvr::cmd_config_set(ctx, list); });
  c->add_option("ITEM", list, "NAME=VALUE")->required();

  c = command(&app, "report", "have the server produce a report and download it",
              [&] { qvr::cmd_report(ctx, name, output); });
  c->add_option("NAME", name, "the report's name")->required();
  c->add_option("OUTPUT", output, "the local file to write")->required();

  c = command(&app, "pack", "write the user's identity file into a package",
              [&] { qvr::cmd_pack(ctx, path); });
  c->add_option("PACKAGE", path)->required();

  c = command(&app, "unpack", "restore the identity files of a package",
              [&] { qvr::cmd_unpack(ctx, path); });
  c->add_option("PACKAGE", path)->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help
    fmt::print(stderr, "qvr: {}\nRun with --help for more information.\n", e.what());
    return exit_usage;
  }

  try {
    ctx.start();
    for (auto& [sub, run] : actions) {
      if (sub->parsed()) {
        run();
        return 0;
      }
    }
    return exit_usage;
  } catch (const qvr::usage_error& e) {
    fmt::print(stderr, "qvr: {}\n", e.what());
    return exit_usage;
  } catch (const qvr::failure& e) {
    fmt::print(stderr, "qvr: {}\n", e.what());
    return exit_failure;
  } catch (const std::exception& e) {
    fmt::print(stderr, "qvr: {}\n", e.what());
    return exit_failure;
  }
}
