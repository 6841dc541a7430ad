// Blowfish text cipher: ECB blocks written in a 64-character alphabet.
#pragma once

#include <string>
#include <string_view>

/// Cipher text of text under key: text padded with zero bytes to a multiple of 8, each block
/// enciphered with Blowfish (halves read big-endian) and written as 12 characters of
/// "./0-9a-zA-Z": six for the right half, then six for the left, least significant 6 bits
/// first. "" for an empty text. Only the first 72 key bytes count; an empty key is keyed as a
/// single zero byte. Safe to call from several threads (the key schedule is per call).
std::string blowfish_encrypt(std::string_view key, std::string_view text);
