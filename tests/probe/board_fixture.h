// The emulated board as the probe tool meets it: fluidiser-sim serving the chip image on --jtag,
// with its control connection, and Debian's openocd with the project's configuration, both on
// free loopback ports and stopped with the object, or with the test process however it ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "process.h"

namespace probe_board {

// A file in the test's temporary folder.
std::string temp(const std::string &name);

// Powered up with the selector on blower mode, FCV start closed: the machine goes to
// FSC_BLOWER_MODE and stays there, as after every restart.
extern const char *const powered_up_scenario;

// The symbol's address, from the image's symbol table (arm-none-eabi-nm), not its DWARF.
std::uint32_t symbol(const std::string &name);

class EmulatedBoard {
public:
    // `name` keeps its files apart; `extra` goes to fluidiser-sim before the scenario.
    EmulatedBoard(const std::string &name, const std::string &scenario,
                  const std::vector<std::string> &extra = {});

    std::uint16_t tcl_port() const { return openocd_->tcl_port(); }
    std::uint16_t control_port() const { return control_port_; }
    debug_test::OpenOcd &openocd() { return *openocd_; }
    debug_test::ChildProcess &sim() { return *sim_; }
    std::string sim_output() const { return debug_test::read_file(sim_output_); }
    // A fresh OpenOCD after the last one was stopped: the board outlives it.
    void restart_openocd();

    // The record's bytes as OpenOCD's mdb prints them: a path that shares nothing with the
    // probe's reading of the image.
    std::vector<std::uint8_t> record();
    std::uint32_t word(std::uint32_t address);
    std::uint32_t record_word(std::size_t offset);
    std::uint32_t record_byte(std::size_t offset);
    // Waits for `done`, for at most `refreshes` of the firmware's record refreshes, counted on
    // its heartbeat counter (the board's pace is not the wall clock's); a bound of a minute of
    // wall time besides.
    bool within_refreshes(unsigned refreshes, const std::function<bool()> &done);

    // One line on the control connection, after the run's token; its reply (the token's, when
    // that was refused).
    std::string control(const std::string &line);
    // Where the run keeps its control token: where fluidiser-probe --board-control finds it.
    const std::string &token_file() const { return token_file_; }

private:
    std::string name_;
    std::string sim_output_;
    std::unique_ptr<debug_test::ChildProcess> sim_;
    std::uint16_t jtag_port_ = 0;
    std::uint16_t control_port_ = 0;
    std::string token_file_;
    std::unique_ptr<debug_test::OpenOcd> openocd_;
    int openocds_ = 0;
    std::uint32_t app_state_ = 0;
    std::uint32_t heartbeat_ = 0;
};

struct ProbeRun {
    int status = -1;
    std::string output;  // stdout and stderr
};

// fluidiser-probe's command line against the board's OpenOCD.
std::vector<std::string> probe_argv(std::uint16_t tcl_port, const std::vector<std::string> &args,
                                    const std::string &elf = PROBE_ELF);
// fluidiser-probe against the board's OpenOCD, with timeouts that allow for the board's pace.
ProbeRun run_probe(std::uint16_t tcl_port, const std::vector<std::string> &args,
                   const std::string &elf = PROBE_ELF);
// The same, started in the background; stopped with the object.
std::unique_ptr<debug_test::ChildProcess> start_probe(std::uint16_t tcl_port, const std::vector<std::string> &args,
                                                      const std::string &output, const std::string &elf = PROBE_ELF);

// A copy of the image with one byte of its code changed: its names are all still right.
std::string image_with_other_code();

std::vector<std::string> csv_rows(const std::string &text);

}  // namespace probe_board
