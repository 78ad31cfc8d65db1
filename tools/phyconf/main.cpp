#include "phyconf.h"

#include <clocale>

int main(int argc, char** argv)
{
    // GLib prints its messages in the user's character set.
    setlocale(LC_ALL, "");
    return phyconf::phyconfMain(argc, argv);
}
