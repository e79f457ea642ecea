/* companion: a host on the companion library alone (vizedururid_ext),
 * which carries the 19 exports and its own functions.
 *   companion protect FILE   wrap FILE into a container in place
 *   companion open FILE      write its verified plain content to stdout
 *   companion unwrap FILE    turn it back into its plain document
 *   companion scan FOLDER    one line per file: identifier, kind, path
 * The header key comes from QVR_HEADER_KEY or QVR_HEADER_KEY_FILE. */
#include <stdio.h>
#include <string.h>
#include <vizedururid_ext.h>

static int QVR_CALL to_stdout(void* ctx, const unsigned char* data, size_t size) {
  (void)ctx;
  return fwrite(data, 1, size, stdout) == size ? 0 : 1;
}

static int QVR_CALL print_item(void* ctx, const qvrx_scan_item* item) {
  (void)ctx;
  if (item->status != 0) {
    printf("error %d %s: %s\n", item->status, item->path, qvrx_strerror("qvrx_scan", item->status));
  } else {
    printf("%s %s %s\n", item->ident, item->is_container ? "container" : "plain", item->path);
  }
  return 0;
}

static int failed(const char* function, int rc) {
  fprintf(stderr, "companion: %s: %s (%d)\n", function, qvrx_strerror(function, rc), rc);
  return 1;
}

int main(int argc, char** argv) {
  int rc;
  if (argc != 3) {
    fprintf(stderr, "usage: companion protect|open|unwrap|scan PATH (library %s, core %s)\n",
            qvrx_version_string(), qvrx_core_version_string());
    return 2;
  }
  if (strcmp(argv[1], "protect") == 0) {
    file_record record;
    memset(&record, 0, sizeof record);
    strcpy(record.filecode, "EXAMPLE");
    rc = qvrapi_file_writetag(argv[2], &record);
    return rc < 0 ? failed("qvrapi_file_writetag", rc) : 0;
  }
  if (strcmp(argv[1], "open") == 0) {
    rc = qvrx_open(argv[2], to_stdout, NULL, NULL, NULL);
    return rc < 0 ? failed("qvrx_open", rc) : 0;
  }
  if (strcmp(argv[1], "unwrap") == 0) {
    rc = qvrx_unwrap(argv[2], NULL, NULL);
    return rc < 0 ? failed("qvrx_unwrap", rc) : 0;
  }
  if (strcmp(argv[1], "scan") == 0) {
    rc = qvrx_scan(argv[2], 0, print_item, NULL);
    if (rc < 0) return failed("qvrx_scan", rc);
    printf("%d files\n", rc);
    return 0;
  }
  fprintf(stderr, "companion: no command %s\n", argv[1]);
  return 2;
}
