// The order of a write pass's steps, on a scripted pass over blocks that all
// differ: the echo checks around each scan, a wrong echo restarting the pass
// at its block for one retry whichever check found it, the last run's echoes
// checked before the pass ends, and a failing step ending it.
#include "kx7bulk/update/write_pass.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "kx7bulk/update/write_echo_check.h"

namespace {

using kx7bulk::BLOCK_RUN;
using kx7bulk::kEchoesGood;

// A payload of `blocks` one-byte blocks that all differ, scanned one block
// a run; the echo checks answer from a script (good once it is used up).
class ScriptedPass final : public kx7bulk::WritePassSteps {
public:
    ScriptedPass(ULONG blocks, std::deque<ULONG> echoes, ULONG retryBudget = 3)
        : blocks_(blocks), echoes_(std::move(echoes)), budget_(retryBudget) {}

    ULONG checkEchoes() override {
        ULONG answer = kEchoesGood;
        if (!echoes_.empty()) {
            answer = echoes_.front();
            echoes_.pop_front();
        }
        steps.push_back(answer == kEchoesGood ? "echoes" : "wrong echo " + std::to_string(answer));
        return answer;
    }
    NTSTATUS restartAt(ULONG dataAddress) override {
        ++retries;
        steps.push_back("restart " + std::to_string(dataAddress));
        if (retries > budget_) return STATUS_UNSUCCESSFUL;
        position_ = dataAddress;
        return STATUS_SUCCESS;
    }
    bool atEnd() const override { return position_ >= blocks_; }
    NTSTATUS scanNextRun(BLOCK_RUN* run) override {
        *run = {position_, position_, 1};
        steps.push_back("scan " + std::to_string(position_));
        ++position_;
        return STATUS_SUCCESS;
    }
    NTSTATUS sendRun(const BLOCK_RUN& run) override {
        steps.push_back("send " + std::to_string(run.startAddress));
        return STATUS_SUCCESS;
    }

    std::vector<std::string> steps;
    ULONG retries = 0;

private:
    ULONG blocks_;
    std::deque<ULONG> echoes_;
    ULONG budget_;
    ULONG position_ = 0;
};

using Steps = std::vector<std::string>;

TEST(WritePass, EveryRunIsSentBetweenTwoEchoChecksAndTheLastRunsEchoesAreChecked) {
    ScriptedPass pass(2, {});
    EXPECT_EQ(kx7bulk::RunWritePass(pass), STATUS_SUCCESS);
    EXPECT_EQ(pass.steps,
              (Steps{"echoes", "scan 0", "echoes", "send 0", "echoes", "scan 1", "echoes", "send 1", "echoes"}));
    EXPECT_EQ(pass.retries, 0u);
}

TEST(WritePass, AWrongEchoCostsOneRetryAndTheScanGoesOnFromItsBlock) {
    struct Case {
        const char* what;
        std::deque<ULONG> echoes;
        Steps steps;
    };
    const Case cases[] = {
        {"found before a scan",
         {kEchoesGood, kEchoesGood, 0},
         {"echoes", "scan 0", "echoes", "send 0", "wrong echo 0", "restart 0", "scan 0", "echoes", "send 0",
          "echoes", "scan 1", "echoes", "send 1", "echoes"}},
        // The check just made is not made again before the next scan.
        {"found right after a scan",
         {kEchoesGood, kEchoesGood, kEchoesGood, 0},
         {"echoes", "scan 0", "echoes", "send 0", "echoes", "scan 1", "wrong echo 0", "restart 0", "scan 0",
          "echoes", "send 0", "echoes", "scan 1", "echoes", "send 1", "echoes"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedPass pass(2, c.echoes);
        EXPECT_EQ(kx7bulk::RunWritePass(pass), STATUS_SUCCESS);
        EXPECT_EQ(pass.steps, c.steps);
        EXPECT_EQ(pass.retries, 1u);
    }
}

TEST(WritePass, ARestartBeyondTheBudgetEndsThePassWithNothingMoreSent) {
    // Every check after the first finds the first block's echo wrong.
    ScriptedPass pass(1, {kEchoesGood, 0, 0, 0}, 2);
    EXPECT_EQ(kx7bulk::RunWritePass(pass), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(pass.retries, 3u);
    EXPECT_EQ(pass.steps, (Steps{"echoes", "scan 0", "wrong echo 0", "restart 0", "scan 0", "wrong echo 0",
                                 "restart 0", "scan 0", "wrong echo 0", "restart 0"}));
}

}  // namespace
