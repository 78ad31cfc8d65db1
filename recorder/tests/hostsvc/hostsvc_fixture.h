// A link context on a socket pair with the scripted firmware end, run by the
// real mainloop, under a private root with the storage directories made.
#pragma once

#include "io_seam.h"
#include "link_test_support.h"

#include "libs_test_support.h"
#include "scripted_firmware.h"
#include "utilities.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace hostsvc_testing {

class HostServiceTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // One request, the mainloop until its answer is back.
    sim::LinkMessage exchange(uint16_t id, const std::vector<uint8_t>& payload = {});
    // Sends the message as it is (header included) and returns its answer.
    sim::LinkMessage exchangeRaw(const std::vector<uint8_t>& message);

    // A new mainloop (exit flags gather over the runs of one).
    void freshLoop();

    // The storage directories, relative to the root.
    std::string productFile(const std::string& name) const;
    std::string persistentFile(const std::string& name) const;

    vqe_testing::TestRoot root_;
    vqe_testing::LogCapture log_{root_};
    sim::ScriptedFirmware firmware_;
    lumivant_priv* priv_ = nullptr;
};

// Little-endian helpers.
void putU16(std::vector<uint8_t>& out, uint16_t v);
void putU32(std::vector<uint8_t>& out, uint32_t v);
uint32_t getU32(const std::vector<uint8_t>& bytes, size_t at);
uint16_t getU16(const std::vector<uint8_t>& bytes, size_t at);

} // namespace hostsvc_testing
