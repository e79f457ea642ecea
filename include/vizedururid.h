/*
 * vizedururid: client library for the managed-document service.
 *
 * Every export returns a signed 32-bit int: negative for failure, zero or
 * positive for success (a count, a flag or a number sent by the server).
 * Every failure value has a name below (QVR_ERR_...); some values carry two
 * names because they mean different things for different exports, and the
 * same value can come from more than one source (-1 above all). The library
 * sets no error variable.
 *
 * The header is C89 and C++98 clean; the layout checks at the end of the
 * type section compile only where C11 or C++11 is available.
 *
 * Codes of the remote command channel, returned unchanged by every export
 * that talks to the server (login, queries, wipes, journal, config, report):
 *    -1  QVR_ERR_GENERAL: a host that is not a host name or address, a port that is not a
 *        decimal 1..65535, a command value holding a forbidden character
 *        (double quote, CR, LF; a single quote inside SQL literals), a
 *        client command line of 8192 bytes or more, or the output pipe
 *        could not be created. Nothing was run.
 *   -11  QVR_ERR_INPUT_PIPE: the input pipe could not be created
 *    -2  QVR_ERR_SPAWN: the SSH client "vsh" could not be started (not on
 *        PATH)
 *    -3  QVR_ERR_REPLY: the output held no reply header (within its first 40960 bytes),
 *        no line feed after the header, a declared length that is not a
 *        decimal number from 0 to 256 MiB, more text than the declared
 *        length allows (2N+8 bytes), or a payload that is not valid base64
 *        or decodes to more or fewer bytes than declared (a reply cut short
 *        is no reply; a declared 0 is an empty payload). The text is decoded
 *        as it arrives; only the decoded payload is held.
 *        A client that fails to connect or to verify the host key shows as
 *        -3. An empty remote command is refused with -1.
 *    -4  QVR_ERR_NO_MEMORY: out of memory (for the payload, or while
 *        building the command)
 *    -5  QVR_ERR_TIMEOUT: no complete reply within QVR_TIMEOUT seconds
 *        (default 120, 0 for no limit); the client was killed
 * Once the reply's terminator has arrived the call reads no further, gives
 * the client 100 ms to exit and then ends its process group, whatever still
 * holds its output. The client is started as
 * `vsh -i <key> -p <port> qvrs@<host>` and gets the host's environment
 * without QVR_HEADER_KEY, plus the remote command in VSH_COMMAND: the
 * command (passwords, session tokens) never stands on a command line,
 * which every local user can read. The 8192-byte limit and the trace line
 * count the command as the last word of that line. The trace line never
 * raises SIGPIPE in the host, and a trace that cannot be written does not
 * fail the call.
 *
 * Settings, read from the environment at the time of each call:
 *   CONF_DIR, USERPROFILE  the configuration directory (identity files,
 *                          SSH keys), see the exports below
 *   QVR_TIMEOUT            seconds to wait for a reply
 *   QVR_LOCK_WAIT          seconds a wrap waits for readers to let go of
 *                          the document (default 3), at most QVR_TIMEOUT;
 *                          readers that come meanwhile are refused (-24)
 *   QVR_TRACE              the trace line of each command goes to standard
 *                          output; "stderr" sends it to standard error and
 *                          "off" silences it (set one of them in a host
 *                          whose standard output carries data)
 *   QVR_HEADER_KEY         16 hexadecimal digits, the container header key;
 *                          read by container operations until a valid one
 *                          is found, which is then kept for the process
 *                          (a missing or malformed setting is not kept)
 *   QVR_HEADER_KEY_FILE    a file holding the header key (its 16 digits, a
 *                          line end allowed), read instead when
 *                          QVR_HEADER_KEY is unset or empty (QVR_HEADER_KEY
 *                          wins when both are set); refused (no key) unless
 *                          the file is the user's own and no one else may
 *                          read it (POSIX: no read bit for group or others;
 *                          Windows: a DACL that lets only the user, SYSTEM
 *                          and Administrators read it)
 *
 * Memory: every output goes to a caller buffer of the stated size, except
 * the list of qvrapi_query_device, which the caller releases with free()
 * (POSIX) or GlobalFree() (Windows).
 *
 * POSIX and Windows (vizedururid.dll) differ only where the system does:
 *   - the device list: malloc/free on POSIX; on Windows fixed memory of the
 *     process's global heap (GlobalAlloc), released with GlobalFree;
 *   - "vsh" is found on PATH only, on Windows as vsh.exe (never in the
 *     current folder or the host's own); the Windows child is hidden
 *     (no window), gets only its two pipes (an explicit handle list), and
 *     runs in a job object, which plays the process group's part;
 *   - paths are 8-bit strings: on Windows in the process's code page (the
 *     A functions), UTF-8 for a host that opts into UTF-8 as its code page;
 *     the longest path is MAX_PATH (260) there, and the SSH key path handed
 *     to vsh is "<dir>\id_qvrs-<host>.pub";
 *   - "mode 0600" below is, on Windows, a DACL of the file's own that admits
 *     only the user, SYSTEM and Administrators; files that are no secret
 *     (reports) take their folder's inherited ACL where POSIX gives 0644;
 *   - container locks are flock on POSIX; on Windows LockFileEx on a byte
 *     beyond any content, so that they, too, stop only other locks;
 *   - on Windows a rename may not replace a file that another program
 *     holds open: an identity file, package or report is then not replaced
 *     and the call fails, leaving the old file as it was.
 *
 *
 * Threads: calls may be made from several threads at once. A call may use
 * one extra thread: qvrapi_file_writetag and qvrapi_file_readtag hash a
 * document of 1 MiB or more on a thread of their own, started and joined
 * inside the call; no thread outlives a call. The container calls lock the
 * file they work on: the reading calls refuse (-24), without waiting, one
 * that a wrap holds or waits for; a wrap waits for readers up to
 * QVR_LOCK_WAIT (see qvrapi_file_writetag).
 */
