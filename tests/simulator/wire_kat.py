#!/usr/bin/env python3
"""Writes wire_kat.txt: every message of one fixed driver session and one capsule exchange.

An independent computation of the wire form, standard library only: Diffie-Hellman with Python
integers, SHA-1 and HMAC from hashlib/hmac, Blowfish written out below with its initial tables
taken from the hexadecimal digits of pi and the driver's sign-extending key schedule. Run it
from anywhere; it writes the file beside itself.
"""
import hashlib
import hmac
import os
import struct

# The 1024-bit MODP prime of the second Oakley group (generator 2).
P = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF", 16)
Z = (0x3C5A9E17, 0xD2604B8F)
# The shared key table: 32 words, each little-endian; the key is the 16 bytes at byte 37.
PSK_TABLE = [
    0x5099FD75, 0x7BC5C655, 0xFE181F93, 0x7AC67096, 0x45308737, 0x89559E99, 0x7B6DAC3D,
    0x7FADBDA7, 0x46478B4A, 0x9234BFE9, 0x6E250478, 0x2C122F15, 0x11E1F9CB, 0xB22D0D5C,
    0x84179FD5, 0xC399EE01, 0x5C338BFC, 0x5D51967D, 0xADF3B0FB, 0x4283C1EB, 0xFA55C743,
    0xB37CF68C, 0x8FB0C963, 0x8BAFC236, 0x78338977, 0x9E539179, 0xBD3EA976, 0x82811524,
    0x07396B2B, 0xB8A90ED6, 0x55420189, 0xE67D7A65,
]
PSK = b"".join(struct.pack("<I", w) for w in PSK_TABLE)[37:37 + 16]

# Fixed draws. The client's twelve random words: x (3), Nc (5), SK (4), in draw order.
CLIENT_DRAWS = [
    0x9E3779B9, 0x7F4A7C15, 0xF39CC060,
    0x11111111, 0x22222222, 0x33333333, 0x44444444, 0x55555555,
    0x80FF7F01, 0xC0A08000, 0x0123ABCD, 0xFEDCBA98,
]
DRIVER_EXPONENT = bytes.fromhex(
    "B7E151628AED2A6ABF7158809CF4F3C762E7160F38B4DA56A784D9045190CFEF")
DRIVER_NONCE = bytes.fromhex("A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4")
SESSION_ID = 0x5EC2E7A1
TIMER_SET = 42


