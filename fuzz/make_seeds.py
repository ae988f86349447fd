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


# --- app_service_frame: mode byte (even: a line to decode; odd: a set to encode) ---------------

fr = "app_service_frame"


def line(name, text):
    write(fr, "decode-" + name, b"\x00" + text)


line("request", b'{"id":1,"message":{"service_name":"CameraLight","req_version":"1","req_action":"GetCameraLightTime","req_data":"{}"}}')
line("every-kind", b'{"id":9007199254740992,"message":{"s":"t\\u00e9\\ud83d\\ude00","i":-5,"u":18446744073709551615,'
     b'"d":1.5e-300,"z":-0.0,"b":true,"n":null,"o":{"a":[1,[2,{}]]},"k":"\\u0000"}}')
line("id-beyond-2-53", b'{"id":9007199254740993,"message":{}}')
line("id-negative", b'{"id":-1,"message":{}}')
line("id-real", b'{"id":1.0,"message":{}}')
line("id-text", b'{"id":"1","message":{}}')
line("no-message", b'{"id":7}')
line("message-array", b'{"id":7,"message":[]}')
line("duplicate-keys", b'{"id":1,"id":2,"message":{"a":1,"a":2}}')
line("not-json", b'{"id":1,"message":{}')
line("not-an-object", b'[1,2,3]')
line("empty", b'')
line("invalid-utf8", b'{"id":1,"message":{"a":"\xc3\x28"}}')
line("lone-surrogate", b'{"id":1,"message":{"a":"\\ud800"}}')
line("number-overflow", b'{"id":1,"message":{"a":1e999}}')
line("depth-64", b'{"id":1,"message":' + b'{"a":' * 62 + b'{}' + b'}' * 62 + b'}')
line("depth-65", b'{"id":1,"message":' + b'{"a":' * 63 + b'{}' + b'}' * 63 + b'}')
line("depth-65-then-garbage", b'[' * 65 + b'x')
line("garbage-then-deep", b'[' * 10 + b'x' + b'[' * 70)
line("trailing-text", b'{"id":1,"message":{}} x')
line("bom", b'\xef\xbb\xbf{"id":1,"message":{}}')


def text(s):
    return bytes([len(s)]) + s


S, U8, I16, U16, I32, U32, I64, U64, F32, F64, C16, BOOL, SET, ARR = range(1, 15)
write(fr, "encode-every-kind", b"\x01" + le32(5, 0) + bytes([13])
      + text(b"s") + bytes([S]) + text(b"text")
      + text(b"u8") + bytes([U8, 200])
      + text(b"i16") + bytes([I16]) + struct.pack("<h", -3)
      + text(b"f") + bytes([F32]) + struct.pack("<f", 0.1)
      + text(b"nan") + bytes([F32]) + le32(0x7FC00000))
write(fr, "encode-reals-and-chars", b"\x01" + le32(0, 1) + bytes([4])
      + text(b"inf") + bytes([F64]) + le32(0, 0x7FF00000)
      + text(b"neg") + bytes([F64]) + le32(0, 0x80000000)
      + text(b"c") + bytes([C16]) + struct.pack("<H", 0x41)
      + text(b"u64") + bytes([U64]) + le32(0xFFFFFFFF, 0xFFFFFFFF))
write(fr, "encode-lone-surrogate-keys", b"\x01" + le32(1, 2) + bytes([2])
      + bytes([1, 0xF5]) + struct.pack("<H", 0xD800) + bytes([C16]) + struct.pack("<H", 0xDC00)
      + bytes([1, 0xF5]) + struct.pack("<H", 0xD801) + bytes([BOOL, 1]))
write(fr, "encode-nested-70", b"\x01" + le32(3, 0) + (bytes([1]) + text(b"n") + bytes([SET])) * 70 + bytes([0]))
write(fr, "encode-nested-arrays", b"\x01" + le32(3, 0) + bytes([1]) + text(b"a") + bytes([ARR, 3, I32]) + le32(7)
      + bytes([ARR, 1, ARR, 0, SET, 0]) + b"trailing error text \xff")


