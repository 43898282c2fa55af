// The lab as its users run it: the built program in a fresh folder, one
// command after the other on the state it keeps there, its exit status,
// its lines for a person and its --json object for a script.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

namespace lab_program {

namespace fs = std::filesystem;
using nlohmann::json;

struct Outcome {
    int status;
    std::string out;  // stdout
    std::string err;  // stderr
};

class LabCommand : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              fmt::format("fsim-lab-{}-{}", ::testing::UnitTest::GetInstance()->current_test_info()->name(), getpid());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    Outcome run(const std::string& arguments) {
        const std::string command =
            fmt::format("cd '{}' && '{}' --seed 3 {} 2>stderr.txt", dir.string(), FSIM_LAB_PROGRAM, arguments);
        Outcome result{-1, {}, {}};
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) return result;
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) result.out.append(buffer, n);
        const int status = pclose(pipe);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.err = read(dir / "stderr.txt");
        return result;
    }
    // A command that must succeed with --json; its object.
    json runJson(const std::string& arguments) {
        const Outcome outcome = run(arguments + " --json");
        EXPECT_EQ(outcome.status, 0) << arguments << "\n" << outcome.out << outcome.err;
        try {
            json object = json::parse(outcome.out);
            EXPECT_EQ(object["status"], 0);
            return object;
        } catch (const json::exception& error) {
            ADD_FAILURE() << arguments << ": not one JSON object: " << error.what() << "\n" << outcome.out;
            return json::object();
        }
    }
    static std::string read(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path dir;
};

}  // namespace lab_program
