#include "main/main.h"

int main()
{
    firmware_startup();
    main_loop_pass();
    return 0;
}
