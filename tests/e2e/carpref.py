"""The CARP 1.0 hash, written from the protocol's definition, as the reference the proxy's
choice of parent is checked against."""
MASK = 0xFFFFFFFF


def rotl(x, n):
    return ((x << n) | (x >> (32 - n))) & MASK


def name_hash(text):
    h = 0
    for c in text.encode():
        h = (h + rotl(h, 19) + c) & MASK
    return h


def carp(url, member):
    """The CARP 1.0 score of url for a member (no member: the URL's own hash)."""
    member_hash = rotl((name_hash(member) * 0x62531966) & MASK, 21) if member else 0
    return rotl(((name_hash(url) ^ member_hash) * 0x62531966) & MASK, 21)
