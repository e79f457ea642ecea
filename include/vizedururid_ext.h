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
 * order; each piece reaches the sink only after it verified, and a chunk
 * that changed since it was verified is refused before any of it does.
 * Returns 0, or the codes of qvrapi_file_readtag, QVRX_ERR_STOPPED,
 * QVRX_ERR_SINK. */
QVR_API int QVR_CALL qvrx_open(const char* path, qvrx_sink_fn sink, void* sink_ctx,
                               qvrx_progress_fn progress, void* progress_ctx);

/* Writes the verified plain content to out_path: created beside it (mode
 * 0600), renamed into place only when complete, removed on failure. */
QVR_API int QVR_CALL qvrx_open_to_file(const char* path, const char* out_path,
                                       qvrx_progress_fn progress, void* progress_ctx);

/* Turns the container at path back into its plain document, in place (the
 * inverse of qvrapi_file_writetag, with its guarantees: lock, change checks
 * before and after the copy-back, the inode kept, the temporary file kept
 * when the document can no longer be trusted). 0 on success; the codes of
 * qvrapi_file_writetag; QVR_ERR_NOT_CONTAINER for a plain file. */
QVR_API int QVR_CALL qvrx_unwrap(const char* path, qvrx_progress_fn progress, void* progress_ctx);

/* One file the scan found. path is valid only during the callback. */
typedef struct qvrx_scan_item {
  const char* path;
  int status;                 /* 0, or the negative code identify or readtag gave */
  int is_container;           /* 1 for a container, else 0 */
  char ident[QVR_IDENT_SIZE]; /* the file's identifier ("" on failure) */
  file_record record;         /* for a container: what qvrapi_file_readtag gives */
} qvrx_scan_item;

/* Called once per regular file; return 0 to go on, else the scan stops
 * (QVRX_ERR_STOPPED). Calls are made one at a time (never concurrently). */
typedef int(QVR_CALL* qvrx_scan_fn)(void* ctx, const qvrx_scan_item* item);

/* Walks folder (not following links out of it) and identifies every
 * regular file with at most threads threads (0: the machine's cores).
 * Per-file errors go to the callback and the walk goes on. Returns the
 * number of files reported, or a negative code (QVR_ERR_GENERAL for a
 * folder that cannot be opened, QVRX_ERR_STOPPED). */
QVR_API int QVR_CALL qvrx_scan(const char* folder, unsigned threads, qvrx_scan_fn callback,
                               void* ctx);

/* The words for code as returned by the export or companion function named
 * function (e.g. "qvrapi_file_writetag"); never NULL. */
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
