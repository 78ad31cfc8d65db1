#!/bin/sh
# Stand-in of the camera's tormelind-fw-setenv.sh, which sets a variable of the boot loader's environment:
# records its call and answers as configured under the root's sim/.
name=tormelind-fw-setenv.sh
. "$(dirname "$0")/../lib/sim-commands/standin.sh"
exit "$standin_status"
