/* identify: prints the file identifier of each file it is given. */
#include <stdio.h>
#include <vizedururid.h>

int main(int argc, char** argv) {
  char ident[QVR_IDENT_SIZE];
  for (int i = 1; i < argc; ++i) {
    int rc = qvrapi_file_identify(argv[i], ident);
    if (rc != QVR_OK) return fprintf(stderr, "%s: result %d\n", argv[i], rc), 1;
    printf("%s  %s\n", ident, argv[i]);
  }
  return 0;
}
