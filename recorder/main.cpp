/*
 * Passes the arguments to recorder_main, whose result becomes the exit status.
 */
#include "app.h"

int main(int argc, char* argv[])
{
    return recorder_main(argc, argv);
}
