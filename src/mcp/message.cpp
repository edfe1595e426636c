// Looking members up, and turning values into a reply's JSON.
#include "mcp/message.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <unordered_map>

using simdjson::dom::element_type;

bool member(mcp_value o, std::string_view key, mcp_value& value) {
    bool found = false;
    const simdjson::dom::object members = o.get_object().value_unsafe();
    for (auto [name, each] : members) {
        if (name == key) {
            value = each;
            found = true;
        }
    }
    return found;
}

bool has_member(mcp_value o, std::string_view key) {
    mcp_value ignored;
    return member(o, key, ignored);
}

mcp_value no_members() {
    // Read once and never changed: every caller may share it.
    static simdjson::dom::parser parser;
    static const mcp_value empty = parser.parse("{}", 2).value_unsafe();
    return empty;
}

bool is_integer(mcp_value v) {
    return v.type() == element_type::INT64 || v.type() == element_type::UINT64;
}

mcp_json reply_value(mcp_value v) {
    switch (v.type()) {
        case element_type::ARRAY: {
            mcp_json items = mcp_json::array();
            const simdjson::dom::array given = v.get_array().value_unsafe();
            for (mcp_value item : given) items.push_back(reply_value(item));
            return items;
        }
        case element_type::OBJECT: {
            // Where each name first came, looked up by name: a hostile object with
            // many members costs no more than its size.
            mcp_json object = mcp_json::object();
            mcp_json::object_t& members = object.get_ref<mcp_json::object_t&>();
            std::unordered_map<std::string_view, std::size_t> place;
            const simdjson::dom::object given = v.get_object().value_unsafe();
            for (auto [name, each] : given) {
                auto [at, first] = place.try_emplace(name, members.size());
                if (first) {
                    members.emplace_back(std::string(name), reply_value(each));
                } else {
                    std::next(members.begin(), static_cast<std::ptrdiff_t>(at->second))->second = reply_value(each);
                }
            }
            return object;
        }
        case element_type::INT64: return v.get_int64().value_unsafe();
        case element_type::UINT64: return v.get_uint64().value_unsafe();
        case element_type::DOUBLE: return v.get_double().value_unsafe();
        case element_type::STRING: return std::string(v.get_string().value_unsafe());
        case element_type::BOOL: return v.get_bool().value_unsafe();
        case element_type::NULL_VALUE: return nullptr;
    }
    return nullptr;
}

int nesting(std::string_view text) {
    int depth = 0;
    int deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}
