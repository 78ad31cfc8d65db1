#!/bin/sh
# Stand-in of the camera's copylogs.sh, which copies the logs to the SD card:
# records its call and answers as configured under the root's sim/.
name=copylogs.sh
. "$(dirname "$0")/../lib/sim-commands/standin.sh"
exit "$standin_status"
