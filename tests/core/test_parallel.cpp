// Parallel work on the global oneTBB pool: input order, per-item fault
// isolation, the pairing checks, the refusal in a fork()ed child and the
// isolation of a nested map.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include "core/parallel/parallel.hpp"

namespace {

using velmora::ModelError;
using velmora::Result;
namespace par = velmora::parallel;

const std::string kPanicText =
    "invalid input: internal panic in batch worker (isolated to this series)";

std::vector<int> iota_items(int n) {
    std::vector<int> items(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        items[static_cast<std::size_t>(i)] = i;
    }
    return items;
}

std::string refusal_text(pid_t child, pid_t parent) {
    return "invalid input: parallel API called in fork()ed child (pid " + std::to_string(child) +
           ") but the oneTBB thread pool belongs to parent pid " + std::to_string(parent) +
           "; running would deadlock. Use the 'spawn' multiprocessing context, or fork before the "
           "first parallel call.";
}

TEST(ParallelMap, KeepsInputOrderWhenTheFirstItemIsSlowest) {
    const auto items = iota_items(64);
    std::atomic<int> finished_before_first{0};
    std::atomic<bool> first_done{false};
    auto results = par::parallel_map<long>(items, [&](std::size_t i, int item) -> Result<long> {
        if (i == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            first_done = true;
        } else if (!first_done) {
            ++finished_before_first;
        }
        return static_cast<long>(item) * 7 + 1;
    });
    ASSERT_EQ(results.size(), items.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
        ASSERT_TRUE(results[i].ok()) << i;
        EXPECT_EQ(results[i].value(), static_cast<long>(i) * 7 + 1) << i;
    }
    // With more than one worker the later items overtake the slow first one,
    // which is what makes the order check meaningful.
    if (std::thread::hardware_concurrency() > 1) {
        EXPECT_GT(finished_before_first.load(), 0);
    }
}

TEST(ParallelMap, FaultsAndErrorsStayWithTheirItem) {
    const auto items = iota_items(40);
    auto results = par::parallel_map<int>(items, [](std::size_t i, int item) -> Result<int> {
        if (i == 3) {
            throw std::out_of_range("index check failed");
        }
        if (i == 17) {
            throw 42;  // not even a std::exception
        }
        if (i == 25) {
            return ModelError::data_error("bad item");
        }
        return item * 2;
    });
    ASSERT_EQ(results.size(), items.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (i == 3 || i == 17) {
            ASSERT_FALSE(results[i].ok()) << i;
            EXPECT_EQ(results[i].error().kind, ModelError::Kind::InvalidInput);
            EXPECT_EQ(results[i].error().message(), kPanicText);
        } else if (i == 25) {
            ASSERT_FALSE(results[i].ok());
            EXPECT_EQ(results[i].error().message(), "data error: bad item");
        } else {
            ASSERT_TRUE(results[i].ok()) << i;
            EXPECT_EQ(results[i].value(), static_cast<int>(i) * 2);
        }
    }
}

TEST(ParallelMap, EmptyInputGivesEmptyOutputAndRecordsThePid) {
    const std::vector<int> none;
    std::atomic<int> calls{0};
    auto results = par::run_batch<int>(none, {}, [&](std::size_t, int) -> Result<int> {
        ++calls;
        return 0;
    });
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(calls.load(), 0);
    EXPECT_EQ(par::recorded_pid(), ::getpid());
    EXPECT_FALSE(par::fork_guard().has_value());
}

struct LengthCase {
    std::vector<par::LengthCheck> checks;
    std::string expected;  // empty: the items run
};

class RunBatchLengths : public ::testing::TestWithParam<LengthCase> {};

TEST_P(RunBatchLengths, MismatchIsReportedPerItemWithoutRunningWorkers) {
    const auto& param = GetParam();
    const auto items = iota_items(3);
    std::atomic<int> calls{0};
    auto worker = [&](std::size_t, int item) -> Result<int> {
        ++calls;
        return item;
    };
    // run_batch takes an initializer_list; forward up to three checks.
    std::vector<Result<int>> results = [&] {
        const auto& c = param.checks;
        switch (c.size()) {
            case 1: return par::run_batch<int>(items, {c[0]}, worker);
            case 2: return par::run_batch<int>(items, {c[0], c[1]}, worker);
            case 3: return par::run_batch<int>(items, {c[0], c[1], c[2]}, worker);
            default: return par::run_batch<int>(items, {}, worker);
        }
    }();
    ASSERT_EQ(results.size(), 3u);
    if (param.expected.empty()) {
        EXPECT_EQ(calls.load(), 3);
        for (std::size_t i = 0; i < 3; ++i) {
            ASSERT_TRUE(results[i].ok());
            EXPECT_EQ(results[i].value(), static_cast<int>(i));
        }
        return;
    }
    EXPECT_EQ(calls.load(), 0);
    for (const auto& r : results) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, ModelError::Kind::InvalidInput);
        EXPECT_EQ(r.error().message(), param.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Checks, RunBatchLengths,
    ::testing::Values(
        LengthCase{{{"exog_list", 3}}, ""},
        LengthCase{{{"exog_list", 2}}, "invalid input: exog_list length (2) must match series length (3)"},
        LengthCase{{{"params_list", 4}, {"exog_list", 3}, {"future_exog_list", 3}},
                   "invalid input: params_list length (4) must match series length (3)"},
        LengthCase{{{"params_list", 3}, {"exog_list", 0}, {"future_exog_list", 1}},
                   "invalid input: exog_list length (0) must match series length (3)"},
        LengthCase{{{"params_list", 3}, {"exog_list", 3}, {"future_exog_list", 5}},
                   "invalid input: future_exog_list length (5) must match series length (3)"}));

// Both entries into the pool: the batch entry with its pairing checks, and
// parallel_map itself, which parallel sections inside the core call directly.
struct Entry {
    const char* name;
    std::vector<Result<int>> (*run)(const std::vector<int>& items, std::atomic<int>& calls);
};

std::vector<Result<int>> via_run_batch(const std::vector<int>& items, std::atomic<int>& calls) {
    return par::run_batch<int>(items, {}, [&](std::size_t, int x) -> Result<int> {
        ++calls;
        return x;
    });
}

std::vector<Result<int>> via_parallel_map(const std::vector<int>& items, std::atomic<int>& calls) {
    return par::parallel_map<int>(items, [&](std::size_t, int x) -> Result<int> {
        ++calls;
        return x;
    });
}

void PrintTo(const Entry& e, std::ostream* os) { *os << e.name; }

class ForkGuard : public ::testing::TestWithParam<Entry> {};

// After a parallel call in this process, a fork()ed child is refused item by
// item and never reaches the pool (whose threads it does not have).
TEST_P(ForkGuard, ChildOfAParentThatUsedThePoolIsRefused) {
    const auto items = iota_items(8);
    std::atomic<int> parent_calls{0};
    auto warmup = GetParam().run(items, parent_calls);
    ASSERT_TRUE(warmup[7].ok());
    ASSERT_EQ(parent_calls.load(), 8);
    const pid_t parent = ::getpid();

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::atomic<int> calls{0};
        auto results = GetParam().run(items, calls);
        bool ok = results.size() == items.size() && calls.load() == 0;
        const std::string expected = refusal_text(::getpid(), parent);
        for (const auto& r : results) {
            ok = ok && !r.ok() && r.error().kind == ModelError::Kind::InvalidInput &&
                 r.error().message() == expected;
        }
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent itself is unaffected.
    EXPECT_FALSE(par::fork_guard().has_value());
}

INSTANTIATE_TEST_SUITE_P(Entries, ForkGuard,
                         ::testing::Values(Entry{"run_batch", &via_run_batch},
                                           Entry{"parallel_map", &via_parallel_map}),
                         [](const ::testing::TestParamInfo<Entry>& i) { return std::string(i.param.name); });

// How many outer items the current thread is running, one inside the other.
thread_local int t_outer_items = 0;

// A parallel map inside an item of another (a multistart fit inside one
// series of a batch fit). A thread that waits for its inner map may help only
// with that map's tasks: were it to take up another outer item, that item
// would start on top of the waiting one, on the same stack and thread-local
// scratch, and the waiting item would finish only after it.
TEST(ParallelMap, NestedMapNeverStartsAnOuterItemOnAWaitingThread) {
    const auto outer = iota_items(32);
    const auto inner = iota_items(48);
    // More threads than this machine may have cores, so that idle threads
    // steal inner tasks and a thread whose own inner tasks are gone has to
    // wait for others, which is when it would look for unrelated work.
    const tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 8);
    tbb::task_arena arena(8);
    // Whether a waiting thread finds an outer task to take depends on timing;
    // a few rounds make the check reliable.
    for (int round = 0; round < 4; ++round) {
        std::atomic<int> stacked_outer_items{0};
        std::vector<Result<long>> results;
        arena.execute([&] {
            results = par::parallel_map<long>(outer, [&](std::size_t, int o) -> Result<long> {
                if (t_outer_items > 0) {
                    ++stacked_outer_items;
                }
                ++t_outer_items;
                auto parts = par::parallel_map<long>(inner, [&](std::size_t, int k) -> Result<long> {
                    std::this_thread::sleep_for(std::chrono::microseconds(50 * ((o + k) % 7)));
                    return static_cast<long>(o) * 1000 + k;
                });
                --t_outer_items;
                long total = 0;
                for (const auto& part : parts) {
                    if (!part.ok()) {
                        return part.error();
                    }
                    total += part.value();
                }
                return total;
            });
        });
        ASSERT_EQ(stacked_outer_items.load(), 0) << "round " << round;
        ASSERT_EQ(results.size(), outer.size());
        for (std::size_t i = 0; i < results.size(); ++i) {
            ASSERT_TRUE(results[i].ok()) << i;
            // sum over k < 48 of (1000 i + k) = 48000 i + 1128
            EXPECT_EQ(results[i].value(), 48000L * static_cast<long>(i) + 1128) << i;
        }
    }
}

// A process forked before any parallel call records its own pid and works.
// Run in a freshly executed copy of this binary, where nothing has recorded
// a pid yet.
TEST(ForkGuardDeathTest, ChildForkedBeforeTheFirstParallelCallWorks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const pid_t child = ::fork();
            if (child == 0) {
                const auto items = iota_items(16);
                auto results = par::run_batch<int>(
                    items, {}, [](std::size_t, int x) -> Result<int> { return x + 1; });
                bool ok = results.size() == items.size();
                for (std::size_t i = 0; i < results.size(); ++i) {
                    ok = ok && results[i].ok() && results[i].value() == static_cast<int>(i) + 1;
                }
                ok = ok && par::recorded_pid() == ::getpid();
                ::_exit(ok ? 0 : 1);
            }
            int status = 0;
            ::waitpid(child, &status, 0);
            std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
