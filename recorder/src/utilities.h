// Small helpers shared by the recorder's modules: trimming, directory
// hierarchies, the two storage directories, robust read/write loops, command
// output capture and the display page files that panelmon shows.
#pragma once

#include <cstddef>
#include <sys/types.h>

// Storage directories on the persistent partition, set once at start by
// setup_storage_dirs; they hold real paths (under CAMERA_ROOT when set).
constexpr size_t STORAGE_DIR_SIZE = 4096;
extern char persistent_dir[STORAGE_DIR_SIZE]; // config files kept across product changes
extern char product_dir[STORAGE_DIR_SIZE];    // buffer metadata and the other config files

// Numbered display pages in use.
enum display_id : unsigned {
    DISPLAY_ID_LENS = 20,
    DISPLAY_ID_GENLOCK = 30,
    DISPLAY_ID_RECORD = 40,
    DISPLAY_ID_PLAYBACK = 41,
};

// A period in milliseconds that a test may set in the environment variable
// `name`, honoured only under a simulated root (a real camera has none):
// 1..max, else `current` is kept (a malformed value is logged).
long rooted_setting_ms(const char* name, long current, long max);

// Flushes the directory `dir`, which makes a rename or a deletion in it
// durable: 0, or the errno of the open or fsync that failed.
int fsync_directory(const char* dir);

// Skips leading whitespace by advancing *text and cuts trailing whitespace
// in place.
void trim(char** text);

// Creates every missing directory of `path` (relative: below the working
// directory) with `mode`. 0, or negative on failure (-EEXIST when a
// component is no directory).
int mkdirhier(const char* path, mode_t mode);

// Forms persistent_dir and product_dir from the product file and creates
// them; failures are only logged.
void setup_storage_dirs();

// Reads or writes exactly n bytes, retrying EINTR and EAGAIN. The count
// (short only at end of file, or when a write returns 0), or -1.
ssize_t safe_read(int fd, void* buffer, size_t n);
ssize_t safe_write(int fd, const void* buffer, size_t n);

// Runs `command` through the shell and collects its standard output into
// the zeroed buffer. Output that does not fit ends with "\n...\n". 0, or -1
// when the shell cannot be started; the exit status is not examined.
// Commands are built from fixed text and rooted paths only.
int read_command_output(const char* command, char* buffer, size_t size);

// Writes numbered page `id & 0xff` ("NNN.txt"); an empty text deletes it.
// 0; -EINVAL for a null text; -ENOENT when the display directory is missing
// or the page cannot be created; -EIO when writing fails; else the rename's
// result (-1 with errno).
int display_status(unsigned id, const char* text);

// The page writer behind display_status, for pages with other names.
// display_dir_open opens the display directory without following a symbolic
// link and reports it missing otherwise (-ENOENT); the caller closes it.
// display_page_write works relative to that descriptor: an empty text
// removes `final_name`, any other text is written to `tmp_name` (created
// afresh, never through a link) and renamed to `final_name`.
int display_dir_open();
int display_page_write(int dir_fd, const char* final_name, const char* tmp_name, const char* text);
