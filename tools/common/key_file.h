// Key files of protected UDP sessions: one line of 64 hexadecimal digits
// (32 random bytes), readable by its owner only. The environment variable
// SORV_UDP_KEY (the same 64 digits) stands in for a file named "-env".
#ifndef SORV_TOOLS_KEY_FILE_H
#define SORV_TOOLS_KEY_FILE_H

#include <cstdint>
#include <string>

namespace tools {

constexpr size_t kKeyBytes = 32;
// The key file name that reads SORV_UDP_KEY instead.
constexpr char kEnvName[] = "-env";

// Reads the key; false with a message when the file is missing, malformed,
// or readable by others.
bool read_key_file(const std::string &path, uint8_t key[kKeyBytes], std::string &error);
// Writes a new random key to a file that did not exist, mode 0600.
bool make_key_file(const std::string &path, std::string &error);

} // namespace tools

#endif
