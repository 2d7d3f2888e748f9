#!/usr/bin/python3
"""The phone's side of the PIN protection, written on its own from the protocol's description,
driving kestrovan-pin-tool (one JSON request per line) with random PINs, salts, ids and SDPs; every
answer must agree byte for byte with what this side computes.

P-256 in plain integers, HKDF, HMAC and AES-GCM from Debian's python3-cryptography, Argon2id from
libargon2 through ctypes. Usage: pin_phone.py <path of kestrovan-pin-tool> [rounds]. Exits 77 (a
skip) when a peer library is missing, unless the environment variable CI is set.
"""
import ctypes
import ctypes.util
import hashlib
import hmac as std_hmac
import json
import os
import random
import secrets
import struct
import subprocess
import sys
import uuid

SKIP = 77


def missing(what):
    print(f"pin_phone: {what} is missing", file=sys.stderr)
    sys.exit(1 if os.environ.get("CI") else SKIP)


try:
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF
except ImportError:
    missing("python3-cryptography")

# --- P-256 (SEC 2), affine coordinates, None for the identity --------------------------------
P = 0xFFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF
N = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551
B = 0x5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B
G = (0x6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296,
     0x4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5)


def add(p1, p2):
    if p1 is None:
        return p2
    if p2 is None:
        return p1
    (x1, y1), (x2, y2) = p1, p2
    if x1 == x2 and (y1 + y2) % P == 0:
        return None
    if p1 == p2:
        lam = (3 * x1 * x1 - 3) * pow(2 * y1, -1, P) % P
    else:
        lam = (y2 - y1) * pow(x2 - x1, -1, P) % P
    x3 = (lam * lam - x1 - x2) % P
    return (x3, (lam * (x1 - x3) - y1) % P)


def mul(k, point):
    out = None
    while k:
        if k & 1:
            out = add(out, point)
        point = add(point, point)
        k >>= 1
    return out


def neg(point):
    return None if point is None else (point[0], (-point[1]) % P)


