// Link-time seams over fsync, rename and write (regular files only): while
// recording, each call is noted in order; a call can be made to fail.
#pragma once

#include <string>
#include <vector>

namespace io_seam {

// "write <inode>", "fsync <inode>", "rename <from> <to>".
std::vector<std::string> events();
void record(bool on);
// After `skip` calls that pass, the next `count` calls of `call` ("write",
// "fsync", "rename") fail with `error`.
void failNext(const std::string& call, int error, int count = 1, int skip = 0);
// While held, every pwrite waits until released (a slow chip).
void holdPwrite(bool hold);
// pwrite calls waiting in the hold now.
int pwritesHeld();
// Recording off, no failures pending, no events, pwrite released.
void reset();

} // namespace io_seam
