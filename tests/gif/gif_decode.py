#!/usr/bin/env python3
"""A small GIF reader for the tests, written from the GIF89a format alone (standard library only).

  gif_decode.py file.gif OUT_DIR   decodes every image: writes OUT_DIR/frame<N>.idx (the palette
                                   indices) and OUT_DIR/frame<N>.pal (the local colour table), and
                                   prints a JSON summary on standard output.
  gif_decode.py --lzw data OUT     decodes one image-data field (minimum code size byte, sub-blocks,
                                   terminator) into OUT and prints a JSON summary.

Anything that breaks the format (a code beyond the dictionary, a missing end code, a short
sub-block chain, bytes after the trailer) exits with status 1 and a message.
"""
import json
import os
import sys


class Bad(Exception):
    pass


def read_sub_blocks(data, pos):
    """Joined payload of a sub-block chain at pos, the block sizes, and the position after it."""
    sizes = []
    payload = bytearray()
    while True:
        if pos >= len(data):
            raise Bad("sub-block chain runs past the end of the file")
        n = data[pos]
        pos += 1
        if n == 0:
            return bytes(payload), sizes, pos
        if pos + n > len(data):
            raise Bad("sub-block of %d bytes runs past the end of the file" % n)
        payload += data[pos:pos + n]
        sizes.append(n)
        pos += n


def lzw_decode(min_size, payload):
    """Indices and code-stream facts of one LZW image data payload."""
    clear = 1 << min_size
    end = clear + 1
    bitpos = 0
    total_bits = len(payload) * 8
    out = bytearray()
    table = None
    width = min_size + 1
    nxt = end + 1
    prev = None
    clears = []      # the decoder's next free code at every clear code after the first
    first = True
    ended = False
    codes = []       # every code read, in order
    short_end = False
    while True:
        if bitpos >= total_bits:
            raise Bad("code stream ends without the end code")
        start = bitpos >> 3
        chunk = int.from_bytes(payload[start:start + 3], "little")  # missing bytes read as zero
        code = (chunk >> (bitpos & 7)) & ((1 << width) - 1)
        if bitpos + width > total_bits:
            # Bits missing at the very end read as zero, as decoders do: the end code may be written
            # one bit narrower than the width a reader has grown to after the last string.
            if code != end:
                raise Bad("code stream ends without the end code")
            short_end = True
        bitpos = min(bitpos + width, total_bits)
        codes.append(code)
        if first:
            if code != clear:
                raise Bad("code stream does not start with the clear code")
            first = False
        if code == clear:
            if table is not None:
                clears.append({"next": nxt, "width": width})
            table = [bytes([i]) for i in range(clear)] + [b"", b""]
            width = min_size + 1
            nxt = end + 1
            prev = None
            continue
        if code == end:
            ended = True
            break
        if prev is None:
            if code >= clear:
                raise Bad("first code after a clear is not a literal")
            entry = table[code]
        elif code < nxt:
            entry = table[code]
            if nxt < 4096:
                table.append(table[prev] + entry[:1])
                nxt += 1
        elif code == nxt and nxt < 4096:
            entry = table[prev] + table[prev][:1]
            table.append(entry)
            nxt += 1
        else:
            raise Bad("code %d beyond the dictionary (next free %d)" % (code, nxt))
        if nxt == (1 << width) and width < 12:
            width += 1
        out += entry
        prev = code
    if not ended:
        raise Bad("no end code")
    spare = len(payload) * 8 - bitpos
    if spare >= 8:
        raise Bad("%d whole bytes after the end code" % (spare // 8))
    if spare and (payload[-1] >> (8 - spare)) != 0:
        raise Bad("padding bits after the end code are not zero")
    return bytes(out), clears, codes


def u16(data, pos):
    return data[pos] | (data[pos + 1] << 8)


def decode_file(path, out_dir):
    data = open(path, "rb").read()
    if data[:6] != b"GIF89a":
        raise Bad("not a GIF89a header")
    summary = {"width": u16(data, 6), "height": u16(data, 8), "packed": data[10],
               "background": data[11], "aspect": data[12], "loop": None, "frames": []}
    if summary["packed"] & 0x80:
        raise Bad("unexpected global colour table")
    pos = 13
    delay = None
    gce = None
    while True:
        if pos >= len(data):
            raise Bad("no trailer")
        tag = data[pos]
        if tag == 0x3B:
            pos += 1
            break
        if tag == 0x21:
            label = data[pos + 1]
            if label == 0xFF:
                size = data[pos + 2]
                ident = data[pos + 3:pos + 3 + size]
                body, _, pos = read_sub_blocks(data, pos + 3 + size)
                if ident == b"NETSCAPE2.0" and len(body) == 3 and body[0] == 1:
                    summary["loop"] = body[1] | (body[2] << 8)
            elif label == 0xF9:
                if data[pos + 2] != 4 or data[pos + 7] != 0:
                    raise Bad("malformed graphic control extension")
                gce = list(data[pos:pos + 8])
                delay = u16(data, pos + 4)
                pos += 8
            else:
                _, _, pos = read_sub_blocks(data, pos + 2)
            continue
        if tag != 0x2C:
            raise Bad("unexpected block 0x%02x at %d" % (tag, pos))
        left, top, w, h, packed = u16(data, pos + 1), u16(data, pos + 3), u16(data, pos + 5), u16(data, pos + 7), data[pos + 9]
        pos += 10
        if not packed & 0x80:
            raise Bad("image without a local colour table")
        entries = 2 << (packed & 7)
        palette = data[pos:pos + 3 * entries]
        pos += 3 * entries
        min_size = data[pos]
        payload, sizes, pos = read_sub_blocks(data, pos + 1)
        indices, clears, _ = lzw_decode(min_size, payload)
        if len(indices) != w * h:
            raise Bad("image of %dx%d decodes to %d indices" % (w, h, len(indices)))
        n = len(summary["frames"])
        with open(os.path.join(out_dir, "frame%d.idx" % n), "wb") as f:
            f.write(indices)
        with open(os.path.join(out_dir, "frame%d.pal" % n), "wb") as f:
            f.write(palette)
        summary["frames"].append({"delay": delay, "gce": gce, "left": left, "top": top, "width": w,
                                  "height": h, "packed": packed, "min_code_size": min_size,
                                  "blocks": len(sizes), "last_block": sizes[-1] if sizes else 0,
                                  "clears": clears})
        delay = None
        gce = None
    if pos != len(data):
        raise Bad("%d bytes after the trailer" % (len(data) - pos))
    return summary


def decode_lzw_field(path, out_path):
    data = open(path, "rb").read()
    payload, sizes, pos = read_sub_blocks(data, 1)
    if pos != len(data):
        raise Bad("bytes after the block terminator")
    if any(s != 255 for s in sizes[:-1]):
        raise Bad("a sub-block before the last is not full")
    indices, clears, codes = lzw_decode(data[0], payload)
    with open(out_path, "wb") as f:
        f.write(indices)
    return {"blocks": len(sizes), "last_block": sizes[-1] if sizes else 0, "payload": len(payload),
            "clears": clears, "codes": codes if len(codes) <= 64 else None}


def main(argv):
    try:
        if len(argv) == 4 and argv[1] == "--lzw":
            summary = decode_lzw_field(argv[2], argv[3])
        elif len(argv) == 3:
            summary = decode_file(argv[1], argv[2])
        else:
            print(__doc__, file=sys.stderr)
            return 2
    except (Bad, IndexError) as e:
        print("invalid GIF: %s" % e, file=sys.stderr)
        return 1
    json.dump(summary, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
