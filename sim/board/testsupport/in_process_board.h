// The camera root that tests of the recorder program run against: its two
// disk nodes and a firmware file, served by the simulated board with a
// scripted end playing the firmware in-process, and no disk images.
#pragma once

#include "board.h"
#include "libs_test_support.h"
#include "scripted_firmware.h"

#include <memory>
#include <string>

namespace sim {

// Options other than the root, the firmware end and the disk images are the
// caller's. Null, with `error` set, when the board does not start.
std::unique_ptr<Board> start_in_process_board(const vqe_testing::TestRoot& root, ScriptedFirmware& firmware,
                                              std::string* error, BoardOptions options = {});

} // namespace sim
