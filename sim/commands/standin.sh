# Shared by the outside-program stand-ins of the simulated board, sourced
# with the program's name in $name. The camera root is two levels above the
# script's usr/bin. Each call appends one line (name and arguments) to
# sim/commands.log; sim/<name>.delay (seconds) makes it slow and
# sim/<name>.status sets its exit status (0 without the file).
root=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$root/sim"
printf '%s\n' "$name${*:+ $*}" >> "$root/sim/commands.log"
if [ -f "$root/sim/$name.delay" ]; then
    sleep "$(cat "$root/sim/$name.delay")"
fi
standin_status=0
if [ -f "$root/sim/$name.status" ]; then
    standin_status=$(cat "$root/sim/$name.status")
fi
