// Words for the table's numbers, export by export. Literal text only, so
// that a host may keep the pointer for as long as it likes.
#include "words.hpp"

#include "vizedururid.h"
#include "vizedururid_ext.h"

namespace vz {

namespace {

// Has to stay a plain string literal: minus_one joins it to the text before it at compile time,
// which a pointer variable would not allow.
#define VZ_REFUSED_BEFORE_SENDING                                                             \
  "refused before anything was sent: a host that is not a host name or address, a port that " \
  "is not 1 to 65535, a value holding a quote or a line break, or a command too long"

// Tells words_for whether a code left over after own belongs to the channel or to the container
// texts. The answer is the remote column of the table.
bool talks_to_server(export_id e) {
  switch (e) {
// Each export row becomes one case of the switch, so a second row for the same export would not
// compile.
#define VZ_EXPORT(name, remote) \
  case export_id::name:         \
    return remote;
// The table mixes both kinds of row, so the unused macro must still be defined, here as nothing.
// Both are undefined afterwards so that the next inclusion can give them new meanings.
#define VZ_CODE(name, cause, number)
#include "codes.inc"
#undef VZ_EXPORT
#undef VZ_CODE
  }
  return false;
}

// Exports whose success is a number the server sent, negative ones included.
bool returns_server_number(export_id e) {
  return e == export_id::wipe_file || e == export_id::operation_thumbprint ||
         e == export_id::set_config;
}

// Expands every code row into one comparison, so a pair counts as documented only if the table
// holds that export with that number.
bool in_table(export_id e, int code) {
#define VZ_EXPORT(name, remote)
#define VZ_CODE(name, cause, number) \
  if (e == export_id::name && code == number) return true;
#include "codes.inc"
#undef VZ_EXPORT
#undef VZ_CODE
  return false;
}

// Texts for failures between this library and the server. With server_number set, each text adds
// that the server may have sent the same number: -3 from wipe_file can be a lost reply or an
// answer of -3, while from list_files it is only the former.
const char* channel(int code, bool server_number) {
  switch (code) {
    case -2:
      return server_number ? "the SSH client vsh could not be started (is it on PATH?), or the "
                             "server answered -2"
                           : "the SSH client vsh could not be started (is it on PATH?)";
    case -3:
      return server_number
                 ? "no reply from the server: the SSH client could not connect, log in or verify "
                   "the server's host key, or the reply was damaged (or the server answered -3)"
                 : "no reply from the server: the SSH client could not connect, log in or verify "
                   "the server's host key, or the reply was damaged";
    case -4:
      return server_number ? "out of memory (or the server answered -4)" : "out of memory";
    case QVR_ERR_TIMEOUT:
      return server_number ? "no complete reply within QVR_TIMEOUT seconds (default 120); the SSH "
                             "client was stopped (or the server answered -5)"
                           : "no complete reply within QVR_TIMEOUT seconds (default 120); the SSH "
                             "client was stopped";
    case -11:
      return server_number
                 ? "could not create a pipe to the SSH client (or the server answered -11)"
                 : "could not create a pipe to the SSH client";
    // Null means no text at this level; words_for then uses its general fallback.
    default:
      return nullptr;
  }
}

// Texts for codes that the local exports share. An export that needs other words for one of these
// numbers must have them in own, which is asked first.
const char* container(int code) {
  switch (code) {
    case -8:
      return "a chunk of the container could not be read: the file is cut short or damaged";
    case -9:
      return "a chunk of the container could not be decrypted: it is damaged, or was written "
             "under another header key";
    case QVR_ERR_NO_HEADER_KEY:
      return "no header key: set QVR_HEADER_KEY to the deployment's 16 hexadecimal digits, or "
             "QVR_HEADER_KEY_FILE to a file of yours, readable by no one else, that holds them";
    case QVR_ERR_BUSY:
      return "another call is protecting or re-keying the file right now; try again when it "
             "is done";
    case QVRX_ERR_STOPPED:
      return "stopped, as asked; nothing was left behind";
    default:
      return nullptr;
  }
}

// The number -1 stands for several causes at once, and which ones depends on the export, so each
// text lists all that apply.
const char* minus_one(export_id e) {
  switch (e) {
    case export_id::login:
      return "the password does not match the identity file (or the file is of an earlier "
             "version), or the server did not accept the login (unknown user or wrong password), "
             "or the login was " VZ_REFUSED_BEFORE_SENDING;
    case export_id::generate_id:
      return "the identity file could not be written (no configuration directory, a user name "
             "that is not a plain file name, or a password over 502 characters)";
    case export_id::query_file:
      return "the server's reply is not one file record, or the request "
             "was " VZ_REFUSED_BEFORE_SENDING;
    // These four share a text because their replies are arrays of records, checked for a whole
    // number of them.
    case export_id::query_device:
    case export_id::list_files:
    case export_id::list_devices:
    case export_id::wipe_devices:
      return "the server's reply is not a whole number of records, or the request "
             "was " VZ_REFUSED_BEFORE_SENDING;
    case export_id::get_config:
      return "the server's reply is not a whole number of configuration items, or the request "
             "was " VZ_REFUSED_BEFORE_SENDING;
    case export_id::wipe_file:
    case export_id::operation_thumbprint:
    case export_id::set_config:
      return "the server answered -1, or the request was " VZ_REFUSED_BEFORE_SENDING;
    case export_id::download_report:
      return "the server produced no report, the local file could not be written, or the "
             "request was " VZ_REFUSED_BEFORE_SENDING;
    case export_id::pack_file:
      return "the package could not be written, the user name is not a plain file name, or the "
             "identity file is over 16 MiB";
    case export_id::unpack_file:
      return "the package could not be opened, there is no configuration directory, or an "
             "entry could not be written in full (is the disk full?)";
    // No text for this export: should -1 be asked for, words_for falls back to undocumented_words.
    case export_id::upload:
      return nullptr;
    case export_id::file_identify:
      return "the file could not be opened or read, or is not a regular file";
    case export_id::device_identify:
      return "no device string";
    case export_id::file_readtag:
      return "the file could not be opened or is not a regular file, or its content no longer "
             "matches its tag (it was altered)";
    case export_id::open:
    case export_id::open_to_file:
      return "the file could not be opened or is not a regular file, or its content does not "
             "match its tag (it was altered, or changed while it was read)";
    case export_id::file_writetag:
      return "the document or its temporary file could not be opened (is a temporary file of "
             "an earlier run in the way?), the document is not a regular file or could not be "
             "read, or the random generator or the cipher failed";
    case export_id::unwrap:
      return "the container or its temporary file could not be opened (is a temporary file of "
             "an earlier run in the way?), it is not a regular file or could not be read, or "
             "its content does not match its tag (it was altered)";
    case export_id::check_server:
      return "not a host name or address, or not a port from 1 to 65535";
    case export_id::thumbprint_time:
      return "a thumbprint is 40 lowercase hexadecimal digits";
    case export_id::scan:
      return "the folder or a file in it could not be opened or read, a file's content does "
             "not match its tag, or it is a symbolic link, which a scan does not follow";
  }
  // The switch has no default, so a compiler that warns about unhandled enumerators can point out
  // an export added without a text.
  return nullptr;
}

// Texts that hold for one export or a few, and take precedence over the shared ones. Code -1 does
// not get here, as words_for sends it to minus_one.
const char* own(export_id e, int code) {
  switch (e) {
    case export_id::download_report:
      if (code == QVR_ERR_MISSING_REPORT) {
        return "the local file could not be created, or was gone after the download; the "
               "server keeps its copy";
      }
      if (code == QVR_ERR_TOO_LARGE) return "the report goes on beyond 4 GiB";
      break;
    case export_id::file_readtag:
    case export_id::open:
    case export_id::open_to_file:
    case export_id::unwrap:
      // This text fits all four exports of the group. The tests after it name their export again,
      // since the same number needs different words for each: QVR_ERR_WRITE leaves nothing behind
      // for open_to_file but an unchanged container for unwrap.
      if (code == QVR_ERR_NOT_CONTAINER) return "the file is not a container";
      if (e == export_id::open && code == QVRX_ERR_SINK) {
        return "the content's receiver failed (is the disk full, or the reader gone?)";
      }
      if (e == export_id::open_to_file && code == QVR_ERR_WRITE) {
        return "the plain content could not be written (is the disk full?); nothing was left "
               "behind";
      }
      if (e == export_id::unwrap && code == QVR_ERR_WRITE) {
        return "writing the plain content failed (is the disk full?); the container is "
               "unchanged";
      }
      if (e == export_id::unwrap && code == QVR_ERR_CHANGED) {
        return "another program changed, replaced or touched the container meanwhile; it was "
               "left to that program (replaced during the copy-back: the plain content is kept "
               "beside it in the temporary file)";
      }
      // Unlike the write failure above, this one strikes while the original is being overwritten,
      // so the text must direct the user to the temporary file.
      if (e == export_id::unwrap && code == QVR_ERR_COPY_BACK) {
        return "copying the plain content over the container failed, so it may be damaged; "
               "the complete plain content is kept in the temporary file beside it";
      }
      break;
    case export_id::scan:
      if (code == QVR_ERR_CHANGED) {
        return "the file or folder was replaced after the walk listed it (by a link, or by "
               "another file or folder); nothing behind it was read";
      }
      break;
    case export_id::file_writetag:
      // Replaces the general text that container has for -9, because here the tag may also be what
      // failed to open, and the user needs to know the file was left alone.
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
      // The document itself may be damaged at this point, so the text says where the complete copy
      // is.
      if (code == QVR_ERR_COPY_BACK) {
        return "copying the protected content over the document failed, or another program "
               "wrote into it meanwhile, so the document may be damaged; the protected content "
               "is kept beside it in the temporary file";
      }
      break;
    default:
      break;
  }
  return nullptr;
}

}  // namespace

// Looks up an export by the spelling of its enumerator, such as "login". The comparison is exact,
// case included, and out is left unchanged when nothing matches.
bool export_named(std::string_view name, export_id& out) {
// The # operator turns the enumerator into the string to compare, so names and enumerators cannot
// drift apart.
#define VZ_EXPORT(e, remote) \
  if (name == #e) {          \
    out = export_id::e;      \
    return true;             \
  }
#define VZ_CODE(e, cause, number)
#include "codes.inc"
#undef VZ_EXPORT
#undef VZ_CODE
  return false;
}

// Picks the text in a fixed order: the table decides whether the code is documented, -1 has its
// own list, then the export's own words come before the shared ones. The result is never null as
// long as the two fallback texts are not.
const char* words_for(export_id e, int code) {
  const bool server_number = returns_server_number(e);
  // A negative number without a row can still be a valid answer for an export that passes on the
  // server's number, so it gets server_number_words. The same number from another export is
  // undocumented, as is a number without a row that is not negative.
  if (!in_table(e, code))
    return server_number && code < 0 ? server_number_words : undocumented_words;
  const char* text = nullptr;
  if (code == -1) {
    text = minus_one(e);
  } else if (talks_to_server(e)) {
    // For set_config and -3, own has no text, so channel supplies the one that also mentions the
    // server's answer.
    text = own(e, code);
    if (!text) text = channel(code, server_number);
  } else {
    // For file_writetag and -9, own answers and container is not asked; for file_readtag and -9,
    // own gives null and the shared text is used.
    text = own(e, code);
    if (!text) text = container(code);
  }
  // Catches a code that has a row in the table but no text here, so a new row gives a general
  // answer instead of a null pointer.
  return text ? text : undocumented_words;
}

}  // namespace vz
