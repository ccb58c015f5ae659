// A blocking loopback client that speaks the daemon link by hand, written apart from the
// daemon's own codec so that the tests check the bytes on the wire.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "LittleEndian.h"

namespace kwtest {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;
constexpr milliseconds kPatience{10000};

struct RawFrame {
    std::uint8_t type = 0;
    std::uint16_t id = 0;
    std::uint64_t length = 0;
    Bytes payload;
};

Bytes frameBytes(std::uint8_t type, std::uint16_t id, const Bytes& payload);
Bytes requestPayload(std::uint64_t code, std::uint64_t device, const Bytes& input, std::uint64_t outLength);
Bytes text(const std::string& characters);

class TestClient {
public:
    enum class End { StillOpen, Closed, Reset };

    explicit TestClient(std::uint16_t port);
    ~TestClient();
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    int connectError() const { return m_connectError; }  // 0 once connected, else errno

    void send(const Bytes& bytes);
    void sendFrame(std::uint8_t type, std::uint16_t id, const Bytes& payload = {});
    void sendRequest(std::uint16_t id, std::uint64_t code, std::uint64_t device, const Bytes& input,
                     std::uint64_t outLength);
    void announce();  // {0, 0, 5} "virp\0"
    // One request answered: its ack, then a reply frame whose payload begins with the byte 1;
    // the reply bytes after that byte, nullopt when the daemon answers otherwise.
    std::optional<Bytes> call(std::uint16_t id, std::uint64_t code, std::uint64_t device, const Bytes& input,
                              std::uint64_t outLength);

    std::optional<Bytes> readBytes(std::size_t count, milliseconds timeout = kPatience);
    // One frame; an ACK is header only, like the library reads it.
    std::optional<RawFrame> readFrame(milliseconds timeout = kPatience);
    // Reads until the daemon ends the connection; `discarded` counts the bytes read meanwhile.
    End waitForEnd(std::size_t& discarded, milliseconds timeout = kPatience);
    // Closes; with reset the daemon gets an RST.
    void close(bool reset = false);

private:
    int m_fd = -1;
    int m_connectError = 0;
};

}  // namespace kwtest
