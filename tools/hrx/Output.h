// What a command shows: key/value records, tables and one-line
// messages, rendered as aligned text (the default) or as JSON. Every
// field and column has a fixed JSON key beside its label (documented in
// docs/hrx.md), and each key holds one type of value, or null.
#ifndef HRXTOOL_OUTPUT_H
#define HRXTOOL_OUTPUT_H

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace hrxtool {

// One shown value: its text, and its JSON type.
struct Value {
    enum Type { kString, kNumber, kBool, kNull };
    std::string text;
    Type type = kString;
    bool truth = false;      // kBool
    std::string jsonNumber;  // kNumber shown otherwise in the text

    Value() : text("na"), type(kNull) {}
    Value(const char *s) : text(s) {}
    Value(std::string s) : text(std::move(s)) {}
    static Value number(double v);
    static Value integer(long long v);
    static Value hex(unsigned v, int digits);  // "0x..", a string in JSON too
    // A number in JSON that the text shows its own way ("0x0110", "0xc4 (out of space)").
    static Value numberShownAs(unsigned long v, std::string text);
    static Value flag(bool v);
    // A boolean in JSON that the text words its own way ("active").
    static Value flag(bool v, const char *whenTrue, const char *whenFalse);
    // No value: shown as text ("na", "ns", "none yet"), null in JSON.
    static Value none(const char *text = "na");
    std::string json() const;
};

struct Field {
    const char *key;    // JSON
    std::string label;  // text
    Value value;
};

struct Column {
    const char *key;
    const char *label;
};
using Row = std::vector<Value>;

// JSON: a table alone is an array of objects; anything else is one object
// holding the records' fields, a message as "result", and each table
// under its own key.
class Output {
public:
    void record(std::vector<Field> fields);
    // A table without rows shows as `empty` in text ("SEL has no
    // entries"); in JSON it is an empty array all the same.
    void table(std::vector<Column> columns, std::vector<Row> rows, const char *key = "rows", std::string empty = "");
    void message(std::string text);
    // What failed: under JSON the value becomes one object that holds
    // what was shown and "error": {code, message, exit_status}.
    void error(int completionCode, std::string text, int status);

    void render(FILE *out, bool json) const;

private:
    struct Item {
        enum Kind { kRecord, kTable, kMessage, kError } kind;
        std::vector<Field> fields;
        std::vector<Column> columns;
        std::vector<Row> rows;
        std::string text;           // message; table: its key
        std::string empty;          // table: the text of no rows
        int code = -1, status = 0;  // error
    };
    std::vector<Item> items_;
};

// A JSON string of any bytes: valid UTF-8 passes as it is, any other byte
// is taken as Latin-1 (IPMI's 8-bit ID strings); controls are escaped.
std::string jsonString(const std::string &s);

}  // namespace hrxtool

#endif
