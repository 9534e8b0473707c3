/*
 * Passes heap-allocated messages between threads through a bounded deque guarded by one mutex.
 * Producers wait on notfull and the consumer on notempty; closing wakes both sides. Ownership
 * moves into the queue on posting and out again with getmessage(), and msgqueue deletes each
 * message once its handler is done.
 */
#include "pasync.h"

#include <cerrno>
#include <ctime>

namespace pt {

void psleep(uint milliseconds)
{
    timespec wanted{time_t(milliseconds / 1000), long(milliseconds % 1000) * 1000000L};
    timespec left{};
    // A signal ends nanosleep early with the remainder in left, so sleeping resumes for that part
    // only.
    while (nanosleep(&wanted, &left) != 0 && errno == EINTR)
        wanted = left;
}

message::message(int id_, pintptr param_)
    : id(id_),
      param(param_),
      result(0)
{
}

message::~message() = default;

jobqueue::jobqueue(int limit_)
    : limit(limit_ > 0 ? limit_ : 1)
{
}

jobqueue::~jobqueue()
{
    // Swapped out under the lock but deleted after it is released, so no message destructor runs
    // while the mutex is held.
    std::deque<message*> left;
    {
        std::lock_guard<std::mutex> guard(lock);
        left.swap(items);
        closed = true;
    }
    notfull.notify_all();
    notempty.notify_all();
    for (message* msg : left)
        delete msg;
}

bool jobqueue::enqueue(message* msg, bool urgent)
{
    if (!msg)
        return false;
    {
        std::unique_lock<std::mutex> guard(lock);
        notfull.wait(guard, [this] { return closed || int(items.size()) < limit; });
        if (!closed) {
            if (urgent)
                items.push_front(msg);
            else
                items.push_back(msg);
            // Null now means the queue owns the message; a pointer still set below means it was
            // closed and the message must be deleted here.
            msg = nullptr;
        }
    }
    if (msg) {
        delete msg;
        return false;
    }
    notempty.notify_one();
    return true;
}

bool jobqueue::post(message* msg)
{
    return enqueue(msg, false);
}

bool jobqueue::post(int id, pintptr param)
{
    return enqueue(new message(id, param), false);
}

bool jobqueue::posturgent(message* msg)
{
    return enqueue(msg, true);
}

message* jobqueue::getmessage(int timeout)
{
    message* msg = nullptr;
    {
        std::unique_lock<std::mutex> guard(lock);
        auto ready = [this] { return closed || !items.empty(); };
        if (timeout < 0)
            notempty.wait(guard, ready);
        else if (timeout > 0)
            notempty.wait_for(guard, std::chrono::milliseconds(timeout), ready);
        // Empty here means the timeout passed or the queue is closed. A closed queue that still
        // holds messages keeps handing them out.
        if (items.empty())
            return nullptr;
        msg = items.front();
        items.pop_front();
    }
    notfull.notify_one();
    return msg;
}

void jobqueue::close()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        closed = true;
    }
    notfull.notify_all();
    notempty.notify_all();
}

bool jobqueue::isclosed() const
{
    std::lock_guard<std::mutex> guard(lock);
    return closed;
}

int jobqueue::get_count() const
{
    std::lock_guard<std::mutex> guard(lock);
    return int(items.size());
}

msgqueue::msgqueue(int limit_)
    : jobqueue(limit_)
{
}

msgqueue::~msgqueue() = default;

void msgqueue::handle(message* msg)
{
    // Deletes the message on scope exit, so it is freed even when msghandler() throws.
    struct Deleter {
        message* m;
        ~Deleter() { delete m; }
    } owner{msg};
    if (msg->id == MSG_QUIT)
        quitflag = true;
    else
        msghandler(*msg);
}

void msgqueue::processmsgs()
{
    while (message* msg = getmessage(0))
        handle(msg);
}

bool msgqueue::processone(int timeout)
{
    message* msg = getmessage(timeout);
    if (!msg)
        return false;
    handle(msg);
    return true;
}

void msgqueue::run()
{
    // Cleared on entry, so a quit message handled earlier by processmsgs() or processone() does
    // not end this loop.
    quitflag = false;
    while (!quitflag) {
        message* msg = getmessage(-1);
        if (!msg)
            break; // closed and empty
        handle(msg);
    }
}

void msgqueue::msghandler(message& msg)
{
    defhandler(msg);
}

void msgqueue::defhandler(message& msg) { }

} // namespace pt
