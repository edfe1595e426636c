// Requests, notifications and batches of one session, and the errors JSON-RPC
// names for what is not one of them. Every reply is one line of compact JSON.
#include "mcp/protocol.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

#include "mcp/tools.h"
#include "version.h"

using json = mcp_json;

namespace {

// Newest first: a client asking for another version is offered the newest.
const char* const supported_versions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

// JSON-RPC 2.0's error codes.
constexpr int parse_error = -32700;
constexpr int invalid_request = -32600;
constexpr int method_not_found = -32601;
constexpr int invalid_params = -32602;
constexpr int internal_error = -32603;

// How deeply a message's arrays and objects may nest. Copying or printing a value
// recurses once a level, and inserting a member can copy the members before it, so
// a deeper line is refused before anything is built from it.
constexpr int max_nesting = 128;

const char instructions[] =
    "Each tool runs one command of the tesselbox puzzle and returns what the game prints. "
    "Every action but reset costs one unit of the level's budget; status, list, start, score "
    "and export are free. A line starting with ERR is the game refusing by its rules, not a "
    "tool error: it changes nothing.";

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

json error_reply(const json& id, int code, const std::string& message) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

json result_reply(const json& id, json result) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

bool batches_allowed(const std::string& version) {
    // Batches were part of the protocol until 2025-06-18 took them out.
    return version == "2025-03-26" || version == "2024-11-05";
}

json tool_result(const std::string& text, bool is_error) {
    return {{"content", json::array({{{"type", "text"}, {"text", text}}})}, {"isError", is_error}};
}

json initialize(mcp_session& s, const json& asked) {
    s.version = supported_versions[0];
    for (const char* v : supported_versions) {
        if (asked == v) s.version = v;
    }
    return {{"protocolVersion", s.version},
            {"capabilities", {{"tools", {{"listChanged", false}}}}},
            {"serverInfo", {{"name", "tesselbox-mcp"}, {"title", "tesselbox"}, {"version", TESSELBOX_VERSION}}},
            {"instructions", instructions}};
}

json list_tools() {
    json listed = json::array();
    for (const tool_spec& t : tools()) listed.push_back(tool_listing(t));
    return {{"tools", listed}};
}

// The game's output for the export tool without a path is the document, then the
// line that says where it went: only the document is the result.
std::string without_export_line(std::string output) {
    const std::string line = std::string("EXPORTED ") + export_to_result + "\n";
    if (output.size() >= line.size() && output.compare(output.size() - line.size(), line.size(), line) == 0) {
        output.resize(output.size() - line.size());
    }
    return output;
}

json call_tool(const mcp_session& s, const json& id, const json& params) {
    auto name = params.find("name");
    if (name == params.end() || !name->is_string()) {
        return error_reply(id, invalid_params, "Invalid params: tools/call needs a tool name");
    }
    const tool_spec* tool = find_tool(name->get<std::string>());
    if (tool == nullptr) {
        return error_reply(id, invalid_params, "Unknown tool: " + name->get<std::string>());
    }
    auto arguments = params.find("arguments");
    std::vector<std::string> words;
    std::string error;
    if (!command_words(*tool, arguments == params.end() ? nullptr : &*arguments, words, error)) {
        return result_reply(id, tool_result(error + "\n", true));
    }
    words.insert(words.begin(), tool->name);
    game_result run = run_game(s.game, words);
    bool to_result = words[0] == "export" && !(arguments != params.end() && arguments->contains("path"));
    return result_reply(id, tool_result(to_result ? without_export_line(run.output) : run.output,
                                        run.failed));
}

// A message that is a JSON object: a request, a notification or a response.
std::optional<json> answer_message(mcp_session& s, const json& m, bool in_batch) {
    if (!m.is_object()) return error_reply(nullptr, invalid_request, "Invalid Request: not an object");
    auto id_it = m.find("id");
    bool has_id = id_it != m.end();
    // Ids are strings or integers; a reply to anything else cannot name it.
    json id = has_id && (id_it->is_string() || id_it->is_number_integer()) ? *id_it : json();
    auto method = m.find("method");
    // The error response to a request whose id could not be read has a null id.
    bool null_id_error = has_id && id_it->is_null() && method == m.end() && m.contains("error");
    if (m.value("jsonrpc", json()) != "2.0" || (has_id && id.is_null() && !null_id_error) ||
        (method != m.end() && !method->is_string())) {
        return error_reply(id, invalid_request, "Invalid Request");
    }
    if (method == m.end()) {
        // A response: the server sends no requests, so there is nothing to match it to.
        if (has_id && (m.contains("result") || m.contains("error"))) return std::nullopt;
        return error_reply(id, invalid_request, "Invalid Request: no method");
    }
    const std::string& name = method->get_ref<const std::string&>();
    auto params_it = m.find("params");
    static const json no_params = json::object();
    const json& params = params_it == m.end() ? no_params : *params_it;
    if (!has_id) return std::nullopt;  // notifications: initialized, cancelled and any other
    if (!params.is_object()) return error_reply(id, invalid_params, "Invalid params: not an object");

    if (name == "ping") return result_reply(id, json::object());
    if (name == "initialize") {
        if (in_batch) return error_reply(id, invalid_request, "Invalid Request: initialize may not be batched");
        if (!s.version.empty()) return error_reply(id, invalid_request, "Invalid Request: already initialized");
        auto asked = params.find("protocolVersion");
        if (asked == params.end() || !asked->is_string()) {
            return error_reply(id, invalid_params, "Invalid params: initialize needs a protocolVersion string");
        }
        return result_reply(id, initialize(s, *asked));
    }
    if (s.version.empty()) {
        return error_reply(id, invalid_request, "Invalid Request: initialize first");
    }
    if (name == "tools/list") return result_reply(id, list_tools());
    if (name == "tools/call") return call_tool(s, id, params);
    return error_reply(id, method_not_found, "Method not found: " + name);
}

// Reads a line as the parser does without building anything: whether it is one JSON
// text, and how deeply its arrays and objects nest.
struct nesting_reader {
    int depth = 0;
    int deepest = 0;

