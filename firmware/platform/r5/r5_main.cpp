/*
 * Runs the startup once, then repeats the main loop pass for ever.
 */
#include "main/main.h"

int main()
{
    firmware_startup();
    for (;;)
        main_loop_pass();
}
