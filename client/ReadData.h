#pragma once

#include <cstdint>

// One pointer-data record, exchanged with the daemon byte for byte.
struct _PointerData {
    unsigned char header[8];
    union _pd {
        unsigned char touching;  // type 2
        unsigned char rawByte;   // type 8
        struct _networkdata {    // type 0x20000 from the daemon: one fragment
            uint64_t total;
            uint64_t index;
            uint64_t size;
            uint32_t value;
            unsigned char unused[4];
        } networkdata;
        uint32_t networkWord;    // type 0x20000 as delivered: one decoded word
        struct {                 // types 1 and 0x1000
            unsigned char beforePosition[16];
            uint64_t x;
            uint64_t y;
        };
        unsigned char bytes[88];
    } pd;
    uint8_t device;
    uint8_t contact;
    unsigned char unused[6];
    uint64_t type;
};
static_assert(sizeof(_PointerData) == 112, "a pointer-data record is 112 bytes on the wire");

// True while at least one data callback is registered.
bool AnyDataCallbacks();
