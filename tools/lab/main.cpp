// The lab: plugs emulated controllers into a simulated machine and lets a
// person work with the package. For now it checks the machine itself.
#include <CLI/CLI.hpp>

#include <iostream>
#include <random>

#include "tools/lab/self_check.h"

int main(int argc, char** argv) {
    CLI::App app{"fsim-lab: a simulated machine for the flight-sim controller drivers"};
    std::uint64_t seed = std::random_device{}();
    app.add_option("--seed", seed, "seed of every random choice in the machine");
    std::filesystem::path state = "fsim-lab-state.json";
    app.add_option("--state", state, "file that keeps the machine's registry between runs (empty: none)");
    std::filesystem::path capture = "fsim-lab-capture.pcap";
    app.add_option("--capture", capture, "pcap file for the USB traffic of the check (empty: none)");
    CLI11_PARSE(app, argc, argv);
    return lab::runSelfCheck(std::cout, seed, state, capture) ? 0 : 1;
}
