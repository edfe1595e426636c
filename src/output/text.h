// A fixed buffer that report text is formatted into; the entry point writes it out
// in one go. Text past the capacity is dropped and remembered as an overflow.
#pragma once

#include <cstddef>

struct text_sink {
    char* data;
    std::size_t capacity;
    std::size_t length;
    bool overflow;
};

/// Appends printf-formatted text.
void put(text_sink& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

/// Appends `n` bytes of `text` as they are.
void put_bytes(text_sink& out, const char* text, std::size_t n);