#ifndef VIZEDURURID_H
#define VIZEDURURID_H

#include <stddef.h>
#include <stdint.h>

/* Version of this header and of the library built from it. The shared
 * library's exports carry the symbol version node "VIZEDURURID_0" (one node
 * per major version). */
#define VIZEDURURID_VERSION_MAJOR 0
#define VIZEDURURID_VERSION_MINOR 1
#define VIZEDURURID_VERSION_PATCH 0

#if defined(_WIN32)
#if defined(QVR_BUILDING_LIBRARY)
#define QVR_API __declspec(dllexport)
#else
#define QVR_API __declspec(dllimport)
#endif
#define QVR_CALL __cdecl
#else
#define QVR_API __attribute__((visibility("default")))
#define QVR_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. Each export below lists the ones it returns and what they
 * mean there. */
#define QVR_OK 0
#define QVR_WRAPPED 1 /* qvrapi_file_writetag: a plain file was wrapped */
#define QVR_ERR_GENERAL                                                             \
  (-1)                              /* a bad argument, a refused value, a file that \
                                       cannot be used; see each export */
#define QVR_ERR_SPAWN (-2)          /* channel: "vsh" could not be started */
#define QVR_ERR_NOT_CONTAINER (-2)  /* qvrapi_file_readtag: not a container */
#define QVR_ERR_REPLY (-3)          /* channel: no valid reply */
#define QVR_ERR_CHUNK_TOO_LONG (-3) /* no longer returned (a long chunk is -8); kept for sources \
                                     */
