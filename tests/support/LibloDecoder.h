#pragma once

// Decodes datagrams with liblo, an OSC implementation independent of the
// server's encoder, and records what its bundle and method handlers see.

#include <lo/lo.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

struct DecodedMessage {
    std::string path;
    std::string types;
    std::vector<std::variant<std::string, int32_t, float>> args;
};

struct DecodedBundle {
    uint64_t timeTag = 0;
    bool closed = false;
    std::vector<DecodedMessage> messages;
};

class LibloDecoder {
public:
    LibloDecoder();
    ~LibloDecoder();
    LibloDecoder(const LibloDecoder&) = delete;
    LibloDecoder& operator=(const LibloDecoder&) = delete;

    // The bundles found in one datagram; problems go to errors().
    std::vector<DecodedBundle> decode(const std::string& datagram);

    const std::vector<std::string>& errors() const { return problems; }

private:
    static void onError(int number, const char* message, const char* where);
    static int onBundleStart(lo_timetag time, void* self);
    static int onBundleEnd(void* self);
    static int onMessage(const char* path, const char* types, lo_arg** argv, int argc,
                         lo_message message, void* self);

    lo_server server = nullptr;
    std::vector<DecodedBundle> bundles;
    std::vector<std::string> problems;
};
