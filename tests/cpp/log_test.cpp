#include "log/log.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <set>
#include <string>
#include <span>
#include <thread>
#include <vector>

#include <array>

#include "log/bytes.hpp"
#include "log/line_limiter.hpp"
#include "support/log_capture.hpp"

namespace orvia {
namespace {

TEST(Log, FormatsOnlyWhenASinkWantsTheLevel) {
    testing::LogCapture capture(log::Level::Info);
    log::info("orvia_sdk::proto::msg_parser", "value {} and {}", 7, "x");
    log::debug("orvia_sdk::proto::msg_parser", "hidden {}", 1);
    EXPECT_FALSE(log::enabled(log::Level::Debug, "orvia_sdk::proto::msg_parser"));
    EXPECT_TRUE(log::enabled(log::Level::Error, "any::target"));
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Info);
    EXPECT_EQ(records[0].target, "orvia_sdk::proto::msg_parser");
    EXPECT_EQ(records[0].message, "value 7 and x");
}

TEST(Log, NoSinkMeansNothingIsEnabled) {
    EXPECT_FALSE(log::enabled(log::Level::Error, "orvia_sdk::x"));
}

TEST(Log, WritingWhileSinksComeAndGoUsesALiveSinkList) {
    // One thread logs while another adds and removes sinks: every write must iterate a sink list
    // that stays alive until it is done, never one that a replacement has just freed.
    testing::LogCapture keep(log::Level::Info);
    std::atomic<bool> done{false};
    std::atomic<int> written{0};
    std::thread writer([&] {
        while (!done.load()) {
            log::info("orvia_sdk::test", "x");
            ++written;
        }
    });
    // However late the writer starts, sinks keep coming and going until it has written.
    for (int i = 0; i < 2000 || written.load() < 100; ++i) {
        testing::LogCapture passing(log::Level::Info);
    }
    done = true;
    writer.join();
    EXPECT_FALSE(keep.records().empty());
}

TEST(Log, AHoldKeepsThisThreadsRecordsUntilTheOutermostHoldEnds) {
    testing::LogCapture capture(log::Level::Info);
    std::vector<std::string> seen_inside;
    {
        log::HoldBack outer;
        log::info("orvia_sdk::a", "first");
        {
            log::HoldBack inner;
            log::warn("orvia_sdk::b", "second");
        }
        // Another thread's records are not held.
        std::thread([] { log::info("orvia_sdk::c", "other thread"); }).join();
        for (const auto& r : capture.records())
            seen_inside.push_back(r.message);
    }
    log::info("orvia_sdk::a", "after");
    EXPECT_EQ(seen_inside, std::vector<std::string>{"other thread"});
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[1].message, "first");
    EXPECT_EQ(records[1].level, log::Level::Info);
    EXPECT_EQ(records[2].message, "second");
    EXPECT_EQ(records[2].level, log::Level::Warn);
    EXPECT_EQ(records[2].target, "orvia_sdk::b");
    EXPECT_EQ(records[3].message, "after");
}

TEST(LogBytes, RendersBracketedLists) {
    const std::array<std::uint8_t, 3> bytes{0x0A, 0xFF, 0x00};
    EXPECT_EQ(log::hex_list_upper(bytes), "[0A, FF, 00]");
    EXPECT_EQ(log::hex_list_lower(bytes), "[0a, ff, 00]");
    EXPECT_EQ(log::decimal_list(bytes), "[10, 255, 0]");
    EXPECT_EQ(log::hex_list_upper({}), "[]");
}

TEST(LogBytes, LongStringsShowTheirFirst64BytesAndTheirLength) {
    std::vector<std::uint8_t> bytes(1000);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i);
    std::string first64 = "[00";
    for (int i = 1; i < 64; ++i)
        first64 += fmt::format(", {:02X}", i);
    EXPECT_EQ(log::hex_list_upper(bytes), first64 + ", ...] (1000 bytes)");
    EXPECT_TRUE(log::decimal_list(std::span(bytes).first(65)).ends_with(", 62, 63, ...] (65 bytes)"));
    EXPECT_EQ(log::hex_list_lower(std::span(bytes).first(64)).back(), ']');  // 64: all shown
    EXPECT_EQ(log::hex_list_lower(std::span(bytes).first(64)).size(), 64 * 4u);
}