#define QVR_ERR_NO_MEMORY (-4)      /* channel: out of memory */
#define QVR_ERR_TIMEOUT (-5)        /* channel: no complete reply in time */
#define QVR_ERR_CHUNK_READ (-8)     /* a container chunk could not be read */
#define QVR_ERR_CHUNK_DECRYPT (-9)  /* a container chunk (or tag) could not be decrypted */
#define QVR_ERR_INPUT_PIPE (-11)    /* channel: the input pipe could not be created */
#define QVR_ERR_NO_HEADER_KEY (-20)
#define QVR_ERR_COPY_BACK (-21)
#define QVR_ERR_TOO_LARGE (-22)
#define QVR_ERR_WRITE (-23)
#define QVR_ERR_BUSY (-24)    /* a document another call is rewriting (lock held) */
#define QVR_ERR_CHANGED (-25) /* qvrapi_file_writetag: the document changed meanwhile */
#define QVR_ERR_MISSING_REPORT (-77)

/* Sizes of the caller buffers the library fills with text. */
#define QVR_IDENT_SIZE 37      /* identifier: 36 characters and a NUL */
#define QVR_THUMBPRINT_SIZE 41 /* thumbprint: 40 hex digits and a NUL */

/* Text fields are fixed-size byte arrays holding NUL-terminated text. All
 * integers from the server or in the library's files are big-endian; each
 * export says which fields it converts to host order. */

/* The server's login reply; first argument of every authenticated call. */
typedef struct login_record {
  int32_t userid;     /* host order after qvrapi_login */
  char username[66];  /* names the identity file */
  char auth_id[24];   /* first token of every authenticated command */
  char auth_code[10]; /* second token */
  char clientip[32];  /* client address written to the journal */
} login_record;

/* A document as the server and a container's tag know it. */
typedef struct file_record {
  char filecode[20];
  int32_t copyno;
  uint32_t filesize;        /* size of the plain content */
  unsigned char data1[512]; /* server data, passed through */
  char ident[40];           /* file identifier: 36 characters, 4 zero bytes */
  unsigned char data2[616]; /* server data, passed through */
  int32_t aux_value;
} file_record;

typedef struct device_record {
  char devname[72];
  int32_t dev_value;  /* host order after qvrapi_list_devices only */
  int32_t wipe_state; /* host order after qvrapi_wipe_devices only */
  int32_t wipe_arg;   /* host order, set by the caller, never converted */
} device_record;

typedef struct config_item {
  char itemname[32];
  char itemvalue[32];
} config_item;

#if defined(__cplusplus) && \
    (__cplusplus >= 201103L || (defined(_MSVC_LANG) && _MSVC_LANG >= 201103L))
#define QVR_STATIC_ASSERT static_assert
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define QVR_STATIC_ASSERT _Static_assert
#endif
#ifdef QVR_STATIC_ASSERT
QVR_STATIC_ASSERT(sizeof(login_record) == 136, "login_record size");
QVR_STATIC_ASSERT(offsetof(login_record, userid) == 0, "userid");
QVR_STATIC_ASSERT(offsetof(login_record, username) == 4, "username");
QVR_STATIC_ASSERT(offsetof(login_record, auth_id) == 70, "auth_id");
QVR_STATIC_ASSERT(offsetof(login_record, auth_code) == 94, "auth_code");
QVR_STATIC_ASSERT(offsetof(login_record, clientip) == 104, "clientip");
QVR_STATIC_ASSERT(sizeof(file_record) == 1200, "file_record size");
QVR_STATIC_ASSERT(offsetof(file_record, filecode) == 0, "filecode");
QVR_STATIC_ASSERT(offsetof(file_record, copyno) == 20, "copyno");
QVR_STATIC_ASSERT(offsetof(file_record, filesize) == 24, "filesize");
QVR_STATIC_ASSERT(offsetof(file_record, data1) == 28, "data1");
QVR_STATIC_ASSERT(offsetof(file_record, ident) == 540, "ident");
QVR_STATIC_ASSERT(offsetof(file_record, data2) == 580, "data2");
QVR_STATIC_ASSERT(offsetof(file_record, aux_value) == 1196, "aux_value");
QVR_STATIC_ASSERT(sizeof(device_record) == 84, "device_record size");
QVR_STATIC_ASSERT(offsetof(device_record, devname) == 0, "devname");
QVR_STATIC_ASSERT(offsetof(device_record, dev_value) == 72, "dev_value");
QVR_STATIC_ASSERT(offsetof(device_record, wipe_state) == 76, "wipe_state");
QVR_STATIC_ASSERT(offsetof(device_record, wipe_arg) == 80, "wipe_arg");
QVR_STATIC_ASSERT(sizeof(config_item) == 64, "config_item size");
QVR_STATIC_ASSERT(offsetof(config_item, itemname) == 0, "itemname");
QVR_STATIC_ASSERT(offsetof(config_item, itemvalue) == 32, "itemvalue");
#undef QVR_STATIC_ASSERT
#endif

