// What went wrong, one value per cause, for every layer above records. The
// layers say why a call failed; only the api layer's table (src/api/codes.inc)
// turns a cause into the number an export returns, since the same cause reads
// differently in different exports.
#pragma once

namespace vz {

enum class status {
  ok,
  // Refused before anything was done: a null or negative argument, a host
  // or port that is not one, a forbidden character, a command too long.
  refused,
  // Memory ran out (an allocation, or an exception while building).
  no_memory,

  // ---- the command channel ----
  out_pipe_failed,  // the client's output pipe could not be made
  in_pipe_failed,   // the client's input pipe could not be made
  spawn_failed,     // the client could not be started
  no_reply,         // no valid reply header or payload in the output
  timed_out,        // no complete reply in time
  reply_shape,      // a reply that is not the size or shape the call expects
  // ---- the report download ----
  no_report,            // the server named no report file
  piece_too_long,       // a piece larger than asked for
  piece_after_short,    // a piece after a short one (which was the end)
  report_too_large,     // the report goes on beyond its limit
  report_missing,       // the local file could not be created, or is gone
  report_write_failed,  // the local file could not be written or put in place

  // ---- the container ----
  open_failed,          // the file could not be opened, or is no regular file
  read_failed,          // the file could not be read (a plain document)
  not_container,        // no header or tag of ours
  content_mismatch,     // the content no longer matches the tag
  chunk_unreadable,     // a chunk could not be read
  chunk_undecryptable,  // a chunk or the tag could not be decrypted
  digest_failed,        // the MD5 backend failed (allocation)
  cipher_failed,        // the random generator or the cipher failed
  temp_failed,          // the temporary file could not be made
  no_header_key,        // QVR_HEADER_KEY unset or malformed
  busy,                 // another call holds the document's lock
  changed,              // the document changed meanwhile
  changed_after_copy,   // the path named another file after the copy-back (temporary file kept)
  too_large,            // a document of 4 GiB or more
  write_failed,         // the protected content (or a sink) could not be written
  copy_back_failed,     // the protected content could not be copied over the document

  // ---- identities ----
  wrong_password,    // the identity file's verifier does not match
  foreign_identity,  // the identity file holds another user's record
  not_plain_name,    // a user name that is not a plain file name
  no_config_dir,     // CONF_DIR (or USERPROFILE) unset
  password_too_long,
  identity_io_failed,  // an identity file or package could not be read or written
  package_too_large,   // an entry over the package's limit
};

}  // namespace vz
