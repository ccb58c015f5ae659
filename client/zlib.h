#pragma once

// Compression and checksum helpers around zlib.

#include <zlib.h>

#include <cstdio>

// zlib compress and uncompress; destLen in: capacity, out: bytes produced.
int buff_compress(unsigned char* dest, unsigned long* destLen, const unsigned char* src, unsigned long srcLen);
int buff_uncompress(unsigned char* dest, unsigned long* destLen, const unsigned char* src, unsigned long srcLen);

// gzip a file into outPath (gzopen mode, e.g. "wb9"), and back. Both files
// are opened by the rules of FileRules.h; outPath is replaced whole, and only
// when the whole copy succeeded. Failures are reported on standard error.
void file_compress(const char* inPath, const char* outPath, const char* mode, void* context);
void file_uncompress(const char* inPath, const char* outPath, void* context);

// Copy in blocks, calling ZLIBCallback(context) once per block when context
// is not null; both close their streams.
void gz_compress(FILE* in, gzFile out, void* context);
void gz_uncompress(gzFile in, FILE* out, void* context);
void ZLIBCallback(const void* context);

// Checksums of a whole file; 0 when it cannot be opened or the rules refuse
// it.
unsigned long file_adler32(const char* path);
unsigned long file_crc32(const char* path);
unsigned long buff_crc32(unsigned long crc, const unsigned char* buf, unsigned int len);

// Writes "gunzip: message" and a newline on standard error.
void error(const char* message);
