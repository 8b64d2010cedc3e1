#include "junit_report.h"

#include <cctype>
#include <vector>

namespace probe_board {

namespace {

struct Element {
    std::string name;
    std::map<std::string, std::string> attributes;
    int parent = -1;
};

class Reader {
public:
    explicit Reader(const std::string &text) : text_(text) {}

    // Every element in document order, or nothing with error_ set.
    std::optional<std::vector<Element>> elements()
    {
        skip_space();
        if (text_.compare(at_, 5, "<?xml") == 0) {
            const auto end = text_.find("?>", at_);
            if (end == std::string::npos) {
                return fail("the declaration is not closed");
            }
            at_ = end + 2;
        }
        std::vector<Element> out;
        std::vector<int> open;
        bool root_seen = false;
        while (at_ < text_.size()) {
            if (text_[at_] != '<') {
                const auto end = text_.find('<', at_);
                const std::string chars = text_.substr(at_, end == std::string::npos ? std::string::npos : end - at_);
                if (open.empty() && chars.find_first_not_of(" \t\r\n") != std::string::npos) {
                    return fail("text outside the root element");
                }
                if (!unescape(chars)) {
                    return std::nullopt;
                }
                at_ = end == std::string::npos ? text_.size() : end;
                continue;
            }
            if (text_.compare(at_, 4, "<!--") == 0) {
                const auto end = text_.find("-->", at_);
                if (end == std::string::npos) {
                    return fail("a comment is not closed");
                }
                at_ = end + 3;
                continue;
            }
            if (text_.compare(at_, 2, "</") == 0) {
                at_ += 2;
                const std::string name = read_name();
                skip_space();
                if (open.empty() || name != out[static_cast<std::size_t>(open.back())].name || !take('>')) {
                    return fail("a closing tag </" + name + "> that closes nothing open");
                }
                open.pop_back();
                continue;
            }
            ++at_;
            if (open.empty() && root_seen) {
                return fail("a second root element");
            }
            root_seen = true;
            Element element;
            element.name = read_name();
            if (element.name.empty()) {
                return fail("a tag without a name");
            }
            element.parent = open.empty() ? -1 : open.back();
            for (;;) {
                const bool spaced = skip_space();
                if (take('>')) {
                    open.push_back(static_cast<int>(out.size()));
                    break;
                }
                if (take('/')) {
                    if (!take('>')) {
                        return fail("'/' not followed by '>' in <" + element.name + ">");
                    }
                    break;
                }
                const std::string attribute = read_name();
                skip_space();
                if (!spaced || attribute.empty() || !take('=')) {
                    return fail("a malformed attribute in <" + element.name + ">");
                }
                skip_space();
                if (at_ >= text_.size() || (text_[at_] != '"' && text_[at_] != '\'')) {
                    return fail("an unquoted attribute " + attribute);
                }
                const char quote = text_[at_++];
                const auto end = text_.find(quote, at_);
                if (end == std::string::npos) {
                    return fail("an attribute " + attribute + " not closed");
                }
                const std::string raw = text_.substr(at_, end - at_);
                at_ = end + 1;
                if (raw.find('<') != std::string::npos) {
                    return fail("'<' in the attribute " + attribute);
                }
                const auto value = unescape(raw);
                if (!value || !element.attributes.emplace(attribute, *value).second) {
                    return value ? fail("the attribute " + attribute + " twice") : std::nullopt;
                }
            }
            out.push_back(std::move(element));
        }
        if (!open.empty()) {
            return fail("<" + out[static_cast<std::size_t>(open.back())].name + "> is not closed: the file ends first");
        }
        if (!root_seen) {
            return fail("no root element");
        }
        return out;
    }

    std::string error_;

private:
    std::nullopt_t fail(const std::string &why)
    {
        error_ = why + " (at byte " + std::to_string(at_) + ")";
        return std::nullopt;
    }

    bool skip_space()
    {
        const std::size_t from = at_;
        while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_])) != 0) {
            ++at_;
        }
        return at_ > from;
    }

    bool take(char c)
    {
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    std::string read_name()
    {
        const std::size_t from = at_;
        while (at_ < text_.size() &&
               (std::isalnum(static_cast<unsigned char>(text_[at_])) != 0 || text_[at_] == '_' || text_[at_] == '-' ||
                text_[at_] == '.' || text_[at_] == ':')) {
            ++at_;
        }
        return text_.substr(from, at_ - from);
    }

    std::optional<std::string> unescape(const std::string &raw)
    {
        static const std::map<std::string, std::string> named{
            {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}};
        std::string out;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '&') {
                out += raw[i];
                continue;
            }
            const auto end = raw.find(';', i);
            if (end == std::string::npos) {
                return fail("a bare '&'");
            }
            const std::string entity = raw.substr(i + 1, end - i - 1);
            if (const auto found = named.find(entity); found != named.end()) {
                out += found->second;
            } else if (entity.size() >= 2 && entity[0] == '#') {
                const bool hex = entity[1] == 'x';
                const std::string digits = entity.substr(hex ? 2 : 1);
                if (digits.empty() || digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") !=
                                          std::string::npos) {
                    return fail("a malformed character reference &" + entity + ";");
                }
                const unsigned long code = std::stoul(digits, nullptr, hex ? 16 : 10);
                out += code < 0x80 ? static_cast<char>(code) : '?';  // the names compared are ASCII
            } else {
                return fail("an unknown entity &" + entity + ";");
            }
            i = end;
        }
        return out;
    }

    const std::string &text_;
    std::size_t at_ = 0;
};

}  // namespace

std::optional<JUnitReport> read_junit(const std::string &xml, std::string &error)
{
    Reader reader(xml);
    const auto elements = reader.elements();
    if (!elements) {
        error = reader.error_;
        return std::nullopt;
    }
    JUnitReport report;
    if (const auto tests = (*elements)[0].attributes.find("tests"); tests != (*elements)[0].attributes.end()) {
        report.tests = std::stol(tests->second);
    }
    std::map<int, std::string> names;
    for (std::size_t i = 0; i < elements->size(); ++i) {
        const Element &e = (*elements)[i];
        if (e.name == "testcase") {
            const auto name = e.attributes.find("name");
            if (name == e.attributes.end()) {
                error = "a testcase without a name";
                return std::nullopt;
            }
            if (!report.cases.emplace(name->second, "passed").second) {
                error = "two testcases named " + name->second;
                return std::nullopt;
            }
            names[static_cast<int>(i)] = name->second;
        } else if ((e.name == "failure" || e.name == "error" || e.name == "skipped") && names.count(e.parent) != 0) {
            report.cases[names[e.parent]] = e.name == "failure" ? "failed" : e.name;
        }
    }
    return report;
}

}  // namespace probe_board
