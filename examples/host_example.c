/*
 * host_example: a minimal host of the nolpatch library.
 *
 *   host_example ENGINE_DIR TEMP_DIR SET...
 *   host_example ENGINE_DIR TEMP_DIR --apply SRC DIFF DST
 *
 * Prints the library's version, checks that the difference engine in ENGINE_DIR can run, and
 * prints the digest of each pattern SET (a folder of encrypted pattern files, or one such
 * file), using TEMP_DIR for working files. With --apply it first applies the difference file
 * DIFF to the set in folder SRC, writing the new set into folder DST, and then prints the
 * digest of DST. Every callback line is printed as it arrives.
 *
 * Build it against an installed nolpatch with CMake (find_package(nolpatch), target
 * nolpatch::nolpatch; see CMakeLists.txt beside this file) or with pkg-config:
 *   cc host_example.c $(pkg-config --cflags --libs nolpatch) -o host_example
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <nolpatch/nolpatch.h>

/* The library takes UTF-16 paths (NolChar). This turns a UTF-8 command-line argument into a
 * new NUL-terminated UTF-16 string, or NULL if it is not valid UTF-8; free() it afterwards. */
static NolChar *Utf8ToNolChar(const char *text) {
    const unsigned char *bytes = (const unsigned char *)text;
    size_t length = strlen(text), used = 0, i = 0;
    NolChar *out = malloc((length + 1) * sizeof *out); /* UTF-16 never needs more units */
    if (out == NULL) return NULL;
    while (i < length) {
        unsigned long code = bytes[i];
        /* Continuation bytes after the lead byte: 0 for ASCII, 1..3 for longer sequences. */
        size_t extra = code < 0x80 ? 0 : code >= 0xF0 ? 3 : code >= 0xE0 ? 2 : 1, k;
        if ((code >= 0x80 && code < 0xC0) || code >= 0xF8 || extra > length - i - 1) break;
        if (extra > 0) code &= 0x7Fu >> (extra + 1);
        for (k = 1; k <= extra && (bytes[i + k] & 0xC0) == 0x80; ++k) {
            code = (code << 6) | (bytes[i + k] & 0x3F);
        }
        if (k <= extra || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) break;
        if (code >= 0x10000) { /* a surrogate pair */
            code -= 0x10000;
            out[used++] = (NolChar)(0xD800 + (code >> 10));
            out[used++] = (NolChar)(0xDC00 + (code & 0x3FF));
        } else {
            out[used++] = (NolChar)code;
        }
        i += extra + 1;
    }
    if (i < length) { /* stopped early: not valid UTF-8 */
        free(out);
        return NULL;
    }
    out[used] = 0;
    return out;
}

/* The host callback. Lines arrive as "p(<pid>)t(<tid>): <message>" in Windows-1252 (ANSI). */
static int32_t OnLibraryEvent(uint32_t cmd, int32_t arg, const char *text, void *userData) {
    static const char *const kLevels[] = {"info", "warning", "error"};
    const char *who = (const char *)userData;
    switch (cmd) {
        case CMD_LOG:
            printf("[%s] %s: %s\n", who, (arg >= 0 && arg <= 2) ? kLevels[arg] : "?", text);
            break;
        case CMD_PROGRESS:
            printf("[%s] progress %d%%\n", who, (int)arg);
            break;
        case CMD_START:
        case CMD_END:
            printf("[%s] %s\n", who, cmd == CMD_START ? "start" : "end");
            break;
        default:
            break;
    }
    return 0; /* 1 would cancel a build at CMD_START or CMD_PROGRESS */
}

int main(int argc, char **argv) {
    NolChar *engine, *temp;
    int i, status = 0;
    if (argc < 4) {
        fprintf(stderr, "usage: %s ENGINE_DIR TEMP_DIR SET...\n", argv[0]);
        return 64;
    }
    printf("nolpatch library %s\n", NolGetVersion());

    engine = Utf8ToNolChar(argv[1]);
    temp = Utf8ToNolChar(argv[2]);
    if (engine == NULL || temp == NULL) {
        fprintf(stderr, "paths must be UTF-8\n");
        free(engine);
        free(temp);
        return 2;
    }
    if (NolIsLibRunnable(engine, OnLibraryEvent, "check")) {
        printf("engine in %s: runnable\n", argv[1]);
    } else {
        printf("engine in %s: NOT runnable\n", argv[1]);
        status = 1;
    }

    if (strcmp(argv[3], "--apply") == 0) {
        NolPaParams_t params = {NULL, NULL, NULL, NULL, NULL, NULL, NULL};
        NolChar *src, *diff, *dst;
        int32_t rc;
        if (argc != 7) {
            fprintf(stderr, "usage: %s ENGINE_DIR TEMP_DIR --apply SRC DIFF DST\n", argv[0]);
            free(engine);
            free(temp);
            return 64;
        }
        src = Utf8ToNolChar(argv[4]);
        diff = Utf8ToNolChar(argv[5]);
        dst = Utf8ToNolChar(argv[6]);
        params.srcFolder = src;
        params.diffFile = diff;
        params.dstFolder = dst; /* may be src: the new set then replaces the old one */
        params.tempFolder = temp;
        params.libFolder = engine;
        rc = src && diff && dst ? NolPatchApply(&params, 0, OnLibraryEvent, "apply", 0, 0)
                                : ERR_BAD_PARAMETERS;
        free(src);
        free(diff);
        free(dst);
        if (rc != ERR_SUCCESS) {
            printf("apply of %s failed with result code %d\n", argv[5], (int)rc);
            free(engine);
            free(temp);
            return (int)rc;
        }
        printf("applied %s to %s into %s\n", argv[5], argv[4], argv[6]);
        argv[3] = argv[6]; /* the digest of the new set follows */
        argc = 4;
    }

    for (i = 3; i < argc; ++i) {
        /* The digest is 16 raw bytes handed over as a NUL-terminated byte string: it ends early
         * at a zero byte of the digest. 17 bytes always suffice. */
        char digest[17];
        NolChar *set = Utf8ToNolChar(argv[i]);
        int32_t rc;
        size_t k;
        if (set == NULL) {
            fprintf(stderr, "%s: not UTF-8\n", argv[i]);
            status = 2;
            continue;
        }
        rc = NolGetHash(set, temp, digest, (int32_t)sizeof digest, OnLibraryEvent, "hash", 0, 0);
        free(set);
        if (rc != ERR_SUCCESS) {
            printf("hash of %s failed with result code %d\n", argv[i], (int)rc);
            status = (int)rc;
            continue;
        }
        printf("digest of %s: ", argv[i]);
        for (k = 0; k < strlen(digest); ++k) printf("%02x", (unsigned char)digest[k]);
        printf("\n");
    }
    free(engine);
    free(temp);
    return status;
}