# --- data_contracts: selector (contract, through the service, no data), timer, data bytes -----

dc = "data_contracts"
CONTRACTS = ["SetCameraLightOnRequest", "SetCameraLightOnResponse", "SetCameraLightOffRequest",
             "SetCameraLightOffResponse", "GetCameraLightTimeRequest", "GetCameraLightTimeResponse",
             "TurnCameraLightOnForTimeRequest", "TurnCameraLightOnForTimeResponse", "IsCameraLightOnResponse"]
for i, name in enumerate(CONTRACTS):
    write(dc, "%d-%s-empty-object" % (i, name), bytes([i, 0]) + b"{}")
write(dc, "turn-time-9", bytes([6, 9]) + b'{"time":9}')
write(dc, "turn-time-255", bytes([6, 0]) + b'{"time":255}')
write(dc, "turn-time-256", bytes([6, 0]) + b'{"time":256}')
write(dc, "turn-time-negative", bytes([6, 0]) + b'{"time":-1}')
write(dc, "turn-time-real", bytes([6, 0]) + b'{"time":1.0}')
write(dc, "turn-time-text", bytes([6, 0]) + b'{"time":"5"}')
write(dc, "turn-time-null", bytes([6, 0]) + b'{"time":null}')
write(dc, "turn-time-twice", bytes([6, 0]) + b'{"time":1,"time":2}')
write(dc, "turn-time-case", bytes([6, 0]) + b'{"Time":300,"x":{"time":[1]}}')
write(dc, "turn-text-null", bytes([6, 0]) + b'null')
write(dc, "turn-array", bytes([6, 0]) + b'[{"time":1}]')
write(dc, "turn-trailing", bytes([6, 0]) + b'{"time":1} {}')
write(dc, "turn-utf16le", bytes([6, 0]) + '{"time":7}'.encode("utf-16-le"))
write(dc, "turn-utf16be-bom", bytes([6, 0]) + b"\xfe\xff" + '{"time":8}'.encode("utf-16-be"))
write(dc, "turn-utf16-odd", bytes([6, 0]) + '{"time":7}'.encode("utf-16-le") + b"\x00")
write(dc, "turn-utf8-bom", bytes([6, 0]) + b'\xef\xbb\xbf{"time":3}')
write(dc, "turned-on-true", bytes([8, 0]) + b'{"turned_on":true}')
write(dc, "turned-on-number", bytes([8, 0]) + b'{"turned_on":1}')
write(dc, "get-time-type-hint", bytes([5, 0]) + b'{"__type":"x:#y","time":4}')
write(dc, "service-set-on", bytes([0x10, 3]) + b'{}')
write(dc, "service-set-off-null", bytes([0x11, 3]) + b'null')
write(dc, "service-get-time", bytes([0x12, 42]) + b'{"ignored":[1,{"a":null}]}')
write(dc, "service-turn-on-for-time", bytes([0x13, 0]) + b'{"time":30}')
write(dc, "service-turn-null", bytes([0x13, 0]) + b'null')
write(dc, "service-turn-bad", bytes([0x13, 0]) + b'{"time":1e1}')
write(dc, "service-is-on-no-data", bytes([0x34, 1]) + b'')
write(dc, "service-invalid-utf8", bytes([0x13, 0]) + b'{"time":\xff}')


# --- request_processing: flags (device, fake outcome), fake code, key mask, entries -----------
# Entry values: kind byte (0 null, 1-3 text, 4 int, 5 double, 6 Boolean, 7 char, 8 nested set);
# a text byte below 0xC0 picks word (byte mod 36) from the harness's list.

W = {w: i for i, w in enumerate([
    "service_name", "req_version", "req_action", "req_data", "CameraLight", "cameralight",
    "CAMERALIGHT", "Fake", "1", "1.0", " 2.5 ", "1e3", "-0", "1,000", "v1", "", "SetCameraLightOn",
    "SetCameraLightOff", "GetCameraLightTime", "TurnCameraLightOnForTime", "IsCameraLightOn",
    "turncameralightonfortime", "Blink", "{}", '{"time":9}', '{"time":256}', '{"time":-1}',
    "null", '{"time":null}', "[]", '{"time":1,"time":2}', '{"x":{"time":3}}', "Service_Name"])}


