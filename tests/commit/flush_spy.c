/* An LD_PRELOAD library for tests/commit/flush_test.py: it writes one line per call of the
 * file-system calls that decide what reaches the disk, in the order the process makes them, to
 * the file named by NOL_FLUSH_LOG, then makes the real call:
 *   fsync PATH / fdatasync PATH       (the path the descriptor was opened under, now)
 *   create PATH                       (open with O_CREAT)
 *   rename FROM TO                    (rename, renameat, renameat2)
 *   unlink PATH                       (unlink, unlinkat)
 * Paths relative to AT_FDCWD only, which is what the platform layer uses. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*FdCall)(int);
typedef int (*OpenCall)(const char *, int, ...);
typedef int (*RenameCall)(const char *, const char *);
typedef int (*RenameAtCall)(int, const char *, int, const char *);
typedef int (*RenameAt2Call)(int, const char *, int, const char *, unsigned);
typedef int (*UnlinkCall)(const char *);
typedef int (*UnlinkAtCall)(int, const char *, int);

/* The next definition of `name` (libc's): dlsym returns an object pointer, converted through
 * memcpy as POSIX allows for function pointers. */
static void Next(const char *name, void *out, size_t size) {
    /* RTLD_NEXT searches only the objects after this library, so a wrapper finds the real function
       and not itself, which would recurse without end. A name that is not found leaves a null
       pointer in out. */
    void *symbol = dlsym(RTLD_NEXT, name);
    memcpy(out, &symbol, size);
}
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
/* -2 means the log has not been opened yet, -1 that there is none because NOL_FLUSH_LOG is unset
   or the open failed; 0 or more is its descriptor. Log reads and changes it under the lock. */
static int logFd = -2;

static void Log(const char *verb, const char *a, const char *b) {
    pthread_mutex_lock(&lock);
    if (logFd == -2) {
        const char *name = getenv("NOL_FLUSH_LOG");
        OpenCall realOpen = NULL;
        /* The real open is called directly: the wrapper would log this O_CREAT through Log again,
           which would wait forever for the lock it already holds. */
        Next("open", (void *)&realOpen, sizeof realOpen);
        logFd = name != NULL && realOpen != NULL
                    ? realOpen(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)
                    : -1;
    }
    if (logFd >= 0) {
        char line[3 * PATH_MAX];
        const int n = snprintf(line, sizeof line, "%s %s%s%s\n", verb, a, b ? " " : "", b ? b : "");
        /* Two paths shorter than PATH_MAX, the verb and the separators fit in the buffer; a line
           that did not would be dropped whole, not cut. */
        if (n > 0 && (size_t)n < sizeof line) {
            ssize_t ignored = write(logFd, line, (size_t)n);
            (void)ignored;
        }
    }
    pthread_mutex_unlock(&lock);
}

/* out must hold PATH_MAX bytes. With the working directory /tmp/d, the path a becomes /tmp/d/a; an
   absolute path is copied as given. Only text is joined, so this works for a name that a rename or
   unlink has just removed. */
static void Absolute(const char *path, char *out) {
    if (path[0] == '/' || getcwd(out, PATH_MAX) == NULL) {
        snprintf(out, PATH_MAX, "%s", path);
        return;
    }
    const size_t used = strlen(out);
    snprintf(out + used, PATH_MAX - used, "/%s", path);
}

static void LogFd(const char *verb, int fd) {
    char link[64], path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    /* readlink adds no terminating zero, hence the byte held back above; when it fails, the path
       is logged as empty. */
    path[n < 0 ? 0 : n] = 0;
    Log(verb, path, NULL);
}

static void LogPath(const char *verb, const char *path) {
    char full[PATH_MAX];
    Absolute(path, full);
    Log(verb, full, NULL);
}

static void LogPair(const char *verb, const char *from, const char *to) {
    char a[PATH_MAX], b[PATH_MAX];
    Absolute(from, a);
    Absolute(to, b);
    Log(verb, a, b);
}

/* Expands to a declaration and an if, so it stands as the first line of a wrapper, and each
   wrapper keeps its own looked-up pointer. */
#define REAL(name, type)                                     \
    static type real = NULL;                                 \
    if (real == NULL) Next(name, (void *)&real, sizeof real)

int fsync(int fd) {
    REAL("fsync", FdCall);
    /* Logged before the call, so the logging cannot overwrite the errno of a failed sync; such a
       sync is in the log as well. */
    LogFd("fsync", fd);
    return real(fd);
}

int fdatasync(int fd) {
    REAL("fdatasync", FdCall);
    LogFd("fdatasync", fd);
    return real(fd);
}

static int OpenWith(const char *name, const char *path, int flags, mode_t mode) {
    static OpenCall realOpen = NULL, realOpen64 = NULL;
    OpenCall *slot = strcmp(name, "open") == 0 ? &realOpen : &realOpen64;
    if (*slot == NULL) Next(name, (void *)slot, sizeof *slot);
    const OpenCall real = *slot;
    const int fd = real(path, flags, mode);
    /* Opening a file that already exists with O_CREAT is logged as a create too. */
    if (fd >= 0 && (flags & O_CREAT)) LogPath("create", path);
    return fd;
}

int open(const char *path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = (mode_t)va_arg(args, int);
        va_end(args);
    }
    return OpenWith("open", path, flags, mode);
}

int open64(const char *path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = (mode_t)va_arg(args, int);
        va_end(args);
    }
    return OpenWith("open64", path, flags, mode);
}

int rename(const char *from, const char *to) {
    REAL("rename", RenameCall);
    const int result = real(from, to);
    /* Logged only after success: a failed rename leaves no line, and its errno reaches the caller
       untouched by the logging. */
    if (result == 0) LogPair("rename", from, to);
    return result;
}

int renameat(int fromDir, const char *from, int toDir, const char *to) {
    REAL("renameat", RenameAtCall);
    const int result = real(fromDir, from, toDir, to);
    if (result == 0) LogPair("rename", from, to);
    return result;
}

int renameat2(int fromDir, const char *from, int toDir, const char *to, unsigned flags) {
    REAL("renameat2", RenameAt2Call);
    const int result = real(fromDir, from, toDir, to, flags);
    if (result == 0) LogPair("rename", from, to);
    return result;
}

int unlink(const char *path) {
    REAL("unlink", UnlinkCall);
    const int result = real(path);
    if (result == 0) LogPath("unlink", path);
    return result;
}

int unlinkat(int dir, const char *path, int flags) {
    REAL("unlinkat", UnlinkAtCall);
    const int result = real(dir, path, flags);
    /* Absolute completes a relative path from the working directory, which is right only for
       AT_FDCWD. A directory removed with AT_REMOVEDIR is logged as an unlink too. */
    if (result == 0 && dir == AT_FDCWD) LogPath("unlink", path);
    return result;
}
