// A small JSON writer for the codestream description (`korvax info --json`):
// objects, arrays, strings (escaped), integers, booleans and numbers, with
// commas placed for the caller.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace korvax {

struct JsonWriter {
    std::string text;
    // Per open container: whether no item was written in it yet.
    std::vector<bool> first;
    bool after_key = false;

    void BeginObject() { Open('{'); }
    void EndObject() { Close('}'); }
    void BeginArray() { Open('['); }
    void EndArray() { Close(']'); }
    void Key(const std::string& key)
    {
        Separate();
        WriteString(key);
        text += ": ";
        after_key = true;
    }
    void Value(const std::string& v) { Separate(); WriteString(v); }
    void Value(const char* v) { Value(std::string(v)); }
    void Value(int64_t v) { Separate(); text += std::to_string(v); }
    void Value(int32_t v) { Value(static_cast<int64_t>(v)); }
    void Value(bool v) { Separate(); text += v ? "true" : "false"; }
    void Value(double v)
    {
        Separate();
        char number[32];
        std::snprintf(number, sizeof number, "%.6g", v);
        text += number;
    }
    template <typename T>
    void Field(const std::string& key, const T& v)
    {
        Key(key);
        Value(v);
    }
    void Open(char bracket)
    {
        Separate();
        text += bracket;
        first.push_back(true);
    }
    void Close(char bracket)
    {
        text += bracket;
        first.pop_back();
    }
    // A comma before every item but the first of its container; nothing
    // between a key and its value.
    void Separate()
    {
        if (after_key) {
            after_key = false;
            return;
        }
        if (first.empty()) return;
        if (!first.back()) text += ", ";
        first.back() = false;
    }
    void WriteString(const std::string& s)
    {
        text += '"';
        for (unsigned char c : s) {
            if (c == '"' || c == '\\') {
                text += '\\';
                text += static_cast<char>(c);
            } else if (c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                text += escaped;
            } else {
                text += static_cast<char>(c);
            }
        }
        text += '"';
    }
};

}  // namespace korvax
