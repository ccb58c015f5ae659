#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The server side of one pipe pair "virppipe<n>" (replies) and
// "virppipe<n>_B" (requests), made as FIFOs in a folder. A thread reads each
// request and answers it as the test says.
class PipePeer {
public:
    struct Request {
        std::string header;  // the 24 bytes as sent
        uint64_t code;
        uint64_t inLength;
        uint64_t outCapacity;
        std::string input;
    };
    struct Reply {
        enum Action { Answer, Silent, HangUp } action = Answer;
        std::string bytes;
    };
    typedef std::function<Reply(const Request&)> Answerer;

    // Makes the FIFOs (unless they exist) and opens the peer's sides.
    PipePeer(const std::string& folder, int number, Answerer answer);
    ~PipePeer();
    PipePeer(const PipePeer&) = delete;
    PipePeer& operator=(const PipePeer&) = delete;

    // Stops answering and closes the peer's sides: the pair has no peer then.
    void Close();

    std::vector<Request> Requests();

    // The 24-byte reply prefix: two numbers the client drops, then length.
    static std::string Prefix(uint64_t length);

private:
    void Serve();
    bool ReadExactly(std::string& bytes, size_t length);
    bool WriteExactly(const std::string& bytes);
    bool Await(int fd, short events);

    Answerer answer_;
    int requestSide_ = -1;
    int replySide_ = -1;
    int stop_ = -1;
    std::mutex mutex_;
    std::vector<Request> requests_;
    std::thread thread_;
};
