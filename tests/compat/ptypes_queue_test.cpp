/*
 * Posts messages to pt::jobqueue and pt::msgqueue and checks their order, waiting, closing and
 * ownership. A message taken with getmessage belongs to the caller, who deletes it, while the
 * queue deletes those it refuses or still holds when destroyed. Counted makes these deletions
 * visible through a shared counter, and Recorder notes which ids reach its handler.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "pasync.h"

namespace {

// The counter is held by reference and lowered in the destructor. Tests declare it before the
// queue, so that it still exists when the queue's destructor deletes leftover messages.
class Counted : public pt::message {
public:
    Counted(int id, int producer, int seq, std::atomic<int>& live)
        : pt::message(id),
          producer(producer),
          seq(seq),
          live(live)
    {
        ++live;
    }
    ~Counted() override { --live; }
    int producer;
    int seq;
    std::atomic<int>& live;
};

class Recorder : public pt::msgqueue {
public:
    explicit Recorder(int limit = pt::DEF_QUEUE_LIMIT)
        : pt::msgqueue(limit)
    {
    }
    std::vector<int> ids;
    int defaults = 0;

protected:
    void msghandler(pt::message& msg) override
    {
        // Ids from 100 up go to defhandler and are only counted, so they do not appear in ids.
        if (msg.id >= 100) {
            defhandler(msg);
            ++defaults;
            return;
        }
        ids.push_back(msg.id);
    }
};

} // namespace

TEST(JobQueue, FifoAndTimeouts)
{
    pt::jobqueue q(10);
    EXPECT_EQ(q.get_limit(), 10);
    EXPECT_EQ(q.getmessage(0), nullptr);
    EXPECT_EQ(q.getmessage(5), nullptr);
    for (int i = 1; i <= 3; ++i)
        EXPECT_TRUE(q.post(i));
    EXPECT_EQ(q.get_count(), 3);
    EXPECT_TRUE(q.posturgent(new pt::message(9)));
    // The urgent message overtakes the three already waiting, which keep their own order.
    for (int expected : {9, 1, 2, 3}) {
        pt::message* m = q.getmessage(0);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->id, expected);
        delete m;
    }
}

TEST(JobQueue, ManyProducersOneConsumerBlocksAtLimit)
{
    std::atomic<int> live{0};
    const int producers = 6;
    const int each = 500;
    pt::jobqueue q(8);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&, p] {
            // With room for 8 and 3000 messages to pass, producers have to wait inside post until
            // the consumer makes space.
            for (int i = 0; i < each; ++i)
                ASSERT_TRUE(q.post(new Counted(1, p, i, live)));
        });
    std::vector<int> next(producers, 0);
    int received = 0;
    int maxSeen = 0;
    while (received < producers * each) {
        maxSeen = std::max(maxSeen, q.get_count());
        pt::message* m = q.getmessage(-1);
        ASSERT_NE(m, nullptr);
        Counted* c = static_cast<Counted*>(m);
        // Messages of different producers may interleave freely, so the expected number is kept
        // separately for each one.
        EXPECT_EQ(c->seq, next[c->producer]); // each producer's order is kept
        next[c->producer] = c->seq + 1;
        delete m;
        ++received;
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_LE(maxSeen, 8);
    EXPECT_EQ(live.load(), 0);
}

TEST(JobQueue, CloseWakesWaitingProducersAndRefusesMore)
{
    std::atomic<int> live{0};
    pt::jobqueue q(1);
    ASSERT_TRUE(q.post(new Counted(1, 0, 0, live)));
    std::atomic<int> refused{0};
    // The queue is already full. Whether this post starts waiting before close() or runs after it,
    // it must return false.
    std::thread blocked([&] {
        if (!q.post(new Counted(2, 0, 1, live)))
            ++refused;
    });
    // The producer can only finish once the queue is closed.
    q.close();
    blocked.join();
    EXPECT_EQ(refused.load(), 1);
    EXPECT_TRUE(q.isclosed());
    EXPECT_FALSE(q.post(3));
    EXPECT_EQ(live.load(), 1);         // the refused message was deleted, the queued one stays
    pt::message* m = q.getmessage(-1); // closed: does not wait
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->id, 1);
    delete m;
    EXPECT_EQ(q.getmessage(-1), nullptr);
}

TEST(JobQueue, LeftoverMessagesAreDeletedWithTheQueue)
{
    std::atomic<int> live{0};
    {
        pt::jobqueue q(10);
        for (int i = 0; i < 5; ++i)
            q.post(new Counted(1, 0, i, live));
        EXPECT_EQ(live.load(), 5);
    }
    EXPECT_EQ(live.load(), 0);
}

TEST(MsgQueue, ProcessMsgsHandlesAllAndDefaults)
{
    Recorder r;
    for (int id : {1, 2, 100, 3})
        r.post(id);
    r.processmsgs();
    EXPECT_EQ(r.ids, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(r.defaults, 1);
    EXPECT_EQ(r.get_count(), 0);
    r.processmsgs(); // empty: returns at once
    EXPECT_FALSE(r.processone(0));
    r.post(4);
    EXPECT_TRUE(r.processone(0));
    EXPECT_EQ(r.ids.back(), 4);
}

TEST(MsgQueue, RunEndsOnQuitMessage)
{
    Recorder r;
    // run() returns on MSG_QUIT, which is posted last, so both earlier ids are handled first.
    // Reading ids after the join keeps the two threads from touching it together.
    std::thread consumer([&] { r.run(); });
    r.post(1);
    r.post(2);
    r.post(pt::msgqueue::MSG_QUIT);
    consumer.join();
    EXPECT_EQ(r.ids, (std::vector<int>{1, 2}));
}

TEST(Sleep, ZeroReturns)
{
    pt::psleep(0);
}
