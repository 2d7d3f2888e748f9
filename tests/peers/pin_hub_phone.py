#!/usr/bin/python3
"""The phone's side of the PIN signalling, as a phone runs it through the hub: the test that plays
the hub relays the streamer's `signal` payloads here and sends on what this side answers. The
arithmetic is pin_phone.py's own (plain-integer P-256, python3-cryptography, libargon2).

One JSON request per line on standard input, one JSON answer per line on standard output:
  {"op": "start", "pin": "...", "salt": b64, "viewer": "...", "streamer": id, "session": id,
   "app": n}                                   a new session request's context   -> {}
  {"op": "pin_a"}                              -> {"payload": pin_a}
  {"op": "pin_b", "payload": p, "remember": label or null}
                                               -> {"payload": pin_confirm, "cb_ok": bool}
  {"op": "pin_remembered", "payload": p}       -> {"id": b64, "key": b64}  (the PC's key of it)
  {"op": "pin_cred_a"}                         -> {"payload": pin_cred_a}
  {"op": "pin_cred_b", "payload": p}           -> {"payload": pin_cred_confirm, "cb_ok": bool}
  {"op": "offer", "payload": p}                -> {"bind_ok": bool}
  {"op": "answer", "payload": p, "offer": o}   the bind of the phone's answer p to offer o
                                               -> {"payload": p with its bind}
Exits 77 (a skip) when a peer library is missing, unless the environment variable CI is set.
"""
import base64
import json
import os
import secrets
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pin_phone as p  # noqa: E402

from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # noqa: E402


def b64(data):
    return base64.b64encode(data).decode()


def unb64(text):
    return base64.b64decode(text.encode(), validate=True)


class Phone:
    def __init__(self):
        self.ctx = None
        self.x = None
        self.pa = None
        self.keys = None
        self.bind = None
        self.credential = None
        self.phone_nonce = None

    def start(self, r):
        salt = unb64(r["salt"])
        self.ctx = {
            "w": p.stretch(r["pin"].encode(), salt),
            "a": ("phone:" + r["viewer"]).encode(),
            "b": ("pc:" + r["streamer"].lower()).encode(),
            "aad": p.aad_of(r["session"].lower(), r["app"], salt),
        }
        self.bind = None
        return {}

    def pin_a(self, _):
        w = int.from_bytes(self.ctx["w"], "big")
        self.x = 1 + secrets.randbelow(p.N - 1)
        self.pa = p.encode(p.add(p.mul(self.x, p.G), p.mul(w, p.M)))
        return {"payload": {"kind": "pin_a", "v": 1, "msg": b64(self.pa)}}

    def pin_b(self, r):
        c = self.ctx
        pb = unb64(r["payload"]["msg"])
        w = int.from_bytes(c["w"], "big")
        k = p.mul(self.x, p.add(p.decode(pb), p.neg(p.mul(w, p.NPT))))
        s = p.schedule(c["a"], c["b"], self.pa, pb, k, c["w"], c["aad"])
        cb_ok = s["cb"] == unb64(r["payload"]["confirm"])
        self.keys = p.session_keys(s["ke"])
        self.bind = self.keys["bind"]
        out = {"kind": "pin_confirm", "confirm": b64(s["ca"])}
        if r.get("remember"):
            sealed = AESGCM(self.keys["request"]).encrypt(p.ZERO_NONCE, r["remember"].encode(),
                                                          p.REQUEST_AD)
            out["remember"] = b64(sealed)
        return {"payload": out, "cb_ok": cb_ok}

    def pin_remembered(self, r):
        opened = AESGCM(self.keys["grant"]).decrypt(p.ZERO_NONCE, unb64(r["payload"]["sealed"]),
                                                    p.GRANT_AD)
        assert len(opened) == 48
        self.credential = (opened[:16], opened[16:])
        key = p.hkdf(self.credential[1], b"Kestrovan remembered phone key")
        return {"id": b64(self.credential[0]), "key": b64(key)}

    def pin_cred_a(self, _):
        self.phone_nonce = secrets.token_bytes(32)
        return {"payload": {"kind": "pin_cred_a", "v": 1, "id": b64(self.credential[0]),
                            "nonce": b64(self.phone_nonce)}}

    def pin_cred_b(self, r):
        c = self.ctx
        key = p.hkdf(self.credential[1], b"Kestrovan remembered phone key")
        proof = p.credential_transcript(key, c["a"], c["b"], c["aad"], self.credential[0],
                                        self.phone_nonce, unb64(r["payload"]["nonce"]))
        cb_ok = proof["cb"] == unb64(r["payload"]["confirm"])
        self.bind = proof["bind"]
        return {"payload": {"kind": "pin_cred_confirm", "confirm": b64(proof["ca"])},
                "cb_ok": cb_ok}

    def offer(self, r):
        payload = r["payload"]
        if self.bind is None or "bind" not in payload:
            return {"bind_ok": False}
        fingerprint, refusal = p.strict_fingerprint(payload["sdp"].encode())
        if fingerprint is None:
            return {"bind_ok": False, "error": refusal}
        want = p.tag(self.bind, b"offer", payload.get("generation", 0), fingerprint, "")
        return {"bind_ok": want == unb64(payload["bind"])}

    def answer(self, r):
        payload = dict(r["payload"])
        mine, refusal = p.strict_fingerprint(payload["sdp"].encode())
        if mine is None:
            return {"error": refusal}
        theirs, refusal = p.strict_fingerprint(r["offer"]["sdp"].encode())
        if theirs is None:
            return {"error": refusal}
        payload["bind"] = b64(p.tag(self.bind, b"answer", payload.get("generation", 0), mine,
                                    theirs))
        return {"payload": payload}


def main():
    p.self_check()
    phone = Phone()
    for line in sys.stdin:
        request = json.loads(line)
        try:
            answer = getattr(phone, request["op"])(request)
        except Exception as error:  # the test reads the failure as an answer
            answer = {"error": f"{type(error).__name__}: {error}"}
        print(json.dumps(answer), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
