/* A ztcrypto stream over a stdio FILE, shared by the two examples. */
#ifndef ZTCRYPTO_EXAMPLE_STREAM_H
#define ZTCRYPTO_EXAMPLE_STREAM_H

#include <stdio.h>
#include <sys/types.h>
#include <ztcrypto.h>

static inline int64_t file_read(void* context, void* buffer, int64_t count) {
    size_t n = fread(buffer, 1, (size_t)count, (FILE*)context);
    return ferror((FILE*)context) ? -1 : (int64_t)n;
}

static inline int64_t file_write(void* context, const void* buffer, int64_t count) {
    return fwrite(buffer, 1, (size_t)count, (FILE*)context) == (size_t)count ? count : -1;
}

static inline int64_t file_seek(void* context, int64_t offset, int origin) {
    int whence = origin == ZT_SEEK_SET ? SEEK_SET : origin == ZT_SEEK_CUR ? SEEK_CUR : SEEK_END;
    return fseeko((FILE*)context, (off_t)offset, whence) == 0 ? (int64_t)ftello((FILE*)context)
                                                              : -1;
}

static inline int64_t file_position(void* context) {
    return (int64_t)ftello((FILE*)context);
}

static inline int64_t file_size(void* context) {
    FILE* f = context;
    off_t at = ftello(f), end = -1;
    if (at >= 0 && fseeko(f, 0, SEEK_END) == 0)
        end = ftello(f);
    if (at < 0 || fseeko(f, at, SEEK_SET) != 0)
        return -1;
    return (int64_t)end;
}

static inline ZtStream file_stream(FILE* f) {
    ZtStream s = {f, file_read, file_write, file_seek, file_size, file_position};
    return s;
}

/* Prints the failure of Call: the code's English description and the customer's text. */
static inline int report(const char* call, int rc) {
    char message[1024] = "";
    int32_t size = (int32_t)sizeof message;
    if (ZtGetLastErrorMessage(message, &size) != ZT_OK)
        message[0] = '\0';
    fprintf(stderr, "%s: %s (%d)\n%s\n", call, ZtGetErrorDescription(rc), rc, message);
    return 1;
}

#endif
