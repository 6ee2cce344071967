/*
 * Collects what a command shows and renders it later as aligned text or as JSON. The record,
 * table, message and error calls just append items in call order; render walks them without
 * changing them. Each Value carries its text and its JSON type, set when it is made: text output
 * prints the former as it is, and json decides between quoting it, a bare number, a boolean and
 * null. JSON keys and strings all pass through jsonString, which turns arbitrary bytes into valid
 * UTF-8.
 */
#include "Output.h"

#include <algorithm>
#include <cmath>

namespace hrxtool {

namespace {

// Length of the valid UTF-8 sequence at s[i] (overlongs, surrogates and
// code points past U+10FFFF are not valid), or 0.
size_t utf8Length(const std::string &s, size_t i)
{
    const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = at(i);
    size_t n;
    unsigned cp;
    // Lead bytes 0xC0 and 0xC1 could start only overlong forms, and 0xF5 and up only code points
    // past U+10FFFF, so they are refused along with stray continuation bytes.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size())
        return 0;
    for (size_t k = 1; k < n; k++) {
        if ((at(i + k) & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC starts as 2, becomes 0x82, then 0x20AC.
        cp = cp << 6 | (at(i + k) & 0x3F);
    }
    // Some bad sequences pass the byte tests and show only in the decoded value: E0 80 80 decodes
    // to 0, below the 0x800 that three bytes must reach.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

// Member values must already be JSON text, since only the keys are quoted here; that is what lets
// arrays and objects nest.
std::string object(const std::vector<std::pair<const char *, std::string>> &members)
{
    std::string out = "{";
    for (size_t i = 0; i < members.size(); i++)
        out += (i ? ", " : "") + jsonString(members[i].first) + ": " + members[i].second;
    return out + "}";
}

std::string array(const std::vector<Column> &columns, const std::vector<Row> &rows)
{
    std::string a = "[";
    for (size_t r = 0; r < rows.size(); r++) {
        std::vector<std::pair<const char *, std::string>> members;
        // A row shorter than the columns leaves out the missing keys, and surplus cells are
        // dropped.
        for (size_t c = 0; c < columns.size() && c < rows[r].size(); c++)
            members.push_back({columns[c].key, rows[r][c].json()});
        a += std::string(r ? ",\n " : "\n ") + object(members);
    }
    return a + (rows.empty() ? "]" : "\n]");
}

}  // namespace

std::string jsonString(const std::string &s)
{
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
            i++;
        } else if (c < 0x20 || c == 0x7F) {
            char b[8];
            snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
            i++;
        } else if (c < 0x80) {
            out += char(c);
            i++;
        } else if (size_t n = utf8Length(s, i)) {
            out.append(s, i, n);
            i += n;
        } else {
            // The byte becomes the two-byte form of the same code point: 0xE9 gives 0xC3 0xA9.
            // Only this one byte is consumed, so a valid sequence right after it is still
            // recognised.
            out += char(0xC0 | c >> 6);
            out += char(0x80 | (c & 0x3F));
            i++;
        }
    }
    return out + "\"";
}

Value Value::number(double v)
{
    // JSON can't express NaN or infinity, so they become null.
    if (!std::isfinite(v))
        return none();
    char b[32];
    snprintf(b, sizeof b, "%.3f", v);
    std::string s = b;
    // 12.060 -> 12.06, 45.000 -> 45
    while (s.back() == '0')
        s.pop_back();
    if (s.back() == '.')
        s.pop_back();
    // A small negative such as -0.0001 prints as "-0.000", which the trimming leaves as "-0".
    if (s == "-0")
        s = "0";
    Value out(s);
    out.type = kNumber;
    return out;
}

Value Value::integer(long long v)
{
    Value out(std::to_string(v));
    out.type = kNumber;
    return out;
}

Value Value::hex(unsigned v, int digits)
{
    char b[16];
    // The digit count is a minimum: 0x110 with 4 gives "0x0110", and a longer value is not cut.
    snprintf(b, sizeof b, "0x%0*x", digits, v);
    return Value(b);
}

Value Value::flag(bool v)
{
    Value out(v ? "true" : "false");
    out.type = kBool;
    out.truth = v;
    return out;
}

Value Value::numberShownAs(unsigned long v, std::string text)
{
    Value out(std::move(text));
    out.type = kNumber;
    out.jsonNumber = std::to_string(v);
    return out;
}

Value Value::flag(bool v, const char *whenTrue, const char *whenFalse)
{
    Value out = flag(v);
    out.text = v ? whenTrue : whenFalse;
    return out;
}

Value Value::none(const char *text)
{
    Value out;
    out.text = text;
    return out;
}

std::string Value::json() const
{
    switch (type) {
    case kNull: return "null";
    case kString: return jsonString(text);
    case kBool: return truth ? "true" : "false";
    // For numbers the text doubles as the JSON number, unless numberShownAs stored one separately.
    default: return jsonNumber.empty() ? text : jsonNumber;
    }
}

void Output::record(std::vector<Field> fields)
{
    items_.push_back(Item{Item::kRecord, std::move(fields), {}, {}, {}, {}});
}

void Output::table(std::vector<Column> columns, std::vector<Row> rows, const char *key, std::string empty)
{
    // The key travels in the item's text member, where render finds the table's JSON name.
    items_.push_back(Item{Item::kTable, {}, std::move(columns), std::move(rows), key, std::move(empty)});
}

void Output::message(std::string text)
{
    items_.push_back(Item{Item::kMessage, {}, {}, {}, std::move(text), {}});
}

void Output::error(int completionCode, std::string text, int status)
{
    Item item{Item::kError, {}, {}, {}, std::move(text), {}};
    // A negative code means that there is no completion code, and it renders as null.
    item.code = completionCode;
    item.status = status;
    items_.push_back(std::move(item));
}

void Output::render(FILE *out, bool json) const
{
    if (json) {
        if (items_.empty())
            return;
        // Any second item, an error included, turns the bare array into an object that holds the
        // table under its key.
        if (items_.size() == 1 && items_[0].kind == Item::kTable) {
            fprintf(out, "%s\n", array(items_[0].columns, items_[0].rows).c_str());
            return;
        }
        std::vector<std::pair<const char *, std::string>> members;
        for (const Item &item : items_) {
            if (item.kind == Item::kRecord) {
                for (const Field &f : item.fields)
                    members.push_back({f.key, f.value.json()});
            } else if (item.kind == Item::kMessage) {
                members.push_back({"result", jsonString(item.text)});
            } else if (item.kind == Item::kError) {
                members.push_back({"error", object({{"code", item.code < 0 ? "null" : std::to_string(item.code)},
                                                    {"message", jsonString(item.text)},
                                                    {"exit_status", std::to_string(item.status)}})});
            } else {
                members.push_back({item.text.c_str(), array(item.columns, item.rows)});
            }
        }
        fprintf(out, "%s\n", object(members).c_str());
        return;
    }
    for (const Item &item : items_) {
        if (item.kind == Item::kError)
            continue;  // standard error's
        // A table with neither rows nor a text for that case goes on to the last branch and prints
        // its heading line alone.
        if (item.kind == Item::kMessage || (item.kind == Item::kTable && item.rows.empty() && !item.empty.empty())) {
            fprintf(out, "%s\n", (item.kind == Item::kMessage ? item.text : item.empty).c_str());
        } else if (item.kind == Item::kRecord) {
            size_t width = 0;
            for (const Field &f : item.fields)
                width = std::max(width, f.label.size());
            for (const Field &f : item.fields)
                fprintf(out, "%-*s : %s\n", int(width), f.label.c_str(), f.value.text.c_str());
        } else {
            std::vector<size_t> width(item.columns.size());
            for (size_t c = 0; c < item.columns.size(); c++) {
                width[c] = std::string(item.columns[c].label).size();
                for (auto &row : item.rows)
                    if (c < row.size())
                        width[c] = std::max(width[c], row[c].text.size());
            }
            auto line = [&](auto text) {
                std::string s;
                for (size_t c = 0; c < width.size(); c++) {
                    std::string t = text(c);
                    // The last column gets no padding, so no trailing blanks are added. Taking the
                    // larger of the two lengths keeps resize from cutting a cell.
                    if (c + 1 < width.size())
                        t.resize(std::max(width[c], t.size()), ' ');
                    s += (c ? " | " : "") + t;
                }
                fprintf(out, "%s\n", s.c_str());
            };
            line([&](size_t c) { return std::string(item.columns[c].label); });
            for (auto &row : item.rows)
                line([&](size_t c) { return c < row.size() ? row[c].text : std::string(); });
        }
    }
}

}  // namespace hrxtool
