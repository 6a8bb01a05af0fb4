#pragma once

// Runs the built rtcsync as a process against the preloaded simulated
// controllers and clock chip, in a folder of its own.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

class SimChip {
public:
    SimChip();
    ~SimChip();
    SimChip(const SimChip&) = delete;
    SimChip& operator=(const SimChip&) = delete;

    // The /dev/i2c-N nodes the tool will find (initially just i2c-0).
    void SetControllers(const std::vector<int>& buses) const;
    // Another entry in the simulated /dev, named as given.
    void AddDevEntry(const std::string& name) const;
    // Lines for the simulator's config file, replacing earlier ones.
    void Configure(const std::string& lines) const;
    // The chip's register file from register 0x00 on; the rest is zero.
    void SetRegisters(const std::vector<std::uint8_t>& image) const;
    std::array<std::uint8_t, 256> Registers() const;
    // What the tool did on the simulated bus, one call a line.
    std::string Log() const;
    void ClearLog() const;

    struct Result {
        int status; // exit status, or 128 + signal
        std::string out;
        std::string err;
    };
    // Runs rtcsync with args after the program path; env adds "NAME=value"
    // entries (TZ defaults to UTC).
    // stdoutPath, if given, receives standard output instead of a file of ours.
    Result Run(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
               const char* stdoutPath = nullptr) const;

    // The same, with the chip simulated by i2csim-run from outside the process.
    Result RunUnderRunner(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) const;

    const std::string& Dir() const { return dir_; }

private:
    Result Spawn(std::vector<std::string> words, const std::vector<std::string>& env, const char* stdoutPath) const;
    std::string dir_;
};
