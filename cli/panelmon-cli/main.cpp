/*
 * Hands the process arguments to panelmonCliMain and exits with its status.
 */
#include "panelmon_cli.h"

int main(int argc, char** argv)
{
    return cli::panelmonCliMain(argc, argv);
}
