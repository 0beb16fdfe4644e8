/*
 * Converts session keys between raw bytes and a line of hexadecimal digits. Reading takes the text
 * from the environment or from a file that passed the permission check, and both ways end in
 * parse_key. Writing draws random bytes, encodes them and stores them in a newly created private
 * file.
 */
#include "key_file.h"

#include "system.h"

#include <mesk_standin.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tools {
namespace {

constexpr char kHex[] = "0123456789abcdef";

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 64 digits, then nothing but an optional line end.
bool parse_key(const std::string &text, uint8_t key[kKeyBytes]) {
    // Any run of CR and LF at the end is dropped, so both line-end styles work; a trailing blank
    // stays and fails the length test.
    std::string t = text;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    if (t.size() != 2 * kKeyBytes) return false;
    for (size_t i = 0; i < kKeyBytes; ++i) {
        const int hi = hex_digit(t[2 * i]), lo = hex_digit(t[2 * i + 1]);
        // Bytes before the bad digit are already in key, so callers may use it only after a true
        // result.
        if (hi < 0 || lo < 0) return false;
        key[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

// At most a few hundred bytes; a key file is one line.
bool read_text(const std::string &path, std::string &text, std::string &error) {
    if (!private_file_check(path, error)) return false;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) {
        error = "key '" + path + "': " + std::strerror(errno);
        return false;
    }
    // Room for 64 digits and a line end. A short read needs no check of its own, since parse_key
    // tests the length.
    char buf[256];
    const size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    text.assign(buf, n);
    return true;
}

} // namespace

bool read_key_file(const std::string &path, uint8_t key[kKeyBytes], std::string &error) {
    std::string text;
    // This name is compared before any file access, so a real file called "-env" has to be given
    // as "./-env".
    if (path == kEnvName) {
        const char *env = std::getenv("SORV_UDP_KEY");
        if (!env) {
            error = "key '-env': SORV_UDP_KEY is not set";
            return false;
        }
        text = env;
    } else if (!read_text(path, text, error)) {
        return false;
    }
    if (parse_key(text, key)) return true;
    error = "key '" + path + "': not one line of 64 hexadecimal digits";
    return false;
}

bool make_key_file(const std::string &path, std::string &error) {
    uint8_t key[kKeyBytes];
    static_assert(kKeyBytes == MESK_UDP_KEY_BYTES);
    if (Mesk_Udp_Make_Key(key) < 0) {
        error = "no random bytes from the system";
        return false;
    }
    std::string text;
    for (uint8_t b : key) {
        // High half first, as parse_key expects: 0xa7 becomes "a7".
        text += kHex[b >> 4];
        text += kHex[b & 15];
    }
    text += '\n';
    std::memset(key, 0, sizeof key);
    FILE *f = create_private_file(path);
    if (!f) {
        error = "key '" + path + "': " + std::strerror(errno);
        return false;
    }
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose comes first in the test so that the file is closed even after a short write; it also
    // flushes the buffer, so a full disk may show up only here.
    if (std::fclose(f) != 0 || !ok) {
        error = "key '" + path + "': not written";
        return false;
    }
    return true;
}

} // namespace tools
