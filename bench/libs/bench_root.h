// A private CAMERA_ROOT for one benchmark run, removed at exit.
#pragma once

#include <chrono>
#include <string>

class BenchRoot {
public:
    BenchRoot();
    ~BenchRoot();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
