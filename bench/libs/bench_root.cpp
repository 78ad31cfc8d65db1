/*
 * Makes a fresh directory with a tmp subdirectory, points CAMERA_ROOT at it and deletes the tree
 * on destruction, so the object must be constructed before code that reads the variable.
 */
#include "bench_root.h"

#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <sys/stat.h>

namespace {
int removeEntry(const char* path, const struct stat*, int, struct FTW*)
{
    return remove(path);
}
} // namespace

BenchRoot::BenchRoot()
{
    char name[] = "/tmp/lbXXXXXX";
    if (mkdtemp(name) == nullptr) {
        perror("mkdtemp");
        exit(1);
    }
    path_ = name;
    mkdir((path_ + "/tmp").c_str(), 0755);
    setenv("CAMERA_ROOT", path_.c_str(), 1);
}

BenchRoot::~BenchRoot()
{
    // FTW_DEPTH visits a directory after its contents, since remove needs it empty; FTW_PHYS keeps
    // the walk from following symbolic links out of the tree.
    nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}
