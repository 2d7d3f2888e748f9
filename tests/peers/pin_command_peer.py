#!/usr/bin/python3
"""The real `kestrovan-streamer pin ...` over a temporary --config, judged from outside: pin.json's
`w` recomputed with Debian's libargon2 (through ctypes, its argon2_hash entry), the prompts of
`pin set` on a real pseudo-terminal, the printed lines byte for byte, the audit lines, and
`pin forget-phones` while another process (kestrovan-pin-phone-user) notes phone uses in a loop.

Usage: pin_command_peer.py <kestrovan-streamer> <kestrovan-pin-phone-user>. Exits 77 (a skip) when
libargon2 is missing, unless the environment variable CI is set.
"""
import base64
import ctypes
import ctypes.util
import fcntl
import json
import os
import pty
import select
import shutil
import stat
import subprocess
import sys
import tempfile
import termios
import time

SKIP = 77
N = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551  # P-256 group order
NOW = int(time.time())

STREAMER, PHONE_USER = sys.argv[1], sys.argv[2]
FAILURES = []


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print(f"FAIL: {what}", file=sys.stderr)


def load_argon2():
    name = ctypes.util.find_library("argon2") or "libargon2.so.1"
    try:
        lib = ctypes.CDLL(name)
    except OSError:
        print("pin_command_peer: libargon2 is missing", file=sys.stderr)
        sys.exit(1 if os.environ.get("CI") else SKIP)
    lib.argon2_hash.restype = ctypes.c_int
    lib.argon2_hash.argtypes = [ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint32,
                                ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t,
                                ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t,
                                ctypes.c_int, ctypes.c_uint32]
    return lib


ARGON2 = load_argon2()


def expected_w(pin, salt):
    """Argon2id v0x13, 19456 KiB, 2 passes, 1 lane, 64 bytes, read big-endian, reduced mod n."""
    out = ctypes.create_string_buffer(64)
    pwd = ctypes.create_string_buffer(pin, len(pin))
    slt = ctypes.create_string_buffer(salt, len(salt))
    rc = ARGON2.argon2_hash(2, 19456, 1, pwd, len(pin), slt, len(salt), out, 64, None, 0, 2, 0x13)
    assert rc == 0, rc
    return (int.from_bytes(out.raw, "big") % N).to_bytes(32, "big")


