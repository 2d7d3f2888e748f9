#!/usr/bin/python3
"""An independent ICE peer for the agent's interop test: aioice on loopback UDP.

Usage: aioice_peer.py controlling|controlled

Speaks line by line with the test on stdin/stdout:
  out: "ufrag <u>", "pwd <p>", "cand <sdp>"..., "end"
  in:  "ufrag <u>", "pwd <p>", "cand <sdp>"..., "end"
  out: "selected <local ip:port> <remote ip:port>" once connected, or "error <text>"
  in:  "quit"
"""
import asyncio
import sys

import aioice
import aioice.ice

# aioice leaves out loopback addresses; the test runs on loopback only.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


async def read_line(loop):
    line = await loop.run_in_executor(None, sys.stdin.readline)
    if not line:
        raise EOFError("the test went away")
    return line.strip()


async def main(controlling):
    loop = asyncio.get_running_loop()
    conn = aioice.Connection(ice_controlling=controlling, components=1, use_ipv4=True, use_ipv6=False)
    await conn.gather_candidates()
    say("ufrag " + conn.local_username)
    say("pwd " + conn.local_password)
    for c in conn.local_candidates:
        say("cand " + c.to_sdp())
    say("end")
    while True:
        line = await read_line(loop)
        if line.startswith("ufrag "):
            conn.remote_username = line[6:]
        elif line.startswith("pwd "):
            conn.remote_password = line[4:]
        elif line.startswith("cand "):
            await conn.add_remote_candidate(aioice.Candidate.from_sdp(line[5:]))
        elif line == "end":
            await conn.add_remote_candidate(None)
            break
    try:
        await asyncio.wait_for(conn.connect(), 10)
    except Exception as e:  # noqa: BLE001 - reported to the test
        say("error " + repr(e))
        return
    pair = conn._nominated[1]
    say("selected %s:%d %s:%d" % (pair.local_addr + pair.remote_addr))
    while await read_line(loop) != "quit":
        pass
    await conn.close()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1] == "controlling"))
