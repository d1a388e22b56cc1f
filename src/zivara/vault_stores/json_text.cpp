#include "zivara/vault_stores/json_text.hpp"

#include "proto/json/reader.hpp"

namespace wevi_zivara::vault_stores {

using wevi_proto::json::Reader;

namespace {

// The raw text of the value at the reader's position.
bool take_value(Reader& r, std::string_view text, std::string_view& raw) {
    (void)r.peek();
    const std::size_t start = r.offset();
    if (!r.skip_value()) return false;
    raw = text.substr(start, r.offset() - start);
    return true;
}

}  // namespace

std::optional<std::vector<std::string_view>> split_array_elements(std::string_view text) {
    Reader r(text);
    if (r.peek() != '[' || !r.begin_array()) return std::nullopt;
    std::vector<std::string_view> out;
    bool first = true;
    for (;;) {
        switch (r.next_element(first)) {
            case Reader::Step::End:
                if (!r.finish()) return std::nullopt;
                return out;
            case Reader::Step::Fault:
                return std::nullopt;
            case Reader::Step::Item:
                if (!take_value(r, text, out.emplace_back())) return std::nullopt;
        }
    }
}

std::optional<std::vector<std::pair<std::string, std::string_view>>> split_object_members(std::string_view text) {
    Reader r(text);
    if (r.peek() != '{' || !r.begin_object()) return std::nullopt;
    std::vector<std::pair<std::string, std::string_view>> out;
    bool first = true;
    std::string_view key;
    for (;;) {
        switch (r.next_key(first, key)) {
            case Reader::Step::End:
                if (!r.finish()) return std::nullopt;
                return out;
            case Reader::Step::Fault:
                return std::nullopt;
            case Reader::Step::Item: {
                auto& member = out.emplace_back(std::string(key), std::string_view());
                if (!take_value(r, text, member.second)) return std::nullopt;
            }
        }
    }
}

std::string pretty_json_text(std::string_view compact) {
    std::string out;
    out.reserve(compact.size() * 2);
    int depth = 0;
    auto new_line = [&] {
        out.push_back('\n');
        out.append(static_cast<std::size_t>(depth) * 2, ' ');
    };
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = 0; i < compact.size(); ++i) {
        const char c = compact[i];
        if (in_string) {
            out.push_back(c);
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                out.push_back(c);
                break;
            case '{':
            case '[':
                out.push_back(c);
                if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
                    out.push_back(compact[++i]);
                } else {
                    ++depth;
                    new_line();
                }
                break;
            case '}':
            case ']':
                --depth;
                new_line();
                out.push_back(c);
                break;
            case ',':
                out.push_back(c);
                new_line();
                break;
            case ':':
                out.append(": ");
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

}  // namespace wevi_zivara::vault_stores
