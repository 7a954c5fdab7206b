#!/usr/bin/env python3
"""Independent SipHash-1-3 used to compute the fixed vectors of the proxy port tests.

Run: python3 siphash13_reference.py
"""
import struct

MASK = (1 << 64) - 1


def rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & MASK


def sipround(v):
    v0, v1, v2, v3 = v
    v0 = (v0 + v1) & MASK; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32)
    v2 = (v2 + v3) & MASK; v3 = rotl(v3, 16); v3 ^= v2
    v0 = (v0 + v3) & MASK; v3 = rotl(v3, 21); v3 ^= v0
    v2 = (v2 + v1) & MASK; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32)
    return [v0, v1, v2, v3]


def siphash13(k0, k1, data):
    v = [0x736f6d6570736575 ^ k0, 0x646f72616e646f6d ^ k1, 0x6c7967656e657261 ^ k0, 0x7465646279746573 ^ k1]
    n = len(data)
    full = n - n % 8
    for i in range(0, full, 8):
        m = struct.unpack('<Q', data[i:i + 8])[0]
        v[3] ^= m
        v = sipround(v)
        v[0] ^= m
    b = (n & 0xff) << 56
    for i, c in enumerate(data[full:]):
        b |= c << (8 * i)
    v[3] ^= b
    v = sipround(v)
    v[0] ^= b
    v[2] ^= 0xff
    for _ in range(3):
        v = sipround(v)
    return v[0] ^ v[1] ^ v[2] ^ v[3]


def port_hash(pk, k):
    return siphash13(0, 0, struct.pack('<Q', 32) + bytes(pk) + bytes([k]))


if __name__ == '__main__':
    print('empty, zero key:', hex(siphash13(0, 0, b'')))
    key = (0x0706050403020100, 0x0f0e0d0c0b0a0908)
    for n in (0, 1, 7, 8, 15, 16, 41):
        print(f'len {n}, key 00..0f:', hex(siphash13(key[0], key[1], bytes(range(n)))))
    pk = bytes(range(32))
    for k in range(11):
        print(f'H(pk=00..1f, {k}):', hex(port_hash(pk, k)))
    pk2 = bytes([0xab] * 32)
    for k in range(11):
        print(f'H(pk=ab*32, {k}):', hex(port_hash(pk2, k)))
