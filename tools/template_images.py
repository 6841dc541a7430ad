#!/usr/bin/python3
"""Draws the built-in images of the proxy's pages and writes src/web/template_images.cpp."""
import sys

FONT = {  # 5x7 glyphs, one string per row
    'f': ["  ##", " #  ", " #  ", "### ", " #  ", " #  ", " #  "],
    'i': [" # ", "   ", "## ", " # ", " # ", " # ", "###"],
    'l': ["## ", " # ", " # ", " # ", " # ", " # ", "###"],
    't': [" #  ", " #  ", "### ", " #  ", " #  ", " # #", "  # "],
    'r': ["    ", "    ", "# ##", "##  ", "#   ", "#   ", "#   "],
    'e': ["    ", "    ", " ## ", "#  #", "####", "#   ", " ###"],
    'a': ["    ", "    ", " ## ", "   #", " ###", "#  #", " ###"],
}


def lzw_encode(pixels, min_code):
    """Codes each pixel as a literal, clearing before the code width would grow."""
    clear, eoi, width = 1 << min_code, (1 << min_code) + 1, min_code + 1
    per_clear = (1 << min_code) - 2 if min_code > 1 else 1
    codes = []
    for start in range(0, len(pixels), per_clear):
        codes.append(clear)
        codes.extend(pixels[start:start + per_clear])
    codes.append(eoi)
    out, acc, bits = bytearray(), 0, 0
    for code in codes:
        acc |= code << bits
        bits += width
        while bits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            bits -= 8
    if bits:
        out.append(acc & 0xFF)
    blocks = bytearray([min_code])
    for i in range(0, len(out), 255):
        chunk = out[i:i + 255]
        blocks += bytes([len(chunk)]) + chunk
    return blocks + b"\x00"


def gif(width, height, palette, pixels, transparent=None):
    bits = max(1, (len(palette) - 1).bit_length())
    palette = palette + [(0, 0, 0)] * ((1 << bits) - len(palette))
    data = bytearray(b"GIF89a")
    data += width.to_bytes(2, "little") + height.to_bytes(2, "little")
    data += bytes([0x80 | ((bits - 1) << 4) | (bits - 1), 0, 0])
    for rgb in palette:
        data += bytes(rgb)
    if transparent is not None:
        data += bytes([0x21, 0xF9, 4, 1, 0, 0, transparent, 0])
    data += b"\x2c" + bytes(4) + width.to_bytes(2, "little") + height.to_bytes(2, "little")
    data += b"\x00" + lzw_encode(pixels, max(2, bits)) + b"\x3b"
    return bytes(data)


def checkered():
    return gif(8, 8, [(0xC0, 0xC0, 0xC0), (0xFF, 0xFF, 0xFF)],
               [(x + y) % 2 for y in range(8) for x in range(8)])


def arrow(up):
    rows = []
    for y in range(9):
        r = y if up else 8 - y
        half = r // 2 if r < 8 else 4
        rows.append([1 if abs(x - 4) <= half and 1 <= r <= 8 else 0 for x in range(9)])
    return gif(9, 9, [(0xFF, 0xFF, 0xFF), (0x33, 0x33, 0x66)], sum(rows, []), transparent=0)


def logo(scale):
    text = "filtrella"
    funnel_w = 10 * scale
    glyph_w = [len(FONT[c][0]) for c in text]
    width = funnel_w + 4 * scale + sum((w + 1) * scale for w in glyph_w)
    height = 12 * scale
    img = [[0] * width for _ in range(height)]
    for y in range(height):  # a funnel: a wide rim narrowing to a spout
        fy = y // scale
        half = 5 * scale - fy * scale // 2 if fy < 8 else scale
        for x in range(funnel_w):
            if abs(x - funnel_w // 2) < half:
                img[y][x] = 2 if fy < 2 else 1
    x0 = funnel_w + 4 * scale
    for c, w in zip(text, glyph_w):
        for gy, row in enumerate(FONT[c]):
            for gx, cell in enumerate(row):
                if cell == "#":
                    for dy in range(scale):
                        for dx in range(scale):
                            img[(gy + 3) * scale + dy][x0 + gx * scale + dx] = 3
        x0 += (w + 1) * scale
    palette = [(0xFF, 0xFF, 0xFF), (0x3A, 0x6E, 0xA5), (0x9C, 0xC3, 0xE6), (0x22, 0x33, 0x55)]
    return gif(width, height, palette, sum(img, []), transparent=0)


def tiny_gif():
    return gif(1, 1, [(0, 0, 0), (0xFF, 0xFF, 0xFF)], [0], transparent=0)


def tiny_swf():
    """An empty Flash movie: header, background colour, show frame, end."""
    body = bytes([0x78, 0x00, 0x05, 0x5F, 0x00, 0x00, 0x0F, 0xA0, 0x00])  # 1x1 px frame rect
    body += (12 << 8).to_bytes(2, "little") + (1).to_bytes(2, "little")  # 12 fps, 1 frame
    body += ((9 << 6) | 3).to_bytes(2, "little") + bytes([0xFF, 0xFF, 0xFF])  # background
    body += (1 << 6).to_bytes(2, "little") + (0).to_bytes(2, "little")  # show frame, end
    return b"FWS" + bytes([6]) + (8 + len(body)).to_bytes(4, "little") + body


def emit(name, data):
    lines = ["const unsigned char %s[] = {" % name]
    for i in range(0, len(data), 16):
        lines.append("    " + ", ".join("0x%02x" % b for b in data[i:i + 16]) + ",")
    lines.append("};")
    lines.append("const size_t %s_size = sizeof %s;" % (name, name))
    return "\n".join(lines)


def main():
    images = [("kTinyGif", tiny_gif()), ("kLogo1Gif", logo(3)), ("kLogoGif", logo(2)),
              ("kCheckeredGif", checkered()), ("kTinySwf", tiny_swf()),
              ("kUpArrowGif", arrow(True)), ("kDownArrowGif", arrow(False))]
    out = ["// The built-in images of the proxy's pages, drawn by tools/template_images.py.",
           "// clang-format off", '#include "web/template_pages.h"', "",
           "namespace template_images {"]
    for name, data in images:
        out += ["", emit(name, data)]
    out += ["", "}  // namespace template_images", ""]
    sys.stdout.write("\n".join(out))


main()
