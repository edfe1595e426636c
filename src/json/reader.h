// Reading a JSON document with simdjson's DOM as JSON itself reads it: a byte order
// mark before the document is passed over, an integer that no 64-bit integer holds
// is still a number (the fraction nearest to it, as any reader of JSON takes it),
// and no document is refused for its depth alone. Everything else simdjson refuses
// is not JSON: bad UTF-8, a lone surrogate, a number out of a double's range,
// trailing text. What simdjson leaves to its caller is a member repeated in one
// object: the DOM keeps every one of them, in order.
#pragma once

#include <cstddef>
#include <vector>

#include <simdjson.h>

/// A parser and its buffers, kept from document to document; one per thread.
struct json_reader {
    simdjson::dom::parser parser;
    // For the rare document with an integer past 64 bits: the same text with each
    // such integer written as a fraction.
    std::vector<char> rewritten;
};

/// Reads the `size` bytes at `data` into `doc`, which lives until the reader's next
/// document. `padded`: simdjson::SIMDJSON_PADDING bytes may be read past the end (else
/// the text is copied first). False for a text that is not one JSON document; throws
/// std::bad_alloc when there is no memory for it.
bool read_json(json_reader& reader, const char* data, std::size_t size, bool padded,
               simdjson::dom::element& doc);
