#pragma once

#include <deque>

// One outgoing frame: an 11-byte header followed by its payload, in one heap
// block allocated with new[]. Copies share the block; whoever holds the last
// copy frees it.
struct MessageStruct {
    char* data = nullptr;
    int length = 0;  // header plus payload bytes
    int flags = 0;   // the sender's flags, carried and never interpreted
};

// First-in first-out queue of outgoing frames. It has no lock of its own:
// every user holds theSyncSockMutex.
class LLMessageQueue {
public:
    LLMessageQueue() = default;
    LLMessageQueue(const LLMessageQueue&) = delete;
    LLMessageQueue& operator=(const LLMessageQueue&) = delete;
    virtual ~LLMessageQueue();

    void Enqueue(const MessageStruct& message);
    bool Dequeue(MessageStruct& message);
    int Size() const { return static_cast<int>(m_Messages.size()); }
    bool Empty() const { return m_Messages.empty(); }

private:
    std::deque<MessageStruct> m_Messages;
};
