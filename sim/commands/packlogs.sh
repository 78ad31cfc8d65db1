#!/bin/sh
# Stand-in of the camera's packlogs.sh, which packs and rotates the logs before a power action:
# records its call and answers as configured under the root's sim/.
name=packlogs.sh
. "$(dirname "$0")/../lib/sim-commands/standin.sh"
exit "$standin_status"