/* ---- Login and identity file ------------------------------------------ */

/* Logs user in. With an identity file "id-<user>" in CONF_DIR (or, when
 * CONF_DIR is unset or empty, in USERPROFILE if set and not empty) that holds
 * a verifier, the password is checked against it and the server is not
 * contacted. Otherwise runs "login <user> <password>" on the server.
 * On success login_out holds the record, userid in host order.
 *    0  QVR_OK: logged in
 *   -1  QVR_ERR_GENERAL: wrong password against the identity file, or a stored
 *       verifier that is not exactly the password's length plus 9 bytes or
 *       is of an earlier version, or an identity file whose record names
 *       another user than user (login_out untouched, the server not
 *       asked); a reply that is not a 136-byte login record; a password over 502
 *       characters or user and password over 504 together; a null argument
 *   channel codes (see the top of this file) */
QVR_API int QVR_CALL qvrapi_login(const char* host, const char* port, const char* user,
                                  const char* password, login_record* login_out);

/* Writes the identity file "id-<username>" into CONF_DIR (mode 0600,
 * replaced atomically), allowing offline login with this password. Its
 * verifier (version 2, docs/format.md) is salted with the user name.
 *    0  QVR_OK: written
 *   -1  QVR_ERR_GENERAL: CONF_DIR unset or empty, a username that is not a plain file name,
 *       a password over 502 characters, a null argument, or the file could
 *       not be written (no partial file is left) */
QVR_API int QVR_CALL qvrapi_generate_id(const login_record* login, const char* password);

/* ---- Record queries and wipes ------------------------------------------ */

/* Fetches the record of a file identifier ("query filewithident").
 *    0  record_out holds the record (copyno, filesize, aux_value in host
 *       order), or the server had no record: record_out untouched
 *   -1  QVR_ERR_GENERAL: a reply that is not exactly 1200 bytes, a forbidden character, a
 *       command line too long, a null argument
 *   channel codes */
QVR_API int QVR_CALL qvrapi_query_file(const char* host, const char* port,
                                       const login_record* login, const char* ident,
                                       file_record* record_out);

/* Fetches the records of a device ("query device"), unauthenticated. On
 * success *list_out is an array of the returned number of records in the
 * server's byte order, or NULL for none: malloc'd on POSIX (release it with
 * free()), GlobalAlloc'd on Windows (release it with GlobalFree()).
 *   >=0  number of records
 *   -1  QVR_ERR_GENERAL: a reply that is not a whole number of records, a
 *       forbidden character, a null argument
 *   channel codes */
QVR_API int QVR_CALL qvrapi_query_device(const char* host, const char* port, const char* device,
                                         file_record** list_out);

/* Lists the records of a directory ("query localfile"); copies at most max
 * records (copyno, filesize, aux_value converted to host order).
 *   >=0  number of records copied
 *   -1  QVR_ERR_GENERAL: negative max, a reply that is not a whole number
 *       of records (records_out untouched), a forbidden character, a null argument
 *   channel codes */
QVR_API int QVR_CALL qvrapi_list_files(const char* host, const char* port,
                                       const login_record* login, const char* path,
                                       file_record* records_out, int max);

/* Has a file wiped ("cmd wipe file").
 *   the server's number (negative ones included), 0 for an empty reply
 *   -1  QVR_ERR_GENERAL: a forbidden character, a null argument
 *   channel codes */
