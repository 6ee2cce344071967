// What a command shows: key/value records, tables and one-line
// messages, rendered as aligned text (the default) or as JSON.
#ifndef HRXTOOL_OUTPUT_H
#define HRXTOOL_OUTPUT_H

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace hrxtool {

// One shown value: its text, and whether JSON quotes it (text) or not
// (numbers, true/false, null).
struct Value {
    std::string text;
    bool quoted = true;

    Value() : text("na"), quoted(false) {}
    Value(const char *s) : text(s) {}
    Value(std::string s) : text(std::move(s)) {}
    static Value number(double v);
    static Value integer(long long v);
    static Value hex(unsigned v, int digits);  // "0x..", a string in JSON too
    static Value flag(bool v);
    static Value none() { return Value(); }  // "na" / null
    std::string json() const;
};

using Field = std::pair<std::string, Value>;
using Row = std::vector<Value>;

class Output {
public:
    void record(std::vector<Field> fields);
    void table(std::vector<std::string> columns, std::vector<Row> rows);
    void message(std::string text);

    void render(FILE *out, bool json) const;

private:
    struct Item {
        enum Kind { kRecord, kTable, kMessage } kind;
        std::vector<std::string> columns;  // record: the keys
        std::vector<Row> rows;             // record: one row
        std::string text;
    };
    std::vector<Item> items_;
};

}  // namespace hrxtool

#endif
