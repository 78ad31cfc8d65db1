"""The network console client: each line typed is sent as one websocket
message with one LF appended (empty lines are not sent); each message that
comes back is printed as it is, and the close code when the connection
ends. Also the client driver of the end-to-end tests."""

import asyncio
import signal
import sys

import websockets

USAGE = """\
usage: wsconsole [URL]

Connects to the camera's network console (default ws://127.0.0.1:9001/).
On a terminal, lines typed go out as they are entered and replies show as
they come; Ctrl-C or Ctrl-D closes the connection (Ctrl-C with 1001).
With standard input not a terminal, its lines go out one by one, each after
the reply to the one before has ended ("OK" or "FAIL" line, or 10 s).
"""

DEFAULT_URL = "ws://127.0.0.1:9001/"
REPLY_ENDS = ("OK\r\n", "FAIL\r\n", "FAIL\n")


def reply_ended(message):
    """True when a message ends a console reply."""
    return isinstance(message, str) and message.endswith(REPLY_ENDS)


async def connect(url):
    # Never offer compression: the camera does not take it.
    return await websockets.connect(url, compression=None, ping_interval=None, max_size=None)


def show(out, message):
    if isinstance(message, bytes):
        message = message.decode("utf-8", "replace")
    out.write(message)
    if not message.endswith("\n"):
        out.write("\n")
    out.flush()


def show_close(out, ws):
    code = ws.close_code if ws.close_code is not None else 1006
    out.write("closed: %d\n" % code)
    out.flush()


async def run_script(url, lines, out, reply_timeout=10.0):
    """Sends each line after the reply to the one before; returns 0."""
    ws = await connect(url)
    try:
        for line in lines:
            line = line.rstrip("\r\n")
            if not line:
                continue
            await ws.send(line + "\n")
            try:
                while True:
                    message = await asyncio.wait_for(ws.recv(), reply_timeout)
                    show(out, message)
                    if reply_ended(message):
                        break
            except asyncio.TimeoutError:
                pass
        await ws.close(1000)
    except websockets.ConnectionClosed:
        pass
    show_close(out, ws)
    return 0


async def run_terminal(url, out):
    ws = await connect(url)
    loop = asyncio.get_running_loop()
    done = asyncio.Event()
    close_code = [1000]

    def interrupt():
        close_code[0] = 1001
        done.set()

    loop.add_signal_handler(signal.SIGINT, interrupt)
    loop.add_signal_handler(signal.SIGTERM, interrupt)

    def typed():
        line = sys.stdin.readline()
        if not line:
            done.set()
            return
        line = line.rstrip("\r\n")
        if line:
            asyncio.ensure_future(ws.send(line + "\n"))

    loop.add_reader(sys.stdin.fileno(), typed)

    async def receive():
        try:
            async for message in ws:
                show(out, message)
        except websockets.ConnectionClosed:
            pass
        done.set()

    receiver = asyncio.ensure_future(receive())
    await done.wait()
    loop.remove_reader(sys.stdin.fileno())
    if ws.close_code is None:
        await ws.close(close_code[0])
    await receiver
    show_close(out, ws)
    return 0


def main(argv):
    if argv and argv[0] in ("-h", "--help"):
        sys.stdout.write(USAGE)
        return 0
    if len(argv) > 1:
        sys.stderr.write(USAGE)
        return 2
    url = argv[0] if argv else DEFAULT_URL
    try:
        if sys.stdin.isatty():
            return asyncio.run(run_terminal(url, sys.stdout))
        return asyncio.run(run_script(url, sys.stdin, sys.stdout))
    except (OSError, websockets.InvalidHandshake) as e:
        sys.stderr.write("wsconsole: cannot reach %s: %s\n" % (url, e))
        return 1
    except KeyboardInterrupt:
        return 130