    bool open() {
        deepest = std::max(deepest, ++depth);
        return true;
    }
    bool close() {
        --depth;
        return true;
    }
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(json::number_integer_t) { return true; }
    bool number_unsigned(json::number_unsigned_t) { return true; }
    bool number_float(json::number_float_t, const json::string_t&) { return true; }
    bool string(json::string_t&) { return true; }
    bool binary(json::binary_t&) { return true; }
    bool start_object(std::size_t) { return open(); }
    bool key(json::string_t&) { return true; }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }
};

std::optional<json> answer_json(mcp_session& s, const json& m) {
    if (!m.is_array()) return answer_message(s, m, false);
    if (!batches_allowed(s.version)) {
        return error_reply(nullptr, invalid_request,
                           s.version.empty() ? std::string("Invalid Request: a batch before initialize")
                                             : "Invalid Request: protocol version " + s.version +
                                                   " has no batches");
    }
    if (m.empty()) return error_reply(nullptr, invalid_request, "Invalid Request: empty batch");
    json replies = json::array();
    for (const json& each : m) {
        std::optional<json> reply = answer_message(s, each, true);
        if (reply) replies.push_back(std::move(*reply));
    }
    if (replies.empty()) return std::nullopt;
    return replies;
}

}  // namespace

std::optional<std::string> answer_line(mcp_session& s, std::string_view line) {
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) return std::nullopt;
    try {
        // The parser would stop at a NUL as at the end of the text, and take what
        // came before it for the whole line.
        nesting_reader nesting;
        if (line.find('\0') != std::string_view::npos || !json::sax_parse(line, &nesting)) {
            return dump(error_reply(nullptr, parse_error, "Parse error"));
        }
        if (nesting.deepest > max_nesting) {
            return dump(error_reply(nullptr, invalid_request,
                                    "Invalid Request: nested more than " + std::to_string(max_nesting) +
                                        " levels deep"));
        }
        json m = json::parse(line, nullptr, false);
        if (m.is_discarded()) return dump(error_reply(nullptr, parse_error, "Parse error"));
        std::optional<json> reply = answer_json(s, m);
        if (!reply) return std::nullopt;
        return dump(*reply);
    } catch (const std::exception& e) {
        return dump(error_reply(nullptr, internal_error, std::string("Internal error: ") + e.what()));
    }
}

std::string oversized_message_reply() {
    return dump(error_reply(nullptr, invalid_request, "Invalid Request: message larger than 1 MiB"));
}