def decompress(hex_text):
    raw = bytes.fromhex(hex_text)
    x = int.from_bytes(raw[1:], "big")
    y = pow((x ** 3 - 3 * x + B) % P, (P + 1) // 4, P)
    if y % 2 != raw[0] - 2:
        y = P - y
    return (x, y)


def encode(point):
    return b"\x04" + point[0].to_bytes(32, "big") + point[1].to_bytes(32, "big")


def decode(raw):
    assert len(raw) == 65 and raw[0] == 4
    return (int.from_bytes(raw[1:33], "big"), int.from_bytes(raw[33:], "big"))


# RFC 9382 section 6, P-256.
M = decompress("02886e2f97ace46e55ba9dd7242579f2993b64e16ef3dcab95afd497333d8fa12f")
NPT = decompress("03d8bbd6c639c62937b04d997f38c3770719c629d7014d49a24b4f98baa1292b49")

# --- primitives ---------------------------------------------------------------------------------


def lp(data):
    return struct.pack("<Q", len(data)) + data


def hkdf(ikm, info, length=32):
    return HKDF(hashes.SHA256(), length, None, info).derive(ikm)


def hmac(key, data):
    return std_hmac.new(key, data, hashlib.sha256).digest()


ZERO_NONCE = bytes(12)
REQUEST_AD = b"Kestrovan remember request v1"
GRANT_AD = b"Kestrovan remember grant v1"


class Argon2Context(ctypes.Structure):
    _fields_ = [("out", ctypes.c_void_p), ("outlen", ctypes.c_uint32),
                ("pwd", ctypes.c_void_p), ("pwdlen", ctypes.c_uint32),
                ("salt", ctypes.c_void_p), ("saltlen", ctypes.c_uint32),
                ("secret", ctypes.c_void_p), ("secretlen", ctypes.c_uint32),
                ("ad", ctypes.c_void_p), ("adlen", ctypes.c_uint32),
                ("t_cost", ctypes.c_uint32), ("m_cost", ctypes.c_uint32),
                ("lanes", ctypes.c_uint32), ("threads", ctypes.c_uint32),
                ("version", ctypes.c_uint32), ("allocate_cbk", ctypes.c_void_p),
                ("free_cbk", ctypes.c_void_p), ("flags", ctypes.c_uint32)]


def load_argon2():
    name = ctypes.util.find_library("argon2") or "libargon2.so.1"
    try:
        return ctypes.CDLL(name)
    except OSError:
        missing("libargon2")


ARGON2 = load_argon2()


def argon2id(password, salt, memory_kib=19456, passes=2, lanes=1, length=64):
    out = ctypes.create_string_buffer(length)
    pwd = ctypes.create_string_buffer(password, len(password) or 1)
    slt = ctypes.create_string_buffer(salt, len(salt))
    ctx = Argon2Context(ctypes.cast(out, ctypes.c_void_p), length,
                        ctypes.cast(pwd, ctypes.c_void_p), len(password),
                        ctypes.cast(slt, ctypes.c_void_p), len(salt), None, 0, None, 0,
                        passes, memory_kib, lanes, lanes, 0x13, None, None, 0)
    assert ARGON2.argon2_ctx(ctypes.byref(ctx), 2) == 0  # Argon2_id
    return out.raw


def stretch(pin, salt):
    return (int.from_bytes(argon2id(pin, salt), "big") % N).to_bytes(32, "big")


# --- the rules, the exchange, the remember protocol, the binding --------------------------------
RULE_TEXTS = ["a PIN has 6 to 12 digits", "a PIN has only the digits 0-9",
              "a PIN may not be one digit repeated",
              "a PIN may not be a straight run like 123456 or 654321"]


def rule_code(pin):
    if any(b < 0x30 or b > 0x39 for b in pin):
        return 1
    if not 6 <= len(pin) <= 12:
        return 0
    steps = {pin[i + 1] - pin[i] for i in range(len(pin) - 1)}
    if steps == {0}:
        return 2
    if steps in ({1}, {-1}):
        return 3
    return None


def aad_of(session_id, app_id, salt):
    return (lp(b"Kestrovan PIN v1") + lp(b"server") + lp(str(session_id).encode()) +
            lp(str(app_id).encode()) + lp(salt))


def schedule(a, b, pa, pb, k, w, aad):
    tt = lp(a) + lp(b) + lp(pa) + lp(pb) + lp(encode(k)) + lp(w)
    digest = hashlib.sha256(tt).digest()
    ke, ka = digest[:16], digest[16:]
    kc = hkdf(ka, b"ConfirmationKeys" + aad)
    return {"ke": ke, "ca": hmac(kc[:16], tt), "cb": hmac(kc[16:], tt), "k": k}


def session_keys(ke):
    return {"request": hkdf(ke, b"Kestrovan remember request"),
            "grant": hkdf(ke, b"Kestrovan remember grant"), "bind": hkdf(ke, b"dtls-bind")}


def credential_transcript(key, a, b, aad, cred_id, phone_nonce, pc_nonce):
    tt = (lp(b"Kestrovan remembered phone v1") + lp(a) + lp(b) + lp(aad) + lp(cred_id) +
          lp(phone_nonce) + lp(pc_nonce))
    k_main = hmac(key, tt)
    kc = hkdf(k_main, b"ConfirmationKeys")
    return {"ca": hmac(kc[:16], tt), "cb": hmac(kc[16:], tt), "bind": hkdf(k_main, b"dtls-bind")}


def strict_line(line):
    if not line.startswith(b"a=fingerprint:"):
        return None
    rest = line[len(b"a=fingerprint:"):]
    if b" " not in rest:
        return None
    name, hexpart = rest.split(b" ", 1)
    if not name or any(not (chr(c).isascii() and (chr(c).isalnum() or c == 0x2D)) for c in name):
        return None
    pieces = hexpart.split(b":")
    for piece in pieces:
        if len(piece) != 2 or any(chr(c) not in "0123456789abcdefABCDEF" for c in piece):
            return None
    return name.lower().decode() + " " + hexpart.decode().upper()


def strict_fingerprint(sdp):
    """The strict steps (the stack's cross-check aside): the fingerprint text or the refusal."""
    prefix = "the SDP's DTLS fingerprint is ambiguous: "
    if b"\0" in sdp:
        return None, prefix + "a NUL"
    found = []
    for line in sdp.split(b"\n"):
        if line.endswith(b"\r"):
            line = line[:-1]
        if b"\r" in line:
            return None, prefix + "a CR not right before an LF"
        if not line:
            continue
        if len(line) == 1 or not (0x61 <= line[0] <= 0x7A) or line[1] != 0x3D:
            return None, prefix + "a line that does not start <lowercase letter>="
        if line[0] == 0x61 and (len(line) < 3 or not 0x21 <= line[2] <= 0x7E):
            return None, prefix + "an a= line with a space or nothing after the ="
        probe = bytes(c | 0x20 if chr(c).isalpha() else c for c in line
                      if (chr(c).isascii() and chr(c).isalpha()) or c == 0x3D)
        if len(probe) >= 13 and probe.startswith(b"a=fingerprint"):
            text = strict_line(line)
            if text is None:
                return None, prefix + "an a=fingerprint line not in the strict form"
            found.append(text)
    if not found:
        return None, "no a=fingerprint in the SDP"
    if any(t != found[0] for t in found):
        return None, prefix + "more than one fingerprint"
    return found[0], None


def tag(bind, role, generation, fp1, fp2):
    return hmac(bind, lp(role) + lp(struct.pack(">I", generation)) + lp(fp1.encode()) +
                lp(fp2.encode()))


# --- the driver ---------------------------------------------------------------------------------
class Tool:
    def __init__(self, path):
        self.process = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True)

    def __call__(self, op, **members):
        request = {"op": op}
        for name, value in members.items():
            request[name] = value.hex() if isinstance(value, (bytes, bytearray)) else value
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        assert line.endswith("\n"), f"no answer to {op}"
        return json.loads(line)

    def close(self):
        self.process.stdin.close()
        assert self.process.wait(timeout=30) == 0


