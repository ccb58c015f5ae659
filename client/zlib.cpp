#include "zlib.h"

namespace {

constexpr unsigned kCopyBlock = 16384;
constexpr unsigned kChecksumBlock = 4096;
const char kProgramName[] = "gunzip";

void ReportGzError(gzFile file)
{
    int code = Z_OK;
    error(gzerror(file, &code));
}

FILE* OpenReporting(const char* path, const char* mode)
{
    FILE* file = std::fopen(path, mode);
    if (!file)
        std::perror(path);
    return file;
}

gzFile GzOpenReporting(const char* path, const char* mode)
{
    gzFile file = gzopen(path, mode);
    if (!file)
        std::fprintf(stderr, "%s: can't gzopen %s\n", kProgramName, path);
    return file;
}

template <typename Update>
unsigned long FileChecksum(const char* path, unsigned long start, Update update)
{
    FILE* file = std::fopen(path, "rb");
    if (!file)
        return 0;
    unsigned long sum = start;
    unsigned char block[kChecksumBlock];
    size_t length;
    while ((length = std::fread(block, 1, sizeof block, file)) > 0)
        sum = update(sum, block, static_cast<unsigned>(length));
    std::fclose(file);
    return sum;
}

}  // namespace

int buff_compress(unsigned char* dest, unsigned long* destLen, const unsigned char* src, unsigned long srcLen)
{
    return compress(dest, destLen, src, srcLen);
}

int buff_uncompress(unsigned char* dest, unsigned long* destLen, const unsigned char* src, unsigned long srcLen)
{
    return uncompress(dest, destLen, src, srcLen);
}

void file_compress(const char* inPath, const char* outPath, const char* mode, void* context)
{
    FILE* in = OpenReporting(inPath, "rb");
    if (!in)
        return;
    gzFile out = GzOpenReporting(outPath, mode);
    if (!out) {
        std::fclose(in);
        return;
    }
    gz_compress(in, out, context);
}

void file_uncompress(const char* inPath, const char* outPath, void* context)
{
    gzFile in = GzOpenReporting(inPath, "rb");
    if (!in)
        return;
    FILE* out = OpenReporting(outPath, "wb");
    if (!out) {
        gzclose(in);
        return;
    }
    gz_uncompress(in, out, context);
}

void gz_compress(FILE* in, gzFile out, void* context)
{
    unsigned char block[kCopyBlock];
    for (;;) {
        const size_t length = std::fread(block, 1, sizeof block, in);
        if (std::ferror(in)) {
            std::perror("fread");
            break;
        }
        if (context)
            ZLIBCallback(context);
        if (length == 0)
            break;
        if (gzwrite(out, block, static_cast<unsigned>(length)) != static_cast<int>(length)) {
            ReportGzError(out);
            break;
        }
    }
    std::fclose(in);
    if (gzclose(out) != Z_OK)
        error("failed gzclose");
}

void gz_uncompress(gzFile in, FILE* out, void* context)
{
    unsigned char block[kCopyBlock];
    for (;;) {
        const int length = gzread(in, block, sizeof block);
        if (length < 0) {
            ReportGzError(in);
            break;
        }
        if (length == 0)
            break;
        if (context)
            ZLIBCallback(context);
        if (std::fwrite(block, 1, static_cast<size_t>(length), out) != static_cast<size_t>(length)) {
            error("failed fwrite");
            break;
        }
    }
    if (std::fclose(out) != 0)
        error("failed fclose");
    if (gzclose(in) != Z_OK)
        error("failed gzclose");
}

void ZLIBCallback(const void*)
{
}

unsigned long file_adler32(const char* path)
{
    return FileChecksum(path, adler32(0, nullptr, 0), adler32);
}

unsigned long file_crc32(const char* path)
{
    return FileChecksum(path, crc32(0, nullptr, 0), crc32);
}

unsigned long buff_crc32(unsigned long crc, const unsigned char* buf, unsigned int len)
{
    return crc32(crc, buf, len);
}

void error(const char* message)
{
    std::fprintf(stderr, "%s: %s\n", kProgramName, message);
}