def word(w):
    return bytes([1, W[w]])


def request(service, version, action, data, mask=0):
    return bytes([mask]) + word(service) + word(version) + word(action) + word(data)


rp = "request_processing"
for outcome in range(6):
    write(rp, "fake-outcome-%d" % outcome, bytes([outcome << 2 | 1]) + le32(0x80020001)
          + request("Fake", "1", "GetCameraLightTime", '{"time":9}'))
write(rp, "fake-code-with-bits-24-to-30", bytes([2 << 2 | 1]) + le32(0x6D616373)
      + request("Fake", "1", "IsCameraLightOn", "{}"))
write(rp, "fake-success-code", bytes([2 << 2 | 1]) + le32(0x00000000) + request("Fake", "1", "Blink", "{}"))
write(rp, "turn-on-for-time", bytes([0]) + le32(0) + request("CameraLight", "1", "TurnCameraLightOnForTime", '{"time":9}'))
write(rp, "set-on-small-letters", bytes([0]) + le32(0) + request("cameralight", "1.0", "SetCameraLightOn", "{}"))
write(rp, "set-off", bytes([0]) + le32(0) + request("CAMERALIGHT", " 2.5 ", "SetCameraLightOff", "null"))
write(rp, "get-time-busy", bytes([2]) + le32(0) + request("CameraLight", "1", "GetCameraLightTime", "{}"))
write(rp, "is-on-device-absent", bytes([3]) + le32(0) + request("CameraLight", "1", "IsCameraLightOn", "{}"))
write(rp, "no-device", bytes([1]) + le32(0) + request("CameraLight", "1", "GetCameraLightTime", "{}"))
write(rp, "time-out-of-range", bytes([0]) + le32(0) + request("CameraLight", "1", "TurnCameraLightOnForTime", '{"time":256}'))
write(rp, "time-twice", bytes([0]) + le32(0) + request("CameraLight", "1", "turncameralightonfortime", '{"time":1,"time":2}'))
write(rp, "version-v1", bytes([0]) + le32(0) + request("CameraLight", "v1", "GetCameraLightTime", "{}"))
write(rp, "version-grouped", bytes([0]) + le32(0) + request("CameraLight", "1,000", "GetCameraLightTime", "{}"))
write(rp, "unknown-action", bytes([0]) + le32(0) + request("CameraLight", "1", "Blink", "{}"))
write(rp, "no-req-data", bytes([0]) + le32(0) + request("CameraLight", "1", "GetCameraLightTime", "{}", mask=8)[:-2])
write(rp, "version-a-number", bytes([0]) + le32(0) + bytes([2]) + word("CameraLight") + bytes([5, 4, 0])
      + word("GetCameraLightTime") + word("{}"))
write(rp, "data-a-nested-set", bytes([0]) + le32(0) + bytes([0]) + word("CameraLight") + word("1")
      + word("TurnCameraLightOnForTime") + bytes([8, 1, 0, 4]) + le32(3))
write(rp, "extra-keys-and-case", bytes([0]) + le32(0) + request("CameraLight", "1", "IsCameraLightOn", "{}")
      + word("Service_Name") + word("Fake") + bytes([0xC3, 3, 0x41, 0xF5, 0x00, 0xD8, 0x42]) + bytes([6, 1]))


# --- sysif_driver: flags (bit 0 sessions off), then operations (opcode byte mod 8) ------------
# 0 raw call, 1 handshake (steps byte, wrong-proof byte), 2/3 capsule (client, how, ...),
# 4 end a client's session, 5 a flood of Ini1 (count), 6 many capsules (count/8, client),
# 7 a fault (which, argument).

sd = "sysif_driver"
RAW, HANDSHAKE, CAPSULE, END, FLOOD, MANY, FAULT = 0, 1, 2, 4, 5, 6, 7


def capsule(client, how, *operands):
    return bytes([CAPSULE, client, how]) + bytes(operands)


