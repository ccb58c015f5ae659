#pragma once

#include <chrono>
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
    // Answer writes the bytes, then `filler` bytes 'f'; Trickle writes the
    // bytes, then one byte a pace until the peer is closed.
    struct Reply {
        enum Action { Answer, Silent, HangUp, Trickle } action = Answer;
        std::string bytes;
        std::chrono::milliseconds pace{0};
        uint64_t filler = 0;
    };
    typedef std::function<Reply(const Request&)> Answerer;

    // Makes the FIFOs (unless they exist) and opens the peer's sides. With a
    // read pace the peer waits that long after each chunk of a request that
    // it reads.
    PipePeer(const std::string& folder, int number, Answerer answer,
             std::chrono::milliseconds readPace = std::chrono::milliseconds(0));
    ~PipePeer();
    PipePeer(const PipePeer&) = delete;
    PipePeer& operator=(const PipePeer&) = delete;

    // Stops answering and closes the peer's sides: the pair has no peer then.
    void Close();

    // The requests read whole so far, and the number whose header has come.
    std::vector<Request> Requests();
    size_t Started();

    // The 24-byte reply prefix: two numbers the client drops, then length.
    static std::string Prefix(uint64_t length);

private:
    void Serve();
    bool ReadExactly(std::string& bytes, size_t length);
    bool WriteExactly(const std::string& bytes);
    bool WriteFiller(uint64_t length);
    bool Await(int fd, short events);
    // Waits for the pace; true when the peer is told to stop meanwhile.
    bool StoppedDuring(std::chrono::milliseconds pace);

    Answerer answer_;
    std::chrono::milliseconds readPace_;
    int requestSide_ = -1;
    int replySide_ = -1;
    int stop_ = -1;
    std::mutex mutex_;
    std::vector<Request> requests_;
    size_t started_ = 0;
    std::thread thread_;
};
