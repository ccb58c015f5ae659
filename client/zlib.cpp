#include "zlib.h"

#include "FileRules.h"

#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

namespace {

constexpr unsigned kCopyBlock = 16384;
constexpr unsigned kChecksumBlock = 4096;
const char kProgramName[] = "gunzip";

// gzerror's text. zlib names a stream it was given a descriptor for
// "<fd:N>"; with a path, the text names that instead.
void ReportGzError(gzFile file, const char* path)
{
    int code = Z_OK;
    std::string text = gzerror(file, &code);
    const size_t end = text.find('>');
    if (path != nullptr && text.compare(0, 4, "<fd:") == 0 && end != std::string::npos)
        text.replace(0, end + 1, path);
    error(text.c_str());
}

void ReportCantGzopen(const char* path)
{
    std::fprintf(stderr, "%s: can't gzopen %s\n", kProgramName, path);
}

// The copies; true when every read, write and close succeeded. path names
// the gzip stream in zlib's messages when it was opened on a descriptor.
bool Compress(FILE* in, gzFile out, void* context, const char* path)
{
    bool copied = true;
    unsigned char block[kCopyBlock];
    for (;;) {
        const size_t length = std::fread(block, 1, sizeof block, in);
        if (std::ferror(in)) {
            std::perror("fread");
            copied = false;
            break;
        }
        if (context)
            ZLIBCallback(context);
        if (length == 0)
            break;
        if (gzwrite(out, block, static_cast<unsigned>(length)) != static_cast<int>(length)) {
            ReportGzError(out, path);
            copied = false;
            break;
        }
    }
    std::fclose(in);
    if (gzclose(out) != Z_OK) {
        error("failed gzclose");
        copied = false;
    }
    return copied;
}

bool Uncompress(gzFile in, FILE* out, void* context, const char* path)
{
    bool copied = true;
    unsigned char block[kCopyBlock];
    for (;;) {
        const int length = gzread(in, block, sizeof block);
        if (length < 0) {
            ReportGzError(in, path);
            copied = false;
            break;
        }
        if (length == 0)
            break;
        if (context)
            ZLIBCallback(context);
        if (std::fwrite(block, 1, static_cast<size_t>(length), out) != static_cast<size_t>(length)) {
            error("failed fwrite");
            copied = false;
            break;
        }
    }
    if (std::fclose(out) != 0) {
        error("failed fclose");
        copied = false;
    }
    if (gzclose(in) != Z_OK) {
        error("failed gzclose");
        copied = false;
    }
    return copied;
}

// Replaces outPath by the file rules with what copy writes through a stream
// it makes on a descriptor of its own on the new file: nothing when it could
// make none, else whether the copy succeeded, the stream closed so that the
// data is in before the replace syncs and renames. A copy that succeeded but
// could not replace the file is reported as closeFailure. False when copy
// made no stream.
bool CopyReplacing(const char* outPath, const char* closeFailure,
                   const std::function<std::optional<bool>(int fd)>& copy)
{
    std::optional<bool> copied;
    const bool replaced = ReplaceByRules(outPath, FilePlace::Given, [&](FILE* file) {
        const int fd = dup(fileno(file));
        if (fd < 0)
            return false;
        copied = copy(fd);
        if (!copied)
            close(fd);
        return copied.value_or(false);
    });
    if (copied.value_or(false) && !replaced)
        error(closeFailure);
    return copied.has_value();
}

template <typename Update>
unsigned long FileChecksum(const char* path, unsigned long start, Update update)
{
    FILE* file = OpenStreamByRules(path, FilePlace::Given);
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
    FILE* in = OpenStreamByRules(inPath, FilePlace::Given);
    if (!in) {
        std::perror(inPath);
        return;
    }
    const bool opened = CopyReplacing(outPath, "failed gzclose", [&](int fd) -> std::optional<bool> {
        gzFile out = gzdopen(fd, mode);
        if (!out)
            return std::nullopt;
        return Compress(in, out, context, outPath);
    });
    if (!opened) {
        ReportCantGzopen(outPath);
        std::fclose(in);
    }
}

void file_uncompress(const char* inPath, const char* outPath, void* context)
{
    int fd = -1;
    gzFile in = OpenByRules(inPath, FilePlace::Given, fd) == FileOpened::Opened ? gzdopen(fd, "rb") : nullptr;
    if (!in) {
        if (fd >= 0)
            close(fd);
        ReportCantGzopen(inPath);
        return;
    }
    const bool opened = CopyReplacing(outPath, "failed fclose", [&](int outFd) -> std::optional<bool> {
        FILE* out = fdopen(outFd, "wb");
        if (!out)
            return std::nullopt;
        return Uncompress(in, out, context, inPath);
    });
    if (!opened) {
        std::perror(outPath);
        gzclose(in);
    }
}

void gz_compress(FILE* in, gzFile out, void* context)
{
    Compress(in, out, context, nullptr);
}

void gz_uncompress(gzFile in, FILE* out, void* context)
{
    Uncompress(in, out, context, nullptr);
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
