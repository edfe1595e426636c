// parse_floor FILE...: the least that verifying or reporting on exports can cost:
// read each file as the verifier reads it and parse it with the same JSON library,
// nothing more. Prints the number of audit lines parsed, so none of it is skipped.
#include <cstdio>
#include <vector>

#include <nlohmann/json.hpp>

#include "files/files.h"

int main(int argc, char** argv) {
    file_bytes data;
    std::size_t lines = 0;
    for (int i = 1; i < argc; ++i) {
        if (!read_whole_file(argv[i], data)) return 2;
        nlohmann::json doc = nlohmann::json::parse(data.data(), data.data() + data.size(), nullptr, false);
        if (doc.is_discarded()) return 2;
        lines += doc["audit"].size();
    }
    std::printf("%zu audit lines\n", lines);
    return 0;
}
