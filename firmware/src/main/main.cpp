#include "main/main.h"

void firmware_startup()
{
}

void main_loop_pass()
{
}
