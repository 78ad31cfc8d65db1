// Exits 0 when its standard output is the null device, 1 otherwise.
#include "vqe_common/system.h"

int main()
{
    return vqe_common::stdoutIsDevNull() ? 0 : 1;
}