def pi_hex_words(count):
    """The first count 32-bit words of pi's fractional hexadecimal digits (Machin's formula)."""
    bits = 32 * count + 64
    one = 1 << bits

    def arctan_inv(n):
        total, term, k, sign = 0, one // n, 1, 1
        while term:
            total += sign * (term // k)
            term //= n * n
            k += 2
            sign = -sign
        return total

    pi = 16 * arctan_inv(5) - 4 * arctan_inv(239)
    frac = (pi - (3 << bits)) >> 64
    return [(frac >> (32 * (count - 1 - i))) & 0xFFFFFFFF for i in range(count)]


class Blowfish:
    """Blowfish with the driver's key schedule: each key byte is sign-extended before it is
    merged into its key word, and only the first 16 key bytes count."""
    _init = pi_hex_words(18 + 4 * 256)

    def __init__(self, key):
        words = self._init
        self.p = list(words[:18])
        self.s = [list(words[18 + 256 * i:18 + 256 * (i + 1)]) for i in range(4)]
        key = key[:16]
        j = 0
        for i in range(18):
            w = 0
            for _ in range(4):
                b = key[j]
                ext = b | 0xFFFFFF00 if b >= 0x80 else b
                w = ((w << 8) | ext) & 0xFFFFFFFF
                j = (j + 1) % len(key)
            self.p[i] ^= w
        left = right = 0
        for i in range(0, 18, 2):
            left, right = self.encipher(left, right)
            self.p[i], self.p[i + 1] = left, right
        for box in self.s:
            for i in range(0, 256, 2):
                left, right = self.encipher(left, right)
                box[i], box[i + 1] = left, right

    def f(self, x):
        a, b, c, d = x >> 24, (x >> 16) & 0xFF, (x >> 8) & 0xFF, x & 0xFF
        return ((((self.s[0][a] + self.s[1][b]) & 0xFFFFFFFF) ^ self.s[2][c]) + self.s[3][d]) & 0xFFFFFFFF

    def encipher(self, left, right):
        for i in range(16):
            left ^= self.p[i]
            right ^= self.f(left)
            left, right = right, left
        left, right = right, left
        return left ^ self.p[17], right ^ self.p[16]

    def decipher(self, left, right):
        for i in range(17, 1, -1):
            left ^= self.p[i]
            right ^= self.f(left)
            left, right = right, left
        left, right = right, left
        return left ^ self.p[0], right ^ self.p[1]

    def ecb(self, data, forward=True):
        """Each 8-byte block as two little-endian halves, the left one first."""
        out = bytearray()
        for i in range(0, len(data), 8):
            left, right = struct.unpack("<II", data[i:i + 8])
            left, right = (self.encipher if forward else self.decipher)(left, right)
            out += struct.pack("<II", left, right)
        return bytes(out)


def number(n):
    return n.to_bytes(132, "little")


def le32(*words):
    return b"".join(struct.pack("<I", w) for w in words)


def capsule(payload, session_id, cipher):
    padded = payload + bytes(-len(payload) % 8)
    total = 16 + len(padded) if payload else 16
    return le32(len(payload), total, session_id) + cipher.ecb(padded) + bytes(4)


def main():
    x = CLIENT_DRAWS[0] | CLIENT_DRAWS[1] << 32 | CLIENT_DRAWS[2] << 64
    nc = le32(*CLIENT_DRAWS[3:8])
    sk = le32(*CLIENT_DRAWS[8:12])
    y = int.from_bytes(DRIVER_EXPONENT, "big")
    a, b = pow(2, x, P), pow(2, y, P)
    k = pow(b, x, P)
    assert k == pow(a, y, P) and 2 <= b <= P - 2

    ini1_request = b"Ini1" + number(a) + nc + bytes(4)
    ini1_reply = le32(SESSION_ID) + number(b) + DRIVER_NONCE + bytes(4)
    k1 = hmac.new(PSK, ini1_request[136:160] + ini1_reply[136:160], hashlib.sha1).digest()
    mc = hmac.new(k1, number(a) + number(b), hashlib.sha1).digest()
    md = hmac.new(k1, number(b) + number(a), hashlib.sha1).digest()
    ini2_request = b"Ini2" + le32(SESSION_ID) + mc
    kek = hashlib.sha1(number(k)).digest()[:16]
    ini3_request = b"Ini3" + le32(SESSION_ID) + Blowfish(kek).ecb(sk)
    session = Blowfish(sk)
    ini3_reply = session.ecb(le32(*Z))

    packet = bytes([0x91, 0x02, 10, 0, 10, 0, 0, 0, 1, TIMER_SET])
    message = le32(0, len(packet) + 24, 0x222944, len(packet), len(packet)) + packet + bytes(4)
    capsule_request = capsule(message, SESSION_ID, session)
    reply_packet = bytes([0]) + packet[1:9] + bytes([TIMER_SET])
    capsule_reply = capsule(reply_packet, SESSION_ID, session)

    lines = [
        ("client_draws", le32(*CLIENT_DRAWS)),
        ("driver_exponent", DRIVER_EXPONENT),
        ("driver_nonce", DRIVER_NONCE),
        ("session_id", le32(SESSION_ID)),
        ("ini1_request", ini1_request),
        ("ini1_reply", ini1_reply),
        ("ini2_request", ini2_request),
        ("ini2_reply", md),
        ("ini3_request", ini3_request),
        ("ini3_reply", ini3_reply),
        ("capsule_request", capsule_request),
        ("capsule_reply", capsule_reply),
    ]
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "wire_kat.txt")
    with open(path, "w") as f:
        f.write("# Written by wire_kat.py. Each line: a name and its bytes in hex; words little-endian.\n")
        for name, data in lines:
            f.write(f"{name} {data.hex()}\n")


if __name__ == "__main__":
    main()