QVR_API int QVR_CALL qvrapi_wipe_file(const char* host, const char* port, const login_record* login,
                                      const char* path);

/* Lists the local devices ("query localdev"); copies at most max records,
 * dev_value converted to host order, other fields as the server sent them.
 *   >=0  number of records copied
 *   -1  QVR_ERR_GENERAL: negative max, a reply that is not a whole number
 *       of records, a null argument
 *   channel codes */
QVR_API int QVR_CALL qvrapi_list_devices(const char* host, const char* port,
                                         const login_record* login, device_record* devices_out,
                                         int max);

/* Starts (action 1), polls (2) or cancels (3) the wiping of count devices.
 * The reply's records are copied over devices from its start, at most count
 * of them, wipe_state converted to host order.
 *   >=0  number of records copied
 *   -1  QVR_ERR_GENERAL: another action, negative count, a reply that is not a whole number
 *       of records, a forbidden character, a command line too long, a null
 *       argument
 *   channel codes */
QVR_API int QVR_CALL qvrapi_wipe_devices(const char* host, const char* port,
                                         const login_record* login, int action,
                                         device_record* devices, int count);

/* ---- Journal ------------------------------------------------------------ */

/* Journals an operation on a document and makes its 40-hex-digit thumbprint
 * (written with its terminator to thumbprint_out, QVR_THUMBPRINT_SIZE bytes,
 * when not NULL and the server's number is 0 or more).
 *   the server's number (0 for an empty reply; negative: thumbprint_out
 *       untouched)
 *   -1  QVR_ERR_GENERAL: a forbidden character, a command line too long, a
 *       null argument
 *   channel codes */
QVR_API int QVR_CALL qvrapi_operation_thumbprint(const char* host, const char* port,
                                                 const login_record* login,
                                                 const file_record* record, int operation,
                                                 char* thumbprint_out);

/* ---- Configuration ------------------------------------------------------ */

/* Replaces configuration items in one batch; items whose statements would
 * take the batch to 5100 characters or more are left out, from the end.
 *   the server's number, 0 for an empty reply
 *   -1  QVR_ERR_GENERAL: negative count, a forbidden character (quotes, CR,
 *       LF), a null
 *       argument
 *   channel codes */
QVR_API int QVR_CALL qvrapi_set_config(const char* host, const char* port,
                                       const login_record* login, const config_item* items,
                                       int count);

/* Reads configuration items; copies at most max, no field converted.
 *   >=0  number copied
 *   -1  QVR_ERR_GENERAL: negative max, a reply that is not a whole number
 *       of items, a null
 *       argument
 *   channel codes */
QVR_API int QVR_CALL qvrapi_get_config(const char* host, const char* port,
                                       const login_record* login, config_item* items_out, int max);

/* ---- Reports ------------------------------------------------------------ */

/* Has the server produce a report, downloads it in 65536-byte pieces into a
 * new file in local_path's directory (created exclusively, never through a
 * symbolic link, named "<local name>.new<pid>-<6 hex digits>", the name cut
 * short where that would not fit), flushes it and renames it over
 * local_path, then has the server delete its copy. Until then an existing
 * local_path stays as it was; any failure removes only the new file and
 * keeps the server's copy. Reports are at most 4 GiB (4294967296 bytes).
 *    0  QVR_OK: downloaded; the server's copy was deleted
 *   -1  QVR_ERR_GENERAL: an empty reply to the produce command (nothing
 *       local touched), a forbidden character, the new file could not be
 *       written, flushed or renamed into place
 *   -3  QVR_ERR_REPLY: also a piece longer than the 65536 bytes asked for,
 *       or any piece after a shorter one (that was the file's end: only an
 *       empty reply may follow it). The server's copy is deleted only after
 *       a fetch whose reply declared an empty payload; a reply cut short is
 *       -3, never the end of the file.
 *  -22  QVR_ERR_TOO_LARGE: the report goes on beyond 4 GiB
 *  -77  QVR_ERR_MISSING_REPORT: the new local file could not be created, or
 *       local_path is not there to be read and written after the download;
 *       the server keeps its copy
 *   channel codes (from any of the commands; a failed delete leaves the
 *       complete local file) */
