#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commit_log/reader_link.hpp"

namespace {

using qov_core::commit_log::merge::Handover;
using qov_core::commit_log::merge::MergingEnd;
using qov_core::commit_log::merge::ReaderLink;
using qov_core::commit_log::merge::ReadingEnd;
using Link = ReaderLink<int>;
using namespace std::chrono_literals;

// A reader as the merge runs one: it answers while the link has room and stops once the merging
// side has gone; dropping its end on return ends the link for the merging side.
struct Reader {
    int count = 0;
    int pause_every = 0;  // sleeps before every such answer when not 0
    std::atomic<int> answered{0};
    std::atomic<bool> released{false};  // its wait for room ended because the merging side went

    void run(ReadingEnd<int> end) {
        for (int i = 0; i < count; ++i) {
            if (!end->wait_room()) {
                released = true;
                return;
            }
            if (pause_every != 0 && i % pause_every == 0) std::this_thread::sleep_for(200us);
            if (end->answer(i) == Handover::Dropped) return;
            ++answered;
        }
    }
};

// Waits, for at most five seconds, until the condition holds.
template <class Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(CommitLogReaderLink, TheMergeTakesEveryAnswerInTheReadersOrderWhateverEitherSidesPace) {
    struct Case {
        const char* name;
        int reader_pause_every;  // a slow reader
        int merge_pause_every;   // a slow merge, so that the reader runs ahead
        std::size_t most;        // answers taken together; 0 takes them one by one
    };
    const Case cases[] = {
        {"slow reader", 7, 0, 0},        {"slow merge", 0, 50, 0},          {"both", 13, 97, 0},
        {"slow reader, together", 7, 0, 5}, {"slow merge, together", 0, 50, 64}, {"both, together", 13, 97, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto link = std::make_shared<Link>();
        MergingEnd<int> merging(link);
        Reader reader;
        reader.count = 1000;
        reader.pause_every = c.reader_pause_every;
        std::thread thread(&Reader::run, &reader, ReadingEnd<int>(link));
        std::vector<int> taken;
        std::size_t most_at_once = 0;
        for (std::size_t before = 0;; before = taken.size()) {
            if (c.most == 0) {
                std::optional<int> answer = merging->take();
                if (!answer) break;
                taken.push_back(*answer);
            } else if (!merging->take_some(taken, c.most)) {
                break;
            }
            EXPECT_GT(taken.size(), before) << "a take that gives nothing before the end";
            most_at_once = std::max(most_at_once, taken.size() - before);
            if (c.merge_pause_every != 0 && taken.size() / c.merge_pause_every != before / c.merge_pause_every) {
                std::this_thread::sleep_for(2ms);
            }
        }
        thread.join();
        std::vector<int> expected(1000);
        std::iota(expected.begin(), expected.end(), 0);
        EXPECT_EQ(taken, expected);
        EXPECT_LE(most_at_once, std::max<std::size_t>(c.most, 1));
        // A merge that pauses finds more than one answer waiting.
        if (c.most > 1 && c.merge_pause_every != 0) {
            EXPECT_GT(most_at_once, 1u);
        }
        // Taking after the end keeps giving the end.
        EXPECT_FALSE(merging->take().has_value());
        EXPECT_FALSE(merging->take_some(taken, 4));
        EXPECT_EQ(taken.size(), 1000u);
    }
}

// The reader holds one answer until the merge takes its first, and never more than its bound
// however long the merge leaves it alone: a log that stops early reads little more than it shows,
// and a long one holds bounded memory per repository.
TEST(CommitLogReaderLink, ReadingAheadStartsAtOneAnswerAndStaysWithinItsBound) {
    for (const std::size_t max_ahead : {Link::default_max_ahead, std::size_t{300}}) {
        SCOPED_TRACE(max_ahead);
        auto link = std::make_shared<Link>(true, max_ahead);
        MergingEnd<int> merging(link);
        Reader reader;
        reader.count = 4 * static_cast<int>(max_ahead);
        std::thread thread(&Reader::run, &reader, ReadingEnd<int>(link));

        ASSERT_TRUE(eventually([&] { return reader.answered >= 1; }));
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(reader.answered, 1);

        int taken = 0;
        int most_ahead = 0;
        bool ran_ahead = false;
        const int bound = static_cast<int>(max_ahead);
        while (std::optional<int> answer = merging->take()) {
            EXPECT_EQ(*answer, taken);
            ++taken;
            most_ahead = std::max(most_ahead, reader.answered - taken);
            // Once the window has grown, a pause of the merge finds the reader more than half a
            // window ahead: it is woken while it still has half a window to read.
            if (taken == bound + 10) {
                ran_ahead = eventually([&] { return reader.answered - taken > bound / 2; });
                std::this_thread::sleep_for(20ms);
                most_ahead = std::max(most_ahead, reader.answered - taken);
            }
        }
        thread.join();
        EXPECT_TRUE(ran_ahead) << "the reader did not read ahead of a pausing merge";
        EXPECT_LE(most_ahead, bound);
        EXPECT_EQ(taken, reader.count);
    }
}

// A link whose taking side takes everything lets the reader fill its whole bound at once.
TEST(CommitLogReaderLink, AFullStartReadsTheWholeBoundBeforeTheFirstTake) {
    constexpr std::size_t bound = 40;
    auto link = std::make_shared<Link>(true, bound, Link::Start::Full);
    MergingEnd<int> merging(link);
    Reader reader;
    reader.count = 100;
    std::thread thread(&Reader::run, &reader, ReadingEnd<int>(link));
    ASSERT_TRUE(eventually([&] { return reader.answered == static_cast<int>(bound); }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(reader.answered, static_cast<int>(bound));
    for (int i = 0; i < reader.count; ++i) EXPECT_EQ(merging->take(), i);
    EXPECT_FALSE(merging->take().has_value());
    thread.join();
}

// A link that takes everything from its first take on holds one answer until that take, so that a
// merge waiting for the first answer of many readers is not kept waiting by readers reading far
// ahead; after it the reader fills the whole bound at once.
TEST(CommitLogReaderLink, AFullAfterFirstStartHoldsOneAnswerUntilTheFirstTakeThenTheWholeBound) {
    constexpr int bound = 40;
    auto link = std::make_shared<Link>(true, bound, Link::Start::FullAfterFirst);
    MergingEnd<int> merging(link);
    Reader reader;
    reader.count = 100;
    std::thread thread(&Reader::run, &reader, ReadingEnd<int>(link));
    ASSERT_TRUE(eventually([&] { return reader.answered == 1; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(reader.answered, 1);
    EXPECT_EQ(merging->take(), 0);
    ASSERT_TRUE(eventually([&] { return reader.answered == 1 + bound; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(reader.answered, 1 + bound);
    for (int i = 1; i < reader.count; ++i) EXPECT_EQ(merging->take(), i);
    EXPECT_FALSE(merging->take().has_value());
    thread.join();
}

TEST(CommitLogReaderLink, AMergeThatGoesReleasesAReaderWaitingForRoom) {
    auto link = std::make_shared<Link>();
    MergingEnd<int> merging(link);
    Reader reader;
    reader.count = 1'000'000;
    std::thread thread(&Reader::run, &reader, ReadingEnd<int>(link));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(merging->take(), i);
    // The window after three takes is four answers: the reader fills it and waits.
    ASSERT_TRUE(eventually([&] { return reader.answered == 7; }));
    merging.close();
    thread.join();
    EXPECT_TRUE(reader.released);
    EXPECT_EQ(reader.answered, 7);
}

}  // namespace
