#!/usr/bin/env python3
"""Writes the seed corpora (corpus/<target>/<name>) in the input layouts the targets read.

Run from any folder; it rewrites only the seeds named here. The fuzzer's own finds are not
kept here: scripts/fuzz.sh works on a copy in its build folder."""
import os
import random
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
rng = random.Random(2409)

OAKLEY2 = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22"
    "514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6"
    "F44C42E9A637ED6B0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381"
    "FFFFFFFFFFFFFFFF", 16)


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(bytes(data))


def le32(*words):
    return b"".join(struct.pack("<I", w & 0xFFFFFFFF) for w in words)


# --- bignum_gmp: op byte, alias byte, operands (length byte, words) ---------------------------

def words_of(value, n):
    """value as n two's-complement words, least significant first."""
    value &= (1 << (32 * n)) - 1
    return [(value >> (32 * i)) & 0xFFFFFFFF for i in range(n)]


def operand(value, n):
    return bytes([n]) + le32(*words_of(value, n))


def filled(fill, top, n):
    return bytes([0x80 | n]) + le32(fill, top)


def rand_words(n):
    return rng.getrandbits(32 * n)


ADD, SUB, MUL, DIV, MODEXP, POWMOD, BEYOND = range(7)
bn = "bignum_gmp"
write(bn, "add-carry-across-words", bytes([ADD, 0]) + operand(0x7FFFFFFFFFFFFFFF, 2) + operand(1, 1))
write(bn, "add-negative-into-operand", bytes([ADD, 1]) + operand(-1, 1) + operand(rand_words(5), 6))
write(bn, "add-66-words", bytes([ADD, 2]) + operand(rand_words(65), 66) + operand(-rand_words(60), 66))
write(bn, "sub-to-zero", bytes([SUB, 0]) + operand(0x12345678, 1) + operand(0x12345678, 3))
write(bn, "sub-most-negative-65-words", bytes([SUB, 0]) + operand(5, 1) + filled(0, 0x80000000, 65))
write(bn, "mul-33-by-33-words", bytes([MUL, 0]) + operand(rand_words(33), 33) + operand(rand_words(32), 33))
write(bn, "mul-negative-by-one-word", bytes([MUL, 1]) + operand(-rand_words(40), 40) + operand(0xFFFFFFF, 1))
write(bn, "mul-square-in-place", bytes([MUL, 3]) + operand(-rand_words(30), 31))
write(bn, "mul-most-negative", bytes([MUL, 0]) + filled(0, 0x80000000, 30) + filled(0, 0x80000000, 30))
write(bn, "div-66-words-by-one-word", bytes([DIV, 0]) + operand(rand_words(66), 66) + operand(97, 1))
write(bn, "div-negative-by-negative", bytes([DIV, 1]) + operand(-rand_words(20), 20) + operand(-rand_words(7), 7))
write(bn, "div-quotient-and-remainder-one-record", bytes([DIV, 3]) + operand(rand_words(12), 12) + operand(-3, 1))
write(bn, "div-by-zero", bytes([DIV, 0]) + operand(rand_words(4), 4) + operand(0, 2))
write(bn, "div-smaller-dividend", bytes([DIV, 4]) + operand(3, 1) + operand(rand_words(9), 9))
write(bn, "modexp-key-agreement", bytes([MODEXP, 0]) + operand(OAKLEY2, 33) + operand(2, 1)
      + operand(rand_words(96) | 1 << 95, 4))
write(bn, "modexp-negative-base", bytes([MODEXP, 1]) + operand(OAKLEY2, 33) + operand(-rand_words(40), 40)
      + operand(rand_words(60), 2))
write(bn, "modexp-negative-modulus", bytes([MODEXP, 3]) + operand(-rand_words(100), 4) + operand(rand_words(50), 2)
      + operand(rand_words(200), 7))
write(bn, "modexp-zero-exponent-modulus-one", bytes([MODEXP, 0]) + operand(1, 1) + operand(7, 1) + operand(0, 1))
write(bn, "modexp-zero-modulus", bytes([MODEXP, 2]) + operand(0, 1) + operand(7, 1) + operand(3, 1))
write(bn, "powmod-result-fits", bytes([POWMOD, 0]) + operand(OAKLEY2, 33) + operand(rand_words(1000), 33)
      + operand(rand_words(96), 3) + bytes([33]))
