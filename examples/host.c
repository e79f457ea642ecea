/* host_example: the minimal C host of libvizedururid, written against the public
 * header alone, as an application links the library. Passwords are read from
 * the first line of standard input, never from the command line. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vizedururid.h"

/* Runs one library call per command, chosen by its name and exact argument count, so a known
   command with too few or too many arguments also ends in the usage text and exit code 2. Results
   pass through report, which makes any negative code exit 1 and the rest exit 0. The query-file
   command builds on login, because the server lookup needs the login record that login fills. */
static int usage(void) {
  fputs(
      "usage: host_example COMMAND ...\n"
      "  identify FILE               file identifier\n"
      "  device-id STRING            device identifier\n"
      "  readtag FILE                verify a container, print its record\n"
      "  writetag FILE [FILECODE]    wrap a file (or re-key a container)\n"
      "  login HOST PORT USER        log in (password on stdin); with CONF_DIR\n"
      "                              set, also write the identity file\n"
      "  query-file HOST PORT USER FILE   look a file up on the server\n"
      "  pack USER PACKAGE | unpack PACKAGE\n",
      stderr);
  return 2;
}

static int read_password(char* buf, size_t size) {
  if (fgets(buf, (int)size, stdin) == NULL) return -1;
  /* Cuts at the first CR or LF. A last line without a line end stays whole, since strcspn then
     stops at the terminator. */
  buf[strcspn(buf, "\r\n")] = '\0';
  return 0;
}

static void print_record(const file_record* r) {
  /* The precision caps each text at its field size, so a field filled to its last byte without a
     terminator is not read past its end. */
  printf("filecode  %.*s\n", (int)sizeof r->filecode, r->filecode);
  printf("copyno    %d\n", (int)r->copyno);
  printf("filesize  %u\n", (unsigned)r->filesize);
  printf("ident     %.*s\n", (int)sizeof r->ident, r->ident);
}

static int report(int rc) {
  if (rc < 0) fprintf(stderr, "host_example: failed with code %d\n", rc);
  return rc < 0 ? 1 : 0;
}

static int login(const char* host, const char* port, const char* user, login_record* out) {
  char password[512];
  if (read_password(password, sizeof password) != 0) return -1;
  int rc = qvrapi_login(host, port, user, password, out);
  /* Keep an identity file for offline login where a directory is set. */
  const char* conf = getenv("CONF_DIR");
  /* Runs only after a successful login, while the password is still in the buffer. A failure here
     only warns: rc stays 0 and the login counts. */
  if (rc == 0 && conf != NULL && *conf != '\0' && qvrapi_generate_id(out, password) != 0) {
    fputs("host_example: warning: identity file not written\n", stderr);
  }
  memset(password, 0, sizeof password);
  return rc;
}

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const char* cmd = argv[1];
  char ident[40] = {0};
  if (strcmp(cmd, "identify") == 0 && argc == 3) {
    int rc = qvrapi_file_identify(argv[2], ident);
    if (rc == 0) puts(ident);
    return report(rc);
  }
  if (strcmp(cmd, "device-id") == 0 && argc == 3) {
    int rc = qvrapi_device_identify(argv[2], ident);
    if (rc == 0) puts(ident);
    return report(rc);
  }
  if (strcmp(cmd, "readtag") == 0 && argc == 3) {
    file_record r;
    int rc = qvrapi_file_readtag(argv[2], &r);
    if (rc == 0) print_record(&r);
    return report(rc);
  }
  if (strcmp(cmd, "writetag") == 0 && (argc == 3 || argc == 4)) {
    file_record r;
    /* Without a FILECODE argument the library gets an empty filecode, not stack garbage. */
    memset(&r, 0, sizeof r);
    if (argc == 4) snprintf(r.filecode, sizeof r.filecode, "%s", argv[3]);
    int rc = qvrapi_file_writetag(argv[2], &r);
    if (rc >= 0) puts(rc == 1 ? "wrapped" : "re-keyed");
    return report(rc);
  }
  if (strcmp(cmd, "login") == 0 && argc == 5) {
    login_record l;
    int rc = login(argv[2], argv[3], argv[4], &l);
    if (rc == 0)
      printf("logged in as %.*s (%d)\n", (int)sizeof l.username, l.username, (int)l.userid);
    return report(rc);
  }
  if (strcmp(cmd, "query-file") == 0 && argc == 6) {
    login_record l;
    int rc = login(argv[2], argv[3], argv[4], &l);
    /* Each step runs only if the one before returned 0, so report shows the code of the first that
       failed. */
    if (rc == 0) rc = qvrapi_file_identify(argv[5], ident);
    file_record r;
    memset(&r, 0, sizeof r);
    if (rc == 0) rc = qvrapi_query_file(argv[2], argv[3], &l, ident, &r);
    if (rc == 0) print_record(&r);
    return report(rc);
  }
  if (strcmp(cmd, "pack") == 0 && argc == 4) return report(qvrapi_pack_file(argv[2], argv[3]));
  if (strcmp(cmd, "unpack") == 0 && argc == 3) return report(qvrapi_unpack_file(argv[2]));
  return usage();
}