def raw(pick, head, body, out, shape=0, code=0x12345678):
    return bytes([RAW, pick]) + (le32(code) if pick >= 0xF0 else b"") + bytes([head]) + struct.pack("<H", len(body)) + body + struct.pack("<H", out) + bytes([shape])


write(sd, "session-timer-set-and-read", bytes([0, HANDSHAKE, 2, 0]) + capsule(0, 0, 1, 42) + capsule(0, 0, 0, 0))
write(sd, "clear-timer-set-and-read", bytes([1]) + capsule(0, 0, 1, 17) + capsule(0, 0, 0, 0))
write(sd, "clear-unknown-operation", bytes([1]) + capsule(0, 0, 2, 5))
write(sd, "clear-raw-packet-short-output", bytes([1]) + capsule(0, 1 | 2, 12) + bytes(range(12)) + struct.pack("<H", 1))
write(sd, "session-broken-message-id", bytes([0, HANDSHAKE, 2, 0]) + capsule(0, 4, 1, 9) + le32(1))
write(sd, "session-other-control-code", bytes([0, HANDSHAKE, 2, 0]) + capsule(0, 8, 0, 0) + le32(0x222940))
write(sd, "session-flipped-byte", bytes([0, HANDSHAKE, 2, 0]) + capsule(0, 32, 0, 0, 20, 1))
write(sd, "session-short-output", bytes([0, HANDSHAKE, 2, 0]) + capsule(0, 64, 0, 0, 0xF8))
write(sd, "session-message-padding", bytes([0, HANDSHAKE, 2, 0]) + capsule(0, 16, 1, 3, 33, 7))
write(sd, "wrong-proof", bytes([0, HANDSHAKE, 2, 0xFF]))
write(sd, "half-done-then-capsule", bytes([0, HANDSHAKE, 1, 0, HANDSHAKE, 0, 0]) + capsule(0, 0, 0, 0))
write(sd, "end-session-twice", bytes([0, HANDSHAKE, 2, 0, END, 0, END, 0]) + capsule(0, 0, 0, 0))
write(sd, "flood-of-ini1", bytes([0, HANDSHAKE, 2, 0, FLOOD, 79, FLOOD, 10]) + capsule(0, 0, 0, 0))
write(sd, "log-beyond-limit", bytes([1, MANY, 140, 0]))
write(sd, "faults-busy-status-shape", bytes([0, HANDSHAKE, 2, 0, FAULT, 1, 2]) + capsule(0, 0, 0, 0)
      + bytes([FAULT, 2, 5]) + capsule(0, 0, 1, 9) + bytes([FAULT, 2, 0, FAULT, 5, 1 | 4 << 2]) + capsule(0, 0, 0, 0)
      + bytes([FAULT, 5, 3]) + capsule(0, 0, 0, 0) + bytes([FAULT, 5, 2]) + capsule(0, 0, 0, 0))
write(sd, "faults-handshake", bytes([0, FAULT, 0, 0x11, HANDSHAKE, 2, 0, FAULT, 3, 1, HANDSHAKE, 2, 0,
                                     FAULT, 4, 1, HANDSHAKE, 2, 0, FAULT, 8, 0, HANDSHAKE, 2, 0]))
write(sd, "model-number", bytes([0]) + raw(3, 0, b"", 128) + raw(3, 0, b"", 127) + raw(3, 0, b"x", 128)
      + bytes([FAULT, 6, 40]) + raw(3, 0, b"", 200))
write(sd, "raw-tags-and-sizes", bytes([0]) + raw(0, 1, bytes(156), 160) + raw(0, 3 | 8, bytes(20), 20)
      + raw(0, 5 | 8, bytes(16), 8) + raw(0, 7, b"", 0) + raw(0, 0, b"", 0) + raw(1, 8, b"", 0)
      + raw(2, 0, bytes(16), 16) + raw(0xF0, 0, b"", 4))
write(sd, "raw-null-buffers", bytes([0]) + raw(0, 1, bytes(156), 160, 1) + raw(3, 0, b"", 128, 2)
      + raw(3, 0, b"", 128, 4))
