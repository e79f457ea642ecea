// What the tool needs of the operating system: its streams, the terminal,
// the files the tool reads and the signals that end it.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvr {

// The library traces every server command on standard output, which belongs
// to the tool's results. Returns the stream the tool writes its results to;
// descriptor 1 then leads to standard error (verbose) or nowhere, so no
// trace line can land among the results.
FILE* take_stdout(bool verbose);

bool stderr_is_terminal();
bool is_terminal(FILE* stream);
int terminal_columns();  // of standard error; 80 when unknown

// Reads one line from the terminal with echo off, after showing prompt on
// it. Nothing when there is no terminal or the input ended.
std::optional<std::string> read_secret_from_terminal(std::string_view prompt);
// The first line of standard input; nothing when it is empty input.
std::optional<std::string> read_line_from_stdin();
// Overwrites a secret before its memory is released.
void wipe(std::string& secret);

std::string getenv_or(const char* name, std::string_view fallback = {});
void setenv_value(const char* name, const std::string& value);
bool is_directory(const std::string& path);
bool is_regular_file(const std::string& path);
bool make_private_directory(const std::string& path);  // with missing parents
std::optional<std::string> read_small_file(const std::string& path);
// How far this process has read through path, by the offset of a
// descriptor it has open on the file; nothing where the system does not
// show that (Linux shows it under /proc/self).
std::optional<unsigned long long> read_position(const std::string& path);
long long file_size(const std::string& path);  // -1 when it cannot be read
int process_id();

// What a command needs of a path.
enum class path_need {
  read,          // an existing regular file it reads
  rewrite,       // one it reads and replaces in place, with a file beside it
  write_folder,  // a new file at path: its folder must take it
};
// What keeps path from serving as need says, in the system's words ("no
// such file", "is a directory", "permission denied", ...); empty when
// nothing does.
std::string path_problem(const std::string& path, path_need need);

// Both name the same file.
bool same_file(const std::string& a, const std::string& b);

// The private folder of the SSH client's wrapper (client_messages.hpp):
// from now on a fatal signal stops the client (by the process id in pid)
// and removes the files and the folder before the tool dies. false when the
// names are too long to be kept for the signal handler.
bool guard_client_folder(const std::string& dir, const std::string& log, const std::string& wrapper,
                         const std::string& pid);
// Removes the guarded folder and its files now, and forgets them.
void remove_client_folder();

// A file of plain content being written: from now on a fatal signal
// (SIGINT, SIGTERM, SIGHUP, SIGQUIT) removes it before the tool dies. false
// when the name is too long to be kept for the signal handler.
bool guard_output_file(const std::string& path);
// Once the file is in place or gone: a signal leaves it alone.
void forget_output_file();

}  // namespace qvr
