/*
 * Hands the process arguments to the cli library and returns its status.
 */
#include "voltward_cli.h"

int main(int argc, char** argv)
{
    return cli::voltwardCliMain(argc, argv);
}