FAILURES = []


def expect(condition, what):
    if not condition:
        FAILURES.append(what)
        print("MISMATCH:", what, file=sys.stderr)


def self_check():
    """RFC 9382 Appendix B's first vector, so that this side is right before it judges."""
    w = int("2ee57912099d31560b3a44b1184b9b4866e904c49d12ac5042c97dca461b1a5f", 16)
    x = int("43dd0fd7215bdcb482879fca3220c6a968e66d70b1356cac18bb26c84a78d729", 16)
    y = int("dcb60106f276b02606d8ef0a328c02e4b629f84f89786af5befb0bc75b6e66be", 16)
    pa = encode(add(mul(x, G), mul(w, M)))
    pb = encode(add(mul(y, G), mul(w, NPT)))
    k = mul(x, add(decode(pb), neg(mul(w, NPT))))
    s = schedule(b"server", b"client", pa, pb, k, w.to_bytes(32, "big"), b"")
    assert s["ca"].hex() == "58ad4aa88e0b60d5061eb6b5dd93e80d9c4f00d127c65b3b35b1b5281fee38f0"
    assert s["cb"].hex() == "d3e2e547f1ae04f2dbdbf0fc4b79f8ecff2dff314b5d32fe9fcef2fb26dc459b"


def random_pin(rng):
    kind = rng.randrange(6)
    if kind == 0:
        return bytes(rng.choice(b"0123456789a \x80") for _ in range(rng.randrange(0, 14)))
    if kind == 1:  # runs and repeats, wrapped or not
        start, step, length = rng.randrange(10), rng.choice([-1, 0, 1]), rng.randrange(4, 14)
        return bytes(0x30 + (start + i * step) % 10 for i in range(length))
    return bytes(rng.choice(b"0123456789") for _ in range(rng.randrange(5, 14)))


def random_text(rng, low, high):
    alphabet = "abcXYZ019 -_.é漢😀"
    return "".join(rng.choice(alphabet) for _ in range(rng.randrange(low, high)))


def random_fingerprint_line(rng):
    name = rng.choice(["sha-256", "SHA-256", "sha-1", "Sha-512", "md5", "x-1"])
    pairs = ":".join("".join(rng.choice("0123456789abcdefABCDEF") for _ in range(2))
                     for _ in range(rng.randrange(1, 33)))
    return "a=fingerprint:" + name + " " + pairs


BAD_LINES = ["a=Fingerprint:sha-256 AB", "a=fingerprint:sha-256 AB::CD", "a=fingerprint",
             "A=foo", "v", "a=", "a= x", "a=mid:1\rx", "a=tls-id:\0", "a=fingerprint:sha-256 ABC",
             "a=fingerprint:sha-256 AB:CD "]


