#!/usr/bin/python3
"""A STUN server of one scripted answer, for the launcher's probe tests.

    stun_responder.py MODE [FAMILY]

Listens on a free loopback port (FAMILY "4", the default, or "6") and writes the port as the first
line. To the first Binding request it answers as MODE says:
    success    a Binding success response with the request's id
    error      a Binding error response with the request's id
    cookie     a success response with the request's id and a wrong magic cookie
    other-port a success response with the request's id, sent from another port
    short      the first 19 bytes of a success response with the request's id
    wrong-id   a success response with another id
For the modes whose answer must be passed over it answers the next request properly. It then writes
one line per request it got, "<milliseconds after the first> <size> <id in hex>", and ends; after
5 s without a request it ends as well.
"""
import socket
import struct
import sys
import time

FIRST_ONLY = {"success", "error", "cookie"}


def answer(kind, request, cookie=0x2112A442):
    ident = request[8:20]
    return struct.pack("!HHI", kind, 0, cookie) + ident


def main():
    mode = sys.argv[1]
    family = socket.AF_INET6 if len(sys.argv) > 2 and sys.argv[2] == "6" else socket.AF_INET
    host = "::1" if family == socket.AF_INET6 else "127.0.0.1"
    server = socket.socket(family, socket.SOCK_DGRAM)
    server.bind((host, 0))
    other = socket.socket(family, socket.SOCK_DGRAM)
    other.bind((host, 0))
    print(server.getsockname()[1], flush=True)
    server.settimeout(5)
    seen = []
    start = None
    while True:
        try:
            request, peer = server.recvfrom(1500)
        except socket.timeout:
            break
        now = time.monotonic()
        start = start if start is not None else now
        seen.append("%d %d %s" % ((now - start) * 1000, len(request), request[8:20].hex()))
        if len(seen) > 1 or mode in FIRST_ONLY:
            if mode == "error":
                server.sendto(answer(0x0111, request), peer)
            elif mode == "cookie":
                server.sendto(answer(0x0101, request, 0x01020304), peer)
            else:
                server.sendto(answer(0x0101, request), peer)
            break
        if mode == "other-port":
            other.sendto(answer(0x0101, request), peer)
        elif mode == "short":
            server.sendto(answer(0x0101, request)[:19], peer)
        elif mode == "wrong-id":
            server.sendto(answer(0x0101, b"\0" * 8 + bytes(12)), peer)
        else:
            raise SystemExit("unknown mode " + mode)
    for line in seen:
        print(line, flush=True)


if __name__ == "__main__":
    main()
