/*
 * Hands the command line to updaterMain and returns its exit status.
 */
#include "voltward_updater.h"

int main(int argc, char** argv)
{
    return updater::updaterMain(argc, argv);
}
