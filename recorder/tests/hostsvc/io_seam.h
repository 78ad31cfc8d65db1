// Link-time seams over fsync, rename and write (regular files only): while
// recording, each call is noted in order; a call can be made to fail.
#pragma once

#include <string>
#include <vector>

namespace io_seam {

// "write <inode>", "fsync <inode>", "rename <from> <to>".
std::vector<std::string> events();
void record(bool on);
// The next `count` calls of `call` ("write", "fsync", "rename") fail with `error`.
void failNext(const std::string& call, int error, int count = 1);
// Recording off, no failures pending, no events.
void reset();

} // namespace io_seam
