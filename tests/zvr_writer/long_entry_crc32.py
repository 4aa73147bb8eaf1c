#!/usr/bin/env python3
"""CRC-32 (zlib) of the writer test's repeated pattern over the two ZIP64 boundary lengths.

The pattern is 1000003 bytes, byte i = (i * 131 + 7) & 0xFF, repeated and cut to length.
A constant fill would not do: any 0xFFFFFFFF bytes of one value have CRC-32 0.
"""
import zlib

LENGTH = 1000003
chunk = bytes(((i * 131 + 7) & 0xFF) for i in range(LENGTH))
for size in (0xFFFFFFFF, 0xFFFFFFFE):
    crc, left = 0, size
    while left > 0:
        take = min(left, LENGTH)
        crc = zlib.crc32(chunk if take == LENGTH else chunk[:take], crc)
        left -= take
    print(f"{size:#x}: {crc:#010x}")