TEST(LogBytes, ShownBytesBoundWhatIsRendered) {
    const std::array<std::uint8_t, 4> bytes{0x56, 0x4C, 0x08, 0x05};
    struct Case {
        std::size_t shown;
        std::string upper, lower, decimal;
    };
    const Case cases[] = {
        {0, "[...] (4 bytes)", "[...] (4 bytes)", "[...] (4 bytes)"},
        {2, "[56, 4C, ...] (4 bytes)", "[56, 4c, ...] (4 bytes)", "[86, 76, ...] (4 bytes)"},
        {4, "[56, 4C, 08, 05]", "[56, 4c, 08, 05]", "[86, 76, 8, 5]"},
        {11, "[56, 4C, 08, 05]", "[56, 4c, 08, 05]", "[86, 76, 8, 5]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(log::hex_list_upper(bytes, c.shown), c.upper);
        EXPECT_EQ(log::hex_list_lower(bytes, c.shown), c.lower);
        EXPECT_EQ(log::decimal_list(bytes, c.shown), c.decimal);
    }
    EXPECT_EQ(log::decimal_list({}, 0), "[]");
}

// A clock the test moves by hand.
struct FakeClock {
    std::chrono::steady_clock::time_point now{};
    log::LineLimiter::Clock function() {
        return [this] { return now; };
    }
};

constexpr std::string_view kLimited = "orvia_sdk::test::limited";

// Writes one line of `kind` through `limiter` if it admits it.
void complain(log::LineLimiter& limiter, std::string_view kind, log::Level level = log::Level::Error) {
    if (limiter.admit(level, kLimited, kind)) log::log(level, kLimited, "{} line", kind);
}

TEST(LineLimiter, AFewLinesPerKindAndSecondThenTheirCount) {
    FakeClock clock;
    log::LineLimiter limiter(clock.function());
    testing::LogCapture capture;
    for (int i = 0; i < 100; ++i)
        complain(limiter, "crc");
    complain(limiter, "garbage", log::Level::Warn);  // the first of a kind always shows
    const std::vector<std::string> five(5, "crc line");
    EXPECT_EQ(capture.messages(log::Level::Error), five);
    EXPECT_EQ(capture.messages(log::Level::Warn), (std::vector<std::string>{"garbage line"}));

    // Within the window nothing more; once it is over, the count comes before the next line.
    clock.now += std::chrono::milliseconds(999);
    complain(limiter, "crc");
    clock.now += std::chrono::milliseconds(1);
    capture.clear();
    complain(limiter, "crc");
    complain(limiter, "garbage", log::Level::Warn);
    EXPECT_EQ(capture.messages(log::Level::Error),
              (std::vector<std::string>{"Suppressed 96 similar lines within one second: crc",
                                        "crc line"}));
    // A kind that held nothing back reports nothing.
    EXPECT_EQ(capture.messages(log::Level::Warn), (std::vector<std::string>{"garbage line"}));
}

TEST(LineLimiter, FlushReportsOnlyWindowsThatAreOver) {
    FakeClock clock;
    log::LineLimiter limiter(clock.function());
    testing::LogCapture capture;
    for (int i = 0; i < 7; ++i)
        complain(limiter, "a");
    clock.now += std::chrono::milliseconds(600);
    for (int i = 0; i < 8; ++i)
        complain(limiter, "b", log::Level::Warn);
    capture.clear();

    clock.now += std::chrono::milliseconds(400);
    limiter.flush();
    EXPECT_EQ(capture.messages(log::Level::Error),
              (std::vector<std::string>{"Suppressed 2 similar lines within one second: a"}));
    EXPECT_TRUE(capture.messages(log::Level::Warn).empty());
    clock.now += std::chrono::milliseconds(600);
    limiter.flush();
    limiter.flush();
    EXPECT_EQ(capture.messages(log::Level::Warn),
              (std::vector<std::string>{"Suppressed 3 similar lines within one second: b"}));
    EXPECT_EQ(capture.records().size(), 2u);
}

// A limiter that goes away (or is flushed whole) writes what it holds back at once, whether or
// not its window is over, and each count is written once: by the limiter that held the lines back.
TEST(LineLimiter, WhatIsHeldBackIsCountedOnceWhenTheLimiterGoesAway) {
    FakeClock clock;
    const std::string eight_a = "Suppressed 3 similar lines within one second: a";
    testing::LogCapture capture;
    auto burst = [&](log::LineLimiter& limiter, int lines) {
        for (int i = 0; i < lines; ++i)
            complain(limiter, "a");
    };
    auto summaries = [&] {
        std::vector<std::string> out;
        for (const auto& m : capture.messages(log::Level::Error))
            if (m.starts_with("Suppressed")) out.push_back(m);
        return out;
    };
    const struct {
        const char* what;
        std::function<void()> run;
        std::vector<std::string> expected;
    } cases[] = {
        {"dropped within the window",
         [&] {
             log::LineLimiter limiter(clock.function());
             burst(limiter, 8);
         },
         {eight_a}},
        {"nothing held back",
         [&] {
             log::LineLimiter limiter(clock.function());
             burst(limiter, 5);
         },
         {}},
        {"flushed whole within the window: later lines of the window are counted anew",
         [&] {
             log::LineLimiter limiter(clock.function());
             burst(limiter, 8);
             limiter.flush_all();
             EXPECT_EQ(summaries(), std::vector<std::string>{eight_a});
             limiter.flush_all();
             burst(limiter, 1);
         },
         {eight_a, "Suppressed 1 similar lines within one second: a"}},
        {"counted already before the next line",
         [&] {
             log::LineLimiter limiter(clock.function());
             burst(limiter, 8);
             clock.now += std::chrono::seconds(1);
             burst(limiter, 1);
         },
         {eight_a}},
        {"copied: the copy starts without the original's count, and keeps its window",
         [&] {
             log::LineLimiter original(clock.function());
             burst(original, 8);
             log::LineLimiter copy(original);
             burst(copy, 2);
             log::LineLimiter assigned(clock.function());
             assigned = original;
         },
         {"Suppressed 2 similar lines within one second: a", eight_a}},
        {"moved: the count goes along",
         [&] {
             log::LineLimiter original(clock.function());
             burst(original, 8);
             log::LineLimiter moved(std::move(original));
             log::LineLimiter assigned(clock.function());
             assigned = std::move(moved);
         },
         {eight_a}},
        {"moved onto a limiter that holds a count of its own",
         [&] {
             log::LineLimiter first(clock.function());
             burst(first, 8);
             log::LineLimiter second(clock.function());
             burst(second, 6);
             first = std::move(second);
             EXPECT_EQ(capture.messages(log::Level::Error).back(), eight_a);
         },
         {eight_a, "Suppressed 1 similar lines within one second: a"}},
    };
    for (const auto& c : cases) {
        capture.clear();
        c.run();
        EXPECT_EQ(summaries(), c.expected) << c.what;
    }
}

TEST(LineLimiter, LinesNoSinkWantsAreNeitherShownNorCounted) {
    FakeClock clock;
    log::LineLimiter limiter(clock.function());
    {
        testing::LogCapture capture(log::Level::Error);
        for (int i = 0; i < 20; ++i)
            complain(limiter, "quiet", log::Level::Warn);
        EXPECT_TRUE(capture.records().empty());
    }
    testing::LogCapture capture;
    complain(limiter, "quiet", log::Level::Warn);
    clock.now += std::chrono::seconds(5);
    limiter.flush();
    EXPECT_EQ(capture.messages(log::Level::Warn), (std::vector<std::string>{"quiet line"}));
}

// Code that logs on a stream's behalf takes the limiter of the scope in force on its thread: the
// innermost one, the outer one again once the inner scope ends, and none outside any scope.
TEST(LineLimiter, AdmitHereUsesTheInnermostScopeOfItsThread) {
    FakeClock clock;
    log::LineLimiter outer(clock.function());
    log::LineLimiter inner(clock.function());
    testing::LogCapture capture;
    auto lines = [&](int count) {
        capture.clear();
        for (int i = 0; i < count; ++i) {
            if (log::admit_here(log::Level::Error, kLimited, "row")) log::error(kLimited, "row");
        }
        return capture.messages(log::Level::Error).size();
    };
    EXPECT_EQ(lines(8), 8u);
    {
        log::LimitHere limited(outer);
        EXPECT_EQ(lines(3), 3u);
        {
            log::LimitHere nested(inner);
            EXPECT_EQ(lines(8), 5u);
            std::size_t elsewhere = 0;
            std::thread([&] { elsewhere = lines(8); }).join();
            EXPECT_EQ(elsewhere, 8u);
        }
        EXPECT_EQ(lines(8), 2u);  // the outer limiter's window goes on
    }
    EXPECT_EQ(lines(8), 8u);
    capture.clear();
    outer.flush_all();
    inner.flush_all();
    EXPECT_EQ(capture.messages(log::Level::Error),
              (std::vector<std::string>{"Suppressed 6 similar lines within one second: row",
                                        "Suppressed 3 similar lines within one second: row"}));
}

// A sink that admits lines of new kinds through the limiter whose count it is writing (a Python
// handler that calls back into the code that logs, on the same thread): the limiter must be in a
// consistent state while it writes, whether the count comes before a line or from a flush.
TEST(LineLimiter, ACountItWritesMayBringItsOwnerBackIn) {
    FakeClock clock;
    log::LineLimiter limiter(clock.function());
    struct ReEntering : log::Sink {
        log::LineLimiter* limiter = nullptr;
        std::vector<std::string> messages;
        int kinds = 0;
        bool enabled(log::Level, std::string_view) const override { return true; }
        void write(const log::Record& record) override {
            messages.emplace_back(record.message);
            if (!record.message.starts_with("Suppressed")) return;
            static constexpr std::string_view kNew[] = {"n0", "n1", "n2", "n3", "n4", "n5",
                                                        "n6", "n7", "n8", "n9", "n10", "n11",
                                                        "n12", "n13", "n14", "n15"};
            for (int i = 0; i < 8; ++i)  // enough new kinds to move the limiter's storage
                limiter->admit(log::Level::Error, kLimited, kNew[kinds++ % 16]);
        }
    };
    auto sink = std::make_shared<ReEntering>();
    sink->limiter = &limiter;
    log::add_sink(sink);
    for (int i = 0; i < 8; ++i)
        complain(limiter, "a");
    for (int i = 0; i < 7; ++i)
        complain(limiter, "b");
    clock.now += std::chrono::seconds(1);
    complain(limiter, "a");  // the count of "a" comes before the line
    complain(limiter, "b");
    for (int i = 0; i < 6; ++i)
        complain(limiter, "a");
    limiter.flush_all();
    log::remove_sink(sink.get());
    const auto counts = [&] {
        std::vector<std::string> out;
        for (const auto& m : sink->messages)
            if (m.starts_with("Suppressed")) out.push_back(m);
        return out;
    }();
    EXPECT_EQ(counts, (std::vector<std::string>{
                          "Suppressed 3 similar lines within one second: a",
                          "Suppressed 2 similar lines within one second: b",
                          "Suppressed 2 similar lines within one second: a",
                      }));
}

// The process ending writes what every live limiter holds back, whoever owns it, open window or
// not; each count is written once, and what a limiter holds afterwards is its own to write.
TEST(LineLimiter, TheEndOfTheProcessWritesWhatEveryLimiterHolds) {
    FakeClock clock;
    testing::LogCapture capture;
    auto counts = [&] {
        std::vector<std::string> out;
        for (const auto& m : capture.messages(log::Level::Error))
            if (m.starts_with("Suppressed")) out.push_back(m);
        return out;
    };
    {
        log::LineLimiter parser(clock.function());
        log::LineLimiter worker(clock.function());
        std::thread([&] {
            for (int i = 0; i < 8; ++i)
                complain(worker, "row");
        }).join();
        for (int i = 0; i < 12; ++i)
            complain(parser, "crc");
        log::LineLimiter::flush_all_limiters();
        const auto written = counts();
        EXPECT_EQ(std::set<std::string>(written.begin(), written.end()),
                  (std::set<std::string>{"Suppressed 7 similar lines within one second: crc",
                                         "Suppressed 3 similar lines within one second: row"}));
        capture.clear();
        log::LineLimiter::flush_all_limiters();
        complain(parser, "crc");  // the window is still full
    }
    EXPECT_EQ(counts(),
              (std::vector<std::string>{"Suppressed 1 similar lines within one second: crc"}));
}

// Runs `body` in a process forked from this one, which ends (`_exit`) with the code `body`
// returns: that code, or -1 when the child did not end within half a minute (a hang) or crashed.
int in_forked_child(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(body());
    if (child < 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::set<std::string> written_counts(const testing::LogCapture& capture) {
    std::set<std::string> out;
    for (const auto& m : capture.messages(log::Level::Error))
        if (m.starts_with("Suppressed")) out.insert(m);
    return out;
}

// The counts a process holds at a fork are its own to write: a child writes none of them, neither
// when a limiter it inherited goes nor at its end, and writes what it holds back itself.
TEST(LineLimiter, AForkedChildWritesItsOwnCountsNeverItsParents) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot follow the locks a forked child remakes";
#endif
    FakeClock clock;
    testing::LogCapture capture;
    log::LineLimiter kept(clock.function());
    auto dropped = std::make_unique<log::LineLimiter>(clock.function());
    for (int i = 0; i < 8; ++i) {
        complain(kept, "crc");
        complain(*dropped, "row");
    }
    capture.clear();
    const int child = in_forked_child([&] {
        dropped.reset();
        if (!written_counts(capture).empty()) return 1;
        log::LineLimiter::flush_all_limiters();
        if (!written_counts(capture).empty()) return 2;
        log::LineLimiter fresh(clock.function());
        for (int i = 0; i < 7; ++i) {
            complain(fresh, "new");
            complain(kept, "crc");  // its window is still full
        }
        log::LineLimiter::flush_all_limiters();
        const std::set<std::string> own{"Suppressed 2 similar lines within one second: new",
                                        "Suppressed 7 similar lines within one second: crc"};
        return written_counts(capture) == own ? 0 : 3;
    });
    EXPECT_EQ(child, 0);
    EXPECT_TRUE(written_counts(capture).empty());
    log::LineLimiter::flush_all_limiters();
    EXPECT_EQ(written_counts(capture),
              (std::set<std::string>{"Suppressed 3 similar lines within one second: crc",
                                     "Suppressed 3 similar lines within one second: row"}));
}

// Forks while another thread holds lines back: each child finds every limiter free (it copies the
// busy one and writes what all hold), and the parent's count goes on whole.
TEST(LineLimiter, AForkWhileAnotherThreadHoldsLinesBackLeavesTheChildFree) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not support a fork while other threads run";
#endif
    FakeClock clock;
    testing::LogCapture capture;
    log::LineLimiter busy(clock.function());
    std::atomic<bool> done{false};
    std::atomic<long> held{0};
    std::thread owner([&] {
        while (!done) {
            if (!busy.admit(log::Level::Error, kLimited, "row")) ++held;
        }
    });
    while (held == 0)
        std::this_thread::yield();
    int child = 0;
    for (int fork = 0; fork < 20 && child == 0; ++fork) {
        child = in_forked_child([&] {
            log::LineLimiter copy(busy);
            log::LineLimiter::flush_all_limiters();
            return 0;
        });
    }
    done = true;
    owner.join();
    EXPECT_EQ(child, 0);
    capture.clear();
    busy.flush_all();
    EXPECT_EQ(written_counts(capture),
              (std::set<std::string>{
                  fmt::format("Suppressed {} similar lines within one second: row", held.load())}));
}

// A count written at the end may end a stream, and with it a limiter (a handler that calls back
// into the module), or start one: the end writes with no lock held, and the limiter that goes
// writes nothing twice.
TEST(LineLimiter, ACountWrittenAtTheEndMayEndOrStartALimiter) {
    FakeClock clock;
    struct Owning : log::Sink {
        std::unique_ptr<log::LineLimiter> first, second, started;
        FakeClock* clock = nullptr;
        std::vector<std::string> counts;
        bool enabled(log::Level, std::string_view) const override { return true; }
        void write(const log::Record& record) override {
            if (!record.message.starts_with("Suppressed")) return;
            counts.emplace_back(record.message);
            first.reset();
            second.reset();
            started = std::make_unique<log::LineLimiter>(clock->function());
        }
    };
    auto sink = std::make_shared<Owning>();
    sink->clock = &clock;
    sink->first = std::make_unique<log::LineLimiter>(clock.function());
    sink->second = std::make_unique<log::LineLimiter>(clock.function());
    log::add_sink(sink);
    for (int i = 0; i < 7; ++i) {
        complain(*sink->first, "a");
        complain(*sink->second, "b");
    }
    log::LineLimiter::flush_all_limiters();
    log::remove_sink(sink.get());
    EXPECT_EQ(std::set<std::string>(sink->counts.begin(), sink->counts.end()),
              (std::set<std::string>{"Suppressed 2 similar lines within one second: a",
                                     "Suppressed 2 similar lines within one second: b"}));
    EXPECT_EQ(sink->counts.size(), 2u);
}

// Owners log, and limiters come and go, on their threads while the end writes what they hold,
// again and again, and once more while the owners' last limiters still hold lines back: every
// line is shown or counted, none twice.
TEST(LineLimiter, LinesLoggedWhileTheEndWritesAreAllAccountedFor) {
    constexpr int kOwners = 4;
    constexpr int kLines = 3000;
    struct Tally : log::Sink {
        std::atomic<long> shown{0};
        std::atomic<long> counted{0};
        bool enabled(log::Level, std::string_view target) const override {
            return target == kLimited;
        }
        void write(const log::Record& record) override {
            constexpr std::string_view kCount = "Suppressed ";
            if (record.message.starts_with(kCount)) {
                counted += std::stol(std::string(record.message.substr(kCount.size())));
            } else {
                ++shown;
            }
        }
    };
    auto tally = std::make_shared<Tally>();
    log::add_sink(tally);
    std::atomic<bool> done{false};
    std::thread ender([&] {
        while (!done) {
            log::LineLimiter::flush_all_limiters();
            std::this_thread::yield();
        }
    });
    constexpr int kLate = 10;  // lines of each owner's last window once the ender has stopped
    std::latch looped(kOwners);
    std::latch quiet(1);
    std::latch logged(kOwners);
    std::latch ended(1);
    std::vector<std::thread> owners;
    for (int o = 0; o < kOwners; ++o) {
        owners.emplace_back([&] {
            auto limiter = std::make_unique<log::LineLimiter>();
            for (int i = 0; i < kLines; ++i) {
                if (i % 1000 == 499) {  // moved on: the count goes along
                    auto moved = std::make_unique<log::LineLimiter>(std::move(*limiter));
                    limiter = std::move(moved);
                } else if (i % 1000 == 799) {  // dropped: it writes what it holds
                    limiter = std::make_unique<log::LineLimiter>();
                }
                complain(*limiter, "row");
                if (i % 7 == 0) limiter->flush();
            }
            looped.count_down();
            quiet.wait();
            for (int i = 0; i < kLate; ++i)
                complain(*limiter, "row");
            logged.count_down();
            ended.wait();  // the last limiter lives on until the end has written its count
        });
    }
    looped.wait();
    done = true;
    ender.join();
    quiet.count_down();
    logged.wait();
    const long before = tally->counted;
    log::LineLimiter::flush_all_limiters();
    const long at_end = tally->counted - before;
    ended.count_down();
    for (auto& owner : owners)
        owner.join();
    log::remove_sink(tally.get());
    EXPECT_EQ(tally->shown + tally->counted, kOwners * (kLines + kLate));
    EXPECT_GE(at_end, kOwners * kLate);
    EXPECT_LT(tally->shown, kOwners * kLines);
}

}  // namespace
}  // namespace orvia
