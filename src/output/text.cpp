/*
 * Appends at data + length in a caller's buffer; neither function clears overflow, so one check
 * after the last append covers them all.
 */
#include "output/text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

void put(text_sink& out, const char* format, ...) {
    std::size_t room = out.capacity - out.length;
    std::va_list args;
    va_start(args, format);
    int n = std::vsnprintf(out.data + out.length, room, format, args);
    va_end(args);
    if (n < 0) return;
    // vsnprintf also writes a NUL, so with 10 bytes left 9 characters fit and 10 are cut to 9.
    if (static_cast<std::size_t>(n) >= room) {
        out.overflow = true;
        out.length = out.capacity > 0 ? out.capacity - 1 : 0;
        return;
    }
    out.length += static_cast<std::size_t>(n);
}

void put_bytes(text_sink& out, const char* text, std::size_t n) {
    std::size_t room = out.capacity - out.length;
    if (n > room) {
        out.overflow = true;
        n = room;
    }
    std::memcpy(out.data + out.length, text, n);
    out.length += n;
}
