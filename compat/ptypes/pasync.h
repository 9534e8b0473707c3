#pragma once
// Message queues and sleeping in the ptypes form: a bounded FIFO of messages that several threads
// post to and one thread consumes.

#include <condition_variable>
#include <deque>
#include <mutex>

#include "ptypes.h"

namespace pt {

const int DEF_QUEUE_LIMIT = 5000;

// Sleeps the calling thread.
void psleep(uint milliseconds);

class message {
public:
    int id;
    pintptr param;
    pintptr result;

    explicit message(int id, pintptr param = 0);
    virtual ~message();

    message(const message&) = delete;
    message& operator=(const message&) = delete;
};

// Thread-safe FIFO: many producers, one consumer. post() waits while the queue holds its
// limit; once close() has been called it takes nothing more and never waits again.
// Messages left in the queue are deleted with it.
class jobqueue {
public:
    explicit jobqueue(int limit = DEF_QUEUE_LIMIT);
    virtual ~jobqueue();

    jobqueue(const jobqueue&) = delete;
    jobqueue& operator=(const jobqueue&) = delete;

    // Takes ownership of msg in every case. Returns true when it was queued; false when the
    // queue is closed (also while waiting for room), in which case msg has been deleted.
    bool post(message* msg);
    bool post(int id, pintptr param = 0);
    // Like post(), but puts the message at the front.
    bool posturgent(message* msg);

    // The oldest message, or null when none arrived within timeout milliseconds
    // (-1 waits until one arrives or the queue is closed and empty; 0 does not wait).
    // The caller owns the returned message.
    message* getmessage(int timeout = -1);

    // Refuses further messages and wakes every waiting producer and consumer.
    // Messages already queued stay and can still be taken.
    void close();
    bool isclosed() const;

    int get_count() const;
    int get_limit() const { return limit; }

protected:
    bool enqueue(message* msg, bool urgent);

private:
    const int limit;
    mutable std::mutex lock;
    std::condition_variable notempty;
    std::condition_variable notfull;
    std::deque<message*> items;
    bool closed = false;
};

// A job queue with a handler: the consumer thread calls processmsgs() (or processone(), or run())
// and each message is handed to msghandler(), then deleted.
class msgqueue : public jobqueue {
public:
    explicit msgqueue(int limit = DEF_QUEUE_LIMIT);
    ~msgqueue() override;

    // Handles every message queued now and those posted while handling; returns when empty.
    void processmsgs();
    // Waits for one message (timeout as getmessage) and handles it; false when none came.
    bool processone(int timeout = -1);
    // Handles messages until a message with id MSG_QUIT arrives or the queue is closed and empty.
    void run();

    static const int MSG_QUIT = -1;

protected:
    // Called for every message; the default passes it to defhandler().
    virtual void msghandler(message& msg);
    // What happens to messages nobody handles: nothing (the message is deleted afterwards).
    void defhandler(message& msg);

private:
    bool quitflag = false;
    void handle(message* msg);
};

} // namespace pt