class Folder:
    def __init__(self, root, name):
        self.dir = os.path.join(root, name)
        os.makedirs(self.dir)
        self.config = os.path.join(self.dir, "streamer.json")
        self.direct = os.path.join(self.dir, "direct")
        self.env = dict(os.environ, KESTROVAN_SIM_ROOT=os.path.join(root, "machine"),
                        KESTROVAN_LANG="en", NO_COLOR="1")

    def path(self, name):
        return os.path.join(self.direct, name)

    def read(self, name):
        try:
            with open(self.path(name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def put(self, name, data):
        os.makedirs(self.direct, exist_ok=True)
        with open(self.path(name), "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)

    def audit(self):
        text = self.read("audit.log") or b""
        return [(e["event"], e.get("user"), e["detail"])
                for e in map(json.loads, text.decode().splitlines())]

    def run(self, *args, stdin=b""):
        ran = subprocess.run([STREAMER, "--config", self.config, "pin", *args], input=stdin,
                             capture_output=True, env=self.env, timeout=60)
        return ran.returncode, ran.stdout.decode(), ran.stderr.decode()


def program_lines(out):
    """What the command printed, without the program's log records (which carry a level)."""
    return "".join(line for line in out.splitlines(keepends=True)
                   if not any(f" {lvl} " in line for lvl in ("ERROR", "WARN", "INFO", "DEBUG")))


def test_set_and_refusals(root):
    d = Folder(root, "set")
    code, out, err = d.run("set", "--stdin", stdin=b"582093\r\n")
    check(code == 0 and out == f"PIN set. Kept in {d.direct}\n", f"set: {code} {out!r} {err!r}")
    raw = d.read("pin.json")
    check(raw is not None and not raw.endswith(b"\n"), "pin.json has no final line end")
    stored = json.loads(raw)
    check(list(stored) == ["v", "salt", "kdf", "w", "set_at"], f"pin.json keys {list(stored)}")
    salt = base64.b64decode(stored["salt"], validate=True)
    expected = (f'{{\n  "v": 1,\n  "salt": "{stored["salt"]}",\n  "kdf": "argon2id-m19456-t2-p1",'
                f'\n  "w": "{stored["w"]}",\n  "set_at": {stored["set_at"]}\n}}')
    check(raw.decode() == expected, f"pin.json layout {raw!r}")
    check(len(salt) == 16, "a 16-byte salt")
    check(abs(stored["set_at"] - NOW) < 120, "set_at is now")
    check(base64.b64decode(stored["w"]) == expected_w(b"582093", salt), "w by libargon2")
    check(stat.S_IMODE(os.stat(d.path("pin.json")).st_mode) == 0o600, "pin.json mode 0600")
    check(d.audit() == [("pc_pin_set", None, "cli")], f"audit {d.audit()}")
    check("582093" not in out + err + (d.read("audit.log") or b"").decode(), "the PIN shown")

    refused = [
        (b"123456\r\n", "a PIN may not be a straight run like 123456 or 654321"),
        (b" 582093\n", "a PIN has only the digits 0-9"),
        (b"582093 \n", "a PIN has only the digits 0-9"),
        (b"\n", "a PIN has 6 to 12 digits"),
        (b"", "a PIN has 6 to 12 digits"),
        (b"12345\n", "a PIN has 6 to 12 digits"),
        (b"1234567890123\n", "a PIN has 6 to 12 digits"),
        (b"777777\n", "a PIN may not be one digit repeated"),
        (b"\xef\xbc\x95\xef\xbc\x98\xef\xbc\x92\xef\xbc\x90\xef\xbc\x99\xef\xbc\x93\n",
         "a PIN has only the digits 0-9"),
    ]
    for given, text in refused:
        code, out, err = d.run("set", "--stdin", stdin=given)
        check(code == 1 and err == f"Error: {text}\n", f"refused {given!r}: {code} {err!r}")
        check(d.read("pin.json") == raw, f"refused {given!r} changed pin.json")
    check(len(d.audit()) == 1, "refusals audit nothing")

    # Without --stdin, standard input must be a terminal: nothing is prompted.
    code, out, err = d.run("set", stdin=b"582093\n582093\n")
    check(code == 1 and "New PIN" not in out and
          err == "Error: give the PIN on a terminal, or on stdin with --stdin\n",
          f"set off a terminal: {code} {out!r} {err!r}")

    # Every CR and LF at the end is dropped, nothing else.
    code, out, _ = d.run("set", "--stdin", stdin=b"192837\r\r\n")
    check(code == 0, "CRs before the line feed are dropped")
    stored = json.loads(d.read("pin.json"))
    check(base64.b64decode(stored["w"]) == expected_w(b"192837", base64.b64decode(stored["salt"])),
          "the second PIN by libargon2")

    code, out, _ = d.run("clear")
    check((code, out) == (0, "PIN turned off.\n"), f"clear: {code} {out!r}")
    code, out, _ = d.run("clear")
    check((code, out) == (0, "There was no PIN.\n"), f"clear again: {code} {out!r}")
    check([e[0] for e in d.audit()] == ["pc_pin_set", "pc_pin_set", "pc_pin_cleared"],
          f"clear audit {d.audit()}")
    check(d.audit()[-1] == ("pc_pin_cleared", None, "cli"), "pc_pin_cleared detail")


def test_status(root):
    d = Folder(root, "status")
    code, out, _ = d.run("status")
    check((code, program_lines(out)) == (0, "pin: off\nfailures: 0\nremembered_phones: 0\n"),
          f"status, nothing: {out!r}")

    d.run("set", "--stdin", stdin=b"582093\n")
    set_at = json.loads(d.read("pin.json"))["set_at"]
    d.put("pin_attempts.json", f'{{"failures":7,"locked_until":{NOW + 3000}}}')
    _, out, _ = d.run("status")
    check(program_lines(out) == f"pin: on\nset_at: {set_at}\nfailures: 7\n"
          f"locked_until: {NOW + 3000}\nremembered_phones: 0\n", f"status, locked: {out!r}")

    d.put("pin_attempts.json", f'{{"failures":6,"locked_until":{NOW - 5}}}')
    _, out, _ = d.run("status")
    check(program_lines(out) == f"pin: on\nset_at: {set_at}\nfailures: 6\nremembered_phones: 0\n",
          f"status, lock run out: {out!r}")

    d.put("pin_attempts.json", "not a count")
    before = int(time.time())
    _, out, _ = d.run("status")
    lines = program_lines(out).splitlines()
    check(lines[:3] == ["pin: on", f"set_at: {set_at}", "failures: 5"] and len(lines) == 5 and
          lines[4] == "remembered_phones: 0", f"status, unreadable count: {out!r}")
    until = int(lines[3].removeprefix("locked_until: ")) if len(lines) == 5 else 0
    check(before + 60 <= until <= int(time.time()) + 60, f"a minute's lock: {lines}")
    check(d.read("pin_attempts.json") == f'{{"failures":5,"locked_until":{until}}}'.encode(),
          f"rewritten compact: {d.read('pin_attempts.json')!r}")

    d.put("pin.json", '{"v":"' + json.loads(d.read("pin.json") or b"{}").get("w", "x") + '"}')
    d.put("pin_attempts.json", '{"failures":2}')
    _, out, _ = d.run("status")
    check(program_lines(out) == "pin: unreadable\nfailures: 2\nremembered_phones: 0\n",
          f"status, unreadable pin.json: {out!r}")


def phone(label, account, created, used, n):
    return {"id": base64.b64encode(bytes([n]) * 16).decode(),
            "key": base64.b64encode(bytes([n]) * 32).decode(), "account": account,
            "label": label, "salt": "c2FsdHNhbHRzYWx0c2FsdA==", "created_at": created,
            "last_used_at": used}


def test_phones(root):
    d = Folder(root, "phones")
    code, out, _ = d.run("phones")
    check((code, out) == (0, ""), f"phones, none: {out!r}")
    code, out, _ = d.run("forget-phones")
    check((code, program_lines(out)) == (0, "Forgot 0 remembered phone(s).\n"),
          f"forget, none: {out!r}")
    check(d.audit() == [], "forgetting nothing audits nothing")

    phones = [phone("Old", "viewer-a", NOW - 9_000_000, NOW - 7_776_100, 1),
              phone("Ann's phone", "viewer-a", NOW - 500, NOW - 100, 2),
              phone("Tab\u00e9", "viewer-b", NOW - 900, NOW - 10, 3),
              phone("Same time", "viewer-c", NOW - 800, NOW - 100, 4)]
    d.put("pin_phones.json", json.dumps({"v": 1, "phones": phones}, indent=2))
    code, out, _ = d.run("phones")
    check(out == f"Tab\u00e9\tviewer-b\tcreated_at={NOW - 900}\tlast_used_at={NOW - 10}\n"
          f"Ann's phone\tviewer-a\tcreated_at={NOW - 500}\tlast_used_at={NOW - 100}\n"
          f"Same time\tviewer-c\tcreated_at={NOW - 800}\tlast_used_at={NOW - 100}\n",
          f"phones: {out!r}")
    _, out, _ = d.run("status")
    check(program_lines(out).endswith("remembered_phones: 3\n"), f"status counts 3: {out!r}")
    code, out, _ = d.run("forget-phones")
    check((code, program_lines(out)) == (0, "Forgot 3 remembered phone(s).\n"), f"forget: {out!r}")
    check(f" INFO kestrovan_streamer::remembered: the remembered phones were forgotten (cli) "
          f"count=3\n" in out, f"forget logged: {out!r}")
    check(d.read("pin_phones.json") is None, "pin_phones.json removed")
    check(d.audit() == [("pc_phones_forgotten", None, "count=3 by=cli")], f"audit {d.audit()}")


def test_forget_beside_a_streamer(root):
    # Without one lock over each read-change-write, a use noted from a list read just before the
    # forgetting writes the phones back; a few rounds make that race likely to show.
    for round in range(3):
        d = Folder(root, f"two-processes-{round}")
        user = subprocess.Popen([PHONE_USER, d.direct, "4"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=d.env)
        check(user.stdout.readline() == b"ready\n", "the phone user started")
        time.sleep(0.3)  # let it note uses for a while
        code, out, err = d.run("forget-phones")
        check((code, program_lines(out)) == (0, "Forgot 4 remembered phone(s).\n"),
              f"forget beside: {out!r} {err!r}")
        time.sleep(0.3)  # and a while after
        rest, err = user.communicate(b"", timeout=60)
        check(user.returncode == 0, f"phone user: {err!r}")
        words = rest.decode().split()
        check(len(words) == 4 and int(words[1]) > 0 and int(words[3]) > 0,
              f"uses noted before and missed after: {rest!r}")
        check(d.read("pin_phones.json") is None, "no phone came back")
        _, out, _ = d.run("phones")
        check(out == "", f"no phone listed: {out!r}")


def read_until(fd, wanted, timeout=30.0):
    got = b""
    end = time.monotonic() + timeout
    while wanted not in got:
        left = end - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            break
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        got += chunk
    return got


def on_pty(d, *args):
    """The command with a new pseudo-terminal as its controlling terminal and standard streams."""
    master, slave = pty.openpty()

    def controlling():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    proc = subprocess.Popen([STREAMER, "--config", d.config, "pin", *args], stdin=slave,
                            stdout=slave, stderr=slave, env=d.env, preexec_fn=controlling)
    return proc, master, slave


def echo_on(fd):
    return bool(termios.tcgetattr(fd)[3] & termios.ECHO)


def wait_for_no_echo(fd, timeout=30.0):
    """True once the program has turned echo off for its reading. The program drops what was typed
    before (as password prompts do), so a line is typed only after this."""
    end = time.monotonic() + timeout
    while echo_on(fd):
        if time.monotonic() > end:
            return False
        time.sleep(0.01)
    return True


def test_terminal(root):
    for lang, first, again in (("en", b"New PIN: ", b"Again: "),
                               ("ko", "새 PIN: ".encode(), "한 번 더: ".encode())):
        d = Folder(root, f"pty-{lang}")
        d.env["KESTROVAN_LANG"] = lang
        proc, master, slave = on_pty(d, "set")
        seen = read_until(master, first)
        check(seen.endswith(first), f"first prompt ({lang}): {seen!r}")
        check(wait_for_no_echo(slave), "no echo while the PIN is typed")
        os.write(master, b"582093\n")
        seen = read_until(master, again)
        check(seen.endswith(again) and b"582093" not in seen, f"second prompt ({lang}): {seen!r}")
        check(wait_for_no_echo(slave), "no echo while the second PIN is typed")
        os.write(master, b"582094\n")
        seen = read_until(master, b"Error: the two PINs differ; nothing was changed\r\n")
        proc.wait(timeout=60)
        check(proc.returncode == 1, f"differing PINs end with 1: {proc.returncode}")
        check(b"Error: the two PINs differ; nothing was changed" in seen, f"mismatch: {seen!r}")
        check(b"58209" not in seen, "neither PIN echoed")
        check(echo_on(slave), "echo restored")
        check(d.read("pin.json") is None, "nothing was changed")
        os.close(master)
        os.close(slave)

    d = Folder(root, "pty-match")
    proc, master, slave = on_pty(d, "set")
    read_until(master, b"New PIN: ")
    wait_for_no_echo(slave)
    os.write(master, b"640971\n")
    read_until(master, b"Again: ")
    wait_for_no_echo(slave)
    os.write(master, b"640971\n")
    seen = read_until(master, b"\n", 60)
    seen += read_until(master, d.direct.encode() + b"\r\n", 60)
    proc.wait(timeout=60)
    check(proc.returncode == 0 and b"PIN set. Kept in " + d.direct.encode() in seen,
          f"set on a terminal: {seen!r}")
    check(b"640971" not in seen, "the PIN was not echoed")
    stored = json.loads(d.read("pin.json"))
    check(base64.b64decode(stored["w"]) == expected_w(b"640971", base64.b64decode(stored["salt"])),
          "the typed PIN by libargon2")
    os.close(master)
    os.close(slave)


def main():
    root = tempfile.mkdtemp(prefix="kestrovan-pin-command-")
    try:
        for test in (test_set_and_refusals, test_status, test_phones, test_forget_beside_a_streamer,
                     test_terminal):
            test(root)
    finally:
        if FAILURES:
            print(f"kept {root}", file=sys.stderr)
        else:
            shutil.rmtree(root, ignore_errors=True)
    if FAILURES:
        print(f"{len(FAILURES)} failure(s)", file=sys.stderr)
        return 1
    print("pin_command_peer: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
