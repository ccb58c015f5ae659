#pragma once

#include <string>

// Moves the calling process, before it starts any thread, into a network and
// mount namespace of its own: loopback up, a fresh tmpfs over /opt with an
// empty /opt/kwvirplx, and /opt/runtime as XDG_RUNTIME_DIR. Ports and the
// settings folder are then the test's own. Throws when that is not possible
// (the tests run as root).
void enterPrivateNamespaces();

// Runs `body` as the first process of a new PID namespace with its own /proc,
// so that a search of /proc by process name finds only the test's processes;
// the calling process then ends with its exit status. The body's process dies
// with the caller's.
[[noreturn]] void runInPrivatePidNamespace(int (*body)(int argc, char** argv), int argc, char** argv);

// One more IPv4 address on the loopback device while it lives, as on a
// machine whose network comes up after a program has started. For a process
// in a network namespace of its own; throws when the address cannot be added.
class LoopbackAddress {
public:
    explicit LoopbackAddress(const std::string& address);
    ~LoopbackAddress();
    LoopbackAddress(const LoopbackAddress&) = delete;
    LoopbackAddress& operator=(const LoopbackAddress&) = delete;

private:
    std::string label;   // the address's alias of lo, "lo:N"
};