write(bn, "powmod-result-too-long", bytes([POWMOD, 0]) + operand(OAKLEY2, 33) + operand(rand_words(1000), 33)
      + operand(rand_words(96), 3) + bytes([5]))
write(bn, "pow2mod", bytes([POWMOD, 1]) + operand(OAKLEY2, 33) + operand(0, 0) + operand(rand_words(96), 4)
      + bytes([33]))
write(bn, "beyond-add-67-words", bytes([BEYOND, 1]) + operand(rand_words(64), 67) + operand(1, 1))
write(bn, "beyond-mul-34-by-33-words", bytes([BEYOND, 0]) + operand(rand_words(1080), 34) + operand(rand_words(1050), 33))
write(bn, "beyond-mul-33-by-33-words", bytes([BEYOND, 0]) + operand(rand_words(1040), 33) + operand(rand_words(1040), 33))


# --- sha1_openssl: key length (16 bits), split seed, key, message ------------------------------

def sha1_seed(key, split, message):
    return struct.pack("<H", len(key)) + bytes([split]) + key + message


sh = "sha1_openssl"
write(sh, "empty", sha1_seed(b"", 0, b""))
write(sh, "abc", sha1_seed(b"key", 1, b"abc"))
write(sh, "one-block-less-padding", sha1_seed(b"", 7, b"a" * 55))
write(sh, "padding-spills-a-block", sha1_seed(b"k" * 20, 9, b"b" * 56))
write(sh, "block-boundaries", sha1_seed(bytes(range(64)), 3, bytes(rng.getrandbits(8) for _ in range(200))))
write(sh, "key-longer-than-a-block", sha1_seed(bytes(range(100)), 5, b"Hi There"))
write(sh, "rfc2202-case-2", sha1_seed(b"Jefe", 0, b"what do ya want for nothing?"))


# --- session_replies: flags, then directives and capsule-call parameters in call order --------
# Directive bytes: 0 honest; 1 honest with patches (count-1, then offset16 + value each);
# 2 raw bytes (length16, bytes; bit 2: S_FALSE); 3 a code (index) with the output written when
# bit 2 is set; bit 3: a bytes-returned word follows.
# A capsule call: code byte (< 0xC0: the misc-function code), input length16, input, output
# length16, shape (0 plain, 4 one buffer, 5 null input, 6 null count, 7 null output).

HONEST = 0
TIMER_READ = bytes([0x91, 0x02, 10, 0, 10, 0, 0, 0, 0, 0])


def call(inp, out_len, shape=0, code=None):
    head = bytes([0]) if code is None else bytes([0xC0]) + le32(code)
    return head + struct.pack("<H", len(inp)) + inp + struct.pack("<H", out_len) + bytes([shape])


def patch(*pairs):
    out = bytes([1, len(pairs) - 1])
    for at, value in pairs:
        out += struct.pack("<H", at) + bytes([value])
    return out


HANDSHAKE = bytes([HONEST] * 4)  # probe, Ini1, Ini2, Ini3
END = bytes([HONEST])
LAST = call(b"", 0)
se = "session_replies"
write(se, "honest-session-timer-calls", bytes([0]) + HANDSHAKE + bytes([2])
      + call(TIMER_READ, 10) + END + call(bytes(range(40)), 17, shape=4) + END + END + LAST)
write(se, "honest-session-async", bytes([4]) + HANDSHAKE + bytes([1])
      + call(TIMER_READ, 10) + END + END + LAST)
write(se, "sessions-not-supported", bytes([1]) + bytes([HONEST]) + bytes([2])
      + call(TIMER_READ, 10) + END + call(b"\x01\x02\x03", 0) + END + LAST + END)
write(se, "capsule-before-handshake", bytes([2]) + call(TIMER_READ, 10) + HANDSHAKE + bytes([0]) + END + LAST)
write(se, "probe-fails", bytes([0]) + bytes([3, 0]) + bytes([HONEST] * 3) + bytes([0]) + END + LAST)
write(se, "ini1-fails", bytes([0]) + bytes([HONEST, 3, 0]) + bytes([1]) + call(TIMER_READ, 10) + LAST)
write(se, "ini1-reply-zero-public-value", bytes([0]) + bytes([HONEST, 3 | 4, 7]) + bytes([HONEST, HONEST, HONEST])
      + bytes([0]) + LAST)