def random_sdp(rng, fingerprint, mutate):
    lines = ["v=0", f"o=- {rng.randrange(1, 2**62)} 2 IN IP4 127.0.0.1", "s=-", "t=0 0"]
    if rng.random() < 0.5:
        lines.append(fingerprint)
    sections = rng.randrange(1, 4)
    for mid in range(sections):
        lines += [f"m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "c=IN IP4 0.0.0.0",
                  f"a=mid:{mid}", f"a=ice-ufrag:{secrets.token_hex(3)}"]
        if rng.random() < 0.7 or mid == sections - 1:
            lines.insert(rng.randrange(len(lines) - 2, len(lines) + 1), fingerprint)
        if rng.random() < 0.2:
            lines.append("")
    if mutate:
        bad = rng.choice(BAD_LINES + [random_fingerprint_line(rng)])
        lines.insert(rng.randrange(4, len(lines) + 1), bad)
    eol = rng.choice(["\r\n", "\n"])
    return (eol.join(lines) + eol).encode()


def round_trip(tool, rng):
    # The rules.
    pin = random_pin(rng)
    code = rule_code(pin)
    got = tool("rules", pin=pin)
    if code is None:
        expect(got == {}, f"rules {pin!r}: {got}")
    else:
        expect(got == {"error": RULE_TEXTS[code], "code": code}, f"rules {pin!r}: {got}")

    # The stretching.
    pin = bytes(rng.choice(b"0123456789") for _ in range(rng.randrange(6, 13)))
    salt = secrets.token_bytes(rng.randrange(8, 33))
    w = stretch(pin, salt)
    expect(tool("stretch", pin=pin, salt=salt) == {"w": w.hex()}, "stretch")
    expect(tool("stretch", pin=pin, salt=salt[:7]) == {"error": "salt too short"}, "short salt")

    # The context.
    viewer = random_text(rng, 1, 20)
    streamer_id, session_id = uuid.uuid4(), uuid.uuid4()
    app_id = rng.choice([0, 2**64 - 1, rng.randrange(2**64), (1 << 62) | rng.randrange(1000)])
    a, b = ("phone:" + viewer).encode(), ("pc:" + str(streamer_id)).encode()
    aad = aad_of(session_id, app_id, salt)
    got = tool("context", viewer=viewer, streamer_id=str(streamer_id).upper(),
               session_id=str(session_id), app_id=app_id, salt=salt)
    expect(got == {"a": a.hex(), "b": b.hex(), "aad": aad.hex()}, f"context {got}")

    # The exchange: this side is A, the tool is B.
    wrong_pin = rng.random() < 0.25
    phone_w = stretch(pin + b"0", salt) if wrong_pin else w
    x, y = 1 + secrets.randbelow(N - 1), 1 + secrets.randbelow(N - 1)
    wi, pwi = int.from_bytes(w, "big"), int.from_bytes(phone_w, "big")
    pa = encode(add(mul(x, G), mul(pwi, M)))
    pb = encode(add(mul(y, G), mul(wi, NPT)))  # what B must send
    k = mul(x, add(decode(pb), neg(mul(pwi, NPT))))
    mine = schedule(a, b, pa, pb, k, phone_w, aad)
    k_b = mul(y, add(decode(pa), neg(mul(wi, M))))
    theirs = schedule(a, b, pa, pb, k_b, w, aad)
    got = tool("respond_b", w=w, a=a, b=b, aad=aad, pa=pa, y=y.to_bytes(32, "big"), ca=mine["ca"])
    expect(got.get("pb") == pb.hex() and got.get("cb") == theirs["cb"].hex(), "pb and cb")
    if wrong_pin:
        expect(mine["cb"] != theirs["cb"], "a wrong PIN's cB")
        expect(got.get("error") == "confirmation does not match", f"wrong PIN: {got}")
        return
    keys = session_keys(mine["ke"])
    expect(got == {"pb": pb.hex(), "cb": mine["cb"].hex(), "request": keys["request"].hex(),
                   "grant": keys["grant"].hex(), "bind": keys["bind"].hex()}, f"keys {got}")
    bad_share = pa[:64] + bytes([pa[64] ^ 1])
    expect(tool("respond_b", w=w, a=a, b=b, aad=aad, pa=bad_share, y=y.to_bytes(32, "big"),
                ca=mine["ca"]) == {"error": "not a valid point"}, "an off-curve share")

    # The remember protocol: this side seals the request and opens the grant.
    label = random_text(rng, 1, 16)
    sealed = AESGCM(keys["request"]).encrypt(ZERO_NONCE, label.encode(), REQUEST_AD)
    expect(tool("open_request", request=keys["request"], grant=keys["grant"], sealed=sealed) ==
           {"label": label}, "open_request")
    expect(tool("open_request", request=keys["grant"], grant=keys["request"], sealed=sealed) ==
           {"error": "confirmation does not match"}, "a request under the grant key")
    control = AESGCM(keys["request"]).encrypt(ZERO_NONCE, b"a\tb", REQUEST_AD)
    expect(tool("open_request", request=keys["request"], grant=keys["grant"], sealed=control) ==
           {"error": "malformed bytes"}, "a label with a tab")
    cred_id, secret = secrets.token_bytes(16), secrets.token_bytes(32)
    got = tool("seal_grant", request=keys["request"], grant=keys["grant"], id=cred_id, secret=secret)
    opened = AESGCM(keys["grant"]).decrypt(ZERO_NONCE, bytes.fromhex(got["sealed"]), GRANT_AD)
    expect(len(got["sealed"]) == 128 and opened == cred_id + secret, "seal_grant")
    key = hkdf(secret, b"Kestrovan remembered phone key")
    expect(tool("phone_key", secret=secret) == {"key": key.hex()}, "phone_key")

    # The credential proof on the next session.
    phone_nonce, pc_nonce = secrets.token_bytes(32), secrets.token_bytes(32)
    proof = credential_transcript(key, a, b, aad, cred_id, phone_nonce, pc_nonce)
    common = dict(key=key, a=a, b=b, aad=aad, id=cred_id, phone_nonce=phone_nonce,
                  pc_nonce=pc_nonce)
    expect(tool("prove_credential", ca=proof["ca"], **common) ==
           {"cb": proof["cb"].hex(), "bind": proof["bind"].hex()}, "prove_credential")
    expect(tool("prove_credential", ca=proof["ca"][:31], **common) ==
           {"cb": proof["cb"].hex(), "error": "confirmation does not match"}, "a short cA")

    # The fingerprints and the tags.
    for _ in range(4):
        fingerprint = random_fingerprint_line(rng)
        sdp = random_sdp(rng, fingerprint, mutate=rng.random() < 0.5)
        text, refusal = strict_fingerprint(sdp)
        got = tool("fingerprint", sdp=sdp)
        want = {"fingerprint": text} if text else {"error": refusal}
        expect(got == want, f"fingerprint of {sdp!r}: {got}, not {want}")
    offer_line, answer_line = random_fingerprint_line(rng), random_fingerprint_line(rng)
    offer, answer = random_sdp(rng, offer_line, False), random_sdp(rng, answer_line, False)
    offer_fp, _ = strict_fingerprint(offer)
    answer_fp, _ = strict_fingerprint(answer)
    generation = rng.choice([0, 1, 2**32 - 1, rng.randrange(2**32)])
    expect(tool("offer_tag", bind=keys["bind"], generation=generation, offer=offer) ==
           {"tag": tag(keys["bind"], b"offer", generation, offer_fp, "").hex()}, "offer_tag")
    answer_tag = tag(keys["bind"], b"answer", generation, answer_fp, offer_fp)
    expect(tool("verify_answer", bind=keys["bind"], generation=generation, answer=answer,
                offer=offer, tag=answer_tag) == {}, "verify_answer")
    expect(tool("verify_answer", bind=keys["bind"], generation=generation, answer=answer,
                offer=offer, tag=answer_tag[:31]) == {"error": "DTLS binding does not match"},
           "a 31-byte tag")
    swapped = tag(keys["bind"], b"answer", generation, offer_fp, answer_fp)
    if offer_fp != answer_fp:
        expect(tool("verify_answer", bind=keys["bind"], generation=generation, answer=answer,
                    offer=offer, tag=swapped) == {"error": "DTLS binding does not match"},
               "the fingerprints swapped")


def main():
    if len(sys.argv) < 2:
        print("usage: pin_phone.py <kestrovan-pin-tool> [rounds]", file=sys.stderr)
        return 2
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 25
    self_check()
    seed = int(os.environ.get("PIN_PHONE_SEED", secrets.randbits(32)))
    rng = random.Random(seed)
    tool = Tool(sys.argv[1])
    for _ in range(rounds):
        round_trip(tool, rng)
    tool.close()
    if FAILURES:
        print(f"pin_phone: {len(FAILURES)} mismatches (PIN_PHONE_SEED={seed})", file=sys.stderr)
        return 1
    print(f"pin_phone: {rounds} rounds agree (PIN_PHONE_SEED={seed})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
