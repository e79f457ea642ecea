// qvr: the command-line host of libvizedururid. Looks at documents,
// containers, identity files and the server by hand.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "commands.hpp"

namespace {

constexpr int exit_failure = 1;
// Covers unknown subcommands, parse errors and usage_error; other exceptions caught in main end in
// exit_failure.
constexpr int exit_usage = 2;

const char* const description =
    "qvr: documents, containers, identity files and the managed-document server, by hand.\n"
    "Results go to standard output (--json for scripts), failures to standard error.\n"
    "Exit status: 0 success, 1 failure, 2 usage error.\n"
    "Server commands take --host/--port (or \"qvr config-server HOST PORT\") and log in as\n"
    "--user (or the user of the last \"qvr login\"), with the password asked for without echo\n"
    "or read from standard input with --password-stdin.";

// Which global options a subcommand takes, shown in its --help.
const char* const local_globals =
    "Global options it takes: --json (one JSON document), -v (the library's trace on standard "
    "error).";
const char* const server_globals =
    "Global options it takes: --host HOST, --port PORT, -u USER (default: the last login's), "
    "--password-stdin (else the identity file of the last login, or a password asked for "
    "without echo), --json, -v.";
const char* const device_globals =
    "Global options it takes: --host HOST, --port PORT, --json, -v (no login).";

// Counts the single-character insertions, deletions and substitutions that turn a into b, keeping
// one row of the usual table. Before pass i, row[j] is the cost of turning the first i-1
// characters of a into the first j of b. Swapped letters cost two: "shwo" to "show" gives 2.
std::size_t distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  // An empty prefix of a needs j insertions to become the first j characters of b.
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // The value up and to the left has to be saved before row[0] is overwritten with i, the cost
    // of deleting i characters.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t up = row[j];
      // At this point row[j] is still from the previous pass (a deletion), row[j - 1] is already
      // from this one (an insertion), and diagonal stands for a match or a substitution.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

// The first word from argument `from` on that is neither an option nor a
// global option's value: what the user meant as a subcommand. argc when
// there is none.
int next_word(int argc, char** argv, int from) {
  for (int i = from; i < argc; ++i) {
    std::string_view a = argv[i];
    // A new global option that takes a value has to be added here, or its value would be taken for
    // a subcommand. The form --host=NAME needs no entry: it is one argument and starts with a
    // dash.
    if (a == "--host" || a == "--port" || a == "-u" || a == "--user") {
      // Together with the loop's own step this passes both option and value: for "qvr --host h
      // show" i goes from 1 to 3. If the value is missing, the loop ends and argc is returned.
      ++i;
      continue;
    }
    if (!a.starts_with("-")) return i;
  }
  return argc;
}

// A misspelt subcommand reads to the parser as a missing one: the word
// that names none of the subcommands at its level, and the closest name;
// empty when every subcommand word is known.
std::string unknown_subcommand(const CLI::App& app, int argc, char** argv) {
  const CLI::App* level = &app;
  // Each known word moves level one step down the tree, so in "config get" the second word is
  // compared with the children of config only.
  for (int at = next_word(argc, argv, 1); at < argc; at = next_word(argc, argv, at + 1)) {
    const auto subs = level->get_subcommands({});
    // A subcommand without children ends the walk: the words after it are its own arguments and
    // may be anything.
    if (subs.empty()) return {};
    const std::string word = argv[at];
    const CLI::App* best = nullptr;
    std::size_t best_distance = 0;
    for (const CLI::App* sub : subs) {
      std::size_t d = distance(word, sub->get_name());
      // The strict comparison keeps the first of equally close names.
      if (best == nullptr || d < best_distance) {
        best = sub;
        best_distance = d;
      }
    }
    // Distance 0 is an exact match, so no separate lookup is needed. subs is not empty here, which
    // means best is set.
    if (best_distance == 0) {
      level = best;
      continue;
    }
    std::string text = "unknown subcommand " + word;
    // Up to two edits are accepted for short words and a third of the length for longer ones: 12
    // letters allow 4. "ghet" under config is 1 away from get and is offered it; a word further
    // off gets no suggestion.
    if (best_distance <= std::max<std::size_t>(2, word.size() / 3)) {
      text += "; did you mean " + best->get_name() + "?";
    }
    return text;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // Declared before app because the options below bind to its members by reference; it has to
  // outlive the parser.
  qvr::context ctx;
  CLI::App app{description, "qvr"};
  // Exactly one subcommand per run. The argument variables further down are shared between
  // subcommands and depend on this.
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
  app.set_version_flag(
      "--version",
      fmt::format("qvr {} (libvizedururid {}.{}.{})", QVR_VERSION, VIZEDURURID_VERSION_MAJOR,
                  VIZEDURURID_VERSION_MINOR, VIZEDURURID_VERSION_PATCH),
      "print qvr's version and the library's");

  // Pairs each runnable subcommand with its action. The pointers do not own anything: app keeps
  // the subcommands alive, so it has to outlive this list.
  std::vector<std::pair<CLI::App*, std::function<void()>>> actions;
  // Registers a subcommand and stores its action for later. The actions capture variables by
  // reference and run only after parsing, when those variables hold the values from the command
  // line.
  auto command = [&](CLI::App* parent, const char* name, const char* help,
                     std::function<void()> run, const char* globals = server_globals) {
    CLI::App* sub = parent->add_subcommand(name, help);
    sub->footer(globals);
    actions.emplace_back(sub, std::move(run));
    return sub;
  };

  // One set of variables serves all subcommands; file, for example, is bound by identify, show and
  // open. A default such as max = 1000 stays in force when the option is absent, so the help texts
  // that quote it have to change with it.
  std::string file, target, text, host, port, user, path, output, name, action;
  std::vector<std::string> list;
  int max = 1000;
  int operation = 0;
  bool write_identity = false;
  bool online = false;
  qvr::protect_args prot;

  auto* c = command(
      &app, "config-server", "save the server's host and port in the settings file",
      [&] { qvr::cmd_config_server(ctx, host, port); }, local_globals);
  c->add_option("HOST", host, "host name or address")->required();
  c->add_option("PORT", port, "SSH port")->required();

  c = command(&app, "login", "log in (online, or from the identity file when there is one)",
              [&] { qvr::cmd_login(ctx, user, write_identity, online); });
  // Fills the local user, not ctx.user, so cmd_login can tell the argument from the global --user.
  c->add_option("USER", user, "user name (default: --user or the last login's)");
  c->add_flag("--write-identity", write_identity,
              "write the identity file, so that later logins need no server");
  c->add_flag("--online", online,
              "log in at the server even where an identity file exists, and replace that file "
              "(after the server's session ended)");

  c = command(
      &app, "identify", "print the file identifier of a document or a container",
      [&] { qvr::cmd_identify(ctx, file); }, local_globals);
  c->add_option("FILE", file)->required();

  c = command(
      &app, "device-id", "print the device identifier of a device string",
      [&] { qvr::cmd_device_id(ctx, text); }, local_globals);
  c->add_option("STRING", text)->required();

  c = command(
      &app, "protect", "wrap a document into a container in place, or re-key a container",
      [&] { qvr::cmd_protect(ctx, prot); },
      "Global options it takes: --json, -v; with --from-server also --host, --port, -u, "
      "--password-stdin.");
  c->add_option("FILE", prot.file)->required();
  c->add_option("--filecode", prot.filecode, "the record's file code");
  c->add_option("--copyno", prot.copyno, "the record's copy number");
  c->add_option("--aux-value", prot.aux_value, "the record's aux_value");
  c->add_flag("--from-server", prot.from_server,
              "use the server's record of the document (looked up by its identifier)");

  c = command(
      &app, "show", "verify a container and print the record of its tag",
      [&] { qvr::cmd_show(ctx, file); }, local_globals);
  c->add_option("FILE", file)->required();

  c = command(
      &app, "open", "verify a container and write its plain content",
      [&] { qvr::cmd_open(ctx, file, output); }, local_globals);
  c->add_option("FILE", file)->required();
  c->add_option("-o,--output", output,
                "the file to write (default: standard output, unless it is a terminal)");

  c = command(&app, "query-file", "print the server's record of a file or file identifier",
              [&] { qvr::cmd_query_file(ctx, target); });
  c->add_option("TARGET", target, "a file, or a file identifier (F0...)")->required();

  c = command(&app, "list-files", "list the server's records of a directory",
              [&] { qvr::cmd_list_files(ctx, path, max); });
  c->add_option("PATH", path, "the directory as the server knows it")->required();
  c->add_option("--max", max, "at most this many records (default 1000)");

  c = command(
      &app, "query-device", "list the server's records of a device (no login)",
      [&] { qvr::cmd_query_device(ctx, text); }, device_globals);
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
  c->add_option("--operation", operation, "the operation's code")->required();

  c = command(
      &app, "thumbprint-time", "print the time stored in a thumbprint",
      [&] { qvr::cmd_thumbprint_time(ctx, text); }, local_globals);
  c->add_option("THUMBPRINT", text)->required();

  // Added without the command helper because config alone does nothing: it has no entry in
  // actions, and only get and set below it run.
  CLI::App* config = app.add_subcommand("config", "read or change the server's configuration");
  config->require_subcommand(1);
  c = command(config, "get", "print the configuration items (or one item's value)",
              [&] { qvr::cmd_config_get(ctx, name); });
  c->add_option("NAME", name, "print only this item's value");
  c = command(config, "set", "replace configuration items",
              [&] { qvr::cmd_config_set(ctx, list); });
  c->add_option("ITEM", list, "NAME=VALUE")->required();

  // Kept apart from output so that the action can tell whether the file was given as an argument,
  // with -o, or both ways.
  std::string output_option;
  c = command(&app, "report", "have the server produce a report and download it", [&] {
    // The parser accepts both forms at once or neither, so the rule of exactly one is checked when
    // the action runs. The exception reaches the second try block and ends in exit status 2.
    if (!output.empty() && !output_option.empty()) {
      throw qvr::usage_error("give the local file once: OUTPUT or -o OUTPUT");
    }
    if (output.empty() && output_option.empty()) {
      throw qvr::usage_error("the local file to write is required: OUTPUT or -o OUTPUT");
    }
    // Exactly one of the two strings is non-empty by now.
    qvr::cmd_report(ctx, name, output.empty() ? output_option : output);
  });
  c->add_option("NAME", name,
                "the report's name; the reference server makes journal, documents and devices")
      ->required();
  c->add_option("OUTPUT", output, "the local file to write (or -o)");
  c->add_option("-o,--output", output_option, "the local file to write");
  // Replaces the footer that command() set, which is why server_globals is appended again.
  c->footer(std::string("Reports of the reference server: journal (the journal's rows), documents "
                        "(the documents it knows), devices (the devices and their wipe states); "
                        "CSV.\n") +
            server_globals);

  c = command(
      &app, "pack", "write the user's identity file into a package",
      [&] { qvr::cmd_pack(ctx, path); },
      "Global options it takes: -u USER (default: the last login's), --json, -v.");
  c->add_option("PACKAGE", path)->required();

  c = command(
      &app, "unpack", "restore the identity files of a package",
      [&] { qvr::cmd_unpack(ctx, path); }, local_globals);
  c->add_option("PACKAGE", path)->required();

  // Has to follow the last registration, since the words are compared with the subcommands known
  // to app, and to come before parse(), whose error would not name the misspelt word. It also
  // comes before --help is acted on.
  if (std::string unknown = unknown_subcommand(app, argc, argv); !unknown.empty()) {
    fmt::print(stderr, "qvr: {}\nRun with --help for the list.\n", unknown);
    return exit_usage;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // The parser reports --help and --version by exception too, with exit code 0; app.exit prints
    // their text.
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    fmt::print(stderr, "qvr: {}\nRun with --help for more information.\n", e.what());
    return exit_usage;
  }

  // With --json a failure is a JSON document too, unless the command has
  // already printed its own.
  auto report = [&ctx](const std::string& words, int code, int status) {
    fmt::print(stderr, "qvr: {}\n", words);
    // The words went to standard error in any case; the document is added only if the command
    // printed none, so that a script finds a single one.
    if (ctx.json_output && !ctx.printed()) {
      qvr::json doc{{"ok", false}, {"error", words}, {"exit_status", status}};
      // A code of 0 means that no library call gave a result and becomes null, so scripts can tell
      // it from a real result such as -3.
      doc["result"] = code != 0 ? qvr::json(code) : qvr::json(nullptr);
      fmt::print(ctx.out(), "{}\n", doc.dump(2, ' ', false, qvr::json::error_handler_t::replace));
      std::fflush(ctx.out());
    }
    return status;
  };

  try {
    // Inside the try block so that a failure to set up the directory, settings or streams is
    // reported like that of a command.
    ctx.start();
    // Only the subcommand on the command line is marked as parsed, so at most one action runs.
    for (auto& [sub, run] : actions) {
      if (sub->parsed()) {
        run();
        return 0;
      }
    }
    return exit_usage;
  } catch (const qvr::usage_error& e) {
    // The two specific types have to be caught before std::exception, their common base, or the
    // exit status and the library's result would be lost.
    return report(e.what(), 0, exit_usage);
  } catch (const qvr::failure& e) {
    return report(e.what(), e.code, exit_failure);
  } catch (const std::exception& e) {
    return report(e.what(), 0, exit_failure);
  }
}
