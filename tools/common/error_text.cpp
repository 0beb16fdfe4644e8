/*
 * Builds one line of text from a numeric code by asking the library first and then searching a
 * local table of session codes. The table has the last word, so a code found there shows its own
 * name and meaning whatever the library answered.
 */
#include "error_text.h"

#include <mesk_standin.h>
#include <sorv.h>

namespace tools {

namespace {

// The code is stored as the macro's value and the name as a string, so both must be edited
// together when an entry changes.
struct SessionCode {
    int32_t code;
    const char *name;
    const char *meaning;
};

// The stand-in's codes, as its header documents them.
constexpr SessionCode kSessionCodes[] = {
    {MESK_ERR_UNKNOWN_SESSION, "MESK_ERR_UNKNOWN_SESSION", "no such session"},
    {MESK_ERR_BROKEN, "MESK_ERR_BROKEN", "the session is broken or closed"},
    {MESK_ERR_BAD_SIZE, "MESK_ERR_BAD_SIZE", "a datagram outside 20 to 1300 bytes"},
    {MESK_ERR_BAD_ARG, "MESK_ERR_BAD_ARG", "an argument of a session call is invalid"},
    {MESK_ERR_NO_RESOURCES, "MESK_ERR_NO_RESOURCES", "out of memory, threads or session ids"},
    {MESK_ERR_WOULD_BLOCK, "MESK_ERR_WOULD_BLOCK", "the mutex is taken"},
    {MESK_ERR_TIMEOUT, "MESK_ERR_TIMEOUT", "no session came within the time asked for"},
    {MESK_ERR_SOCKET, "MESK_ERR_SOCKET", "the address does not resolve, or the socket or bind failed"},
    {MESK_ERR_UNKNOWN_LISTENER, "MESK_ERR_UNKNOWN_LISTENER", "no such listener"},
    {MESK_ERR_NO_KEY, "MESK_ERR_NO_KEY", "no key for the UDP session, and --insecure not given"},
    {MESK_ERR_UNSUPPORTED, "MESK_ERR_UNSUPPORTED", "this build has no protection for UDP sessions (use --insecure)"},
};

} // namespace

std::string describe_error(int32_t code) {
    const char *name = sorv_error_name(code);
    const char *meaning = sorv_error_meaning(code);
    for (const auto &c : kSessionCodes) {
        if (c.code == code) {
            name = c.name;
            meaning = c.meaning;
        }
    }
    // The first operand has to be a std::string: adding to a bare const char * would move the
    // pointer, not join text.
    return std::string(name) + " (" + std::to_string(code) + "): " + meaning;
}

} // namespace tools