QVR_API int QVR_CALL qvrapi_download_report(const char* host, const char* port,
                                            const login_record* login, const char* report,
                                            const char* local_path);

/* ---- Identity package --------------------------------------------------- */

/* Writes a package holding the identity file of user from CONF_DIR (an empty
 * package when user is NULL or has no identity file) to package_path, mode
 * 0600 (it holds the login tokens and the verifier), replaced atomically:
 * through a new file in the same directory, flushed and renamed over it.
 *    0  QVR_OK: written
 *   -1  QVR_ERR_GENERAL: the package could not be created or written (no
 *       partial package is left, an existing one stays as it was), user is
 *       not a plain file name, an identity file over 16 MiB, a null
 *       package_path */
QVR_API int QVR_CALL qvrapi_pack_file(const char* user, const char* package_path);

/* Restores the identity files ("id-<name>") of a package into CONF_DIR (or
 * USERPROFILE), each replaced atomically with mode 0600; entries with other
 * names, and entries whose file cannot be created (a directory of that
 * name, a name too long for the file system), are skipped and the entries
 * after them restored; a damaged tail ends the import.
 *    0  QVR_OK: done
 *   -1  QVR_ERR_GENERAL: the package could not be opened, no target
 *       directory, an entry that could not be written in full (a full disk:
 *       that entry's file is left as it was, entries before it stay
 *       restored, none after it is read), a null argument */
QVR_API int QVR_CALL qvrapi_unpack_file(const char* package_path);

/* Reserved; does nothing and returns QVR_OK. */
QVR_API int QVR_CALL qvrapi_upload(void);

/* ---- Identifiers and containers ----------------------------------------- */

/* Computes the file identifier ("F0", 32 hex digits of the MD5 of the plain
 * content, 2 hex digits of the low byte of its size) of a plain file or of a
 * container's content. ident_out must hold QVR_IDENT_SIZE (37) bytes. Holds
 * a shared lock on the file while it reads.
 *    0  QVR_OK: done
 *   -1  QVR_ERR_GENERAL: the file could not be opened or read, is not a
 *       regular file, memory ran out, a null argument
 *   -8  QVR_ERR_CHUNK_READ: a container chunk could not be read
 *   -9  QVR_ERR_CHUNK_DECRYPT: a container chunk could not be decrypted, or
 *       the container's tag does not open with the header key (damaged,
 *       another header key, or not made with one); no identifier is made up
 *  -20  QVR_ERR_NO_HEADER_KEY: the file is a container and QVR_HEADER_KEY is
 *       missing or malformed
 *  -24  QVR_ERR_BUSY: qvrapi_file_writetag is rewriting the file (it holds
 *       the file's lock) or waiting to; nothing was read */
QVR_API int QVR_CALL qvrapi_file_identify(const char* path, char* ident_out);

/* Computes the device identifier ("D0", 32 hex digits, "22") of a device
 * string. ident_out must hold QVR_IDENT_SIZE (37) bytes.
 *    0  QVR_OK: done
 *   -1  QVR_ERR_GENERAL: a null argument */
QVR_API int QVR_CALL qvrapi_device_identify(const char* device, char* ident_out);

/* Reads a container's record after checking its content against the tag
 * (identifier and size). record_out gets the 1200-byte record with filesize
 * in host order. Holds a shared lock on the file while it reads.
 *    0  QVR_OK: done
 *   -1  QVR_ERR_GENERAL: the file could not be opened or is not a regular
 *       file, the content does not match the tag's identifier or size,
 *       memory ran out, a null argument
 *   -2  QVR_ERR_NOT_CONTAINER: the file is not a container
 *   -8  QVR_ERR_CHUNK_READ: a chunk could not be read
 *   -9  QVR_ERR_CHUNK_DECRYPT: a chunk could not be decrypted, or the tag
 *       does not open with the header key
 *  -20  QVR_ERR_NO_HEADER_KEY (checked before the file is opened)
 *  -24  QVR_ERR_BUSY: qvrapi_file_writetag is rewriting the file or waiting
 *       to */