write(se, "ini1-reply-patched-public-value", bytes([0]) + bytes([HONEST]) + patch((4, 0xFF), (135, 0x80))
      + bytes([HONEST, HONEST, HONEST]) + bytes([0]) + LAST)
write(se, "ini2-wrong-proof", bytes([0]) + bytes([HONEST, HONEST]) + patch((19, 0))
      + bytes([HONEST]) + bytes([1]) + call(TIMER_READ, 10) + LAST)
write(se, "ini2-fails", bytes([0]) + bytes([HONEST, HONEST, 3, 3]) + bytes([HONEST]) + bytes([0]) + LAST)
write(se, "ini3-short-answer", bytes([0]) + bytes([HONEST, HONEST, HONEST]) + bytes([2]) + struct.pack("<H", 3)
      + b"\x01\x02\x03" + bytes([HONEST]) + bytes([0]) + LAST)
write(se, "ini3-fails-after-writing", bytes([0]) + bytes([HONEST, HONEST, HONEST, 3 | 4, 0]) + bytes([HONEST])
      + bytes([0]) + LAST)
write(se, "capsule-payload-length-beyond-output", bytes([0]) + HANDSHAKE + bytes([1])
      + call(TIMER_READ, 10) + patch((0, 0xFF)) + END + LAST)
write(se, "capsule-total-length-beyond-buffer", bytes([0]) + HANDSHAKE + bytes([1])
      + call(TIMER_READ, 10) + patch((4, 0x40)) + END + LAST)
write(se, "capsule-total-length-below-header", bytes([0]) + HANDSHAKE + bytes([1])
      + call(TIMER_READ, 10) + patch((4, 3)) + END + LAST)
write(se, "capsule-call-fails", bytes([0]) + HANDSHAKE + bytes([2])
      + call(TIMER_READ, 10) + bytes([3, 2]) + call(TIMER_READ, 10) + END + END + LAST)
write(se, "capsule-raw-reply-in-clear", bytes([1]) + bytes([HONEST]) + bytes([1])
      + call(TIMER_READ, 10) + bytes([2]) + struct.pack("<H", 26) + le32(12, 32, 0) + bytes(range(14))
      + END + LAST + END)
write(se, "capsule-invalid-arguments", bytes([0]) + HANDSHAKE + bytes([4])
      + call(TIMER_READ, 10, shape=5) + call(TIMER_READ, 10, shape=6) + call(TIMER_READ, 10, shape=7)
      + call(b"", 0, code=0x222940) + END + END + LAST)
write(se, "capsule-bytes-returned-odd", bytes([0]) + HANDSHAKE + bytes([1])
      + call(TIMER_READ, 10) + bytes([8]) + le32(0xFFFFFFFF) + END + LAST)


# --- model_number: selector, result index, count, character set, block bytes ------------------

def model_block(**texts):
    offsets = {"id": 4, "bios": 27, "serial": 32, "model": 40, "exbios": 80, "wwan": 91, "config": 92}
    block = bytearray(128)
    for name, text in texts.items():
        block[offsets[name]:offsets[name] + len(text)] = text
    return bytes(block)


FULL = model_block(id=b"VLD-7731-CAMLIGHT-0042", bios=b"1.07A", serial=b"SN04711", model=b"Veldaris Tab 10 LTE",
                   exbios=b"EXB-2.31.09", wwan=b"W", config=b"CFG-0000-1111-2222-3333-4444-555566")
mn = "model_number"
for selector, name in enumerate(["id", "model", "serial", "bios-version", "extended-bios", "wwan-id",
                                 "configuration-id"]):
    write(mn, "selector-%d-%s" % (selector, name), bytes([selector, 0, 128, 0]) + FULL)
write(mn, "unknown-selector", bytes([7, 0, 128, 0]) + FULL)
write(mn, "call-fails", bytes([1, 3, 128, 0]) + FULL)
write(mn, "short-answer", bytes([1, 0, 45, 0]) + FULL)
write(mn, "fields-without-zero", bytes([6, 2, 128, 0]) + bytes([0x41] * 128))
write(mn, "latin1-texts", bytes([1, 0, 128, 1]) + bytes(range(128, 256)))
write(mn, "invalid-utf8", bytes([0, 0, 128, 0]) + bytes([0xC3, 0x28, 0xE2, 0x82]) * 32)
write(mn, "shift-jis", bytes([1, 0, 128, 3]) + bytes(40) + "カメラライト".encode("shift_jis") + bytes(76))
