/*
 * Passes the command line to panelmon_main and returns its result.
 */
#include "panel.h"

int main(int argc, char* argv[])
{
    return panelmon_main(argc, argv);
}
