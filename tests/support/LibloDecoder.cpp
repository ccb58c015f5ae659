/*
 * Feeds datagrams to a liblo server through lo_server_dispatch_data and collects what its handlers
 * report: bundles come from the bundle start and end handlers, and messages from a catch-all
 * method handler. The handlers receive this decoder as user data. The error handler receives none,
 * so decode points a file-level pointer at problems only while dispatch runs. Bundles are reset on
 * each decode call, while problems accumulate across calls.
 */
#include "LibloDecoder.h"

#include <cstring>
#include <stdexcept>

namespace {
// liblo's error handler has no user data; one decoder decodes at a time.
std::vector<std::string>* decodingProblems = nullptr;

template <typename T>
T loaded(const char* raw)
{
    T value;
    std::memcpy(&value, raw, sizeof value);
    return value;
}
} // namespace

LibloDecoder::LibloDecoder()
{
    server = lo_server_new_with_proto(nullptr, LO_UDP, onError);
    if (!server)
        throw std::runtime_error("lo_server_new_with_proto");
    // Turns queueing off, so that bundles are dispatched at once rather than held until their time
    // tag.
    lo_server_enable_queue(server, 0, 1);
    lo_server_add_bundle_handlers(server, onBundleStart, onBundleEnd, this);
    // A null path and a null type spec match every message.
    lo_server_add_method(server, nullptr, nullptr, onMessage, this);
}

LibloDecoder::~LibloDecoder()
{
    lo_server_free(server);
}

std::vector<DecodedBundle> LibloDecoder::decode(const std::string& datagram)
{
    bundles.clear();
    decodingProblems = &problems;
    // Dispatch is given a mutable copy rather than the caller's const string.
    std::string copy = datagram;
    const int used = lo_server_dispatch_data(server, copy.data(), copy.size());
    decodingProblems = nullptr;
    // A return other than the full datagram length is recorded as a problem; the bundles found so
    // far are still returned.
    if (used != static_cast<int>(datagram.size()))
        problems.push_back("dispatch returned " + std::to_string(used));
    return bundles;
}

void LibloDecoder::onError(int number, const char* message, const char* where)
{
    if (decodingProblems)
        decodingProblems->push_back("liblo error " + std::to_string(number) + ": "
                                    + (message ? message : "") + " at "
                                    + (where ? where : ""));
}

int LibloDecoder::onBundleStart(lo_timetag time, void* self)
{
    auto* decoder = static_cast<LibloDecoder*>(self);
    DecodedBundle bundle;
    // Packs the seconds into the high 32 bits and the fraction into the low 32 bits; for example,
    // sec 1 with frac 0 gives 0x100000000.
    bundle.timeTag = (static_cast<uint64_t>(time.sec) << 32) | time.frac;
    decoder->bundles.push_back(bundle);
    return 0;
}

int LibloDecoder::onBundleEnd(void* self)
{
    auto* decoder = static_cast<LibloDecoder*>(self);
    if (decoder->bundles.empty())
        decoder->problems.push_back("bundle end without start");
    else
        decoder->bundles.back().closed = true;
    return 0;
}

int LibloDecoder::onMessage(const char* path, const char* types, lo_arg** argv, int argc,
                            lo_message, void* self)
{
    auto* decoder = static_cast<LibloDecoder*>(self);
    // A message must fall inside an open bundle: bare messages, and messages after the last bundle
    // end, are recorded as problems and dropped.
    if (decoder->bundles.empty() || decoder->bundles.back().closed) {
        decoder->problems.push_back(std::string("message outside a bundle: ") + path);
        return 0;
    }
    DecodedMessage message{path, types, {}};
    for (int i = 0; i < argc; ++i) {
        // Arguments lie 4-byte aligned in the packet, not as aligned as lo_arg.
        const char* raw = reinterpret_cast<const char*>(argv[i]);
        switch (types[i]) {
        case 's': message.args.emplace_back(std::string(raw)); break;
        case 'i': message.args.emplace_back(loaded<int32_t>(raw)); break;
        case 'f': message.args.emplace_back(loaded<float>(raw)); break;
        // An unexpected type adds no argument, so args can end up shorter than types.
        default: decoder->problems.push_back(std::string("unexpected type ") + types[i]);
        }
    }
    decoder->bundles.back().messages.push_back(message);
    return 0;
}
