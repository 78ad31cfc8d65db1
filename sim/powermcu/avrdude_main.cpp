// Stand-in for avrdude flashing the power microcontroller model through its
// boot loader. Installed as usr/bin/avrdude under a camera root; records its
// arguments in root/sim/avrdude.log (one line per run, arguments separated
// by blanks). Switch words in root/sim/powermcu/avrdude.switches:
//   halfway   half the image is written, then it fails with status 1
//   exit=N    ends with status N before writing
//   signal=N  is killed by signal N before writing
//   delay=MS  takes this long before it writes (a slow programmer)
#include "powermcu.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace {

std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

} // namespace

int main(int argc, char** argv)
{
    const char* root_env = getenv("CAMERA_ROOT");
    if (root_env == nullptr || root_env[0] != '/') {
        fprintf(stderr, "avrdude stand-in: CAMERA_ROOT is not set\n");
        return 1;
    }
    const std::string root = root_env;
    {
        std::ofstream log(root + "/sim/avrdude.log", std::ios::app);
        for (int i = 1; i < argc; ++i)
            log << (i > 1 ? " " : "") << argv[i];
        log << "\n";
    }

    std::string port, image_arg;
    for (int i = 1; i + 1 < argc; ++i) {
        if (strcmp(argv[i], "-P") == 0)
            port = argv[i + 1];
        else if (strcmp(argv[i], "-U") == 0)
            image_arg = argv[i + 1];
    }

    std::istringstream words(readFile(root + "/sim/powermcu/avrdude.switches"));
    bool halfway = false;
    for (std::string word; words >> word;) {
        if (word == "halfway")
            halfway = true;
        else if (word.compare(0, 6, "delay=") == 0)
            usleep(static_cast<useconds_t>(atoi(word.c_str() + 6)) * 1000);
        else if (word.compare(0, 5, "exit=") == 0)
            return atoi(word.c_str() + 5);
        else if (word.compare(0, 7, "signal=") == 0) {
            signal(atoi(word.c_str() + 7), SIG_DFL);
            raise(atoi(word.c_str() + 7));
        }
    }

    // The port must be free: a tool still holding it would make this fail.
    const int fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
        fprintf(stderr, "avrdude: ser_open(): can't open device \"%s\": %s\n", port.c_str(), strerror(errno));
        return 1;
    }
    close(fd);

    if (image_arg.compare(0, 8, "flash:w:") != 0) {
        fprintf(stderr, "avrdude: invalid -U argument \"%s\"\n", image_arg.c_str());
        return 1;
    }
    const std::string path = image_arg.substr(8);
    std::ifstream image_file(path, std::ios::binary);
    if (!image_file) {
        fprintf(stderr, "avrdude: can't open input file %s: %s\n", path.c_str(), strerror(errno));
        return 1;
    }
    std::stringstream image;
    image << image_file.rdbuf();

    sim::PowerMcuStore store(root);
    if (!store.exists() || !store.read().boot_loader) {
        fprintf(stderr, "avrdude: stk500_recv(): programmer is not responding\n"
                        "avrdude: stk500_getsync() attempt 10 of 10: not in sync: resp=0x00\n");
        return 1;
    }
    const std::string bytes = image.str();
    if (halfway) {
        store.modify([&](sim::PowerMcuState& s) { s.flash = bytes.substr(0, bytes.size() / 2); });
        fprintf(stderr, "avrdude: stk500_paged_write(): (a) protocol error, expect=0x14, resp=0x00\n");
        return 1;
    }
    store.modify([&](sim::PowerMcuState& s) {
        s.flash = bytes;
        s.flashes += 1;
        s.boot_loader = false;
    });
    fprintf(stderr, "avrdude: %zu bytes of flash written\n", bytes.size());
    return 0;
}
