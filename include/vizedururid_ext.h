/*
 * vizedururid_ext: the companion library, for what the 19 exports of
 * vizedururid.h cannot do: read a container's content back, unwrap it,
 * scan a folder, put a result into words, tell the versions. It is libvizedururid (the same 19
 * qvrapi_ exports, same code, same symbol version node "VIZEDURURID_0") plus
 * the qvrx_ functions below (version node "VIZEDURURID_EXT_0"), so that a
 * host wanting the extras links this library alone and its process holds one
 * copy of the core.
 *
 * Every qvrx_ function that can fail returns a signed int: zero or positive
 * for success, negative for failure, with the same code space as the first
 * library (QVR_ERR_...) plus the QVRX_ERR_ codes below. qvrx_strerror gives
 * the words for any of them.
 *
 * Settings are read as the first library reads them (see vizedururid.h).
 *
 * C89 and C++98 clean, like vizedururid.h.
 */
#ifndef VIZEDURURID_EXT_H
#define VIZEDURURID_EXT_H

#include "vizedururid.h"

#define VIZEDURURID_EXT_VERSION_MAJOR 0
#define VIZEDURURID_EXT_VERSION_MINOR 1
#define VIZEDURURID_EXT_VERSION_PATCH 0

#ifdef __cplusplus
extern "C" {
#endif

/* Codes of the companion's own (beside the QVR_ERR_ ones). */
#define QVRX_ERR_STOPPED (-30)  /* a callback asked to stop */
#define QVRX_ERR_SINK (-31)     /* the content callback failed */

/* Progress: bytes done and bytes in all. Return 0 to go on, anything else
 * to stop (the call then cleans up and returns QVRX_ERR_STOPPED). May be
 * NULL. */
typedef int(QVR_CALL* qvrx_progress_fn)(void* ctx, uint64_t done, uint64_t total);

/* Content sink: one verified piece of plain content, in order. Return 0 to
 * go on; anything else stops the call with QVRX_ERR_SINK. */
typedef int(QVR_CALL* qvrx_sink_fn)(void* ctx, const unsigned char* data, size_t size);

/* Streams the verified plain content of the container at path to sink, in
 * order, in pieces of at most 4096 bytes; each piece reaches the sink only
 * after it verified, and a chunk that changed since it was verified is
 * refused before any of it does. Holds a shared lock on the file.
 *    0  QVR_OK: all of it was given to the sink
 *   -1  QVR_ERR_GENERAL: the file could not be opened or is not a regular
 *       file, its content does not match its tag (or changed while it was
 *       read), memory ran out, a null path or sink
 *   -2  QVR_ERR_NOT_CONTAINER
 *   -8, -9  QVR_ERR_CHUNK_READ, QVR_ERR_CHUNK_DECRYPT: as qvrapi_file_readtag
 *  -20  QVR_ERR_NO_HEADER_KEY
 *  -24  QVR_ERR_BUSY: qvrapi_file_writetag or qvrx_unwrap is rewriting it,
 *       or waiting to
 *  -30  QVRX_ERR_STOPPED: the progress callback asked to stop
 *  -31  QVRX_ERR_SINK: the sink answered other than 0 */
QVR_API int QVR_CALL qvrx_open(const char* path, qvrx_sink_fn sink, void* sink_ctx,
                               qvrx_progress_fn progress, void* progress_ctx);

/* Writes the verified plain content to out_path: created beside it (mode
 * 0600, named "<name>.new<pid>-<6 hex digits>"), flushed and renamed into
 * place only when complete, removed on failure; until then an existing
 * out_path stays as it was.
 *    0  QVR_OK: written
 *   -1  QVR_ERR_GENERAL: as qvrx_open (a null path or out_path)
 *   -2  QVR_ERR_NOT_CONTAINER
 *   -8, -9  QVR_ERR_CHUNK_READ, QVR_ERR_CHUNK_DECRYPT
 *  -20  QVR_ERR_NO_HEADER_KEY
 *  -23  QVR_ERR_WRITE: the new file could not be created, written, flushed
 *       or renamed into place
 *  -24  QVR_ERR_BUSY
 *  -30  QVRX_ERR_STOPPED */
QVR_API int QVR_CALL qvrx_open_to_file(const char* path, const char* out_path,
                                       qvrx_progress_fn progress, void* progress_ctx);

/* Turns the container at path back into its plain document, in place (the
 * inverse of qvrapi_file_writetag, on its own path and with its
 * guarantees: the lock, the change checks before and after the copy-back,
 * the inode kept, the temporary file "<path>.tmp<pid>" kept when the
 * document can no longer be trusted). The content is checked against the
 * tag as it is decrypted; the document is cut to the plain length.
 * A progress callback's stop is taken before the copy-back, never during.
 *    0  QVR_OK: unwrapped
 *   -1  QVR_ERR_GENERAL: as qvrapi_file_writetag's -1 (the content does not
 *       match the tag included), a null path
 *   -2  QVR_ERR_NOT_CONTAINER: a plain file, left as it is
 *   -8, -9  QVR_ERR_CHUNK_READ, QVR_ERR_CHUNK_DECRYPT
 *  -20  QVR_ERR_NO_HEADER_KEY
 *  -21  QVR_ERR_COPY_BACK: as qvrapi_file_writetag; the kept temporary file
 *       holds the complete plain document
 *  -23  QVR_ERR_WRITE: the plain content could not be written beside
 *  -24  QVR_ERR_BUSY
 *  -25  QVR_ERR_CHANGED
 *  -30  QVRX_ERR_STOPPED: asked to stop; the container is unchanged */
QVR_API int QVR_CALL qvrx_unwrap(const char* path, qvrx_progress_fn progress, void* progress_ctx);

/* One file the scan found. path is valid only during the callback. */
typedef struct qvrx_scan_item {
  const char* path;
  int status;                 /* 0, or a negative code (see qvrx_scan below) */
  int is_container;           /* 1 for a container, else 0 */
  char ident[QVR_IDENT_SIZE]; /* the file's identifier ("" on failure) */
  file_record record;         /* for a container: what qvrapi_file_readtag gives */
} qvrx_scan_item;

/* Called once per regular file; return 0 to go on, else the scan stops
 * (QVRX_ERR_STOPPED). Calls are made one at a time (never concurrently). */
typedef int(QVR_CALL* qvrx_scan_fn)(void* ctx, const qvrx_scan_item* item);

/* Walks folder and identifies every regular file with at most threads
 * threads (0: the machine's cores), the calling thread among them. No
 * symbolic link is followed, so the walk never leaves the folder: a link
 * is reported with status -1 and nothing behind it is read; devices and
 * FIFOs are passed over. A subfolder that cannot be listed is reported with
 * status -1 under its own path. The walk notes which file each entry is;
 * a subfolder or file that is no longer that one when it is listed or
 * read (swapped meanwhile for a link, or for another file or folder) is
 * reported with status -25 under its own path and nothing behind it is
 * read. Per-file errors go to the callback (status: the number
 * qvrapi_file_identify or qvrapi_file_readtag would give) and the walk
 * goes on.
 *   >=0  the number of files (and links) reported
 *   -1  QVR_ERR_GENERAL: folder cannot be opened, is not a folder, or is a
 *       link itself; a null folder or callback. Per file: it could not be
 *       opened or read, its content does not match its tag, or it is a
 *       link
 *   -8, -9, -20, -24  per file only, as qvrapi_file_readtag
 *  -25  QVR_ERR_CHANGED: per file or subfolder only, it was replaced after
 *       the walk listed it
 *  -30  QVRX_ERR_STOPPED: the callback asked to stop; no call follows */
QVR_API int QVR_CALL qvrx_scan(const char* folder, unsigned threads, qvrx_scan_fn callback,
                               void* ctx);

/* The words for code as returned by the export or companion function named
 * function (e.g. "qvrapi_file_writetag"); never NULL. Static text: it may be
 * kept for as long as the library is loaded. */
QVR_API const char* QVR_CALL qvrx_strerror(const char* function, int code);

/* Versions as numbers (major * 10000 + minor * 100 + patch) and strings
 * ("0.1.0"): the companion's, and the first library's as compiled in. */
QVR_API long QVR_CALL qvrx_version(void);
QVR_API const char* QVR_CALL qvrx_version_string(void);
QVR_API long QVR_CALL qvrx_core_version(void);
QVR_API const char* QVR_CALL qvrx_core_version_string(void);

/* What a host's tool needs besides, so that it can stand on this library
 * alone. */

/* Whether host and port are what every server export takes: a host name or
 * address, and a decimal port from 1 to 65535 (the exports refuse anything
 * else with QVR_ERR_GENERAL before anything is run).
 *    0  QVR_OK: both are
 *   -1  QVR_ERR_GENERAL: either is not, or a null argument */
QVR_API int QVR_CALL qvrx_check_server(const char* host, const char* port);

/* The time held in an operation thumbprint (as qvrapi_operation_thumbprint
 * makes it), in seconds since the epoch, UTC, into *time_out.
 *    0  QVR_OK: done
 *   -1  QVR_ERR_GENERAL: not 40 lowercase hexadecimal digits, or a null
 *       argument */
QVR_API int QVR_CALL qvrx_thumbprint_time(const char* thumbprint, int64_t* time_out);

#ifdef __cplusplus
}
#endif

#endif
