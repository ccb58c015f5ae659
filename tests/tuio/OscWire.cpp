/*
 * Builds, byte by byte, the OSC packets a TUIO server is expected to send: big-endian integers and
 * floats, NUL-padded strings, messages made of an address, type tags and arguments, and bundles of
 * size-prefixed messages. The cursor and object helpers compose message() from these pieces and
 * bundle() wraps their results. timeTagOf() reads the eight tag bytes back out of a received
 * datagram, so an expected bundle can reuse the real time tag.
 */
#include "OscWire.h"

#include <cstring>

namespace oscwire {

namespace {

std::string bigEndian(uint32_t value)
{
    // Writes the most significant byte first, so 0x01020304 gives the bytes 01 02 03 04.
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
    return bytes;
}

std::string message(const std::string& address, const std::string& tags,
                    const std::string& arguments)
{
    return string(address) + string("," + tags) + arguments;
}

} // namespace

std::string int32(int32_t value)
{
    // The cast keeps the two's-complement bits, so -1 becomes ff ff ff ff.
    return bigEndian(static_cast<uint32_t>(value));
}

std::string float32(float value)
{
    uint32_t bits;
    // Copies the float's bit pattern into an integer without converting its value.
    std::memcpy(&bits, &value, sizeof bits);
    return bigEndian(bits);
}

std::string string(const std::string& text)
{
    std::string padded = text;
    // Always appends at least one NUL: "alive" (5 bytes) gets 3 to make 8, and "fseq" (4) gets a
    // full 4, also making 8.
    padded.append(4 - text.size() % 4, '\0');
    return padded;
}

std::string bundle(uint64_t timeTag, const std::vector<std::string>& messages)
{
    std::string bytes = string("#bundle");
    bytes += bigEndian(static_cast<uint32_t>(timeTag >> 32));
    bytes += bigEndian(static_cast<uint32_t>(timeTag));
    for (const std::string& m : messages)
        bytes += int32(static_cast<int32_t>(m.size())) + m;
    return bytes;
}

uint64_t timeTagOf(const std::string& datagram)
{
    uint64_t tag = 0;
    // Reads bytes 8 to 15 big-endian, the eight bytes after "#bundle\0"; a datagram shorter than
    // 16 bytes yields only the bytes present.
    for (size_t i = 8; i < 16 && i < datagram.size(); ++i)
        tag = (tag << 8) | static_cast<unsigned char>(datagram[i]);
    return tag;
}

std::string cursorAlive(const std::vector<int32_t>& sessionIds)
{
    std::string arguments = string("alive");
    for (int32_t id : sessionIds)
        arguments += int32(id);
    return message("/tuio/2Dcur", "s" + std::string(sessionIds.size(), 'i'), arguments);
}

std::string cursorSet(int32_t sessionId, float x, float y, float xSpeed, float ySpeed,
                      float accel)
{
    return message("/tuio/2Dcur", "sifffff",
                   string("set") + int32(sessionId) + float32(x) + float32(y)
                       + float32(xSpeed) + float32(ySpeed) + float32(accel));
}

std::string cursorFseq(int32_t fseq)
{
    return message("/tuio/2Dcur", "si", string("fseq") + int32(fseq));
}

std::string objectAlive()
{
    return message("/tuio/2Dobj", "s", string("alive"));
}

std::string objectFseq(int32_t fseq)
{
    return message("/tuio/2Dobj", "si", string("fseq") + int32(fseq));
}

} // namespace oscwire
