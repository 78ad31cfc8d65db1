/*
 * Builds a throwaway camera root for a bench, points the process at it through CAMERA_ROOT and the
 * log file, and later deletes the whole tree. The root is made first because the environment, log
 * and folders all derive from its path.
 */
#include "videobuf_root.h"

#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <vector>

#include "utilities.h"
#include "vqe_common/logger.h"

namespace {

int remove_entry(const char* path, const struct stat*, int, struct FTW*)
{
    return remove(path);
}

}  // namespace

std::string make_videobuf_root(const char* name_template)
{
    // mkdtemp rewrites the X's in place, so it needs a writable copy; the + 1 brings the
    // terminating null along.
    std::vector<char> tmpl(name_template, name_template + std::char_traits<char>::length(name_template) + 1);
    if (!mkdtemp(tmpl.data())) {
        perror("mkdtemp");
        return {};
    }
    const std::string root = tmpl.data();
    setenv("CAMERA_ROOT", root.c_str(), 1);
    const std::string log = root + "/bench.log";
    vqe_common::openLogFile(log.c_str());
    vqe_common::setLogLevel(vqe_common::LOG_LEVEL_WARN);
    setup_storage_dirs();
    mkdirhier((root + "/tmp/display").c_str(), 0755);
    mkdirhier((root + "/dev").c_str(), 0755);
    return root;
}

void remove_videobuf_root(const std::string& root)
{
    // FTW_DEPTH visits a directory after its contents, since remove fails on one that is not
    // empty; FTW_PHYS keeps the walk from following symbolic links out of the root.
    nftw(root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

wire::vbuf_config bench_vbuf_config(uint32_t framesize)
{
    wire::vbuf_config conf;
    conf.vformat = 7;
    conf.framesize = framesize;
    conf.record_fps = 50;
    conf.playback_fps = 25;
    conf.record_bufs = 1;
    conf.record_frames = 1000;
    return conf;
}
