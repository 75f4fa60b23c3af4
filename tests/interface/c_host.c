/* A host written in C: the header compiles as C and the version text comes back unchanged. */
#include <stdio.h>
#include <string.h>

#include "nolpatch/nolpatch.h"

int main(void) {
    const char *first = NolGetVersion();
    const char *second = NolGetVersion();
    if (first != second || strcmp(first, "1.0.0.2062") != 0) {
        fprintf(stderr, "unexpected version text\n");
        return 1;
    }
    printf("%s\n", first);
    return 0;
}
