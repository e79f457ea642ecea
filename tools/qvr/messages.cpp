/*
 * Turns a library result, or the reason a server gave, into one line of English. The same number
 * means different things for different operations, so describe() narrows down by operation: first
 * -1, then the results of server calls, then those of file calls, and last a general text. The
 * helpers return an empty string for a code they do not know, which lets describe() go on to the
 * next source. describe_refusal() is separate and works on the server's words, not on a number.
 */
#include "messages.hpp"

#include "vizedururid.h"

namespace qvr {

namespace {

// Decides whether describe() reads a code as a failure of the SSH channel. A new server operation
// has to be listed here, or a -3 from it would end as an undocumented result.
bool talks_to_server(op o) {
  switch (o) {
    case op::login:
    case op::query_file:
    case op::query_device:
    case op::list_files:
    case op::wipe_file:
    case op::list_devices:
    case op::wipe_devices:
    case op::thumbprint:
    case op::set_config:
    case op::get_config:
    case op::report:
      return true;
    default:
      return false;
  }
}

// Exports whose success is a number the server sent, negative ones included.
bool returns_server_number(op o) {
  return o == op::wipe_file || o == op::thumbprint || o == op::set_config;
}

// Appended after words such as "or the request was", so it has to read on from there.
const char* const refused_before_sending =
    "refused before anything was sent: a host that is not a host name or address, a port that is "
    "not 1 to 65535, a value holding a quote or a line break, or a command too long";

// These meanings hold for server calls only: -2 is a client that did not start here, but a file
// that is not a container for readtag and open.
std::string channel(int code) {
  switch (code) {
    case -2:
      return "the SSH client vsh could not be started (is it on PATH?)";
    case -3:
      return "no reply from the server: the SSH client could not connect, log in or verify the "
             "server's host key, or the reply was damaged";
    case -4:
      return "out of memory";
    case QVR_ERR_TIMEOUT:
      return "no complete reply within QVR_TIMEOUT seconds (default 120); the SSH client was "
             "stopped";
    case -11:
      return "could not create a pipe to the SSH client";
    default:
      return {};
  }
}

// Shared by the operations that read a file. describe() asks it last, so a more exact text for one
// operation wins.
std::string container(int code) {
  switch (code) {
    case -8:
      return "a chunk of the container could not be read: the file is cut short or damaged";
    case -9:
      return "a chunk of the container could not be decrypted: it is damaged, or was written "
             "under another header key";
    case QVR_ERR_NO_HEADER_KEY:
      return "no header key: set QVR_HEADER_KEY to the deployment's 16 hexadecimal digits";
    case QVR_ERR_BUSY:
      return "another call is protecting or re-keying the file right now; try again when it "
             "is done";
    default:
      return {};
  }
}

// For most operations -1 has several causes that the number does not tell apart, so the text names
// them all. With no default label, a compiler that warns about unhandled enumerators can point out
// an operation left out here.
std::string minus_one(op o) {
  switch (o) {
    case op::login:
      return "the password does not match the identity file (or the file is of an earlier "
             "version), or the server did not accept the login (unknown user or wrong password), "
             "or the login was " +
             std::string(refused_before_sending);
    case op::generate_id:
      return "the identity file could not be written (no configuration directory, a user name "
             "that is not a plain file name, or a password over 502 characters)";
    case op::query_file:
      return "the server's reply is not one file record, or the request was " +
             std::string(refused_before_sending);
    case op::query_device:
    case op::list_files:
    case op::list_devices:
    case op::wipe_devices:
      return "the server's reply is not a whole number of records, or the request was " +
             std::string(refused_before_sending);
    case op::get_config:
      return "the server's reply is not a whole number of configuration items, or the request "
             "was " +
             std::string(refused_before_sending);
    case op::wipe_file:
    case op::thumbprint:
    case op::set_config:
      return "the server answered -1, or the request was " + std::string(refused_before_sending);
    case op::report:
      return "the server produced no report, the local file could not be written, or the "
             "request was " +
             std::string(refused_before_sending);
    case op::pack:
      return "the package could not be written, the user name is not a plain file name, or the "
             "identity file is over 16 MiB";
    case op::unpack:
      return "the package could not be opened, there is no configuration directory, or an "
             "entry could not be written in full (is the disk full?)";
    case op::file_identify:
      return "the file could not be opened or read, or is not a regular file";
    case op::device_identify:
      return "no device string";
    case op::readtag:
      return "the file could not be opened or is not a regular file, or its content no longer "
             "matches its tag (it was altered)";
    case op::open:
      return "the file could not be opened or is not a regular file, or its content does not "
             "match its tag (it was altered, or changed while it was read)";
    case op::writetag:
      return "the document or its temporary file could not be opened (is a temporary file of "
             "an earlier run in the way?), the document is not a regular file or could not be "
             "read, or the random generator or the cipher failed";
  }
  return {};
}

}  // namespace

std::string describe_refusal(op o, const std::string& reason, const std::string& about) {
  // rfind with position 0 can match only at the start, so this tests for a prefix and lets the
  // server add details after the fixed words.
  auto starts = [&reason](std::string_view s) { return reason.rfind(s, 0) == 0; };
  if (starts("the session has ended")) {
    return std::string("the server says the session has ended: log in again with \"") +
           login_again + "\"";
  }
  if (reason == "not logged in") {
    return std::string("the server does not know this session: log in again with \"") +
           login_again + "\"";
  }
  if (starts("too many failed logins")) return "the server turned the login away: " + reason;
  // about is used for reports only, where it is the report's name; other operations may leave it
  // empty.
  if (o == op::report && reason == "unknown report") {
    return "the server has no report named " + about;
  }
  if (o == op::report && reason == "no such report") {
    return "the server no longer has the report " + about + " (it expired, or was fetched)";
  }
  if (reason == "unknown device") return "the server knows no such device";
  // Any reason without wording of its own is passed on as it is: "disk full" gives "the server
  // refused the command: disk full".
  return "the server refused the command: " + reason;
}

// Names the results for which the SSH client may have left an explanation. A client that could not
// be started (-2) has said nothing, so it is not among them.
bool is_connection_failure(int code) { return code == -3 || code == QVR_ERR_TIMEOUT; }

std::string describe(op o, int code) {
  // Has to come first: for every operation -1 has its own text, and the tables below do not know
  // the code.
  if (code == -1) return minus_one(o);
  if (talks_to_server(o)) {
    // The report's own codes are checked before the general channel texts, which have no wording
    // for a local file.
    if (o == op::report && code == QVR_ERR_MISSING_REPORT) {
      return "the local file could not be created, or was gone after the download; the server "
             "keeps its copy";
    }
    if (o == op::report && code == QVR_ERR_TOO_LARGE) return "the report goes on beyond 4 GiB";
    std::string text = channel(code);
    // Here a negative number may be the server's answer or a channel failure, so both readings are
    // given. For set_config, -2 yields the text about vsh followed by "(or the server answered
    // -2)", while -7, which channel() does not know, yields only "the server answered -7".
    if (returns_server_number(o)) {
      std::string server = "the server answered " + std::to_string(code);
      return text.empty() ? server : text + " (or " + server + ")";
    }
    if (!text.empty()) return text;
  }
  switch (o) {
    case op::readtag:
      if (code == -2) return "the file is not a container";
      break;
    case op::open:
      if (code == -2) return "the file is not a container";
      if (code == QVR_ERR_WRITE) {
        return "the plain content could not be written (is the disk full, or the reader gone?)";
      }
      break;
    case op::writetag:
      // Taken before container(), which also knows -9 but does not say that the file was left
      // alone.
      if (code == -9) {
        return "a chunk could not be decrypted, or the container's tag does not open with the "
               "header key; the file was left alone";
      }
      if (code == QVR_ERR_TOO_LARGE) return "the document is 4 GiB or larger";
      if (code == QVR_ERR_WRITE) {
        return "writing the protected content failed (is the disk full?); the document is "
               "unchanged";
      }
      if (code == QVR_ERR_CHANGED) {
        return "another program changed, replaced or touched the document meanwhile; it was "
               "left to that program (replaced during the copy-back: the protected content is "
               "kept beside it in the temporary file)";
      }
      if (code == QVR_ERR_COPY_BACK) {
        return "copying the protected content over the document failed, or another program "
               "wrote into it meanwhile, so the document may be damaged; the protected content "
               "is kept beside it in the temporary file";
      }
      break;
    default:
      break;
  }
  // Codes that the switch did not settle arrive here: -8 from readtag breaks out above and gets
  // its text from container().
  if (o == op::file_identify || o == op::readtag || o == op::writetag || o == op::open) {
    std::string text = container(code);
    if (!text.empty()) return text;
  }
  return "failed with an undocumented result";
}

}  // namespace qvr
