#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tools/lab/self_check.h"

// The lab's self-check passes, the registry it saves carries over to the
// next run, and the USB traffic of the check lands in the capture file.
TEST(LabSelfCheck, PassesAndKeepsTheRegistryBetweenRuns) {
    auto state = std::filesystem::temp_directory_path() / "fsim-lab-self-check-test.json";
    std::filesystem::remove(state);
    std::ostringstream first, second;
    EXPECT_TRUE(lab::runSelfCheck(first, 11, state)) << first.str();
    EXPECT_TRUE(lab::runSelfCheck(second, 12, state)) << second.str();
    EXPECT_NE(second.str().find("self-check run 2"), std::string::npos) << second.str();
    std::filesystem::remove(state);

    auto capture = std::filesystem::temp_directory_path() / "fsim-lab-self-check-test.pcap";
    std::ostringstream third;
    EXPECT_TRUE(lab::runSelfCheck(third, 14, {}, capture)) << third.str();
    EXPECT_NE(third.str().find("records captured to"), std::string::npos) << third.str();
    EXPECT_GT(std::filesystem::file_size(capture), 24u);  // more than the pcap file header
    std::filesystem::remove(capture);
}

TEST(LabSelfCheck, AnUnreadableStateFileIsReportedNotFatal) {
    auto state = std::filesystem::temp_directory_path() / "fsim-lab-bad-state.json";
    {
        std::ofstream out(state);
        out << "{ not json";
    }
    std::ostringstream out;
    EXPECT_FALSE(lab::runSelfCheck(out, 13, state));
    EXPECT_NE(out.str().find("the saved registry cannot be read"), std::string::npos) << out.str();
    std::ifstream in(state);
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "{ not json");  // not overwritten
    std::filesystem::remove(state);
}
