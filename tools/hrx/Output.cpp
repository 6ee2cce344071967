#include "Output.h"

#include <cctype>
#include <cmath>

namespace hrxtool {

namespace {

std::string jsonString(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char b[8];
            snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

// "Sensor Type" -> "sensor_type"
std::string jsonKey(const std::string &name)
{
    std::string key;
    for (unsigned char c : name) {
        if (isalnum(c))
            key += char(tolower(c));
        else if (!key.empty() && key.back() != '_')
            key += '_';
    }
    while (!key.empty() && key.back() == '_')
        key.pop_back();
    return key;
}

std::string jsonObject(const std::vector<std::string> &keys, const Row &row)
{
    std::string out = "{";
    for (size_t i = 0; i < keys.size() && i < row.size(); i++) {
        if (i)
            out += ", ";
        out += jsonString(jsonKey(keys[i])) + ": " + row[i].json();
    }
    return out + "}";
}

}  // namespace

Value Value::number(double v)
{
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
    if (s == "-0")
        s = "0";
    Value out(s);
    out.quoted = false;
    return out;
}

Value Value::integer(long long v)
{
    Value out(std::to_string(v));
    out.quoted = false;
    return out;
}

Value Value::hex(unsigned v, int digits)
{
    char b[16];
    snprintf(b, sizeof b, "0x%0*x", digits, v);
    return Value(b);
}

Value Value::flag(bool v)
{
    Value out(v ? "true" : "false");
    out.quoted = false;
    return out;
}

std::string Value::json() const
{
    if (!quoted && text == "na")
        return "null";
    return quoted ? jsonString(text) : text;
}

void Output::record(std::vector<Field> fields)
{
    Item item{Item::kRecord, {}, {Row()}, {}};
    for (auto &f : fields) {
        item.columns.push_back(f.first);
        item.rows[0].push_back(f.second);
    }
    items_.push_back(std::move(item));
}

void Output::table(std::vector<std::string> columns, std::vector<Row> rows)
{
    items_.push_back(Item{Item::kTable, std::move(columns), std::move(rows), {}});
}

void Output::message(std::string text)
{
    items_.push_back(Item{Item::kMessage, {}, {}, std::move(text)});
}

void Output::render(FILE *out, bool json) const
{
    if (json) {
        // One item is shown as itself; several as an array of them.
        std::vector<std::string> parts;
        for (const Item &item : items_) {
            if (item.kind == Item::kRecord) {
                parts.push_back(jsonObject(item.columns, item.rows[0]));
            } else if (item.kind == Item::kMessage) {
                parts.push_back("{\"result\": " + jsonString(item.text) + "}");
            } else {
                std::string a = "[";
                for (size_t r = 0; r < item.rows.size(); r++)
                    a += std::string(r ? ",\n " : "\n ") + jsonObject(item.columns, item.rows[r]);
                parts.push_back(a + (item.rows.empty() ? "]" : "\n]"));
            }
        }
        if (parts.size() == 1) {
            fprintf(out, "%s\n", parts[0].c_str());
        } else {
            fprintf(out, "[");
            for (size_t i = 0; i < parts.size(); i++)
                fprintf(out, "%s%s", i ? ",\n" : "", parts[i].c_str());
            fprintf(out, "]\n");
        }
        return;
    }
    for (const Item &item : items_) {
        if (item.kind == Item::kMessage) {
            fprintf(out, "%s\n", item.text.c_str());
        } else if (item.kind == Item::kRecord) {
            size_t width = 0;
            for (auto &k : item.columns)
                width = std::max(width, k.size());
            for (size_t i = 0; i < item.columns.size(); i++)
                fprintf(out, "%-*s : %s\n", int(width), item.columns[i].c_str(), item.rows[0][i].text.c_str());
        } else {
            std::vector<size_t> width(item.columns.size());
            for (size_t c = 0; c < item.columns.size(); c++) {
                width[c] = item.columns[c].size();
                for (auto &row : item.rows)
                    if (c < row.size())
                        width[c] = std::max(width[c], row[c].text.size());
            }
            auto line = [&](auto text) {
                std::string s;
                for (size_t c = 0; c < width.size(); c++) {
                    std::string t = text(c);
                    if (c + 1 < width.size())
                        t.resize(width[c], ' ');
                    s += (c ? " | " : "") + t;
                }
                fprintf(out, "%s\n", s.c_str());
            };
            line([&](size_t c) { return item.columns[c]; });
            for (auto &row : item.rows)
                line([&](size_t c) { return c < row.size() ? row[c].text : std::string(); });
        }
    }
}

}  // namespace hrxtool