QVR_API int QVR_CALL qvrapi_file_readtag(const char* path, file_record* record_out);

/* Wraps a plain document into a container in place (its tag holds record,
 * with filesize and ident computed), or re-keys a container after checking
 * its whole content against the tag in the same pass, as
 * qvrapi_file_readtag does. The document is locked exclusively for the whole
 * call; while readers hold it, the call waits for it up to QVR_LOCK_WAIT
 * seconds (default 3, 0 for no wait), never longer than QVR_TIMEOUT. While
 * it waits, readers that come (in any process) are refused with -24, so
 * that those already reading leave it a gap even when their reads overlap;
 * a second wrap waiting at the same time keeps waiting within its own bound
 * and goes next. The new content is built in a temporary file
 * in the document's directory and copied over the document: "<path>.tmp<pid>"
 * (pid in decimal), or, where that name would be longer than the
 * directory's file-name limit (or the path than the system's), the
 * document's name cut short at a UTF-8 character boundary until
 * "<cut name>.tmp<pid>-<6 random hex digits>" fits both (created
 * exclusively, another random part tried when taken). After the copy-back
 * and its flush the call checks that the path still names the document and
 * that it holds exactly the new content (read back); only then is the
 * temporary file removed.
 *    1  QVR_WRAPPED: a plain file was wrapped
 *    0  QVR_OK: a container was re-keyed
 *   -1  QVR_ERR_GENERAL: the document or the temporary file could not be
 *       opened (also when the temporary file exists), the document is not
 *       a regular file or could not be read, no temporary name fits, the
 *       random generator or the cipher failed, memory ran out, a null
 *       argument; while re-keying: the content does not match the tag (as
 *       readtag's -1)
 *   -8, -9  QVR_ERR_CHUNK_READ, QVR_ERR_CHUNK_DECRYPT: while re-keying, as
 *       qvrapi_file_readtag; -9 also when the container's tag does not open
 *       with the header key
 *  -20  QVR_ERR_NO_HEADER_KEY
 *  -22  QVR_ERR_TOO_LARGE: a plain document of 2^32 bytes or more
 *  -23  QVR_ERR_WRITE: writing or flushing the temporary file, or reserving
 *       the document's space, failed
 *  -24  QVR_ERR_BUSY: another call (in this or another process) held the
 *       document's lock for the whole of that wait
 *  -25  QVR_ERR_CHANGED: the document was changed, replaced or touched by
 *       someone else while the call read it (its size, modification or
 *       change time, or the file the path names, differ from when it was
 *       opened); the document is then unchanged and the temporary file
 *       removed. Also when, after the copy-back, the path names another
 *       file (another program saved over it by rename): the path then holds
 *       that program's file, and the temporary file (named as above) is
 *       kept as with -21.
 *   With every other code but -21 the document is unchanged and the
 *   temporary file removed.
 *  -21  QVR_ERR_COPY_BACK: copying the new content over the document, or
 *       flushing it, failed, or the document read back after the copy-back
 *       differs from the new content (another program wrote into it
 *       meanwhile); the document may be damaged. The temporary
 *       file (named as above, beside the document) is kept, flushed, with
 *       the complete protected content and the document's permissions. The
 *       host should copy that file over the document (which keeps the
 *       document's identity and links), or move it there when copying is
 *       not possible, then remove it. */
QVR_API int QVR_CALL qvrapi_file_writetag(const char* path, const file_record* record);

#ifdef __cplusplus
}
#endif

#endif /* VIZEDURURID_H */
