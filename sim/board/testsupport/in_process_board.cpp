/*
 * Writes the nodes and firmware file as empty placeholders, overrides three of the caller's
 * options and hands the board over only once it has started; a board that fails is destroyed here.
 */
#include "in_process_board.h"

namespace sim {

std::unique_ptr<Board> start_in_process_board(const vqe_testing::TestRoot& root, ScriptedFirmware& firmware,
                                              std::string* error, BoardOptions options)
{
    root.writeFile("dev/sda", "");
    root.writeFile("dev/sdb", "");
    root.writeFile("lib/firmware/lumivant-firmware.elf", "");
    options.root = root.path();
    options.sda_size = 0;
    options.in_process = firmware.hooks();
    auto board = std::make_unique<Board>(options);
    if (board->start(error) != 0)
        return nullptr;
    return board;
}

} // namespace sim
