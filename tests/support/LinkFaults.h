#pragma once

// Ways for the stand-in daemon to break the link in the middle of its data.

#include "Daemon.h"
#include "FrameCodec.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace linkfaults {

// A pointer-data frame of one record, cut off after its first half, then the
// connection ends (with an RST when `reset`).
inline bool dropMidFrame(kwvirpwu::Daemon& daemon, bool reset)
{
    kwvirpwu::Bytes payload{kwvirpwu::kPointerDataKind};
    const kwvirpwu::PointerRecord record = kwvirpwu::makePointerRecord(1, 0, 2, 0, 0, 0);
    payload.insert(payload.end(), record.begin(), record.end());
    const kwvirpwu::Bytes frame = kwvirpwu::encodeFrame(kwvirpwu::kData, 0xfffe, payload);
    const bool sent = daemon.sendBytes(kwvirpwu::Bytes(frame.begin(), frame.begin() + frame.size() / 2));
    if (reset)
        daemon.resetConnection();
    else
        daemon.dropConnection();
    return sent;
}

// A data frame header whose length no frame can have.
inline bool sendAbsurdLength(kwvirpwu::Daemon& daemon)
{
    kwvirpwu::Bytes header(11);
    header[0] = kwvirpwu::kData;
    kwvirpwu::storeLittleEndian(header.data() + 1, 0xfffd, 2);
    kwvirpwu::storeLittleEndian(header.data() + 3, ~std::uint64_t{0} >> 1, 8);
    return daemon.sendBytes(header);
}

// A frame of the header alone, which no frame from the daemon may be.
inline bool sendHeaderOnly(kwvirpwu::Daemon& daemon)
{
    return daemon.sendFrame(kwvirpwu::kKeepAlive, 0, {});
}

struct Fault {
    const char* name;
    std::function<bool(kwvirpwu::Daemon&)> inject;
};

// Every way above, and the connection's plain end and reset.
inline const std::vector<Fault>& all()
{
    static const std::vector<Fault> faults = {
        {"orderly end", [](kwvirpwu::Daemon& d) { d.dropConnection(); return true; }},
        {"reset", [](kwvirpwu::Daemon& d) { d.resetConnection(); return true; }},
        {"end in a frame", [](kwvirpwu::Daemon& d) { return dropMidFrame(d, false); }},
        {"reset in a frame", [](kwvirpwu::Daemon& d) { return dropMidFrame(d, true); }},
        {"absurd length", sendAbsurdLength},
        {"header only", sendHeaderOnly},
    };
    return faults;
}

}  // namespace linkfaults
