// SPDX-License-Identifier: Apache-2.0
/* A C host linked against libfennic: sends argv[1] (or NULL) and prints the
 * answer. Checks that the public header is valid C and that the library works
 * when it is loaded with the program rather than by dlopen. */
#include <fennic.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  char* answer = TransformMultiSQL(argc > 1 ? argv[1] : NULL);
  if (answer == NULL) return 3;
  fputs(answer, stdout);
  free(answer);
  return 0;
}
